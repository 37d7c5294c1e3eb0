/*
 * Builds the sign-in dialog's two pages in one sizer and handles the links, the language choice
 * and closing. The constructor builds the password page, then the device-code page, shows the one
 * the stored login mode names, and only then greys what the configuration file fixes. The controls
 * of both pages are children of the dialog itself, so a field is told apart by its id together
 * with the sizer holding it. m_useDeviceCode must agree with the page on screen: Enter, the focus,
 * the language choice and the note all go by it.
 */
#include "client/windows/SignInWindow.h"

#include "client/engine/Engine.h"
#include "client/settings/SignInValidation.h"
#include "client/settings/StrictNumber.h"
#include "client/shell/App.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/StatusBarIcon.h"
#include "client/windows/WindowHelpers.h"
#include "connector/UiText.h"
#include "connector/Constants.h"

#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include <algorithm>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filefn.h>
#include <wx/hyperlink.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

// Held by raw pointer: createLoginPwdPage deletes the previous icon before it loads another, and
// the dialog's destructor leaves it alone.
wxIcon* appIcon = nullptr;

namespace {

// The status-bar image beside the executable (the working directory).
const char kIconPath[] = "./NetworkDrive-64.png";
// Joined to the tooltip after translation, so the address itself is not part of the text to
// translate.
const char kServerTooltipExample[] = "https://files.example.com";
// What an empty address field offers: the scheme, with the cursor after it.
const char kSchemeOffer[] = "https://";
const char kNoMountPoint[] = PX_TR("No valid mount points found in the system. Cannot mount drive!");
const char kFixedNote[] =
    PX_TR("Greyed settings are set by your administrator in config.xml beside the program and cannot be changed here.");

const char kLanguageTakenAt[] =
    PX_TR("The menu, the messages and the activity window use the new language now; this window and the sign-in "
          "and proxy dialogs show it once the program is restarted.");

const int kCell = wxALL | wxALIGN_CENTER_VERTICAL;
const int kExpandCell = wxALL | wxALIGN_CENTER_VERTICAL | wxEXPAND;

// Takes untranslated text, unlike heading. An empty text skips the translation and gives a blank
// label, which fills a grid cell so that the next control lands in the second column.
wxStaticText* label(wxWindow* parent, const std::string& text, wxWindowID id = wxID_STATIC) {
  return new wxStaticText(parent, id, text.empty() ? wxString() : uiTr(text));
}

// Takes text that is ready to show: the page titles join the product name to a translated word, so
// translating here would come too late.
wxStaticText* heading(wxWindow* parent, const wxString& text, wxWindowID id = wxID_ANY) {
  auto* title = new wxStaticText(parent, id, text);
  uiMakeHeading(title);
  return title;
}

// Reads record 0 only. An empty list, a null record and an absent key all give an empty string, so
// a caller cannot tell them from a value stored as empty.
std::string recordValue(const Quovan::RecordList& settings, const std::string& key) {
  if (settings.empty() || !settings[0]) return std::string();
  auto it = settings[0]->find(key);
  return it == settings[0]->end() ? std::string() : it->second;
}

// Each row built takes the focus for its own main button, which is why the constructor calls
// setPanelFocus after both pages exist. Cancel has the same id on both pages and ends in onExit.
wxBoxSizer* buttonRow(wxWindow* parent, wxWindowID okId, const char* okLabel) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(parent, okId, uiTr(okLabel));
  row->Add(ok, 0, wxALL, 10);
  row->Add(new wxButton(parent, wxID_EXIT, uiTr("Cancel")), 0, wxALL, 10);
  ok->SetDefault();
  ok->SetFocus();
  return row;
}

