// The file calls against a server that misbehaves on purpose: a reply that
// never comes, one that trickles a byte now and then, a compressed listing
// that inflates without end, a download far larger than announced, a chunked
// body cut in the middle of a chunk, and calls cancelled from another thread.
// Every call must end by its deadline with a failure, never hang and never
// hold or write more than its cap.
#include "FilesFixture.h"
#include "support/CallTime.h"
#include "support/DrivenCallTime.h"
#include "support/Eventually.h"

#include "connector/CallClock.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using PxFilesTest::FilesTest;
using PxTest::ServerFault;
using PxTest::readWholeFile;
using PxTest::writeWholeFile;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
// The same for a call of this thread held to a bound, less this thread's
// wait for a processor (support/CallTime.h).
double secondsSince(const PxTest::CallTime& start) { return start.seconds(); }

long peakRssMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

class HostileServerTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    Quovan::QuovanConnector::Timeouts t;
    t.fileList = t.fileInfo = t.download = t.upload = t.uploadChunk = t.explorer = t.lock = 1;
    conn->setTimeouts(t);
    server.putFile("/alice/doc.txt", "0123456789");
    writeWholeFile(local("up.txt"), std::string(3000, 'u'));
  }

  struct Call {
    const char* label;
    std::string path;  // the command path the fault is armed on
    std::function<bool()> run;
  };

  std::vector<Call> calls() {
    std::vector<Call> list;
    list.push_back({"listing", Quovan::QUOVAN_GETFILELIST_COMMAND, [this] {
                      Quovan::RecordList entries, meta;
                      std::string error;
                      return conn->getFileList("/alice", entries, meta, error);
                    }});
    list.push_back({"file information", Quovan::QUOVAN_FILEINFO_COMMAND, [this] {
                      Quovan::RecordPtr record;
                      return conn->getFileInfo("/alice/doc.txt", record);
                    }});
    list.push_back({"download", Quovan::QUOVAN_DOWNLOADFILE_COMMAND, [this] {
                      std::string error;
                      return conn->downloadFile("/alice/doc.txt", "doc.txt", local("doc.txt"), error);
                    }});
    list.push_back({"upload", "/upload", [this] {
                      std::string error;
                      Poco::Event cancel;
                      return conn->chunkedUploadFile("/alice", local("up.txt"), error, cancel, "explorer", 1000,
                                                     "");
                    }});
    list.push_back({"delete", Quovan::QUOVAN_DELETE_COMMAND,
                    [this] { return conn->deleteRemoteFile("/alice", "doc.txt"); }});
    list.push_back({"lock", Quovan::QUOVAN_LOCK_FILE_COMMAND, [this] { return conn->lockFile("/alice/doc.txt", 1); }});
    return list;
  }
};

TEST_F(HostileServerTest, StalledAndTricklingRepliesEndAtTheDeadline) {
  const std::string listing =
      "<entries><entry><name>doc.txt</name><path>/alice/doc.txt</path><type>file</type></entry></entries>";
  const struct {
    const char* label;
    ServerFault fault;
  } faults[] = {
      {"stall", ServerFault::stall()},
      // The head itself arrives one byte every 150 ms: each byte is in time
      // for a per-read time-out, the whole never is.
      {"trickle", ServerFault::trickle(listing, 150)},
  };
  for (auto& fault : faults) {
    // Every call at once, each on its own path and thread.
    server.clearFaults();
    auto list = calls();
    for (auto& call : list) server.injectFault(call.path, ServerFault(fault.fault));
    std::vector<int> results(list.size(), -1);
    std::vector<double> seconds(list.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < list.size(); ++i) {
      threads.emplace_back([&, i] {
        const PxTest::CallTime start;
        results[i] = list[i].run() ? 1 : 0;
        seconds[i] = secondsSince(start);
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(std::string(fault.label) + " / " + list[i].label);
      EXPECT_EQ(results[i], 0);
      EXPECT_LT(seconds[i], PxTest::hangBoundSeconds(4.0)) << "the deadline is 1 s";
    }
  }
  server.clearFaults();
  // Nothing stays armed: the calls work again.
  Quovan::RecordList entries, meta;
  std::string error;
  EXPECT_TRUE(conn->getFileList("/alice", entries, meta, error)) << error;
}

TEST_F(HostileServerTest, TransfersThatKeepMovingOutliveTheirTimeOut) {
  // 600 KiB at a steady pace over about two seconds: longer than the 1 s
  // time-out, but always far above the minimum rate.
  std::string big(600 * 1024, 'b');
  server.putFile("/alice/big.bin", big);
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault::trickle(big, 100, 32 * 1024).times(1));
  std::string error;
  ASSERT_TRUE(conn->downloadFile("/alice/big.bin", "big.bin", local("big.bin"), error)) << error;
  EXPECT_EQ(readWholeFile(local("big.bin")).size(), big.size());
}

TEST_F(HostileServerTest, CancelEndsCallsInFlight) {
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.fileList = 60;
  conn->setTimeouts(t);
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall());
  bool result = true;
  std::string error;
  std::thread worker([&] {
    Quovan::RecordList entries, meta;
    result = conn->getFileList("/alice", entries, meta, error);
  });
  // Wait until the request is on the wire.
  ASSERT_TRUE(PxTest::eventually([&] { return !server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).empty(); }));
  const PxTest::CallTime start;
  Quovan::QuovanConnector::cancelRunningCalls();
  worker.join();
  EXPECT_LT(secondsSince(start), PxTest::hangBoundSeconds(3.0));
  EXPECT_FALSE(result);
  EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
  EXPECT_EQ(Quovan::CallClock::runningCalls(), 0u);

  // A later call is not affected.
  server.clearFaults();
  Quovan::RecordList entries, meta;
  EXPECT_TRUE(conn->getFileList("/alice", entries, meta, error)) << error;
}

