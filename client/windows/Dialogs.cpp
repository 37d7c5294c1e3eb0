#include "client/windows/Dialogs.h"

#include "client/engine/Engine.h"
#include "client/shell/App.h"
#include "client/shell/ScreenFit.h"
#include "client/shell/TextPane.h"
#include "client/shell/TextWrap.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>

#include <algorithm>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

// Reads a code field and empties it at once, before the code is used.
std::string takeCode(wxWindow* dialog, int id) {
  auto* field = wxDynamicCast(dialog->FindWindow(id), wxTextCtrl);
  if (field == nullptr) return std::string();
  std::string code = uiToUtf8(field->GetValue());
  field->ChangeValue(wxEmptyString);
  return code;
}

// A value of the first record of the stored settings; empty when missing.
std::string firstSettingsValue(const Quovan::RecordList& settings, const std::string& key) {
  if (settings.empty() || !settings[0]) return std::string();
  auto it = settings[0]->find(key);
  return it == settings[0]->end() ? std::string() : it->second;
}

}  // namespace

void closeSignInWindows() {
  wxWindow* windows[] = {gs_dialog, gs_2FAdialog, gs_devAuthdialog, gs_devAuthSessionTimeoutdialog, gs_proxyDialog};
  for (wxWindow* window : windows)
    if (window != nullptr && window->IsShown()) window->Show(false);
}

void closeCodeDialogWithoutSignIn() {
  if (gs_2FAdialog != nullptr && gs_2FAdialog->IsShown() && !uiEngine().is2FARequired()) gs_2FAdialog->Show(false);
}

namespace {

// The "Open website" links open through the shell (xdg-open, web addresses
// only, failures shown) rather than the toolkit's own browser launch.
void openWebsiteLink(wxHyperlinkEvent& event) { pxOpenWebAddress(uiToUtf8(event.GetURL())); }

wxBoxSizer* buttonRow(wxWindow* parent, const char* okLabel, bool withCancel) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(parent, wxID_OK, uiTr(okLabel));
  ok->SetDefault();
  row->Add(ok, 0, wxALL, 10);
  if (withCancel) row->Add(new wxButton(parent, wxID_EXIT, uiTr("Cancel")), 0, wxALL, 10);
  return row;
}

// After a sign-in from a dialog: every sign-in window closes when it
// succeeded; otherwise the dialog comes back for another try while the
// sign-in still waits for it. A code that was accepted but whose drive could
// not be mounted leaves the dialog hidden: the sign-in window comes up with
// the reason (the shell brings it).
void closeOrRaise(bool signedIn, wxWindow* dialog, bool stillWaiting = true) {
  if (signedIn)
    closeSignInWindows();
  else if (stillWaiting)
    uiBringToFront(dialog);
  else
    dialog->Show(false);
}

// A code field with its tooltip, added to the sizer as a growing cell;
// Enter in it submits the dialog as its OK button does.
wxTextCtrl* addCodeField(SignInStepDialog* parent, wxSizer* sizer, int id, const char* tooltip) {
  auto* code = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  code->SetToolTip(uiTr(tooltip));
  code->Bind(wxEVT_TEXT_ENTER, [parent](wxCommandEvent& event) { parent->onOK(event); });
  sizer->Add(code, 0, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
  return code;
}

}  // namespace

// ---- what the three share --------------------------------------------------------

wxBEGIN_EVENT_TABLE(SignInStepDialog, wxDialog)
  EVT_BUTTON(wxID_OK, SignInStepDialog::onOK)
  EVT_BUTTON(wxID_EXIT, SignInStepDialog::onExit)
  EVT_CLOSE(SignInStepDialog::onCloseWindow)
wxEND_EVENT_TABLE()

SignInStepDialog::SignInStepDialog(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
  uiCloseOnEscape(this);
}

void SignInStepDialog::showAlone() {
  wxWindow* steps[] = {gs_2FAdialog, gs_devAuthdialog, gs_devAuthSessionTimeoutdialog};
  for (wxWindow* step : steps)
    if (step != nullptr && step != this && step->IsShown()) step->Show(false);
  uiBringToFront(this);
}

void SignInStepDialog::placeSizer(wxSizer* top) {
  SetSizer(top);
  uiFitInsideScreen(this);
}

void SignInStepDialog::hideOrDestroy() {
  if (gAppExiting)
    Destroy();
  else
    Show(false);
}

void SignInStepDialog::onExit(wxCommandEvent&) { hideOrDestroy(); }
void SignInStepDialog::onCloseWindow(wxCloseEvent&) { hideOrDestroy(); }

// ---- security code -------------------------------------------------------------

