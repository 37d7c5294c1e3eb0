// Placeholders for the volume operations that change contents or the tree
// (open/read/write/truncate, write-back at close and creation, create-folder
// and delete, rename): every one answers "not implemented" until its real
// source file replaces this one.
#include "client/Pexoria.h"

#include <cerrno>

int Pexoria::Open(const char*, struct fuse_file_info*) { return -ENOSYS; }
int Pexoria::Read(const char*, char*, size_t, off_t, struct fuse_file_info*) { return -ENOSYS; }
int Pexoria::Write(const char*, const char*, size_t, off_t, struct fuse_file_info*) { return -ENOSYS; }
int Pexoria::Truncate(const char*, off_t) { return -ENOSYS; }
int Pexoria::Ftruncate(const char*, off_t, struct fuse_file_info*) { return -ENOSYS; }
int Pexoria::SetAttr_x(const char*, struct setattr_x*) { return -ENOSYS; }
int Pexoria::Release(const char*, struct fuse_file_info*) { return -ENOSYS; }
int Pexoria::CreateFile(const char*, mode_t, struct fuse_file_info*) { return -ENOSYS; }
int Pexoria::Mkdir(const char*, mode_t) { return -ENOSYS; }
int Pexoria::Unlink(const char*) { return -ENOSYS; }
int Pexoria::Rmdir(const char*) { return -ENOSYS; }
int Pexoria::Rename(const char*, const char*) { return -ENOSYS; }