TEST(CallClockTest, APausedClockNeitherExpiresNorIsCancelled) {
  PxTest::DrivenCallTime time;
  Quovan::CallClock kept(1);
  kept.pause();  // a kept session between two calls
  Quovan::CallClock running(60);
  Quovan::CallClock::cancelRunningCalls();
  EXPECT_TRUE(running.expired());
  Quovan::CallClock ticking(1);  // the same time-out, not paused
  EXPECT_FALSE(ticking.expired());
  time.advance(std::chrono::milliseconds(1100));
  EXPECT_TRUE(ticking.expired());
  EXPECT_EQ(Quovan::CallClock::End::Deadline, ticking.end());
  EXPECT_FALSE(kept.expired());
  kept.restart(1);  // the next call on the kept session
  EXPECT_FALSE(kept.expired());
  EXPECT_GT(kept.remainingMs(), 0);
  // A clock that fired stays fired.
  running.restart(60);
  EXPECT_TRUE(running.expired());
}

TEST_F(HostileServerTest, InflatingListingsStopAtTheCap) {
  // The product's limits: the cap, not the clock, ends these listings (a
  // sanitizer build inflates too slowly for the fixture's one second).
  conn->setTimeouts(Quovan::QuovanConnector::Timeouts{});
  conn->setListingCap(4 * 1024 * 1024);
  const long before = peakRssMiB();
  const std::string entry = "<entry><name>x</name><path>/alice/x</path><type>file</type></entry>";
  const struct {
    const char* label;
    ServerFault fault;
  } cases[] = {
      // A few hundred KiB on the wire that would inflate to 1 GiB.
      {"gzip bomb", ServerFault::flood("<entries>", entry, 1024LL * 1024 * 1024, true)},
      {"endless body", ServerFault::flood("<entries>", entry, -1, false)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault(c.fault).times(1));
    Quovan::RecordList entries{std::make_shared<Quovan::Record>()}, meta;
    std::string error;
    const auto start = Clock::now();
    EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    EXPECT_EQ(entries.size(), 1u) << "the caller's list is untouched";
    // Only a hang is caught here: how fast the cap is met is no unit test's
    // business.
    EXPECT_LT(secondsSince(start), PxTest::hangBoundSeconds(60.0));
  }
  EXPECT_LT(peakRssMiB() - before, 200) << "memory grew far beyond the cap";
}

// A listing costs what it parses too: many short records count against its
// cap (and the budget of listings in flight), not only the bytes they came in.
TEST_F(HostileServerTest, AListingsParsedRecordsCountAgainstItsCap) {
  std::string body = "<entries>";
  for (int i = 0; body.size() < 100 * 1024; ++i)
    body += "<entry><name>n" + std::to_string(i) + "</name><path>/alice/n" + std::to_string(i) +
            "</path><type>file</type></entry>";
  body += "</entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::reply(200, body, "text/xml"));
  Quovan::RecordList entries, meta;
  std::string error;
  // The bytes fit; the records they hold do not.
  conn->setListingCap(body.size() * 3 / 2);
  EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
  conn->setListingCap(8 * body.size());
  EXPECT_TRUE(conn->getFileList("/alice", entries, meta, error)) << error;
  EXPECT_GT(entries.size(), 1000u);
}

