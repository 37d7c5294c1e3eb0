// The application object itself and what surrounds the process's life: the
// toolkit's application factory, the command line, the custom data, the
// translation accessors, the exit handler, the signal dispositions that
// mounting sets, the working directory, the replaceable user-facing actions
// (message boxes, opening with the desktop, ending the process) and the end
// of the object.
//
// Design. The toolkit creates the one MyApp through wxCreateApp (registered
// below without a `main`; client/main.cpp calls wxEntry). Every path that
// ends the process on purpose goes through pxExit on the main thread, so the
// exit handler (registered at start-up) force-unmounts the latest mount point.
#include "client/shell/App.h"

#include "client/engine/Engine.h"
#include "client/shell/ServerTasks.h"
#include "client/shell/SignInThread.h"
#include "client/settings/Settings.h"
#include "client/volume/MountThread.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/Desktop.h"
#include "platform/DisplayWatch.h"
#include "platform/ThreadWait.h"

#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include <memory>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

wxIMPLEMENT_APP_NO_MAIN(Quovan::MyApp);

namespace {

// Guarded by being touched on the main thread only (tests install them
// before they exercise the shell).
MessageBoxFn& messageBoxFn() {
  static MessageBoxFn fn;
  return fn;
}
OpenFn& openFn() {
  static OpenFn fn;
  return fn;
}
ExitFn& exitFn() {
  static ExitFn fn;
  return fn;
}

Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

}  // namespace

MessageBoxFn setMessageBoxFunction(MessageBoxFn fn) {
  std::swap(messageBoxFn(), fn);
  return fn;
}
OpenFn setOpenFunction(OpenFn fn) {
  std::swap(openFn(), fn);
  return fn;
}
ExitFn setExitFunction(ExitFn fn) {
  std::swap(exitFn(), fn);
  return fn;
}

int pxMessageBox(const wxString& message, const wxString& caption, long style) {
  if (messageBoxFn()) return messageBoxFn()(message, caption, style);
  // The answers as the toolkit's message box gives them.
  switch (pxMakeMessageBox(message, caption, style)->ShowModal()) {
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    case wxID_CANCEL: return wxCANCEL;
    case wxID_HELP: return wxHELP;
    default: return wxOK;
  }
}

namespace {
// A target that could not be opened: logged at once, shown on the main thread
// (the failure may be learnt on the thread that waits for xdg-open).
void reportOpenFailure(const std::string& target, const std::string& why) {
  logger().error("open " + target + " : " + why);
  if (wxTheApp == nullptr) return;
  wxTheApp->CallAfter([target, why] {
    // The system's reason in the chosen language (what it means, its own
    // words after it).
    const wxString text = Quovan::MyApp::getTranslation("Could not open ") +
                          wxString::FromUTF8((target + "\n" + gs_pomanager.getShownTranslation(why)).c_str());
    pxMessageBox(text, wxString::FromUTF8(wxGetApp().m_productName.c_str()), wxOK | wxICON_ERROR);
  });
}
}  // namespace

void pxOpen(const std::string& target) {
  if (openFn()) {
    openFn()(target);
    return;
  }
  std::string error;
  if (!Platform::openWithDesktop(target, error, [target](const std::string& why) { reportOpenFailure(target, why); }))
    reportOpenFailure(target, error);
}

bool isWebAddress(const std::string& address) {
  try {
    Poco::URI uri(address);
    return (uri.getScheme() == "http" || uri.getScheme() == "https") && !uri.getHost().empty();
  } catch (const Poco::Exception&) {
    return false;
  }
}

void pxOpenWebAddress(const std::string& address) {
  // Only web pages go to the browser: a file:// or other address from a
  // setting or the server would open something else entirely.
  if (!isWebAddress(address)) {
    reportOpenFailure(address, PX_TR("not an http or https address"));
    return;
  }
  pxOpen(address);
}

void pxExit(int status) {
  if (exitFn()) exitFn()(status);
  // A server call's thread that did not end when asked (the exit waited for
  // it, bounded) could still use what the destructors of the process's
  // objects free: the process then ends without them (unmounted already).
  if (Quovan::ServerTasks::anyLeft() || Quovan::SignInThread::running()) {
    std::fprintf(stderr, "A server call did not end in time\n");
    endProcessNow(status);
  }
  std::exit(status);
}

// ---- the end of the process ----------------------------------------------------------

