// This class spans two layers: the engine's flows are defined in
// client/engine/; the volume's file-system operations, declared here too, are
// defined in client/volume/, the layer above, and the engine never calls them.
//
// The drive engine: the one object of the process that holds the client's
// state. Start-up (configuration and custom-data files, settings database and
// its defaults), the switches with their write-through to the database, the
// sign-in flows and server checks, remote management (payload, commands at
// sign-in, command collection, pushed configuration, log upload), the update
// check, the cache clearing, the activity log and the upload-queue view live
// here; the volume's file-system operations are further members of this class
// (their own source files) and use the members below directly.
//
// Design. `Pexoria::Instance` creates the process's engine on first use and
// never destroys it. Tests construct engines of their own: the constructor
// reads "config.xml" and "custom.xml" from the working directory and the
// database and cache from the per-user application folder, so a test that
// points HOME / XDG_* at a temp folder and changes into one gets a fresh,
// isolated engine.
//
// Threads. Start-up, sign-in, remote management, the log upload, the update
// check and the switches run on the main thread; the volume's operations run
// on FUSE worker threads at the same time, and a new sign-in may replace the
// connection object while a volume from an earlier one is still mounted. So:
//  - `_connector` is read only through `connector()`, which hands out a
//    shared copy: every operation works on its own copy and no call ever runs
//    on a destroyed connection object;
//  - a sign-in works on a session of its own (`_signIn`: its connection
//    object, merged settings, address and profile; main thread only) and
//    publishes it in place of the current one only when it has succeeded.
//    Until then the current session, and a volume mounted with it, go on
//    as they were: a wrong password, a mistyped address or a stalled server
//    never leave a mounted drive without a working session. A sign-in that
//    waits for a second factor or a device code keeps its session pending
//    until the code completes it or the next sign-in replaces it;
//  - the session state that a sign-in replaces (`_settings`, `_url`,
//    `_profile`, `_serverStatus`, `_pendingRmcCommands`) is guarded by
//    `_sessionMutex`; readers on other threads take copies through the
//    accessors. Records, once published in these lists, are not modified;
//  - the volume's shared file state has mutexes of its own (below);
//  - single flags and numbers read across threads are atomics;
//  - `_db`, `_productName`, `_customData`, `_mountPoint`, `_uid`, `_gid` are
//    set during construction only and read-only afterwards.
//
// Lock order (take a lock only while holding locks listed above it):
//   0a. a path lock of _uploadLocks (one upload of a copy at a time; a
//       rename or removal of a file takes it too, at most two together)
//   0. a path lock of _cacheLocks (volume operations; at most two, taken
//      together by PathLockTable::lockPair; may be held across web calls)
//   1. _sessionMutex
//   2. _connectorMutex
//   3. _listingCacheMutex
//   4. _fileStateMutex
//   5. _sizeCacheMutex
// None of 1-5 is ever held across a web call, a database call, a file-system
// call on the cache, or uiPostEvent; the settings database and the connection
// object's upload table lock on their own and are always taken with none of
// the engine's locks held.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/model/PathLocks.h"
#include "client/model/PxPath.h"
#include "client/model/UnsentJournal.h"
#include "connector/Record.h"
#include "platform/FuseExtensions.h"

