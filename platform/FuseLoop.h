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
//
// The loop ends by itself once the volume is unmounted and the last file
// open on it is closed. A file a program keeps open holds a lazily unmounted
// volume's loop (and its kernel connection) for as long as the program
// likes; its owner then ends the loop through a FuseLoopEnd: FUSE's threads
// wait for the next request or that end alike, the requests being served
// are answered first, then FUSE lets go of the connection, which ends it
// for the programs still holding files there (their calls fail), whether or
// not the system offers another way to end a connection.
//
// Threads: runFuse runs on the thread that serves the loop (FUSE's own
// threads serve the requests); FuseLoopEnd::end on any thread. The end's
// mutex is a leaf, held only to read or change its own state.
#pragma once

#include "platform/ThreadSafety.h"

#include <cstddef>

struct fuse;
struct fuse_operations;

namespace Platform {

class FuseLoopEnd {
 public:
  // Any thread. The loop of the runFuse given this object ends: at once
  // when it runs (its threads see the end whenever they next wait), as soon
  // as it starts when it runs later.
  void end();

 private:
  friend int runFuse(int, char*[], const struct fuse_operations*, size_t, FuseLoopEnd*);
  // The loop's thread: whether to run the loop at all; then the descriptor
  // that turns readable at the end (-1: none could be made, only the
  // unmount ends the loop).
  bool begin(struct fuse* fs, int& wake);
  void finish();

  Mutex m_mutex;
  bool m_asked PX_GUARDED_BY(m_mutex) = false;
  struct fuse* m_fs PX_GUARDED_BY(m_mutex) = nullptr;  // while the loop runs
  int m_wake PX_GUARDED_BY(m_mutex) = -1;               // while the loop runs
};

// The arguments are fuse_main_real's (no user data), and the end through
// which the caller may end the loop (none: only the unmount ends it). 0 when
// the loop ended normally (its end asked for included), non-zero when the
// mount failed or the loop ended abnormally.
int runFuse(int argc, char* argv[], const struct fuse_operations* operations, size_t operationsSize,
            FuseLoopEnd* loopEnd = nullptr);

// Whether a raw kernel request (as read from the FUSE device) is a rename
// of a name onto itself in the same folder; its request number in `unique`.
bool isRenameOntoItself(const char* request, size_t size, unsigned long long& unique);

}  // namespace Platform
