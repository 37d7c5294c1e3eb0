// The windows as start-up creates them, the accessors of their references,
// and the exit after an accepted update (which destroys two of them).
//
// Every window is created hidden, in a fixed order, and kept for the life of
// the process; the event bridge's targets are set together with the
// references and cleared before a window is destroyed.
#include "client/MyApp.h"

#include "client/Pexoria.h"
#include "client/db.h"

#include <Poco/Logger.h>

#if __has_include("client/wxwendrix_signin.h") && __has_include("client/wxwendrix_dialogs.h") && \
    __has_include("client/wxwendrix_proxy.h") && __has_include("client/wxactivityviewer.h")
#define PX_HAVE_WINDOWS 1
#include "client/wxactivityviewer.h"
#include "client/wxwendrix_dialogs.h"
#include "client/wxwendrix_proxy.h"
#include "client/wxwendrix_signin.h"
#else
#define PX_HAVE_WINDOWS 0
#endif

#include <wx/intl.h>

namespace Quovan {

bool MyApp::createWindows() {
#if PX_HAVE_WINDOWS
  const wxString product = wxString::FromUTF8(m_productName.c_str());
  gs_2FAdialog = new My2FADialog(product + ": " + getTranslation("Authentication Required"));
  gs_devAuthdialog = new DevAuthDialog(product + ": " + getTranslation("Device Authorization Code"));
  gs_devAuthSessionTimeoutdialog = new DevSessionTimeoutDialog(product + ": " + getTranslation("Device Session Expired"));
  gs_proxyDialog = new ProxyDialog(product);
  gs_dialog = new MyDialog(nullptr, wxID_ANY, product, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
  gs_activityDialog = new ActivityViewer(-1, nullptr, 30001, wxGetTranslation("Upload Queue"), wxDefaultPosition,
                                         wxSize(600, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  setUiEventTargets(gs_dialog, gs_2FAdialog, gs_devAuthdialog, gs_devAuthSessionTimeoutdialog);
  return true;
#else
  // Built without the windows: the bridge has no targets and posts are dropped.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  return false;
#endif
}

#if PX_HAVE_WINDOWS
wxWindow* MyApp::get2FADialog() { return gs_2FAdialog; }
wxWindow* MyApp::getDevAuthDialog() { return gs_devAuthdialog; }
wxWindow* MyApp::getDevSessionTimeoutDialog() { return gs_devAuthSessionTimeoutdialog; }
wxWindow* MyApp::getDialog() { return gs_dialog; }
#else
wxWindow* MyApp::get2FADialog() { return nullptr; }
wxWindow* MyApp::getDevAuthDialog() { return nullptr; }
wxWindow* MyApp::getDevSessionTimeoutDialog() { return nullptr; }
wxWindow* MyApp::getDialog() { return nullptr; }
#endif

void MyApp::onExit() {
  Poco::Logger::get("pxwendrix").information(">>>> onExit");
  if (m_engine) m_engine->insertActivityMessage(m_productName + " Exiting", ACTIVITY_TYPE_DEFAULT);
  // Nothing may reach the sign-in window once it is going.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
#if PX_HAVE_WINDOWS
  if (gs_dialog) gs_dialog->Destroy();
  if (gs_activityDialog) gs_activityDialog->Destroy();
#endif
  unMountAndExit();
}

}  // namespace Quovan