My2FADialog::My2FADialog(wxWindow* parent, const wxString& title) : SignInStepDialog(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, 2, 0, 0);
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_STATIC, uiTr("Security Code:")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  addCodeField(this, grid, ID_2FA_CODE, "Enter the security code to proceed");
  top->Add(grid, 0, wxALL, 10);
  top->Add(buttonRow(this, "OK", true), 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);
  placeSizer(top);
  if (wxWindow* ok = FindWindow(wxID_OK)) ok->SetFocus();
  Bind(UiEvt::SHOW_2FA_DIALOG, &My2FADialog::OnShowDialog, this);
}

My2FADialog::~My2FADialog() {
  if (gs_2FAdialog == this) gs_2FAdialog = nullptr;
}

void My2FADialog::OnShowDialog(wxThreadEvent&) { showAlone(); }

void My2FADialog::onOK(wxCommandEvent&) {
  std::string code = takeCode(this, ID_2FA_CODE);
  const bool mounted = wxGetApp().setupDrive2FA(code);
  closeOrRaise(mounted, gs_2FAdialog, uiEngine().is2FARequired());
}

// ---- device authorisation code -----------------------------------------------

DevAuthDialog::DevAuthDialog(wxWindow* parent, const wxString& title) : SignInStepDialog(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  m_heading = new wxStaticText(this, wxID_ANY, wxEmptyString);
  uiMakeHeading(m_heading);
  m_heading->SetLabelText(uiWrapText(m_heading, uiTr("Authorization Code"), kWrapWidth));
  uiFitHeading(m_heading);
  top->Add(m_heading, 0, wxLEFT | wxRIGHT | wxTOP, 15);
  m_message = new TextPane(this, ID_DEV_AUTH_MESSAGE, "devAuthMessage");
  m_message->setText(uiTr("Device sent for approval by you. Approve the device to get your Device "
                          "Authorization code"),
                     kWrapWidth);
  top->Add(m_message, 0, wxLEFT | wxRIGHT | wxTOP, 15);
  auto* help = new wxStaticText(this, wxID_ANY, wxEmptyString);
  help->SetLabelText(uiWrapText(help,
                                uiTr("To get the authorization code, login into the website and open the Devices "
                                     "view and then approve device to get the code"),
                                kWrapWidth));
  top->Add(help, 0, wxLEFT | wxRIGHT | wxTOP, 15);

  auto* row = new wxFlexGridSizer(1, 3, 0, 0);
  row->AddGrowableCol(1);
  row->Add(new wxStaticText(this, wxID_STATIC, uiTr("Device Authorization Code:")), 0, wxALIGN_CENTER_VERTICAL);
  wxTextCtrl* code = addCodeField(this, row, ID_DEV_AUTH_CODE, "Enter the device authorization code to proceed");
  Quovan::RecordList settings = uiEngine().getServerSettings();
  if (!settings.empty()) {
    row->Add(new wxHyperlinkCtrl(this, ID_WEBSITE_LINK, uiTr("Open website"),
                                 uiFromUtf8(firstSettingsValue(settings, Quovan::URL_KEY))),
             0, wxALL | wxEXPAND, 5);
  }
  top->Add(row, 0, wxALL | wxEXPAND, 10);
  top->Add(buttonRow(this, "Login", true), 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, 10);
  placeSizer(top);
  code->SetFocus();
  if (wxWindow* ok = FindWindow(wxID_OK)) ok->SetFocus();
  Bind(UiEvt::SHOW_DEV_AUTH_DIALOG, &DevAuthDialog::OnShowDialog, this);
  Bind(wxEVT_HYPERLINK, openWebsiteLink, ID_WEBSITE_LINK);
}

DevAuthDialog::~DevAuthDialog() {
  if (gs_devAuthdialog == this) gs_devAuthdialog = nullptr;
}

void DevAuthDialog::OnShowDialog(wxThreadEvent& event) {
  // The client's own words in the chosen language (a filled text by its
  // template); the server's whole, as sent (a "&" included), wrapped also
  // where it has no space, and scrolling when the screen has no room for it.
  m_message->setText(uiShown(uiToUtf8(event.GetString())), kWrapWidth);
  // The link exists only when settings were stored at construction; without
  // settings there is no address to point it at, so it is left as it is.
  Quovan::RecordList settings = uiEngine().getServerSettings();
  auto* link = wxDynamicCast(FindWindow(ID_WEBSITE_LINK), wxHyperlinkCtrl);
  if (link != nullptr && !settings.empty())
    link->SetURL(uiFromUtf8(firstSettingsValue(settings, Quovan::URL_KEY) + DEVICE_APPROVAL_PAGE));
  // Sized again for this text, inside the screen, and centred again.
  uiFitInsideScreen(this, m_message);
  showAlone();
}

