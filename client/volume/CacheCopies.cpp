// The cache's folders and copies, made and opened safely: the cache root is
// checked to be the user's own and held open, folders below it are made
// private (0700) relative to it, and copies are opened without following a
// link at their place (a copy to send without following one anywhere below
// the root); the mode the volume reports for a copy, and a copy's size.
#include "client/volume/VolumeOps.h"
#include "platform/ThreadSafety.h"

#include "client/model/CachePath.h"
#include "platform/PrivateFiles.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace PxVolume {

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool noRoomFor(const std::string& cachePath, int64_t bytes) {
  struct statvfs disk;
  const std::string folder = cachePath.substr(0, cachePath.rfind('/') + 1);
  if (::statvfs(folder.c_str(), &disk) != 0) return false;
  // Root may use the blocks kept back from other users.
  const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  const uint64_t room = blocks * static_cast<uint64_t>(disk.f_frsize);
  return room < static_cast<uint64_t>(std::max<int64_t>(bytes, 1));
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

}  // namespace PxVolume
