// Limits of a web call against a misbehaving network: a TLS handshake
// trickled byte by byte, a proxy that never answers CONNECT, a stalled reply,
// a cancel at exit, and a server that closes idle connections after 0.3 s.
#include "FilesFixture.h"
#include "support/Eventually.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "platform/Interrupts.h"
#include "support/BadRelay.h"
#include "support/CallTime.h"
#include "support/LogCapture.h"

#include <Poco/Event.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

using PxTest::BadRelay;
using PxTest::ServerFault;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
// The same for a call of this thread held to a bound, less this thread's
// wait for a processor (support/CallTime.h).
double secondsSince(const PxTest::CallTime& start) { return start.seconds(); }

std::unique_ptr<Quovan::QuovanConnector> connectorFor(const std::string& url, const Quovan::Record& extra = {}) {
  Quovan::Record record{{Quovan::URL_KEY, url},
                        {Quovan::PROFILE_KEY, PxFilesTest::PROFILE},
                        {Quovan::PASSWORD_KEY, PxFilesTest::PASSWORD}};
  for (const auto& kv : extra) record[kv.first] = kv.second;
  auto conn = std::make_unique<Quovan::QuovanConnector>(
      Quovan::RecordList{std::make_shared<Quovan::Record>(record)}, false, "Wendrix");
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.signIn = 3;
  t.fileList = 3;
  conn->setTimeouts(t);
  return conn;
}

bool list(Quovan::QuovanConnector& conn) {
  Quovan::RecordList entries, meta;
  std::string error;
  return conn.getFileList("/" + PxFilesTest::PROFILE, entries, meta, error);
}

// Restores the no-progress limit a test lowered.
struct NoProgressLimit {
  explicit NoProgressLimit(std::chrono::milliseconds limit) { Quovan::CallClock::setNoProgressLimit(limit); }
  ~NoProgressLimit() { Quovan::CallClock::setNoProgressLimit(Quovan::CallClock::DEFAULT_NO_PROGRESS_LIMIT); }
};

// Restores the rate window a test shortened.
struct RateWindow {
  RateWindow(std::int64_t bytesPerSecond, std::chrono::milliseconds window) {
    Quovan::CallClock::setMinimumRate(bytesPerSecond, window);
  }
  ~RateWindow() {
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, Quovan::CallClock::DEFAULT_RATE_WINDOW);
  }
};

// Restores the program calls' limit a test shortened.
struct ProgramCallLimit {
  explicit ProgramCallLimit(std::chrono::milliseconds limit) { Quovan::CallBudget::setLimit(limit); }
  ~ProgramCallLimit() { Quovan::CallBudget::setLimit(Quovan::CallBudget::DEFAULT_LIMIT); }
};

}  // namespace

class DeadlineTest : public PxFilesTest::FilesTest {
 protected:
  void useTls() { secure = std::make_unique<PxFilesTest::SecureServer>(); }

  std::unique_ptr<PxFilesTest::SecureServer> secure;
};

TEST_F(DeadlineTest, TrickledHandshakeAndStalledProxyEndSignInAndListingWithinTheirDeadlines) {
  useTls();
  const int https = secure->port("https");
  const struct {
    const char* name;
    BadRelay::Mode mode;
    bool viaProxy;
  } cases[] = {
      {"handshake trickled byte by byte", BadRelay::Mode::TrickleReplies, false},
      {"proxy that never answers CONNECT", BadRelay::Mode::StallConnect, true},
      {"handshake trickled through the proxy's tunnel", BadRelay::Mode::ProxyTrickle, true},
      {"server that never answers", BadRelay::Mode::StallReplies, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadRelay relay(https, c.mode, 1500);
    const std::string direct = "https://localhost:" + std::to_string(c.viaProxy ? https : relay.port());
    Quovan::Record proxy;
    if (c.viaProxy) proxy = {{Quovan::HTTP_PROXY_HOST, "127.0.0.1"}, {Quovan::HTTP_PROXY_PORT, std::to_string(relay.port())}};
    auto conn = connectorFor(direct, proxy);
    const PxTest::CallTime start;
    EXPECT_FALSE(conn->Authenticate());
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, PxTest::hangBoundSeconds(8.0)) << "the sign-in's deadline is 3 s";
    EXPECT_GE(relay.accepted(), 1);
  }

  // A listing whose connection starts to trickle after the sign-in.
  BadRelay relay(https, BadRelay::Mode::Relay);
  auto conn = connectorFor("https://localhost:" + std::to_string(relay.port()));
  ASSERT_TRUE(conn->Authenticate()) << conn->getLastError();
  ASSERT_TRUE(list(*conn));
  conn->dropKeptSessions();
  relay.setMode(BadRelay::Mode::TrickleReplies);
  const PxTest::CallTime start;
  EXPECT_FALSE(list(*conn));
  EXPECT_LT(secondsSince(start), PxTest::hangBoundSeconds(8.0)) << "the listing's deadline is 3 s";
}

