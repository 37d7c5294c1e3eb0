/*
 * Turns clicks on the status-bar icon and its menu into calls on the application object, the
 * engine and the owner window. The event table ties each menu id to a handler, CreatePopupMenu
 * lays out the items under the same ids, and setChecks marks them before the toolkit gets the
 * menu. Switches and the size limit are written to the engine, start at login goes through
 * SetRunOnStartup, and clearing, opening and exiting go to the application object. Settings and
 * About need the owner given by setOwner and do nothing without it.
 */
#include "client/windows/StatusBarIcon.h"

#include "client/engine/Engine.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/Dialogs.h"
#include "client/shell/App.h"
#include "client/windows/WindowHelpers.h"
#include "connector/UiText.h"
#include "platform/Desktop.h"

#include <Poco/Logger.h>

#include <wx/bmpbndl.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

// An item works only when its id stands both here and in CreatePopupMenu. Items of the nested
// menus are bound here too, since their commands arrive at the icon like the others.
wxBEGIN_EVENT_TABLE(MyTaskBarIcon, wxTaskBarIcon)
  EVT_MENU(ID_MENU_OPEN_DRIVE, MyTaskBarIcon::onMenuOpenDrive)
  EVT_MENU(ID_MENU_OPEN_WEBSITE, MyTaskBarIcon::onMenuOpenWebsite)
  EVT_MENU(ID_MENU_SETTINGS, MyTaskBarIcon::onMenuPreferences)
  EVT_MENU(ID_MENU_RUN_AT_STARTUP, MyTaskBarIcon::onMenuWindowsStartup)
  EVT_MENU(ID_MENU_OPEN_FINDER_ON_STARTUP, MyTaskBarIcon::onMenuExplorerOpenStartup)
  EVT_MENU(ID_MENU_CLEAR_CACHE, MyTaskBarIcon::onClearCache)
  EVT_MENU(ID_MENU_OPEN_LOG_FOLDER, MyTaskBarIcon::onMenuOpenLogFolder)
  EVT_MENU(ID_MENU_LOCK_ON_EDIT, MyTaskBarIcon::onLockOnUpdateSelect)
  EVT_MENU(ID_MENU_MUTE, MyTaskBarIcon::onMuteMessagesSelect)
  EVT_MENU(ID_MENU_10MB, MyTaskBarIcon::onMenu10MBSelect)
  EVT_MENU(ID_MENU_30MB, MyTaskBarIcon::onMenu30MBSelect)
  EVT_MENU(ID_MENU_50MB, MyTaskBarIcon::onMenu50MBSelect)
  EVT_MENU(ID_MENU_100MB, MyTaskBarIcon::onMenu100MBSelect)
  EVT_MENU(ID_MENU_UNLIMITED, MyTaskBarIcon::onMenuUnlimitedSelect)
  EVT_MENU(ID_MENU_SHOW_ACTIVITY, MyTaskBarIcon::onMenuShowActivity)
  EVT_MENU(ID_MENU_CHECK_UPDATE, MyTaskBarIcon::onCheckForUpdate)
  EVT_MENU(ID_MENU_HELP, MyTaskBarIcon::onOpenHelp)
  EVT_MENU(ID_MENU_ABOUT, MyTaskBarIcon::onMenuAbout)
  EVT_MENU(ID_MENU_EXIT, MyTaskBarIcon::onMenuExit)
  EVT_TASKBAR_LEFT_DOWN(MyTaskBarIcon::onLeftButtonDown)
wxEND_EVENT_TABLE()

MyTaskBarIcon::MyTaskBarIcon(wxTaskBarIconType) : wxTaskBarIcon(wxTBI_CUSTOM_STATUSITEM) {}

MyTaskBarIcon::~MyTaskBarIcon() = default;

