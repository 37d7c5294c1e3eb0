// The budget of a request: one that made no call within its budget has one
// grace from its end, not from its first call after it. The rule compares
// clock times, so the case lets the clock pass the point it names (never a
// guess at a duration).
#include "support/Eventually.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t FAR = std::numeric_limits<std::int64_t>::max() / 2;

// The limit and the chain's gap for one case, put back at its end.
struct Limits {
  Limits(std::chrono::milliseconds limit, std::chrono::milliseconds gap) {
    Quovan::CallBudget::setLimit(limit);
    Quovan::CallBudget::setChainGap(gap);
    Quovan::CallBudget::forgetHanded();
  }
  ~Limits() {
    Quovan::CallBudget::setLimit(Quovan::CallBudget::DEFAULT_LIMIT);
    Quovan::CallBudget::setChainGap(Quovan::CallBudget::CHAIN_GAP);
    Quovan::CallBudget::forgetHanded();
  }
};

// Until the call clocks show `ns` or later.
void clockPasses(std::int64_t ns) {
  ASSERT_TRUE(PxTest::eventually([&] { return Quovan::CallClock::nowNs() >= ns; }));
}

}  // namespace

TEST(CallBudgetTest, ARequestThatMadeNoCallWithinItsBudgetHasOneGraceFromItsEnd) {
  Limits limits(std::chrono::milliseconds(50), Quovan::CallBudget::CHAIN_GAP);
  Quovan::CallBudget budget;
  const std::int64_t end = Quovan::CallBudget::deadlineFor(0, FAR);
  // Within the grace from the budget's end a call would still be made...
  EXPECT_FALSE(Quovan::CallBudget::spent());
  clockPasses(end + std::chrono::nanoseconds(Quovan::CallBudget::GRACE).count());
  // ...past it, none.
  EXPECT_TRUE(Quovan::CallBudget::spent()) << "a call after the budget's end and a grace would still be made";
}
