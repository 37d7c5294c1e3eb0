// Waiting in tests for something the other side does: polls a condition until
// it holds. The bound only catches a hang (a busy machine may take long); it
// is never a measure of speed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace PxTest {

// Waits until `done` holds, up to `bound`, asking every `poll` (longer for a
// condition that is costly to ask, e.g. one that starts a program); whether
// it did.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace PxTest
