// The application shell: the process's one application object and the
// process-wide values that the windows share with it.
//
// Design. `Quovan::MyApp` is the toolkit's application object. Its start-up
// (OnInit, Startup.cpp) runs the single-instance and platform checks,
// reads the configuration and custom-data files, sets up logging, creates the
// engine and the windows and then either shows the sign-in window or signs in
// and mounts at once. Its operations are split by concern (files of this
// folder):
//   Lifecycle.cpp       object, command line, translations, exit handler,
//                       signal dispositions, the bounded end of the process
//                       (SIGTERM, a lost display), working directory
//   EventBridge.cpp     the event bridge from worker threads to the windows
//   MountControl.cpp    sign-in and mounting, unmounting, opening folders
//   SignInThread.cpp    the sign-in's thread
//   WaitNotice.cpp      the notice of a wait for the server, with Cancel
//   ServerTasks.cpp     the other server calls' threads (update check,
//                       commands' collection, log upload)
//   RemoteCommands.cpp  remote-management commands and the update prompt
//   Logging.cpp         the log file
//   Autostart.cpp       start at login
//   Checks.cpp          single instance, OS and FUSE checks
//   Startup.cpp         OnInit
//   WindowHooks.cpp     the windows as the shell reaches them (hooks the
//                       windows register; see WindowSetHooks below)
//
// The windows (MyDialog and the dialogs, the activity window) are a layer
// above the shell, declared by their own headers (client/windows/); this
// header only forward-declares them.
//
// Threads. Everything here runs on the main thread except `uiPostEvent`
// (any thread) and the server calls: those of a sign-in run on the sign-in's
// thread (SignInThread.h states the hand-over), the update check, the
// commands' collection and the log upload on threads of their own
// (ServerTasks.h), while the main thread runs the windows' events; no server
// call runs on the main thread but, at exit, the locks given back at the
// unmount, bounded. An unmount (the locks' release and the stop of the
// volume, which may wait for files held open on it) runs off the main
// thread as the cache's work (ServerTasks.h) under its wait notice. The window references are written once at start-up before
// any worker thread exists; the bridge reads its own atomic copies of the four
// targets, which are cleared before a window is destroyed.
#pragma once

#include "connector/POManager.h"
#include "connector/Record.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

class Pexoria;
class MyDialog;
class My2FADialog;
class DevAuthDialog;
class DevSessionTimeoutDialog;
class ProxyDialog;
class ActivityViewer;
class wxMessageDialogBase;

namespace Quovan {
class FuseThread;
}

