/*
 * Lets the user edit the proxy part of the sign-in settings, keeping the input in the controls and
 * storing nothing itself. loadData fills the controls from the first settings record and keeps the
 * same values in m_loaded as the baseline that changedKeys compares against, so a load has to come
 * first. OK checks the input and hides the dialog with the input still in its controls, while
 * Cancel puts the baseline back. Outside application exit the dialog is only hidden, so controls
 * and baseline carry over to the next showing.
 */
#include "client/windows/ProxyDialog.h"

#include "client/settings/SignInValidation.h"

#include "client/shell/App.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

wxBEGIN_EVENT_TABLE(ProxyDialog, wxDialog)
  EVT_BUTTON(wxID_OK, ProxyDialog::onOK)
  EVT_BUTTON(wxID_EXIT, ProxyDialog::onExit)
  EVT_CLOSE(ProxyDialog::onCloseWindow)
  EVT_CHECKBOX(ID_PROXY_ENABLE, ProxyDialog::onCheckboxClick)
wxEND_EVENT_TABLE()

ProxyDialog::ProxyDialog(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
  // Fields wide enough for a host name and a password of everyday length
  // (the toolkit's default width shows about a dozen characters); Enter in
  // any of them is OK.
  const wxSize fieldSize = uiFieldSize(this);
  // With wxTE_PROCESS_ENTER the control takes Enter for itself and the default button no longer
  // gets it, hence the explicit route to onOK.
  auto field = [&](wxWindowID id, long style) {
    auto* text = new wxTextCtrl(this, id, wxEmptyString, wxDefaultPosition, fieldSize, style | wxTE_PROCESS_ENTER);
    text->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent& event) { onOK(event); });
    return text;
  };
  auto* grid = new wxFlexGridSizer(7, 2, 0, 0);
  grid->AddGrowableCol(1);
  const int labelFlags = wxALL | wxALIGN_CENTER_VERTICAL;
  const int fieldFlags = wxALL | wxALIGN_CENTER_VERTICAL | wxEXPAND;

  auto addLabel = [&](const char* text) {
    grid->Add(new wxStaticText(this, wxID_STATIC, uiTr(text)), 0, labelFlags, 10);
  };

  addLabel("Enable Proxy:");
  m_enableProxy = new wxCheckBox(this, ID_PROXY_ENABLE, wxEmptyString);
  grid->Add(m_enableProxy, 0, fieldFlags, 10);

  addLabel("Proxy Server:");
  m_proxyServer = field(ID_PROXY_SERVER, 0);
  m_proxyServer->SetToolTip(uiTr("Enter the proxy server URL (e.g. ") + "proxy.example.com)");
  grid->Add(m_proxyServer, 0, fieldFlags, 10);

  addLabel("Proxy Port:");
  m_proxyPort = field(ID_PROXY_PORT, 0);
  m_proxyPort->SetToolTip(uiTr("Enter the port to use for proxy server (e.g. 9000)"));
  grid->Add(m_proxyPort, 0, fieldFlags, 10);

  addLabel("Proxy User:");
  m_proxyUser = field(ID_PROXY_USER, 0);
  m_proxyUser->SetToolTip(uiTr("Enter user name to connect to the proxy server"));
  grid->Add(m_proxyUser, 0, fieldFlags, 10);

  addLabel("Proxy Password:");
  m_proxyPassword = field(ID_PROXY_PASSWORD, wxTE_PASSWORD);
  m_proxyPassword->SetToolTip(uiTr("Enter password for the proxy server user"));
  grid->Add(m_proxyPassword, 0, fieldFlags, 10);

  auto* ok = new wxButton(this, wxID_OK, uiTr("OK"));
  ok->SetDefault();
  grid->Add(ok, 0, labelFlags, 10);
  grid->Add(new wxButton(this, wxID_EXIT, uiTr("Cancel")), 0, labelFlags, 10);

  SetSizer(grid);
  uiFitInsideScreen(this);
  // Escape leaves as the close box does, and both as Cancel does.
  uiCloseOnEscape(this);
  // It belongs to its sign-in window: hidden with it, as Cancel.
  if (parent != nullptr) parent->Bind(wxEVT_SHOW, &ProxyDialog::onParentShown, this);
}

ProxyDialog::~ProxyDialog() {
  if (gs_proxyDialog == this) gs_proxyDialog = nullptr;
}

void ProxyDialog::enableFields(bool enable) {
  m_proxyServer->Enable(enable);
  m_proxyPort->Enable(enable);
  m_proxyUser->Enable(enable);
  m_proxyPassword->Enable(enable);
}

// Clearing the fields here means that unticking the box drops what was typed: ticking it again
// brings back empty fields. ChangeValue, unlike SetValue, sends no text event.
void ProxyDialog::disableFields() {
  m_enableProxy->SetValue(false);
  for (wxTextCtrl* field : {m_proxyServer, m_proxyPort, m_proxyUser, m_proxyPassword}) {
    field->ChangeValue(wxEmptyString);
    field->Enable(false);
  }
}

