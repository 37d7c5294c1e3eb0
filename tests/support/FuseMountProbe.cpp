/*
 * Tries a real mount in steps, each returning its own reason on failure: open the device
 * read-write, make the folder, mount through the library. A mount that succeeds is taken off at
 * once, without any loop having served it, and gives the empty string.
 */
#include "support/FuseMountProbe.h"

#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxTest {

std::string fuseMountUnavailable(const std::string& folder) {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return std::string("no usable /dev/fuse here (") + std::strerror(errno) + ")";
  ::close(device);
  // A folder that already exists will do, so repeated probes can share one; it is not removed
  // afterwards.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return "the probe's folder " + folder + " cannot be made (" + std::strerror(errno) + ")";
  // As root the library mounts by itself; otherwise through its set-user-id
  // helper (fusermount), as the client does.
  char name[] = "fuse-probe";
  char* argv[] = {name, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(1, argv);
  struct fuse_chan* channel = ::fuse_mount(folder.c_str(), &args);
  ::fuse_opt_free_args(&args);
  if (channel == nullptr)
    return "the FUSE library cannot mount a file system here either (as user " + std::to_string(::geteuid()) +
           "; its words are on standard error above)";
  ::fuse_unmount(folder.c_str(), channel);
  return std::string();
}

}  // namespace PxTest