bool MyTaskBarIcon::showIcon(const wxIcon& icon, const wxString& tooltip) {
  // The test comes first, so an invalid icon never reaches SetIcon. On either failure m_tooltip
  // keeps the text of the last icon that was set.
  if (!icon.IsOk() || !SetIcon(icon, tooltip)) return false;
  m_tooltip = tooltip;
  return true;
}

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(ID_MENU_OPEN_DRIVE, uiTr("Open Drive"));
  menu->Append(ID_MENU_OPEN_WEBSITE, uiTr("Open Website"));
  menu->AppendSeparator();
  menu->Append(ID_MENU_SETTINGS, uiTr("Settings"));
  menu->AppendCheckItem(ID_MENU_RUN_AT_STARTUP, uiTr("Run at Startup"));
  // The platform layer chooses the wording; the id, and so the handler and the check mark, are the
  // same whatever it says.
  menu->AppendCheckItem(ID_MENU_OPEN_FINDER_ON_STARTUP, uiTr(Platform::openFolderOnStartupLabel()));

  // Both nested menus pass to their parent with AppendSubMenu, so deleting the outer menu deletes
  // all three.
  auto* advanced = new wxMenu;
  advanced->Append(ID_MENU_CLEAR_CACHE, uiTr("Clear Cache"));
  advanced->Append(ID_MENU_OPEN_LOG_FOLDER, uiTr("Open Log Folder"));
  advanced->AppendCheckItem(ID_MENU_LOCK_ON_EDIT, uiTr("Lock Automatically on Edit"));
  advanced->AppendCheckItem(ID_MENU_MUTE, uiTr("Mute All Notifications"));
  auto* sizes = new wxMenu;
  // The number is filled in first and the finished text looked up afterwards: megabytes(10) hands
  // "10 MB" to uiShown, which can find the translation through the template.
  const auto megabytes = [](int size) { return uiShown(Quovan::fillText(PX_TR("%s MB"), {std::to_string(size)})); };
  sizes->AppendCheckItem(ID_MENU_10MB, megabytes(10));
  sizes->AppendCheckItem(ID_MENU_30MB, megabytes(30));
  sizes->AppendCheckItem(ID_MENU_50MB, megabytes(50));
  sizes->AppendCheckItem(ID_MENU_100MB, megabytes(100));
  sizes->AppendCheckItem(ID_MENU_UNLIMITED, uiTr("Unlimited"));
  advanced->AppendSubMenu(sizes, uiTr("Max Single File Limit"));
  menu->AppendSubMenu(advanced, uiTr("Advanced"));

  menu->AppendSeparator();
  menu->Append(ID_MENU_SHOW_ACTIVITY, uiTr("View Activity"));
  menu->Append(ID_MENU_CHECK_UPDATE, uiTr("Check for Updates"));
  menu->Append(ID_MENU_HELP, uiTr("Help"));
  menu->Append(ID_MENU_ABOUT, uiTr("About"));
  menu->AppendSeparator();
  // The ampersand makes x the item's access key and is part of the text handed to uiTr.
  menu->Append(ID_MENU_EXIT, uiTr("E&xit"));
  // Must come after the nested menus are attached: Check finds an item by its id through the whole
  // menu tree, and several of the marked items sit in the nested menus.
  setChecks(*menu);
  return menu;
}

// The toolkit sends no update events to a status-bar menu, so the marks are
// set here from the current values; the menu is built afresh at each opening.
void MyTaskBarIcon::setChecks(wxMenu& menu) const {
  // Read once, so the five size marks agree with each other. At most one is set: 30 marks only the
  // 30 MB item, 0 marks Unlimited, and a value such as 20 marks none.
  const long size = uiEngine().getMaxDownloadSize();
  menu.Check(ID_MENU_RUN_AT_STARTUP, GetRunOnStartup());
  menu.Check(ID_MENU_OPEN_FINDER_ON_STARTUP, uiEngine().getOpenExplorerOnStartup());
  menu.Check(ID_MENU_LOCK_ON_EDIT, uiEngine().getLockOnEdit());
  menu.Check(ID_MENU_MUTE, uiEngine().getMuteMessages());
  menu.Check(ID_MENU_10MB, size == 10);
  menu.Check(ID_MENU_30MB, size == 30);
  menu.Check(ID_MENU_50MB, size == 50);
  menu.Check(ID_MENU_100MB, size == 100);
  menu.Check(ID_MENU_UNLIMITED, size == 0);
}

void MyTaskBarIcon::onLeftButtonDown(wxTaskBarIconEvent&) {
  if (wxGetApp().isMounted())
    wxGetApp().openDrive();
  else if (m_owner != nullptr)
    m_owner->showSettingsWindow();
}

// ---- menu events ----------------------------------------------------------------

void MyTaskBarIcon::onMenuOpenDrive(wxCommandEvent&) { wxGetApp().openDrive(); }
void MyTaskBarIcon::onMenuOpenWebsite(wxCommandEvent&) { wxGetApp().openWebsite(); }

void MyTaskBarIcon::onMenuPreferences(wxCommandEvent&) {
  if (m_owner != nullptr) m_owner->showSettingsWindow();
}

void MyTaskBarIcon::onMenuWindowsStartup(wxCommandEvent&) {
  std::string why;
  // The new state is the opposite of the one read now. A refusal brings a box only when it came
  // with a reason; the mark needs no correction, as the next opening reads the state again.
  if (!SetRunOnStartup(!GetRunOnStartup(), &why) && !why.empty())
    pxMessageBox(uiShown(why), uiTr("Run at Startup"), wxOK | wxICON_WARNING);
}

void MyTaskBarIcon::onMenuExplorerOpenStartup(wxCommandEvent&) {
  Poco::Logger::get("pxwendrix").trace("onMenuExplorerOpenStartup");
  uiEngine().setOpenExplorerOnStartup(!uiEngine().getOpenExplorerOnStartup());
}

