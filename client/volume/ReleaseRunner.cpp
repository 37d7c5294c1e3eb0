#include "client/volume/ReleaseRunner.h"

#include "connector/CallBudget.h"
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

ReleaseRunner::~ReleaseRunner() {
  std::vector<std::thread> threads;
  {
    Platform::MutexLock lock(_mutex);
    // The nodes stay: a run still going marks its own node ended.
    for (auto& run : _runs)
      if (run.thread.joinable()) threads.push_back(std::move(run.thread));
  }
  for (auto& thread : threads) thread.join();
}

std::vector<std::thread> ReleaseRunner::takeThreads() {
  std::vector<std::thread> taken;
  for (auto it = _runs.begin(); it != _runs.end();) {
    if (it->ended) {
      taken.push_back(std::move(it->thread));
      it = _runs.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

bool ReleaseRunner::start(const std::string& path, std::function<void()> release) {
  std::vector<std::thread> ended;
  {
    Platform::MutexLock lock(_mutex);
    ended = takeThreads();
    ++_paths[path];
    if (_running >= MAX_RUNNING) {
      // Taken up by the first run that ends; waited for as a run is.
      _queued.push_back(Job{path, std::move(release)});
    } else {
      ++_running;
      const auto run = _runs.emplace(_runs.end());
      // The run's last touch of the runner is under the mutex (it may be
      // drained and destroyed the moment the mutex is free); its thread is
      // joined by a later start or the destructor.
      run->thread = std::thread([this, run, job = Job{path, std::move(release)}]() mutable {
        for (;;) {
          job.release();
          job.release = nullptr;
          Platform::MutexLock done(_mutex);
          auto it = _paths.find(job.path);
          if (it != _paths.end() && --it->second == 0) _paths.erase(it);
          _ended.notify_all();
          if (!_queued.empty()) {
            job = std::move(_queued.front());
            _queued.pop_front();
            continue;
          }
          --_running;
          run->ended = true;
          return;
        }
      });
    }
  }
  for (auto& thread : ended) thread.join();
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
    if (Quovan::CallBudget::waitOver()) return -EIO;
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