TEST_F(DeadlineTest, CallWithoutProgressFailsAfterTheNoProgressLimitWhileMovingBytesKeepItGoing) {
  NoProgressLimit limit(std::chrono::milliseconds(1000));
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.fileList = 60;
  conn->setTimeouts(t);
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall().times(1));
  const PxTest::CallTime start;
  EXPECT_FALSE(list(*conn));
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, PxTest::hangBoundSeconds(5.0)) << "the deadline is 60 s, the no-progress limit 1 s";

  // A reply that trickles a few bytes every 100 ms for about 3 s keeps
  // moving: it is read whole.
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     ServerFault::trickle("<entries><meta><total>0</total></meta></entries>", 100, 6).times(1));
  const auto moving = std::chrono::steady_clock::now();
  EXPECT_TRUE(list(*conn));
  EXPECT_GE(secondsSince(moving), 1.5);
}

// An interrupt wakes the call's own thread at once, so it often sees the end
// before the watchdog's next look: the log still says why the call ended, at
// once and only once, whichever thread saw it first.
TEST(CallEndTest, AnEndTheCallsThreadSeesFirstIsLoggedOnceWithItsCause) {
  const struct {
    Platform::InterruptWhy why;
    const char* line;
  } cases[] = {
      {Platform::InterruptWhy::UserCancelled, "Call interrupted: cancelled by the user; resetting its connection"},
      {Platform::InterruptWhy::OutOfTime, "Call interrupted: the wait for it ran out of its time; resetting"},
      {Platform::InterruptWhy::Exiting, "Call interrupted: the program is ending; resetting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PxTest::LogCapture log("root");
    {
      Platform::InterruptibleScope scope;
      Quovan::CallClock clock(30);
      Platform::raiseInterrupt(Platform::currentInterruptFlag(), c.why);
      EXPECT_THROW(clock.throwIfExpired(), Poco::TimeoutException);
      // Said by the thread that ended the call, not left to the watchdog.
      EXPECT_TRUE(log.contains(c.line)) << log.all();
      EXPECT_TRUE(clock.expired());
      EXPECT_THROW(clock.throwIfExpired(), Poco::TimeoutException);
    }
    const std::string all = log.all();
    size_t times = 0;
    for (size_t at = all.find("Call interrupted"); at != std::string::npos; at = all.find("Call interrupted", at + 1))
      ++times;
    EXPECT_EQ(1u, times) << all;
  }
}

TEST_F(DeadlineTest, ExitCancelEndsRunningCallsAndEveryLaterCallAtOnce) {
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.fileList = 60;
  conn->setTimeouts(t);
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall());
  std::atomic<bool> listed{true};
  std::thread worker([&] { listed = list(*conn); });
  ASSERT_TRUE(PxTest::eventually([&] { return !server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).empty(); }));
  const PxTest::CallTime start;
  Quovan::QuovanConnector::cancelCallsForExit();
  worker.join();
  // Well before the call's own 60 s limit, which it would otherwise wait out.
  EXPECT_LT(secondsSince(start), t.fileList / 2.0);
  EXPECT_FALSE(listed.load());
  EXPECT_TRUE(Quovan::QuovanConnector::callsCancelledForExit());

  // Calls started afterwards, kept connection or not, fail without a request.
  server.clearFaults();
  const size_t before = server.requests().size();
  const PxTest::CallTime later;
  EXPECT_FALSE(conn->createRemoteFolder("late", "/alice"));
  EXPECT_FALSE(list(*conn));
  auto fresh = PxFilesTest::notSignedIn(server.url());
  EXPECT_FALSE(fresh->Authenticate());
  EXPECT_LT(secondsSince(later), PxTest::hangBoundSeconds(1.0));
  EXPECT_EQ(server.requests().size(), before);
  Quovan::CallClock::allowCallsAgain();
  EXPECT_TRUE(list(*conn));
}

