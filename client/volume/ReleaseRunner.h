// The releases of changed files, run beside the kernel's request.
//
// Design. A release that uploads holds its FUSE worker for the whole upload,
// and the FUSE library holds the path (and every folder above it) for as long:
// a rename or removal of the file or of a folder above it would wait inside
// the library, where an interrupt (Ctrl-C) does not reach it, until the
// upload ended. So the entry point closes the handle, answers such a release
// at once and runs its send on a thread of its own; beyond the runs allowed
// at once it waits in a queue for a run to end, never on the worker.
//  - A send reads the copy as it is when it runs, so a file needs at most one
//    send waiting: a release of a file whose send waits in the queue is taken
//    by that one, and a release that changed nothing (a reading handle's)
//    adds none while a send of its file runs. A second send of a file waits
//    until the first ended. The queue holds at most one send per file,
//    however many closes.
//  - At most MAX_RUNNING sends run at once, whatever waits for them: never a
//    thread or a connection per file. The last run is kept for the sends a
//    rename or removal waits for: one that nobody waits for starts while
//    fewer than MAX_RUNNING - 1 run, and fewer than MAX_IN_ONE_FOLDER of its
//    folder: a folder whose uploads stall leaves runs to the others.
//  - A rename or removal at or above a path whose send runs or waits waits
//    for it here (waitFor): the upload ends under the name it was made for,
//    as before. While it waits, the sends it waits for (also a release
//    queued meanwhile) go ahead of every other queued send: they may take
//    any free run, the kept one included, and one run beyond their folder's
//    share. So the wait is for what it moves or removes, not behind other
//    files' sends queued before it, nor behind the stalled sends of other
//    folders or of the other files of its folder; and a folder whose sends
//    stall holds at most MAX_IN_ONE_FOLDER + 1 runs while it is renamed. Its
//    sends wait for a run like any only where sends that other renames and
//    removals wait for hold every run, or the run beyond their folder's
//    share (all of them stalling too). The wait ends on the request's
//    interrupt (EINTR) or once the program call's budget is over (EIO,
//    connector/CallBudget.h: the wait counts in it), the upload going on;
//    from then on its sends wait their turn as any other. An unmount lets
//    the runs and the queue end (drain) after cancelling the calls.
// Threads: FUSE worker threads start runs and wait; each run ends on its own
// thread and starts the queued sends its end allows; the mount thread
// drains. One mutex (a leaf, never held across a web call or a file-system
// call) guards the paths, the queue and the runs' threads. The runner owns
// those threads: a run's thread touches the runner last under the mutex,
// ended threads are joined at the next start, and the destructor joins the
// rest, so nothing of a run (its thread, the release it carries) outlives the
// runner or touches it once destroyed.
#pragma once

#include "platform/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace PxVolume {

class ReleaseRunner {
 public:
  static constexpr int MAX_RUNNING = 8;
  static constexpr int MAX_IN_ONE_FOLDER = MAX_RUNNING / 2;
  // Of them, sends that no rename or removal waits for.
  static constexpr int MAX_RUNNING_UNAWAITED = MAX_RUNNING - 1;
  ReleaseRunner() = default;
  // Waits for the runs still going (drain first: their calls end sooner
  // once cancelled).
  ~ReleaseRunner() PX_EXCLUDES(_mutex);
  ReleaseRunner(const ReleaseRunner&) = delete;
  ReleaseRunner& operator=(const ReleaseRunner&) = delete;
  // Runs `send` of `path` (as the kernel names it) on a thread of its own,
  // now or once the runs allow it: true. False when the send of `path` that
  // waits in the queue stands for it, or, for a release that changed
  // nothing (`changed` false), the one that runs: `send` is dropped.
  bool start(const std::string& path, std::function<void()> send, bool changed = true) PX_EXCLUDES(_mutex);
  // Waits until no send runs or waits at or below `path` (those waiting go
  // first, within the runs' bounds): 0, -EINTR when the calling thread's
  // request was interrupted meanwhile, or -EIO when its program call's
  // budget is over.
  int waitFor(const std::string& path) PX_EXCLUDES(_mutex);
  // Waits up to `bound` until no send runs or waits; whether none does.
  bool drain(std::chrono::milliseconds bound) PX_EXCLUDES(_mutex);
  // Sends running now (tests).
  int running() const PX_EXCLUDES(_mutex);

 private:
  struct Run {
    std::thread thread;
    bool ended = false;
  };
  struct Job {
    std::string path;
    std::function<void()> send;
  };
  // A path's sends: running, and whether one waits in the queue.
  struct PathSends {
    int running = 0;
    bool queued = false;
  };
  bool sendsAtOrBelow(const std::string& path) const PX_REQUIRES(_mutex);
  // Whether a rename or removal waits for the send of `path` now.
  bool awaited(const std::string& path) const PX_REQUIRES(_mutex);
  // Whether the queued `job` may run now.
  bool mayRun(const Job& job, bool forAWaiter) const PX_REQUIRES(_mutex);
  // Starts every queued send that may run now, in the queue's order.
  void startAllowed() PX_REQUIRES(_mutex);
  void launch(Job job) PX_REQUIRES(_mutex);
  // Takes the threads of ended runs out of the list, to be joined without
  // the mutex.
  std::vector<std::thread> takeThreads() PX_REQUIRES(_mutex);
  mutable Platform::Mutex _mutex;
  std::condition_variable _ended;
  std::map<std::string, PathSends> _paths PX_GUARDED_BY(_mutex);  // only paths with a send
  std::map<std::string, int> _inFolder PX_GUARDED_BY(_mutex);     // folder -> sends running
  int _running PX_GUARDED_BY(_mutex) = 0;
  std::list<Run> _runs PX_GUARDED_BY(_mutex);
  std::list<Job> _queued PX_GUARDED_BY(_mutex);  // a list: nothing held while empty
  std::multiset<std::string> _waiting PX_GUARDED_BY(_mutex);  // the paths waitFor waits for now
};

}  // namespace PxVolume
