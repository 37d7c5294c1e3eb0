// The sign-in's thread and its wait notice (see SignInThread.h).
#include "client/shell/SignInThread.h"

#include "client/shell/App.h"
#include "client/shell/WaitNotice.h"
#include "connector/CallBudget.h"
#include "platform/Interrupts.h"
#include "platform/ThreadSafety.h"


#include <Poco/Logger.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace Quovan {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

using Clock = std::chrono::steady_clock;

// One run's state, shared by the main thread and the sign-in thread.
struct RunState {
  Platform::Mutex mutex;
  bool ended PX_GUARDED_BY(mutex) = false;
  // The sign-in thread's interrupt mark while its work runs (null before
  // and after).
  const Platform::InterruptFlag* flag PX_GUARDED_BY(mutex) = nullptr;
  // Raised before the work had its mark: it is raised as soon as it has.
  bool interruptAsked PX_GUARDED_BY(mutex) = false;
  Platform::InterruptWhy interruptWhy PX_GUARDED_BY(mutex) = Platform::InterruptWhy::UserCancelled;
  std::vector<HeldUiEvent> events PX_GUARDED_BY(mutex);
  // The notice's Cancel was pressed (main thread).
  std::atomic<bool> cancelPressed{false};

  bool hasEnded() {
    Platform::MutexLock lock(mutex);
    return ended;
  }
  void interrupt(Platform::InterruptWhy why) {
    Platform::MutexLock lock(mutex);
    if (!interruptAsked) interruptWhy = why;
    interruptAsked = true;
    if (flag) Platform::raiseInterrupt(flag, why);
  }
};

// The running sign-in (null: none), and its end told to waitForEnd.
Platform::Mutex g_slotMutex;
std::shared_ptr<RunState> g_running PX_GUARDED_BY(g_slotMutex);
std::condition_variable g_slotFreed;

// The sign-in's thread, owned here and joined once it ended (main thread
// only). Made once and never destroyed: a thread that outlived every bound
// is never destroyed joinable while the process ends (the exit then ends
// the process without the destructors, see pxExit).
std::thread& signInThread() {
  static std::thread* thread = new std::thread;
  return *thread;
}

// Joins the sign-in's thread when its work ended (freeSlot is the thread's
// last step but one: the join waits for no more than its return).
void joinEnded() {
  if (!signInThread().joinable()) return;
  {
    Platform::MutexLock lock(g_slotMutex);
    if (g_running) return;
  }
  signInThread().join();
}

// The notice on screen (main thread only; null: none).
WaitNotice* g_notice = nullptr;

void endNotice(WaitNotice*& notice) {
  if (!notice) return;
  if (g_notice == notice) g_notice = nullptr;
  notice->Hide();
  notice->Destroy();
  notice = nullptr;
}

void freeSlot(const std::shared_ptr<RunState>& state) {
  {
    Platform::MutexLock lock(g_slotMutex);
    if (g_running == state) g_running.reset();
  }
  g_slotFreed.notify_all();
}

// Runs a sign-in's work with the events it posts held; returns them in
// their order. A failure thrown out of the work is logged, not passed on.
std::vector<HeldUiEvent> runHeld(const std::function<void()>& work) {
  UiEventHold hold;
  try {
    work();
  } catch (const std::exception& e) {
    logger().error(std::string("setupDrive : the sign-in failed: ") + e.what());
  } catch (...) {
    logger().error("setupDrive : the sign-in failed");
  }
  return hold.take();
}

}  // namespace

std::chrono::milliseconds SignInThread::budget() { return SIGN_IN_STEPS * CallBudget::limit() + CallBudget::GRACE; }

bool SignInThread::running() {
  Platform::MutexLock lock(g_slotMutex);
  return g_running != nullptr;
}

