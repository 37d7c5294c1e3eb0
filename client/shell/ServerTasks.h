// Server calls that the windows' actions and the heartbeat start run off the
// main thread: the update check, the collection of the remote-management
// commands (the heartbeat's poll), the log upload the server orders, and the
// cache's work that talks to the server (a clear that sends the unsent
// changes first, an unmount: its release of the locks and the stop of the
// volume, which may wait for files held open on it). The
// main thread goes on drawing the windows and answering their events (the
// status-bar menu, timers) while they run; what follows a call (the boxes,
// the commands' execution) runs on the main thread once it ended.
//
// Design. `start(kind, work, done)` (main thread) runs `work` on a thread of
// its own, inside an interruptible scope (platform/Interrupts.h); once it
// ended, `done` runs on the main thread (queued through the toolkit),
// unless the process is ending by then. One task of each kind at a time: a
// start of a kind that runs, or whose `done` runs, is refused (false).
// `enqueue(kind, work, done, maxWaiting)` is the start of a task that must
// not be refused (each log upload the server orders is made): while one of
// its kind runs it waits, and the waiting ones start in their order, each
// once the one before it ended and its `done` returned; at most `maxWaiting`
// wait (one more is refused, false), and those still waiting at exit never
// run. Each task is bounded by its calls' own limits; `cancel(kind)`
// interrupts it at once (not those waiting behind it): the web call in
// flight ends and every call it would start after fails at once. Without a
// running toolkit and windows (tests of the shell, a build without windows)
// `work` and then `done` run on the calling thread, as before.
//
// The threads are owned, never detached: each is joined on the main thread
// once it ended (before its `done` runs), or by `stopAll` at exit, which
// interrupts every task and waits for them, bounded. A thread still running
// after that (held by something no interrupt reaches) ends with the
// process, which then skips the destructors it could still use (pxExit).
//
// `runWaiting(kind, work, ...)` is for a step whose callers go on only once
// it ended (a clear's box after its work, a mount after the unmount): it
// starts the task and runs the toolkit's events in a loop of its own until
// the task ended, with a wait notice whose Cancel interrupts it, as the
// sign-in's wait does (SignInThread.h); a bound, when given, interrupts it
// once run out. At exit, or without windows, `work` runs on the calling
// thread, interrupted at the same bound.
//
// The cache's work is one kind (CacheWork), so a clear never runs beside
// another clear or an unmount. While it runs the heartbeat starts no
// background send of unsent changes and no poll, and no sign-in starts (its
// mount clears the cache): a clear first waits, on its own thread, for a
// background send that runs, then sends and keeps what is left.
//
// Threads and locks.
//   main thread:  start, enqueue, runWaiting, cancel, running, stopAll,
//                 anyLeft; joins; `done`; the wait's notice and loop; the
//                 tasks waiting to start (its own, no lock).
//   task thread:  `work` only; it shares the task's state (shared_ptr).
//   One leaf mutex guards the table of tasks and each task's interrupt mark
//   and end flag; it is never held across `work`, a toolkit call or a join.
//   A task's end (under the mutex) orders everything `work` wrote before
//   whatever `done` reads.
//   runWaiting at exit or without windows: a watch thread of its own holds
//   the bound and raises the calling thread's interrupt mark once it ran
//   out; their leaf mutex (local to the call) guards the work's end, so the
//   mark is raised only while the calling thread's scope is open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace Quovan {

class ServerTasks {
 public:
  enum class Kind { UpdateCheck, CommandPoll, LogUpload, CacheWork };

  // Main thread. See above; false when a task of `kind` runs already or the
  // process is ending (nothing is started then).
  static bool start(Kind kind, std::function<void()> work, std::function<void()> done);
  // Main thread. Starts the task as `start` does, or, while one of `kind`
  // runs or waits, queues it behind them. False when `maxWaiting` tasks of
  // `kind` wait already or the process is ending (nothing is queued then).
  static bool enqueue(Kind kind, std::function<void()> work, std::function<void()> done, std::size_t maxWaiting);
  // How many tasks of `kind` wait to start (main thread).
  static std::size_t waiting(Kind kind);
  // Main thread. Runs `work` as a task of `kind` and returns once it ended,
  // running the windows' events meanwhile under a wait notice (`text`, its
  // window named `noticeName`) whose Cancel interrupts it; `bound` (zero:
  // none beyond the calls' own limits) interrupts it once run out. False
  // when a task of `kind` runs already (nothing ran). See above for the exit.
  static bool runWaiting(Kind kind, std::function<void()> work, const std::string& text, const char* noticeName,
                         std::chrono::milliseconds bound);
  // Whether a task of `kind` runs (main thread).
  static bool running(Kind kind);
  // The user gave the task up: it is interrupted at once (main thread;
  // nothing when none runs). Its `done` still runs once it ended.
  static void cancel(Kind kind);
  // At exit: interrupts every task, waits up to `bound` for them to end and
  // joins them. Whether none is left running.
  static bool stopAll(std::chrono::milliseconds bound);
  // Whether a task's thread is still running (not joined).
  static bool anyLeft();
};

}  // namespace Quovan
