// The windows' side of start-up: creates every window hidden, in a fixed
// order, and hands the shell the hooks through which it reaches them
// (WindowSetHooks in the application object's header).
#include "client/windows/WindowSet.h"

#include "client/shell/App.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"

#include <wx/intl.h>

namespace Quovan {

bool createAppWindows(const wxString& product) {
  // The sign-in window first: the dialogs of a sign-in are its own (they
  // stand in front of it and go with it).
  gs_dialog = new MyDialog(nullptr, wxID_ANY, product, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
  gs_2FAdialog = new My2FADialog(gs_dialog, product + ": " + wxGetApp().getTranslation("Authentication Required"));
  gs_devAuthdialog =
      new DevAuthDialog(gs_dialog, product + ": " + wxGetApp().getTranslation("Device Authorization Code"));
  gs_devAuthSessionTimeoutdialog =
      new DevSessionTimeoutDialog(gs_dialog, product + ": " + wxGetApp().getTranslation("Device Session Expired"));
  gs_proxyDialog = new ProxyDialog(gs_dialog, product);
  gs_activityDialog = new ActivityViewer(-1, nullptr, 30001, wxGetTranslation("Upload Queue"), wxDefaultPosition,
                                         wxSize(600, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  setUiEventTargets(gs_dialog, gs_2FAdialog, gs_devAuthdialog, gs_devAuthSessionTimeoutdialog);
  return true;
}

namespace {

void destroyAppWindows() {
  if (gs_dialog) gs_dialog->Destroy();
  if (gs_activityDialog) gs_activityDialog->Destroy();
}

}  // namespace

void registerAppWindows() {
  WindowSetHooks h;
  h.create = createAppWindows;
  h.dialog = [] { return static_cast<wxWindow*>(gs_dialog); };
  h.twoFA = [] { return static_cast<wxWindow*>(gs_2FAdialog); };
  h.devAuth = [] { return static_cast<wxWindow*>(gs_devAuthdialog); };
  h.devSessionTimeout = [] { return static_cast<wxWindow*>(gs_devAuthSessionTimeoutdialog); };
  h.destroy = destroyAppWindows;
  setWindowSetHooks(std::move(h));
}

}  // namespace Quovan
