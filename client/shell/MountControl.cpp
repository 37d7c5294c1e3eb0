// Mount control: sign in and mount, stop a mount, end the process, and open
// the volume, the server's web page and the log folder for the user.
//
// Design. A sign-in's server calls (the engine's flow and the collection of
// remote-management commands after it) run on the sign-in's thread
// (SignInThread.h) while the main thread shows the wait notice and runs the
// windows' events; everything after them runs on the main thread once they
// ended, in this order: what the sign-in posted through the event bridge,
// the commands' execution, the mount, the notices. The unmount (the locks'
// release and the stop of the volume) runs off the main thread as the
// cache's work (ServerTasks.h) under its notice, the windows answering
// meanwhile. The rest runs on the main thread and may wait there (the
// remote-management commands' execution, the wait for a starting FUSE
// loop, each bounded). The drive counts as mounted only while the system's
// table of mounts shows it (isMounted), not while its loop merely runs.
// The flow (see App.h): a sign-in that fails leaves the
// session and the mounted drive as they were; a new volume replaces the
// mounted one only when its mount point is ready (Platform::
// prepareMountPoint), and the mount is waited for, so that a failed mount is
// reported as a failure (the mount thread adds FUSE's own failure message).
// The latest mount point, resolved, is kept in g_curMountPoint for the exit
// handler.
#include "client/shell/App.h"
#include "client/shell/ServerTasks.h"
#include "client/shell/SignInThread.h"
#include "connector/UiText.h"

#include "client/volume/MountPointWords.h"
#include "client/volume/MountThread.h"
#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/settings/Settings.h"
#include "client/settings/SignInValidation.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/FuseMount.h"

#include <wx/msgdlg.h>

#include <Poco/Logger.h>
#include <Poco/Stopwatch.h>
#include <Poco/Thread.h>

#include <chrono>
#include <memory>

namespace Quovan {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

std::string field(const RecordList& list, const std::string& key) {
  if (list.empty() || !list[0]) return std::string();
  auto it = list[0]->find(key);
  return it == list[0]->end() ? std::string() : it->second;
}

// The wait notice's text: the server and profile signed in to, and with a
// proxy set, that the sign-in waits on that proxy (logged as well). A proxy
// whose port is no port is refused before anything is sent: nothing waits
// on it.
std::string noticeText(const RecordList& settings) {
  std::string text = gs_pomanager.getShownTranslation(
      fillText(PX_TR("Mounting %s (%s)"), {field(settings, URL_KEY), field(settings, PROFILE_KEY)}));
  const std::string proxyHost = field(settings, HTTP_PROXY_HOST);
  if (field(settings, HTTP_PROXY_ENABLED) != "0" && !proxyHost.empty() &&
      isProxyPort(field(settings, HTTP_PROXY_PORT))) {
    const std::string waiting =
        fillText(PX_TR("Waiting for the proxy %s"), {proxyHost + ":" + field(settings, HTTP_PROXY_PORT)});
    logger().information("setupDrive : " + waiting);
    text += "\n" + gs_pomanager.getShownTranslation(waiting);
  }
  return text;
}

// What a sign-in's thread found; shared with that thread, read here only
// once it ended.
struct SignInFound {
  bool accepted = false;
  std::string message;
  RecordList commands;  // the remote-management commands collected after it
};

// A mount point inside the client's own folders, in words (empty when it
// lies outside them): the cache clear of every start would remove it, and
// FUSE would then refuse the mount without a reason.
std::string insideOwnFolders(const std::string& mountPoint, const std::string& productName) {
  std::string own = Util::getAppSupportFolder("Pexoria", "Wendrix");
  if (own.size() > 1 && own.back() == '/') own.pop_back();
  if (!Platform::mountPointWithin(mountPoint, own)) return std::string();
  return fillText(PX_TR("The folder “%s” lies inside the folder where %s keeps its own files (“%s”), "
                        "which it clears at every start. Choose a mount point outside it"),
                  {mountPoint, productName, own});
}

// The events the sign-in's thread posted, posted now in their order.
void postHeld(const std::vector<HeldUiEvent>& events) {
  for (const HeldUiEvent& event : events) uiPostEvent(event.type, event.text, event.value);
}

// Whether the sign-in's result may be read: its work ended (a work left to
// end on its own after a cancel is a failure with nothing to tell).
bool signInEnded(const SignInThread::Result& run) {
  if (run.outcome == SignInThread::Outcome::Refused) {
    logger().information("setupDrive : a sign-in is running already; this one is not started");
    return false;
  }
  return run.workEnded;
}

// A refused sign-in: the server's own words under the product and address
// when it gave any, the general connection failure otherwise.
void signInFailedBox(MyApp& app, const std::string& message, const std::string& url) {
  if (!message.empty()) {
    // The product alone as the title (a title bar shows it whole), the
    // server's address on the message's last line. The client's own fixed
    // sentences are translated; the server's words are shown as sent.
    pxMessageBox(wxString::FromUTF8((gs_pomanager.getShownTranslation(message) + "\n\n" + url).c_str()),
                 wxString::FromUTF8(app.m_productName.c_str()), wxOK | wxICON_ERROR);
  } else {
    pxMessageBox(app.getTranslation("Failed to connect to Cloud Server. Verify that the credentials are correct "
                                    "and that the server is running"),
                 app.getTranslation("Failed To Connect"), wxOK | wxICON_ERROR);
  }
}

// A sign-in the administrator refused with a wipe: said as refused, then
// wiped as a wipe by the poll is (the drive of the session in force goes
// first; the unsent changes discarded are named in a box).
void wipeAtSignIn(MyApp& app, const std::string& message, const std::string& url) {
  signInFailedBox(app, message, url);
  const bool mounted = app.volumeRuns();
  if (mounted)
    app.m_engine->insertActivityMessage(fillText(PX_TR("UnMounting %s"), {app.m_mountedUrl}), ACTIVITY_TYPE_DEFAULT);
  app.remoteWipe("Remote wipe command at sign-in");
  if (mounted) uiPostEvent(DRIVE_CONNECTION, message, 0);
}

// No sign-in starts while the cache's work runs (a clear, an unmount; their
// wait runs the windows' events): its mount clears the cache, and a second
// wipe beside a running one could remove a copy that one is keeping.
bool cacheWorkRuns(const char* who) {
  if (!ServerTasks::running(ServerTasks::Kind::CacheWork)) return false;
  logger().information(std::string(who) + " : the cache's work runs; this sign-in is not started");
  return true;
}

}  // namespace

