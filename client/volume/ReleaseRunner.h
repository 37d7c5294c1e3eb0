// The releases of changed files, run beside the kernel's request.
//
// Design. A release that uploads holds its FUSE worker for the whole upload,
// and the FUSE library holds the path (and every folder above it) for as long:
// a rename or removal of the file or of a folder above it would wait inside
// the library, where an interrupt (Ctrl-C) does not reach it, until the
// upload ended. So the entry point answers such a release at once and runs it
// on a thread of its own (at most MAX_RUNNING at a time; beyond that, it
// waits in a queue for the first run to end, never on the worker). A rename
// or removal at or above a path whose release runs or waits in the queue
// waits for it here (waitFor): the upload ends under the name it was
// made for, as before, and the wait ends on the request's interrupt (EINTR)
// or once the program call's budget is over (EIO, connector/CallBudget.h:
// the wait counts in it); the upload goes on. An unmount lets the runs end (drain) after cancelling
// the calls.
//
// Threads: FUSE worker threads start runs and wait; each run ends on its own
// thread; the mount thread drains. One mutex (a leaf, never held across a
// web call or a file-system call) guards the running paths and the runs'
// threads. The runner owns those threads: a run's thread touches the runner
// last under the mutex, ended threads are joined at the next start, and the
// destructor joins the rest, so nothing of a run (its thread, the release it
// carries) outlives the runner or touches it once destroyed.
#pragma once

#include "platform/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace PxVolume {

class ReleaseRunner {
 public:
  static constexpr int MAX_RUNNING = 8;
  ReleaseRunner() = default;
  // Waits for the runs still going (drain first: their calls end sooner
  // once cancelled).
  ~ReleaseRunner() PX_EXCLUDES(_mutex);
  ReleaseRunner(const ReleaseRunner&) = delete;
  ReleaseRunner& operator=(const ReleaseRunner&) = delete;
  // Runs `release` of `path` (as the kernel names it) on a thread of its own,
  // or once a run ends when MAX_RUNNING are going; true (taken).
  bool start(const std::string& path, std::function<void()> release) PX_EXCLUDES(_mutex);
  // Waits until no release runs at or below `path`: 0, -EINTR when the
  // calling thread's request was interrupted meanwhile, or -EIO when its
  // program call's budget is over.
  int waitFor(const std::string& path) PX_EXCLUDES(_mutex);
  // Waits up to `bound` until no release runs; whether none does.
  bool drain(std::chrono::milliseconds bound) PX_EXCLUDES(_mutex);
  // Releases running now (tests).
  int running() const PX_EXCLUDES(_mutex);

 private:
  struct Run {
    std::thread thread;
    bool ended = false;
  };
  struct Job {
    std::string path;
    std::function<void()> release;
  };
  bool runsAtOrBelow(const std::string& path) const PX_REQUIRES(_mutex);
  // Takes the threads of ended runs out of the list, to be joined without
  // the mutex.
  std::vector<std::thread> takeThreads() PX_REQUIRES(_mutex);
  mutable Platform::Mutex _mutex;
  std::condition_variable _ended;
  std::map<std::string, int> _paths PX_GUARDED_BY(_mutex);  // path -> runs
  int _running PX_GUARDED_BY(_mutex) = 0;
  std::list<Run> _runs PX_GUARDED_BY(_mutex);
  std::list<Job> _queued PX_GUARDED_BY(_mutex);  // waiting for a run to end (a list: nothing held while empty)
};

}  // namespace PxVolume
