// The call clocks' time driven by the test (connector/CallClock.h): while an
// object of this lives, every clock reads the test's time, which moves only
// when the test moves it. For tests whose subject is time itself (a clock
// running out, a paused clock that must not), on a machine of any speed.
#pragma once

#include "connector/CallClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace PxTest {

class DrivenCallTime {
 public:
  DrivenCallTime() { Quovan::CallClock::setTimeSource(&now); }
  ~DrivenCallTime() { Quovan::CallClock::setTimeSource(nullptr); }
  DrivenCallTime(const DrivenCallTime&) = delete;
  DrivenCallTime& operator=(const DrivenCallTime&) = delete;

  // Moves the time on and has the clocks looked at.
  void advance(std::chrono::milliseconds span) {
    ns().fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
    Quovan::CallClock::timeMoved();
  }

 private:
  static std::atomic<std::int64_t>& ns() {
    static std::atomic<std::int64_t> value{1000000000};
    return value;
  }
  static std::int64_t now() { return ns().load(); }
};

}  // namespace PxTest