wxTextCtrl* serverField(wxWindow* parent, wxWindowID id) {
  auto* field = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, uiFieldSize(parent), wxTE_PROCESS_ENTER);
  field->SetToolTip(uiTr("Enter the server URL (e.g. ") + kServerTooltipExample + ")");
  // Shown while the field is empty; it is no text of the field.
  field->SetHint(kSchemeOffer);
  // A whole address pasted or typed after the offered scheme replaces it
  // ("https://" + "http://host" is "http://host", not a host named "http").
  field->Bind(wxEVT_TEXT, [field](wxCommandEvent& event) {
    // Lets the event go on to other handlers; without it, this one would end its processing.
    event.Skip();
    const std::string text = uiToUtf8(field->GetValue());
    const std::string whole = dropOfferedScheme(text);
    if (whole == text) return;
    const long cursor = field->GetInsertionPoint();
    const long dropped = static_cast<long>(wxString::FromUTF8(text.c_str()).length() -
                                           wxString::FromUTF8(whole.c_str()).length());
    // ChangeValue, unlike SetValue, sends no text event, so this handler does not call itself.
    field->ChangeValue(uiFromUtf8(whole));
    // A cursor that stood inside the dropped scheme would go negative (3 - 8 = -5) and is put at
    // the start instead.
    field->SetInsertionPoint(std::max(0L, cursor - dropped));
  });
  return field;
}

// wxTE_PROCESS_ENTER makes Enter arrive as wxEVT_TEXT_ENTER, which the constructor's handler turns
// into a submission; a field without it would not send that event.
wxTextCtrl* accountField(wxWindow* parent, wxWindowID id) {
  auto* field = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, uiFieldSize(parent), wxTE_PROCESS_ENTER);
  field->SetToolTip(uiTr("Enter the name or email of the account"));
  return field;
}

}  // namespace

// Ids used on both pages (Cancel, the proxy link) need one entry each, and both switch links share
// OnUseCode, which works out the direction itself. The heartbeat timer is made without an id,
// hence wxID_ANY.
wxBEGIN_EVENT_TABLE(MyDialog, wxDialog)
  EVT_BUTTON(ID_MOUNT_DRIVE, MyDialog::onLoginPwdOK)
  EVT_BUTTON(ID_REQUEST_ACCESS, MyDialog::onDeviceAuthOK)
  EVT_BUTTON(wxID_EXIT, MyDialog::onExit)
  EVT_CLOSE(MyDialog::onCloseWindow)
  EVT_TIMER(wxID_ANY, MyDialog::onTimer)
  EVT_HYPERLINK(ID_PROXY_LINK, MyDialog::OnShowProxy)
  EVT_HYPERLINK(ID_USE_CODE_LINK, MyDialog::OnUseCode)
  EVT_HYPERLINK(ID_USE_PASSWORD_LINK, MyDialog::OnUseCode)
  EVT_CHOICE(ID_PWD_LANGUAGE, MyDialog::OnLanguageSelected)
  EVT_CHOICE(ID_DEV_LANGUAGE, MyDialog::OnLanguageSelected)
wxEND_EVENT_TABLE()

MyDialog::MyDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                   long style)
    : wxDialog(parent, id, title, pos, size, style) {
  Poco::LogStream log(Poco::Logger::get("pxwendrix"));
  // Must exist before either page is built: beginPage adds each page to it.
  m_mainSizer = new wxBoxSizer(wxVERTICAL);
  createLoginPwdPage();
  createDevAuthPage();
  m_topSizer = new wxBoxSizer(wxVERTICAL);
  m_topSizer->Add(m_mainSizer, 0, wxALL, 5);

  const Quovan::RecordList settings = uiEngine().getServerSettings();
  // The mode counts only when there is exactly one record; with none or several it is empty and
  // the password page is shown.
  const std::string mode = settings.size() == 1 ? recordValue(settings, Quovan::LOGINMODE_KEY) : std::string();
  int64_t modeNumber = 0;
  if (mode.empty()) {
    showPage(false);
  } else if (Quovan::Util::parseStrictInt64(mode, modeNumber)) {
    // "0" means the password page, any other whole number the device-code page.
    showPage(modeNumber != 0);
  } else {
    log.error() << "MyDialog" << " Exception casting data! " << std::endl;
  }

  setPanelFocus();
  SetSizer(m_topSizer);
  // The showPage calls above ran before SetSizer and so skipped this step. It must come before the
  // window is fitted, because it decides whether the note takes up room.
  showFixedSettings();
  uiFitInsideScreen(this);

  // Enter in any field of a page (server, account, password, mount point)
  // submits it, as its button does.
  Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent& event) {
    // Command events climb from the field to its parent, so one handler on the dialog serves the
    // fields of both pages.
    if (m_useDeviceCode)
      onDeviceAuthOK(event);
    else
      onLoginPwdOK(event);
  });
  // Bound to the dialog itself, these still arrive while it is hidden, which is its usual state
  // after Cancel or the close box.
  Bind(UiEvt::SHOW_MESSAGE, &MyDialog::OnShowMessage, this);
  Bind(UiEvt::SHOW_NOTIFICATION, &MyDialog::OnShowNotification, this);
  Bind(UiEvt::SHOW_SETTINGS_DIALOG, &MyDialog::OnShowDialog, this);
  Bind(UiEvt::UNMOUNT_DRIVE, &MyDialog::OnUnMountDrive, this);
  Bind(UiEvt::SERVER_REACHABILITY, &MyDialog::OnServerReachability, this);
  Bind(UiEvt::DRIVE_CONNECTION, &MyDialog::OnDriveConnection, this);
  uiCloseOnEscape(this);
}

