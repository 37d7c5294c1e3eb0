// Runs a FUSE file system: mounts it, serves its requests on FUSE's
// multi-threaded loop until it is unmounted, and cleans up, as
// fuse_main_real does.
//
// One kind of request never reaches the library: a rename whose source and
// target are the same name in the same folder. The kernel sends one when it
// still holds a name that a fresh lookup no longer finds (the file was
// removed elsewhere), so that source and target are two entries of one
// name. The library would wait forever for a lock it holds itself (and
// with it every later call in that folder), beyond the reach of any signal.
// Such a rename is answered at once with ENOENT: the name is gone.
#pragma once

#include <cstddef>

struct fuse_operations;

namespace Platform {

// The arguments are fuse_main_real's (no user data). 0 when the loop ended
// normally, non-zero when the mount failed or the loop ended abnormally.
int runFuse(int argc, char* argv[], const struct fuse_operations* operations, size_t operationsSize);

// Whether a raw kernel request (as read from the FUSE device) is a rename
// of a name onto itself in the same folder; its request number in `unique`.
bool isRenameOntoItself(const char* request, size_t size, unsigned long long& unique);

}  // namespace Platform
