// The sign-in's thread: the network part of a sign-in runs off the main
// thread, while the main thread shows the wait notice and goes on drawing the
// windows and answering their events (the status-bar menu, timers, the
// notice's own Cancel).
//
// Design. `SignInThread::run` is called on the main thread with the work to
// do (the engine's sign-in flow and what else of it talks to the server). It
// starts the work on a thread of its own and, until the work has ended, runs
// the toolkit's events in a loop of its own, with the wait notice (its text,
// the sign-in's budget counted down, a Cancel button) on screen; then it
// removes the notice and returns. Whatever the work needs the windows for
// comes after `run` returns, on the main thread, in the order the sign-in
// has always had: the work's posts through the event bridge are held back
// (UiEventHold) and handed over with its end, to be posted by the caller.
//
// The wait has one budget (the call limit for each of the sign-in's steps,
// SIGN_IN_STEPS). When it runs out, or the user presses Cancel, the work is
// interrupted: the web call in flight ends at once and every call it would
// start after fails at once (its thread's interrupt mark,
// platform/Interrupts.h; the log says whether the user cancelled or the
// time ran out). `run` then still waits for the work to end (its results
// are in objects the work shares, never on the caller's stack), up to
// END_AFTER_CANCEL; past that bound it returns and the work ends on its own
// (it can no longer reach the server, and no new sign-in starts until it
// ended). The thread is owned here, never detached: it is joined once its
// work ended (by `run`, the next sign-in or `waitForEnd`), and the exit
// waits for it (bounded); a thread still running past the exit's bound ends
// with the process, which then skips the destructors it could still use
// (pxExit).
//
// The loop runs every event of the windows, so a box one of them opens (a
// message of the volume, a menu item's) holds the steps after the sign-in
// until it is closed, as any box holds the main thread; the sign-in's calls
// go on meanwhile. The toolkit's own log is held until the wait is over.
//
// One sign-in at a time: `run` while another runs (a click on the sign-in
// window's button during the wait, whose loop runs events) is refused at
// once, and the notice of the one running comes forward. Without windows (tests of the shell, a build without them) the work
// runs on the calling thread as before, with its posts held the same way.
//
// Threads and hand-over.
//   main thread:     run, cancel, running, waitForEnd; the notice and the loop.
//   sign-in thread:  the work, inside an interruptible scope and an event
//                    hold; it shares the run's state (shared_ptr). The
//                    thread object is the main thread's alone.
//   The state (the end flag, the thread's interrupt mark, the held events)
//   is guarded by the state's mutex; the process-wide slot of the running
//   state by the slot mutex. Both are leaf locks: nothing else is taken while
//   either is held, and neither is held across the work or a toolkit call.
//   The work's end (under the state's mutex) orders everything it wrote
//   before whatever the main thread reads once `run` saw it end.
// At exit (beginExit) the work's calls end at once like every other call,
// and the exit waits (bounded, waitForEnd) for the work to end before the
// process goes.
#pragma once

#include "client/engine/UiEvents.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Quovan {

class SignInThread {
 public:
  // The server calls of a sign-in that each get about one call limit: the
  // sign-in itself, the server status, the remote-management commands at
  // sign-in and their acknowledgement, their collection after it and its
  // acknowledgement.
  static constexpr int SIGN_IN_STEPS = 6;
  // How long `run` waits for an interrupted work to end.
  static constexpr std::chrono::milliseconds END_AFTER_CANCEL{5000};
  // The wait notice's window name (tests find it by it).
  static constexpr const char* NOTICE_NAME = "signInWait";

  enum class Outcome {
    Ended,      // the work ran to its end
    Cancelled,  // the user pressed Cancel
    OutOfTime,  // the budget ran out
    Refused,    // another sign-in was running; the work did not run
  };
  struct Result {
    Outcome outcome = Outcome::Ended;
    // The work's posts through the event bridge, in order.
    std::vector<HeldUiEvent> events;
    // The work ran to its end (also after a cancel that came too late).
    bool workEnded = false;
  };

  // The sign-in's budget: SIGN_IN_STEPS call limits and one grace.
  static std::chrono::milliseconds budget();

  // Main thread. Runs `work` as described above; `notice` is the wait
  // notice's text (no notice without windows). `work` must only use what it
  // holds (shared objects, the engine), never the caller's stack.
  static Result run(const std::string& notice, std::function<void()> work);
  // Whether a sign-in's work is running (main thread).
  static bool running();
  // Presses the notice's Cancel: the work is interrupted at once (main
  // thread; nothing when none runs).
  static void cancel();
  // Waits up to `bound` for a running work to end and joins its thread;
  // whether none runs (main thread).
  static bool waitForEnd(std::chrono::milliseconds bound);
};

}  // namespace Quovan
