// Small helpers shared by the volume's content, write-back, tree, rename and
// Office-lock operations (internal to the client library), each defined in
// the unit of its concern (named below).
//
// Names. The volume shows every name in NFC; the server keeps each name as
// it was written (another computer's system may decompose accents) and
// knows an entry only by that spelling. A folder's listing keeps, beside
// each NFC name, the server's spelling when it differs, and every server
// path built from a volume path spells each name that way (PxPath,
// Volume::makePxPath): listings, downloads, uploads (sent under that name),
// renames, deletes and locks. Cache copies and the listing stay NFC-keyed.
// Where a server folder holds two names that differ only in normalisation,
// the volume shows the one spelled in NFC (the one this client itself would
// make), else the first spelling in byte order; the other is not reachable
// through the volume, so no operation here changes or removes it.
//
// Unsent changes. A cache copy that holds writes the server has not
// received yet is marked in the file state (FileStateTable.h: the volume
// path marked for upload at release, the copy's write generation) and
// journaled on disk (`Volume::journal`, see UnsentJournal.h): the first
// write into a clean copy is journaled before it lands, and the entry goes
// when the marks go. The upload gate (UploadGate.h) keeps per cache path the
// server's version (size, time) the copy was fetched or last sent as (its
// base), which tells a stale copy at open and a server file changed by
// someone else before an upload. The steps that change the three together
// are in EntryState.cpp.
//
// The base of a change, the versions open handles were opened on, the
// check before an upload replaces a server file and every upload, move and
// removal on the server: UploadGate.h; the send of a copy's unsent change
// and the conflict copies made when a change may not replace the server's
// file: ServerSend.h; the handles pinned to an older version: PinnedHandles.h.
#pragma once

#include "client/volume/Volume.h"
#include "client/model/PxPath.h"
#include "client/model/UnsentJournal.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Poco {
class Logger;
}

namespace Quovan {
namespace Util {

// The upload date text of a second since 1970: the UTC time in the sortable
// form, percent-encoded (1500000000 -> "2017-07-14%2002%3A40%3A00")
// (UploadDate.cpp).
std::string getTimeStrFromTimestamp(int64_t seconds);

}  // namespace Util
}  // namespace Quovan