// The listings in flight at once share one budget: four compressed floods of
// one endless text (a few MiB on the wire each) cannot hold four caps' worth
// of memory together.
TEST_F(HostileServerTest, ListingsInFlightTogetherStayWithinTheirBudget) {
  conn->setTimeouts(Quovan::QuovanConnector::Timeouts{});
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     ServerFault::flood("<entries><entry><name>", "x", -1, true));
  const long before = peakRssMiB();
  std::vector<std::string> errors(4);
  std::vector<std::thread> listings;
  for (std::string& error : errors)
    listings.emplace_back([this, &error] {
      Quovan::RecordList meta;
      if (conn->getFileListEach("/alice", [](Quovan::Record&) {}, meta, error)) error = "listed";
    });
  for (std::thread& t : listings) t.join();
  for (const std::string& error : errors) EXPECT_NE(error.find("than"), std::string::npos) << error;
  // The budget, and the text held twice at most while it grows. A sanitizer
  // build keeps freed memory aside for a while, so its resident size says
  // nothing of what the listings held.
#ifndef PX_SLOW_BUILD
  const long budgetMiB = static_cast<long>(Quovan::QuovanConnector::LISTINGS_IN_FLIGHT_CAP >> 20);
  EXPECT_LT(peakRssMiB() - before, 2 * budgetMiB + 64);
#else
  (void)before;
#endif
}

// Listings each within its own cap share one budget: two held midway with
// most of it between them, a third is refused once all three together would
// hold more, well before its own cap. What they hold together is counted in
// the records handed over while all three are in flight: each cost at least
// its text on the wire and the fixed part of a kept record.
TEST_F(HostileServerTest, AListingWithinItsCapFailsWhenTheListingsInFlightTogetherExceedTheirBudget) {
  conn->setTimeouts(Quovan::QuovanConnector::Timeouts{});
  // The budget is what is tried, not the rate: a sanitizer build on a busy
  // machine serves and parses the floods slower than a listing's minimum
  // rate, which would end a listing before it held its share.
  Quovan::CallClock::setMinimumRate(1, std::chrono::seconds(300));
  struct RateBack {
    ~RateBack() {
      Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, Quovan::CallClock::DEFAULT_RATE_WINDOW);
    }
  } rateBack;
  const std::string entry = "<entry><name>x</name><path>/alice/x</path><type>file</type></entry>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::flood("<entries>", entry, -1, true));
  constexpr std::size_t budget = Quovan::QuovanConnector::LISTINGS_IN_FLIGHT_CAP;
  ASSERT_LE(conn->getListingCap(), budget / 2) << "one listing's cap alone would meet the budget";
  // A third of the budget each (a record costs a little more than this).
  const std::size_t leastCost = entry.size() + 128;
  const std::size_t held = budget / 3 / (entry.size() + 160);

  struct Held {
    std::size_t entries = 0;
    Poco::Event holding{Poco::Event::EVENT_MANUALRESET};
    std::string error;
    std::thread thread;
  };
  Poco::Event release(Poco::Event::EVENT_MANUALRESET);
  Held first, second;
  // The held listings go on and end, whatever the test found.
  struct Ending {
    Poco::Event& release;
    Held &first, &second;
    ~Ending() {
      release.set();
      for (Held* listing : {&first, &second})
        if (listing->thread.joinable()) listing->thread.join();
    }
  } ending{release, first, second};
  for (Held* listing : {&first, &second}) {
    listing->thread = std::thread([&, listing] {
      Quovan::RecordList meta;
      const bool listed = conn->getFileListEach(
          "/alice",
          [&](Quovan::Record&) {
            if (++listing->entries == held) {
              listing->holding.set();
              release.wait();
            }
          },
          meta, listing->error);
      if (listed) listing->error = "listed";
      listing->holding.set();  // also when it ended before holding its share
    });
    listing->holding.wait();
    ASSERT_EQ(held, listing->entries) << "a listing ended before it held its share: " << listing->error;
  }

  std::size_t third = 0;
  Quovan::RecordList meta;
  std::string error;
  EXPECT_FALSE(conn->getFileListEach("/alice", [&](Quovan::Record&) { ++third; }, meta, error));
  EXPECT_NE(error.find("the listings in flight together hold more than"), std::string::npos) << error;
  EXPECT_LE((first.entries + second.entries + third) * leastCost, budget)
      << "the listings in flight held " << first.entries << " + " << second.entries << " + " << third
      << " records together";
  EXPECT_LT(third * leastCost, conn->getListingCap()) << "the third listing met its own cap first";
}

