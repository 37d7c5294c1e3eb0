// The sign-in and settings window: a password page and a device-code page in
// one dialog, one shown at a time, switched by two links. Besides its pages
// the window owns what the whole application uses: the status-bar icon and
// the 30-second heartbeat timer (both made while the password page is built,
// and only when the engine has a mount point), and it receives the worker
// threads' message, notification, settings-window and unmount events.
//
// Construction, pages and links: SignInWindow.cpp; the two submit buttons:
// SignInSubmit.cpp; heartbeat, thread events and the about notice:
// SignInWindowEvents.cpp. Main thread only.
#pragma once

#include "client/windows/StatusBarIcon.h"
#include "connector/Record.h"

#include <wx/dialog.h>
#include <wx/string.h>

#include <map>
#include <string>
#include <vector>

class wxBoxSizer;
class wxChoice;
class wxFlexGridSizer;
class wxSizer;
class wxHyperlinkEvent;
class wxThreadEvent;
class wxTimer;
class wxTextCtrl;
class wxTimerEvent;

enum {
  ID_PWD_SERVER_URL = 20001,
  ID_PWD_PASSWORD = 20003,
  ID_PWD_ACCOUNT = 20004,
  ID_MOUNT_POINT = 20005,
  ID_DEV_SERVER_URL = 20006,
  ID_DEV_ACCOUNT = 20007,
  ID_OPTIONS_LABEL = 20013,
  ID_USE_CODE_LINK = 20015,
  ID_USE_PASSWORD_LINK = 20016,
  ID_PROXY_LINK = 20017,
  ID_PWD_LANGUAGE = 20018,
  ID_DEV_LANGUAGE = 20019,
  ID_FIXED_NOTE = 20020,
  ID_MOUNT_DRIVE = 30006,
  ID_REQUEST_ACCESS = 30007
};

// The heartbeat's period and its counters' wrap points.
constexpr int HEARTBEAT_PERIOD_MS = 30000;
constexpr int HEARTBEAT_UPDATE_CHECK_TICKS = 1440;
constexpr int HEARTBEAT_RMC_POLL_TICKS = 10;

class wxIcon;
// The status-bar image once the password page has loaded it.
extern wxIcon* appIcon;

class MyDialog : public wxDialog, public StatusBarOwner {
 public:
  MyDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
           const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE);
  ~MyDialog() override;

  void createLoginPwdPage();
  void createDevAuthPage();
  // Focus to the shown page's main button, when the page has one.
  void setPanelFocus();
  // The about notification: product name and client version.
  void showAbout() override;
  // The status-bar menu's ways into this window.
  void showSettingsWindow() override;
  void closeForExit() override;

  // Event handlers (public so the application and tests can drive them).
  void onLoginPwdOK(wxCommandEvent& event);
  void onDeviceAuthOK(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);
  void onTimer(wxTimerEvent& event);
  void OnShowProxy(wxHyperlinkEvent& event);
  void OnUseCode(wxHyperlinkEvent& event);
  void OnLanguageSelected(wxCommandEvent& event);
  void OnShowMessage(wxThreadEvent& event);
  void OnShowNotification(wxThreadEvent& event);
  void OnShowDialog(wxThreadEvent& event);
  void OnUnMountDrive(wxThreadEvent& event);
  // The server was lost or is back: one notification, and the icon's
  // tooltip says it while it lasts.
  void OnServerReachability(wxThreadEvent& event);
  // The drive is not connected (the icon's tooltip says so while it lasts,
  // with one notification) or is mounted again.
  void OnDriveConnection(wxThreadEvent& event);

  MyTaskBarIcon* m_taskBarIcon = nullptr;
  wxTimer* m_heartbeatTimer = nullptr;
  wxBoxSizer* m_mainSizer = nullptr;
  wxBoxSizer* m_pwdPageSizer = nullptr;
  wxBoxSizer* m_devAuthPageSizer = nullptr;
  wxBoxSizer* m_topSizer = nullptr;
  wxChoice* m_pwdLanguageChoice = nullptr;
  wxChoice* m_devAuthLanguageChoice = nullptr;
  bool m_useDeviceCode = false;
  Quovan::RecordList m_serverSettings;

  // The settings the administrator's configuration file ("config.xml"
  // beside the program) sets win over what is typed here: their fields show
  // the file's value, greyed, with the reason beside them. Read again each
  // time the window is brought up (SignInFixedSettings.cpp).
  void showFixedSettings();
  // The settings keys whose fields on `page` showFixedSettings greyed: the
  // file's values, which a submission does not store as the user's.
  std::vector<std::string> fixedKeys(wxSizer* page) const;

 private:
  // Empties the password field: the window opened from the menu comes up
  // without the last one.
  void emptyPassword();
  // Shows one page and hides the other inside m_mainSizer.
  void showPage(bool deviceCode);
  // Fills a language choice from the catalogues and selects the current one.
  void fillLanguages(wxChoice* choice);
  // Starts a page in m_mainSizer: its heading and the grid of its rows,
  // opened by the server address and account rows every page has.
  wxFlexGridSizer* beginPage(wxBoxSizer*& page, const wxString& title, wxWindowID urlId, wxWindowID accountId);
  // The rows both pages end with: the link to the other page, options, mount
  // point, language and the proxy link. False (the error logged, the rest of
  // the page left out) when the engine has no mount point.
  bool addOptionRows(wxFlexGridSizer* grid, wxWindowID switchLinkId, const char* switchLinkText,
                     wxChoice*& languageChoice, wxWindowID languageId);
  // Fills an address field before the user types: the stored address, or
  // the scheme alone when none is stored, with the cursor at the end.
  void offerAddress(wxTextCtrl* field, const std::string& stored);
  // The page's text field with `id` (both pages have a mount point field
  // with one id); null when the page has none (a page ended early).
  wxTextCtrl* pageField(wxSizer* page, int id);
  // Copies the server address, the account and the mount point from the
  // page left to the page shown next (fields open to typing only).
  void carryEntries(wxSizer* from, wxSizer* to);
  // Runs a page's checks; on success stores what the user changed and signs
  // in.
  void submit(bool passwordPage);

  // The note under the mount point saying why fields are greyed, one per
  // page, with the empty label that keeps its column; hidden when nothing is
  // fixed.
  std::vector<wxWindow*> m_fixedNoteParts;
  // The fields showFixedSettings greyed, with the tooltip each had before.
  std::map<wxWindow*, wxString> m_fixedFields;

  wxDECLARE_EVENT_TABLE();
};
