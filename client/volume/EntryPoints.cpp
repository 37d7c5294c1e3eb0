#include "client/volume/EntryPoints.h"

#include "client/volume/Volume.h"
#include "client/volume/VolumeOps.h"
#include "connector/CallBudget.h"
#include "connector/CallJudgement.h"
#include "connector/Network.h"
#include "platform/Interrupts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {
PxVolume::Volume& volume() { return PxVolume::Volume::of(*Pexoria::Instance()); }

// A file removed while open (removal is immediate, see the mount options)
// has no path any more: its handle's descriptor on the cache copy still
// serves the reads and writes of whoever holds it open, and nothing of it
// goes to the server.
int noPathDescriptor(const struct fuse_file_info* fi) { return fi ? PxVolume::handleDescriptor(fi) : -1; }

// Once the server has ended the session (a 401 it stood by, see
// isSessionRejected), a failure says so: what failed was the server's
// answer, not a missing file or a refused permission, which is what a
// create-folder or a move would otherwise make of it. (Extended attributes
// and the volume's figures are answered locally and keep their own errors;
// a lookup's "no such file" stays, see lookedUp.)
int answered(int result) {
  if (result >= 0 || result == -EIO || result == -EINTR) return result;
  const std::shared_ptr<Quovan::QuovanConnector> connector = volume().connector();
  return connector && connector->isSessionRejected() ? -EIO : result;
}
// A lookup's "no such file" is what the client knows (a listing, or the
// server asked about the name, never a refusal taken for an answer): it
// stays true whatever the session, so that a new name is still made (and
// its creation says what failed).
int lookedUp(int result) { return result == -ENOENT ? result : answered(result); }

// A request that changes or looks up the names of a folder: the kernel held
// it while another such request of the folder ran, so it shares that one's
// budget (CallBudget.h).
const char* changingNamesOf(const char* path) {
  if (path) Quovan::CallBudget::shareWithFolder(Quovan::Judgement::folderOf(path));
  return path;
}
// A lookup is such a request too; the volume's getattr with a path stands
// for it (the kernel asks for a name's attributes when it looks it up). It
// is a step of the walk of one system call's path, whose later steps share
// its budget (CallBudget.h).
const char* lookingUp(const char* path) {
  if (path) Quovan::CallBudget::lookingUp();
  return changingNamesOf(path);
}
}  // namespace

extern "C" {

int px_getattr(const char* path, struct stat* out) { return lookedUp(volume().Getattr(lookingUp(path), out)); }
int px_fgetattr(const char* path, struct stat* out, struct fuse_file_info* fi) {
  if (path) return lookedUp(volume().Getattr(path, out));
  const int fd = noPathDescriptor(fi);
  if (fd < 0) return -ENOENT;
  if (::fstat(fd, out) != 0) return -errno;
  out->st_mode = PxVolume::reportedMode(out->st_mode);
  out->st_uid = volume().engine().uid();
  out->st_gid = volume().engine().gid();
  out->st_nlink = 0;
  return 0;
}
int px_mknod(const char* path, mode_t mode, dev_t dev) { return answered(volume().Mknod(changingNamesOf(path), mode, dev)); }
int px_mkdir(const char* path, mode_t mode) { return answered(volume().Mkdir(changingNamesOf(path), mode)); }
int px_unlink(const char* path) { return answered(volume().Unlink(changingNamesOf(path))); }
int px_rmdir(const char* path) { return answered(volume().Rmdir(changingNamesOf(path))); }
int px_rename(const char* from, const char* to) { return answered(volume().Rename(changingNamesOf(from), to)); }
int px_chmod(const char* path, mode_t mode) { return answered(volume().Chmod(path, mode)); }
int px_chown(const char* path, uid_t uid, gid_t gid) { return answered(volume().Chown(path, uid, gid)); }
int px_truncate(const char* path, off_t size) { return answered(volume().Truncate(path, size)); }
int px_ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (path) return answered(volume().Ftruncate(path, size, fi));
  const int fd = noPathDescriptor(fi);
  if (fd < 0) return -ENOENT;
  return ::ftruncate(fd, size) == 0 ? 0 : -errno;
}
int px_utime(const char* path, struct utimbuf* times) { return answered(volume().Utime(path, times)); }
int px_open(const char* path, struct fuse_file_info* fi) { return answered(volume().Open(path, fi)); }
int px_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (path) return answered(volume().Read(path, buffer, size, offset, fi));
  const int fd = noPathDescriptor(fi);
  if (fd < 0) return -ENOENT;
  const ssize_t n = ::pread(fd, buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}