MyDialog::~MyDialog() {
  // Neither the timer nor the icon is a child window, so the dialog would not free them with its
  // controls. Both are null when the password page ended early, and deleting null does nothing.
  delete m_heartbeatTimer;  // stops it
  m_heartbeatTimer = nullptr;
  delete m_taskBarIcon;  // removes the icon from the status bar
  m_taskBarIcon = nullptr;
}

wxFlexGridSizer* MyDialog::beginPage(wxBoxSizer*& page, const wxString& title, wxWindowID urlId,
                                     wxWindowID accountId) {
  // Set before anything can end the page early, so showPage and pageField have a sizer to work
  // with even for a page without its last rows.
  page = new wxBoxSizer(wxVERTICAL);
  m_mainSizer->Add(page, 0, wxALL, 5);
  page->Add(heading(this, title), 0, wxALL, 10);

  // Both dimensions are fixed, so the grid holds 18 cells. The password page fills 17 of them and
  // the device-code page 15: a further row on the password page needs a larger row count here.
  auto* grid = new wxFlexGridSizer(9, 2, 0, 0);
  grid->AddGrowableCol(1);
  page->Add(grid, 0, wxALL, 10);

  grid->Add(label(this, "Server URL:"), 0, kCell, 5);
  grid->Add(serverField(this, urlId), 0, kExpandCell, 5);
  grid->Add(label(this, "Account:"), 0, kCell, 5);
  grid->Add(accountField(this, accountId), 0, kExpandCell, 5);
  return grid;
}

// When this returns false, the rows added so far stay, but the mount point field is missing and
// languageChoice keeps its null. Code that uses either must check for that, as OnLanguageSelected
// and carryEntries do.
bool MyDialog::addOptionRows(wxFlexGridSizer* grid, wxWindowID switchLinkId, const char* switchLinkText,
                             wxChoice*& languageChoice, wxWindowID languageId) {
  grid->Add(label(this, ""), 0, kCell, 5);
  grid->Add(new wxHyperlinkCtrl(this, switchLinkId, uiTr(switchLinkText), wxEmptyString), 0, kExpandCell, 5);
  grid->Add(heading(this, uiTr("Options"), ID_OPTIONS_LABEL), 0, kCell, 5);
  grid->Add(new wxStaticText(this, ID_OPTIONS_LABEL, wxEmptyString), 0, kCell, 5);
  grid->Add(label(this, "Mount Point:"), 0, kCell, 5);

  const std::string mountPoint = uiEngine().getMountPoint();
  if (mountPoint.empty()) {
    wxLogError("%s", uiTr(kNoMountPoint));
    return false;
  }
  grid->Add(new wxTextCtrl(this, ID_MOUNT_POINT, uiFromUtf8(mountPoint), wxDefaultPosition, uiFieldSize(this),
                           wxTE_PROCESS_ENTER),
            0, kCell, 5);
  // Why greyed fields cannot be changed; shown only when one is.
  auto* spacer = new wxStaticText(this, wxID_ANY, wxEmptyString);
  auto* note = new wxStaticText(this, ID_FIXED_NOTE, uiTr(kFixedNote));
  // Wrapped to the width of a field; otherwise the long sentence would stretch the column and the
  // window with it.
  note->Wrap(uiFieldSize(this).GetWidth());
  grid->Add(spacer, 0, kCell, 5);
  grid->Add(note, 0, kCell, 5);
  // Both cells of the row are hidden together, since a flexible grid closes up a row only when
  // nothing in it is shown. showFixedSettings later shows or hides the pair.
  spacer->Hide();
  note->Hide();
  m_fixedNoteParts.push_back(spacer);
  m_fixedNoteParts.push_back(note);
  grid->Add(label(this, "Language:"), 0, kCell, 5);
  languageChoice = new wxChoice(this, languageId);
  fillLanguages(languageChoice);
  grid->Add(languageChoice, 0, kExpandCell, 5);
  grid->Add(new wxHyperlinkCtrl(this, ID_PROXY_LINK, uiTr("Proxy Settings"), wxEmptyString), 0, kCell, 5);
  return true;
}