bool MyApp::setupDrive() {
  logger().trace("setupDrive");
  if (cacheWorkRuns("setupDrive")) return false;
  RecordList settings = m_engine->getServerSettings();
  std::string url = field(settings, URL_KEY);

  Poco::Stopwatch watch;
  watch.start();
  auto found = std::make_shared<SignInFound>();
  Pexoria* engine = m_engine;
  const SignInThread::Result run = SignInThread::run(noticeText(settings), [engine, found] {
    found->accepted = engine->setupServerConnections(found->message);
    // The commands' collection talks to the server too; their execution
    // (boxes, a block or wipe that ends the process) is the main thread's.
    if (found->accepted && !exitBegun()) engine->getRmcCommands(found->commands);
  });
  // The notice is gone: it would stand above a box and hide its text.
  if (!signInEnded(run)) return false;
  postHeld(run.events);
  if (found->accepted) {
    executeRmcCommands(found->commands);  // a block or wipe command ends the process here
    return execSetupDrive();
  }
  if (exitBegun()) return false;  // the sign-in was cut short by the exit
  watch.stop();
  logger().information("setupDrive Time to setup server connection = " + std::to_string(watch.elapsedSeconds()) +
                       " seconds");
  if (m_engine->wipeOrderedAtSignIn()) {
    wipeAtSignIn(*this, found->message, url);
    return false;
  }
  if (m_engine->blockedAtSignIn() && volumeRuns()) {
    // The administrator refused this client: the drive of the session that
    // was in force goes too. Its unsent changes stay journaled in place,
    // those of files held open on it included (the volume ended by force
    // counts their handles closed): the next sign-in to its server and
    // profile sends them. Nothing is sent or moved aside here: this
    // refused sign-in has no session to send them with.
    m_engine->insertActivityMessage(fillText(PX_TR("UnMounting %s"), {m_mountedUrl}), ACTIVITY_TYPE_DEFAULT);
    unMount();
    uiPostEvent(DRIVE_CONNECTION, found->message, 0);
  }
  if (run.outcome == SignInThread::Outcome::Cancelled) return false;  // the user's own choice
  if (m_engine->is2FARequired() || m_engine->isDevAuthCodeRequired() || m_engine->isSessionTimedOut())
    return false;  // the engine raised the dialog that continues the sign-in
  std::string message = found->message;
  if (run.outcome == SignInThread::Outcome::OutOfTime) message = fillText(PX_TR("Server %s does not answer"), {url});
  signInFailedBox(*this, message, url);
  return false;
}