// A listing that is one token without end (plain, or compressed so that a
// few KiB on the wire inflate to it) fails after a few hundred KiB of it,
// within a fraction of a second of CPU, whatever the caps.
TEST_F(HostileServerTest, ListingThatIsOneEndlessTokenFailsQuickly) {
  conn->setTimeouts(Quovan::QuovanConnector::Timeouts{});
  const struct {
    const char* label;
    ServerFault fault;
  } cases[] = {
      {"endless text before any element", ServerFault::flood("", "x", -1, false)},
      {"endless attribute value, compressed", ServerFault::flood("<entries><entry a=\"", "x", -1, true)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault(c.fault).times(1));
    Quovan::RecordList entries, meta;
    std::string error;
    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    const auto start = Clock::now();
    EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
    EXPECT_NE(error.find("no XML event within"), std::string::npos) << error;
    // The reader's own figure: its CPU time (a sanitizer build's is longer).
    EXPECT_LT(double(cpuEnd.tv_sec - cpuStart.tv_sec) + double(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9,
              PxTest::hangBoundSeconds(2.0));
    EXPECT_LT(secondsSince(start), PxTest::hangBoundSeconds(60.0));
  }
}

// A small reply (sign-in, status, file information, a lock) that keeps
// moving, compressed or not, ends at its call's time-out (or its small cap),
// never at the rate that lets a transfer go on.
TEST_F(HostileServerTest, SmallRepliesEndAtTheirTimeOutWhateverTheirRate) {
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.signIn = t.serverStatus = t.fileInfo = t.lock = 2;
  conn->setTimeouts(t);
  const struct {
    const char* label;
    std::string path;
    std::function<bool()> call;
  } calls[] = {
      // The sign-in goes last: a failed one leaves the connection signed
      // out, and the calls after it would fail before reaching the server.
      {"status", Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND,
       [&] {
         Quovan::RecordList status;
         return conn->getServerStatus(status, false);
       }},
      {"file information", Quovan::QUOVAN_FILEINFO_COMMAND,
       [&] {
         Quovan::RecordPtr record;
         return conn->getFileInfo("/alice/doc.txt", record);
       }},
      {"lock", Quovan::QUOVAN_LOCK_FILE_COMMAND, [&] { return conn->lockFile("/alice/doc.txt", 1); }},
      {"sign-in", Quovan::QUOVAN_LOGINGUEST_COMMAND, [&] { return conn->Authenticate(); }},
  };
  for (const auto& c : calls) {
    for (const bool gzip : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (gzip ? ", compressed" : ", plain"));
      server.injectFault(c.path, ServerFault::flood("<commands>", "x", -1, gzip).times(1));
      const std::size_t before = server.faulted(c.path, "flood");
      const PxTest::CallTime start;
      EXPECT_FALSE(c.call());
      EXPECT_EQ(before + 1, server.faulted(c.path, "flood")) << "the call reached the server";
      EXPECT_LT(secondsSince(start), 2.0 + PxTest::hangBoundSeconds(3.0));
      server.clearFaults();
    }
  }
}