void MyDialog::createLoginPwdPage() {
  wxFlexGridSizer* grid =
      beginPage(m_pwdPageSizer, uiProductName() + " " + uiTr("Settings"), ID_PWD_SERVER_URL, ID_PWD_ACCOUNT);
  grid->Add(label(this, "Password:"), 0, kCell, 5);
  auto* password = new wxTextCtrl(this, ID_PWD_PASSWORD, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PASSWORD | wxTE_PROCESS_ENTER);
  password->SetToolTip(uiTr("Enter the password for the Account"));
  grid->Add(password, 0, kExpandCell, 5);
  // Ending here leaves m_taskBarIcon and m_heartbeatTimer null and the page without its main
  // button, which is why setPanelFocus tests what it finds.
  if (!addOptionRows(grid, ID_USE_CODE_LINK, "Use Device Authorization Code", m_pwdLanguageChoice, ID_PWD_LANGUAGE))
    return;

  m_pwdPageSizer->Add(buttonRow(this, ID_MOUNT_DRIVE, "Mount Drive"), 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);

  // The handler must be registered before the PNG is loaded below. wxImage takes ownership of it,
  // and the test keeps a second one from being added.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  m_taskBarIcon = new MyTaskBarIcon(wxTBI_CUSTOM_STATUSITEM);
  m_taskBarIcon->setOwner(this);
  if (!wxFileExists(kIconPath)) wxLogError("Icon Not found!");
  delete appIcon;
  appIcon = new wxIcon(kIconPath, wxBITMAP_TYPE_PNG);
  if (!m_taskBarIcon->showIcon(*appIcon, uiProductName()))
    wxLogError("%s", uiTr("Could not set icon."));

  // Given this window as owner, the timer sends its ticks to onTimer through the event table.
  m_heartbeatTimer = new wxTimer(this);
  m_heartbeatTimer->Start(HEARTBEAT_PERIOD_MS, wxTIMER_CONTINUOUS);

  const Quovan::RecordList settings = uiEngine().getServerSettings();
  auto* url = static_cast<wxTextCtrl*>(FindWindow(ID_PWD_SERVER_URL));
  auto* account = static_cast<wxTextCtrl*>(FindWindow(ID_PWD_ACCOUNT));
  offerAddress(url, recordValue(settings, Quovan::URL_KEY));
  if (!settings.empty()) account->ChangeValue(uiFromUtf8(recordValue(settings, Quovan::PROFILE_KEY)));
}

