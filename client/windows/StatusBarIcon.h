// The status-bar icon and its menu. The menu is built afresh at every opening
// and keeps no state: each check mark is read from the engine (or, for start
// at login, the shell) when the menu opens, and each switch inverts the value
// held there at the moment of the click. All labels but the size items pass
// through the translation lookup at each opening.
#pragma once

#include <wx/taskbar.h>

class wxIcon;
class wxMenu;

enum {
  ID_MENU_OPEN_DRIVE = 10001,
  ID_MENU_SETTINGS = 10002,
  ID_MENU_SHOW_ACTIVITY = 10003,
  ID_MENU_CLEAR_CACHE = 10004,
  ID_MENU_CHECK_UPDATE = 10005,
  ID_MENU_ABOUT = 10007,
  ID_MENU_EXIT = 10008,
  ID_MENU_RUN_AT_STARTUP = 10009,
  ID_MENU_OPEN_FINDER_ON_STARTUP = 10010,
  ID_MENU_OPEN_LOG_FOLDER = 10013,
  ID_MENU_10MB = 10014,
  ID_MENU_30MB = 10015,
  ID_MENU_50MB = 10016,
  ID_MENU_100MB = 10017,
  ID_MENU_UNLIMITED = 10018,
  ID_MENU_HELP = 10019,
  ID_MENU_LOCK_ON_EDIT = 10020,
  ID_MENU_MUTE = 10021,
  ID_MENU_OPEN_WEBSITE = 10023
};

// What the menu needs of the window that owns the icon (the sign-in window).
// An interface, so the icon does not depend on that window's header (the
// window creates the icon).
class StatusBarOwner {
 public:
  virtual ~StatusBarOwner() = default;
  // Brings the settings (sign-in) window to the front with its focus set.
  virtual void showSettingsWindow() = 0;
  // The about notification.
  virtual void showAbout() = 0;
  // Closes the window as the exit from the menu does.
  virtual void closeForExit() = 0;
};

class MyTaskBarIcon : public wxTaskBarIcon {
 public:
  // The kind is ignored: the icon is always a custom status item.
  explicit MyTaskBarIcon(wxTaskBarIconType iconType = wxTBI_CUSTOM_STATUSITEM);
  ~MyTaskBarIcon() override;
  // The window the menu's Settings, About and Exit act on (not owned).
  void setOwner(StatusBarOwner* owner) { m_owner = owner; }

  // Sets the image and the tooltip, and remembers the tooltip; false when
  // the toolkit refuses.
  bool showIcon(const wxIcon& icon, const wxString& tooltip);
  // The tooltip the icon shows now.
  const wxString& tooltip() const { return m_tooltip; }

  // Builds a new menu (the toolkit shows and deletes it).
  wxMenu* CreatePopupMenu() override;

  // A left click: the drive's folder, or the sign-in window while nothing
  // is mounted. Bound to the press alone, so a double click is two clicks
  // (a folder shown twice is the same folder).
  void onLeftButtonDown(wxTaskBarIconEvent& event);

  void onMenuOpenDrive(wxCommandEvent& event);
  void onMenuOpenWebsite(wxCommandEvent& event);
  void onMenuPreferences(wxCommandEvent& event);
  void onMenuWindowsStartup(wxCommandEvent& event);
  void onMenuExplorerOpenStartup(wxCommandEvent& event);
  void onClearCache(wxCommandEvent& event);
  void onMenuOpenLogFolder(wxCommandEvent& event);
  void onLockOnUpdateSelect(wxCommandEvent& event);
  void onMuteMessagesSelect(wxCommandEvent& event);
  void onMenu10MBSelect(wxCommandEvent& event);
  void onMenu30MBSelect(wxCommandEvent& event);
  void onMenu50MBSelect(wxCommandEvent& event);
  void onMenu100MBSelect(wxCommandEvent& event);
  void onMenuUnlimitedSelect(wxCommandEvent& event);
  void onMenuShowActivity(wxCommandEvent& event);
  void onCheckForUpdate(wxCommandEvent& event);
  void onOpenHelp(wxCommandEvent& event);
  void onMenuAbout(wxCommandEvent& event);
  void onMenuExit(wxCommandEvent& event);

 private:
  void setChecks(wxMenu& menu) const;
  StatusBarOwner* m_owner = nullptr;
  wxString m_tooltip;
  wxDECLARE_EVENT_TABLE();
};
