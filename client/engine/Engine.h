// The drive engine: the one object of the process that holds the client's
// state. Start-up (configuration and custom-data files, settings database and
// its defaults), the switches with their write-through to the database, the
// sign-in flows and server checks, remote management (payload, commands at
// sign-in, command collection, pushed configuration, log upload), the update
// check, the cache's removal and the discarding wipe, the activity log and
// the upload-queue view live here. The volume (client/volume/Volume.h, the
// layer above) is an object of its own that the engine holds through the
// small interface it declares (VolumeLink.h); the engine reaches none of the
// volume's state, and the wipes, the heartbeat and the session's changes that
// concern the volume go through that interface.
//
// Design. `Pexoria::Instance` creates the process's engine on first use and
// never destroys it. Tests construct engines of their own: the constructor
// reads "config.xml" and "custom.xml" from the working directory and the
// database from the per-user application folder, so a test that points
// HOME / XDG_* at a temp folder and changes into one gets a fresh, isolated
// engine. Whoever creates an engine that serves a volume attaches the volume
// to it (PxVolume::Volume::attach) before mounting, and publishes it as the
// process's engine (publishInstance) for the volume's entry points. Every
// data member is private: other layers and tests use the methods below.
//
// Threads. Start-up, the execution of remote-management commands and the
// switches run on the main thread; the log upload, the update check and the
// commands' collection by the heartbeat run on threads of the shell's own
// (client/shell/ServerTasks.h), one of each at a time; a sign-in's flows (setupServerConnections,
// do2FA and the checks after them) run on the shell's sign-in thread, one
// sign-in at a time (client/shell/SignInThread.h), while the main thread
// goes on drawing and answering; the volume's operations run
// on FUSE worker threads at the same time, and a new sign-in may replace the
// connection object while a volume from an earlier one is still mounted. So:
//  - `_connector` is read only through `connector()`, which hands out a
//    shared copy: every operation works on its own copy and no call ever runs
//    on a destroyed connection object;
//  - a sign-in works on a session of its own (`_signIn`: its connection
//    object, merged settings, address and profile; written only by the
//    thread that runs the sign-in, read by any under `_sessionMutex`) and
//    publishes it in place of the current one only when it has succeeded.
//    Until then the current session, and a volume mounted with it, go on
//    as they were: a wrong password, a mistyped address or a stalled server
//    never leave a mounted drive without a working session. A sign-in that
//    waits for a second factor or a device code keeps its session pending
//    until the code completes it or the next sign-in replaces it;
//  - the session state that a sign-in replaces (`_settings`, `_url`,
//    `_profile`, `_serverStatus`, `_pendingRmcCommands`, `_signIn`) is guarded by
//    `_sessionMutex`; readers on other threads take copies through the
//    accessors. Records, once published in these lists, are not modified;
//  - single flags and numbers read across threads are atomics;
//  - `_db`, `_activity`, `_productName`, `_customData`, `_mountPoint`, `_uid`, `_gid` and
//    the attached volume are set during construction and start-up only and
//    read-only afterwards.
//
// Lock order (take a lock only while holding locks listed above it):
//   the volume's path locks (Volume.h; may be held across web calls)
//   0. _notices' mutex (ServerNotices.h; held while a notice is told, which
//      reads the address under 1 and queues an activity line and an event)
//   1. _sessionMutex
//   2. _connectorMutex
//   the volume's own mutexes (Volume.h)
// Neither of 1-2 is ever held across a web call, a database call, a call into
// the volume, or uiPostEvent; the settings database and the connection
// object's upload table lock on their own and are always taken with none of
// the engine's locks held.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/engine/ServerNotices.h"
#include "client/engine/VolumeLink.h"
#include "connector/Record.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ActivityWriter;

namespace Quovan {
class QuovanConnector;
class FsDB;
}  // namespace Quovan

// The single-file cache limit when no valid one is set, in megabytes.
constexpr int32_t DEFAULT_MAX_DOWNLOAD_SIZE_MB = 30;
// The largest single-file cache limit accepted, in megabytes (1 TiB).
constexpr int64_t MAX_DOWNLOAD_SIZE_LIMIT_MB = 1024 * 1024;
// Chunk size of the log upload (the volume's uploads use larger chunks).
constexpr int64_t LOG_UPLOAD_CHUNK_SIZE = 20LL * 1024 * 1024;
// Chunk size of every upload the volume starts (30 MiB).
constexpr int64_t UPLOAD_CHUNK_SIZE = 31457280;
// The client's own version, compared with the update description's.
inline const std::string PX_CLIENT_VERSION = "17.3.0.37689";

class Pexoria {
 public:
  // ---- creation and start-up ------------------------------------------------
  // The process's engine, created on the first call (on the main thread,
  // during start-up). A constructor that throws leaves no engine behind.
  static Pexoria* Instance();