// A stop pulled ends the calls of the thread that holds it, at once and as
// a cancel: the other thread's call against the same stalled server goes
// on, the server is not taken for one that does not answer, and a call the
// thread starts while it holds the pulled stop fails without waiting.
TEST_F(DeadlineTest, APulledStopEndsOnlyTheCallsOfItsThreadAsACancel) {
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.fileList = 60;
  conn->setTimeouts(t);
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall());
  Quovan::CallClock::Stop stopped, other;
  std::atomic<bool> stoppedListed{true}, otherListed{true}, laterListed{true};
  std::thread worker([&] {
    const Quovan::CallClock::Stop::Use use(stopped);
    stoppedListed = list(*conn);
    laterListed = list(*conn);
  });
  std::thread bystander([&] {
    const Quovan::CallClock::Stop::Use use(other);
    otherListed = list(*conn);
  });
  ASSERT_TRUE(PxTest::eventually([&] { return server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "stall") == 2; }));
  const PxTest::CallTime start;
  stopped.pull();
  worker.join();
  // Well before the call's own 60 s limit, which it would otherwise wait out.
  EXPECT_LT(secondsSince(start), t.fileList / 2.0);
  EXPECT_FALSE(stoppedListed.load());
  EXPECT_FALSE(laterListed.load());
  EXPECT_EQ(2u, server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "stall")) << "the later call was sent";
  EXPECT_TRUE(conn->isAnswering(Quovan::QuovanConnector::CallKind::Listing));
  EXPECT_EQ(1u, Quovan::CallClock::runningCalls()) << "the other thread's call ended too";
  other.pull();
  bystander.join();
  EXPECT_FALSE(otherListed.load());
  server.clearFaults();
  EXPECT_TRUE(list(*conn));
}

TEST(ShortKeepAliveTest, ServerClosingIdleConnectionsAfterAShortTimeFailsNoOperation) {
  PxTest::TempEnv env;
  PxTest::TempDir tmp;
  PxFilesTest::SecureServer server(300);  // kept connections are TLS ones
  auto conn = PxFilesTest::signedIn(server.httpsUrl());
  PxTest::writeWholeFile(tmp.file("up.txt"), std::string(5000, 'u'));
  // Pauses around the server's idle time, so that some requests go out just
  // as the server closes the connection they were to use.
  const int pauses[] = {250, 290, 300, 310, 350, 0};
  int round = 0;
  for (int pause : pauses) {
    SCOPED_TRACE("pause " + std::to_string(pause) + " ms");
    const std::string folder = "f" + std::to_string(round++);
    auto rest = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pause)); };
    std::string error;
    EXPECT_TRUE(conn->createRemoteFolder(folder, "/alice"));
    rest();
    Poco::Event cancel;
    EXPECT_TRUE(conn->chunkedUploadFile("/alice/" + folder, tmp.file("up.txt"), error, cancel, "", 2000, "")) << error;
    rest();
    EXPECT_TRUE(conn->uploadFile("/alice/" + folder, tmp.file("up.txt"), error, "")) << error;
    rest();
    EXPECT_TRUE(conn->renameOrMoveRemoteFile("/alice/" + folder + "/up.txt", "/alice/" + folder + "/moved.txt", false));
    rest();
    EXPECT_TRUE(conn->deleteRemoteFile("/alice/" + folder, "moved.txt"));
    rest();
  }
  EXPECT_FALSE(server.exists("/alice/f0/moved.txt"));
  EXPECT_TRUE(server.exists("/alice/f5"));
}

