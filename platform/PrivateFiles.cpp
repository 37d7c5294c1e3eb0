/*
 * Creates, opens and copies files and folders meant for the current user alone. Folders are made
 * component by component, then checked through an open descriptor; files are likewise judged by
 * the descriptor obtained, so a path swapped afterwards does not change what was checked. Copying
 * builds on that checked open. Most failures return false or a negative number with the reason in
 * `error`, while openBeneath returns a negated errno instead.
 */
#include "platform/PrivateFiles.h"
#include "platform/TextMark.h"

#include <cerrno>
#include <cstring>

#include <cstdint>

#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#undef SYS_openat2
#endif

namespace Platform {
namespace {

// Reads the current errno, so it has to run before another call changes it; a caller holding a
// saved code puts that back into errno first.
std::string reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool createPrivateFolders(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "empty folder path";
    return false;
  }
  // Walk the components from the root so each missing one is made 0700.
  std::string partial;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; `pos` then becomes 5, past the size of 4, and
  // the loop ends.
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // leading separator
    struct stat st {};
    // stat follows links, so a link to a folder passes as a component here. Folders that exist
    // keep their mode.
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        error = reason("cannot create folder", partial);
        return false;
      }
      continue;
    }
    // EEXIST passes because another thread or process may have made the folder since the stat
    // above.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = reason("cannot create folder", partial);
      return false;
    }
  }
  return true;
}

bool ensureOwnFolder(const std::string& written, std::string& error) {
  // A trailing separator would make the system follow a link in its place.
  std::string path = written;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!createPrivateFolders(path, error)) return false;
  // O_NOFOLLOW concerns the last component only; parents may still be links. The owner check and
  // the mode change below use this descriptor, so both act on the same folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    // With O_DIRECTORY a link can be reported as ENOTDIR as well as ELOOP, so lstat decides
    // whether a link is really what stands there.
    if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      error = fillText(PX_PLATFORM_TR("a symbolic link stands in place of the folder %s; it is not followed and not used"),
                       {path});
    else
      error = reason("cannot open folder", path);
    return false;
  }
  // The owner is compared before the mode is touched. Only the owner's bits survive: 0755 becomes
  // 0700, and 0700 needs no change.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = reason("cannot read folder", path);
  } else if (st.st_uid != ::geteuid()) {
    error = fillText(PX_PLATFORM_TR("the folder %s belongs to another user (user id %s); it is not used"),
                     {path, std::to_string(st.st_uid)});
    ok = false;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    error = reason("cannot make folder owner-only", path);
    ok = false;
  }
  ::close(fd);
  return ok;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing. Any
// lstat failure counts as absent.
bool folderEntryExists(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

namespace {

// What stands at a path that is no regular file, in words.
std::string notARegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder stands in its place";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO) stands in its place";
  if (S_ISSOCK(mode)) return "a socket stands in its place";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device stands in its place";
  if (S_ISLNK(mode)) return "a symbolic link stands in its place";
  return "it is not a regular file";
}

}  // namespace

// Returns a descriptor the caller must close, or -1 with the reason but without the path in
// `error`. The checks come after the open, so a flag such as O_TRUNC would act before them.
// O_NONBLOCK keeps the open of a FIFO from waiting for its other end.
int openOwnFile(const std::string& path, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    // The lstat below may overwrite errno.
    const int openError = errno;
    // A pipe without a reader, a socket or a folder fails the open itself
    // with the system's terse reason ("No such device or address"): what
    // stands there says more.
    struct stat st {};
    if (openError == ELOOP)
      error = "a symbolic link stands in its place";
    else if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      error = notARegularFile(st.st_mode);
    else
      error = std::strerror(openError);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    error = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    error = notARegularFile(st.st_mode);
  else if (st.st_nlink != 1)
    error = "it has another name (a hard link stands in its place)";
  else if (st.st_uid != ::geteuid())
    error = "it belongs to another user";
  else
    return fd;
  ::close(fd);
  return -1;
}

