// The descriptor an open handle holds on its cache copy, kept in FUSE's file
// handle (fh holds the descriptor + 1; 0: none, as for direct calls).
#include "client/volume/VolumeOps.h"

#include <unistd.h>

namespace PxVolume {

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

}  // namespace PxVolume
