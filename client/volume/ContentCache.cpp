// The content cache of the volume: making a file's cache copy present and
// current (`cacheFile`), and open, read, write and truncate on that copy.
//
// Design. Contents are never streamed: the first open or read of a server
// file downloads it whole into its cache copy, and every read and write is a
// positioned read or write on that local file: on the descriptor its handle
// opened (kept from the open to the handle's release, so a file removed or
// replaced while open is still served through it), or, for a call without a
// handle, on one opened and closed within the call. The freshness check
// compares the server's version of the file (size and time, from the size
// cache, else the file-information call) with the version the copy was
// fetched or last sent as (its base): an edit that keeps the size is seen.
// A check that cannot learn the server's version, whichever way it failed,
// serves the copy held as it is (servedUnchecked), as while the server
// cannot be reached.
// A fetched version is at once what the size cache and the listing report,
// and handles opened while the kernel may still hold the old size bypass
// its page cache (Open).
//
// A handle keeps the version it was opened on. A newer version fetched by a
// later open replaces the copy by a rename, so an older handle's descriptor
// still reads what its program read; that handle is pinned to the replaced
// version (the upload gate keeps it). Its first write puts its content back in the
// copy's place with the pinned version as base (when the copy in place holds
// no change), so its upload finds the newer server version and goes beside
// it as a conflict copy instead of writing over it; a rename over the name
// while such a handle is open counts as a save of the pinned version.
//
// A copy that holds unsent writes (see VolumeOps.h) is the user's only copy of
// those writes: the check keeps it whatever the server's size says and never
// downloads over it. The check and its download run under the copy's path
// lock, and so do writes and truncates, so a download never replaces a copy
// while a write goes into it, and two workers never download one copy at once.
//
// Locks: path lock (PathLocks.h) first, then the volume's mutexes briefly; the
// size-cache mutex is never held across a server call or a file operation.
#include "client/volume/Volume.h"
#include "platform/ThreadSafety.h"

#include "client/settings/StrictNumber.h"
#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "client/volume/PinnedHandles.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/Interrupts.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {

constexpr int64_t BYTES_PER_MB = 1048576;

// The size listed for `name` in the cached listing of `folder`; -1 when the
// folder or the entry is not listed or the size is no number.
int64_t listedSize(Volume& volume, const std::string& folder, const std::string& name,
                   const std::string& remotePath) {
  Quovan::Record entry;
  if (!volume.getListedEntry(folder, name, entry)) return -1;
  auto field = entry.find(Quovan::FULL_SIZE_KEY);
  const std::string text = field == entry.end() ? std::string() : field->second;
  int64_t size = 0;
  if (!Quovan::Util::parseStrictInt64(text, size) || size < 0) {
    log().error("cacheFile Unable to convert string to a valid size: " + text + " for " + remotePath);
    return -1;
  }
  return size;
}

// Downloads the whole file over its copy. The body goes into a temporary file
// beside the copy that replaces it only when complete, so a failed download
// leaves the old copy (and a reader holding it open) as it was. `expected` is
// the size the volume knows (-1: none); when the download fails on it because
// the file changed since, the server's current size is asked and the download
// tried once more with that. `digest`: that of the bytes the download that
// made the copy wrote, taken as they came in (empty when not known).
bool download(Volume& volume, const std::string& remoteName, const std::string& remotePath,
              const std::string& cachePath, int64_t expected, std::string& error, std::string& digest) {
  auto connector = volume.connector();
  if (!connector) {
    error = std::string("Failed: ") + PX_TR("No Authentication to Download File");
    return false;
  }
  if (connector->downloadFile(remotePath, remoteName, cachePath, error, "", -1, -1, expected, &digest)) return true;
  ServerVersion current;
  if (expected < 0 || !PxVolume::fetchServerVersion(volume, remotePath, current) || current.size < 0 ||
      current.size == expected)
    return false;
  log().information("cacheFile " + remotePath + " changed size on the server; downloading again");
  error.clear();
  return connector->downloadFile(remotePath, remoteName, cachePath, error, "", -1, -1, current.size, &digest);
}