void SignInThread::cancel() {
  std::shared_ptr<RunState> state;
  {
    Platform::MutexLock lock(g_slotMutex);
    state = g_running;
  }
  if (!state) return;
  state->cancelPressed = true;
  // At once, also when the loop does not run (an exit from inside it).
  state->interrupt(Platform::InterruptWhy::UserCancelled);
}

bool SignInThread::waitForEnd(std::chrono::milliseconds bound) {
  {
    Platform::UniqueLock lock(g_slotMutex);
    const auto until = Clock::now() + bound;
    while (g_running && Clock::now() < until) lock.waitFor(g_slotFreed, std::chrono::milliseconds(20));
    if (g_running) return false;
  }
  joinEnded();
  return true;
}

SignInThread::Result SignInThread::run(const std::string& noticeText, std::function<void()> work) {
  Result result;
  auto state = std::make_shared<RunState>();
  {
    Platform::MutexLock lock(g_slotMutex);
    if (g_running) result.outcome = Outcome::Refused;
    else g_running = state;
  }
  if (result.outcome == Outcome::Refused) {
    // The wait in progress is what the user asked about: it comes forward.
    if (g_notice) g_notice->Raise();
    return result;
  }

  if (!gs_dialog || !wxTheApp) {
    // No windows: nothing to keep drawing. The work runs here, its posts
    // held all the same.
    result.events = runHeld(work);
    result.workEnded = true;
    freeSlot(state);
    return result;
  }

  // The thread of an earlier sign-in freed the slot this one took: it has
  // ended its work and is joined.
  if (signInThread().joinable()) signInThread().join();
  signInThread() = std::thread([state, work = std::move(work)] {
    Platform::InterruptibleScope scope;
    {
      Platform::MutexLock lock(state->mutex);
      state->flag = Platform::currentInterruptFlag();
      if (state->interruptAsked && state->flag) Platform::raiseInterrupt(state->flag, state->interruptWhy);
    }
    std::vector<HeldUiEvent> events = runHeld(work);
    {
      // The mark goes before the scope closes: nobody raises it afterwards.
      Platform::MutexLock lock(state->mutex);
      state->flag = nullptr;
      state->events = std::move(events);
      state->ended = true;
    }
    freeSlot(state);
    // The main thread's loop looks again at once.
    wxWakeUpIdle();
  });

  const auto started = Clock::now();
  const std::chrono::milliseconds whole = budget();
  const auto deadline = started + whole;
  WaitNotice* notice = new WaitNotice(noticeText, NOTICE_NAME, [state] { state->cancelPressed = true; });
  g_notice = notice;
  Clock::time_point giveUpAt = Clock::time_point::max();
  {
    WaitLoop loop;
    while (!state->hasEnded()) {
      const auto now = Clock::now();
      if (now >= giveUpAt) {
        logger().error("setupDrive : the sign-in did not end after it was stopped; it is left to end on its own");
        break;
      }
      if (giveUpAt == Clock::time_point::max()) {
        if (state->cancelPressed || now >= deadline) {
          result.outcome = state->cancelPressed ? Outcome::Cancelled : Outcome::OutOfTime;
          logger().information(state->cancelPressed ? "setupDrive : the sign-in was cancelled"
                                                    : "setupDrive : the sign-in ran out of its time (" +
                                                          std::to_string(whole.count() / 1000) + " s)");
          state->interrupt(state->cancelPressed ? Platform::InterruptWhy::UserCancelled
                                                : Platform::InterruptWhy::OutOfTime);
          endNotice(notice);
          giveUpAt = now + END_AFTER_CANCEL;
        } else if (notice) {
          notice->showLeft(std::chrono::duration<double>(deadline - now) / whole);
        }
      }
      loop.turn();
    }
  }
  endNotice(notice);
  {
    Platform::MutexLock lock(state->mutex);
    result.workEnded = state->ended;
    result.events = std::move(state->events);
  }
  if (result.workEnded) joinEnded();
  return result;
}

}  // namespace Quovan
