/*
 * Reads a file in three steps: open it, look at what was opened, then read it in blocks while
 * counting against the limit. The look goes through the descriptor, so the checks and the reads
 * concern the same file even if the name is replaced meanwhile.
 */
#include "platform/RegularFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

SmallFileRead readSmallRegularFile(const std::string& path, std::size_t limit, std::string& content,
                                   std::string& error) {
  content.clear();
  // Without blocking: opening a pipe for reading would otherwise wait for a
  // writer, and a device could wait on anything.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // This also covers a link whose target is gone; `error` is left as it was.
    if (errno == ENOENT) return SmallFileRead::Missing;
    error = std::strerror(errno);
    return SmallFileRead::Refused;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = std::strerror(errno);
    return SmallFileRead::Refused;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
    return SmallFileRead::Refused;
  }
  const std::string tooLarge = "it holds more than " + std::to_string(limit) + " bytes";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) {
    error = tooLarge;
    return SmallFileRead::Refused;
  }
  // The size only sets the reserve; the loop reads to the end, since the file may change
  // meanwhile.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char block[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      content.clear();
      return SmallFileRead::Refused;
    }
    if (got == 0) break;
    // Checked before appending: with a limit of 20000, 16384 bytes fit, but 4000 more make 20384
    // and are refused.
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      error = tooLarge;
      content.clear();
      return SmallFileRead::Refused;
    }
    content.append(block, static_cast<std::size_t>(got));
  }
  return SmallFileRead::Read;
}

}  // namespace Platform
