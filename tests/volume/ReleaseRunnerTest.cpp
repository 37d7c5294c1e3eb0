// The release runner: once drain says no release runs, the runner (and the
// volume that owns it) may be destroyed at once, while the threads of the
// runs it started may still be leaving. Nothing of a run may touch the runner
// after that (a sanitizer build catches it as a use after free). Beyond its
// runs at once, a release waits for a run to end, never on the caller's
// thread, and a rename or removal waits for it as for a run; an unmount's
// drain lets the waiting ones run. A file has at most one send waiting,
// however many closes; one folder's stalled sends leave runs to the others,
// and a send a rename or removal waits for goes first, within the runs'
// bound.
#include "HeldSends.h"

#include "client/volume/ReleaseRunner.h"
#include "connector/CallBudget.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a run carries lives as long as its thread.
struct Carried {
  std::atomic<int>* alive;
  explicit Carried(std::atomic<int>* a) : alive(a) { ++*alive; }
  Carried(const Carried& other) : alive(other.alive) { ++*alive; }
  ~Carried() { --*alive; }
};

TEST(ReleaseRunnerEnd, NothingOfARunOutlivesTheRunner) {
  std::atomic<int> ran{0}, alive{0};
  for (int round = 0; round < 300; ++round) {
    auto runner = std::make_unique<PxVolume::ReleaseRunner>();
    for (const char* path : {"/My Files/a.txt", "/My Files/b.txt"}) {
      Carried carried(&alive);
      ASSERT_TRUE(runner->start(path, [&ran, carried] { ++ran; }));
    }
    // Destroyed the moment drain says no release runs (as at an unmount):
    // the runs' threads may still be leaving, and must not touch it.
    while (!runner->drain(std::chrono::milliseconds(0))) {
    }
    runner.reset();
    ASSERT_EQ(0, alive.load()) << "round " << round;
  }
  EXPECT_EQ(600, ran.load());
}

TEST(ReleaseRunnerEnd, WaitForAndDrainEndWithTheRuns) {
  PxVolume::ReleaseRunner runner;
  std::atomic<bool> go{false};
  ASSERT_TRUE(runner.start("/My Files/dir/a.txt", [&go] {
    while (!go.load()) std::this_thread::yield();
  }));
  EXPECT_EQ(1, runner.running());
  EXPECT_FALSE(runner.drain(std::chrono::milliseconds(0)));
  EXPECT_EQ(0, runner.waitFor("/My Files/other"));
  go = true;
  EXPECT_EQ(0, runner.waitFor("/My Files/dir"));
  EXPECT_TRUE(runner.drain(std::chrono::seconds(30)));
  EXPECT_EQ(0, runner.running());
}

TEST(ReleaseRunnerEnd, ReleasesBeyondTheRunsAtOnceWaitTheirTurnAndAreWaitedFor) {
  PxVolume::ReleaseRunner runner;
  HeldSends hold;
  for (int i = 0; i < PxVolume::ReleaseRunner::MAX_RUNNING; ++i)
    ASSERT_TRUE(runner.start("/My Files/r" + std::to_string(i) + "/f.txt", hold.send()));
  // Taken, not run here: the caller's thread (a FUSE worker) goes on.
  std::atomic<bool> ran{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  ASSERT_TRUE(runner.start("/My Files/q/x.txt", [&, held = hold.send()] {
    onCaller = std::this_thread::get_id() == caller;
    ran = true;
    held();
  }));
  EXPECT_FALSE(ran.load());
  // A removal of the folder waits for it: spent, its wait ends with an error.
  {
    Quovan::CallBudget::setLimit(std::chrono::milliseconds(1));
    Quovan::CallBudget budget;
    Quovan::CallBudget::setLimit(Quovan::CallBudget::DEFAULT_LIMIT);
    EXPECT_EQ(-EIO, runner.waitFor("/My Files/q"));
  }
  EXPECT_EQ(0, runner.waitFor("/My Files/other"));
  hold.give();
  EXPECT_EQ(0, runner.waitFor("/My Files/q"));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(onCaller.load());
  EXPECT_TRUE(runner.drain(std::chrono::seconds(30)));
  EXPECT_EQ(0, runner.running());
}

// An unmount drains the runner: the sends that wait their turn run too, and
// a wait for one ends once it ran.
TEST(ReleaseRunnerEnd, DrainLetsTheWaitingSendsRun) {
  PxVolume::ReleaseRunner runner;
  HeldSends hold;
  for (int i = 0; i < PxVolume::ReleaseRunner::MAX_RUNNING; ++i)
    ASSERT_TRUE(runner.start("/My Files/r" + std::to_string(i) + "/f.txt", hold.send()));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.start("/My Files/q/x.txt", [&ran] { ran = true; }));
  EXPECT_FALSE(runner.drain(std::chrono::milliseconds(0)));
  hold.give();
  EXPECT_TRUE(runner.drain(PxTest::hangBound(std::chrono::seconds(30))));
  EXPECT_TRUE(ran.load());
  Quovan::CallBudget budget;
  EXPECT_EQ(0, runner.waitFor("/My Files/q"));
}