ProxyDialog::Shown ProxyDialog::currentValues() const {
  return Shown{m_enableProxy->GetValue(), m_proxyServer->GetValue(), m_proxyPort->GetValue(), m_proxyUser->GetValue(),
               m_proxyPassword->GetValue()};
}

// Compares the controls as they stand with the last load. If a proxy was loaded with host, port
// and no user, changing the port yields just the port key; unticking the box yields the enabled,
// host and port keys, because disableFields has emptied those fields too.
std::vector<std::string> ProxyDialog::changedKeys() const {
  const Shown now = currentValues();
  std::vector<std::string> keys;
  if (now.on != m_loaded.on) keys.push_back(Quovan::HTTP_PROXY_ENABLED);
  if (now.server != m_loaded.server) keys.push_back(Quovan::HTTP_PROXY_HOST);
  if (now.port != m_loaded.port) keys.push_back(Quovan::HTTP_PROXY_PORT);
  if (now.user != m_loaded.user) keys.push_back(Quovan::HTTP_PROXY_USER);
  if (now.password != m_loaded.password) keys.push_back(Quovan::HTTP_PROXY_PASSWORD);
  return keys;
}

void ProxyDialog::showValues(const Shown& values) {
  if (!values.on) {
    disableFields();
    return;
  }
  m_enableProxy->SetValue(true);
  m_proxyServer->ChangeValue(values.server);
  m_proxyPort->ChangeValue(values.port);
  m_proxyUser->ChangeValue(values.user);
  m_proxyPassword->ChangeValue(values.password);
  enableFields(true);
}

// Each path out sets m_loaded to match the controls, so changedKeys is empty right after a load. A
// record with a login mode but no enabled key leaves the controls as they are and takes them as
// the baseline.
void ProxyDialog::loadData(Quovan::RecordList& settings) {
  if (settings.empty() || !settings[0]) {
    disableFields();
    m_loaded = currentValues();
    return;
  }
  const Quovan::Record& record = *settings[0];
  if (record.find(Quovan::LOGINMODE_KEY) == record.end()) {
    disableFields();
    m_loaded = currentValues();
    return;
  }
  auto enabled = record.find(Quovan::HTTP_PROXY_ENABLED);
  if (enabled == record.end()) {
    m_loaded = currentValues();
    return;
  }
  // Only the exact text "1" counts as on. With "0" and a stored host, the host is neither shown
  // nor put in the baseline, so changedKeys does not report it as changed.
  if (enabled->second != "1") {
    disableFields();
    m_loaded = currentValues();
    return;
  }
  auto value = [&](const std::string& key) {
    auto it = record.find(key);
    return it == record.end() ? wxString() : uiFromUtf8(it->second);
  };
  m_loaded = Shown{true, value(Quovan::HTTP_PROXY_HOST), value(Quovan::HTTP_PROXY_PORT),
                   value(Quovan::HTTP_PROXY_USER), value(Quovan::HTTP_PROXY_PASSWORD)};
  // Loaded as on, the fields are the user's to change.
  showValues(m_loaded);
}

void ProxyDialog::onCheckboxClick(wxCommandEvent&) {
  if (m_enableProxy->GetValue())
    enableFields(true);
  else
    disableFields();
}

// With the box off nothing is checked. A refused value leaves the dialog open with the input
// intact, and m_loaded stays as loaded in either case.
void ProxyDialog::onOK(wxCommandEvent&) {
  Poco::Logger::get("pxwendrix").information("onOK");
  if (m_enableProxy->GetValue()) {
    if (m_proxyServer->GetValue().empty() || m_proxyPort->GetValue().empty()) {
      pxMessageBox(uiTr("Please provide URL and Port for the proxy server!"), uiTr("Error"), wxOK | wxICON_WARNING);
      return;
    }
    // A port out of range would be stored and the connection made without
    // the proxy: refused here, saying what a port is.
    if (!isProxyPort(uiToUtf8(m_proxyPort->GetValue()))) {
      pxMessageBox(uiTr(PROXY_PORT_RANGE_MESSAGE), uiTr("Error"), wxOK | wxICON_WARNING);
      m_proxyPort->SetFocus();
      m_proxyPort->SelectAll();
      return;
    }
  }
  Show(false);
}

// The values are restored before hiding because the same controls are shown again next time.
void ProxyDialog::onExit(wxCommandEvent&) {
  // Nothing typed since the load is kept: the stored proxy stands.
  showValues(m_loaded);
  if (gAppExiting)
    Destroy();
  else
    Show(false);
}

// Skip lets the parent's other handlers see the event as well. The IsShown test matters after OK:
// closing an already hidden dialog would run onCloseWindow and overwrite the accepted input with
// the baseline.
void ProxyDialog::onParentShown(wxShowEvent& event) {
  event.Skip();
  if (!event.IsShown() && IsShown()) Close();
}

void ProxyDialog::onCloseWindow(wxCloseEvent& event) {
  // The close box and Escape are taken for Cancel: what was typed since the
  // load is given up. A forced close (the program ending) changes nothing.
  if (event.CanVeto()) showValues(m_loaded);
  if (gAppExiting)
    Destroy();
  else
    Show(false);
}
