// Attribute changes on an entry (the times a program sets, the extended
// attribute record of the FUSE port that has one): they apply to the cache
// copy only, never to the server.
#include "client/volume/Volume.h"

#include "client/volume/VolumeOps.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

using namespace Platform;

int Volume::Utimens(const char* path, const struct timespec times[2]) {
  const PxPath entry = makePxPath(path);
  if (const int refused = PxVolume::refusal(entry, "Utimens")) return refused;
  // A file's times are the copy's own: a program sets them there (cp -p,
  // tar x, rsync -t, touch -d) and they stay until a program or a new
  // version of the server's file moves them. The server's time is not
  // changed (the server keeps the time of its last upload); a name with no
  // copy shows the server's time, which this does not change.
  const std::string cachePath = entry.getCachePath();
  auto guard = _cacheLocks.lock(cachePath);
  if (!guard.held()) return PxVolume::stoppedWaiting("Utimens", path);
  if (::utimensat(AT_FDCWD, cachePath.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return errno == ENOENT ? 0 : -errno;
}

int Volume::SetAttr_x(const char* path, struct setattr_x* attr) {
  log().trace("SetAttr_x Path = " + std::string(path));
  PxPath entry = makePxPath(path);
  if (const int refused = PxVolume::refusal(entry, "SetAttr_x")) return refused;
  if (!attr || !entry.doesCacheExist()) return 0;
  if (setattrWants(attr, SETATTR_MODE)) return 0;

  const std::string cachePath = entry.getCachePath();
  const bool wantsUid = setattrWants(attr, SETATTR_UID);
  const bool wantsGid = setattrWants(attr, SETATTR_GID);
  if (wantsUid || wantsGid) {
    if (::lchown(cachePath.c_str(), wantsUid ? attr->uid : static_cast<uid_t>(-1),
                 wantsGid ? attr->gid : static_cast<gid_t>(-1)) != 0)
      return -errno;
  }
  if (setattrWants(attr, SETATTR_SIZE)) {
    // A size change is a truncate: the copy changes and must reach the
    // server like any other change, or the next freshness check would
    // replace it with the server's old content.
    log().information("File exists");
    const int result = Truncate(path, attr->size);
    if (result != 0) {
      log().error("SetAttr_x : Caught Exception truncate failed " + std::to_string(result));
      return result;
    }
  }
  if (setattrWants(attr, SETATTR_MODTIME) || setattrWants(attr, SETATTR_CRTIME) ||
      setattrWants(attr, SETATTR_CHGTIME) || setattrWants(attr, SETATTR_BKUPTIME))
    return 0;
  if (setattrWants(attr, SETATTR_FLAGS)) {
#ifdef __APPLE__
    if (::lchflags(cachePath.c_str(), attr->flags) != 0) return -errno;
#else
    // No file flags here; only clearing them can be honoured.
    if (attr->flags != 0) return -EOPNOTSUPP;
#endif
  }
  return 0;
}

}  // namespace PxVolume