// However many closes, a file has at most one send waiting: a release of a
// file whose send waits is taken by it, and one that changed nothing adds
// none while the file's send runs. A changed file's next send waits for the
// one that runs.
TEST(ReleaseRunnerQueue, AFileHasAtMostOneSendWaiting) {
  PxVolume::ReleaseRunner runner;
  HeldSends hold;
  std::atomic<int> sends{0};
  const auto send = [&sends, held = hold.send()] {
    ++sends;
    held();
  };
  const std::string file = "/My Files/u.txt";
  ASSERT_TRUE(runner.start(file, send));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(runner.start(file, send, false)) << "a reading close " << i;
  EXPECT_TRUE(runner.start(file, send, true)) << "a writing close";
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(runner.start(file, send, i % 2 == 0)) << "a close " << i;
  EXPECT_EQ(1, runner.running()) << "two sends of one file at once";
  // Another file is no part of it.
  EXPECT_TRUE(runner.start("/My Files/v.txt", send, false));
  hold.give();
  EXPECT_TRUE(runner.drain(PxTest::hangBound(std::chrono::seconds(30))));
  EXPECT_EQ(3, sends.load());
}

// Eight sends of a folder stall: a file of another folder is sent at once,
// and a rename or removal waits only for what it moves or removes, also when
// the stalled sends of two folders take every run they may, and when the
// stalled sends are of the other files of its own folder.
TEST(ReleaseRunnerQueue, OneFoldersStalledSendsHoldUpNoOtherFile) {
  struct Case {
    const char* label;
    std::vector<std::string> stalled;  // folders whose sends stall
    std::string file;                  // saved, then renamed or removed
    bool runsUnawaited;                // runs were left to it
  };
  const std::vector<Case> cases = {
      {"one folder stalls", {"/demo/slow"}, "/My Files/new.txt", true},
      {"two folders stall", {"/demo/slow", "/demo/slower"}, "/My Files/new.txt", false},
      {"the other files of its folder stall", {"/demo/slow"}, "/demo/slow/new.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PxVolume::ReleaseRunner runner;
    HeldSends hold;
    for (const std::string& folder : c.stalled)
      for (int i = 0; i < PxVolume::ReleaseRunner::MAX_RUNNING; ++i)
        ASSERT_TRUE(runner.start(folder + "/f" + std::to_string(i) + ".txt", hold.send()));
    const int stalled = runner.running();
    std::promise<void> sent;
    std::future<void> sentDone = sent.get_future();
    ASSERT_TRUE(runner.start(c.file, [&sent] { sent.set_value(); }));
    if (c.runsUnawaited) {
      EXPECT_EQ(std::future_status::ready, sentDone.wait_for(PxTest::hangBound(std::chrono::seconds(30))))
          << "it waited for a run of the stalled folder";
    }
    {
      Quovan::CallBudget budget;
      EXPECT_EQ(0, runner.waitFor(c.file));
    }
    EXPECT_EQ(std::future_status::ready, sentDone.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(stalled, runner.running()) << "a stalled send ended first";
    EXPECT_LE(runner.running(), PxVolume::ReleaseRunner::MAX_RUNNING);
    hold.give();
    EXPECT_TRUE(runner.drain(PxTest::hangBound(std::chrono::seconds(30))));
  }
}

// Two hundred changed files of a folder whose sends stall, and the folder
// renamed: what the rename waits for runs within the runs' bound (one run
// beyond the folder's share, never a run per file), a file of another folder
// saved meanwhile is still sent at once, and the rename ends once its sends
// ended.
TEST(ReleaseRunnerQueue, ARenamesSendsRunWithinTheRunsBound) {
  using PxVolume::ReleaseRunner;
  ReleaseRunner runner;
  HeldSends hold;
  std::atomic<int> inFlight{0}, peak{0};
  const auto counted = [&](std::function<void()> send) {
    return [&inFlight, &peak, send = std::move(send)] {
      const int now = ++inFlight;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      send();
      --inFlight;
    };
  };
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(runner.start("/demo/big/f" + std::to_string(i) + ".txt", counted(hold.send())));
  EXPECT_EQ(ReleaseRunner::MAX_IN_ONE_FOLDER, runner.running());
  std::future<int> renamed = std::async(std::launch::async, [&runner] {
    Quovan::CallBudget budget;
    return runner.waitFor("/demo/big");
  });
  ASSERT_TRUE(PxTest::eventually([&] { return runner.running() > ReleaseRunner::MAX_IN_ONE_FOLDER; }));
  EXPECT_EQ(ReleaseRunner::MAX_IN_ONE_FOLDER + 1, runner.running()) << "a run per file";
  std::promise<void> sent;
  std::future<void> sentDone = sent.get_future();
  ASSERT_TRUE(runner.start("/demo/other/o.txt", counted([&sent] { sent.set_value(); })));
  EXPECT_EQ(std::future_status::ready, sentDone.wait_for(PxTest::hangBound(std::chrono::seconds(30))))
      << "a file of another folder waited behind the renamed folder's stalled sends";
  hold.give();
  EXPECT_EQ(0, renamed.get());
  EXPECT_TRUE(runner.drain(PxTest::hangBound(std::chrono::seconds(30))));
  EXPECT_LE(peak.load(), ReleaseRunner::MAX_RUNNING);
}

}  // namespace
