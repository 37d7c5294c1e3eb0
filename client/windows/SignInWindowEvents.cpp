// The sign-in window's other duties: the application's heartbeat and the
// thread events that worker code posts through the event bridge.
//
// Heartbeat, every 30 s: the engine's size cache is emptied at each firing;
// the remote-management poll runs at the 11th firing and every 10th after,
// the update check at the 1441st and every 1440th after (each only when the
// engine says the server / the settings allow it). The counters are
// process-wide and touched only here, on the main thread.
#include <wx/icon.h>

#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/shell/App.h"
#include "client/shell/ServerTasks.h"
#include "client/shell/SignInThread.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/WindowHelpers.h"
#include "connector/UiText.h"

#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

void MyDialog::onTimer(wxTimerEvent&) {
  // The poll's server call and the update check run off the main thread
  // (client/shell/ServerTasks.h, which also refuses a second poll while the
  // boxes of one are up); a box shown from here runs a nested event loop in
  // which this timer fires again: that firing is skipped.
  static bool running = false;
  if (running) return;
  running = true;
  struct Done {
    ~Done() { running = false; }
  } done;

  // The cache's work (a clear, an unmount) runs off the main thread, its
  // wait runs this timer: no background send starts beside its own send
  // and keeping, and no poll brings a block or wipe into it.
  if (Quovan::ServerTasks::running(Quovan::ServerTasks::Kind::CacheWork)) return;

  Pexoria& engine = uiEngine();
  engine.tick();
  // A sign-in running meanwhile (its wait runs this timer) collects the
  // commands itself; the poll and the update check wait for its end.
  if (Quovan::SignInThread::running()) return;

  if (gTimerCounts == HEARTBEAT_UPDATE_CHECK_TICKS) {
    gTimerCounts = 1;
    if (engine.isAutoCheckForUpdatesEnabled()) wxGetApp().checkForUpdates(true);
  } else if (gTimerCounts < HEARTBEAT_UPDATE_CHECK_TICKS) {
    ++gTimerCounts;
  }

  if (gRmcCounter == HEARTBEAT_RMC_POLL_TICKS) {
    gRmcCounter = 1;
    if (engine.isRmcAwareServer()) wxGetApp().processRmcCommands();
  } else {
    ++gRmcCounter;
  }
}

// The engine's own sentences in the chosen language (those it composes with
// names, paths or figures through their templates); the server's words and
// texts without a catalogue entry are shown as sent.
void MyDialog::OnShowMessage(wxThreadEvent& event) {
  pxMessageBox(uiFromUtf8(gs_pomanager.getShownTranslation(uiToUtf8(event.GetString()))), uiProductName(),
               wxOK | wxICON_INFORMATION);
}

void MyDialog::OnShowNotification(wxThreadEvent& event) {
  if (g_muteMessages) return;
  osxNotification(uiToUtf8(uiProductName()), gs_pomanager.getShownTranslation(uiToUtf8(event.GetString())));
}

void MyDialog::OnShowDialog(wxThreadEvent&) {
  // Brought back after a sign-in it tried (with the reason it failed): the
  // password it used stays, for another try after a correction.
  showFixedSettings();
  uiBringToFront(gs_dialog);
}

void MyDialog::OnUnMountDrive(wxThreadEvent&) {
  // The clear sends unsent changes first: off the main thread, with its notice.
  std::string recovered, notCleared;
  if (!wxGetApp().clearCacheWaiting(recovered, notCleared)) return;
  if (!recovered.empty()) wxGetApp().openRecoveredFolder();
  uiEngine().unMountRemoteQuovan();
}

void MyDialog::OnServerReachability(wxThreadEvent& event) {
  const int value = event.GetInt();
  const bool lost = value == SERVER_LOST || value == SERVER_NOT_ANSWERING;
  if (m_taskBarIcon != nullptr && appIcon != nullptr) {
    const wxString tooltip =
        !lost ? uiProductName()
              : uiProductName() + ": " +
                    uiTr(value == SERVER_LOST ? "server not reachable" : "server not answering");
    m_taskBarIcon->showIcon(*appIcon, tooltip);
  }
  if (g_muteMessages) return;
  const char* head = value == SERVER_LOST            ? PX_TR("The server cannot be reached:")
                     : value == SERVER_NOT_ANSWERING ? PX_TR("The server does not answer:")
                     : value == SERVER_ANSWERS_AGAIN ? PX_TR("The server answers again:")
                                                     : PX_TR("The server can be reached again:");
  const wxString text = uiTr(head) + " " + event.GetString();
  osxNotification(uiToUtf8(uiProductName()), uiToUtf8(text));
}

void MyDialog::OnDriveConnection(wxThreadEvent& event) {
  const bool connected = event.GetInt() != 0;
  if (m_taskBarIcon != nullptr && appIcon != nullptr) {
    const wxString tooltip = connected ? uiProductName() : uiProductName() + ": " + uiTr("drive not connected");
    m_taskBarIcon->showIcon(*appIcon, tooltip);
  }
  if (connected || g_muteMessages) return;
  osxNotification(uiToUtf8(uiProductName()),
                  uiToUtf8(uiTr("The drive is not connected:") + " " + uiShown(uiToUtf8(event.GetString()))));
}

void MyDialog::showAbout() {
  // A notification (when the desktop shows them; also while they are muted)
  // and a box, which is seen without one.
  osxNotification(uiToUtf8(uiProductName()), PX_CLIENT_VERSION);
  pxMessageBox(uiShown(Quovan::fillText(PX_TR("%s version %s"), {uiToUtf8(uiProductName()), PX_CLIENT_VERSION})),
               uiTr("About"), wxOK | wxICON_INFORMATION);
}

void MyDialog::showSettingsWindow() {
  showFixedSettings();
  emptyPassword();
  uiBringToFront(this);
  setPanelFocus();
}

void MyDialog::closeForExit() { Close(true); }

void MyDialog::emptyPassword() {
  // The password is stored once it is sent; a field that came up with the
  // last one in it (masked) took what was typed as more of it.
  if (auto* password = wxDynamicCast(FindWindow(ID_PWD_PASSWORD), wxTextCtrl)) password->ChangeValue(wxEmptyString);
}