// ---- toolkit event types of the event bridge ---------------------------------
// One thread-event type per bridge code. The windows connect them for any
// window id, e.g. Bind(UiEvt::SHOW_MESSAGE, &MyDialog::OnShowMessage, this).
// They live in their own namespace because the bridge's codes (uiEventType,
// client/engine/UiEvents.h) carry the same names.
namespace UiEvt {
wxDECLARE_EVENT(CREATE_PROGRESS_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(CLOSE_PROGRESS_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(UPDATE_PROGRESS_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(PULSE_PROGRESS_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(SHOW_NOTIFICATION, wxThreadEvent);
wxDECLARE_EVENT(SHOW_MESSAGE, wxThreadEvent);
wxDECLARE_EVENT(SHOW_2FA_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(SHOW_DEV_AUTH_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(SHOW_DEV_SESSION_TIMEOUT_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(SHOW_SETTINGS_DIALOG, wxThreadEvent);
wxDECLARE_EVENT(UNMOUNT_DRIVE, wxThreadEvent);
wxDECLARE_EVENT(SERVER_REACHABILITY, wxThreadEvent);
wxDECLARE_EVENT(DRIVE_CONNECTION, wxThreadEvent);
}  // namespace UiEvt

// ---- process-wide values --------------------------------------------------------
// Window references: written once at start-up (main thread), never cleared
// while the process runs; null until the windows are created.
extern MyDialog* gs_dialog;
extern My2FADialog* gs_2FAdialog;
extern DevAuthDialog* gs_devAuthdialog;
extern DevSessionTimeoutDialog* gs_devAuthSessionTimeoutdialog;
extern ProxyDialog* gs_proxyDialog;
extern ActivityViewer* gs_activityDialog;

// Mount point of the latest mount, resolved as the system's table of mounts
// names it (links followed); the exit handler force-unmounts it.
extern std::string g_curMountPoint;
// The process's translation catalogues.
extern Connector::PoManager gs_pomanager;
// The product name as wide text ("pxfs" until start-up sets it).
extern std::wstring gAppName;
// Set when the application is leaving: dialogs destroy themselves on close.
extern bool gAppExiting;
// The heartbeat's counters (the sign-in window's timer).
extern int gTimerCounts;
extern int gRmcCounter;
// Copy of the mute-notifications setting.
extern bool g_muteMessages;

// The bridge's targets, one per group of codes: the sign-in window (codes
// 0-4, 9-13), the security-code dialog (6), the device-code dialog (7) and the
// expired-session dialog (8). Start-up sets them together with the window
// references; null clears a target (nothing is queued there afterwards).
void setUiEventTargets(wxEvtHandler* dialog, wxEvtHandler* twoFA, wxEvtHandler* devAuth,
                       wxEvtHandler* devSessionTimeout);

// A notification on the desktop: written to the log (and activity by the
// caller where wanted) and shown through the toolkit's notification when
// the desktop offers one. Main thread.
void osxNotification(const std::string& title, const std::string& text);

// Start at login: whether the autostart entry exists; write or remove it.
bool GetRunOnStartup();
// Writes or removes the autostart entry. False when it could not be done;
// `why` (when given) then holds a sentence for the user (a template of the
// catalogues, filled: shown through PoManager::getShownTranslation).
bool SetRunOnStartup(bool enable, std::string* why = nullptr);
// The same for the program `exeFile` (SetRunOnStartup: the running one).
bool SetRunOnStartupOf(const std::string& exeFile, bool enable, std::string* why = nullptr);

// ---- the windows, seen from the shell -------------------------------------------
// The windows are a layer above the shell: the program hands the shell these
// hooks before start-up (client/main.cpp), so the shell creates, reaches and
// destroys them without including a window header. Unset hooks (tests, a
// build without windows) mean "no windows".
struct WindowSetHooks {
  // Creates every window hidden, sets the window references and the bridge's
  // targets; false when there are no windows.
  std::function<bool(const wxString& product)> create;
  // The window references as toolkit windows (null before creation).
  std::function<wxWindow*()> dialog, twoFA, devAuth, devSessionTimeout;
  // Destroys the windows that outlive a close (exit after an update).
  std::function<void()> destroy;
};
void setWindowSetHooks(WindowSetHooks hooks);

// ---- replaceable user-facing actions (tests install recorders) ----------------
// A modal message box (wxMessageBox's arguments, no parent); returns the
// answer (wxOK, wxYES, wxNO, wxCANCEL).
using MessageBoxFn = std::function<int(const wxString& message, const wxString& caption, long style)>;
// Opening a folder or address with the desktop's default application.
using OpenFn = std::function<void(const std::string& target)>;
// Ending the process (default: exit with the status).
using ExitFn = std::function<void(int status)>;
// Each setter installs its function and returns the previous one; an empty
// function restores the default.
MessageBoxFn setMessageBoxFunction(MessageBoxFn fn);
OpenFn setOpenFunction(OpenFn fn);
ExitFn setExitFunction(ExitFn fn);
// What the shell calls.
int pxMessageBox(const wxString& message, const wxString& caption, long style);
// The modal box pxMessageBox shows (no parent), its buttons labelled in the
// chosen language (client/shell/MessageBox.cpp): its whole text wrapped at a
// width a reader can follow (at spaces, and anywhere in a stretch without
// one), in a field of a bounded size that scrolls when the lines would not
// fit half the screen's height; at least as wide as its whole title
// (uiFitTitle) and inside the screen.
std::unique_ptr<wxMessageDialogBase> pxMakeMessageDialog(const wxString& message, const wxString& caption,
                                                         long style);
// The same box, as the dialog it is.
std::unique_ptr<wxDialog> pxMakeMessageBox(const wxString& message, const wxString& caption, long style);
void pxOpen(const std::string& target);
// Opens a web page with the desktop's browser; anything but an http or https
// address with a host is refused (logged and shown).
void pxOpenWebAddress(const std::string& address);
bool isWebAddress(const std::string& address);
[[noreturn]] void pxExit(int status);

// ---- process life -------------------------------------------------------------------
void pxfs_exit_handler();
// Makes SIGTERM end the process the way the exit item does (unmount, wipe
// the cache, exit 0) on the main thread. Call before any thread is started.
void watchTermination();
// Makes the loss of the display end the process the same way (the toolkit
// would otherwise end it at once, leaving the volume mounted and dead).
void watchDisplayLoss();

// The end of the process. Whatever its threads are waiting on, the process
// ends within EXIT_BOUND_MS of the first beginExit, unmounted: beginExit
// (any thread; the first call counts) ends every web call in flight at once
// but the uploads sent whole (their answer is awaited, cancelCallsForExit)
// and starts a last-resort watch which, when the orderly end (unMountAndExit
// on the main thread) has not ended the process within that bound, forces
// the volume off and ends the process itself. The bound counts the main
// thread's own time: what passed less what it waited for a processor, so a
// busy machine does not cut the orderly end short (the locks given back, the
// uploads' answers awaited); however busy, the watch acts once
// EXIT_WALL_BOUND_MS less the forced unmount's second have passed.
constexpr long EXIT_BOUND_MS = 4000;
constexpr long EXIT_WALL_BOUND_MS = 20000;
void beginExit(const std::string& why);
bool exitBegun();
// Noted by unMountAndExit: the orderly end runs on the main thread, so a
// loss of the display noticed there from now on ends the process at once.
void noteOrderlyExit();
// Every web call in flight fails, and from now on every call started
// afterwards too (the volume is about to go). During an exit, an upload sent
// whole first gets the rest of its grace (FuseThread::UPLOAD_ANSWER_GRACE_MS
// from beginExit) for its answer. Any thread.
void cancelCallsForExit();
// The last-resort end, from any thread: the latest mount point forced off
// (lazily, open files and all) and the process ended at once with `status`,
// without the exit handlers or destructors.
[[noreturn]] void endProcessNow(int status);
// The mount point the exit paths force off (empty: none). Main thread.
void setCurrentMountPoint(const std::string& mountPoint);
void setup_signal_handling();
int set_one_signal_handler(int signal, void (*handler)(int), int remove);
// The folder of the running executable (the installed program's folder), or
// the empty text.
std::string getCurrentExecutablePath(int osMajorVersion);
void setWorkingDirectory(const std::string& path);
std::string setWorkingDirectoryToExePath(int osMajorVersion);
void osxHideDock();
void osxShowDock();

namespace Quovan {

// The command line: one switch, "-s" / "--silent".
extern const wxCmdLineEntryDesc g_cmdLineDesc[];

// Built-in addresses (the custom data may replace the first two).
extern const std::string DEFAULT_UPDATE_URL;
extern const std::string DEFAULT_SUPPORT_URL;
extern const std::string FUSE_INSTALL_HELP_URL;

class MyApp : public wxApp {
 public:
  MyApp();
  ~MyApp() override;

  // Toolkit slots.
  bool OnInit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;

  // Own virtual operations.
  virtual void onExit();  // leave after an accepted update; does not return
  virtual void OnEndSession(wxCloseEvent& event);

  void loadCustomData();

  // Translations.
  static wxString getTranslation(const std::string& text);
  std::set<std::string>& getTranslationLanguages();
  std::string getCurrentLanguage();
  void setCurrentLanguage(const std::string& language);

  // Window references (null before start-up created the windows).
  wxWindow* get2FADialog();
  wxWindow* getDevAuthDialog();
  wxWindow* getDevSessionTimeoutDialog();
  wxWindow* getDialog();

  // Sign-in and mounting (main thread). The sign-in's server calls run on
  // the sign-in's thread (SignInThread.h) while the windows go on answering
  // and the wait notice shows what is waited on, the time left and Cancel;
  // the steps after them (the remote-management commands, the mount, the
  // notices and the dialogs the sign-in raised) run here once they ended,
  // in that order. A sign-in asked for while one runs is refused (false).
  // A cancelled one is no failure to tell (false, no box); one that ran out
  // of its budget is told as a server that does not answer. A Cancel (or
  // the budget's end) that comes once the server accepted the sign-in, whose
  // session is then in force, cuts only the commands' collection: the drive
  // is mounted as after any accepted sign-in, and the commands come with
  // the next poll.
  //
  // A sign-in replaces the session in force only when it succeeds (see the
  // engine), so a failed one leaves a mounted drive working. After a
  // successful sign-in the new volume replaces the mounted one only once
  // its mount point is known to be usable (created when missing, empty,
  // FUSE available); otherwise a volume of the same server and profile goes
  // on serving, and one of another goes (its unsent changes stay journaled)
  // with the user told that the drive is not connected. A sign-in again to
  // the drive mounted now keeps it only while the system shows its mount
  // (isMounted); a volume whose mount is gone (its folder an empty local
  // one) is ended and mounted again, or the reason said. A mount that fails
  // is a failure everywhere: the reason is shown, no "Logged into" notice,
  // no folder opened, the sign-in window comes back, and the results are
  // false. The administrator's block or wipe at sign-in ends a mounted
  // drive the same way.
  bool setupDrive();
  bool setupDrive2FA(std::string& code);
  // Mounts the signed-in session's volume; true when it is mounted.
  bool execSetupDrive();
  // Why the mount would refuse a mount point typed in the settings window,
  // in words (empty when it would take it), making nothing: a folder inside
  // the client's own folders, or the folder's own problem (one that does not
  // exist passes when it could be made). The folder of the drive mounted now
  // passes, and so does every folder while FUSE itself is missing, which is
  // no fault of the folder (the sign-in's mount says it).
  std::string typedMountPointRefusal(const std::string& mountPoint);
  // Gives back the volume's locks and stops the volume, off the main thread
  // with a notice named UNMOUNT_NOTICE_NAME (ServerTasks::runWaiting, the
  // cache's work), returning once done: within the bound, files held open
  // on the volume are waited for, then the volume is ended by force (the
  // notice's Cancel ends the wait at once). At exit on the calling thread.
  void unMount();
  static constexpr const char* UNMOUNT_NOTICE_NAME = "unmountWait";
  // The clear of the menu, the sign-in window and the administrator's block:
  // unsent changes are sent first or kept in the recovery folder. It runs
  // off the main thread (ServerTasks::runWaiting, the cache's work) under a
  // notice named CLEAR_NOTICE_NAME and returns once it ended, with the
  // recovery folder (empty: nothing kept there) and why the cache is still
  // there (empty: cleared). False when it did not run (the cache's work of
  // another runs): nothing was touched then.
  bool clearCacheWaiting(std::string& recoveredFolder, std::string& notCleared);
  static constexpr const char* CLEAR_NOTICE_NAME = "cacheClearWait";
  [[noreturn]] void unMountAndExit();
  // What unMountAndExit does before the process ends: unmount and wipe the
  // cache (the end of the process follows by other means).
  void unMountForExit();
  // Whether the drive is mounted: the volume runs and the system's table of
  // mounts shows it at its mount point (asked of the table, never of the
  // volume).
  bool isMounted();
  // Whether the volume's loop runs (the engine's mounted flag), also when
  // its mount is gone from the table (unmounted lazily, files still open on
  // it): something to stop before another mount.
  bool volumeRuns();
  // Opens the mounted drive in the file manager; with nothing mounted, the
  // sign-in window comes up instead (as a click on the icon does).
  void openDrive();
  void openWebsite();
  void openLogFolder();
  void openRecoveredFolder();

  // Remote management and updates. processRmcCommands collects the
  // commands (a server call, off the main thread: ServerTasks.h) and
  // executes them on the main thread once they came; executeRmcCommands
  // executes commands collected already (main thread).
  void processRmcCommands();
  // The log upload the server ordered, off the main thread (ServerTasks.h);
  // one at a time: one ordered while another runs waits for it, up to
  // LOG_UPLOADS_WAITING waiting (one more is not made: logged and told in
  // the activity).
  void sendLogs(const std::string& remoteFolder);
  static constexpr std::size_t LOG_UPLOADS_WAITING = 16;
  // The administrator's remote wipe, by the poll or at a sign-in: the drive
  // is unmounted first, then the cache goes with its unsent changes (on
  // purpose), those changes named in a box; a removal that failed is said.
  void remoteWipe(const std::string& reason);
  void executeRmcCommands(const RecordList& commands);
  // The update check runs off the main thread with its wait notice (named
  // UPDATE_NOTICE_NAME; Cancel ends the wait at once, no box follows); its
  // answer's box comes once it ended (showUpdateAnswer). A check asked for
  // while one runs brings its notice forward. Always true.
  bool checkForUpdates(bool reportUpToDate);
  static constexpr const char* UPDATE_NOTICE_NAME = "updateCheckWait";
  void showUpdateAnswer(bool newer, const std::string& downloadUrl, const std::string& failure, bool reportUpToDate);

  // ---- members, in this order ----------------------------------------------------
  Pexoria* m_engine = nullptr;  // not owned; lives until the process ends
  bool m_silent = false;
  Quovan::RecordList m_customData;
  std::string m_productName;
  std::string m_updateUrl;
  std::string m_supportUrl;
  std::unique_ptr<Quovan::FuseThread> m_fuseThread;
  // Server address and profile of the latest mount (its mount point is
  // g_curMountPoint): a new sign-in to the same leaves the volume mounted.
  std::string m_mountedUrl;
  std::string m_mountedProfile;
  Quovan::RecordList m_settings;

 private:
  // The ordered start-up once the checks passed (windows, TLS, sign-in).
  bool createWindows();
  // Closes every top-level window and runs what they left pending.
  void closeTopWindows();
  // A mount that could not be made: said, logged, and the sign-in window
  // brought back. `driveLost`: a drive mounted before is gone, which the
  // status-bar icon and a notification tell. Returns false.
  bool mountFailed(const std::string& why, const std::string& url, bool driveLost);
  // Waits, bounded, until the new mount is in the system's table of mounts
  // or its thread has ended; true when it is mounted.
  bool waitForMount(const std::string& mountPoint);
};

namespace Util {
// The log file's set-up (root logger, pattern, rotating file channel).
// Every entry is one line: control characters in a message (texts from the
// server or the network among them) are written escaped, a line feed as
// "\n", others as "\xHH". Empty when the log is set up; otherwise a sentence for the user saying why
// the process goes on without a log.
std::string setupLogging(const RecordList& settings, const std::string& productName);
// The log file's path for a product name (no spaces, ".log", data folder);
// a product name that is no file name gives "Wendrix.log" (logFileBaseName).
std::string getLogFilePath(const std::string& productName);
std::wstring toUTF16String(const std::string& utf8);
// Records of `recordName` in an XML text; empty after a parse error (its
// error logged), which `whole` (when given) tells as false.
RecordList parseXml(std::string xml, std::string recordName, bool* whole = nullptr);
// The home folder without its trailing separator.
std::string getUserHomePath();
}  // namespace Util

}  // namespace Quovan

wxDECLARE_APP(Quovan::MyApp);