bool MyApp::setupDrive2FA(std::string& code) {
  logger().trace("setupDrive2FA");
  if (cacheWorkRuns("setupDrive2FA")) return false;
  RecordList settings = m_engine->getServerSettings();
  std::string url = field(settings, URL_KEY);

  auto found = std::make_shared<SignInFound>();
  Pexoria* engine = m_engine;
  const SignInThread::Result run = SignInThread::run(
      noticeText(settings), [engine, found, code] { found->accepted = engine->do2FA(code, found->message); });
  if (!signInEnded(run)) return false;
  postHeld(run.events);
  if (found->accepted) return execSetupDrive();
  if (exitBegun()) return false;  // the sign-in was cut short by the exit
  logger().error("setupDrive2FA Error: " + found->message);
  if (m_engine->wipeOrderedAtSignIn()) {
    wipeAtSignIn(*this, found->message, url);
    uiPostEvent(SHOW_SETTINGS_DIALOG, "", 1);
    return false;
  }
  if (m_engine->blockedAtSignIn() && volumeRuns()) {
    // The administrator refused this client, as in setupDrive.
    m_engine->insertActivityMessage(fillText(PX_TR("UnMounting %s"), {m_mountedUrl}), ACTIVITY_TYPE_DEFAULT);
    unMount();
    uiPostEvent(DRIVE_CONNECTION, found->message, 0);
  }
  // A mistyped code is only a failed attempt: the drive in force goes on
  // serving and the process goes on. While the sign-in still waits for its
  // code the dialog asks again (its caller brings it back); otherwise the
  // sign-in window comes up for a new sign-in. A cancelled wait is said by
  // no box.
  if (run.outcome != SignInThread::Outcome::Cancelled) {
    std::string message = found->message;
    if (run.outcome == SignInThread::Outcome::OutOfTime)
      message = fillText(PX_TR("Server %s does not answer"), {url});
    signInFailedBox(*this, message, url);
  }
  if (!m_engine->is2FARequired()) uiPostEvent(SHOW_SETTINGS_DIALOG, "", 1);
  return false;
}

