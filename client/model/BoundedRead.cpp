/*
 * Reads an open regular file in chunks and gives up once the content passes the limit.
 */
#include "client/model/BoundedRead.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Quovan {
namespace Util {

bool readBoundedFile(int fd, size_t limit, std::string& content) {
  content.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    content.append(buffer, static_cast<size_t>(n));
    // Counts the bytes really read, so a file that grows meanwhile stays bounded; exactly `limit`
    // bytes still pass.
    if (content.size() > limit) {
      content.clear();
      return false;
    }
  }
}

}  // namespace Util
}  // namespace Quovan