namespace PxVolume {

// ---- names, paths and refusals (NamesAndRefusals.cpp) ---------------------------

// The logger of the file-system operations ("pxwendrix").
Poco::Logger& log();

// The entry of a volume path for the session's current profile and address.
PxPath pathOf(const Volume& volume, const std::string& volumePath);

// 0 when a new entry (create, make-folder, rename target) may take the
// entry's path; -EACCES for a name beside the volume's top folders that is
// not local-only (only the top folders exist there); -EINVAL for a name
// the server cannot hold as spelled (EntryNames.h: a backslash, a control
// character, blank edges), which the user is told. `path` is the path as the program gave it.
int newNameRefusal(const PxPath& entry, const std::string& path, const char* operation);

// 0 when the operation may act on the entry; -EINVAL when its path is not
// valid UTF-8; -EACCES (with a log line) when its cache path would lie
// outside the cache root; -ENOENT for a path beside the volume's top folders
// that is not local-only (no such entry exists).
int refusal(const PxPath& entry, const char* operation);

// The error of a name change or removal that stopped waiting for an upload
// of `path` (ReleaseRunner::waitFor, a path lock's wait within the budget):
// -EINTR as given or when the request was interrupted, else -EIO, the program call's time being spent (logged;
// the upload goes on, nothing here was changed).
int gaveUpWaiting(const char* operation, const std::string& path, int stopped);
// The error of an operation whose wait at a path lock ended (the holder's
// work, a download or a lock's web call, goes on): -EINTR when the request
// was interrupted, else -EIO, the program call's time being spent (logged).
int stoppedWaiting(const char* operation, const std::string& path);

// The last name of a path, and the path without it ("" when it has no "/").
std::string lastComponent(const std::string& path);
std::string parentOf(const std::string& path);

// The key of the path locks (Volume::cacheLocks) under which taking and giving back the server lock
// of a path are serialised (never a cache path).
inline std::string serverLockKey(const std::string& remotePath) { return "server-lock:" + remotePath; }

// ---- the cache's folders and copies (CacheCopies.cpp) -----------------------------

// Size of the file at `path` in bytes (links not followed); -1 when missing.
int64_t fileSize(const std::string& path);

// Whether the disk that holds `cachePath` (its folder) has less free room
// than `bytes` (at least one byte): a copy of that size cannot be made there.
bool noRoomFor(const std::string& cachePath, int64_t bytes);

// Creates the missing folders from the cache root down to the folder that
// holds `cachePath`, each private to the user (0700). 0 or -errno.
int makeCacheParent(const std::string& cachePath);
// The same, down to `folder` itself.
int makeCacheFolder(const std::string& folder);

// The permissions the volume reports for a cache copy: those of every listed
// file and folder (0755), whatever the copy's own, so that a file shows the
// same mode fresh, after a download and after a restart. Copies are private
// on disk (0600, folders 0700); the kernel's permission check on the volume,
// which serves the one user, sees the owner's rwx.
mode_t reportedMode(mode_t diskMode);

// Opens a cache copy without following a link at its place (EINTR retried).
// Below the cache root that makeCacheFolder checked, the copy is opened
// relative to that folder as it was checked (held open), so a link put in
// the root's place afterwards is never followed.
int openCopy(const std::string& path, int flags, mode_t mode = 0);
// Opens a file of the cache for reading what an upload sends: the path lies
// below the cache root, no link is followed on the way down from the root
// (each folder is opened without following one, then the file), and the
// descriptor's own fstat shows a regular file. The descriptor, or -errno:
// -EXDEV for a path outside the cache root, -ELOOP for a link on the way or
// in the file's place, -EINVAL for anything but a regular file, otherwise the
// open's own error.
int openCopyToSend(const std::string& path);

// ---- a handle's copy (ContentCache.cpp) and descriptor (HandleDescriptors.cpp) ----

// How a handle of a server file comes to its copy (openHandleCopy).
enum class HandleCopy {
  Current,  // the server's file: the copy made current (downloaded when needed)
  Emptied   // a create: the copy emptied (or made), standing for no server version yet
};
// The one way a handle of a server file opens its copy (Open, CreateFile).
// Under the copy's path lock the copy is made current or emptied, opened
// (`flags`' access: read-only, or read and write), and, for a handle
// (`handle`), registered with the gate, which from then on keeps the version
// the handle opened: when a later open fetches a newer version, the handle
// stays pinned to the one it read (UploadGate::pinHandles). An emptied copy
// has the base `emptied` (none when unknown; an emptied copy with unsent
// writes is refused, -EEXIST): without one a change of it replaces no server
// file until the creator sets the version it made. The descriptor, or -errno.
int openHandleCopy(Volume& volume, const PxPath& entry, int flags, HandleCopy how, bool handle,
                   const ServerVersion& emptied = ServerVersion{});

// The descriptor an open handle holds on its cache copy, kept in FUSE's
// file handle (fh holds the descriptor + 1; 0: none, as for direct calls).
int handleDescriptor(const struct fuse_file_info* fi);
void setHandleDescriptor(struct fuse_file_info* fi, int fd);
// Closes a handle's descriptor (release).
void closeHandleDescriptor(struct fuse_file_info* fi);

// ---- one entry's state across journal, file state and gate (EntryState.cpp) -------

// Journals a server entry's coming write: on the first write into a clean
// copy the entry is written to the journal (synced) before the write lands.
// 0, or -ENOSPC when the journal's disk is full, -EIO when the journal
// cannot be written otherwise (the write must not go on).
int journalWrite(Volume& volume, const PxPath& entry, const std::string& volumePath);
// Moves the marks of an entry (and of everything below it, for a folder) to
// its new volume and cache paths; marks of what stood at the new paths go.
// The journal is changed first; false (nothing changed) when it could not be.
// `oldRemote` and `newRemote` (when both known) are the entry's server paths.
bool moveFileState(Volume& volume, const std::string& oldVolume, const std::string& newVolume,
                   const std::string& oldCache, const std::string& newCache,
                   const std::string& oldRemote = std::string(), const std::string& newRemote = std::string());
// The journal entry and marks of one entry, to put back when a change is
// undone.
struct FileState {
  bool journaled = false;
  UnsentEntry entry;
  FileStateTable::SavedMarks marks;
};
FileState saveFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath);
void restoreFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                      const FileState& state);
// Drops the marks and the size-cache entry of a deleted entry; false
// (nothing changed) when its journal entry could not be removed.
bool forgetFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                     const std::string& remotePath);
// Asks the server (one file-information call) for its version of a file and
// records it; false when the call failed. A field that is no number leaves
// that half of the version unknown.
bool fetchServerVersion(Volume& volume, const std::string& remotePath, ServerVersion& version);

// ---- listings (Listing.cpp) ---------------------------------------------------------

// Refreshes one folder's listing; true on success. Not asked (false) while
// the folder's listing fails (Volume::listingFails).
bool refreshFolder(Volume& volume, const std::string& localFolder, const std::string& remoteFolder);

// ---- the steps tests act at (StepHook.cpp) -------------------------------------------

// Tests: `hook` is called, when set, at the named steps of an operation on a
// copy that another operation's download must not fall between: "open" (the
// copy is current and open, its handle not registered yet) and "ftruncate"
// (a handle's version was put back, the truncation not made yet); and
// "rename" (the checks of a server rename made, its request not sent yet),
// "remove" (a file's removal checked, its request not sent yet; the server
// path is passed), "rmdir" (a folder found empty, not taken aside yet) and
// "rmdir-aside" (taken aside, not looked into yet; the server path of the
// folder is passed), where another client may act. Empty clears it.
void setStepHook(std::function<void(const std::string& step, const std::string& cachePath)> hook);
void atStep(const char* step, const std::string& cachePath);

// ---- the wall clock (WallClock.cpp) ---------------------------------------------------

// Seconds since 1970 by which an upload is dated (the date sent with it,
// which the server keeps as the file's time), a version learned is noted
// and a conflict copy's name is stamped: the system's clock. Tests:
// `setWallClock` puts another in its place (empty: the system's again), so
// that the second of a version, or the minute of a name, is chosen, not
// raced for.
int64_t wallClockNow();
void setWallClock(std::function<int64_t()> clock);

}  // namespace PxVolume