bool MyApp::execSetupDrive() {
  logger().trace("execSetupDrive");
  // The process is ending (a signal while the sign-in ran): nothing to mount.
  if (exitBegun()) return false;
  RecordList settings = m_engine->getServerSettings();
  std::string url = field(settings, URL_KEY);

  const std::string profile = field(settings, PROFILE_KEY);
  const std::string loggedIn = fillText(PX_TR("Logged into %s (%s)"), {url, profile});

  std::string mountPoint = field(settings, MOUNTPOINT_KEY);
  if (!m_settings.empty() && m_settings[0]) {
    // An empty override names no folder: the configured mount point stands.
    auto it = m_settings[0]->find("mountoptionsoverride");
    if (it != m_settings[0]->end() && !it->second.empty()) mountPoint = it->second;
  }

  // The mount is known by its resolved folder: the system's table of mounts
  // names it so, and a mount point written through a link (a home folder
  // reached through one, "/./") is the same folder as the mount on it.
  // Resolved once here, before the new mount; g_curMountPoint holds the
  // resolved folder of the mount in force.
  std::string unresolved;
  const std::string resolvedNow = Platform::resolvedMountPoint(mountPoint, unresolved);
  // The volume's loop may run while the system no longer shows its mount
  // (unmounted lazily with files held open on it, by us or by hand): its
  // folder is then an empty local one, and the drive is mounted again.
  const bool mounted = volumeRuns();
  const bool shown = isMounted();
  if (mounted && !shown)
    logger().error("execSetupDrive : the drive of " + m_mountedUrl + " is no longer mounted at " + g_curMountPoint +
                   "; it is ended and mounted again");
  const bool sameSession = url == m_mountedUrl && profile == m_mountedProfile;
  const bool sameFolder = shown && !resolvedNow.empty() && resolvedNow == g_curMountPoint;
  if (sameSession && sameFolder) {
    // Signed in again to what is mounted: the volume goes on serving (an
    // unmount would fail open files and drop the cache for nothing).
    logger().information("execSetupDrive : " + url + " stays mounted at " + mountPoint);
    uiPostEvent(SHOW_NOTIFICATION, loggedIn, 1);
    if (m_engine->getOpenExplorerOnStartup()) openDrive();
    return true;
  }
  // The new mount point must be usable before the mounted drive is given
  // up. A drive of the same server and profile goes on serving when it is
  // not; one of another cannot go on with the new session, nor can one that
  // is no longer mounted. A folder inside
  // the client's own folders is refused before anything is made or cleared
  // there: the cache clear below (and the one of every start) would remove
  // it, and FUSE would then refuse the mount without a reason.
  if (!sameFolder) {
    std::string why = insideOwnFolders(mountPoint, m_productName);
    if (why.empty()) why = PxVolume::prepareMountPoint(mountPoint);
    if (!why.empty()) {
      const bool dropOld = mounted && (!sameSession || !shown);
      if (dropOld) {
        m_engine->insertActivityMessage(fillText(PX_TR("UnMounting %s"), {m_mountedUrl}), ACTIVITY_TYPE_DEFAULT);
        unMount();
      }
      return mountFailed(why, url, dropOld);
    }
  }
  if (mounted) {
    m_engine->insertActivityMessage(fillText(PX_TR("UnMounting %s"), {m_mountedUrl}), ACTIVITY_TYPE_DEFAULT);
    unMount();
    if (volumeRuns())
      return mountFailed(fillText(PX_TR("The drive mounted at %s could not be unmounted; close the files open on "
                                        "it and sign in again"),
                                  {g_curMountPoint}),
                         url, false);
  }
  if (sameFolder) {
    const std::string why = PxVolume::prepareMountPoint(mountPoint);
    if (!why.empty()) return mountFailed(why, url, true);
  }
  // Ready now (prepareMountPoint created a missing one).
  const std::string resolved = Platform::resolvedMountPoint(mountPoint, unresolved);
  if (resolved.empty())
    return mountFailed(fillText(PX_TR("The folder “%s” cannot be used (%s)"), {mountPoint, unresolved}), url,
                       mounted);
  if (resolved != mountPoint)
    logger().information("execSetupDrive : the mount point " + mountPoint + " is the folder " + resolved);
  setCurrentMountPoint(resolved);
  m_mountedUrl = url;
  m_mountedProfile = profile;

  logger().information("execSetupDrive : Mounting " + url + " to " + mountPoint);
  m_engine->insertActivityMessage(fillText(PX_TR("Mounting %s to %s"), {url, mountPoint}), ACTIVITY_TYPE_DEFAULT);
  m_engine->insertActivityMessage(PX_TR("Clearing cache "), ACTIVITY_TYPE_DEFAULT);
  // This session's unsent changes stay in place (sent in the background
  // once the drive is up); those of another server or profile go to the
  // recovery folder.
  if (!m_engine->clearCacheContents(Pexoria::CacheWipe::SessionStart).empty()) openRecoveredFolder();

  // The previous mount thread has finished by now (stopped above, or ended
  // by a failed mount), so it can go.
  m_fuseThread = std::make_unique<FuseThread>(settings, resolved);
  if (field(m_settings, "loglevel") == "trace") m_fuseThread->debug = true;
  m_fuseThread->start();

  const bool up = waitForMount(resolved);
  logger().information("Ignoring SIGINT");
  setup_signal_handling();
  if (!up) {
    // A mount FUSE refused: the mount thread tells FUSE's own reason (a
    // message box of its own). One that never came up is ended and said.
    logger().error("execSetupDrive : the drive was not mounted at " + mountPoint);
    // The process is ending: its exit unmounts whatever came up.
    if (exitBegun()) return false;
    std::string why;
    if (!m_fuseThread->isStopped()) {
      why = fillText(PX_TR("The drive did not come up at “%s” in time. Please try again"), {mountPoint});
      m_fuseThread->stopActivity();
    }
    setCurrentMountPoint(std::string());
    m_mountedUrl.clear();
    m_mountedProfile.clear();
    return mountFailed(why, url, mounted);
  }

  logger().information("execSetupDrive : the drive is mounted at " + resolved);
  // The unsent changes of this session go out now, in the background; the
  // drive serves their copies meanwhile.
  m_engine->tick();
  uiPostEvent(DRIVE_CONNECTION, mountPoint, 1);
  uiPostEvent(SHOW_NOTIFICATION, loggedIn, 1);
  if (m_engine->getOpenExplorerOnStartup()) openDrive();
  return true;
}