// Bytes moved early earn no time for later: a call whose server sends most of
// the reply at once and then one byte just inside the no-progress limit
// (download), or whose request went out fast and whose reply then trickles
// (upload), ends about one rate window after its time-out, saying why.
// (HostileServerTest shows a transfer at a sane rate outliving its time-out.)
TEST_F(DeadlineTest, TimeIsNotBankedTheMinimumRateHoldsOverASlidingWindow) {
  NoProgressLimit limit(std::chrono::milliseconds(1500));
  RateWindow rate(4096, std::chrono::milliseconds(2000));
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.download = t.uploadChunk = 2;
  conn->setTimeouts(t);
  const std::string body(1024 * 1024 + 40, 'b');
  PxTest::writeWholeFile(local("up.bin"), std::string(2 * 1024 * 1024, 'u'));
  const struct {
    const char* name;
    std::string path;
    ServerFault fault;
    std::function<bool(std::string&)> call;
  } cases[] = {
      {"download: 1 MiB at once, then a byte every 1.4 s", Quovan::QUOVAN_DOWNLOADFILE_COMMAND,
       ServerFault::trickleAfter(1024 * 1024, body, 1400),
       [&](std::string& e) { return conn->downloadFile("/alice", "b.bin", local("b.bin"), e); }},
      {"upload of 2 MiB whose reply comes a byte every 1.4 s", "/upload", ServerFault::trickle("OK", 1400),
       [&](std::string& e) {
         Poco::Event cancel;
         return conn->chunkedUploadFile("/alice", local("up.bin"), e, cancel, "", 4 * 1024 * 1024, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.injectFault(c.path, ServerFault(c.fault).times(1));
    std::string error;
    const PxTest::CallTime start;
    EXPECT_FALSE(c.call(error));
    const double took = secondsSince(start);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, PxTest::hangBoundSeconds(8.0)) << "time-out 2 s, window 2 s (banked time would give minutes)";
    EXPECT_NE(error.find("fewer than 4096 bytes/s over 2 s past the time-out of 2 s"), std::string::npos) << error;
    server.clearFaults();
  }
}

// A server that answers nothing at all is no trickle: the rate window that
// ends a slow answer before its time-out does not end it; it ends for no
// progress (and says so), so the listing is not taken for a trickled one.
TEST_F(DeadlineTest, AServerThatSendsNothingEndsForNoProgressNotAsATrickle) {
  NoProgressLimit limit(std::chrono::milliseconds(3000));
  RateWindow rate(4096, std::chrono::milliseconds(1000));
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.fileList = 60;
  conn->setTimeouts(t);
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall().times(1));
  Quovan::RecordList entries, meta;
  std::string error;
  EXPECT_FALSE(conn->getFileList("/" + PxFilesTest::PROFILE, entries, meta, error));
  EXPECT_NE(error.find("no data moved"), std::string::npos) << error;
  EXPECT_FALSE(Quovan::CallClock::saysTrickled(error)) << error;
  server.clearFaults();
}

// A call that a program call's limit cuts short says the limit it was held
// to, in its error and in the log, never its own longer time-out (a listing
// cut at 3 s once read "no complete reply within 300 s").
TEST_F(DeadlineTest, ACallCutByTheProgramCallsLimitNamesTheLimitItWasHeldTo) {
  ProgramCallLimit limit(std::chrono::milliseconds(3000));
  server.putFile("/alice/d.bin", "content");
  const struct {
    const char* name;
    std::string path;
    int own;  // the call's own time-out, in seconds
    std::function<bool()> call;
  } cases[] = {
      {"listing", Quovan::QUOVAN_GETFILELIST_COMMAND, conn->getTimeouts().fileList, [&] { return list(*conn); }},
      {"file information", Quovan::QUOVAN_FILEINFO_COMMAND, conn->getTimeouts().fileInfo,
       [&] {
         Quovan::RecordPtr record;
         return conn->getFileInfo("/alice/d.bin", record);
       }},
      {"download", Quovan::QUOVAN_DOWNLOADFILE_COMMAND, conn->getTimeouts().download,
       [&] {
         std::string error;
         return conn->downloadFile("/alice", "d.bin", local("d.bin"), error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.own, 3);
    server.injectFault(c.path, ServerFault::stall().times(1));
    PxTest::LogCapture log;
    {
      Quovan::CallBudget budget;
      EXPECT_FALSE(c.call());
    }
    const std::string own = std::to_string(c.own) + " s";
    std::smatch said;
    const std::string all = log.all();
    ASSERT_TRUE(std::regex_search(all, said, std::regex("no complete reply within ([0-9.]+) s"))) << all;
    const double seconds = std::stod(said[1].str());
    // What the limit left when the request began: how much of it the
    // set-up used depends on the machine's load.
    EXPECT_GT(seconds, 0.0) << all;
    EXPECT_LE(seconds, 3.0) << all;
    EXPECT_FALSE(log.contains("within " + own)) << all;
    EXPECT_FALSE(log.contains("(time-out " + own + ")")) << all;
    EXPECT_FALSE(log.contains("of its own")) << all;
    EXPECT_TRUE(log.contains("(the program call's limit of 3 s)")) << all;
    server.clearFaults();
  }
}
