// The windows as start-up creates them, the accessors of their references,
// and the exit after an accepted update (which destroys two of them).
//
// Every window is created hidden, in a fixed order, and kept for the life of
// the process; the event bridge's targets are set together with the
// references and cleared before a window is destroyed. The windows register
// themselves through WindowSetHooks: the shell never sees their classes.
#include "client/shell/App.h"
#include "connector/UiText.h"

#include "client/engine/Engine.h"
#include "client/settings/Database.h"

#include <Poco/Logger.h>

#include <wx/intl.h>

namespace {
WindowSetHooks& hooks() {
  static WindowSetHooks h;
  return h;
}
wxWindow* call(const std::function<wxWindow*()>& fn) { return fn ? fn() : nullptr; }
}  // namespace

void setWindowSetHooks(WindowSetHooks h) { hooks() = std::move(h); }

namespace Quovan {

bool MyApp::createWindows() {
  if (hooks().create) return hooks().create(wxString::FromUTF8(m_productName.c_str()));
  // Built without the windows: the bridge has no targets and posts are dropped.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  return false;
}

wxWindow* MyApp::get2FADialog() { return call(hooks().twoFA); }
wxWindow* MyApp::getDevAuthDialog() { return call(hooks().devAuth); }
wxWindow* MyApp::getDevSessionTimeoutDialog() { return call(hooks().devSessionTimeout); }
wxWindow* MyApp::getDialog() { return call(hooks().dialog); }

void MyApp::onExit() {
  Poco::Logger::get("pxwendrix").information(">>>> onExit");
  if (m_engine) m_engine->insertActivityMessage(fillText(PX_TR("%s Exiting"), {m_productName}), ACTIVITY_TYPE_DEFAULT);
  // Nothing may reach the sign-in window once it is going.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  if (hooks().destroy) hooks().destroy();
  unMountAndExit();
}

}  // namespace Quovan