  // Runs the whole start-up: reads "config.xml" and "custom.xml" from the
  // working directory, opens the settings database and applies the defaults.
  Pexoria();
  ~Pexoria();
  Pexoria(const Pexoria&) = delete;
  Pexoria& operator=(const Pexoria&) = delete;

  void loadCustomData();
  // Opens the database and applies the defaults; false when the mount-point
  // folder could not be created.
  bool initialize();

  // ---- switches and settings accessors (main thread) ------------------------
  void setLockOnEdit(bool on);
  void setLockOnWriteRequired(bool on);
  bool getLockOnEdit() const;
  void setMuteMessages(bool on);
  bool getMuteMessages() const;
  void setOpenExplorerOnStartup(bool on);
  bool getOpenExplorerOnStartup() const;
  // Megabytes; 0 is "no limit". A value outside 0..MAX_DOWNLOAD_SIZE_LIMIT_MB
  // is refused and the default of 30 MB is used and stored instead.
  void setMaxDownloadSize(int32_t megabytes);
  int64_t getMaxDownloadSize() const;
  void setLanguage(const std::string& language);
  std::string getLanguage();
  Quovan::RecordList getServerSettings();
  // Stores the sign-in settings; false when they could not be stored (the
  // stored ones then stay as they were).
  bool setServerSettings(Quovan::RecordList& settings);
  // Stores the sign-in settings a window changed: each key of `changes`
  // replaces its stored value, every other stored value stays (the friendly
  // name, an untouched proxy). False when nothing could be stored.
  bool changeServerSettings(const Quovan::Record& changes);
  std::string getMountPoint() const;
  std::string getURL() const;
  std::string getProductName() const;
  bool isMounted() const;
  void setIsMounted(bool mounted);
  bool isConfigEmpty();
  bool doesAutoStartConfigExist() const;
  bool isAutoCheckForUpdatesEnabled() const;
  void quickCleanup();
  void unMountRemoteQuovan();

  // ---- guarded views of the session state (any thread) ----------------------
  // A shared copy of the current connection object (null before the first
  // sign-in); it stays valid while held even when a sign-in replaces it.
  std::shared_ptr<Quovan::QuovanConnector> connector() const;
  // The server answered "not signed in" / "session expired": the user is
  // told and the sign-in window is raised (once per connection object).
  void onSessionRejected();
  // What the connection's calls learn of the server's reachability (any
  // thread, at every call). A change is told once (ServerNotices.h: a flap
  // within a second is not told twice): an activity line and a
  // SERVER_REACHABILITY event (value 0: lost, 1: back; text: the address).
  // Only a loss after the server had been reached is told, and only a return
  // after a told loss: a server never reached is the sign-in's to report.
  void onServerReachability(bool reachable);
  // A call went without a byte for the no-progress limit: the server does
  // not answer. Told once like a loss (value SERVER_NOT_ANSWERING), and its
  // next answer once (SERVER_ANSWERS_AGAIN); a server already told as lost
  // is not told again.
  void onServerNotAnswering();
  // Tells the user a change of the server's state: an activity line and a
  // SERVER_REACHABILITY event (ServerNotices.h decides which and when).
  void tellServerState(ServerNotices::Notice notice);
  std::string getProfile() const;
  Quovan::RecordList getServerStatus() const;
  // The connection object of the sign-in in progress (or waiting for a
  // code); the current one when no sign-in is pending. Any thread.
  std::shared_ptr<Quovan::QuovanConnector> signInConnector() const;
  // Whether the latest sign-in was refused by the administrator's block or
  // wipe command (the shell then ends a session still mounted). Read once
  // that sign-in ended.
  bool blockedAtSignIn() const { return _blockedAtSignIn.load(); }
  // Whether that refusal came with the administrator's wipe: the shell then
  // carries it out (the drive unmounted first, the changes it discards named
  // in a box), as it does a wipe that arrives by the poll. Read once that
  // sign-in ended.
  bool wipeOrderedAtSignIn() const { return _wipeOrderedAtSignIn.load(); }
  Quovan::RecordList getSettings() const;
  bool isAuthenticated() const;

