// The event bridge's toolkit side: the process-wide window references and
// flags, the thread-event types, and the sink that carries a posted
// event to the window that handles its code.
//
// Design. `uiPostEvent` (client/engine/UiEvents.cpp) hands every event of a known
// code to the installed sink. Ours picks the target by code, makes a thread
// event that owns its own copy of the text and queues it with wxQueueEvent,
// which is safe from any thread and never runs the handler before the caller
// has returned to the event loop (also when the caller is the main thread).
// The targets are atomic copies of the window references: a window is
// removed from them before it is destroyed, so a late post from a worker
// thread never reaches a destroyed window. No lock of our own.
#include "client/shell/App.h"
#include "client/engine/UiEvents.h"

#include <wx/notifmsg.h>

#include <Poco/Logger.h>

#include <atomic>
#include <cstdlib>

namespace UiEvt {
wxDEFINE_EVENT(CREATE_PROGRESS_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(CLOSE_PROGRESS_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(UPDATE_PROGRESS_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(PULSE_PROGRESS_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(SHOW_NOTIFICATION, wxThreadEvent);
wxDEFINE_EVENT(SHOW_MESSAGE, wxThreadEvent);
wxDEFINE_EVENT(SHOW_2FA_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(SHOW_DEV_AUTH_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(SHOW_DEV_SESSION_TIMEOUT_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(SHOW_SETTINGS_DIALOG, wxThreadEvent);
wxDEFINE_EVENT(UNMOUNT_DRIVE, wxThreadEvent);
wxDEFINE_EVENT(SERVER_REACHABILITY, wxThreadEvent);
wxDEFINE_EVENT(DRIVE_CONNECTION, wxThreadEvent);
}  // namespace UiEvt

MyDialog* gs_dialog = nullptr;
My2FADialog* gs_2FAdialog = nullptr;
DevAuthDialog* gs_devAuthdialog = nullptr;
DevSessionTimeoutDialog* gs_devAuthSessionTimeoutdialog = nullptr;
ProxyDialog* gs_proxyDialog = nullptr;
ActivityViewer* gs_activityDialog = nullptr;
std::string g_curMountPoint;
Connector::PoManager gs_pomanager;
std::wstring gAppName = L"pxfs";
bool gAppExiting = false;
int gTimerCounts = 0;
int gRmcCounter = 0;
bool g_muteMessages = false;

namespace {

std::atomic<wxEvtHandler*> g_dialogTarget{nullptr};
std::atomic<wxEvtHandler*> g_2FATarget{nullptr};
std::atomic<wxEvtHandler*> g_devAuthTarget{nullptr};
std::atomic<wxEvtHandler*> g_devSessionTarget{nullptr};

const wxEventTypeTag<wxThreadEvent>& eventTypeOf(uiEventType code) {
  switch (code) {
    case CREATE_PROGRESS_DIALOG: return UiEvt::CREATE_PROGRESS_DIALOG;
    case UPDATE_PROGRESS_DIALOG: return UiEvt::UPDATE_PROGRESS_DIALOG;
    case PULSE_PROGRESS_DIALOG: return UiEvt::PULSE_PROGRESS_DIALOG;
    case CLOSE_PROGRESS_DIALOG: return UiEvt::CLOSE_PROGRESS_DIALOG;
    case SHOW_NOTIFICATION: return UiEvt::SHOW_NOTIFICATION;
    case SHOW_2FA_DIALOG: return UiEvt::SHOW_2FA_DIALOG;
    case SHOW_DEV_AUTH_DIALOG: return UiEvt::SHOW_DEV_AUTH_DIALOG;
    case SHOW_DEV_SESSION_TIMEOUT_DIALOG: return UiEvt::SHOW_DEV_SESSION_TIMEOUT_DIALOG;
    case SHOW_SETTINGS_DIALOG: return UiEvt::SHOW_SETTINGS_DIALOG;
    case UNMOUNT_DRIVE: return UiEvt::UNMOUNT_DRIVE;
    case SERVER_REACHABILITY: return UiEvt::SERVER_REACHABILITY;
    case DRIVE_CONNECTION: return UiEvt::DRIVE_CONNECTION;
    case SHOW_MESSAGE: break;
  }
  return UiEvt::SHOW_MESSAGE;
}

wxEvtHandler* targetOf(uiEventType code) {
  switch (code) {
    case SHOW_2FA_DIALOG: return g_2FATarget.load();
    case SHOW_DEV_AUTH_DIALOG: return g_devAuthTarget.load();
    case SHOW_DEV_SESSION_TIMEOUT_DIALOG: return g_devSessionTarget.load();
    default: return g_dialogTarget.load();
  }
}

class WindowEventSink : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int value) override {
    wxEvtHandler* target = targetOf(type);
    if (!target) return;  // the window does not exist (yet, or any more)
    auto* event = new wxThreadEvent(eventTypeOf(type), wxID_ANY);
    event->SetString(wxString::FromUTF8(text.data(), text.size()));
    event->SetInt(value);
    wxQueueEvent(target, event);  // takes ownership
  }
};

}  // namespace

void setUiEventTargets(wxEvtHandler* dialog, wxEvtHandler* twoFA, wxEvtHandler* devAuth,
                       wxEvtHandler* devSessionTimeout) {
  g_dialogTarget.store(dialog);
  g_2FATarget.store(twoFA);
  g_devAuthTarget.store(devAuth);
  g_devSessionTarget.store(devSessionTimeout);
  static const std::shared_ptr<UiEventSink> sink = std::make_shared<WindowEventSink>();
  setUiEventSink(sink);
}

void osxNotification(const std::string& title, const std::string& text) {
  Poco::Logger::get("pxwendrix").information("Notification " + title + " : " + text);
#if wxUSE_NOTIFICATION_MESSAGE
  // Only with a running toolkit and a session bus, which the desktop's
  // notification service is reached through; without them the line in the
  // log is all.
  if (wxTheApp && wxTheApp->IsMainLoopRunning() && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    wxNotificationMessage message(wxString::FromUTF8(title.c_str()), wxString::FromUTF8(text.c_str()));
    message.Show();
  }
#endif
}
