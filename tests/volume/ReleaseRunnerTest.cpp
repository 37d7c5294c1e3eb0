// The release runner: once drain says no release runs, the runner (and the
// volume that owns it) may be destroyed at once, while the threads of the
// runs it started may still be leaving. Nothing of a run may touch the runner
// after that (a sanitizer build catches it as a use after free). Beyond its
// runs at once, a release waits for a run to end, never on the caller's
// thread, and a rename or removal waits for it as for a run.
#include "client/volume/ReleaseRunner.h"

#include "connector/CallBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
  std::promise<void> go;
  std::shared_future<void> ended = go.get_future().share();
  struct Give {
    std::promise<void>& go;
    ~Give() {
      try {
        go.set_value();
      } catch (const std::future_error&) {
      }
    }
  } give{go};
  for (int i = 0; i < PxVolume::ReleaseRunner::MAX_RUNNING; ++i)
    ASSERT_TRUE(runner.start("/My Files/r" + std::to_string(i), [ended] { ended.wait(); }));
  // Taken, not run here: the caller's thread (a FUSE worker) goes on.
  std::atomic<bool> ran{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  ASSERT_TRUE(runner.start("/My Files/q/x.txt", [&] {
    onCaller = std::this_thread::get_id() == caller;
    ran = true;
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
  go.set_value();
  EXPECT_EQ(0, runner.waitFor("/My Files/q"));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(onCaller.load());
  EXPECT_TRUE(runner.drain(std::chrono::seconds(30)));
  EXPECT_EQ(0, runner.running());
}

}  // namespace
