// The volume's state per cache copy and per file: the marks of unsent writes,
// what the user was told, the locks taken on the server, the copies the
// kernel's page cache may hold, and the server's versions and open counts as
// last learned. The table owns all of it; callers ask and tell it through
// the methods below, each one step under the table's own lock.
//
// The marks of unsent writes. Two parts describe a cache copy that holds
// writes the server has not received yet:
//  - the marked volume paths (as FUSE passes them), written or truncated
//    since their last upload; a release of such a path uploads;
//  - the unsent copies: cache path -> write generation. Every write or
//    truncate bumps the generation. The freshness check keeps any copy listed
//    here (a copy with unsent writes is never replaced by a download or
//    deleted), and a release clears both marks only when the generation it
//    uploaded is still the current one (clearMarksIfGeneration), so a write
//    that lands while the upload runs is sent at the next release.
// The journal (client/model/UnsentJournal.h) holds the same copies on disk;
// the base each copy was fetched or sent as is the gate's (UploadGate.h).
// The steps that change marks and bases together take the gate and set its
// part under the table's lock (the gate's mutex is taken after it).
//
// Threads: FUSE worker threads, the heartbeat's background send and the
// cache wipes, all at once. Everything but the server versions and open
// counts is guarded by `_mutex`; those two by `_sizeMutex`. Lock order: a
// path lock (Volume.h), then the listings' mutex (ListingTable.h), then
// `_mutex`, then the gate's mutex (UploadGate.h), then `_sizeMutex`; no
// method holds one across a web call, a file-system call on the cache, or
// uiPostEvent, and none is held when a method returns. A base set under
// `_mutex` is appended to the record of versions in the data folder under
// that record's own leaf lock (KnownVersions.h).
#pragma once

#include "platform/ThreadSafety.h"

#include "client/volume/ListingTable.h"
#include "client/volume/ServerVersion.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace PxVolume {

class UploadGate;

class FileStateTable {
 public:
  // ---- the marks of unsent writes ----------------------------------------------
  // A write or truncate of a server entry: both marks, a new generation (the
  // first write into a clean copy starts a new change, to be announced).
  void markWritten(const std::string& volumePath, const std::string& cachePath) PX_EXCLUDES(_mutex);
  // A change an earlier run left in the journal (start-up).
  void markJournaled(const std::string& volumePath, const std::string& cachePath) PX_EXCLUDES(_mutex);
  // Whether the copy at `cachePath` holds writes the server has not
  // received; with `orBelow`, or any copy below it (a folder).
  bool holdsUnsentWrites(const std::string& cachePath, bool orBelow = false) const PX_EXCLUDES(_mutex);
  // Whether the volume path is marked for upload at its release.
  bool markedForUpload(const std::string& volumePath) const PX_EXCLUDES(_mutex);
  // No copy holds unsent writes and no path is marked.
  bool holdsNoUnsentChange() const PX_EXCLUDES(_mutex);
  // The write generation of the copy's unsent writes (0: none), and whether
  // the copy or its volume path is marked at all.
  struct Marks {
    uint64_t generation = 0;
    bool unsent = false;  // the copy holds unsent writes
    bool marked = false;  // the volume path is marked for upload
    bool anyMarked = false;  // some volume path is marked
  };
  Marks marksOf(const std::string& volumePath, const std::string& cachePath) const PX_EXCLUDES(_mutex);
  // After an upload of the generation `generation` (0: none was read): when
  // no write came in meanwhile, both marks, the announcement, the failure and
  // the removal told of go (true); else they stay (false). `wasFailed` tells
  // whether a failure was kept for it. The gate's base of the copy is set to
  // `sent` in the same step when given (what the server holds now is the
  // version further changes are made on).
  bool clearMarksIfGeneration(const std::string& volumePath, const std::string& cachePath,
                              const std::string& remotePath, uint64_t generation, bool& wasFailed, UploadGate& gate,
                              const ServerVersion* sent) PX_EXCLUDES(_mutex);
  // Drops the marks of one copy (its content went elsewhere).
  void clearMarks(const std::string& volumePath, const std::string& cachePath) PX_EXCLUDES(_mutex);
  // Drops the marks and the failure kept of a change that is no longer
  // unsent here (moved to the recovery folder).
  void dropUnsent(const std::string& volumePath, const std::string& cachePath, const std::string& remotePath)
      PX_EXCLUDES(_mutex);
  // Drops every mark and failure (the unsent changes were discarded).
  void dropAllUnsent() PX_EXCLUDES(_mutex);
  // The names directly below `cacheFolder` ("…/") that lead to a copy with
  // unsent writes: name -> whether it is the copy itself (else a folder on
  // the way to deeper ones).
  std::map<std::string, bool> unsentNamesBelow(const std::string& cacheFolder) const PX_EXCLUDES(_mutex);
  // Moves the marks of an entry (and of everything below it, for a folder)
  // to its new volume and cache paths, with the gate's bases and handle
  // versions; the marks of what stood at the new paths go.
  void moveMarks(const std::string& oldVolume, const std::string& newVolume, const std::string& oldCache,
                 const std::string& newCache, UploadGate& gate) PX_EXCLUDES(_mutex);
  // The marks of one entry and the gate's base of its copy, to put back when
  // a change is undone.
  struct SavedMarks {
    bool marked = false;
    bool unsent = false;
    uint64_t generation = 0;
    bool hasBase = false;
    ServerVersion base;
  };
  SavedMarks saveMarks(const std::string& volumePath, const std::string& cachePath, UploadGate& gate) const
      PX_EXCLUDES(_mutex);
  void restoreMarks(const std::string& volumePath, const std::string& cachePath, const SavedMarks& saved,
                    UploadGate& gate) PX_EXCLUDES(_mutex);
  // Forgets what is kept of a deleted entry: its marks, announcement,
  // failure, removal told of, the gate's base of its copy, the copy's
  // refresh, and the server's version of its file.
  void forgetEntry(const std::string& volumePath, const std::string& cachePath, const std::string& remotePath,
                   UploadGate& gate) PX_EXCLUDES(_mutex, _sizeMutex);
  // Moves what is kept per path of a renamed entry (and of everything below
  // it, for a folder) to its new paths: open counts (volume paths), server
  // versions and automatic locks (server paths) and Office lock records
  // (cache paths of lock files). What was kept for the replaced target goes.
  void moveEntryRecords(const std::string& oldVolume, const std::string& newVolume, const std::string& oldRemote,
                        const std::string& newRemote, const std::string& oldCache, const std::string& newCache)
      PX_EXCLUDES(_mutex, _sizeMutex);