  // ---- cache ------------------------------------------------------------------
  using CacheWipe = ::CacheWipe;
  // The one wipe of the cache tree for every path that clears it (start-up,
  // before a mount, exit, another sign-in, the menu, an update, a failed
  // security code). What is moved to the recovery folder is told to the user.
  // A journal that cannot be read leaves the cache untouched (it may hold
  // changes nobody knows of). Main thread, or the shell's one task of the
  // cache's work (client/shell/ServerTasks.h: one wipe at a time, no
  // background send started meanwhile). Returns the recovery folder, empty
  // when nothing was moved there. `notCleared`, when given, is set to why the
  // cache (or part of it) is still there, empty when it was cleared: the
  // cache folder is another user's or a link, the journal cannot be read, an
  // unsent change could not be kept, or the tree could not be removed. (The
  // volume's wipe; without a volume nothing is cleared and `notCleared` says
  // so.)
  std::string clearCacheContents(CacheWipe how = CacheWipe::SendOrRecover, std::string* notCleared = nullptr);
  // The remote-management wipe: the administrator's decision, so unsent
  // changes are discarded on purpose; each discarded one is logged. Returns
  // why the cached data is still there (another user's folder or a link in
  // the cache's place, a removal that failed), empty when it is gone.
  // `discarded` receives the volume paths of the discarded changes.
  std::string discardCacheContents(const std::string& reason, std::vector<std::string>* discarded = nullptr);
  // The notice that names the changes a wipe discarded (at most
  // DISCARDED_NAMED_AT_MOST of them, then how many more; the log names
  // each), one line composed from a template; empty when there were none.
  static std::string discardedNotice(const std::vector<std::string>& discarded);
  static constexpr size_t DISCARDED_NAMED_AT_MOST = 10;
  // Empty while unsent changes can be recorded; otherwise why not, in words
  // for the user (the volume then refuses every change).
  std::string journalProblem() const;
  // Removes the cache tree (no questions asked; the two calls above decide).
  // Empty when it is gone, else why not.
  std::string deleteCache();
  // The recovery folder of the last wipe that kept something (empty: none).
  std::string lastRecoveredFolder() const;
  // Tells a change of the server's state held back after an earlier notice
  // (ServerNotices.h), empties the server-size cache and starts, on a worker
  // thread, sending
  // the unsent changes of this session whose files are not open; while the
  // server does not answer, that thread first asks it for its status, and
  // sends only once it answers (heartbeat; never blocks the calling thread).
  void tick();
  // Sends the journaled unsent changes of this session now, on the calling
  // thread. skipOpen: leave files with open handles to their release.
  // stopAtFirstFailure: give up on the rest after one failed upload (the
  // server is likely unreachable). lastTry: no retry follows a failure (the
  // caller keeps what is left elsewhere). Returns how many are still unsent.
  size_t sendUnsentChanges(bool skipOpen, bool stopAtFirstFailure, bool lastTry = false);
  // Waits for a running background send to end.
  void waitForUnsentRetry();
  // Lets every cached listing of the volume age out at once.
  void expireListings();
  // Gives back every lock the volume took (unmount and exit).
  void releaseAllLocks();

  // ---- activity log (any thread) -----------------------------------------------
  // Queues a line for the log and returns at once (ActivityWriter.h).
  void insertActivityMessage(const std::string& message, int type);
  // The log's lines, every one added before the call among them.
  void getActivityMessages(std::map<int, std::string>& messages);

  // ---- sign-in (the thread that runs it; one sign-in at a time) --------------------
  bool setupServerConnections(std::string& message);
  void doLoginFlow(std::string& message);
  void doDeviceAuthFlow(std::string& message);
  bool do2FA(const std::string& code, std::string& message);
  // Whether the sign-in in progress waits for a security code (false once
  // it was published, given up or replaced by one that does not).
  bool is2FARequired();
  bool isDevAuthCodeRequired();
  bool isSessionTimedOut();

  // ---- checks after sign-in --------------------------------------------------------
  void postAuthFlow(std::string& message);
  bool isCloud() const;
  bool isValidApiLevel() const;
  bool isRmcAwareServer() const;

  // ---- remote management, logs, updates, upload queue ------------------------------
  // (main thread; sendLogs, checkForUpdates and getRmcCommands: see Threads)
  void getUploadQueue(std::vector<std::string>& lines);
  void getRmcPayloadInfo(std::string& status, std::string& payload);
  // Pushed configuration: each known key is checked against what the
  // settings window could set (`languages`: those of the translations
  // archive) before it is applied and stored; other values are logged and
  // ignored.
  void applyConfig(const Quovan::RecordList& config, const std::set<std::string>& languages);
  void sendLogs(const std::string& remoteFolder);
  bool checkForUpdates(const std::string& updateUrl, std::string& downloadUrl);
  // The same; `failure` tells why no answer could be had (the description
  // could not be fetched or read), and stays empty when the check ran.
  bool checkForUpdates(const std::string& updateUrl, std::string& downloadUrl, std::string& failure);
  // The commands to execute: those the sign-in received and those fetched
  // now (a server call). The heartbeat's poll on a thread of its own, or the
  // sign-in's thread right after a sign-in (a poll does not start while a
  // sign-in runs; a sign-in may start while a poll's collection runs: each
  // kept command is handed out once, to whichever takes it first).
  void getRmcCommands(Quovan::RecordList& commands);