#include <Poco/Mutex.h>

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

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
  // A version of a server file as the server reports it: size in bytes and
  // modification time in seconds since 1970 (-1: not known).
  struct ServerVersion {
    int64_t size = -1;
    int64_t mtime = -1;
    bool known() const { return size >= 0 && mtime >= 0; }
    bool operator==(const ServerVersion& o) const { return size == o.size && mtime == o.mtime; }
    bool operator!=(const ServerVersion& o) const { return !(*this == o); }
  };
  // One entry of a cached folder listing, kept compactly: only the fields
  // the volume reads, as the server sent them (a full record costs several
  // KiB; a folder of 100,000 entries is listed in a few hundred MiB less).
  struct ListedEntry {
    std::string path;           // NFC server path
    // The name as the server spells it, when that is not the NFC name the
    // entry is kept under (empty otherwise): every server call about the
    // entry uses it (PxPath).
    std::string serverName;
    std::string fullsize;       // "fullsize" text
    std::string modifiedepoch;  // "modifiedepoch" text
    enum class Type : unsigned char { None, Dir, File } type = Type::None;
    bool hasSize = false, hasEpoch = false;
    // Listed by Readdir but not known to attributes and lookups (a server
    // path hidden when the listing was taken).
    bool hidden = false;
    static ListedEntry fromRecord(const Quovan::Record& record);
    // The record the other operations read: name, path, type, size, time.
    Quovan::Record toRecord(const std::string& name) const;
    // The listed size and time (each -1 when missing or not a number >= 0).
    ServerVersion version() const;
  };
  // Listing cache: folder path -> (NFC entry name -> entry), with the time
  // the listing was asked for.
  struct FolderListing {
    std::map<std::string, ListedEntry> entries;
    std::chrono::steady_clock::time_point fetched;
    void put(const std::string& name, const Quovan::Record& record) { entries[name] = ListedEntry::fromRecord(record); }
  };
  using ListingCache = std::map<std::string, std::shared_ptr<FolderListing>>;
  // How long a folder's listing answers listings, attributes and lookups
  // before the server is asked again (also the kernel's attribute and entry
  // time-outs, see the mount options).
  static constexpr int LISTING_FRESHNESS_SECONDS = 10;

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
  // thread, at every call). A change is told once: an activity line and a
  // SERVER_REACHABILITY event (value 0: lost, 1: back; text: the address).
  // Only a loss after the server had been reached is told, and only a return
  // after a told loss: a server never reached is the sign-in's to report.
  void onServerReachability(bool reachable);
  // A call went without a byte for the no-progress limit: the server does
  // not answer. Told once like a loss (value SERVER_NOT_ANSWERING), and its
  // next answer once (SERVER_ANSWERS_AGAIN); a server already told as lost
  // is not told again.
  void onServerNotAnswering();
  std::string getProfile() const;
  Quovan::RecordList getServerStatus() const;
  // The connection object of the sign-in in progress (or waiting for a
  // code); the current one when no sign-in is pending. Main thread.
  std::shared_ptr<Quovan::QuovanConnector> signInConnector() const;
  // Whether the latest sign-in was refused by the administrator's block or
  // wipe command (the shell then ends a session still mounted). Main thread.
  bool blockedAtSignIn() const { return _blockedAtSignIn; }
  Quovan::RecordList getSettings() const;
  bool isAuthenticated() const;

  // ---- cache ------------------------------------------------------------------
  // How a wipe of the cache tree treats the copies that hold unsent changes
  // (the journal's entries). Whatever the way, such a copy is never deleted.
  enum class CacheWipe {
    // Start-up and exit: they stay where they are, with their entries, and
    // nothing is sent (the volume shows them after the next start; the next
    // sign-in to their server and profile sends them).
    KeepUnsent,
    // Before a mount, after a sign-in: those of this session's server and
    // profile are sent, and stay in place when they cannot be; those of
    // another server or profile go to the recovery folder.
    SessionStart,
    // The menu, the remote block command and the other clears: sent when this
    // session is theirs, else moved to the recovery folder.
    SendOrRecover,
  };
  // The one wipe of the cache tree for every path that clears it (start-up,
  // before a mount, exit, another sign-in, the menu, an update, a failed
  // security code). What is moved to the recovery folder is told to the user.
  // A journal that cannot be read leaves the cache untouched (it may hold
  // changes nobody knows of). Main thread. Returns the recovery folder, empty
  // when nothing was moved there. `notCleared`, when given, is set to why the
  // cache (or part of it) is still there, empty when it was cleared: the
  // cache folder is another user's or a link, the journal cannot be read, an
  // unsent change could not be kept, or the tree could not be removed. (With
  // the volume's write-back, in client/volume/CacheClearing.cpp.)
  std::string clearCacheContents(CacheWipe how = CacheWipe::SendOrRecover, std::string* notCleared = nullptr);
  // The remote-management wipe: the administrator's decision, so unsent
  // changes are discarded on purpose; each discarded one is logged. Returns
  // why the cached data is still there (another user's folder or a link in
  // the cache's place, a removal that failed), empty when it is gone.
  std::string discardCacheContents(const std::string& reason);
  // Empty while unsent changes can be recorded; otherwise why not, in words
  // for the user (the volume then refuses every change).
  std::string journalProblem() const;
  // Removes the cache tree (no questions asked; the two calls above decide).
  // Empty when it is gone, else why not.
  std::string deleteCache();
  // The recovery folder of the last wipe that kept something (empty: none).
  std::string lastRecoveredFolder() const;
  // Empties the server-size cache and starts, on a worker thread, sending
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

  // ---- activity log (any thread) -----------------------------------------------
  void insertActivityMessage(const std::string& message, int type);
  void getActivityMessages(std::map<int, std::string>& messages);

  // ---- sign-in (main thread) -----------------------------------------------------
  bool setupServerConnections(std::string& message);
  void doLoginFlow(std::string& message);
  void doDeviceAuthFlow(std::string& message);
  bool do2FA(const std::string& code, std::string& message);
  bool is2FARequired();
  bool isDevAuthCodeRequired();
  bool isSessionTimedOut();

  // ---- checks after sign-in --------------------------------------------------------
  void postAuthFlow(std::string& message);
  bool isCloud() const;
  bool isValidApiLevel() const;
  bool isRmcAwareServer() const;

  // ---- remote management, logs, updates, upload queue (main thread) -------------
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
  void getRmcCommands(Quovan::RecordList& commands);

  // ---- volume: listings, attributes, extended attributes --------------------
  // File-system operations (FUSE worker threads). Each returns 0 (or a
  // count) or a negative errno value. The listing cache is read and written
  // only under _listingCacheMutex; a stored record is copied out, never
  // referenced outside the lock.
  // The PxPath of a volume path for the current profile and server address.
  PxPath makePxPath(const std::string& volumePath) const;
  int Getattr(const char* path, struct stat* out);
  int Readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi);
  // Lists one server folder and replaces the listing cache's map of the
  // local folder; false leaves the cache unchanged and fills err.
  bool getFileList(const std::string& localFolder, const std::string& remoteFolder, Quovan::RecordList& entries,
                   Quovan::RecordList& meta, std::string& err);
  // The same without handing the records out (they are never all held).
  bool refreshListing(const std::string& localFolder, const std::string& remoteFolder, std::string& err);
  // A copy of one listed entry's record; false when the folder was never
  // listed or has no such name (or the name is hidden).
  bool getListedEntry(const std::string& localFolder, const std::string& name, Quovan::Record& out) const;
  // The same entry's listed version (see ListedEntry::version).
  bool getListedVersion(const std::string& localFolder, const std::string& name, ServerVersion& out) const;
  // Makes sure the folder has a listing younger than the freshness period,
  // listing it when it has none or its listing aged out. False when the
  // server could not list it now, or its listing failed within the
  // freshness period (it is not asked again meanwhile): an older listing, if
  // any, stays and still answers for the names it holds.
  bool ensureFreshListing(const std::string& localFolder, const std::string& remoteFolder);
  // Records what an upload stored: the entry's size and time in the cached
  // listing of its folder (added when missing), without a new listing. A
  // part of the version that is not known reads as 0 bytes / now.
  void noteUploadedEntry(const std::string& localFolder, const std::string& name, const std::string& remotePath,
                         const ServerVersion& version);
  // Lets every cached listing age out at once (the next use lists again).
  void expireListings();
  // Changes one field of a listed entry's record in place; false when there
  // is no such entry.
  bool setListedField(const std::string& localFolder, const std::string& name, const std::string& key,
                      const std::string& value);
  int Statfs(const char* path, struct statvfs* out);
  int Getxtimes(const char* path, struct timespec* bkuptime, struct timespec* crtime);
  int Opendir(const char* path, struct fuse_file_info* fi);
  int Releasedir(const char* path, struct fuse_file_info* fi);
  int Fsyncdir(const char* path, int datasync, struct fuse_file_info* fi);
  int Access(const char* path, int mask);
  void* Init(struct fuse_conn_info* conn);
  int Readlink(const char* path, char* buf, size_t size);
  int Mknod(const char* path, mode_t mode, dev_t dev);
  int Symlink(const char* from, const char* to);
  int Link(const char* from, const char* to);
  int Chmod(const char* path, mode_t mode);
  int Chown(const char* path, uid_t uid, gid_t gid);
  int Utime(const char* path, struct utimbuf* times);
  int Flush(const char* path, struct fuse_file_info* fi);
  int Fsync(const char* path, int datasync, struct fuse_file_info* fi);
  void setRootDir(const char* dir);
  // Extended attributes live on the cache copy only.
  int Setxattr(const char* path, const char* name, const char* value, size_t size, int position);
  int Getxattr(const char* path, const char* name, char* value, size_t size, int position);
  int Listxattr(const char* path, char* list, size_t size);
  int Removexattr(const char* path, const char* name);

  // ---- volume: content cache, write-back, create/delete, rename -------------
  int Open(const char* path, struct fuse_file_info* fi);
  int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi);
  int Write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi);
  int Truncate(const char* path, off_t size);
  int Ftruncate(const char* path, off_t size, struct fuse_file_info* fi);
  int SetAttr_x(const char* path, struct setattr_x* attr);
  int Release(const char* path, struct fuse_file_info* fi);
  int CreateFile(const char* path, mode_t mode, struct fuse_file_info* fi);
  int Mkdir(const char* path, mode_t mode);
  int Unlink(const char* path);
  int Rmdir(const char* path);
  int Rename(const char* from, const char* to);
  // The rename of a local-only entry to a server name (its content goes to
  // the server); the path locks of both names are held by the caller.
  int renameToServerName(const PxPath& oldEntry, const PxPath& newEntry, const char* from, const char* to);
  // Makes the cache copy of a server file present and current; false when
  // the caller may not use it. A copy holding unsent writes is kept as it is.
  bool cacheFile(const std::string& remoteName, const std::string& localParent, const std::string& remotePath,
                 const std::string& cachePath);
  // The same with the reason: 0; -EFBIG over the single-file limit; -EIO
  // when the copy cannot be made current (a copy that exists is kept).
  int makeCopyCurrent(const std::string& remoteName, const std::string& localParent, const std::string& remotePath,
                      const std::string& cachePath);
  // Sends a local-only folder's content to the server folder of its new name.
  int uploadLocalFolderContent(const PxPath& folder);
  // Office lock files ("~$" + a document's name).
  bool isOfficeLockFile(const std::string& name);
  bool lockOfficeFile(const PxPath& lockFile);
  void unlockOfficeFile(const PxPath& lockFile);
  bool doesOfficeLockFileExist(const PxPath& document);
  // The server path of the document a lock file stands for (empty: none).
  std::string officeLockDocument(const PxPath& lockFile);
  // Gives back the automatic lock of a file at its last release, unless an
  // Office lock file still holds the document.
  void releaseAutomaticLock(const std::string& volumePath, const std::string& remotePath);
  // Gives back every lock the volume took (unmount and exit).
  void releaseAllLocks();

  // ---- data members ----------------------------------------------------------------
  static std::atomic<Pexoria*> _instance;

  // Volume state shared by FUSE worker threads.
  ListingCache _listingCache PX_GUARDED_BY(_listingCacheMutex);
  // Folders whose last listing failed (not by an interrupt), with the time
  // it failed: a failure is remembered for the freshness period like a
  // listing (local folder key as in _listingCache). A new connection, and
  // the server's first answer after it did not answer, forget them; a
  // listing that trickled (the server sent, but too slowly) is remembered
  // for TRICKLED_LISTING_SECONDS whatever else the server answers.
  struct FailedListing {
    std::chrono::steady_clock::time_point at;
    bool trickled = false;
  };
  static constexpr int TRICKLED_LISTING_SECONDS = 60;
  std::map<std::string, FailedListing> _failedListings PX_GUARDED_BY(_listingCacheMutex);
  // Set once a listing held a name that the server spells other than in NFC:
  // until then no path needs its server spelling looked up.
  std::atomic<bool> _spelledApart{false};
  const char* _rootDir = nullptr;  // unused
  std::shared_ptr<Quovan::QuovanConnector> _connector PX_GUARDED_BY(_connectorMutex);  // read via connector()
  std::string _profile PX_GUARDED_BY(_sessionMutex);
  std::string _productName;  // construction only
  std::string _url PX_GUARDED_BY(_sessionMutex);
  std::shared_ptr<Quovan::FsDB> _db;  // construction only; the object locks itself
  std::set<std::string> _modifiedFiles PX_GUARDED_BY(_fileStateMutex);
  std::atomic<bool> _lockOnEdit{false};
  std::atomic<bool> _muteMessages{false};
  std::atomic<bool> _openExplorerOnStartup{false};
  Quovan::RecordList _settings PX_GUARDED_BY(_sessionMutex);
  Quovan::RecordList _customData;  // construction only
  std::atomic<bool> _authenticated{false};
  Quovan::RecordList _pendingRmcCommands PX_GUARDED_BY(_sessionMutex);
  // The sign-in's command exchange failed: the collection that follows it
  // asks the server no second time (one bounded wait per sign-in).
  std::atomic<bool> _rmcFetchFailedAtSignIn{false};
  std::set<std::string> _lockedFiles PX_GUARDED_BY(_fileStateMutex);
  std::atomic<int64_t> _maxDownloadSize{0};  // bytes, 0 = no limit
  std::string _mountPoint;  // construction only
  uint32_t _uid = 0;  // construction only
  uint32_t _gid = 0;  // construction only
  std::atomic<bool> _mounted{false};
  // Server reachability: 0 not known yet, 1 reached, 2 lost and told,
  // 3 lost before it was ever reached (not told), 4 not answering and told,
  // 5 not answering before it was ever reached (not told).
  std::atomic<int> _reachability{0};
  std::set<std::string> _hiddenFiles PX_GUARDED_BY(_fileStateMutex);
  // The server's version of a file as last learned (file information, or
  // what an upload stored): server path -> version. Emptied by the heartbeat.
  std::map<std::string, ServerVersion> _sizeCache PX_GUARDED_BY(_sizeCacheMutex);
  Platform::Mutex _sizeCacheMutex;
  std::map<std::string, int32_t> _openCounts PX_GUARDED_BY(_sizeCacheMutex);
  std::string _lastOpenedDocx PX_GUARDED_BY(_fileStateMutex);
  // Office lock files and the documents they lock: cache path of the lock
  // file -> server path of the document locked for it.
  std::map<std::string, std::string> _officeLockedFiles PX_GUARDED_BY(_fileStateMutex);
  Quovan::RecordList _serverStatus PX_GUARDED_BY(_sessionMutex);
  // Cache copies holding writes the server has not received: cache path ->
  // write generation (see client/volume/VolumeOps.h).
  std::map<std::string, uint64_t> _unsentWrites PX_GUARDED_BY(_fileStateMutex);
  // The write generation of each copy whose upload the user was told of: a
  // change is announced once, however many attempts its upload takes.
  std::map<std::string, uint64_t> _announcedUploads PX_GUARDED_BY(_fileStateMutex);
  // Downloads refused for their size that the user was told of: server path
  // and the limit then (told once per file and limit).
  std::set<std::string> _toldTooLarge PX_GUARDED_BY(_fileStateMutex);
  // What the kernel's page cache may hold of a cache copy: the copy's
  // identity (file, size, time) when a handle last opened it. An open that
  // finds the copy unchanged lets the kernel keep the pages it has.
  struct CopyIdentity {
    uint64_t device = 0, inode = 0;
    int64_t size = -1, mtimeNs = -1;
    bool operator==(const CopyIdentity& o) const {
      return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs;
    }
  };
  std::map<std::string, CopyIdentity> _pageCachedCopies PX_GUARDED_BY(_fileStateMutex);
  // The server's version each cache copy was fetched as or last sent as (its
  // base): cache path -> version. A copy whose base differs from the server's
  // version is stale, and its changes may not replace the server's file.
  std::map<std::string, ServerVersion> _copyBases PX_GUARDED_BY(_fileStateMutex);
  // The version each open handle of a server file was opened on: handle
  // descriptor -> (cache path, the copy's base then). A newer version fetched
  // by a later open does not become the base of an older handle's writes
  // (see client/volume/ContentCache.cpp).
  std::map<int, std::pair<std::string, ServerVersion>> _handleBases PX_GUARDED_BY(_fileStateMutex);
  // Copies replaced by a newer version of the server's file: cache path ->
  // when. For as long as the kernel may still hold the attributes of the old
  // version, handles of such a copy bypass the kernel's page cache.
  std::map<std::string, std::chrono::steady_clock::time_point> _refreshedCopies PX_GUARDED_BY(_fileStateMutex);
  // The same copies on disk, so that they outlive the process (any thread;
  // locks itself, a leaf). Created by the constructor.
  std::unique_ptr<UnsentJournal> _journal;
  // Uploads that failed and wait for their retry: server path -> reason
  // (shown in the upload-queue view).
  std::map<std::string, std::string> _failedUploads PX_GUARDED_BY(_fileStateMutex);
  // Server paths of unsent changes whose file (or folder) someone else
  // removed on the server, once the user was told; until the change is sent
  // its retries do not tell again.
  std::set<std::string> _toldRemoved PX_GUARDED_BY(_fileStateMutex);
  // Serialises the uploads of one cache copy (taken before _cacheLocks'
  // lock of the same path; may be held across web calls). A rename or
  // removal of a file takes it as well, so that an upload of the copy that
  // is already sending ends before the name changes on the server, and one
  // that starts later finds the copy's marks moved or gone.
  PathLockTable _uploadLocks;
  // The heartbeat's background send (started and joined on the main thread).
  std::thread _retryThread;
  std::atomic<bool> _retryRunning{false};
  // Asks a running background send to start no further upload (the wipes at
  // exit and start-up keep what is left in place).
  std::atomic<bool> _stopUnsentRetry{false};
  std::string _lastRecoveredFolder PX_GUARDED_BY(_fileStateMutex);
  // Per-cache-path exclusion of the volume's operations (taken before any
  // of the mutexes below; see client/model/PathLocks.h).
  PathLockTable _cacheLocks;

  // The engine's further locks (order: see the top of this file).
  mutable Platform::Mutex _sessionMutex;
  mutable Platform::Mutex _connectorMutex;
  mutable Platform::Mutex _listingCacheMutex;
  mutable Platform::Mutex _fileStateMutex;

 private:
  // clearCacheContents, with why the cache is still there (empty: cleared).
  std::string clearCache(CacheWipe how, std::string& notCleared);
  // Lists a server folder into the listing cache, entry by entry; the full
  // records go to `keep` when given.
  bool listFolder(const std::string& localFolder, const std::string& remoteFolder, Quovan::RecordList* keep,
                  Quovan::RecordList& meta, std::string& err);
  void setConnector(std::shared_ptr<Quovan::QuovanConnector> connector);
  // ensureFreshListing, with the reason when it fails.
  bool freshListing(const std::string& localFolder, const std::string& remoteFolder, std::string& err);
  void setServerStatus(Quovan::RecordList status);
  // Stores a switch as "1" or "0" in section "config".
  void storeSwitch(const std::string& key, bool on);
  // Refuses a sign-in after the server status arrived (see postAuthFlow).
  void refuseSignIn(const std::string& activity);
  // Makes the pending sign-in's session the current one, with the server
  // status and profile it learned (see postAuthFlow).
  void publishSignIn(Quovan::RecordList status, const std::string& profile);

  // The session of the sign-in in progress (main thread only).
  struct PendingSignIn {
    std::shared_ptr<Quovan::QuovanConnector> connector;
    Quovan::RecordList settings;
    std::string url;
    std::string profile;
  };
  PendingSignIn _signIn;
  bool _blockedAtSignIn = false;
};