  // ---- what the user was told --------------------------------------------------
  // Records that the user is told of the upload of the copy's current
  // change; true when they were told of it already (a change is announced
  // once, however many attempts its upload takes).
  bool announceUpload(const std::string& cachePath) PX_EXCLUDES(_mutex);
  // Records a download refused for its size (server path, limit then); true
  // the first time for that file and limit (the user is told then).
  bool noteTooLarge(const std::string& remotePath, const std::string& limit) PX_EXCLUDES(_mutex);
  // Records that the user was told someone else removed the file of an
  // unsent change; true the first time (until the change is sent).
  bool noteToldRemoved(const std::string& remotePath) PX_EXCLUDES(_mutex);
  // Records a failed upload's reason (shown in the upload-queue view); true
  // when the same reason was kept already (a repeat).
  bool noteUploadFailure(const std::string& remotePath, const std::string& reason) PX_EXCLUDES(_mutex);
  // The uploads that failed and wait for their retry: server path -> reason.
  std::map<std::string, std::string> uploadFailures() const PX_EXCLUDES(_mutex);
  // Tests: puts the failures shown in place.
  void setUploadFailures(std::map<std::string, std::string> failed) PX_EXCLUDES(_mutex);
  // The recovery folder of the last wipe that kept something.
  std::string lastRecoveredFolder() const PX_EXCLUDES(_mutex);
  void setLastRecoveredFolder(const std::string& folder) PX_EXCLUDES(_mutex);

  // ---- the copies the kernel's page cache may hold ---------------------------------
  // True when the copy open on `fd` is the one the kernel's page cache last
  // saw at `cachePath` (same file, size and time), so the kernel may keep its
  // pages; records the copy as now seen.
  bool pagesStillValid(const std::string& cachePath, int fd) PX_EXCLUDES(_mutex);
  // A copy replaced by a newer version of the server's file: for as long as
  // the kernel may still hold the attributes of the old version, handles of
  // it bypass the kernel's page cache.
  void noteRefreshed(const std::string& cachePath) PX_EXCLUDES(_mutex);
  // Whether the copy was replaced that recently (an older record goes).
  bool refreshedLately(const std::string& cachePath) PX_EXCLUDES(_mutex);
  void forgetRefreshed() PX_EXCLUDES(_mutex);
  // Keeps the refresh records of the copies in `kept` only (a wipe).
  void keepRefreshedOf(const std::set<std::string>& kept) PX_EXCLUDES(_mutex);