namespace {

// Made once and never destroyed: the last-resort watch may still use it
// while the main thread runs the process's destructors.
struct ExitState {
  std::mutex mutex;
  std::string mountPoint;  // guarded by mutex
  std::atomic<bool> begun{false};
  std::atomic<bool> orderly{false};  // unMountAndExit runs
  // When beginExit ran: the grace of an upload sent whole counts from here.
  std::atomic<std::chrono::steady_clock::rep> begunAt{0};
};
ExitState& exitState() {
  static ExitState* state = new ExitState;
  return *state;
}

// What the orderly end may take before the last-resort watch acts, in the
// main thread's own time (see EXIT_BOUND_MS); the forced unmount then has
// the rest of EXIT_BOUND_MS.
constexpr long ORDERLY_EXIT_MS = EXIT_BOUND_MS - 1000;
constexpr long ORDERLY_EXIT_WALL_MS = EXIT_WALL_BOUND_MS - 1000;

// The time the main thread has had for the orderly end in the `passed`
// milliseconds since it began: those less what it waited for a processor
// since `waitedAtBegin` (when the kernel tells that wait; else all of them).
long orderlyTimeMs(long passed, std::int64_t waitedAtBegin) {
  const std::int64_t waited = Platform::threadWaitNs(::getpid());
  if (waitedAtBegin < 0 || waited < waitedAtBegin) return passed;
  return passed - static_cast<long>((waited - waitedAtBegin) / 1000000);
}

}  // namespace

void setCurrentMountPoint(const std::string& mountPoint) {
  g_curMountPoint = mountPoint;
  std::lock_guard<std::mutex> lock(exitState().mutex);
  exitState().mountPoint = mountPoint;
}

bool exitBegun() { return exitState().begun.load(); }

void noteOrderlyExit() { exitState().orderly.store(true); }

void cancelCallsForExit() {
  // An upload that went out whole gets the unmount's grace for its answer,
  // counted from the start of the exit: cut off, the server may still carry
  // it out after the next start sent a newer version, and put the older
  // content back.
  if (exitBegun()) {
    const auto begun = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(exitState().begunAt.load()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        begun + std::chrono::milliseconds(Quovan::FuseThread::UPLOAD_ANSWER_GRACE_MS) - std::chrono::steady_clock::now());
    if (left.count() > 0 && !Quovan::QuovanConnector::waitForSentUploads(left))
      logger().warning("Exiting : an upload's answer did not come in time; its outcome is not known");
  }
  Quovan::QuovanConnector::cancelCallsForExit();
}

void beginExit(const std::string& why) {
  // Tests that replaced the end of the process keep running afterwards:
  // nothing may end them behind their back.
  if (exitFn()) return;
  if (exitState().begun.exchange(true)) return;
  exitState().begunAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  logger().information("Exiting : " + why);
  // The calls in flight end now, the main thread's included (a sign-in or a
  // command fetch the server does not answer), except uploads sent whole,
  // which await their answer (cancelCallsForExit); the orderly end may
  // still give the locks back before it cancels calls for good.
  Quovan::QuovanConnector::cancelRunningCalls(true);
  // The orderly end runs on the main thread (whose id is the process's).
  const auto begun = std::chrono::steady_clock::now();
  const std::int64_t waitedAtBegin = Platform::threadWaitNs(::getpid());
  std::thread([begun, waitedAtBegin] {
    for (;;) {
      const long passed = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
      const long own = orderlyTimeMs(passed, waitedAtBegin);
      if (own >= ORDERLY_EXIT_MS || passed >= ORDERLY_EXIT_WALL_MS) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(
          std::max(1L, std::min(ORDERLY_EXIT_MS - own, ORDERLY_EXIT_WALL_MS - passed))));
    }
    endProcessNow(0);
  }).detach();
}

void endProcessNow(int status) {
  std::string mountPoint;
  {
    std::lock_guard<std::mutex> lock(exitState().mutex);
    mountPoint = exitState().mountPoint;
  }
  // Only the standard error stream from here: the loggers may already be
  // gone when the main thread is ending the process.
  std::fprintf(stderr, "Ending at once%s%s\n", mountPoint.empty() ? "" : "; forcing off ", mountPoint.c_str());
  // Lazily: files held open do not keep it; the kernel ends the rest of the
  // connection when this process is gone.
  if (!mountPoint.empty()) Platform::forceUnmountWithin(mountPoint, 900);
  std::fflush(nullptr);
  ::_exit(status);
}

// ---- exit handler, signals, working directory, Dock ------------------------------

void pxfs_exit_handler() {
  std::cout << "EXIT CLEANUP" << std::endl;
  if (!g_curMountPoint.empty()) Platform::startForcedUnmount(g_curMountPoint);
}

int set_one_signal_handler(int sig, void (*handler)(int), int remove) {
  struct sigaction sa {};
  struct sigaction old_sa {};
  sa.sa_handler = remove ? SIG_DFL : handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(sig, nullptr, &old_sa) == -1) {
    std::perror("wxwendrix: cannot get old signal handler");
    return -1;
  }
  if (old_sa.sa_handler == (remove ? handler : SIG_DFL) && sigaction(sig, &sa, nullptr) == -1) {
    std::perror("wxwendrix: cannot set signal handler");
    return -1;
  }
  return 0;
}

void setup_signal_handling() {
  set_one_signal_handler(SIGINT, SIG_IGN, 0);
  set_one_signal_handler(SIGPIPE, SIG_IGN, 0);
  set_one_signal_handler(SIGUSR1, SIG_IGN, 0);
  set_one_signal_handler(SIGHUP, SIG_IGN, 0);
}

std::string getCurrentExecutablePath(int /*osMajorVersion*/) { return Platform::executableFolder(); }

void setWorkingDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    int err = errno;
    std::cout << " Error changing directory to " << path << " with errno " << err << std::endl;
  }
}

std::string setWorkingDirectoryToExePath(int /*osMajorVersion*/) {
  // Every file the program reads by a relative name lies in its resource
  // folder: beside the program in a build, under share/ when installed.
  std::string path = Platform::resourceFolder(Platform::executableFile());
  setWorkingDirectory(path);
  return path;
}

void watchTermination() {
  // Block SIGTERM here, before any other thread exists, so every thread
  // inherits the mask and the one watcher below receives it (FUSE's own
  // handler included would otherwise end only the loop, leaving the process).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig != SIGTERM) continue;
      // Started here, not on the main thread: that thread may be waiting
      // on a call the server never answers.
      beginExit("SIGTERM");
      if (wxTheApp) {
        // The unmount and exit run on the main thread, as every exit does.
        wxTheApp->CallAfter([] { wxGetApp().unMountAndExit(); });
      } else {
        std::_Exit(0);
      }
    }
  }).detach();
}

namespace {
void displayLost(bool onToolkitThread) {
  beginExit("the display went away");
  if (!onToolkitThread) {
    // Noticed beside a busy main thread: the orderly end runs there once it
    // is free (or the toolkit's own connection breaks first, below).
    if (wxTheApp) wxTheApp->CallAfter([] { wxGetApp().unMountAndExit(); });
    return;
  }
  // The toolkit's thread, inside the display library, which can no longer be
  // used: unmount here and end without the exit handlers and destructors,
  // which would use it again. A loss noticed during the orderly end (or a
  // second time) ends at once: the unmount is done or underway.
  static std::atomic<bool> inside{false};
  if (inside.exchange(true) || exitState().orderly.load()) endProcessNow(0);
  if (wxTheApp) wxGetApp().unMountForExit();
  endProcessNow(0);
}
}  // namespace

void watchDisplayLoss() {
  if (!Platform::watchDisplay(displayLost)) logger().information("watchDisplayLoss : no display to watch");
}

// A status-bar application has no Dock here; nothing to hide or show.
void osxHideDock() {}
void osxShowDock() {}

namespace Quovan {

const wxCmdLineEntryDesc g_cmdLineDesc[] = {
    {wxCMD_LINE_SWITCH, "s", "silent", "disables the GUI", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

const std::string DEFAULT_UPDATE_URL = "http://updates.pexoria.example/quovandrive/live/pexoriadriveversion.xml";
const std::string DEFAULT_SUPPORT_URL = "http://support.pexoria.example/support/display/cloud/Pexoria+Drive";
const std::string FUSE_INSTALL_HELP_URL =
    "https://support.pexoria.example/supportdocs/display/cloud/How+to+install+Pexoria+Wendrix";

MyApp::MyApp() = default;

MyApp::~MyApp() {
  logger().trace("~MyApp");
  if (m_engine) m_engine->quickCleanup();
  closeTopWindows();
  gAppExiting = true;
}

void MyApp::closeTopWindows() {
  // Windows are about to go: nothing may be queued at them any more.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  while (wxWindow* top = GetTopWindow()) {
    top->Close(true);
    ProcessPendingEvents();
    DeletePendingObjects();
    if (GetTopWindow() == top) top->Destroy();  // a close handler that only hid it
    DeletePendingObjects();
  }
}

void MyApp::OnEndSession(wxCloseEvent& /*event*/) {
  logger().trace("OnEndSession");
  closeTopWindows();
  OnExit();
}

void MyApp::OnInitCmdLine(wxCmdLineParser& parser) {
  parser.SetDesc(g_cmdLineDesc);
  parser.SetSwitchChars("-");
}

bool MyApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  m_silent = parser.Found("s");
  return true;
}

void MyApp::loadCustomData() {
  m_customData = Util::readXml(QUOVAN_CUSTOM);
  m_productName = "Wendrix";
  m_updateUrl = DEFAULT_UPDATE_URL;
  m_supportUrl = DEFAULT_SUPPORT_URL;
  if (m_customData.size() != 1 || !m_customData[0]) return;
  const Record& rec = *m_customData[0];
  auto it = rec.find(PRODUCTNAME);
  if (it != rec.end()) m_productName = it->second;
  it = rec.find(UPDATEURL);
  if (it != rec.end()) m_updateUrl = it->second;
  it = rec.find(SUPPORTURL);
  if (it != rec.end()) m_supportUrl = it->second;
}

wxString MyApp::getTranslation(const std::string& text) {
  return wxString::FromUTF8(gs_pomanager.getTranslation(text).c_str());
}

std::set<std::string>& MyApp::getTranslationLanguages() { return gs_pomanager.getTranslationLanguageList(); }

std::string MyApp::getCurrentLanguage() {
  std::string language = m_engine ? m_engine->getLanguage() : std::string();
  return language.empty() ? std::string("english") : language;
}

void MyApp::setCurrentLanguage(const std::string& language) {
  if (m_engine) m_engine->setLanguage(language);
  gs_pomanager.setLanguage(language);
}

}  // namespace Quovan