std::string MyApp::typedMountPointRefusal(const std::string& mountPoint) {
  std::string unresolved;
  if (isMounted() && !g_curMountPoint.empty() &&
      Platform::resolvedMountPoint(mountPoint, unresolved) == g_curMountPoint)
    return std::string();
  const std::string inside = insideOwnFolders(mountPoint, m_productName);
  if (!inside.empty()) return inside;
  using Kind = Platform::MountPointProblem::Kind;
  const Platform::MountPointProblem problem = Platform::foreseeMountPoint(mountPoint);
  if (problem.kind == Kind::NoFuseDevice || problem.kind == Kind::NoFuseTool) return std::string();
  return PxVolume::mountPointWords(problem);
}

bool MyApp::waitForMount(const std::string& mountPoint) {
  // FUSE mounts within a moment; the bound only keeps a stuck mount from
  // holding the window for good. `mountPoint` is resolved, as the table of
  // mounts names it.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < bound) {
    if (Platform::isFuseMountedAt(mountPoint) && m_engine->isMounted()) return true;
    if (!m_fuseThread || m_fuseThread->isStopped() || exitBegun()) return false;
    Poco::Thread::sleep(20);
  }
  return Platform::isFuseMountedAt(mountPoint);
}

bool MyApp::mountFailed(const std::string& why, const std::string& url, bool driveLost) {
  const std::string text = why.empty() ? PX_TR("The drive could not be mounted") : why;
  logger().error("execSetupDrive : " + text);
  m_engine->insertActivityMessage(fillText(PX_TR("Mount failed: %s"), {text}), ACTIVITY_TYPE_DEFAULT);
  if (!why.empty())
    pxMessageBox(wxString::FromUTF8((gs_pomanager.getShownTranslation(why) + "\n\n" + url).c_str()),
                 wxString::FromUTF8(m_productName.c_str()), wxOK | wxICON_ERROR);
  if (driveLost || !isMounted()) uiPostEvent(DRIVE_CONNECTION, text, 0);
  uiPostEvent(SHOW_SETTINGS_DIALOG, "", 1);
  return false;
}

void MyApp::unMount() {
  // At exit everything below shares the process's bound (EXIT_BOUND_MS).
  const bool exiting = exitBegun();
  FuseThread* volume = volumeRuns() && m_fuseThread ? m_fuseThread.get() : nullptr;
  // Whether the volume's loop ended; written by the task, read once it ended.
  auto stopped = std::make_shared<bool>(volume == nullptr);
  if (m_engine) {
    // Locks the volume took are given back while the session still works;
    // a server that does not answer gets a bounded time for all of them.
    // Outside the exit the volume is stopped in the same task, off the main
    // thread: the wait for the files still open on it (or its forced end,
    // when the bound runs out or the user cancels the wait) holds no window.
    Pexoria* engine = m_engine;
    FuseThread* stopHere = exiting ? nullptr : volume;
    if (!ServerTasks::runWaiting(
            ServerTasks::Kind::CacheWork,
            [engine, stopHere, stopped] {
              engine->releaseAllLocks();
              if (stopHere) *stopped = stopHere->stopActivity();
            },
            fillText(gs_pomanager.getTranslation(PX_TR("UnMounting %s")), {m_mountedUrl}), UNMOUNT_NOTICE_NAME,
            std::chrono::milliseconds(exiting ? 1000 : 10000))) {
      logger().error("unMount : the cache's work of another runs; the locks are left to expire on the server");
    } else if (stopHere) {
      volume = nullptr;  // stopped (or given up) by the task
    }
  }
  // From here no call of the volume's may hold the exit up, once an upload
  // sent whole had its grace.
  if (exiting) cancelCallsForExit();
  if (volume && exiting) volume->stopWaitMs = 800;
  if (volume) *stopped = volume->stopActivity();
  // Unmounted once (or nothing was mounted): the exit handler has nothing
  // left to do, and a second unmount would only fail loudly.
  if (*stopped) setCurrentMountPoint(std::string());
}