// The server's version a copy just downloaded is: its size, and the time of
// the freshest record of the same size (the file information asked for in
// this check, else the folder's listing, else one more information call).
// The time stays unknown when no record of that size can be had.
ServerVersion downloadedVersion(Volume& volume, const std::string& listedName,
                                         const std::string& localParent, const std::string& remotePath,
                                         const std::string& cachePath, const ServerVersion& asked) {
  ServerVersion version;
  version.size = PxVolume::fileSize(cachePath);
  if (version.size < 0) return version;
  if (asked.size == version.size && asked.mtime >= 0) {
    version.mtime = asked.mtime;
    return version;
  }
  ServerVersion listed;
  if (volume.getListedVersion(localParent, listedName, listed) && listed.size == version.size && listed.mtime >= 0) {
    version.mtime = listed.mtime;
    return version;
  }
  ServerVersion current;
  if (PxVolume::fetchServerVersion(volume, remotePath, current) && current.size == version.size)
    version.mtime = current.mtime;
  return version;
}

// What the open of a copy held gets when the freshness check cannot learn
// the server's version of its file, however it failed: the server does not
// answer such calls, or this one got no answer in time, a connection reset,
// a reply that trickled or was cut short, an error status, or a reply that
// is not the server's file information (none of which says anything of
// the file). The copy held is what there is, and it is served as it is, as
// while the server cannot be reached: the next check that gets an answer
// fetches a newer version. Only a program that gave up (its call was
// interrupted) gets no copy. Every freshness check of a copy held that
// learns no version comes here.
int servedUnchecked(const std::string& remotePath, const std::string& why) {
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  if (interrupt && interrupt->raised()) {
    log().information("cacheFile The check of " + remotePath + " was interrupted");
    return -EINTR;
  }
  log().information("cacheFile Using the copy held of " + remotePath + ": " + why);
  return 0;
}