  // ---- locks on the server, hidden files, the last document opened ---------------
  // Automatic locks (lock on edit), by server path.
  bool holdsAutomaticLock(const std::string& remotePath) const PX_EXCLUDES(_mutex);
  void noteAutomaticLock(const std::string& remotePath) PX_EXCLUDES(_mutex);
  // Drops the automatic lock of a file unless an Office lock file holds the
  // document; true when it was held and is to be given back.
  bool dropAutomaticLock(const std::string& remotePath) PX_EXCLUDES(_mutex);
  // Whether an automatic lock or an Office lock file holds the server lock
  // of `remotePath`.
  bool holdsServerLock(const std::string& remotePath) const PX_EXCLUDES(_mutex);
  // Office lock files and the documents they lock: cache path of the lock
  // file -> server path of the document.
  void noteOfficeLock(const std::string& lockCachePath, const std::string& document) PX_EXCLUDES(_mutex);
  // The document a lock file locked (empty: none).
  std::string officeLockedDocument(const std::string& lockCachePath) const PX_EXCLUDES(_mutex);
  // Drops a lock file's record; true when there was one and nothing else
  // (another lock file, an automatic lock) holds `document`, whose lock is
  // then to be given back.
  bool dropOfficeLock(const std::string& lockCachePath, const std::string& document) PX_EXCLUDES(_mutex);
  // Locks the server may hold for this client although nothing here holds
  // them any longer: one whose reason ended but whose give-back went
  // unanswered, or one whose grant was asked for and not answered (the lock
  // may have been taken). By server path, with whether the server is known
  // to have granted it. Given back at the heartbeat and at unmount and exit.
  // Noting one is true when it was not noted yet (the user is told once).
  bool noteLockToGiveUp(const std::string& remotePath, bool granted) PX_EXCLUDES(_mutex);
  bool isLockToGiveUp(const std::string& remotePath) const PX_EXCLUDES(_mutex);
  bool hasLocksToGiveUp() const PX_EXCLUDES(_mutex);
  std::map<std::string, bool> locksToGiveUp() const PX_EXCLUDES(_mutex);
  // Given back, refused for good, or taken again for a reason of its own.
  void forgetLockToGiveUp(const std::string& remotePath) PX_EXCLUDES(_mutex);
  // Every server lock held (automatic and Office) and every one left to give
  // up, with whether the server is known to have granted it; all records
  // dropped.
  std::map<std::string, bool> takeAllServerLocks() PX_EXCLUDES(_mutex);
  // Server paths hidden from the volume (an editor's save renamed the file
  // to a local-only name and left it on the server).
  void hide(const std::string& remotePath) PX_EXCLUDES(_mutex);
  // True when the path was hidden (it is no longer).
  bool unhide(const std::string& remotePath) PX_EXCLUDES(_mutex);
  bool isHidden(const std::string& remotePath) const PX_EXCLUDES(_mutex);
  std::set<std::string> hiddenPaths() const PX_EXCLUDES(_mutex);
  // The server paths (files and folders) a local-only folder's rename made
  // and could not take back when it failed midway: this client's own, which
  // the next rename of a local-only folder to the same name finishes rather
  // than refuses. Forgotten at and below a folder once a rename lands there.
  void noteLeftOnServer(const std::string& remotePath) PX_EXCLUDES(_mutex);
  bool leftOnServer(const std::string& remotePath) const PX_EXCLUDES(_mutex);
  void forgetLeftOnServer(const std::string& folder) PX_EXCLUDES(_mutex);
  // The name of the last ".docx" file opened (an Office lock file's document
  // when several match).
  void noteOpenedDocx(const std::string& name) PX_EXCLUDES(_mutex);
  std::string lastOpenedDocx() const PX_EXCLUDES(_mutex);