  // ---- the volume ------------------------------------------------------------------
  // The volume this engine serves (see VolumeLink.h): attached once, on the
  // main thread, before anything is mounted; null until then (an engine
  // without a volume wipes and sends nothing and says so).
  void attachVolume(std::unique_ptr<VolumeLink> volume);
  VolumeLink* volumeLink() const { return _volume.get(); }

  // The single-file cache limit in bytes (0: no limit), the owner the
  // volume reports, and the lock-on-edit switch (any thread).
  int64_t maxDownloadBytes() const { return _maxDownloadSize.load(); }
  uint32_t uid() const { return _uid; }
  uint32_t gid() const { return _gid; }

  // ---- the process's engine -----------------------------------------------------
  // Makes `engine` the process's engine (what Instance() returns and the
  // volume's entry points reach): for engines that tests and tools create
  // themselves. `withdrawInstance` clears it only while it still is `engine`.
  static void publishInstance(Pexoria* engine);
  static void withdrawInstance(Pexoria* engine);
  // Makes `connector` the current connection object, wired to this engine's
  // handlers (session rejected, reachability, silence, a kind of call
  // answering again) and to the download cap. A sign-in publishes its own
  // this way; tests set one of their own.
  void setConnector(std::shared_ptr<Quovan::QuovanConnector> connector);
  // The remote-management commands the sign-in received and the next
  // collection hands out (a copy).
  Quovan::RecordList pendingRmcCommands() const;

 private:
  // Tests: reaches the states no public call makes (an engine without a mount point).
  friend struct PexoriaTestAccess;

  void setServerStatus(Quovan::RecordList status);
  // Stores a switch as "1" or "0" in section "config".
  void storeSwitch(const std::string& key, bool on);
  // Refuses a sign-in after the server status arrived (see postAuthFlow).
  void refuseSignIn(const std::string& activity);
  // Makes the pending sign-in's session the current one, with the server
  // status and profile it learned (see postAuthFlow).
  void publishSignIn(Quovan::RecordList status, const std::string& profile);
  struct PendingSignIn;
  // Makes `signIn` the pending sign-in (the one before it is given up).
  void startPendingSignIn(PendingSignIn signIn);
  // A copy of the pending sign-in.
  PendingSignIn pendingSignIn() const;

  static std::atomic<Pexoria*> _instance;

  std::shared_ptr<Quovan::QuovanConnector> _connector PX_GUARDED_BY(_connectorMutex);  // read via connector()
  std::string _profile PX_GUARDED_BY(_sessionMutex);
  std::string _productName;  // construction only
  std::string _url PX_GUARDED_BY(_sessionMutex);
  std::shared_ptr<Quovan::FsDB> _db;  // construction only; the object locks itself
  // Writes the activity log's lines to `_db` off the calling thread
  // (construction only; the object locks itself).
  std::unique_ptr<ActivityWriter> _activity;
  std::atomic<bool> _lockOnEdit{false};
  std::atomic<bool> _muteMessages{false};
  std::atomic<bool> _openExplorerOnStartup{false};
  Quovan::RecordList _settings PX_GUARDED_BY(_sessionMutex);
  Quovan::RecordList _customData;  // construction only
  std::atomic<bool> _authenticated{false};
  Quovan::RecordList _pendingRmcCommands PX_GUARDED_BY(_sessionMutex);
  std::atomic<int64_t> _maxDownloadSize{0};  // bytes, 0 = no limit
  std::string _mountPoint;  // construction only
  uint32_t _uid = 0;  // construction only
  uint32_t _gid = 0;  // construction only
  std::atomic<bool> _mounted{false};
  Quovan::RecordList _serverStatus PX_GUARDED_BY(_sessionMutex);

  // The engine's locks (order: see the top of this file).
  mutable Platform::Mutex _sessionMutex;
  mutable Platform::Mutex _connectorMutex;

  // The session of the sign-in in progress (written by the thread that
  // runs the sign-in).
  struct PendingSignIn {
    std::shared_ptr<Quovan::QuovanConnector> connector;
    Quovan::RecordList settings;
    std::string url;
    std::string profile;
  };
  PendingSignIn _signIn PX_GUARDED_BY(_sessionMutex);
  std::atomic<bool> _blockedAtSignIn{false};
  std::atomic<bool> _wipeOrderedAtSignIn{false};
  // What the user is told of the server's reachability (one notice per
  // change of state). After the members it tells through: its timer thread
  // ends (after the volume) before any of them.
  ServerNotices _notices{[this](ServerNotices::Notice notice) { tellServerState(notice); }};
  // The volume attached to this engine (see attachVolume); destroyed first.
  std::unique_ptr<VolumeLink> _volume;
};