// Returns 0 or the errno of the failure, with `readFailed` telling which side it was. Reading by
// explicit offset leaves the file position of `in` alone.
int copyContent(int in, int out, bool& readFailed) {
  char buffer[1 << 16];
  readFailed = false;
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(in, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      return errno;
    }
    if (n == 0) return 0;
    // A write may take only part of the block: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      // Without this, a write that takes nothing would repeat forever.
      if (w == 0) return EIO;
      done += w;
    }
    offset += n;
  }
}

// Tells whether this process has the same file open for writing through another descriptor, by
// comparing device and inode over /proc/self/fd. When that folder cannot be opened the answer is
// false.
bool heldOpenForWriting(int fd) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int listing = ::dirfd(dir);
  bool held = false;
  while (!held) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are no descriptor numbers.
    if (end == entry->d_name || *end != '\0' || number < 0 || number > INT_MAX) continue;
    const int other = static_cast<int>(number);
    if (other == fd || other == listing) continue;
    // A descriptor another thread closed (or reused) meanwhile is simply
    // another file now: its identity is what counts.
    struct stat st {};
    if (::fstat(other, &st) != 0 || st.st_dev != self.st_dev || st.st_ino != self.st_ino) continue;
    const int flags = ::fcntl(other, F_GETFL);
    held = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  }
  ::closedir(dir);
  return held;
}

bool copyOwnFile(const std::string& from, const std::string& to, std::string& error, bool onlyWrittenHere) {
  std::string why;
  const int in = openOwnFile(from, O_RDONLY, why);
  if (in < 0) {
    error = from + ": " + why;
    return false;
  }
  // The path may by now name a different file than the one being written, for instance after a
  // rename; the identity of the opened file settles it.
  if (onlyWrittenHere && !heldOpenForWriting(in)) {
    error = from + ": it is not the file this program writes to (that one was moved or removed)";
    ::close(in);
    return false;
  }
  // Removing the old entry lets O_EXCL below insist on a new file, so nothing is written through a
  // link or into a file that has other names.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    error = reason("cannot replace", to);
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    error = reason("cannot create", to);
    ::close(in);
    return false;
  }
  bool readFailed = false;
  const int copied = copyContent(in, out, readFailed);
  bool ok = copied == 0;
  if (!ok) {
    errno = copied;
    error = readFailed ? reason("cannot read", from) : reason("cannot write", to);
  }
  ::close(in);
  // close can be the first call to report a failed write, so it counts, unless an earlier error is
  // already recorded.
  if (::close(out) != 0 && ok) {
    error = reason("cannot write", to);
    ok = false;
  }
  // No partial copy is left behind; the earlier file at `to` is gone by then either way.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Absence is success and creates nothing. A dangling link counts as present, so ensureOwnFolder
// gets to refuse it.
bool ensureOwnFolderIfPresent(const std::string& path, std::string& error) {
  return !folderEntryExists(path) || ensureOwnFolder(path, error);
}

// Returns a descriptor or a negated errno such as -ENOENT. -ENOSYS means the kernel call cannot be
// used here, and EPERM and E2BIG are folded into it.
int openBeneath(int folder, const std::string& relative, int flags) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC | O_NOFOLLOW;
  // The path can neither climb above `folder` through ".." or an absolute path, nor pass through a
  // link in any component.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // A kernel or a sandbox without the call.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) return -ENOSYS;
  return fd < 0 ? -errno : static_cast<int>(fd);
#else
  (void)folder;
  (void)relative;
  (void)flags;
  return -ENOSYS;
#endif
}

bool ensurePrivateFile(const std::string& path, std::string& error) {
  // Without O_TRUNC an existing file keeps its content, and 0600 applies only to a file created
  // here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = reason("cannot open file", path);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // An existing 0644 file becomes 0600.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, st.st_mode & 0700) == 0;
  if (!ok) error = reason("cannot restrict file", path);
  ::close(fd);
  return ok;
}

}  // namespace Platform
