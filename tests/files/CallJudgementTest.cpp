// Which calls of a kind that does not answer are refused without being
// sent, against the test server with the limits shortened (a call's
// silence and a program call's budget, LIMIT each):
// - a program's calls that waited behind a call let through that failed
//   are refused while they follow each other; a call of the same program
//   that comes once that queue stopped is asked;
// - a call of no program (an upload at a file's close, the heartbeat) is
//   never judged: it goes with its own limits, not a probe's, and finds a
//   server that answers slowly.
// Locks stand for the kinds without a harmless probe.
#include "FilesFixture.h"
#include "support/Eventually.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Interrupts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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
