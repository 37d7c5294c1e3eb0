// The volume's state per cache copy and per file: the marks of unsent writes
// (see VolumeOps.h), what the user was told, the locks taken on the server,
// the copies the kernel's page cache may hold, the versions the copies were
// fetched or sent as, and the server's versions and open counts as last
// learned.
//
// Threads: FUSE worker threads, the heartbeat's background send and the
// cache wipes, all at once. Everything but the server versions and open
// counts is guarded by `mutex`; those two by `sizeMutex`. Lock order: a path
// lock (Volume.h), then the listings' mutex (ListingTable.h), then `mutex`,
// then `sizeMutex`; neither is held across a web call, a file-system call on
// the cache, or uiPostEvent.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/volume/ListingTable.h"
#include "client/volume/ServerVersion.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace PxVolume {

class FileStateTable {
 public:
  mutable Platform::Mutex mutex PX_ACQUIRED_AFTER(ListingTable::mutex);
  // The volume paths (as FUSE passes them) written or truncated since their
  // last upload; a release of such a path uploads.
  std::set<std::string> modified PX_GUARDED_BY(mutex);
  // Cache copies holding writes the server has not received: cache path ->
  // write generation (see VolumeOps.h).
  std::map<std::string, uint64_t> unsentWrites PX_GUARDED_BY(mutex);
  // The write generation of each copy whose upload the user was told of: a
  // change is announced once, however many attempts its upload takes.
  std::map<std::string, uint64_t> announcedUploads PX_GUARDED_BY(mutex);
  // Downloads refused for their size that the user was told of: server path
  // and the limit then (told once per file and limit).
  std::set<std::string> toldTooLarge PX_GUARDED_BY(mutex);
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
  std::map<std::string, CopyIdentity> pageCachedCopies PX_GUARDED_BY(mutex);
  // Copies replaced by a newer version of the server's file: cache path ->
  // when. For as long as the kernel may still hold the attributes of the old
  // version, handles of such a copy bypass the kernel's page cache.
  std::map<std::string, std::chrono::steady_clock::time_point> refreshedCopies PX_GUARDED_BY(mutex);
  // Uploads that failed and wait for their retry: server path -> reason
  // (shown in the upload-queue view).
  std::map<std::string, std::string> failedUploads PX_GUARDED_BY(mutex);
  // Server paths of unsent changes whose file (or folder) someone else
  // removed on the server, once the user was told; until the change is sent
  // its retries do not tell again.
  std::set<std::string> toldRemoved PX_GUARDED_BY(mutex);
  // Server paths this client locked on the server (lock on edit).
  std::set<std::string> lockedFiles PX_GUARDED_BY(mutex);
  std::set<std::string> hiddenFiles PX_GUARDED_BY(mutex);
  std::string lastOpenedDocx PX_GUARDED_BY(mutex);
  // Office lock files and the documents they lock: cache path of the lock
  // file -> server path of the document locked for it.
  std::map<std::string, std::string> officeLockedFiles PX_GUARDED_BY(mutex);
  // The recovery folder of the last wipe that kept something.
  std::string lastRecoveredFolder PX_GUARDED_BY(mutex);

  mutable Platform::Mutex sizeMutex PX_ACQUIRED_AFTER(mutex);
  // The server's version of a file as last learned (file information, or
  // what an upload stored): server path -> version. Emptied by the heartbeat.
  std::map<std::string, ServerVersion> serverVersions PX_GUARDED_BY(sizeMutex);
  // Open handles per volume path.
  std::map<std::string, int32_t> openCounts PX_GUARDED_BY(sizeMutex);
};

}  // namespace PxVolume
