#include "client/volume/VolumeOps.h"
#include "platform/ThreadSafety.h"
#include "client/volume/ServerVersionGuard.h"

#include "client/model/CachePath.h"
#include "client/model/EntryNames.h"
#include "client/engine/UiEvents.h"
#include "client/settings/Database.h"
#include "client/settings/StrictNumber.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/PrivateFiles.h"

#include <Poco/Event.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ctime>
#include <set>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace Quovan {
namespace Util {

std::string getTimeStrFromTimestamp(int64_t seconds) {
  const Poco::Timestamp stamp = Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(seconds));
  const std::string text = Poco::DateTimeFormatter::format(stamp, Poco::DateTimeFormat::SORTABLE_FORMAT);
  std::string encoded;
  Poco::URI::encode(text, Quovan::URL_SPECIAL_CHARS, encoded);
  return encoded;
}

}  // namespace Util
}  // namespace Quovan

namespace PxVolume {

Poco::Logger& log() { return Poco::Logger::get("pxwendrix"); }

PxPath pathOf(const Volume& volume, const std::string& volumePath) { return volume.makePxPath(volumePath); }

int newNameRefusal(const PxPath& entry, const std::string& path, const char* operation) {
  if (!entry.isValid()) return 0;  // refusal() answers it
  if (!entry.isMapped() && !entry.isLocalOnly()) {
    log().error(std::string(operation) + " Refused: " + path + " is not inside a top folder of the volume");
    return -EACCES;
  }
  const EntryNames::NewNameRefusal refused = EntryNames::refusalOfNewName(entry.getLocalName());
  if (refused == EntryNames::NewNameRefusal::None) return 0;
  const std::string text = EntryNames::refusalText(refused, path);
  log().error(std::string(operation) + " : " + text);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  return -EINVAL;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool refreshFolder(Volume& volume, const std::string& localFolder, const std::string& remoteFolder) {
  // While the folder's listing fails, not asked: this client's own changes
  // are laid over its last listing already, and the program call would only
  // wait for the failure.
  if (volume.listingFails(localFolder)) return false;
  std::string error;
  return volume.refreshListing(localFolder, remoteFolder, error);
}

int refusal(const PxPath& entry, const char* operation) {
  if (!entry.isValid()) return -EINVAL;
  if (!entry.isMapped() && !entry.isLocalOnly()) return -ENOENT;
  if (!entry.isConfined()) {
    log().error(std::string(operation) + " Refused: the cache path " + entry.getCachePath() +
                " lies outside the cache root");
    return -EACCES;
  }
  return 0;
}

namespace {
// The cache root this process found (or made) the user's own, and the
// folder it checked, held open: copies and their folders are made and
// opened relative to it, so a link put in the root's place later (or the
// root moved away) is never followed. A root held before (the cache made
// again by a clear, or another data folder) stays open: another thread may
// be opening a copy through it at that moment.
Platform::Mutex verifiedRootMutex;
std::string verifiedRoot PX_GUARDED_BY(verifiedRootMutex);
int verifiedRootFd PX_GUARDED_BY(verifiedRootMutex) = -1;

bool isVerifiedRoot(const std::string& root) {
  Platform::MutexLock lock(verifiedRootMutex);
  return verifiedRoot == root;
}

// Checks the root the user's own and opens it (no link followed in its
// place); 0 or -errno.
int verifyRoot(const std::string& root) {
  std::string folder = root;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string error;
  if (!Platform::ensureOwnFolder(folder, error)) {
    log().error("makeCacheFolder The cache cannot be used: " + error);
    return -EACCES;
  }
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int failure = errno;
    log().error("makeCacheFolder The cache cannot be opened: " + folder + ": " + std::strerror(failure));
    return -failure;
  }
  Platform::MutexLock lock(verifiedRootMutex);
  verifiedRoot = root;
  verifiedRootFd = fd;
  return 0;
}

// Whether the root held open is the folder at `folder` now (the same device
// and inode; `folder` is not followed when it is a link).
bool holdsRootAt(const std::string& folder) {
  struct stat there {};
  if (::lstat(folder.c_str(), &there) != 0) return false;
  Platform::MutexLock lock(verifiedRootMutex);
  struct stat held {};
  return verifiedRootFd >= 0 && ::fstat(verifiedRootFd, &held) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

// The descriptor of the checked root that `path` lies below, with the path
// relative to it; -1 when the path is not below it (or no root was checked).
int rootBelow(const std::string& path, std::string& relative) {
  Platform::MutexLock lock(verifiedRootMutex);
  if (verifiedRootFd < 0 || path.size() <= verifiedRoot.size() ||
      path.compare(0, verifiedRoot.size(), verifiedRoot) != 0)
    return -1;
  relative = path.substr(verifiedRoot.size());
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return relative.empty() ? -1 : verifiedRootFd;
}
}  // namespace

int makeCacheFolder(const std::string& folder) {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  // A folder that exists below a root already found the user's own is not
  // made again component by component (a create would pay a dozen failing
  // mkdir calls and the root's check each time).
  struct stat st;
  std::string relative;
  if ((folder + "/").compare(0, root.size(), root) == 0 && isVerifiedRoot(root)) {
    const int rootFd = rootBelow(folder, relative);
    if (rootFd >= 0 && ::fstatat(rootFd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return 0;
  }
  // Above the cache root lies the application folder (shared with the
  // settings and logs); the root itself and everything below it are private.
  // The root is the user's own: made owner-only when found looser, refused
  // when another user owns it. Below it, folders are made relative to the
  // root as it was checked.
  for (size_t pos = 0; pos != std::string::npos;) {
    const size_t next = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, next);
    if (part + "/" == root) {
      // Checked again each time (made owner-only when found looser; a link
      // in its place refused and said), opened the first time only.
      std::string error;
      if (isVerifiedRoot(root) && !Platform::ensureOwnFolder(part, error)) {
        log().error("makeCacheFolder The cache cannot be used: " + error);
        return -EACCES;
      }
      // A root the client's own clear removed and made again is the user's
      // folder there now (checked just above, no link): held open instead.
      if (!isVerifiedRoot(root) || !holdsRootAt(part)) {
        const int verified = verifyRoot(root);
        if (verified != 0) return verified;
      }
    } else if (!part.empty() && part != "/") {
      const bool inCache = (part + "/").compare(0, root.size(), root) == 0;
      const int rootFd = inCache ? rootBelow(part, relative) : -1;
      const int made = rootFd >= 0 ? ::mkdirat(rootFd, relative.c_str(), 0700)
                                   : ::mkdir(part.c_str(), inCache ? 0700 : 0755);
      if (made != 0 && errno != EEXIST) return -errno;
    }
    pos = next;
  }
  const int rootFd = rootBelow(folder, relative);
  const int found = rootFd >= 0 ? ::fstatat(rootFd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                : ::stat(folder.c_str(), &st);
  if (found != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int makeCacheParent(const std::string& cachePath) {
  const size_t slash = cachePath.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  return makeCacheFolder(cachePath.substr(0, slash));
}

mode_t reportedMode(mode_t diskMode) { return (diskMode & S_IFMT) | 0755; }

int openCopy(const std::string& path, int flags, mode_t mode) {
  std::string relative;
  const int rootFd = rootBelow(path, relative);
  int fd;
  do {
    fd = rootFd >= 0 ? ::openat(rootFd, relative.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode)
                     : ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openCopyToSend(const std::string& path) {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return -EXDEV;
  // The root as it was checked when it is the one held open; otherwise
  // opened now, not through a link in its place.
  int dir = -1;
  {
    std::string relative;
    const int rootFd = rootBelow(path, relative);
    if (rootFd >= 0) dir = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  }
  while (dir < 0) {
    dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && errno != EINTR) return -errno;
  }
  // One call where the system can open without following links: the same
  // refusals (a link on the way or in the file's place, ELOOP), without a
  // descriptor per folder on the way.
  bool plain = true;
  for (size_t pos = root.size(); pos != std::string::npos && plain;) {
    const size_t slash = path.find('/', pos);
    const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    plain = !part.empty() && part != "." && part != "..";
    pos = slash == std::string::npos ? slash : slash + 1;
  }
  if (!plain) {
    ::close(dir);
    return -EXDEV;
  }
  const int direct = Platform::openBeneath(dir, path.substr(root.size()), O_RDONLY | O_NONBLOCK);
  if (direct != -ENOSYS) {
    ::close(dir);
    if (direct < 0) return direct;
    struct stat st;
    if (::fstat(direct, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(direct);
      return -EINVAL;
    }
    return direct;
  }
  for (size_t pos = root.size();;) {
    const size_t slash = path.find('/', pos);
    const bool last = slash == std::string::npos;
    const std::string part = path.substr(pos, last ? std::string::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") {
      ::close(dir);
      return -EXDEV;
    }
    // A fifo in the file's place must not block the open: it is refused below.
    const int flags = (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    int next;
    do {
      next = ::openat(dir, part.c_str(), flags);
    } while (next < 0 && errno == EINTR);
    int error = errno;
    // A link in a folder's place fails the folder open as "not a folder".
    struct stat st;
    if (next < 0 && error == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      error = ELOOP;
    ::close(dir);
    if (next < 0) return -error;
    if (last) {
      if (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(next);
        return -EINVAL;
      }
      return next;
    }
    dir = next;
    pos = slash + 1;
  }
}

int journalWrite(Volume& volume, const PxPath& entry, const std::string& volumePath) {
  if (entry.isLocalOnly()) return 0;
  const std::string cachePath = entry.getCachePath();
  if (volume.journal().contains(cachePath)) return 0;
  UnsentEntry record{volume.getURL(), volume.getProfile(), entry.getRemotePath(), cachePath, volumePath};
  // The version the change is made on goes with it, so that its upload,
  // also after a restart, can tell whether the server's file moved on.
  const ServerVersion base = volume.gate().base(cachePath);
  record.baseSize = base.size;
  record.baseMtime = base.mtime;
  if (volume.journal().add(record)) return 0;
  log().error("Write Cannot record the unsent change of " + entry.getRemotePath() + "; refusing the write");
  return -EIO;
}

bool holdsUnsentWrites(Volume& volume, const std::string& cachePath) {
  return volume.files().holdsUnsentWrites(cachePath);
}

bool moveFileState(Volume& volume, const std::string& oldVolume, const std::string& newVolume,
                   const std::string& oldCache, const std::string& newCache, const std::string& oldRemote,
                   const std::string& newRemote) {
  if (oldVolume == newVolume && oldCache == newCache) return true;
  // The record on disk first: the marks follow only what it holds.
  if (!volume.journal().move(oldCache, newCache, oldVolume, newVolume, oldRemote, newRemote)) {
    log().error("Rename Cannot record the move of the unsent changes of " + oldCache + " to " + newCache);
    return false;
  }
  volume.files().moveMarks(oldVolume, newVolume, oldCache, newCache, volume.gate());
  return true;
}

FileState saveFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath) {
  FileState state;
  state.journaled = volume.journal().lookup(cachePath, state.entry);
  state.marks = volume.files().saveMarks(volumePath, cachePath, volume.gate());
  return state;
}

void restoreFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                      const FileState& state) {
  if (state.journaled && !volume.journal().add(state.entry))
    log().error("Rename Cannot record the unsent change of " + state.entry.remotePath + " again");
  volume.files().restoreMarks(volumePath, cachePath, state.marks, volume.gate());
}

bool forgetFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                     const std::string& remotePath) {
  if (!volume.journal().remove(cachePath)) {
    log().error("forgetFileState Cannot record that the unsent change of " + remotePath + " is gone");
    return false;
  }
  volume.files().forgetEntry(volumePath, cachePath, remotePath, volume.gate());
  return true;
}

void storeServerVersion(Volume& volume, const std::string& remotePath, const ServerVersion& version) {
  volume.files().storeServerVersion(remotePath, version);
}

bool fetchServerVersion(Volume& volume, const std::string& remotePath, ServerVersion& version) {
  version = ServerVersion{};
  auto connector = volume.connector();
  Quovan::RecordPtr info;
  if (!connector || !connector->getFileInfo(remotePath, info) || !info) return false;
  auto field = info->find(Quovan::FULL_SIZE_KEY);
  int64_t number = 0;
  if (field != info->end() && Quovan::Util::parseStrictInt64(field->second, number) && number >= 0)
    version.size = number;
  else
    log().error("fetchServerVersion Unable to convert to a valid size: " +
                (field == info->end() ? std::string() : field->second) + " for " + remotePath);
  field = info->find(Quovan::MODIFIED_EPOCH_KEY);
  if (field != info->end() && Quovan::Util::parseStrictInt64(field->second, number) && number >= 0)
    version.mtime = number;
  else
    log().error("fetchServerVersion Unable to read the modification time of " + remotePath);
  storeServerVersion(volume, remotePath, version);
  return true;
}

std::string uploadDateNow() { return Quovan::Util::getTimeStrFromTimestamp(static_cast<int64_t>(std::time(nullptr))); }

SendTarget sendTargetOf(const UnsentEntry& entry) {
  SendTarget target;
  target.volumePath = entry.volumePath;
  target.cachePath = entry.cachePath;
  target.remotePath = entry.remotePath;
  const size_t volumeSlash = entry.volumePath.rfind('/');
  // The listing's key: the NFC volume path (the marks keep the path as given).
  target.localParent =
      volumeSlash == std::string::npos ? std::string() : Quovan::Util::toNFC(entry.volumePath.substr(0, volumeSlash));
  if (target.localParent.empty()) target.localParent = "/";
  const size_t remoteSlash = entry.remotePath.rfind('/');
  target.remoteParent = remoteSlash == std::string::npos ? std::string() : entry.remotePath.substr(0, remoteSlash);
  if (target.remoteParent.empty()) target.remoteParent = "/";
  return target;
}

namespace {

// The connector's error text as a short reason on one line.
std::string shortReason(std::string text) {
  if (text.compare(0, 8, "Failed: ") == 0) text.erase(0, 8);
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (text.size() > 160) text = text.substr(0, 157) + "...";
  return text.empty() ? std::string("the server did not accept it") : text;
}

// The session of the connection object ended (the server said so, or no
// one is signed in): nothing can be sent before the next sign-in.
bool sessionEnded(Volume& volume) {
  auto connector = volume.connector();
  return !connector || connector->isSessionRejected() || !connector->isAuthenticated();
}

void reportUploadFailure(Volume& volume, const std::string& remotePath, const std::string& error,
                         bool quietRepeat, bool lastTry) {
  if (sessionEnded(volume)) {
    const std::string reason = "the session ended";
    bool repeat = false;
    {
      Platform::MutexLock lock(volume.files().mutex);
      auto it = volume.files().failedUploads.find(remotePath);
      repeat = it != volume.files().failedUploads.end() && it->second == reason;
      volume.files().failedUploads[remotePath] = reason;
    }
    const std::string text = Quovan::fillText(
        lastTry ? PX_TR("The session ended before %s was uploaded; the change is kept")
                : PX_TR("The session ended before %s was uploaded; the change is kept and sent after the next sign-in"),
        {remotePath});
    log().error("sendCopy " + text + " (" + shortReason(error) + ")");
    if (repeat && quietRepeat) return;
    volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    return;
  }
  const std::string reason = shortReason(error);
  bool repeat = false;
  {
    Platform::MutexLock lock(volume.files().mutex);
    auto it = volume.files().failedUploads.find(remotePath);
    repeat = it != volume.files().failedUploads.end() && it->second == reason;
    volume.files().failedUploads[remotePath] = reason;
  }
  const std::string text = Quovan::fillText(
      lastTry ? PX_TR("Upload of %s failed: %s") : PX_TR("Upload of %s failed: %s; it will be retried"), {remotePath, reason});
  log().error("sendCopy " + text);
  if (repeat && quietRepeat) return;
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

}  // namespace

namespace {

Platform::Mutex stepHookMutex;
std::shared_ptr<std::function<void(const std::string&, const std::string&)>> stepHook PX_GUARDED_BY(stepHookMutex);
std::atomic<bool> stepHookSet{false};

}  // namespace

void setStepHook(std::function<void(const std::string& step, const std::string& cachePath)> hook) {
  Platform::MutexLock lock(stepHookMutex);
  stepHook = hook ? std::make_shared<std::function<void(const std::string&, const std::string&)>>(std::move(hook))
                  : nullptr;
  stepHookSet = stepHook != nullptr;
}

void atStep(const char* step, const std::string& cachePath) {
  if (!stepHookSet.load()) return;
  std::shared_ptr<std::function<void(const std::string&, const std::string&)>> hook;
  {
    Platform::MutexLock lock(stepHookMutex);
    hook = stepHook;
  }
  if (hook) (*hook)(step, cachePath);
}

int handleDescriptor(const struct fuse_file_info* fi) {
  return fi && fi->fh != 0 ? static_cast<int>(fi->fh - 1) : -1;
}

void setHandleDescriptor(struct fuse_file_info* fi, int fd) {
  if (fi) fi->fh = static_cast<uint64_t>(fd) + 1;
}

void closeHandleDescriptor(struct fuse_file_info* fi) {
  const int fd = handleDescriptor(fi);
  if (fd < 0) return;
  ::close(fd);
  fi->fh = 0;
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

namespace {

// The server has no file at the target's path. When this client had the
// file from the server (its copy's base is known), someone else removed or
// renamed it there; a folder on its way may be gone too. Neither is made
// again silently: the user is told first, then the missing folders are
// created again (from the top down) and the change goes to its path, where
// nothing of anyone's is replaced. A file never on the server goes up as it
// is. False (error set) when the server could not say or refused.
bool prepareAbsentTarget(Volume& volume, const SendTarget& target, std::string& error) {
  auto connector = volume.connector();
  if (!connector) {
    error = "Failed: No Authentication to Upload File";
    return false;
  }
  std::vector<std::string> missing;  // nearest the top first
  for (std::string folder = target.remoteParent; !folder.empty() && folder != "/"; folder = parentOf(folder)) {
    const auto state = connector->remotePathState(folder);
    if (state == Quovan::QuovanConnector::PathState::Failed) {
      error = "the server could not say whether " + folder + " exists";
      return false;
    }
    if (state == Quovan::QuovanConnector::PathState::Exists) break;
    if (parentOf(folder).empty()) {
      error = "the server has no folder " + folder;
      return false;
    }
    missing.insert(missing.begin(), folder);
  }
  if (missing.empty() && !volume.gate().base(target.cachePath).known()) return true;
  const std::string text =
      missing.empty()
          ? Quovan::fillText(PX_TR("%s was removed or renamed on the server by someone else; your unsent version "
                                   "goes to its place again"),
                             {target.remotePath})
          : Quovan::fillText(PX_TR("The folder %s was removed or renamed on the server by someone else; it is "
                                   "created again for your unsent version of %s"),
                             {missing.front(), target.remotePath});
  log().warning("sendCopy " + text);
  bool told = false;
  {
    Platform::MutexLock lock(volume.files().mutex);
    told = !volume.files().toldRemoved.insert(target.remotePath).second;
  }
  // Told once: a retry after a failed upload says only that it failed.
  if (!told || !missing.empty()) {
    volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
  }
  for (const std::string& folder : missing) {
    if (!connector->createRemoteFolder(lastComponent(folder), parentOf(folder)) &&
        connector->remotePathState(folder) != Quovan::QuovanConnector::PathState::Exists) {
      error = "the folder " + folder + " could not be created again";
      return false;
    }
  }
  // The listings above learn the folders made again at their next look.
  if (!missing.empty()) volume.expireListings();
  return true;
}

}  // namespace

SendResult sendCopy(Volume& volume, const SendTarget& target, bool quietRepeat) {
  // Writes journal and mark a copy under its path lock (Write, Truncate):
  // taking that lock to read the generation and again to clear the marks
  // keeps a write from falling between the two, so a write is either in the
  // generation read here or it keeps the copy marked and journaled.
  auto uploadGuard = volume.uploadLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
  uint64_t generation = 0;
  {
    auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
    const bool journaled = volume.journal().contains(target.cachePath);
    Platform::MutexLock lock(volume.files().mutex);
    auto it = volume.files().unsentWrites.find(target.cachePath);
    const bool marked = volume.files().modified.count(target.volumePath) != 0;
    if (it == volume.files().unsentWrites.end() && !marked && !journaled) return SendResult::Nothing;
    if (it != volume.files().unsentWrites.end()) generation = it->second;
  }

  // The copy stays the only place of these bytes while it cannot be sent: on
  // the disk with them, not only in the system's buffers.
  const auto keepOnDisk = [&] {
    const int fd = openCopy(target.cachePath, O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  };

  // Only a regular file of the cache is sent. Anything else in the copy's
  // place (a link to a file elsewhere, a folder, a fifo) was not written
  // through the volume: it is left alone, logged, and no longer taken for an
  // unsent change.
  {
    const int fd = openCopyToSend(target.cachePath);
    if (fd >= 0) {
      ::close(fd);
    } else if (fd == -ELOOP || fd == -EINVAL || fd == -EXDEV) {
      log().error("sendCopy Not sending " + target.remotePath + ": its copy " + target.cachePath +
                  " is not a regular file of the cache (" + std::strerror(-fd) + "); it is no longer kept as unsent");
      auto cacheGuard = volume.cacheLocks().lock(target.cachePath);
      PxVolume::forgetFileState(volume, target.volumePath, target.cachePath, target.remotePath);
      return SendResult::Nothing;
    }
  }

  // A write that came in since the generation above was read: the content
  // being sent is not the newest, and the next upload sends that.
  const auto writtenSince = [&] {
    auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
    Platform::MutexLock lock(volume.files().mutex);
    auto it = volume.files().unsentWrites.find(target.cachePath);
    return it != volume.files().unsentWrites.end() && it->second != generation;
  };
  // The copy still holds an unsent change at this path. A rename or removal
  // waits for an upload that runs (the upload lock), but one that came
  // between the marks read above and this upload's first byte moved or
  // dropped them: the change is no longer this name's, and sending it would
  // bring the name back on the server. The caller holds the path lock.
  bool movedAway = false;
  const auto stillHere = [&] {
    const bool journaled = volume.journal().contains(target.cachePath);
    Platform::MutexLock lock(volume.files().mutex);
    movedAway = !journaled && volume.files().unsentWrites.count(target.cachePath) == 0 &&
                volume.files().modified.count(target.volumePath) == 0;
    return !movedAway;
  };
  const auto goneMeanwhile = [&] {
    log().information("sendCopy " + target.remotePath + " was renamed or removed before its upload; not sending it");
    return SendResult::Nothing;
  };
  // The gate records the version about to be sent as the journal entry's
  // last attempt before its first byte goes out, so that after a lost answer
  // or a kill the server's file is known as this client's own. Under the
  // copy's path lock: a rename that moved the entry meanwhile is not undone,
  // and the upload does not start.
  UploadGate::Upload upload;
  upload.remoteFolder = target.remoteParent;
  upload.localFile = target.cachePath;
  upload.serverName = lastComponent(target.remotePath);
  upload.change = target.cachePath;
  upload.mayStart = stillHere;
  // A failed upload: no failure when a write came in meanwhile (it failed
  // because the file changed under it, or its content was old anyway).
  const auto failed = [&](const std::string& reason) {
    keepOnDisk();
    if (writtenSince()) {
      log().information("sendCopy " + target.remotePath + " was written during its upload (" + shortReason(reason) +
                        "); the next upload sends it");
      return SendResult::Superseded;
    }
    reportUploadFailure(volume, target.remotePath, reason, quietRepeat, target.lastTry);
    return SendResult::Failed;
  };

  Verdict verdict = checkServerSide(volume, target);
  std::string error, conflictPath;
  ServerVersion sent, server;
  for (int pass = 0;; ++pass) {
    const ServerSide side = verdict.side();
    server = verdict.server();
    {
      // A name renamed away or removed meanwhile is neither made again nor
      // given a conflict copy.
      auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
      if (!stillHere()) return goneMeanwhile();
    }
    if (side == ServerSide::Unknown) return failed("the server could not say whether its file changed");
    if (side == ServerSide::Absent && !prepareAbsentTarget(volume, target, error)) return failed(error);
    if (side == ServerSide::Changed) {
      log().information("sendCopy " + target.remotePath + " changed on the server since this copy was made (" +
                        std::to_string(server.size) + " bytes, time " + std::to_string(server.mtime) +
                        "); the change goes beside it");
      conflictPath = uploadConflictCopy(volume, target, target.cachePath, false, error);
      if (conflictPath.empty()) return failed(error);
      break;
    }
    const UploadGate::Outcome outcome = volume.gate().upload(upload, verdict, sent, error);
    if (outcome == UploadGate::Outcome::Changed && pass == 0) {
      // Another client saved the file while this upload was on its way:
      // nothing was replaced, and the change is judged again against what
      // the server holds now.
      error.clear();
      verdict = checkServerSide(volume, target);
      continue;
    }
    if (outcome != UploadGate::Outcome::Sent) {
      if (movedAway) return goneMeanwhile();
      return failed(error);
    }
    log().information("sendCopy File " + target.remotePath + " uploaded");
    // The folder's listing learns the one entry from what was sent; listing
    // the whole folder again after every upload made many small saves cost a
    // listing of an ever larger folder each.
    const std::string nfc = Quovan::Util::toNFC(target.volumePath);
    volume.noteUploadedEntry(target.localParent, nfc.substr(nfc.rfind('/') + 1), target.remotePath, sent);
    break;
  }

  bool cleared = false, wasFailed = false, dropped = false;
  {
    auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
    {
      Platform::MutexLock lock(volume.files().mutex);
      auto it = volume.files().unsentWrites.find(target.cachePath);
      if (it == volume.files().unsentWrites.end() || it->second == generation) {
        if (it != volume.files().unsentWrites.end()) volume.files().unsentWrites.erase(it);
        volume.files().modified.erase(target.volumePath);
        volume.files().announcedUploads.erase(target.cachePath);
        wasFailed = volume.files().failedUploads.erase(target.remotePath) != 0;
        volume.files().toldRemoved.erase(target.remotePath);
        cleared = true;
      }
      // What the server holds now is the version further changes are made
      // on. After a conflict the copy keeps its old base: it is stale, and a
      // later change from it goes beside the server's file again.
      if (conflictPath.empty()) volume.gate().setBase(target.cachePath, sent);
    }
    if (cleared) {
      // When the record cannot be dropped it stays, and the copy is sent
      // once more later: more than needed, but nothing is lost.
      if (!volume.journal().remove(target.cachePath))
        log().error("sendCopy The journal still names " + target.remotePath + " after its upload");
    } else if (conflictPath.empty()) {
      // Still unsent: its journal entry now names the version just sent.
      UnsentEntry entry;
      if (volume.journal().lookup(target.cachePath, entry)) {
        entry.baseSize = sent.size;
        entry.baseMtime = sent.mtime;
        if (!volume.journal().add(entry))
          log().error("sendCopy Cannot record the new base of " + target.remotePath);
      }
    }
    if (conflictPath.empty()) {
      // The server's version is recorded under the same lock that unmarks the
      // copy: an open between the two took the copy for stale against the
      // version from before the upload and downloaded it again.
      log().trace("sendCopy Updating size for " + target.remotePath + " : " + std::to_string(sent.size));
      storeServerVersion(volume, target.remotePath, sent);
    } else {
      dropped = keepServerVersion(volume, target, server, cleared);
    }
  }
  if (!conflictPath.empty()) reportConflict(volume, target.remotePath, conflictPath, dropped);
  if (!cleared) {
    log().information("sendCopy File " + target.remotePath + " was written during its upload; it stays marked");
    return SendResult::SentButWritten;
  }
  if (wasFailed)
    volume.insertActivityMessage(Quovan::fillText(PX_TR("Upload of %s succeeded"), {target.remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return SendResult::Sent;
}

}  // namespace PxVolume
