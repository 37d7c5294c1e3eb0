// The C entry points that FUSE calls: one per operation, each handing its
// call to the volume operation of the same name (the volume of
// Pexoria::Instance, on FUSE's worker threads) or answering it itself. They take no lock and
// keep no state.
#pragma once

#include "platform/FuseExtensions.h"

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

extern "C" {

int px_getattr(const char* path, struct stat* out);
int px_fgetattr(const char* path, struct stat* out, struct fuse_file_info* fi);
int px_mknod(const char* path, mode_t mode, dev_t dev);
int px_mkdir(const char* path, mode_t mode);
int px_unlink(const char* path);
int px_rmdir(const char* path);
int px_rename(const char* from, const char* to);
int px_chmod(const char* path, mode_t mode);
int px_chown(const char* path, uid_t uid, gid_t gid);
int px_truncate(const char* path, off_t size);
int px_ftruncate(const char* path, off_t size, struct fuse_file_info* fi);
int px_utime(const char* path, struct utimbuf* times);
int px_open(const char* path, struct fuse_file_info* fi);
int px_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi);
int px_write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi);
int px_statfs(const char* path, struct statvfs* out);
int px_flush(const char* path, struct fuse_file_info* fi);
int px_release(const char* path, struct fuse_file_info* fi);
int px_fsync(const char* path, int datasync, struct fuse_file_info* fi);
#if PX_FUSE_EXTENDED_OPERATIONS
int px_setxattr(const char* path, const char* name, const char* value, size_t size, int flags, uint32_t position);
int px_getxattr(const char* path, const char* name, char* value, size_t size, uint32_t position);
#else
int px_setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
int px_getxattr(const char* path, const char* name, char* value, size_t size);
#endif
int px_listxattr(const char* path, char* list, size_t size);
int px_removexattr(const char* path, const char* name);
int px_opendir(const char* path, struct fuse_file_info* fi);
int px_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi);
int px_releasedir(const char* path, struct fuse_file_info* fi);
void* px_init(struct fuse_conn_info* conn);
void px_destroy(void* data);
int px_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int px_utimens(const char* path, const struct timespec tv[2]);

// The extended operations: built everywhere, installed only where FUSE has
// their slots.
int px_getxtimes(const char* path, struct timespec* bkuptime, struct timespec* crtime);
int px_setbkuptime(const char* path, const struct timespec* tv);
int px_setchgtime(const char* path, const struct timespec* tv);
int px_setcrtime(const char* path, const struct timespec* tv);
int px_chflags(const char* path, uint32_t flags);
int px_setattr_x(const char* path, struct setattr_x* attr);
int px_fsetattr_x(const char* path, struct setattr_x* attr, struct fuse_file_info* fi);

}  // extern "C"

// Zero-fills the operations table and installs the entry points. Slots left
// empty (readlink, symlink, link, fsyncdir, access, ...) get FUSE's own
// answer for an operation the file system does not provide; with lock and
// flock empty, the kernel keeps the locks of this machine's programs itself.
void px_fillOperations(struct fuse_operations& ops);
