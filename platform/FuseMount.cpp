#include "platform/FuseMount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace Platform {

namespace {

// Runs a program with the given arguments (no shell), its output discarded,
// and waits for it. Returns its exit status, or -1 when it could not run.
int runQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#if defined(__APPLE__)
std::vector<std::vector<std::string>> unmountCommands(const std::string& mountPoint) {
  return {{"/sbin/umount", "-f", mountPoint}};
}
#else
// Lazy: the mount disappears at once even while files on it are open, and
// FUSE's loop ends as soon as the last one is closed. Either generation of
// the tool can unmount a FUSE mount; whichever exists is used.
std::vector<std::vector<std::string>> unmountCommands(const std::string& mountPoint) {
  return {{"fusermount", "-u", "-z", "--", mountPoint}, {"fusermount3", "-u", "-z", "--", mountPoint}};
}
#endif

}  // namespace

std::string escapeFuseOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

std::string fuseMountOptions(bool debug, const std::string& volumeName) {
  const std::string name = escapeFuseOption(volumeName);
#if defined(__APPLE__)
  std::string options = "-odefault_permissions,-f,daemon_timeout=300,kill_on_unmount,intr";
  if (debug) options += ",debug";
  return options + ",fsname=" + name + ",volname=" + name;
#else
  // No daemon time-out, kill-on-unmount or volume name here. hard_remove:
  // `rm` of an open file reaches the file system as the removal it is (not
  // as a rename to ".fuse_hidden..."), so it is deleted on the server.
  // intr: a program's interrupted call (Ctrl-C) reaches the worker thread
  // serving it as the interrupt signal (see Interrupts.h).
  std::string options = "-odefault_permissions,-f,hard_remove,intr";
  if (debug) options += ",debug";
  return options + ",fsname=" + name;
#endif
}

int interruptSignal() { return SIGUSR1; }  // FUSE's default intr_signal

std::string fuseCacheOptions(int cacheSeconds) {
  const std::string seconds = std::to_string(cacheSeconds);
  std::string options = ",attr_timeout=" + seconds + ",entry_timeout=" + seconds;
#if !defined(__APPLE__)
  // Writes arrive in 4 KiB requests otherwise; 128 KiB is what the kernel's
  // FUSE 2 protocol carries at most.
  options += ",big_writes,max_write=131072";
#endif
  return options;
}

bool forceUnmount(const std::string& mountPoint) {
  for (const auto& command : unmountCommands(mountPoint)) {
    if (runQuietly(command) == 0) return true;
  }
  return false;
}

long fuseConnectionOf(const std::string& mountPoint) {
#if defined(__APPLE__)
  (void)mountPoint;
  return -1;
#else
  struct stat mounted {};
  struct stat parent {};
  if (::stat(mountPoint.c_str(), &mounted) != 0) return -1;
  if (::stat((mountPoint + "/..").c_str(), &parent) != 0) return -1;
  if (mounted.st_dev == parent.st_dev) return -1;  // nothing mounted there
  return static_cast<long>(minor(mounted.st_dev));
#endif
}

bool abortFuseConnection(long connection) {
#if defined(__APPLE__)
  (void)connection;
  return false;
#else
  if (connection < 0) return false;
  const std::string file = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return done;
#endif
}

std::string forceUnmountCommandLine(const std::string& mountPoint) {
  std::string line;
  const auto commands = unmountCommands(mountPoint);
  for (const auto& arg : commands.front()) {
    if (!line.empty()) line += ' ';
    line += arg.find(' ') == std::string::npos ? arg : "'" + arg + "'";
  }
  return line;
}

std::string manualUnmountCommand() {
#if defined(__APPLE__)
  return "umount -f ";
#else
  return "fusermount -u -z ";
#endif
}