void MyDialog::createDevAuthPage() {
  wxFlexGridSizer* grid = beginPage(m_devAuthPageSizer, uiProductName() + " " + uiTr("Settings"),
                                    ID_DEV_SERVER_URL, ID_DEV_ACCOUNT);
  if (!addOptionRows(grid, ID_USE_PASSWORD_LINK, "Use Password", m_devAuthLanguageChoice, ID_DEV_LANGUAGE)) return;

  // A stretching spacer that also keeps the page at least 350 pixels wide.
  m_devAuthPageSizer->Add(350, 30, 1);
  m_devAuthPageSizer->Add(buttonRow(this, ID_REQUEST_ACCESS, "Request Access"), 0,
                          wxALL | wxALIGN_CENTER_HORIZONTAL, 10);

  const Quovan::RecordList settings = uiEngine().getServerSettings();
  const std::string url = recordValue(settings, Quovan::URL_KEY);
  // ID_DEV_SERVER_URL and ID_DEV_ACCOUNT have the same numbers, 20006 and 20007, as the proxy
  // dialog's server and port fields. A search by id alone finds the right controls here because it
  // runs during construction, before a proxy dialog can have this window as its parent. Later
  // lookups should go through pageField.
  auto* serverUrl = static_cast<wxTextCtrl*>(FindWindow(ID_DEV_SERVER_URL));
  auto* account = static_cast<wxTextCtrl*>(FindWindow(ID_DEV_ACCOUNT));
  offerAddress(serverUrl, url);
  if (!settings.empty()) account->ChangeValue(uiFromUtf8(recordValue(settings, Quovan::PROFILE_KEY)));
}

// Both choices are filled in the order of the same sorted set, so an index means the same language
// in each. OnLanguageSelected relies on this when it copies the selection across.
void MyDialog::fillLanguages(wxChoice* choice) {
  const std::set<std::string> languages = wxGetApp().getTranslationLanguages();
  const std::string current = wxGetApp().getCurrentLanguage();
  int selected = wxNOT_FOUND;
  for (const std::string& language : languages) {
    // Each language in its own name; the catalogue's name is what is stored.
    const int index = choice->Append(uiLanguageName(language), new wxStringClientData(uiFromUtf8(language)));
    if (language == current) selected = index;
  }
  // A current language without a catalogue shows the first entry; this only selects it and does
  // not change the language in force. With no catalogues nothing is selected.
  if (selected == wxNOT_FOUND && !languages.empty()) selected = 0;
  if (selected != wxNOT_FOUND) choice->SetSelection(selected);
}

void MyDialog::showPage(bool deviceCode) {
  m_mainSizer->Show(deviceCode ? m_pwdPageSizer : m_devAuthPageSizer, false, true);
  // Showing a page recursively also shows its hidden note, so showFixedSettings has to follow, and
  // it needs m_useDeviceCode already set to know which page's note to judge.
  m_mainSizer->Show(deviceCode ? m_devAuthPageSizer : m_pwdPageSizer, true, true);
  m_useDeviceCode = deviceCode;
  if (GetSizer() != nullptr) showFixedSettings();  // the page's note shows only when needed
}

void MyDialog::setPanelFocus() {
  if (wxWindow* button = FindWindow(m_useDeviceCode ? ID_REQUEST_ACCESS : ID_MOUNT_DRIVE)) button->SetFocus();
}

void MyDialog::OnUseCode(wxHyperlinkEvent&) {
  const bool deviceCodeShown = m_mainSizer->IsShown(m_devAuthPageSizer);
  // Copied before the switch, while the page being left is still the one on screen.
  carryEntries(deviceCodeShown ? m_devAuthPageSizer : m_pwdPageSizer,
               deviceCodeShown ? m_pwdPageSizer : m_devAuthPageSizer);
  m_mainSizer->Show(deviceCodeShown ? m_devAuthPageSizer : m_pwdPageSizer, false, true);
  m_mainSizer->Show(deviceCodeShown ? m_pwdPageSizer : m_devAuthPageSizer, true, true);
  m_useDeviceCode = !m_useDeviceCode;
  showFixedSettings();
  // showFixedSettings lays the window out only when a note appeared or vanished, so the swap of
  // pages needs a layout of its own.
  m_mainSizer->Layout();
  setPanelFocus();
}

wxTextCtrl* MyDialog::pageField(wxSizer* page, int id) {
  // The search in the sizer is recursive because the fields sit in the grid inside the page, not
  // in the page's sizer directly.
  for (wxWindow* child : GetChildren())
    if (child->GetId() == id && page->GetItem(child, true) != nullptr) return dynamic_cast<wxTextCtrl*>(child);
  return nullptr;
}

