/*
 * Tries once to lock a file with flock and sorts the outcome into acquired, held elsewhere or
 * unavailable; only the last fills the error text.
 */
#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Platform {

InstanceLock acquireInstanceLock(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return InstanceLock::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before the close, which may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) return InstanceLock::HeldByOther;
    error = std::strerror(err);
    return InstanceLock::Unavailable;
  }
  return InstanceLock::Acquired;  // fd stays open on purpose
}

}  // namespace Platform
