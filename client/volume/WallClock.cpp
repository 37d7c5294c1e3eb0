// The wall clock of what the volume dates and names: the second an upload
// is sent in (its date), the second a version was learned
// (ServerVersion::noted) and the minute in a conflict copy's name. The
// system's clock unless a test set one.
#include "client/volume/VolumeOps.h"
#include "platform/ThreadSafety.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

namespace PxVolume {

namespace {

Platform::Mutex wallClockMutex;
std::shared_ptr<std::function<int64_t()>> wallClock PX_GUARDED_BY(wallClockMutex);
std::atomic<bool> wallClockSet{false};

}  // namespace

void setWallClock(std::function<int64_t()> clock) {
  Platform::MutexLock lock(wallClockMutex);
  wallClock = clock ? std::make_shared<std::function<int64_t()>>(std::move(clock)) : nullptr;
  wallClockSet = wallClock != nullptr;
}

int64_t wallClockNow() {
  if (wallClockSet.load()) {
    std::shared_ptr<std::function<int64_t()>> clock;
    {
      Platform::MutexLock lock(wallClockMutex);
      clock = wallClock;
    }
    if (clock) return (*clock)();
  }
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace PxVolume