int px_write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (path) return answered(volume().Write(path, data, size, offset, fi));
  const int fd = noPathDescriptor(fi);
  if (fd < 0) return -ENOENT;
  const ssize_t n = ::pwrite(fd, data, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}
int px_statfs(const char* path, struct statvfs* out) { return volume().Statfs(path, out); }
int px_flush(const char* path, struct fuse_file_info* fi) { return path ? answered(volume().Flush(path, fi)) : 0; }
int px_release(const char* path, struct fuse_file_info* fi) {
  if (path && fi) {
    PxVolume::Volume& v = volume();
    // The handle closes now, whatever is sent for it and when; a reading
    // handle changed nothing.
    const bool changed = (fi->flags & O_ACCMODE) != O_RDONLY;
    v.closeReleased(path, fi);
    const std::string kept(path);
    if (!v.markedForUpload(kept)) return answered(v.sendReleased(path, true));
    // The send runs beside the request, so that the library does not hold
    // the path for the upload's length (ReleaseRunner.h). A release that the
    // send queued or running for the file stands for does the rest here.
    if (!v.releases().start(kept, [&v, kept] { v.sendReleased(kept.c_str(), true); }, changed))
      return answered(v.sendReleased(path, false));
    return 0;
  }
  if (path) return answered(volume().Release(path, fi));
  if (fi) {
    // A handle of a file removed meanwhile: the gate forgets it before its
    // descriptor goes (the number may serve another file next).
    volume().gate().forgetHandle(PxVolume::handleDescriptor(fi));
    PxVolume::closeHandleDescriptor(fi);
  }
  return 0;
}
int px_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  return path ? answered(volume().Fsync(path, datasync, fi)) : 0;
}

// The create and replace flags are not passed: a set creates or replaces.
#if PX_FUSE_EXTENDED_OPERATIONS
int px_setxattr(const char* path, const char* name, const char* value, size_t size, int, uint32_t position) {
  return volume().Setxattr(path, name, value, size, static_cast<int>(position));
}
int px_getxattr(const char* path, const char* name, char* value, size_t size, uint32_t position) {
  return volume().Getxattr(path, name, value, size, static_cast<int>(position));
}
#else
int px_setxattr(const char* path, const char* name, const char* value, size_t size, int) {
  return volume().Setxattr(path, name, value, size, 0);
}
int px_getxattr(const char* path, const char* name, char* value, size_t size) {
  return volume().Getxattr(path, name, value, size, 0);
}
#endif
int px_listxattr(const char* path, char* list, size_t size) { return volume().Listxattr(path, list, size); }
int px_removexattr(const char* path, const char* name) { return volume().Removexattr(path, name); }
int px_opendir(const char* path, struct fuse_file_info* fi) { return answered(volume().Opendir(path, fi)); }
int px_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi) {
  return path ? answered(volume().Readdir(path, buffer, filler, offset, fi)) : -ENOENT;  // a removed folder
}
int px_releasedir(const char* path, struct fuse_file_info* fi) {
  return path ? answered(volume().Releasedir(path, fi)) : 0;
}
void* px_init(struct fuse_conn_info* conn) {
  // No request of this mount waited behind one of an earlier mount's.
  Quovan::CallBudget::forgetHanded();
  return volume().Init(conn);
}
void px_destroy(void*) {}
int px_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return answered(volume().CreateFile(changingNamesOf(path), mode, fi));
}
int px_utimens(const char* path, const struct timespec times[2]) {
  return path ? answered(volume().Utimens(path, times)) : 0;
}

int px_getxtimes(const char* path, struct timespec* bkuptime, struct timespec* crtime) {
  return volume().Getxtimes(path, bkuptime, crtime);
}
int px_setbkuptime(const char*, const struct timespec*) { return 0; }
int px_setchgtime(const char*, const struct timespec*) { return 0; }
int px_setcrtime(const char*, const struct timespec*) { return 0; }
int px_chflags(const char*, uint32_t) { return 0; }
int px_setattr_x(const char* path, struct setattr_x* attr) { return answered(volume().SetAttr_x(path, attr)); }
int px_fsetattr_x(const char* path, struct setattr_x* attr, struct fuse_file_info*) {
  return path ? answered(volume().SetAttr_x(path, attr)) : -ENOENT;
}

}  // extern "C"

