// The sign-in's thread and its wait notice (see SignInThread.h).
#include "client/shell/SignInThread.h"

#include "client/shell/App.h"
#include "connector/CallBudget.h"
#include "platform/Interrupts.h"
#include "platform/ThreadSafety.h"

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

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
  std::vector<HeldUiEvent> events PX_GUARDED_BY(mutex);
  // The notice's Cancel was pressed (main thread).
  std::atomic<bool> cancelPressed{false};

  bool hasEnded() {
    Platform::MutexLock lock(mutex);
    return ended;
  }
  void interrupt() {
    Platform::MutexLock lock(mutex);
    interruptAsked = true;
    if (flag) Platform::raiseInterrupt(flag);
  }
};

// The running sign-in (null: none), and its end told to waitForEnd.
Platform::Mutex g_slotMutex;
std::shared_ptr<RunState> g_running PX_GUARDED_BY(g_slotMutex);
std::condition_variable g_slotFreed;

// The wait notice: what the sign-in waits on, the budget left as a bar that
// empties, and Cancel.
class WaitNotice : public wxFrame {
 public:
  WaitNotice(const std::string& text, std::shared_ptr<RunState> state)
      : wxFrame(nullptr, wxID_ANY, wxString(gAppName.c_str()), wxDefaultPosition, wxDefaultSize,
                wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR | wxBORDER_SIMPLE,
                SignInThread::NOTICE_NAME),
        m_state(std::move(state)) {
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_text = new wxStaticText(panel, wxID_ANY, wxString::FromUTF8(text.c_str()));
    sizer->Add(m_text, 0, wxALL, 15);
    m_left = new wxGauge(panel, wxID_ANY, RANGE, wxDefaultPosition, wxSize(260, -1));
    m_left->SetValue(RANGE);
    sizer->Add(m_left, 0, wxLEFT | wxRIGHT | wxEXPAND, 15);
    auto* cancel = new wxButton(panel, wxID_CANCEL, MyApp::getTranslation("Cancel"));
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_state->cancelPressed = true; });
    sizer->Add(cancel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 15);
    panel->SetSizer(sizer);
    auto* whole = new wxBoxSizer(wxVERTICAL);
    whole->Add(panel, 1, wxEXPAND);
    SetSizerAndFit(whole);
    Centre(wxBOTH);
    Show(true);
    Raise();
  }
  // The share of the budget still left, 0 to 1.
  void showLeft(double share) {
    const int value = static_cast<int>(share * RANGE + 0.5);
    if (value != m_left->GetValue()) m_left->SetValue(value < 0 ? 0 : value);
  }

 private:
  static constexpr int RANGE = 1000;
  std::shared_ptr<RunState> m_state;
  wxStaticText* m_text;
  wxGauge* m_left;
};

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
  state->interrupt();
}

bool SignInThread::waitForEnd(std::chrono::milliseconds bound) {
  Platform::UniqueLock lock(g_slotMutex);
  const auto until = Clock::now() + bound;
  while (g_running && Clock::now() < until) lock.waitFor(g_slotFreed, std::chrono::milliseconds(20));
  return !g_running;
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

  std::thread([state, work = std::move(work)] {
    Platform::InterruptibleScope scope;
    {
      Platform::MutexLock lock(state->mutex);
      state->flag = Platform::currentInterruptFlag();
      if (state->interruptAsked && state->flag) Platform::raiseInterrupt(state->flag);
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
  }).detach();

  const auto started = Clock::now();
  const std::chrono::milliseconds whole = budget();
  const auto deadline = started + whole;
  WaitNotice* notice = new WaitNotice(noticeText, state);
  g_notice = notice;
  Clock::time_point giveUpAt = Clock::time_point::max();
  {
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    // The toolkit's own log is shown in a box of its own at idle time; not
    // from inside this wait (as when yielding), but once it is over.
    struct LogHeld {
      LogHeld() { wxLog::Suspend(); }
      ~LogHeld() { wxLog::Resume(); }
    } logHeld;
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
          state->interrupt();
          endNotice(notice);
          giveUpAt = now + END_AFTER_CANCEL;
        } else if (notice) {
          notice->showLeft(std::chrono::duration<double>(deadline - now) / whole);
        }
      }
      loop.DispatchTimeout(100);
      // Thread events and pending calls (the bridge's and the toolkit's).
      if (wxTheApp) wxTheApp->ProcessPendingEvents();
    }
  }
  endNotice(notice);
  {
    Platform::MutexLock lock(state->mutex);
    result.workEnded = state->ended;
    result.events = std::move(state->events);
  }
  return result;
}

}  // namespace Quovan