namespace {


// Creates the folder and its missing parents, each new one 0700.
bool makeFolders(const std::string& path, int& error) {
  std::string partial;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    from = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// Why FUSE cannot mount here, or no problem.
MountPointProblem fuseUnavailable() {
  MountPointProblem problem;
#if !defined(__APPLE__)
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    problem.kind = MountPointProblem::Kind::NoFuseDevice;
    problem.systemWords = std::strerror(errno);
    return problem;
  }
  ::close(fd);
  // The unprivileged mount goes through the set-user-id helper.
  bool helper = false;
  for (const char* tool : {"fusermount", "fusermount3"}) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (!helper && from <= paths.size()) {
      size_t colon = paths.find(':', from);
      if (colon == std::string::npos) colon = paths.size();
      const std::string candidate = paths.substr(from, colon - from) + "/" + tool;
      if (::access(candidate.c_str(), X_OK) == 0) helper = true;
      from = colon + 1;
    }
  }
  if (!helper) problem.kind = MountPointProblem::Kind::NoFuseTool;
#endif
  return problem;
}

MountPointProblem problemOf(MountPointProblem::Kind kind, const std::string& folder, int error = 0) {
  MountPointProblem problem;
  problem.kind = kind;
  problem.folder = folder;
  if (error != 0) problem.systemWords = std::strerror(error);
  return problem;
}

}  // namespace

MountPointProblem prepareMountPoint(const std::string& mountPoint, bool create) {
  using Kind = MountPointProblem::Kind;
  if (mountPoint.empty() || mountPoint[0] != '/') return problemOf(Kind::NotFullPath, mountPoint);
  struct stat st {};
  int statResult = ::stat(mountPoint.c_str(), &st);
  if (statResult != 0 && (errno == ENOTCONN || errno == ECONNABORTED)) {
    // A FUSE mount whose process is gone (an earlier run that was killed):
    // cleared as a mount always is before the volume is mounted.
    forceUnmount(mountPoint);
    statResult = ::stat(mountPoint.c_str(), &st);
  }
  if (statResult != 0) {
    const int error = errno;
    if (error == ENOTCONN || error == ECONNABORTED) {
      // A FUSE mount whose process is gone: only its unmount clears it.
      MountPointProblem problem = problemOf(Kind::LeftMounted, mountPoint);
      problem.command = manualUnmountCommand() + mountPoint;
      return problem;
    }
    // Missing, or below a file: creating it says which.
    if (error != ENOENT && error != ENOTDIR) return problemOf(Kind::CannotUse, mountPoint, error);
    if (!create) return problemOf(Kind::Missing, mountPoint);
    int made = 0;
    if (!makeFolders(mountPoint, made)) return problemOf(Kind::CannotCreate, mountPoint, made);
    if (::stat(mountPoint.c_str(), &st) != 0) return problemOf(Kind::CannotCreate, mountPoint, errno);
  }
  if (!S_ISDIR(st.st_mode)) return problemOf(Kind::NotAFolder, mountPoint);
  if (::access(mountPoint.c_str(), R_OK | W_OK | X_OK) != 0) return problemOf(Kind::CannotUse, mountPoint, errno);
  std::string unresolved;
  const std::string resolved = resolvedMountPoint(mountPoint, unresolved);
  if (resolved.empty()) {
    MountPointProblem problem = problemOf(Kind::CannotUse, mountPoint);
    problem.systemWords = unresolved;
    return problem;
  }
  if (isFuseMountedAt(resolved)) {
    MountPointProblem problem = problemOf(Kind::HoldsAMount, mountPoint);
    problem.command = manualUnmountCommand() + mountPoint;
    return problem;
  }
  if (DIR* dir = ::opendir(mountPoint.c_str())) {
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(dir);
    if (!empty) return problemOf(Kind::NotEmpty, mountPoint);
  } else {
    return problemOf(Kind::CannotRead, mountPoint, errno);
  }
  return fuseUnavailable();
}