void MyDialog::carryEntries(wxSizer* from, wxSizer* to) {
  // Both pages sign in to one server with one account: the page shown next
  // shows what the page left holds (what was typed there, or what the last
  // sign-in stored, which the other page, built at start, never saw). A
  // field config.xml fixes shows the file's value on both.
  const bool fromPasswordPage = from == m_pwdPageSizer;
  // Each field as {password page, device-code page}.
  const std::pair<int, int> ids[] = {
      {ID_PWD_SERVER_URL, ID_DEV_SERVER_URL}, {ID_PWD_ACCOUNT, ID_DEV_ACCOUNT}, {ID_MOUNT_POINT, ID_MOUNT_POINT}};
  // Leaving the password page, 20001 is read and 20006 written; going back, the reverse. The mount
  // point has one id on both pages, so only the sizer passed to pageField separates the two
  // fields.
  for (const auto& [passwordId, deviceId] : ids) {
    wxTextCtrl* source = pageField(from, fromPasswordPage ? passwordId : deviceId);
    wxTextCtrl* target = pageField(to, fromPasswordPage ? deviceId : passwordId);
    // A field is missing on a page that ended early. A greyed one holds the administrator's value,
    // which must neither spread to the other page nor be overwritten.
    if (source == nullptr || target == nullptr || !source->IsEnabled() || !target->IsEnabled()) continue;
    if (target->GetValue() == source->GetValue()) continue;
    // Sends no text event, so the address field's scheme handler does not run on the copied value.
    target->ChangeValue(source->GetValue());
    target->SetInsertionPointEnd();
  }
}

void MyDialog::offerAddress(wxTextCtrl* field, const std::string& stored) {
  // Set once, before the user types; what the user types (an emptied field
  // included) is never rewritten, so nothing lands behind the cursor.
  field->ChangeValue(stored.empty() ? wxString(kSchemeOffer) : uiFromUtf8(stored));
  field->SetInsertionPointEnd();
}

void MyDialog::OnShowProxy(wxHyperlinkEvent&) {
  Quovan::RecordList settings = uiEngine().getServerSettings();
  // The pointer is null once the proxy dialog is gone, as its destructor clears it; the link then
  // does nothing.
  if (gs_proxyDialog == nullptr) return;
  gs_proxyDialog->loadData(settings);
  gs_proxyDialog->Show(true);
}

void MyDialog::OnLanguageSelected(wxCommandEvent&) {
  wxChoice* choice = m_useDeviceCode ? m_devAuthLanguageChoice : m_pwdLanguageChoice;
  // A language config.xml fixes is greyed: not the user's to change.
  if (choice == nullptr || !choice->IsEnabled()) return;
  const int selection = choice->GetSelection();
  if (selection == wxNOT_FOUND) return;
  // The entry's text is the language's own name for display; the attached data is the catalogue's
  // name, the form setCurrentLanguage is given.
  auto* language = dynamic_cast<wxStringClientData*>(choice->GetClientObject(selection));
  if (language == nullptr) return;
  wxGetApp().setCurrentLanguage(uiToUtf8(language->GetData()));
  // Both pages show the language in force.
  for (wxChoice* other : {m_pwdLanguageChoice, m_devAuthLanguageChoice})
    if (other != nullptr && other != choice) other->SetSelection(selection);
  // What takes the new language at once and what only at the next start:
  // the windows built at start-up keep the texts they were made with.
  pxMessageBox(uiTr(kLanguageTakenAt), uiTr("Language Changed"), wxOK);
}

void MyDialog::onExit(wxCommandEvent&) { Show(false); }

void MyDialog::onCloseWindow(wxCloseEvent&) {
  // Destroying the window takes the status-bar icon and the heartbeat with it, so that happens
  // only when the application is exiting. At other times closing just hides it, and what was typed
  // stays in the fields.
  if (gAppExiting)
    Destroy();
  else
    Show(false);
}
