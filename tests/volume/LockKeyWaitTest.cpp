// A program whose call waits for a file's server-lock key, while another's
// lock call of that file is on the wire (a give-back of a release or of the
// heartbeat, which no program call's budget holds), waits within its own
// program call's budget and no longer, and a Ctrl-C ends the wait at once;
// the other's call goes on:
// - a read that locks on edit fails with an I/O error;
// - a rename (which locks its file) and the removal of an Office lock file
//   are done: their lock is left to give up later.
#include "MountedVolume.h"
#include "ShortCallLimits.h"

#include "client/volume/Volume.h"
#include "client/volume/VolumeOps.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/EndChild.h"
#include "support/Eventually.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace {

class LockKeyWaitTest : public ShortLimitsVolumeTest<4000> {
 protected:
  void SetUp() override {
    ShortLimitsVolumeTest<4000>::SetUp();
    if (IsSkipped()) return;
    // The other's lock call ends only at its own time-out (firm: a lock is
    // no transfer), far past a program call's budget.
    Quovan::CallClock::setNoProgressLimit(std::chrono::minutes(10));
    auto connector = volume->engine().connector();
    Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
    t.lock = 30;
    connector->setTimeouts(t);
    volume->engine().setLockOnEdit(true);
  }
  static double oneLimit() {
    return std::chrono::duration<double>(LIMIT + Quovan::CallBudget::GRACE).count() + PxTest::hangBoundSeconds(3.0);
  }
};

TEST_F(LockKeyWaitTest, AWaitBehindAnothersLockCallEndsWithTheBudgetOrAtCtrlC) {
  PxVolume::Volume& fs = volume->volume();
  struct Case {
    const char* label;
    std::string file;                   // the server file whose lock key is busy
    std::vector<std::string> command;   // the program that waits for it
    bool done;                          // what it does is done (else an I/O error)
    std::string made;                   // the server path it makes, if any
  };
  std::vector<Case> cases;
  for (const std::string mode : {"0", "1"}) {
    server.putFile("/anna/c" + mode + ".txt", "c");
    server.putFile("/anna/m" + mode + ".txt", "m");
    server.putFile("/anna/Doc" + mode + ".docx", "d");
    cases.push_back({"a read", "/anna/c" + mode + ".txt", {"/bin/cat", mine("/c" + mode + ".txt")}, false, ""});
    cases.push_back({"a rename", "/anna/m" + mode + ".txt",
                     {"/bin/mv", mine("/m" + mode + ".txt"), mine("/n" + mode + ".txt")}, true,
                     "/anna/n" + mode + ".txt"});
    cases.push_back({"the removal of an Office lock file", "/anna/Doc" + mode + ".docx",
                     {"/bin/rm", mine("/~$Doc" + mode + ".docx")}, true, ""});
  }
  browse();
  for (const std::string mode : {"0", "1"}) ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$Doc" + mode + ".docx")}));
  server.injectFault(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, PxTest::ServerFault::stall());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool interrupt = i >= cases.size() / 2;
    SCOPED_TRACE(std::string(c.label) + (interrupt ? ", Ctrl-C" : ", its budget"));
    // Another give-back of the file's lock holds the key across its call.
    const size_t stalled = server.faulted(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, "stall");
    std::thread other([&] {
      auto key = fs.waitForServerLockKey(c.file);
      fs.giveBackServerLock(c.file);
    });
    ASSERT_TRUE(eventually([&] { return server.faulted(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, "stall") > stalled; }));
    const std::string key = PxVolume::serverLockKey(c.file);

    if (!interrupt) {
      std::string out;
      double took = 0;
      const int status = timed(c.command, out, took);
      std::printf("[ figure ] %s behind another's lock call: %.2f s\n", c.label, took);
      EXPECT_LT(took, oneLimit()) << "the wait for the key did not count in the budget";
      if (c.done) {
        EXPECT_EQ(0, status) << out;
      } else {
        EXPECT_NE(0, status);
        EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
      }
    } else {
      Poco::Pipe out;
      Poco::ProcessHandle program =
          Poco::Process::launch(c.command[0], {c.command.begin() + 1, c.command.end()}, nullptr, &out, &out);
      ASSERT_TRUE(eventually([&] { return fs.cacheLocks().users(key) == 2; })) << "it should wait for the key";
      ::kill(static_cast<pid_t>(program.id()), SIGINT);
      const pid_t pid = static_cast<pid_t>(program.id());
      const bool ended = PxTest::awaitChild(pid, PxTest::hangBound(std::chrono::milliseconds(3000)));
      EXPECT_TRUE(ended) << "Ctrl-C did not end the wait";
      if (!ended) PxTest::killAndReap(pid);
    }
    // The other's call was not disturbed: it still holds the key, and
    // nothing waits for it any longer (the kernel's read-ahead of the
    // interrupted read, which no program waits for, within its budget).
    EXPECT_TRUE(eventually([&] { return fs.cacheLocks().users(key) <= 1; }));
    EXPECT_EQ(1, fs.cacheLocks().users(key));
    EXPECT_EQ(stalled + 1, server.faulted(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, "stall"));
    if (c.done) {
      if (!c.made.empty()) {
        EXPECT_TRUE(eventually([&] { return server.exists(c.made); }));
      }
      // Its lock is given back later, under the key.
      EXPECT_TRUE(eventually([&] { return fs.files().isLockToGiveUp(c.file); }));
    }
    Quovan::CallClock::cancelRunningCalls();
    other.join();
    for (const auto& left : fs.files().locksToGiveUp()) fs.files().forgetLockToGiveUp(left.first);
  }
}

}  // namespace
