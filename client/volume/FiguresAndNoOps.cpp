// The volume's file-system figures, the backup and creation times, and the
// operations the volume accepts without doing anything (mode, owner and time
// changes, links, flushes and syncs, directory open/close, the access check
// and FUSE's start-up call), and mknod, which makes regular files only.
//
// The figures are those of the local disk that holds the cache: the volume
// has no size of its own. Mode, owner and time changes are not stored: every
// entry reports the process's owner and fixed modes (see Getattr).
#include "client/volume/Volume.h"

#include "client/settings/Paths.h"
#include "client/volume/VolumeOps.h"
#include "platform/FileTimes.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {
Poco::Logger& volumeLog() { return Poco::Logger::get("pxwendrix"); }
}  // namespace

int Volume::Statfs(const char* path, struct statvfs* out) {
  const std::string folder = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix");
  const int rc = ::statvfs(folder.c_str(), out);
  const int result = rc == 0 ? 0 : -errno;
  if (volumeLog().trace())
    volumeLog().trace(std::string("Statfs Path = ") + path + " b_size=" + std::to_string(out->f_bsize) +
                      "f_blocks=" + std::to_string(out->f_blocks) + " stat =" + std::to_string(rc));
  return result;
}

int Volume::Getxtimes(const char* path, struct timespec* bkuptime, struct timespec* crtime) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Getxtimes Path = ") + path);
  const PxPath p = makePxPath(path);
  if (!p.isValid() || !p.isConfined() || !p.doesCacheExist()) return 0;
  const std::string cachePath = p.getCachePath();
  if (!Platform::backupTime(cachePath, *bkuptime)) *bkuptime = timespec{};
  if (!Platform::creationTime(cachePath, *crtime)) *crtime = timespec{};
  return 0;
}

int Volume::Opendir(const char* path, struct fuse_file_info* fi) {
  if (volumeLog().trace())
    volumeLog().trace(std::string("Opendir Path = ") + path + " Flag =" + std::to_string(64) +
                      std::to_string(fi ? fi->flags : 0));
  return 0;
}

int Volume::Releasedir(const char* path, struct fuse_file_info* fi) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Releasedir Path = ") + path);
  return 0;
}

int Volume::Fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Fsyncdir Path = ") + path);
  return 0;
}

int Volume::Access(const char* path, int mask) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Access Path = ") + path + " Mask=" + std::to_string(mask));
  return 0;
}

void* Volume::Init(struct fuse_conn_info* conn) {
  volumeLog().trace("Init");
  return nullptr;
}

int Volume::Readlink(const char* path, char* buf, size_t size) { return 0; }

// A regular file asked for by mknod is made as a create makes it (the name
// must not exist yet), and its handle is released at once. The server holds
// files and folders only: a pipe, a socket or a device is refused, never
// answered as made.
int Volume::Mknod(const char* path, mode_t mode, dev_t dev) {
  const mode_t type = mode & S_IFMT;
  if (type != S_IFREG && type != 0) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    volumeLog().information("Mknod Path = " + std::string(path) + " refused: the server holds no node of mode " +
                            octal);
    return -EPERM;
  }
  struct fuse_file_info fi {};
  fi.flags = O_CREAT | O_EXCL | O_WRONLY;
  const int created = CreateFile(path, mode & ~S_IFMT, &fi);
  if (created != 0) return created;
  return Release(path, &fi);
}

int Volume::Symlink(const char* from, const char* to) { return 0; }
int Volume::Link(const char* from, const char* to) { return 0; }
int Volume::Chmod(const char* path, mode_t mode) { return 0; }
int Volume::Chown(const char* path, uid_t uid, gid_t gid) { return 0; }
int Volume::Utime(const char* path, struct utimbuf* times) { return 0; }
int Volume::Flush(const char* path, struct fuse_file_info* fi) { return 0; }
// An application that syncs a file wants its bytes on the disk: the cache
// copy is the only place they are until the server accepted them.
int Volume::Fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  const PxPath p = makePxPath(path);
  if (const int refused = PxVolume::refusal(p, "Fsync")) return refused;
  const int fd = PxVolume::openCopy(p.getCachePath(), O_RDONLY);
  if (fd < 0) return errno == ENOENT ? 0 : -errno;
  const int result = (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
  ::close(fd);
  return result;
}

}  // namespace PxVolume