void DevAuthDialog::onOK(wxCommandEvent&) {
  std::string code = takeCode(this, ID_DEV_AUTH_CODE);
  // Without a code the sign-in would ask the server for device access anew
  // (a new approval for the user, and the code just approved left unused):
  // the code is asked for instead, and nothing is stored.
  if (code.find_first_not_of(" \t\r\n") == std::string::npos) {
    pxMessageBox(uiTr("Enter the device authorization code to proceed"), uiTr("Device Authorization Code"),
                 wxOK | wxICON_WARNING);
    uiBringToFront(gs_devAuthdialog);
    if (wxWindow* field = FindWindow(ID_DEV_AUTH_CODE)) field->SetFocus();
    return;
  }
  Quovan::RecordList settings = uiEngine().getServerSettings();
  if (settings.empty() || !settings[0]) {
    uiBringToFront(gs_devAuthdialog);
    return;
  }
  // Only the code is stored: the settings in force hold the administrator's
  // files' values too, which are not the user's to store.
  if (!uiEngine().changeServerSettings({{Quovan::DEV_AUTH_CODE_KEY, code}})) {
    uiSettingsNotSaved();
    uiBringToFront(gs_devAuthdialog);
    return;
  }
  closeOrRaise(wxGetApp().setupDrive(), gs_devAuthdialog);
}

// ---- expired device session ----------------------------------------------------

DevSessionTimeoutDialog::DevSessionTimeoutDialog(wxWindow* parent, const wxString& title)
    : SignInStepDialog(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  m_heading = new wxStaticText(this, wxID_ANY, uiTr("Log into Website to continue using this device"));
  uiMakeHeading(m_heading);
  top->Add(m_heading, 0, wxALL, 10);

  // The profile and the address are filled in when the dialog is shown: the
  // sign-in that expired may be another than the one of start-up.
  m_message = new TextPane(this, wxID_STATIC, "sessionMessage");
  top->Add(m_message, 0, wxLEFT | wxRIGHT, 10);
  m_link = new wxHyperlinkCtrl(this, ID_WEBSITE_LINK, uiTr("Open website"), "https://");
  top->Add(m_link, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, uiTr("OK"));
  ok->SetDefault();
  row->Add(ok);
  top->Add(row, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);
  SetSizer(top);
  refresh();
  Bind(UiEvt::SHOW_DEV_SESSION_TIMEOUT_DIALOG, &DevSessionTimeoutDialog::OnShowDialog, this);
  Bind(wxEVT_HYPERLINK, openWebsiteLink, ID_WEBSITE_LINK);
}

DevSessionTimeoutDialog::~DevSessionTimeoutDialog() {
  if (gs_devAuthSessionTimeoutdialog == this) gs_devAuthSessionTimeoutdialog = nullptr;
}

void DevSessionTimeoutDialog::refresh() {
  Quovan::RecordList settings = uiEngine().getServerSettings();
  const std::string profile = firstSettingsValue(settings, Quovan::PROFILE_KEY);
  const std::string url = firstSettingsValue(settings, Quovan::URL_KEY);
  // The sentence is translated whole; the quoted profile takes the place of
  // its "%s".
  wxString text = uiTr("Please log in to your %s account using your web browser and then click OK to continue!");
  text.Replace("%s", "\"" + uiFromUtf8(profile) + "\"", false);
  // The heading in its bold face measured whole: a longer one (German) wraps
  // at a readable width, and the message wraps under it at the same width,
  // so neither is cut.
  m_heading->SetLabel(uiTr("Log into Website to continue using this device"));
  const int headingWidth = m_heading->GetTextExtent(m_heading->GetLabel()).GetWidth();
  const int width = std::max(350, std::min(headingWidth, kWrapWidth));
  m_heading->Wrap(width);
  // A long account name without a space wraps too.
  m_message->setText(text, width);
  m_link->SetLabel(uiTr("Open website"));
  m_link->SetURL(uiFromUtf8(url));
  m_link->Enable(isWebAddress(url));
  uiFitHeading(m_heading);
  uiFitInsideScreen(this, m_message);
}

void DevSessionTimeoutDialog::OnShowDialog(wxThreadEvent&) {
  Poco::Logger::get("pxwendrix").information("OnShowDialog");
  refresh();
  showAlone();
}

void DevSessionTimeoutDialog::onOK(wxCommandEvent&) {
  Poco::Logger::get("pxwendrix").information("onOK");
  Show(false);
  if (wxGetApp().setupDrive()) closeSignInWindows();
}

