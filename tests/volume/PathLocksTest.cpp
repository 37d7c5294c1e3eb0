// The per-path locks: a waiter serving an interruptible request gives up
// when the request is interrupted, holding nothing (also of a pair); a
// waiter with a program call's budget gives up once the budget is over
// (a request or not); any other waiter waits until the lock is free.
#include "client/model/PathLocks.h"
#include "connector/CallBudget.h"
#include "platform/Interrupts.h"
#include "support/DrivenCallTime.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

TEST(PathLocks, InterruptedWaitGivesUpAndHoldsNothing) {
  PathLockTable table;
  auto held = table.lock("b");
  ASSERT_TRUE(held.held());
  for (const bool pair : {false, true}) {
    SCOPED_TRACE(pair ? "pair" : "single");
    std::atomic<bool> gaveUp{false};
    std::thread waiter([&] {
      Platform::InterruptibleScope scope;
      // Marked as the signal handler marks a thread whose request is
      // interrupted.
      Platform::markCurrentThreadInterrupted();
      PathLockTable::Guard first, second;
      if (pair)
        table.lockPair("a", "b", first, second);
      else
        first = table.lock("b");
      gaveUp = !first.held() && !second.held();
    });
    waiter.join();
    EXPECT_TRUE(gaveUp.load());
    // Nothing of the waiter is left: "a" is free, "b" is still ours alone.
    EXPECT_EQ(1u, table.size());
    EXPECT_TRUE(table.lock("a", PathLockTable::Wait::ToTheEnd).held());
  }

  // Outside a request, or asked to wait to the end, a waiter waits.
  std::atomic<bool> got{false};
  std::thread other([&] {
    Platform::InterruptibleScope scope;
    Platform::markCurrentThreadInterrupted();
    got = table.lock("b", PathLockTable::Wait::ToTheEnd).held();
  });
  PxTest::eventually([&] { return table.waiting() > 0; });
  EXPECT_EQ(1, table.waiting());
  EXPECT_FALSE(got.load());
  held = PathLockTable::Guard();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(0u, table.size());
}

TEST(PathLocks, AWaitWithABudgetGivesUpOnceTheBudgetIsOver) {
  PxTest::DrivenCallTime time;
  PathLockTable table;
  auto held = table.lock("k");
  for (const bool request : {false, true}) {
    SCOPED_TRACE(request ? "a request" : "no request");
    std::atomic<bool> gaveUp{false};
    std::thread waiter([&] {
      std::unique_ptr<Platform::InterruptibleScope> scope;
      if (request) scope = std::make_unique<Platform::InterruptibleScope>();
      Quovan::CallBudget budget;
      gaveUp = !table.lock("k").held();
    });
    ASSERT_TRUE(PxTest::eventually([&] { return table.waiting() > 0; }));
    time.advance(Quovan::CallBudget::limit());
    waiter.join();
    EXPECT_TRUE(gaveUp.load());
    EXPECT_EQ(1, table.users("k"));
  }
  // Asked to wait to the end, it waits whatever its budget.
  std::atomic<bool> got{false};
  std::thread other([&] {
    Quovan::CallBudget budget;
    got = table.lock("k", PathLockTable::Wait::ToTheEnd).held();
  });
  ASSERT_TRUE(PxTest::eventually([&] { return table.waiting() > 0; }));
  time.advance(2 * Quovan::CallBudget::limit());
  EXPECT_FALSE(got.load());
  held = PathLockTable::Guard();
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
