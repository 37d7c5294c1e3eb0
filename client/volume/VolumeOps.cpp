#include "client/volume/VolumeOps.h"
#include "platform/ThreadSafety.h"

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

void noteWrite(Volume& volume, const std::string& volumePath, const std::string& cachePath) {
  Platform::MutexLock lock(volume.files().mutex);
  volume.files().modified.insert(volumePath);
  // The first write into a clean copy starts a new change (to be announced).
  if (++volume.files().unsentWrites[cachePath] == 1) volume.files().announcedUploads.erase(cachePath);
}

bool holdsUnsentWrites(Volume& volume, const std::string& cachePath) {
  Platform::MutexLock lock(volume.files().mutex);
  return volume.files().unsentWrites.count(cachePath) != 0;
}

namespace {

// `key` is `base` itself or lies below it.
bool atOrBelow(const std::string& key, const std::string& base) {
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                         key[base.size()] == '/');
}

template <typename Map>
void moveKeys(Map& map, const std::string& from, const std::string& to) {
  std::vector<typename Map::value_type> moved;
  for (auto it = map.begin(); it != map.end();) {
    if (atOrBelow(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& entry : moved) map[entry.first] = entry.second;
}

}  // namespace

bool moveFileState(Volume& volume, const std::string& oldVolume, const std::string& newVolume,
                   const std::string& oldCache, const std::string& newCache, const std::string& oldRemote,
                   const std::string& newRemote) {
  if (oldVolume == newVolume && oldCache == newCache) return true;
  // The record on disk first: the marks follow only what it holds.
  if (!volume.journal().move(oldCache, newCache, oldVolume, newVolume, oldRemote, newRemote)) {
    log().error("Rename Cannot record the move of the unsent changes of " + oldCache + " to " + newCache);
    return false;
  }
  Platform::MutexLock lock(volume.files().mutex);
  // What stood at the new name is replaced.
  for (auto it = volume.files().modified.begin(); it != volume.files().modified.end();)
    it = atOrBelow(*it, newVolume) ? volume.files().modified.erase(it) : std::next(it);
  if (oldCache != newCache) {
    for (auto it = volume.files().unsentWrites.begin(); it != volume.files().unsentWrites.end();)
      it = atOrBelow(it->first, newCache) ? volume.files().unsentWrites.erase(it) : std::next(it);
    for (auto it = volume.files().announcedUploads.begin(); it != volume.files().announcedUploads.end();)
      it = atOrBelow(it->first, newCache) ? volume.files().announcedUploads.erase(it) : std::next(it);
  }
  std::vector<std::string> marks;
  for (auto it = volume.files().modified.begin(); it != volume.files().modified.end();) {
    if (atOrBelow(*it, oldVolume)) {
      marks.push_back(newVolume + it->substr(oldVolume.size()));
      it = volume.files().modified.erase(it);
    } else {
      ++it;
    }
  }
  volume.files().modified.insert(marks.begin(), marks.end());
  if (oldCache != newCache) {
    moveKeys(volume.files().unsentWrites, oldCache, newCache);
    moveKeys(volume.files().announcedUploads, oldCache, newCache);
    volume.gate().moveBases(oldCache, newCache);
    volume.gate().moveHandles(oldCache, newCache);
  }
  return true;
}

namespace {

template <typename Map>
void dropKeys(Map& map, const std::string& base) {
  for (auto it = map.begin(); it != map.end();) it = atOrBelow(it->first, base) ? map.erase(it) : std::next(it);
}

void moveSetKeys(std::set<std::string>& set, const std::string& from, const std::string& to) {
  std::vector<std::string> moved;
  for (auto it = set.begin(); it != set.end();) {
    if (atOrBelow(*it, from)) {
      moved.push_back(to + it->substr(from.size()));
      it = set.erase(it);
    } else {
      ++it;
    }
  }
  set.insert(moved.begin(), moved.end());
}

}  // namespace

void moveEntryState(Volume& volume, const std::string& oldVolume, const std::string& newVolume,
                    const std::string& oldRemote, const std::string& newRemote, const std::string& oldCache,
                    const std::string& newCache) {
  {
    Platform::MutexLock lock(volume.files().mutex);
    // A lock held on the replaced target stays recorded, so it is still
    // given back at unmount.
    if (!newRemote.empty() && !oldRemote.empty() && oldRemote != newRemote)
      moveSetKeys(volume.files().lockedFiles, oldRemote, newRemote);
    if (oldCache != newCache) {
      // Records of lock files move with the lock file; the documents they
      // lock move with the document.
      dropKeys(volume.files().officeLockedFiles, newCache);
      moveKeys(volume.files().officeLockedFiles, oldCache, newCache);
      if (!oldRemote.empty() && !newRemote.empty() && oldRemote != newRemote) {
        for (auto& record : volume.files().officeLockedFiles)
          if (atOrBelow(record.second, oldRemote)) record.second = newRemote + record.second.substr(oldRemote.size());
      }
    }
  }
  Platform::MutexLock lock(volume.files().sizeMutex);
  if (oldVolume != newVolume) {
    dropKeys(volume.files().openCounts, newVolume);
    moveKeys(volume.files().openCounts, oldVolume, newVolume);
  }
  if (!newRemote.empty() && oldRemote != newRemote) {
    dropKeys(volume.files().serverVersions, newRemote);
    if (!oldRemote.empty()) moveKeys(volume.files().serverVersions, oldRemote, newRemote);
  }
}

FileState saveFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath) {
  FileState state;
  state.journaled = volume.journal().lookup(cachePath, state.entry);
  Platform::MutexLock lock(volume.files().mutex);
  state.marked = volume.files().modified.count(volumePath) != 0;
  auto it = volume.files().unsentWrites.find(cachePath);
  if (it != volume.files().unsentWrites.end()) {
    state.unsent = true;
    state.generation = it->second;
  }
  state.hasBase = volume.gate().knownBase(cachePath, state.base);
  return state;
}

void restoreFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                      const FileState& state) {
  if (state.journaled && !volume.journal().add(state.entry))
    log().error("Rename Cannot record the unsent change of " + state.entry.remotePath + " again");
  Platform::MutexLock lock(volume.files().mutex);
  if (state.marked) volume.files().modified.insert(volumePath);
  if (state.unsent) volume.files().unsentWrites[cachePath] = state.generation;
  if (state.hasBase) volume.gate().setBase(cachePath, state.base);
}

bool forgetFileState(Volume& volume, const std::string& volumePath, const std::string& cachePath,
                     const std::string& remotePath) {
  if (!volume.journal().remove(cachePath)) {
    log().error("forgetFileState Cannot record that the unsent change of " + remotePath + " is gone");
    return false;
  }
  {
    Platform::MutexLock lock(volume.files().mutex);
    volume.files().modified.erase(volumePath);
    volume.files().unsentWrites.erase(cachePath);
    volume.files().announcedUploads.erase(cachePath);
    volume.files().failedUploads.erase(remotePath);
    volume.files().toldRemoved.erase(remotePath);
    volume.gate().forgetBase(cachePath);
    volume.files().refreshedCopies.erase(cachePath);
  }
  Platform::MutexLock lock(volume.files().sizeMutex);
  volume.files().serverVersions.erase(remotePath);
  return true;
}

void storeServerVersion(Volume& volume, const std::string& remotePath, const ServerVersion& version) {
  Platform::MutexLock lock(volume.files().sizeMutex);
  volume.files().serverVersions[remotePath] = version;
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

bool pagesStillValid(Volume& volume, const std::string& cachePath, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  FileStateTable::CopyIdentity seen;
  seen.device = static_cast<uint64_t>(st.st_dev);
  seen.inode = static_cast<uint64_t>(st.st_ino);
  seen.size = static_cast<int64_t>(st.st_size);
  seen.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Platform::MutexLock lock(volume.files().mutex);
  FileStateTable::CopyIdentity& known = volume.files().pageCachedCopies[cachePath];
  const bool same = known == seen;
  known = seen;
  return same;
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace PxVolume
