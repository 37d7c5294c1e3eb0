#include "platform/FuseMount.h"

#include <cerrno>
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
  return "fusermount -u ";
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
