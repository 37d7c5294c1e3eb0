#include "client/volume/ReleaseRunner.h"

#include "client/model/PxPath.h"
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

using Quovan::Util::atOrBelow;

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
}  // namespace

ReleaseRunner::~ReleaseRunner() {
  // A run that ends may start a queued one: joined until none is left. The
  // nodes stay: a run still going marks its own node ended.
  for (;;) {
    std::vector<std::thread> threads;
    {
      Platform::MutexLock lock(_mutex);
      for (auto& run : _runs)
        if (run.thread.joinable()) threads.push_back(std::move(run.thread));
    }
    if (threads.empty()) return;
    for (auto& thread : threads) thread.join();
  }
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

bool ReleaseRunner::start(const std::string& path, std::function<void()> send, bool changed) {
  std::vector<std::thread> ended;
  bool taken = false;
  {
    Platform::MutexLock lock(_mutex);
    ended = takeThreads();
    auto known = _paths.find(path);
    // The send that waits reads the copy as it is when it runs; one that
    // runs already read it, but nothing was changed since.
    const bool covered = known != _paths.end() && (known->second.queued || (known->second.running > 0 && !changed));
    if (!covered) {
      _paths[path].queued = true;
      _queued.push_back(Job{path, std::move(send)});
      startAllowed();
      taken = true;
    }
  }
  for (auto& thread : ended) thread.join();
  return taken;
}

bool ReleaseRunner::awaited(const std::string& path) const {
  for (const std::string& waited : _waiting)
    if (atOrBelow(path, waited)) return true;
  return false;
}

bool ReleaseRunner::mayRun(const Job& job, bool forAWaiter) const {
  // One send of a file at a time (the next reads what the first left).
  if (_paths.at(job.path).running > 0) return false;
  if (_running >= (forAWaiter ? MAX_RUNNING : MAX_RUNNING_UNAWAITED)) return false;
  const auto folder = _inFolder.find(folderOf(job.path));
  return folder == _inFolder.end() || folder->second < (forAWaiter ? MAX_IN_ONE_FOLDER + 1 : MAX_IN_ONE_FOLDER);
}

void ReleaseRunner::startAllowed() {
  for (auto it = _queued.begin(); it != _queued.end() && _running < MAX_RUNNING;) {
    if (!mayRun(*it, !_waiting.empty() && awaited(it->path))) {
      ++it;
      continue;
    }
    Job job = std::move(*it);
    it = _queued.erase(it);
    launch(std::move(job));
  }
}

void ReleaseRunner::launch(Job job) {
  PathSends& sends = _paths.at(job.path);
  sends.queued = false;
  ++sends.running;
  ++_running;
  ++_inFolder[folderOf(job.path)];
  const auto run = _runs.emplace(_runs.end());
  // The run's last touch of the runner is under the mutex (it may be
  // drained and destroyed the moment the mutex is free); its thread is
  // joined by a later start or the destructor.
  run->thread = std::thread([this, run, job = std::move(job)]() mutable {
    job.send();
    job.send = nullptr;
    Platform::MutexLock done(_mutex);
    auto sends = _paths.find(job.path);
    if (sends != _paths.end() && --sends->second.running == 0 && !sends->second.queued) _paths.erase(sends);
    auto folder = _inFolder.find(folderOf(job.path));
    if (folder != _inFolder.end() && --folder->second == 0) _inFolder.erase(folder);
    --_running;
    startAllowed();
    run->ended = true;
    _ended.notify_all();
  });
}

bool ReleaseRunner::sendsAtOrBelow(const std::string& path) const {
  for (auto it = _paths.lower_bound(path); it != _paths.end() && it->first.compare(0, path.size(), path) == 0; ++it)
    if (atOrBelow(it->first, path)) return true;
  return false;
}

int ReleaseRunner::waitFor(const std::string& path) {
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  Platform::UniqueLock lock(_mutex);
  // What this call waits for runs first, whatever waits before it (also a
  // release of a changed file queued while it waits), for as long as it
  // waits.
  const auto waiting = _waiting.insert(path);
  startAllowed();
  int stopped = 0;
  while (sendsAtOrBelow(path)) {
    if (interrupt && interrupt->raised()) {
      stopped = -EINTR;
      break;
    }
    if (Quovan::CallBudget::waitOver()) {
      stopped = -EIO;
      break;
    }
    lock.waitFor(_ended, INTERRUPT_POLL);
  }
  _waiting.erase(waiting);
  return stopped;
}

bool ReleaseRunner::drain(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  Platform::UniqueLock lock(_mutex);
  while (_running > 0 || !_queued.empty()) {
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
