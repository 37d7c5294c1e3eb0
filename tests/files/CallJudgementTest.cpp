// Which calls of a kind that does not answer are refused without being
// sent, against the test server with the limits shortened (a call's
// silence and a program call's budget, LIMIT each):
// - a program's calls that waited behind a call let through that failed
//   are refused while they follow each other; a call of the same program
//   that comes once that queue stopped is asked;
// - a call of no program (an upload at a file's close, the heartbeat) is
//   never judged: it goes with its own limits, not a probe's, and finds a
//   server that answers slowly;
// - the probe turns of many folders whose listings went silent stay within
//   their bound, and none is kept once the folders answer again.
// Locks stand for the kinds without a harmless probe.
#include "FilesFixture.h"
#include "support/Eventually.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Interrupts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using PxTest::ServerFault;

class CallJudgementTest : public PxFilesTest::FilesTest {
 protected:
  static constexpr std::chrono::milliseconds LIMIT{8000};
  void SetUp() override {
    FilesTest::SetUp();
    Quovan::CallClock::setNoProgressLimit(LIMIT);
    Quovan::CallBudget::setLimit(LIMIT);
    Quovan::CallBudget::forgetHanded();
    // The lock's own time-out far above the limits: they decide.
    Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
    t.lock = 120;
    conn->setTimeouts(t);
    server.putFile("/alice/l.txt", "x");
  }
  void TearDown() override {
    Quovan::CallClock::setNoProgressLimit(Quovan::CallClock::DEFAULT_NO_PROGRESS_LIMIT);
    Quovan::CallBudget::setLimit(Quovan::CallBudget::DEFAULT_LIMIT);
    Quovan::CallBudget::setChainGap(Quovan::CallBudget::CHAIN_GAP);
    Quovan::CallBudget::forgetHanded();
  }
  // A lock asked for by a program call of this process (a program begun
  // before any call here): on a thread of its own that serves the request,
  // with its budget. Whether it was taken.
  bool programLock() {
    bool taken = false;
    std::thread call([&] {
      Platform::InterruptibleScope request;
      Quovan::CallBudget budget(::getpid(), "/My Files/l.txt");
      taken = conn->lockFile("/alice/l.txt", 0);
    });
    call.join();
    return taken;
  }
  std::size_t locksAsked() { return server.requests(Quovan::QUOVAN_LOCK_FILE_COMMAND).size(); }
};

}  // namespace

// A program's lock the server does not answer fails at its limit; the same
// program's next lock right after is refused without being sent (it stands
// for the calls that waited behind the failed one); once the program's
// calls stopped following each other for the gap, its next lock is asked.
TEST_F(CallJudgementTest, CallsBehindAFailedCallAreRefusedOnlyWhileTheyFollowIt) {
  Quovan::CallBudget::setChainGap(std::chrono::milliseconds(500));
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, ServerFault::stall());
  EXPECT_FALSE(programLock());
  ASSERT_EQ(1u, locksAsked());
  EXPECT_FALSE(programLock());
  EXPECT_EQ(1u, locksAsked()) << "a call behind the failed one was sent";
  const std::int64_t refused = Quovan::CallClock::nowNs();
  // The server answers again; the gap passes.
  server.clearFaults();
  ASSERT_TRUE(PxTest::eventually([&] {
    return Quovan::CallClock::nowNs() > refused + std::chrono::nanoseconds(std::chrono::milliseconds(600)).count();
  }));
  EXPECT_TRUE(programLock()) << conn->getLastError();
  EXPECT_EQ(2u, locksAsked()) << "a later call of a program begun before the failure was refused for ever";
}

// Locks stall: a program's lock fails at its limit and the kind does not
// answer. The server then answers, but each lock takes longer than a
// probe's limit: a lock asked for by no program (on a thread that serves
// no request) goes with its own limits and is taken.
TEST_F(CallJudgementTest, ACallOfNoProgramIsNotJudgedAndFindsASlowServer) {
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, ServerFault::stall());
  EXPECT_FALSE(programLock());
  ASSERT_EQ(1u, locksAsked());
  server.clearFaults();
  // Twice a probe's limit (2 s), half the call's.
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, ServerFault::delay(LIMIT.count() / 2));
  EXPECT_TRUE(conn->lockFile("/alice/l.txt", 0)) << conn->getLastError();
  EXPECT_EQ(2u, locksAsked());
}

// The listings of many folders stall, each folder's own call goes silent,
// and a program's listing of each is refused after its folder's probe: the
// probe turns kept stay within their bound, and once the folders answer
// again none is kept.
TEST_F(CallJudgementTest, TheProbeTurnsOfManyFoldersStayBoundedAndGoOnceTheyAnswer) {
  Quovan::CallClock::setNoProgressLimit(std::chrono::milliseconds(300));
  const int folders = static_cast<int>(Quovan::QuovanConnector::MAX_PROBE_TURNS) + 44;
  for (int i = 0; i < folders; ++i) server.makeFolder("/alice/f" + std::to_string(i));
  // Lists every folder, `program` as a program's call; how many listings came.
  auto listEach = [&](bool program) {
    std::atomic<int> next{0}, listed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t)
      threads.emplace_back([&] {
        for (int i = next++; i < folders; i = next++) {
          const std::string folder = "/alice/f" + std::to_string(i);
          std::unique_ptr<Platform::InterruptibleScope> request;
          std::unique_ptr<Quovan::CallBudget> budget;
          if (program) {
            request = std::make_unique<Platform::InterruptibleScope>();
            budget = std::make_unique<Quovan::CallBudget>(::getpid(), folder.c_str());
          }
          Quovan::RecordList entries, meta;
          std::string error;
          if (conn->getFileList(folder, entries, meta, error)) ++listed;
        }
      });
    for (auto& thread : threads) thread.join();
    return listed.load();
  };
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::stall());
  // The calls of no program go out and go silent, each folder marked.
  EXPECT_EQ(0, listEach(false));
  for (int i = 0; i < folders; i += 50) EXPECT_FALSE(conn->isListingAnswering("/alice/f" + std::to_string(i)));
  // Each program's listing probes its folder and is refused.
  const std::size_t asked = server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).size();
  EXPECT_EQ(0, listEach(true));
  EXPECT_GE(server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).size(), asked + folders) << "a folder was not probed";
  EXPECT_LE(conn->probeTurns(), Quovan::QuovanConnector::MAX_PROBE_TURNS);
  // The server answers: each folder lists again, and no turn is kept. (The
  // short limit served only to make the stalled calls go silent soon; a busy
  // machine may leave an answering call that long without progress.)
  Quovan::CallClock::setNoProgressLimit(LIMIT);
  server.clearFaults();
  EXPECT_EQ(folders, listEach(false));
  EXPECT_TRUE(conn->isAnswering());
  EXPECT_EQ(0u, conn->probeTurns());
}