MountPointProblem foreseeMountPoint(const std::string& mountPoint) {
  using Kind = MountPointProblem::Kind;
  if (mountPoint.empty() || mountPoint[0] != '/') return problemOf(Kind::NotFullPath, mountPoint);
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
    return prepareMountPoint(mountPoint, false);
  // Missing: makeFolders would start below the nearest part that exists.
  std::string above = mountPoint;
  for (;;) {
    while (above.size() > 1 && above.back() == '/') above.pop_back();
    const size_t slash = above.rfind('/');
    above = slash == 0 ? "/" : above.substr(0, slash);
    if (::stat(above.c_str(), &st) == 0) break;
    if ((errno != ENOENT && errno != ENOTDIR) || above == "/") return problemOf(Kind::CannotCreate, mountPoint, errno);
  }
  if (!S_ISDIR(st.st_mode)) return problemOf(Kind::CannotCreate, mountPoint, ENOTDIR);
  if (::access(above.c_str(), W_OK | X_OK) != 0) return problemOf(Kind::CannotCreate, mountPoint, errno);
  return MountPointProblem();
}

namespace {

std::string realPath(const std::string& path, std::string& error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = std::strerror(errno);
    return std::string();
  }
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace

std::string resolvedMountPoint(const std::string& mountPoint, std::string& error) {
  // The folder's parent is resolved, and the folder's own name is appended
  // unless it is a link: a file system mounted on the folder (the volume of
  // this very process, perhaps hung) is never asked.
  std::string path = mountPoint;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return realPath(mountPoint, error);
  char target[1];
  if (::readlink(path.c_str(), target, sizeof target) >= 0) return realPath(mountPoint, error);
  if (errno != EINVAL) {
    error = std::strerror(errno);
    return std::string();
  }
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string resolvedParent = realPath(parent, error);
  if (resolvedParent.empty()) return std::string();
  return resolvedParent == "/" ? "/" + name : resolvedParent + "/" + name;
}

namespace {

// resolvedMountPoint of the longest leading part of `path` that exists, with
// the rest appended as written. Empty when not even "/" resolves.
std::string resolvedAsFarAsItExists(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string rest;
  for (;;) {
    std::string error;
    const std::string resolved = resolvedMountPoint(path, error);
    if (!resolved.empty()) return resolved == "/" && !rest.empty() ? rest : resolved + rest;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return std::string();
    rest = path.substr(slash) + rest;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

bool mountPointWithin(const std::string& mountPoint, const std::string& folder) {
  const std::string inner = resolvedAsFarAsItExists(mountPoint);
  const std::string outer = resolvedAsFarAsItExists(folder);
  if (inner.empty() || outer.empty()) return false;
  if (outer == "/") return true;
  return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

bool isFuseMountedAt(const std::string& path) {
  std::string mountPoint = path;
  while (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.pop_back();
#if defined(__APPLE__)
  return fuseConnectionOf(mountPoint) >= 0;
#else
  // /proc/self/mounts writes blanks and other specials in a path as octal
  // escapes ("\040").
  std::string escaped;
  for (char c : mountPoint) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", static_cast<unsigned char>(c));
      escaped += buffer;
    } else {
      escaped += c;
    }
  }
  FILE* mounts = std::fopen("/proc/self/mounts", "re");
  if (mounts == nullptr) return false;
  bool found = false;
  char* line = nullptr;
  size_t size = 0;
  while (!found && ::getline(&line, &size, mounts) > 0) {
    char device[4096], folder[4096], type[256];
    if (std::sscanf(line, "%4095s %4095s %255s", device, folder, type) != 3) continue;
    found = escaped == folder && std::string(type).compare(0, 4, "fuse") == 0;
  }
  std::free(line);
  std::fclose(mounts);
  return found;
#endif
}

std::string fuseImplementationName() {
#if defined(__APPLE__)
  return "OSXFuse";
#else
  return "FUSE";
#endif
}

}  // namespace Platform
