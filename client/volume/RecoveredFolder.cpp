/*
 * Keeps files by moving them into a time-stamped folder under "Recovered", below which the folders
 * of their server path are made again. The run's folder is created when the first file is kept,
 * and its descriptor is held until the object is destroyed, so later files land in the same
 * folder. Each step down goes through the descriptor of the folder above and refuses symbolic
 * links. A file arrives by rename or, from another file system, by copy and delete, and a taken
 * name gets a number instead of being replaced.
 */
#include "client/volume/RecoveredFolder.h"

#include "platform/PrivateFiles.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace PxVolume {
namespace {

// How many names beside a taken one are tried before giving up.
constexpr int MAX_TRIES = 1000;

std::string systemReason(const std::string& what, const std::string& path) {
  // Reads errno, so it must be called before a close or another call can change it.
  return what + " " + path + ": " + std::strerror(errno);
}

std::string numbered(const std::string& name, int n) {
  // The first try uses the plain name and later ones add the number after the extension: "a.txt",
  // then "a.txt (2)", "a.txt (3)".
  return n < 2 ? name : name + " (" + std::to_string(n) + ")";
}

// A rename that never replaces what stands at the target; 0 or -1 with errno.
int renameNoReplace(const char* from, int folder, const char* name) {
  const long done = ::syscall(SYS_renameat2, AT_FDCWD, from, folder, name, RENAME_NOREPLACE);
  // Only EINVAL and ENOSYS lead to the fallback below. Other errors go back to the caller, which
  // acts on EEXIST and EXDEV.
  if (done == 0 || (errno != EINVAL && errno != ENOSYS)) return static_cast<int>(done);
  // A file system without the flag: the name was checked free just before,
  // and nobody else writes into the run folder (it is the user's alone).
  struct stat st {};
  // The link itself is examined, so even a link that leads nowhere counts as a taken name.
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, folder, name);
}

// Copies the regular file `from` into a new file `name` of `folder`.
// 0, -1 with errno when the name is taken (EEXIST) or anything fails.
int copyInto(const std::string& from, int folder, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the check for a regular file
  // then turns away.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return -1;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    errno = error;
    return -1;
  }
  // O_EXCL makes a taken name fail with EEXIST, on which keep tries the next number.
  const int out = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    errno = error;
    return -1;
  }
  bool readFailed = false;
  const int copied = Platform::copyContent(in, out, readFailed);
  errno = copied;
  bool ok = copied == 0;
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    // The content must be on disk before keep deletes the source, which until then is the other
    // full copy.
    ok = ::fsync(out) == 0;
  }
  const int error = errno;
  // close stands first so that it runs even after an earlier failure, and its own failure also
  // counts as a failed copy.
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) {
    ::unlinkat(folder, name.c_str(), 0);
    errno = error ? error : EIO;
    return -1;
  }
  return 0;
}

}  // namespace

bool checkRecoveredFolder(const std::string& appFolder, std::string& error) {
  // The name is appended directly, so `appFolder` must end with a slash.
  return Platform::ensureOwnFolderIfPresent(appFolder + "Recovered", error);
}

RecoveredRun::RecoveredRun(std::string appFolder) : _appFolder(std::move(appFolder)) {}

RecoveredRun::~RecoveredRun() {
  if (_fd >= 0) ::close(_fd);
}

bool RecoveredRun::open(std::string& error) {
  // Later calls reuse the folder already open, so keep can call this for every file.
  if (_fd >= 0) return true;
  const std::string recovered = _appFolder + "Recovered";
  if (!Platform::ensureOwnFolder(recovered, error)) return false;
  const int parent = ::open(recovered.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) {
    error = systemReason("cannot open folder", recovered);
    return false;
  }
  const std::string stamp = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%d_%H-%M-%S");
  for (int n = 1; n <= MAX_TRIES; ++n) {
    // A second run within the same second finds the stamp taken and gets the stamp followed by "
    // (2)".
    const std::string name = numbered(stamp, n);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // taken, by a folder or anything planted there
      error = systemReason("cannot create folder", recovered + "/" + name);
      ::close(parent);
      return false;
    }
    _fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (_fd < 0) {
      error = systemReason("cannot open folder", recovered + "/" + name);
      ::close(parent);
      return false;
    }
    ::close(parent);
    _folder = recovered + "/" + name;
    return true;
  }
  ::close(parent);
  error = "no free name for a new folder in " + recovered;
  return false;
}

bool RecoveredRun::keep(const std::string& from, const std::string& remotePath, std::string& kept,
                        std::string& error) {
  std::vector<std::string> parts;
  // Empty parts are dropped: "/a//b.txt" gives "a" and "b.txt". The bound includes the path's
  // size, so an empty path or a trailing slash yields one last empty part and the loop ends.
  for (size_t pos = 0; pos <= remotePath.size();) {
    size_t next = remotePath.find('/', pos);
    if (next == std::string::npos) next = remotePath.size();
    const std::string part = remotePath.substr(pos, next - pos);
    // Checked before anything is created, so a refused path leaves no folder behind.
    if (part == "." || part == "..") {
      error = "the server path " + remotePath + " leaves the recovery folder";
      return false;
    }
    if (!part.empty()) parts.push_back(part);
    pos = next + 1;
  }
  if (parts.empty()) {
    error = "no file name in the server path " + remotePath;
    return false;
  }
  if (!open(error)) return false;

  // The folders of the server path, each inside its parent, no link followed.
  int folder = ::dup(_fd);
  // The walk closes each folder as it steps into the next; a duplicate keeps `_fd` open for later
  // files.
  if (folder < 0) {
    error = systemReason("cannot open folder", _folder);
    return false;
  }
  std::string path = _folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/" + parts[i];
    // An existing folder is fine, as an earlier file may have made it. If the name is a link or a
    // plain file instead, the openat below fails.
    if (::mkdirat(folder, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      error = systemReason("cannot create folder", path);
      ::close(folder);
      return false;
    }
    const int inner = ::openat(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (inner < 0) {
      error = systemReason("cannot open folder", path);
      return false;
    }
    folder = inner;
  }

  bool done = false;
  for (int n = 1; n <= MAX_TRIES && !done; ++n) {
    const std::string name = numbered(parts.back(), n);
    // EXDEV means that the source lies on another file system, where a rename cannot work. If the
    // copy then finds the name taken, errno is EEXIST and the next number is tried.
    if (renameNoReplace(from.c_str(), folder, name.c_str()) == 0 ||
        (errno == EXDEV && copyInto(from, folder, name) == 0 && ::unlink(from.c_str()) == 0)) {
      kept = path + "/" + name;
      done = true;
    } else if (errno != EEXIST) {
      error = systemReason("cannot keep " + from + " in", path + "/" + name);
      break;
    }
  }
  if (!done && error.empty()) error = "no free name for " + parts.back() + " in " + path;
  ::close(folder);
  return done;
}

}  // namespace PxVolume
