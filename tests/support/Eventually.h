// Waiting in tests for something the other side does: polls a condition until
// it holds. The bound only catches a hang (a busy machine may take long); it
// is never a measure of speed.
//
// Every such bound goes through hangBound, which makes it longer where the
// whole run is slower: by PX_TEST_TIME_SCALE when the environment sets it (a
// number, e.g. "3" on a machine known to be loaded), else threefold in a
// sanitizer build (PX_SLOW_BUILD, set by the build), else as written.
//
// A wait for something that will happen is a hang bound of minutes, never a
// figure of how fast it happens: HANG_BOUND, the default of `eventually`, is
// the bound of every wait for a whole program's work (a program's start, a
// sign-in, a mount, a window, a status bar, an X server, a test server, an
// exit). Beside a load of 60-99 on 8 cores a start, sign-in and mount that
// takes 9 s alone took over 20 s. ctest gives one test case
// TEST_CASE_SECONDS, above any single bound (also in a sanitizer build), so
// that a hang fails as the wait that hung, named.
//
// A call limit that a test sets and holds figures to is no hang bound: it
// grows by slowBuildScale alone (the build's slowness, never the machine's
// load), so that each figure keeps its relation to the limit.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace PxTest {

// How many times slower a sanitizer build (PX_SLOW_BUILD) runs the client's
// own work: 3, else 1.
inline constexpr int slowBuildScale() {
#ifdef PX_SLOW_BUILD
  return 3;
#else
  return 1;
#endif
}
// A call limit a test sets, in milliseconds, made longer by slowBuildScale:
// a test whose figures are relative to the limit it set keeps them so in a
// build that runs the volume slower (a figure against a limit left as
// written would compare the build's slowness with the limit instead).
inline constexpr int slowBuildMs(int limitMs) { return limitMs * slowBuildScale(); }

// The bound of a wait for a whole program's work, before hangBound makes it
// longer.
constexpr std::chrono::milliseconds HANG_BOUND{std::chrono::minutes(3)};

// The time ctest gives one test case, in seconds (tests/CMakeLists.txt sets
// it: ten minutes, thrice that in a sanitizer build).
#ifdef PX_TEST_CASE_SECONDS
constexpr int TEST_CASE_SECONDS = PX_TEST_CASE_SECONDS;
#else
constexpr int TEST_CASE_SECONDS = 600 * slowBuildScale();
#endif
static_assert(HANG_BOUND.count() * slowBuildScale() < TEST_CASE_SECONDS * 1000LL,
              "ctest's time-out sits above the hang bound");

// The factor of hangBound (at least 1).
inline double hangScale() {
  if (const char* text = std::getenv("PX_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text && value >= 1) return value;
  }
  return slowBuildScale();
}

// A bound that only catches a hang, made longer by hangScale.
inline std::chrono::milliseconds hangBound(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(bound.count()) * hangScale()));
}
// The same in seconds, for bounds written as a number of seconds.
inline double hangBoundSeconds(double seconds) { return seconds * hangScale(); }

// Waits until `done` holds, up to `bound` (scaled by hangBound), asking every
// `poll` (longer for a condition that is costly to ask, e.g. one that starts
// a program); whether it did.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = HANG_BOUND,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + hangBound(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace PxTest
