/*
 * Waits register by address under their folder, and an answer marks and stops those still
 * unanswered.
 */
#include "client/volume/ListingWaits.h"

#include <utility>

namespace PxVolume {

ListingWaits::Wait::Wait(ListingWaits& waits, std::string folder) : _waits(waits), _folder(std::move(folder)) {
  Platform::MutexLock lock(_waits._mutex);
  _waits._waits.emplace(_folder, this);
}

ListingWaits::Wait::~Wait() {
  // An answer pulls stops under this lock, so the wait cannot be destroyed while one is using it.
  Platform::MutexLock lock(_waits._mutex);
  auto [from, to] = _waits._waits.equal_range(_folder);
  // Several threads may wait for one folder: only this wait's element goes.
  for (auto it = from; it != to; ++it)
    if (it->second == this) {
      _waits._waits.erase(it);
      break;
    }
}

void ListingWaits::answer(const std::string& folder, const Wait* by) {
  Platform::MutexLock lock(_mutex);
  auto [from, to] = _waits.equal_range(folder);
  for (auto it = from; it != to; ++it) {
    Wait& wait = *it->second;
    if (&wait == by || wait._answered.load()) continue;
    // Marked before its request ends, so that the call sees why it ended.
    wait._answered = true;
    wait._stop.pull();
  }
}

}  // namespace PxVolume