namespace {
// The path an operation is about: its first argument, when that is one.
template <class... Rest>
const char* pathOf(const char* path, Rest...) {
  return path;
}
template <class... Any>
const char* pathOf(Any...) {
  return nullptr;
}
// An operation as FUSE calls it: its web calls share one budget, and the
// request may be interrupted (Ctrl-C on the program waiting for it). The interrupt ends the operation's web call at
// once; whatever the operation then answers, a failure of an interrupted
// request is EINTR. A success stands: it completed.
template <class F, F Op>
struct Interruptible;
template <class... A, int (*Op)(A...)>
struct Interruptible<int (*)(A...), Op> {
  static int call(A... args) {
    Platform::InterruptibleScope scope;
    // The web calls the operation makes share one limit, from now on
    // (CallBudget.h), with the caller's request just before it when the
    // server did not answer that one, or when it looked up the path this
    // one is at or below.
    const struct fuse_context* caller = fuse_get_context();
    Quovan::CallBudget budget(caller ? static_cast<std::int64_t>(caller->pid) : 0, pathOf(args...));
    // An interrupt that came before FUSE began serving the request (a program
    // killed while its request was queued) sends no signal: FUSE only
    // records it.
    if (fuse_interrupted()) Platform::markCurrentThreadInterrupted();
    const int result = Op(args...);
    return result < 0 && scope.interrupted() ? -EINTR : result;
  }
};
}  // namespace
#define PX_INTERRUPTIBLE(op) (&Interruptible<decltype(&op), &op>::call)

void px_fillOperations(struct fuse_operations& ops) {
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = PX_INTERRUPTIBLE(px_getattr);
  ops.fgetattr = PX_INTERRUPTIBLE(px_fgetattr);
  ops.mknod = PX_INTERRUPTIBLE(px_mknod);
  ops.mkdir = PX_INTERRUPTIBLE(px_mkdir);
  ops.unlink = PX_INTERRUPTIBLE(px_unlink);
  ops.rmdir = PX_INTERRUPTIBLE(px_rmdir);
  ops.rename = PX_INTERRUPTIBLE(px_rename);
  ops.chmod = PX_INTERRUPTIBLE(px_chmod);
  ops.chown = PX_INTERRUPTIBLE(px_chown);
  ops.truncate = PX_INTERRUPTIBLE(px_truncate);
  ops.ftruncate = PX_INTERRUPTIBLE(px_ftruncate);
  ops.utime = PX_INTERRUPTIBLE(px_utime);
  ops.open = PX_INTERRUPTIBLE(px_open);
  ops.read = PX_INTERRUPTIBLE(px_read);
  ops.write = PX_INTERRUPTIBLE(px_write);
  ops.statfs = PX_INTERRUPTIBLE(px_statfs);
  ops.flush = PX_INTERRUPTIBLE(px_flush);
  ops.release = px_release;
  ops.fsync = PX_INTERRUPTIBLE(px_fsync);
  ops.setxattr = PX_INTERRUPTIBLE(px_setxattr);
  ops.getxattr = PX_INTERRUPTIBLE(px_getxattr);
  ops.listxattr = PX_INTERRUPTIBLE(px_listxattr);
  ops.removexattr = PX_INTERRUPTIBLE(px_removexattr);
  ops.opendir = PX_INTERRUPTIBLE(px_opendir);
  ops.readdir = PX_INTERRUPTIBLE(px_readdir);
  ops.releasedir = px_releasedir;
  ops.init = px_init;
  ops.destroy = px_destroy;
  ops.create = PX_INTERRUPTIBLE(px_create);
  // No lock or flock: the server holds no locks for this machine's
  // programs, so the kernel keeps them here (a program is refused a lock
  // another holds) instead of the volume granting locks that hold nothing.
  ops.utimens = PX_INTERRUPTIBLE(px_utimens);
  // The volume's utimens takes UTIME_NOW and UTIME_OMIT as utimensat does.
  ops.flag_utime_omit_ok = 1;
  // A file removed while open keeps being served through its handle, with
  // no path (the calls above take the path to be absent then).
  ops.flag_nullpath_ok = 1;
#if PX_FUSE_EXTENDED_OPERATIONS
  ops.getxtimes = PX_INTERRUPTIBLE(px_getxtimes);
  ops.setbkuptime = px_setbkuptime;
  ops.setchgtime = px_setchgtime;
  ops.setcrtime = px_setcrtime;
  ops.chflags = px_chflags;
  ops.setattr_x = PX_INTERRUPTIBLE(px_setattr_x);
  ops.fsetattr_x = PX_INTERRUPTIBLE(px_fsetattr_x);
#endif
}