void MyApp::unMountForExit() {
  // The server calls still running end first (a sign-in, when the exit came
  // from inside its wait; an update check, a command collection, a log
  // upload): each is interrupted, its calls end at once, and its thread is
  // joined, not left running while the process goes (one that is is left
  // to pxExit, which then ends the process without destructors).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  const auto left = [until] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };
  if (SignInThread::running()) SignInThread::cancel();
  if (!ServerTasks::stopAll(left())) logger().error("unMountForExit : a server call did not end in time");
  if (!SignInThread::waitForEnd(left())) logger().error("unMountForExit : the sign-in did not end in time");
  // A clear that did not end is left alone: a second wipe beside it could
  // remove a copy it is keeping. The cache stays as it is for the next start.
  const bool clearLeft = ServerTasks::running(ServerTasks::Kind::CacheWork);
  unMount();
  // Unsent changes stay in the cache for the next start: the exit sends
  // nothing and so never waits on an upload.
  if (clearLeft)
    logger().error("unMountForExit : the cache's work did not end in time; the cache is kept as it is");
  else if (m_engine && !m_engine->clearCacheContents(Pexoria::CacheWipe::KeepUnsent).empty())
    openRecoveredFolder();
}

bool MyApp::clearCacheWaiting(std::string& recoveredFolder, std::string& notCleared) {
  struct Cleared {
    std::string folder, why;
  };
  auto cleared = std::make_shared<Cleared>();
  Pexoria* engine = m_engine;
  if (!ServerTasks::runWaiting(
          ServerTasks::Kind::CacheWork,
          [engine, cleared] { cleared->folder = engine->clearCacheContents(Pexoria::CacheWipe::SendOrRecover, &cleared->why); },
          gs_pomanager.getTranslation(PX_TR("Clearing cache ")), CLEAR_NOTICE_NAME, std::chrono::milliseconds(0))) {
    logger().information("clearCacheWaiting : the cache's work runs already; this clear is not made");
    return false;
  }
  recoveredFolder = cleared->folder;
  notCleared = cleared->why;
  return true;
}

void MyApp::unMountAndExit() {
  // Bounded from here on, whatever the threads wait on.
  beginExit("unMountAndExit");
  noteOrderlyExit();
  logger().information("unMountAndExit : Unmounting and Exiting");
  unMountForExit();
  pxExit(0);
}

bool MyApp::volumeRuns() { return m_engine && m_engine->isMounted(); }

bool MyApp::isMounted() {
  // The loop alone proves nothing: a lazily unmounted volume whose files are
  // held open still runs, while its folder is an empty local one.
  return volumeRuns() && !g_curMountPoint.empty() && Platform::isFuseMountedAt(g_curMountPoint);
}

void MyApp::openDrive() {
  if (m_silent) {
    m_silent = false;
    return;
  }
  if (!isMounted()) {
    // The local folder alone would invite saving files there, which the
    // next mount would then refuse: sign in first.
    uiPostEvent(SHOW_SETTINGS_DIALOG, "", 1);
    return;
  }
  // The volume mounted now; a sign-in may have moved it away from the mount
  // point the engine read at its start. Nothing mounted: the configured one.
  pxOpen(!g_curMountPoint.empty() ? g_curMountPoint : m_engine->getMountPoint());
}

void MyApp::openWebsite() {
  std::string url = m_engine ? m_engine->getURL() : std::string();
  if (url.empty()) {
    pxMessageBox(getTranslation("You are not logged into a server"),
                 getTranslation("Please log into a server using settings"), wxOK);
    return;
  }
  pxOpenWebAddress(url);
}

void MyApp::openLogFolder() {
  if (m_silent) {
    m_silent = false;
    return;
  }
  pxOpen(Util::getAppSupportFolder("Pexoria", "Wendrix") + "data");
}

void MyApp::openRecoveredFolder() {
  const std::string folder = m_engine ? m_engine->lastRecoveredFolder() : std::string();
  if (!folder.empty()) pxOpen(folder);
}

}  // namespace Quovan
