// The volume: the file-system operations of the mounted drive and the state
// they share, an object of its own that the engine holds (through the
// interface it declares, client/engine/VolumeLink.h) and reaches nothing of.
//
// Design. The state is split into parts, each with its own header: the
// cached listings (ListingTable.h), the state per cache copy and file
// (FileStateTable.h), the gate through which every change goes to the server
// and which owns what decides whether it may replace a server file
// (UploadGate.h), the journal of unsent changes (client/model/UnsentJournal.h),
// and the path locks below. The operations are members; the helpers they
// share (VolumeOps.h, ServerSend.h, PinnedHandles.h) take the volume and
// reach its parts through the accessors below, which only the volume's own
// code uses. The engine's session (connection object,
// profile, address, switches) is read through the engine.
// `Volume::attach` creates the volume of an engine and hands it over; the
// FUSE entry points (EntryPoints.h) reach the volume of the process's engine.
//
// Threads. The operations run on FUSE worker threads (a release that
// uploads on a thread of its own, see ReleaseRunner.h), the heartbeat's send on
// a thread of its own (started and joined on the main thread), the wipes on
// the main thread, all at once.
//
// Lock order (take a lock only while holding locks listed above it):
//   0a. a path lock of uploadLocks() (one upload of a copy at a time; a
//       rename or removal of a file takes it too, at most two together)
//   0. a path lock of cacheLocks() (volume operations; at most two, taken
//      together by PathLockTable::lockPair; may be held across web calls)
//   1. the engine's session and connection mutexes (Engine.h)
//   2. the listings' mutex (ListingTable.h)
//   3. the file state's mutex (FileStateTable.h)
//   4. gate()'s own mutex (UploadGate.h)
//   5. the file state's mutex of server versions and open counts
// The waits for listings (ListingWaits.h) lock themselves (a leaf, but for
// the call clocks' registry).
// None of 1-5 is ever held across a web call, a database call, a file-system
// call on the cache, or uiPostEvent; the journal and the release runner
// lock themselves (leaves). A rename or removal waits for the releases
// running at or below its paths before it takes any of these.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/engine/Engine.h"
#include "client/engine/VolumeLink.h"
#include "client/model/PathLocks.h"
#include "client/model/PxPath.h"
#include "client/model/UnsentJournal.h"
#include "client/volume/FileStateTable.h"
#include "client/volume/ListingTable.h"
#include "client/volume/ListingWaits.h"
#include "client/volume/ReleaseRunner.h"
#include "client/volume/ServerVersion.h"
#include "client/volume/UploadGate.h"
#include "connector/Record.h"
#include "platform/FuseExtensions.h"

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quovan {
class QuovanConnector;
}