  // ---- the server's versions and open counts --------------------------------------
  // The server's version of a file as last learned (file information, or
  // what an upload stored); false when none is kept.
  bool serverVersion(const std::string& remotePath, ServerVersion& out) const PX_EXCLUDES(_sizeMutex);
  void storeServerVersion(const std::string& remotePath, const ServerVersion& version) PX_EXCLUDES(_sizeMutex);
  // Forgets every version (the heartbeat).
  void forgetServerVersions() PX_EXCLUDES(_sizeMutex);
  // Forgets the versions of the listing's files that the listing shows
  // otherwise (someone else changed the file): asked again at the next use.
  void forgetVersionsOtherThan(const FolderListing& listing) PX_EXCLUDES(_sizeMutex);
  // Open handles per volume path: an open or a create that hands out a
  // handle counts up (the new count), a release down.
  int32_t noteOpened(const std::string& volumePath) PX_EXCLUDES(_sizeMutex);
  void noteReleased(const std::string& volumePath) PX_EXCLUDES(_sizeMutex);
  int32_t openCount(const std::string& volumePath) const PX_EXCLUDES(_sizeMutex);
  // Counts every handle closed (the loop that served them ended without
  // their releases); how many were still counted open.
  int32_t forgetOpenHandles() PX_EXCLUDES(_sizeMutex);
  // Whether a handle is open on the path; with `orBelow`, or below it.
  bool isOpen(const std::string& volumePath, bool orBelow) const PX_EXCLUDES(_sizeMutex);

 private:
  // What the kernel's page cache may hold of a cache copy: the copy's
  // identity (file, size, time) when a handle last opened it.
  struct CopyIdentity {
    uint64_t device = 0, inode = 0;
    // The time as the file system keeps it, seconds and nanoseconds apart: a
    // time past 2262 (a server's time set on the copy) has no count in
    // nanoseconds.
    int64_t size = -1, mtimeSec = -1, mtimeNsec = -1;
    bool operator==(const CopyIdentity& o) const {
      return device == o.device && inode == o.inode && size == o.size && mtimeSec == o.mtimeSec &&
             mtimeNsec == o.mtimeNsec;
    }
  };

  // The gate names `_mutex` in its lock order (its own mutex after it).
  friend class UploadGate;

  mutable Platform::Mutex _mutex PX_ACQUIRED_AFTER(ListingTable::_mutex);
  // The volume paths (as FUSE passes them) written or truncated since their
  // last upload; a release of such a path uploads.
  std::set<std::string> _modified PX_GUARDED_BY(_mutex);
  // Cache copies holding writes the server has not received: cache path ->
  // write generation.
  std::map<std::string, uint64_t> _unsentWrites PX_GUARDED_BY(_mutex);
  // The write generation of each copy whose upload the user was told of.
  std::map<std::string, uint64_t> _announcedUploads PX_GUARDED_BY(_mutex);
  // Downloads refused for their size that the user was told of: server path
  // and the limit then.
  std::set<std::string> _toldTooLarge PX_GUARDED_BY(_mutex);
  // Cache path -> the copy the kernel's page cache last saw there.
  std::map<std::string, CopyIdentity> _pageCachedCopies PX_GUARDED_BY(_mutex);
  // Copies replaced by a newer version of the server's file: cache path ->
  // when.
  std::map<std::string, std::chrono::steady_clock::time_point> _refreshedCopies PX_GUARDED_BY(_mutex);
  // Uploads that failed and wait for their retry: server path -> reason.
  std::map<std::string, std::string> _failedUploads PX_GUARDED_BY(_mutex);
  // Server paths of unsent changes whose file (or folder) someone else
  // removed on the server, once the user was told; until the change is sent
  // its retries do not tell again.
  std::set<std::string> _toldRemoved PX_GUARDED_BY(_mutex);
  // Server paths this client locked on the server (lock on edit).
  std::set<std::string> _lockedFiles PX_GUARDED_BY(_mutex);
  std::set<std::string> _hiddenFiles PX_GUARDED_BY(_mutex);
  std::set<std::string> _leftOnServer PX_GUARDED_BY(_mutex);
  std::string _lastOpenedDocx PX_GUARDED_BY(_mutex);
  // Cache path of an Office lock file -> server path of the document locked
  // for it.
  std::map<std::string, std::string> _officeLockedFiles PX_GUARDED_BY(_mutex);
  // Locks left to give up: server path -> whether the server granted it.
  std::map<std::string, bool> _locksToGiveUp PX_GUARDED_BY(_mutex);
  std::string _lastRecoveredFolder PX_GUARDED_BY(_mutex);

  mutable Platform::Mutex _sizeMutex PX_ACQUIRED_AFTER(_mutex);
  // Server path -> the server's version of the file as last learned.
  // Emptied by the heartbeat.
  std::map<std::string, ServerVersion> _serverVersions PX_GUARDED_BY(_sizeMutex);
  // Open handles per volume path.
  std::map<std::string, int32_t> _openCounts PX_GUARDED_BY(_sizeMutex);
};

}  // namespace PxVolume