void MyTaskBarIcon::onClearCache(wxCommandEvent&) {
  const int answer = pxMessageBox(uiTr("Close all open documents and press YES when ready"),
                                  uiTr("Clear Local Cache"), wxYES_NO | wxICON_QUESTION);
  // Any answer but Yes, closing the box included, ends here before the cache is touched.
  if (answer != wxYES) return;
  // Unsent changes are sent first, or kept in the recovery folder: off the
  // main thread, under its notice; a clear asked for while the cache's work
  // runs is not made. The box comes once it ended and names where unsent
  // changes went (also told by a notification, which may be muted or have
  // no service to show it).
  std::string recoveredFolder, notCleared;
  // False ends the command without a result box. After true the two strings carry the outcome
  // independently: notCleared holds the reason for a failure, recoveredFolder the place where
  // unsent changes were kept, and either may be empty.
  if (!wxGetApp().clearCacheWaiting(recoveredFolder, notCleared)) return;
  const bool recovered = !recoveredFolder.empty();
  // With notCleared empty and recoveredFolder "/r", the box says the data was cleared, then after
  // a blank line that changes were kept in /r. With both filled it gives the failure first and the
  // folder second.
  wxString text = notCleared.empty()
                      ? uiTr("Cached data cleared")
                      : uiShown(Quovan::fillText(PX_TR("The cached data was not cleared: %s"), {notCleared}));
  if (recovered)
    text += "\n\n" + uiShown(Quovan::fillText(PX_TR("Changes that could not be uploaded were kept in %s"),
                                              {recoveredFolder}));
  pxMessageBox(text, uiTr("Clear Local Cache"), notCleared.empty() ? wxOK : wxOK | wxICON_ERROR);
  // The folder opens after the box has been answered, also when the clear itself failed.
  if (recovered) wxGetApp().openRecoveredFolder();
}

void MyTaskBarIcon::onMenuOpenLogFolder(wxCommandEvent&) { wxGetApp().openLogFolder(); }

void MyTaskBarIcon::onLockOnUpdateSelect(wxCommandEvent&) { uiEngine().setLockOnEdit(!uiEngine().getLockOnEdit()); }

void MyTaskBarIcon::onMuteMessagesSelect(wxCommandEvent&) {
  uiEngine().setMuteMessages(!uiEngine().getMuteMessages());
  // The sign-in window's notification handlers test this global, not the engine, so it has to
  // follow each switch. It is read back from the engine instead of inverted, which keeps the two
  // equal whatever the setter stored.
  g_muteMessages = uiEngine().getMuteMessages();
}

// The number given here and in the next three handlers must equal the one setChecks compares with,
// or the chosen item would show no mark at the next opening.
void MyTaskBarIcon::onMenu10MBSelect(wxCommandEvent&) { uiEngine().setMaxDownloadSize(10); }
void MyTaskBarIcon::onMenu30MBSelect(wxCommandEvent&) { uiEngine().setMaxDownloadSize(30); }
void MyTaskBarIcon::onMenu50MBSelect(wxCommandEvent&) { uiEngine().setMaxDownloadSize(50); }
void MyTaskBarIcon::onMenu100MBSelect(wxCommandEvent&) { uiEngine().setMaxDownloadSize(100); }

void MyTaskBarIcon::onMenuUnlimitedSelect(wxCommandEvent&) {
  pxMessageBox(uiTr("This can result in caching of large files from server. Ensure that you have free space in "
                    "local disk to cache the files. Initial access of large files can be slow."),
               uiTr("Warning"), wxOK | wxICON_EXCLAMATION);
  // Zero stands for no limit, the value setChecks marks as Unlimited. The box before it only
  // informs: it has no Cancel, so the limit is lifted once it is dismissed.
  uiEngine().setMaxDownloadSize(0);
}

// No null test is needed here, as uiBringToFront ignores a null window.
void MyTaskBarIcon::onMenuShowActivity(wxCommandEvent&) { uiBringToFront(gs_activityDialog); }
void MyTaskBarIcon::onCheckForUpdate(wxCommandEvent&) { wxGetApp().checkForUpdates(true); }
void MyTaskBarIcon::onOpenHelp(wxCommandEvent&) {
  // Looked up at each click, so a support address set later counts from the next click on; an
  // empty one means the default page.
  const std::string& custom = wxGetApp().m_supportUrl;
  pxOpenWebAddress(custom.empty() ? Quovan::DEFAULT_SUPPORT_URL : custom);
}

void MyTaskBarIcon::onMenuAbout(wxCommandEvent&) {
  if (m_owner != nullptr) m_owner->showAbout();
}

void MyTaskBarIcon::onMenuExit(wxCommandEvent&) {
  Poco::Logger::get("pxwendrix").information(">>>> onMenuExit");
  // Has to be set before any window is asked to close, because the close handlers hide a window in
  // normal use and destroy it only while exiting. The windows are closed first and the unmount
  // comes last; each is tested for null, so the exit also works without them.
  gAppExiting = true;
  if (m_owner != nullptr) m_owner->closeForExit();
  if (gs_2FAdialog != nullptr) gs_2FAdialog->Close(true);
  if (gs_activityDialog != nullptr) gs_activityDialog->Close(true);
  wxGetApp().unMountAndExit();
}

