// The sign-in window's two submit buttons: the page's entries (and, when the
// proxy is on, the proxy dialog's fields) go through the checks of
// SignInValidation; the first refusal shows its box and changes nothing. A
// mount point the mount would refuse is refused here too, before anything
// is stored or made: stored, it would be mounted at (and refused) again at
// every start. An accepted record is stored through the engine before the
// sign-in starts, so it stays stored whatever the sign-in's outcome.
//
// Only what the user gave is stored; every other stored value stays: a
// field config.xml fixes (greyed, showing the file's value) and a proxy
// value not changed in the proxy dialog since it was loaded (a dialog never
// opened included) leave their stored values, and values the window has no
// field for (the friendly name) are never touched.
#include "client/engine/Engine.h"
#include "client/settings/SignInValidation.h"
#include "client/shell/App.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The text of a field of `window`, searched inside one page's sizer so that
// the two pages' fields with the same id never mix.
std::string fieldText(wxWindow* window, int id, wxSizer* page) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->GetId() != id) continue;
    if (page != nullptr && page->GetItem(child, true) == nullptr) continue;
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) return uiToUtf8(field->GetValue());
  }
  return std::string();
}

// Whether the page's field with `id` takes typing (config.xml fixes none).
bool fieldOpen(wxWindow* window, int id, wxSizer* page) {
  for (wxWindow* child : window->GetChildren())
    if (child->GetId() == id && (page == nullptr || page->GetItem(child, true) != nullptr)) return child->IsEnabled();
  return false;
}

// The keys the proxy dialog's values are stored under.
const std::string* const kProxyKeys[] = {&Quovan::HTTP_PROXY_ENABLED, &Quovan::HTTP_PROXY_HOST,
                                         &Quovan::HTTP_PROXY_PORT, &Quovan::HTTP_PROXY_USER,
                                         &Quovan::HTTP_PROXY_PASSWORD};

std::string proxyText(wxTextCtrl* field) { return field == nullptr ? std::string() : uiToUtf8(field->GetValue()); }

}  // namespace

void MyDialog::onLoginPwdOK(wxCommandEvent&) {
  Poco::Logger::get("pxwendrix").trace("onLoginPwdOK");
  submit(true);
}

void MyDialog::onDeviceAuthOK(wxCommandEvent&) {
  Poco::Logger::get("pxwendrix").trace("onDeviceAuthOK");
  submit(false);
}

void MyDialog::submit(bool passwordPage) {
  wxSizer* page = passwordPage ? m_pwdPageSizer : m_devAuthPageSizer;
  SignInEntries entries;
  entries.passwordPage = passwordPage;
  entries.url = fieldText(this, passwordPage ? ID_PWD_SERVER_URL : ID_DEV_SERVER_URL, page);
  entries.account = fieldText(this, passwordPage ? ID_PWD_ACCOUNT : ID_DEV_ACCOUNT, page);
  if (passwordPage) entries.password = fieldText(this, ID_PWD_PASSWORD, page);
  entries.mountPoint = fieldText(this, ID_MOUNT_POINT, page);
  if (gs_proxyDialog != nullptr && gs_proxyDialog->m_enableProxy->GetValue()) {
    entries.proxyOn = true;
    entries.proxyServer = proxyText(gs_proxyDialog->m_proxyServer);
    entries.proxyPort = proxyText(gs_proxyDialog->m_proxyPort);
    entries.proxyUser = proxyText(gs_proxyDialog->m_proxyUser);
    entries.proxyPassword = proxyText(gs_proxyDialog->m_proxyPassword);
  }

  auto record = std::make_shared<Quovan::Record>();
  if (auto refusal = checkSignInEntries(entries, *record)) {
    pxMessageBox(uiTr(refusal->message) + uiFromUtf8(refusal->detail), uiTr(refusal->title), wxOK | wxICON_ERROR);
    return;
  }
  // A mount point config.xml fixes is not the user's to correct: the mount
  // says what is wrong with it.
  if (fieldOpen(this, ID_MOUNT_POINT, page)) {
    const std::string why = wxGetApp().typedMountPointRefusal((*record)[Quovan::MOUNTPOINT_KEY]);
    if (!why.empty()) {
      pxMessageBox(uiShown(why), uiTr("Invalid Mount point"), wxOK | wxICON_ERROR);
      return;
    }
  }

  // What the user did not change keeps its stored value.
  for (const std::string& key : fixedKeys(page)) record->erase(key);
  const std::vector<std::string> proxyChanged =
      gs_proxyDialog != nullptr ? gs_proxyDialog->changedKeys() : std::vector<std::string>();
  for (const std::string* key : kProxyKeys)
    if (std::find(proxyChanged.begin(), proxyChanged.end(), *key) == proxyChanged.end()) record->erase(*key);

  m_serverSettings.clear();
  m_serverSettings.push_back(record);
  if (!uiEngine().changeServerSettings(*record)) {
    uiSettingsNotSaved();
    uiBringToFront(this);
    return;
  }
  if (wxGetApp().setupDrive()) {
    closeSignInWindows();
  } else {
    // This sign-in replaced any that waited for a security code.
    closeCodeDialogWithoutSignIn();
    uiBringToFront(this);
  }
}