namespace PxVolume {

class Volume final : public VolumeLink {
 public:
  // Opens the journal of unsent changes and knows the changes an earlier run
  // could not send again at once: the freshness check keeps their copies,
  // the volume shows them, and the next sign-in to their server and profile
  // sends them. A list that cannot be read does not stop the start: the
  // volume refuses changes meanwhile and the shell tells the user
  // (journalProblem).
  explicit Volume(Pexoria& engine);
  ~Volume() override;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Creates the volume of `engine` and attaches it (main thread, before
  // anything is mounted, once per engine: a second call throws); the engine
  // owns it.
  static Volume& attach(Pexoria& engine);
  // The volume attached to `engine` (attach must have been called).
  static Volume& of(Pexoria& engine);

  Pexoria& engine() const { return _engine; }
  // The engine's session, as the operations read it.
  std::shared_ptr<Quovan::QuovanConnector> connector() const { return _engine.connector(); }
  std::string getProfile() const { return _engine.getProfile(); }
  std::string getURL() const { return _engine.getURL(); }
  void insertActivityMessage(const std::string& message, int type) { _engine.insertActivityMessage(message, type); }

  // ---- the engine's calls (VolumeLink) -----------------------------------------
  std::string clearCacheContents(CacheWipe how, std::string& notCleared) override;
  std::vector<std::string> discardUnsentChanges(const std::string& reason) override;
  void forgetCopies() override;
  std::string journalProblem() const override;
  std::string lastRecoveredFolder() const override;
  void tick() override;
  size_t sendUnsentChanges(bool skipOpen, bool stopAtFirstFailure, bool lastTry = false) override;
  void waitForUnsentRetry() override;
  // Lets every cached listing age out at once (the next use lists again).
  void expireListings() override;
  void forgetFailedListings(bool keepTrickled) override;
  // Gives back every lock the volume took (unmount and exit).
  void releaseAllLocks() override;
  std::map<std::string, std::string> failedUploads() const override;
  std::vector<std::string> unsentChanges() const override;

  // ---- volume: listings, attributes, extended attributes --------------------
  // File-system operations (FUSE worker threads). Each returns 0 (or a
  // count) or a negative errno value. The listing cache is read and written
  // only under the listings' mutex; a stored record is copied out, never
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
  // Whether asking for the folder's listing now would fail or only wait:
  // listings do not answer (or not the folder's: one whose listing
  // trickled is judged alone), or the folder's failed within its period.
  bool listingFails(const std::string& localFolder, const std::string& remoteFolder) const;
  // A folder this client just made on the server: its listing, empty, is
  // known (unless one is held already).
  void noteMadeFolder(const std::string& localFolder);
  // Records what an upload stored: the entry's size and time in the cached
  // listing of its folder (added when missing), without a new listing. A
  // part of the version that is not known reads as 0 bytes / now.
  void noteUploadedEntry(const std::string& localFolder, const std::string& name, const std::string& remotePath,
                         const ServerVersion& version);
  // This client's own changes, once the server confirmed them (OwnChanges.cpp,
  // ListingTable.h): the cached listing of the folder shows them at
  // once, whatever a later listing that fails or was asked before brings.
  // A name removed; a folder's cached listings (its own and those below it)
  // go with it.
  void noteOwnRemoval(const std::string& localFolder, const std::string& name);
  // A name made or stored with `entry` (a folder made: nothing cached below
  // its name stands).
  void noteOwnEntry(const std::string& localFolder, const std::string& name, const ListedEntry& entry);
  // A name renamed (moved) to another, `newRemotePath` on the server; the
  // cached listings at and below both names go.
  void noteOwnRename(const std::string& oldFolder, const std::string& oldName, const std::string& newFolder,
                     const std::string& newName, const std::string& newRemotePath);
  // Whether this client's newest own change of the name was its removal.
  bool removedHere(const std::string& localFolder, const std::string& name) const;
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
  // Sets the copy's access and modification times (UTIME_NOW, UTIME_OMIT as
  // utimensat takes them); a name without a copy keeps the server's.
  int Utimens(const char* path, const struct timespec times[2]);
  int Flush(const char* path, struct fuse_file_info* fi);
  int Fsync(const char* path, int datasync, struct fuse_file_info* fi);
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
  // A handle's release: closeReleased, then sendReleased.
  int Release(const char* path, struct fuse_file_info* fi);
  // Closes a released handle's descriptor and counts it closed (its send
  // may run later, see ReleaseRunner.h).
  void closeReleased(const char* path, struct fuse_file_info* fi);
  // The mount thread, once FUSE's loop has returned (its threads joined):
  // the handles the kernel never released (a loop ended by force, its
  // connection aborted) are gone with it, so they count as closed, their
  // descriptors are closed and no version stays pinned for them. Their
  // writes are in the copies and the journal; the heartbeat's send and the
  // next mount's treat them as any unsent change of a file not open.
  void loopEnded();
  // What a release does once its handle is closed: uploads a changed copy
  // (`send`; else leaves that to the send queued or running for the file)
  // and gives back the automatic lock of a file the server holds as sent.
  int sendReleased(const char* path, bool send);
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
  // What a folder's upload made on the server: a server path and, for a
  // file, its cache copy and the version sent.
  struct MadeOnServer {
    std::string remotePath;
    std::string cachePath;  // empty: a folder
    ServerVersion sent;
  };
  // Sends a local-only folder's content to the server folder of its new
  // name; what it made there is added to `made`, in the order made.
  int uploadLocalFolderContent(const PxPath& folder, std::vector<MadeOnServer>& made);
  // Office lock files ("~$" + a document's name).
  bool isOfficeLockFile(const std::string& name);
  // 0 when the editor may go on (the document locked, locking off, or no
  // such document on the server); -EACCES when the server refused the lock,
  // -EIO when its answer did not come, -EINTR when interrupted.
  int lockOfficeFile(const PxPath& lockFile);
  void unlockOfficeFile(const PxPath& lockFile);
  bool doesOfficeLockFileExist(const PxPath& document);
  // The server path of the document a lock file stands for (empty: none).
  std::string officeLockDocument(const PxPath& lockFile);
  // Gives back the automatic lock of a file at its last release, unless an
  // Office lock file still holds the document.
  void releaseAutomaticLock(const std::string& volumePath, const std::string& remotePath);

  // ---- locks on server files (ServerLocks.cpp) ------------------------------
  // Held: the server holds the lock for this client; Refused: it said no
  // (its reason in the connector's last error); Unknown: no answer came.
  enum class LockAnswer { Held, Refused, Unknown };
  // Asks the server for the lock of `remotePath` (automatic locking on edit,
  // an Office lock file, a rename). An answer that does not come (cut short,
  // a web page, none in time) is asked for once more, as the server grants
  // again a lock this client holds; when that one does not come either, the
  // lock may be held all the same and is left to give up
  // (FileStateTable::noteLockToGiveUp). A lock held that was left to give
  // up is no longer: its new reason gives it back.
  LockAnswer takeServerLock(const std::string& remotePath);
  // Gives back the lock of `remotePath`, whose reason here ended (its record
  // was dropped); true when the server gave it back. One whose answer does
  // not come is left to give up, and the user is told once; one the server
  // refuses is forgotten, and the user told why.
  bool giveBackServerLock(const std::string& remotePath);
  // The heartbeat: gives back the locks left to give up, but those held
  // again meanwhile (each under its server-lock key, serverLockKey).
  void giveUpLeftLocks();
  // Waits for the server-lock key of `remotePath` (serverLockKey), whose
  // holder may be making its web call: within the program call's budget,
  // or, outside one (a release, the heartbeat), one call limit of its own,
  // and until the request is interrupted. Not held: the wait gave up, the
  // holder's call goes on.
  PathLockTable::Guard waitForServerLockKey(const std::string& remotePath);
  // A lock whose reason here ended while its key was busy: the heartbeat
  // gives it back (under the key), unless it is held again meanwhile.
  void leaveLockToGiveUp(const std::string& remotePath);

  // ---- what tests ask of the volume's state ----------------------------------
  // Whether the copy at `cachePath` holds writes the server has not
  // received, and whether a release of the volume path uploads (a handle
  // wrote it, or its copy holds writes an earlier upload did not send).
  bool holdsUnsentWrites(const std::string& cachePath);
  bool markedForUpload(const std::string& volumePath);
  // No copy holds unsent writes and no path is marked for upload.
  bool holdsNoUnsentChange();
  // How many operations hold or wait for the path lock of `cachePath`.
  size_t pathLockUsers(const std::string& cachePath);
  // How many operations wait for a path lock.
  size_t pathLockWaiters();
  // The server's version of a file as last learned (false: none kept).
  bool knownServerVersion(const std::string& remotePath, ServerVersion& out);
  void setKnownServerVersion(const std::string& remotePath, const ServerVersion& version);
  // Puts a folder's listing in place as if the server had listed it now.
  void putListing(const std::string& localFolder, std::shared_ptr<FolderListing> listing);
  // The server paths of files hidden from the volume.
  void hideServerPath(const std::string& remotePath);

  // ---- the volume's parts, for its own operations and helpers ---------------
  ListingTable& listings() const { return _listings; }
  FileStateTable& files() const { return _files; }
  UploadGate& gate() const { return _gate; }
  ReleaseRunner& releases() const { return _releases; }
  UnsentJournal& journal() const { return *_journal; }
  PathLockTable& cacheLocks() const { return _cacheLocks; }
  PathLockTable& uploadLocks() const { return _uploadLocks; }

 private:
  // clearCacheContents, with why the cache is still there (empty: cleared).
  std::string clearCache(CacheWipe how, std::string& notCleared);
  // The journal was found damaged: moves every file of the cache it does not
  // name to the recovery folder (`folder`: the run folder, empty when none)
  // and tells the user; false with `notCleared` set when one could not be
  // kept (it stays in the cache).
  bool keepCopiesTheJournalLost(const std::string& cacheRoot, std::string& folder, std::string& notCleared);
  // Lists a server folder into the listing cache, entry by entry; the full
  // records go to `keep` when given.
  bool listFolder(const std::string& localFolder, const std::string& remoteFolder, Quovan::RecordList* keep,
                  Quovan::RecordList& meta, std::string& err);
  // ensureFreshListing, with the reason when it fails.
  bool freshListing(const std::string& localFolder, const std::string& remoteFolder, std::string& err);

  Pexoria& _engine;
  mutable ListingTable _listings;
  // The program calls waiting for a folder's listing (a leaf lock).
  mutable ListingWaits _listingWaits;
  mutable FileStateTable _files;
  // The one way to the server for content and names (after _files: it locks
  // after the file state's mutex).
  mutable UploadGate _gate{*this, _files};
  // The journal of unsent changes on disk, so that they outlive the process
  // (any thread; locks itself, a leaf).
  std::unique_ptr<UnsentJournal> _journal;
  // Serialises the uploads of one cache copy (taken before _cacheLocks'
  // lock of the same path; may be held across web calls). A rename or
  // removal of a file takes it as well, so that an upload of the copy that
  // is already sending ends before the name changes on the server, and one
  // that starts later finds the copy's marks moved or gone.
  mutable PathLockTable _uploadLocks;
  // Per-cache-path exclusion of the volume's operations (taken before any
  // of the mutexes; see client/model/PathLocks.h).
  mutable PathLockTable _cacheLocks;
  // The releases that upload, run beside the kernel's request (its mutex is
  // a leaf).
  mutable ReleaseRunner _releases;
  // The heartbeat's background send (started and joined on the main thread).
  std::thread _retryThread;
  std::atomic<bool> _retryRunning{false};
  // Asks a running background send to start no further upload (the wipes at
  // exit and start-up keep what is left in place).
  std::atomic<bool> _stopUnsentRetry{false};
};

}  // namespace PxVolume