// The freshness check and download, with the copy's path lock held: 0 when
// the copy is present and current (or held while the server's version
// cannot be had, servedUnchecked), -EFBIG over the single-file limit, -EIO
// when the copy cannot be made current (the old copy, if any, is kept).
int cacheFileHeld(Volume& volume, const std::string& remoteName, const std::string& localParent,
                  const std::string& remotePath, const std::string& cachePath) {
  struct stat st;
  const bool haveCopy = ::lstat(cachePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Writes the server has not received live only in this copy: it is the
  // newest content whatever the server says, and it is never replaced.
  if (haveCopy && volume.files().holdsUnsentWrites(cachePath)) {
    log().debug("cacheFile Keeping copy with unsent writes: " + remotePath);
    return 0;
  }

  // The listing keeps the name in NFC; the server is asked with its own spelling.
  const std::string listedName = Quovan::Util::toNFC(remoteName);
  const int64_t listed = listedSize(volume, localParent, listedName, remotePath);
  int64_t expected = listed;
  ServerVersion server;
  if (haveCopy) {
    // The copy is current when the server still has the version it was
    // fetched as: same size and same time (an edit that keeps the size
    // changes the time).
    volume.files().serverVersion(remotePath, server);
    const auto connector = volume.connector();
    const bool answering =
        !connector || connector->isAnswering(Quovan::QuovanConnector::CallKind::Other);
    if (server.known()) {
      log().trace("cacheFile Using cached size for " + std::to_string(server.size) + " : " + remotePath);
    } else if (!answering) {
      // Served at once, without waiting for a probe (other calls find the
      // server back).
      return servedUnchecked(remotePath, "the server does not answer");
    } else if (!PxVolume::fetchServerVersion(volume, remotePath, server)) {
      return servedUnchecked(remotePath, "its file information could not be had");
    }
    if (server.size < 0) return 0;  // the server gave no size: nothing to compare
    // The version the copy stands for is the record's (kept over a
    // restart), never read from the copy's own time, which is the
    // program's: a copy without unsent writes holds its bytes (its size
    // tells a copy the record lost track of).
    const ServerVersion base = volume.gate().base(cachePath);
    if (base.known() && server == base && base.size == static_cast<int64_t>(st.st_size)) return 0;
    log().information("cacheFile : " + remotePath + " Remote file has changed. Will require re-download");
    expected = server.size;
  }

  // The single-file limit is a limit on downloads: a current copy (one this
  // client wrote and sent, whatever its size) is read from the cache.
  const int64_t limit = volume.engine().maxDownloadBytes();
  if (limit != 0 && expected > limit) {
    const std::string text =
        Quovan::fillText(PX_TR(" File %s exceeds cache limit of %s MB and will not be downloaded for opening"),
                         {remotePath, Poco::NumberFormatter::format(limit / BYTES_PER_MB)});
    log().information("cacheFile" + text);
    volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
    // The program only sees "File too large": the user is told once per
    // file (and limit) what it is and where the limit is changed.
    const std::string megabytes = Poco::NumberFormatter::format(limit / BYTES_PER_MB);
    const bool told = !volume.files().noteTooLarge(remotePath, megabytes);
    if (!told)
      uiPostEvent(SHOW_NOTIFICATION,
                  Quovan::fillText(PX_TR("The file %s is larger than the Max Single File Limit of %s MB and cannot "
                                         "be opened. The limit is changed in the status-bar menu: Advanced > Max "
                                         "Single File Limit."),
                                   {remotePath, megabytes}),
                  1);
    return -EFBIG;
  }

  const int made = PxVolume::makeCacheParent(cachePath);
  if (made != 0) {
    log().error("cacheFile Unable to create the folder of " + cachePath + " errno " + std::to_string(-made));
    return made == -ENOSPC || made == -EDQUOT ? -ENOSPC : -EIO;
  }
  // The version the replaced copy stood for: handles still open on it keep
  // it. A copy that stands for no server version (a create's new copy over a
  // name another client put there) stands for what it holds, which no
  // other version on the server is.
  ServerVersion replacedBase = haveCopy ? volume.gate().base(cachePath) : ServerVersion{};
  if (haveCopy && !replacedBase.known())
    replacedBase = ServerVersion{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
  log().information("cacheFile Path = " + remotePath);
  std::string error, digest;
  // When the version downloaded was learned: before the request that read it.
  const int64_t asked = wallClockNow();
  if (!download(volume, remoteName, remotePath, cachePath, expected, error, digest)) {
    log().error("cacheFile Error " + error + " downloading file " + remotePath);
    volume.insertActivityMessage(Quovan::fillText(PX_TR(" Error %s downloading file %s"), {error, remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
    // A copy that does not fit on the cache's disk is a full disk to the
    // program, not an I/O error.
    return PxVolume::noRoomFor(cachePath, expected) ? -ENOSPC : -EIO;
  }
  // The copy is the user's data: readable by the user alone.
  ::chmod(cachePath.c_str(), 0600);
  ServerVersion version = downloadedVersion(volume, listedName, localParent, remotePath, cachePath, server);
  // The bytes were in hand: the version's digest (taken as the download
  // wrote them; read from the copy just made when the download could not
  // tell it) and when it was learned go with it.
  version.digest = digest.empty() || version.size < 0 ? UploadGate::digestOfFile(cachePath, version.size) : digest;
  version.noted = asked;
  // It carries the server's time, so that the file's time does not jump when
  // it is first read (archivers and sync tools compare it).
  if (version.mtime > 0) {
    const struct timespec times[2] = {{static_cast<time_t>(version.mtime), 0}, {static_cast<time_t>(version.mtime), 0}};
    ::utimensat(AT_FDCWD, cachePath.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // From now on every size the volume reports is this copy's: the copy's
  // base, the server's version and the folder's listing all name it. A
  // handle opened before keeps the version it read.
  if (haveCopy) volume.gate().pinHandles(cachePath, replacedBase);
  volume.gate().setBase(cachePath, version);
  volume.files().storeServerVersion(remotePath, version);
  if (version.size >= 0) {
    log().trace("cacheFile Updating size for " + remotePath + " : " + std::to_string(version.size));
    volume.setListedField(localParent, listedName, Quovan::FULL_SIZE_KEY, std::to_string(version.size));
  }
  if (version.mtime >= 0)
    volume.setListedField(localParent, listedName, Quovan::MODIFIED_EPOCH_KEY, std::to_string(version.mtime));
  // The kernel may still hold the attributes of what the volume reported
  // before (the old copy's, or a listing that is older than this version):
  // handles opened while they can live bypass its page cache (see Open).
  if (haveCopy || listed != version.size) volume.files().noteRefreshed(cachePath);
  volume.insertActivityMessage(Quovan::fillText(PX_TR(" File %s downloaded"), {remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

// Automatic locking on edit before a read or write: 0, or -EACCES when the
// server refuses the lock, -EIO when its answer did not come (it may be held:
// it is given back later).
int lockForEdit(Volume& volume, const PxPath& entry, const char* operation, const char* refusedText) {
  if (!volume.engine().getLockOnEdit() || entry.isLocalOnly()) return 0;
  const std::string remotePath = entry.getRemotePath();
  if (volume.files().holdsAutomaticLock(remotePath)) return 0;
  auto serial = volume.waitForServerLockKey(remotePath);
  if (!serial.held()) return PxVolume::stoppedWaiting(operation, remotePath);
  if (volume.files().holdsAutomaticLock(remotePath)) return 0;
  switch (volume.takeServerLock(remotePath)) {
    case Volume::LockAnswer::Held:
      break;
    case Volume::LockAnswer::Refused:
      uiPostEvent(SHOW_NOTIFICATION, refusedText, 1);
      return -EACCES;
    case Volume::LockAnswer::Unknown:
      log().error(std::string(operation) + " No answer to the lock of " + remotePath);
      return -EIO;
  }
  log().debug(std::string(operation) + " Locking " + remotePath);
  volume.insertActivityMessage(Quovan::fillText(PX_TR("Locking %s"), {remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
  volume.files().noteAutomaticLock(remotePath);
  return 0;
}

}  // namespace

bool Volume::cacheFile(const std::string& remoteName, const std::string& localParent, const std::string& remotePath,
                        const std::string& cachePath) {
  return makeCopyCurrent(remoteName, localParent, remotePath, cachePath) == 0;
}

int openHandleCopy(Volume& volume, const PxPath& entry, int flags, HandleCopy how, bool handle,
                   const ServerVersion& emptied) {
  // Writable handles read too (the kernel may read around a partial write).
  const int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
  const std::string cachePath = entry.getCachePath();
  // The copy's lock is held from the download (or the emptying) through
  // opening the copy and registering the handle: another open's download
  // cannot fall between, so a handle is never left on a replaced copy
  // without the version it read (its writes would then land in the newer
  // copy and replace a server version its program never read).
  auto guard = volume.cacheLocks().lock(cachePath);
  if (!guard.held()) return PxVolume::stoppedWaiting("Open", entry.getLocalPath());
  int fd = -1;
  if (how == HandleCopy::Current) {
    const int made =
        cacheFileHeld(volume, entry.getRemoteName(), entry.getLocalParent(), entry.getRemotePath(), cachePath);
    if (made != 0) return made;
    fd = openCopy(cachePath, access);
    if (fd < 0) return -errno;
  } else {
    // A copy whose writes have not reached the server is never emptied.
    if (volume.files().holdsUnsentWrites(cachePath)) return -EEXIST;
    const int made = makeCacheParent(cachePath);
    if (made != 0) {
      log().error("CreateFile Error creating the folder of " + cachePath + " errno " + std::to_string(-made));
      return made;
    }
    fd = openCopy(cachePath, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      const int error = errno;
      log().error("CreateFile Error creating file " + cachePath + " errno " + std::to_string(error));
      return -error;
    }
    if (emptied.known())
      volume.gate().setBase(cachePath, emptied);
    else
      volume.gate().forgetBase(cachePath);
  }
  if (handle) {
    atStep("open", cachePath);
    volume.gate().registerHandle(fd, cachePath);
  }
  return fd;
}

int Volume::makeCopyCurrent(const std::string& remoteName, const std::string& localParent,
                             const std::string& remotePath, const std::string& cachePath) {
  auto guard = _cacheLocks.lock(cachePath);
  if (!guard.held()) return PxVolume::stoppedWaiting("Fetch", remotePath);
  return cacheFileHeld(*this, remoteName, localParent, remotePath, cachePath);
}

int Volume::Open(const char* path, struct fuse_file_info* fi) {
  const int flags = fi ? fi->flags : O_RDONLY;
  log().trace("Open Path = " + std::string(path) + " Flags = " + std::to_string(flags));
  PxPath entry = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(entry, "Open")) return refused;

  // The handle keeps its descriptor until its release: reads and writes are
  // positioned calls on it, with no open, close or path work per call.
  int fd = -1;
  if (entry.isLocalOnly()) {
    // Writable handles read too (the kernel may read around a partial write).
    fd = PxVolume::openCopy(entry.getCachePath(), (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR);
    if (fd < 0) return -errno;
  } else {
    fd = PxVolume::openHandleCopy(*this, entry, flags, PxVolume::HandleCopy::Current, fi != nullptr);
    if (fd < 0) return fd;
  }

  const int32_t count = _files.noteOpened(path);
  log().trace("Open Path = " + std::string(path) + " COUNTER =" + std::to_string(count));

  const std::string name = entry.getLocalName();
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "docx") == 0) _files.noteOpenedDocx(name);
  if (!fi) {
    ::close(fd);
    return 0;
  }
  PxVolume::setHandleDescriptor(fi, fd);
  // An unchanged copy keeps the kernel's cached pages: a second read of a
  // file is served without calling the volume.
  fi->keep_cache = _files.pagesStillValid(entry.getCachePath(), fd) ? 1 : 0;
  // A copy just replaced by a newer version: the kernel may still hold the
  // old size for as long as its attributes live, and would end reads there
  // (or place data by it). Handles opened meanwhile read and write the copy
  // directly, past what the kernel takes for the end of the file.
  if (_files.refreshedLately(entry.getCachePath())) {
    fi->direct_io = 1;
    fi->keep_cache = 0;
  }
  return 0;
}

int Volume::Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (log().trace())
    log().trace("Read Path = " + std::string(path) + " Size = " + std::to_string(size) +
                " Offset = " + std::to_string(offset) + " Flags = " + std::to_string(fi ? fi->flags : 0));
  PxPath entry = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(entry, "Read")) return refused;
  const int locked = lockForEdit(*this, entry, "Read", "File is locked. Cannot read!");
  if (locked != 0) return locked;
  // An open handle reads the copy its open made current (a file changed on
  // the server is fetched again at the next open); a call without a handle
  // checks the copy itself. A copy that cannot be made current is an error,
  // never an end of file.
  int fd = PxVolume::handleDescriptor(fi);
  const bool own = fd < 0;
  if (own) {
    if (!entry.isLocalOnly()) {
      const int made = makeCopyCurrent(entry.getRemoteName(), entry.getLocalParent(), entry.getRemotePath(),
                                       entry.getCachePath());
      if (made != 0) return made;
    }
    fd = PxVolume::openCopy(entry.getCachePath(), O_RDONLY);
    if (fd < 0) return -errno;
  }
  std::memset(buffer, 0, size);
  size_t done = 0;
  int result = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (own) ::close(fd);
  return result != 0 ? result : static_cast<int>(done);
}

int Volume::Write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) {
  PxPath entry = PxVolume::pathOf(*this, path);
  if (log().trace()) {
    log().trace("Write Path = " + std::string(path) + " Size = " + std::to_string(size) +
                " Offset = " + std::to_string(offset) + " Flags = " + std::to_string(fi ? fi->flags : 0));
    log().trace("Write Path = " + std::string(path) + " Local only = " + (entry.isLocalOnly() ? "1" : "0"));
  }
  if (const int refused = PxVolume::refusal(entry, "Write")) return refused;
  const int locked = lockForEdit(*this, entry, "Write", "File is locked. Cannot write!");
  if (locked != 0) return locked;

  auto guard = _cacheLocks.lock(entry.getCachePath());
  if (!guard.held()) return PxVolume::stoppedWaiting("Write", path);
  // Positioned writes: the offset that FUSE computed holds also for appends.
  int fd = PxVolume::handleDescriptor(fi);
  const bool own = fd < 0;
  struct stat st;
  bool sized = false;  // st holds the copy this write goes into
  if (own) {
    fd = PxVolume::openCopy(entry.getCachePath(), O_WRONLY);
    if (fd < 0) return -errno;
  } else {
    // A copy replaced by a newer download after this handle opened it (it
    // held no writes then): the write goes into the copy that is now in
    // place, never into the one no path reaches any more.
    sized = ::fstat(fd, &st) == 0;
    if (sized && st.st_nlink == 0) {
      sized = false;
      // The handle keeps the version it was opened on: while the copy in
      // place holds no change, the handle's content is put back in its place
      // with that version as base, so the write is a change of what the
      // program read (its upload then finds the newer server version and
      // goes beside it). A copy that holds a change is never replaced: the
      // write then goes into it.
      if (const int failed = PxVolume::writeToCurrentCopy(*this, entry.getCachePath(), fd)) return failed;
    }
  }
  // The change is on record before it lands in the copy.
  if (const int journaled = PxVolume::journalWrite(*this, entry, path)) {
    if (own) ::close(fd);
    return journaled;
  }
  // A handle opened for appending writes at the end of the copy: the offset
  // the kernel passes comes from the size it holds, which may be an older
  // version's (the copy was replaced by a newer download since).
  if (fi && (fi->flags & O_APPEND) && (sized || ::fstat(fd, &st) == 0)) offset = st.st_size;
  size_t done = 0;
  int result = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (own) ::close(fd);
  // Also a failed write may have changed part of the copy.
  if (!entry.isLocalOnly()) _files.markWritten(path, entry.getCachePath());
  return result != 0 && done == 0 ? result : static_cast<int>(done);
}

int Volume::Truncate(const char* path, off_t size) {
  PxPath entry = PxVolume::pathOf(*this, path);
  if (log().trace())
    log().trace("Truncate Path = " + std::string(path) + " Local cache file = " + entry.getCachePath() +
                " Truncate to size =" + std::to_string(size));
  if (const int refused = PxVolume::refusal(entry, "Truncate")) return refused;
  // Automatic locking applies to a truncate as to a write, and comes first:
  // a refused truncate (an open with O_TRUNC included) changes nothing, not
  // the copy, not its size, not the journal.
  if (const int locked = lockForEdit(*this, entry, "Truncate", "File is locked. Cannot write!")) return locked;
  const std::string cachePath = entry.getCachePath();
  auto guard = _cacheLocks.lock(cachePath);
  if (!guard.held()) return PxVolume::stoppedWaiting("Truncate", path);

  int flags = O_WRONLY;
  if (!entry.isLocalOnly() && !entry.doesCacheExist()) {
    // Truncating a server file that has no copy yet: an empty copy is the
    // whole result for size 0; any other size needs the content first.
    if (size == 0) {
      const int made = PxVolume::makeCacheParent(cachePath);
      if (made != 0) return made;
      flags |= O_CREAT;
      // The empty copy replaces the version the folder lists: that is the
      // version this change is made on.
      ServerVersion base;
      getListedVersion(entry.getLocalParent(), entry.getLocalName(), base);
      _gate.setBase(cachePath, base);
    } else if (const int made = cacheFileHeld(*this, entry.getRemoteName(), entry.getLocalParent(),
                                              entry.getRemotePath(), cachePath)) {
      return made;
    }
  }
  const int fd = PxVolume::openCopy(cachePath, flags, 0600);
  if (fd < 0) {
    const int error = errno;
    log().error("Truncate Failed opening " + cachePath + " errno " + std::to_string(error));
    return -error;
  }
  if (const int journaled = PxVolume::journalWrite(*this, entry, path)) {
    ::close(fd);
    // The empty copy made for this truncate goes with it: left, it would
    // pass for the version the folder lists.
    if (flags & O_CREAT) {
      ::unlink(cachePath.c_str());
      _gate.forgetBase(cachePath);
    }
    return journaled;
  }
  if (::ftruncate(fd, size) != 0) {
    const int error = errno;
    ::close(fd);
    log().error("Truncate Failed truncating " + cachePath + " errno " + std::to_string(error));
    return -error;
  }
  ::close(fd);
  if (!entry.isLocalOnly()) {
    _files.markWritten(path, cachePath);
    setListedField(entry.getLocalParent(), entry.getLocalName(), Quovan::FULL_SIZE_KEY, std::to_string(size));
  }
  return 0;
}

int Volume::Ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  const int fd = PxVolume::handleDescriptor(fi);
  const int access = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (access < 0 || (access & O_ACCMODE) == O_RDONLY) return Truncate(path, size);
  PxPath entry = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(entry, "Ftruncate")) return refused;
  if (entry.isLocalOnly()) return Truncate(path, size);
  if (const int locked = lockForEdit(*this, entry, "Ftruncate", "File is locked. Cannot write!")) return locked;
  // The handle's descriptor is truncated under the same lock that put its
  // version back: a download in between would otherwise be what is
  // truncated, and the change would replace a version no program read.
  const std::string cachePath = entry.getCachePath();
  auto guard = _cacheLocks.lock(cachePath);
  if (!guard.held()) return PxVolume::stoppedWaiting("Ftruncate", path);
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    // A handle whose copy a newer version replaced truncates what it read,
    // as its writes do (Write); a copy in place that holds a change is the
    // one truncated.
    if (const int failed = PxVolume::writeToCurrentCopy(*this, cachePath, fd)) return failed;
  }
  PxVolume::atStep("ftruncate", cachePath);
  if (const int journaled = PxVolume::journalWrite(*this, entry, path)) return journaled;
  if (::ftruncate(fd, size) != 0) {
    const int error = errno;
    log().error("Ftruncate Failed truncating " + cachePath + " errno " + std::to_string(error));
    return -error;
  }
  _files.markWritten(path, cachePath);
  setListedField(entry.getLocalParent(), entry.getLocalName(), Quovan::FULL_SIZE_KEY, std::to_string(size));
  return 0;
}

}  // namespace PxVolume