// A listing that ran out of its time-out is a trickle only when the server
// sent something: one that heard nothing stalled (the listing remembers a
// trickled folder far longer, and keeps it when listings answer again).
TEST_F(HostileServerTest, AListingOutOfTimeIsATrickleOnlyWhenTheServerSentSomething) {
  server.makeFolder("/alice/x");
  const std::string body = "<entries>" + std::string(400, ' ') + "</entries>";
  const struct {
    const char* label;
    ServerFault fault;
    bool trickled;
  } cases[] = {
      {"stalled", ServerFault::stall(), false},
      {"trickled", ServerFault::trickleAfter(40, body, 1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault(c.fault).times(1));
    Quovan::RecordList entries, meta;
    std::string error;
    EXPECT_FALSE(conn->getFileList("/alice/x", entries, meta, error));
    EXPECT_EQ(c.trickled, Quovan::CallClock::saysTrickled(error)) << error;
    server.clearFaults();
  }
}

// A folder whose listing stopped answering and that is then removed on the
// server: the probe's refusal (the heartbeat's look), read whole, is an
// answer, not silence for the rest of the session; the listing then gets the
// server's refusal.
TEST_F(HostileServerTest, AFolderSilentAndThenRemovedAnswersAgainWithItsRefusal) {
  server.makeFolder("/alice/x");
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall().onlyWhere("path", "/alice/x"));
  Quovan::RecordList entries, meta;
  std::string error;
  EXPECT_FALSE(conn->getFileList("/alice/x", entries, meta, error));
  ASSERT_FALSE(conn->isAnswering()) << error;
  server.clearFaults();
  Poco::File(server.localPath("/alice/x")).remove(true);
  EXPECT_TRUE(conn->probeSilentKinds());
  EXPECT_TRUE(conn->isAnswering());
  error.clear();
  EXPECT_FALSE(conn->getFileList("/alice/x", entries, meta, error));
  EXPECT_NE(std::string::npos, error.find("404")) << error;
}

TEST_F(HostileServerTest, DownloadsStopPastTheExpectedSizeOrTheCap) {
  const std::string target = local("doc.txt");
  const struct {
    const char* label;
    ServerFault fault;
    std::int64_t expected;
    std::int64_t cap;
  } cases[] = {
      {"endless body of a file listed at 10 bytes", ServerFault::flood("", "y", -1, false), 10, 0},
      {"200 MiB announced for 10 bytes",
       ServerFault::reply(200, std::string(1000, 'z'), "application/octet-stream"), 10, 0},
      {"endless body of unknown size", ServerFault::flood("", "y", -1, false), -1, 1024 * 1024},
      {"chunked body without its end, size known", ServerFault::flood("", "y", 5000, false), 10, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeWholeFile(target, "previous");
    conn->setDownloadCap(c.cap);
    server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault(c.fault).times(1));
    std::string error;
    const auto start = Clock::now();
    EXPECT_FALSE(conn->downloadFile("/alice/doc.txt", "doc.txt", target, error, "", -1, -1, c.expected));
    EXPECT_EQ(error.rfind("Failed", 0), 0u) << error;
    EXPECT_LT(secondsSince(start), PxTest::hangBoundSeconds(60.0));
    EXPECT_EQ(readWholeFile(target), "previous");
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(tmp.path()), end; it != end; ++it) names.push_back(it.name());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"doc.txt", "up.txt"})) << "no temporary stays behind";
  }
}

TEST_F(HostileServerTest, ChunkedBodyCutInsideAChunkFails) {
  const std::string target = local("doc.txt");
  writeWholeFile(target, "previous");
  // A chunk announced as 1000 bytes, then the connection ends after 10.
  const auto cut = [] {
    return ServerFault::trickle("3e8\r\n0123456789", 0).header("Transfer-Encoding: chunked").times(1);
  };
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, cut());
  std::string error;
  EXPECT_FALSE(conn->downloadFile("/alice/doc.txt", "doc.txt", target, error)) << "size unknown: the framing tells";
  EXPECT_EQ(readWholeFile(target), "previous");

  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, cut());
  Quovan::RecordList entries, meta;
  EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));

  // A whole chunked body passes.
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND,
                     ServerFault::trickle("a\r\n0123456789\r\n0\r\n\r\n", 0).header("Transfer-Encoding: chunked").times(1));
  EXPECT_TRUE(conn->downloadFile("/alice/doc.txt", "doc.txt", target, error, "", -1, -1, 10)) << error;
  EXPECT_EQ(readWholeFile(target), "0123456789");
}

TEST_F(HostileServerTest, ExpiredSessionIsReportedOnce) {
  int reported = 0;
  conn->setSessionRejectedHandler([&] { ++reported; });
  EXPECT_FALSE(conn->isSessionRejected());
  server.expireSessions(PxFilesTest::PROFILE);
  Quovan::RecordList entries, meta;
  std::string error;
  EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));
  EXPECT_FALSE(conn->downloadFile("/alice/doc.txt", "doc.txt", local("doc.txt"), error));
  EXPECT_TRUE(conn->isSessionRejected());
  EXPECT_EQ(reported, 1);
}

}  // namespace
