#include "client/volume/ReleaseRunner.h"

#include "platform/Interrupts.h"

#include <cerrno>
#include <thread>
#include <utility>

namespace PxVolume {

namespace {
// How often a waiter looks at its request's interruption mark (FUSE repeats
// the interrupt every second until the request ends).
constexpr std::chrono::milliseconds INTERRUPT_POLL{50};
}  // namespace

bool ReleaseRunner::start(const std::string& path, std::function<void()> release) {
  {
    Platform::MutexLock lock(_mutex);
    if (_running >= MAX_RUNNING) return false;
    ++_running;
    ++_paths[path];
  }
  std::thread([this, path, release = std::move(release)] {
    release();
    {
      Platform::MutexLock lock(_mutex);
      --_running;
      auto it = _paths.find(path);
      if (it != _paths.end() && --it->second == 0) _paths.erase(it);
    }
    _ended.notify_all();
  }).detach();
  return true;
}

bool ReleaseRunner::runsAtOrBelow(const std::string& path) const {
  for (auto it = _paths.lower_bound(path); it != _paths.end() && it->first.compare(0, path.size(), path) == 0; ++it)
    if (it->first.size() == path.size() || it->first[path.size()] == '/' || path == "/") return true;
  return false;
}

int ReleaseRunner::waitFor(const std::string& path) {
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  Platform::UniqueLock lock(_mutex);
  while (runsAtOrBelow(path)) {
    if (interrupt && interrupt->raised()) return -EINTR;
    lock.waitFor(_ended, INTERRUPT_POLL);
  }
  return 0;
}

bool ReleaseRunner::drain(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  Platform::UniqueLock lock(_mutex);
  while (_running > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    lock.waitFor(_ended, std::min<std::chrono::steady_clock::duration>(end - now, INTERRUPT_POLL));
  }
  return true;
}

int ReleaseRunner::running() const {
  Platform::MutexLock lock(_mutex);
  return _running;
}

}  // namespace PxVolume
