/*
 * Runs code in forked children that have a mount namespace of their own, and hands results back as
 * text in which an empty string means success. One path forks and runs a function in the copy;
 * that function first enters the namespace and then makes its bind mounts, since mounting before
 * that would act on the caller's namespace. The other path executes the whole test program again,
 * filtered to the current case. Both report over a close-on-exec pipe that the parent reads to its
 * end before it collects the child's status.
 */
#include "support/OwnNamespace.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace PxTest {

namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The stream buffers the text, so a refusal by the kernel shows only once it is flushed; the state
// is therefore read after the flush.
bool writeProcFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failed("fork");
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string said;
    // An exception must not leave the child's branch: it would unwind into the forked copy of the
    // caller and go on running the tests there.
    try {
      said = body();
    } catch (const std::exception& e) {
      said = std::string("exception: ") + e.what();
    } catch (...) {
      said = "unknown exception";
    }
    const char* at = said.data();
    size_t left = said.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  const auto end = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60));
  bool hung = false;
  // The pipe is drained before waitpid: a child with more text than the pipe holds blocks in write
  // until someone reads, and would never exit.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout comes back as 0 and goes round once more, where the spent time sets `hung`.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Without the kill, the waitpid below would block for as long as the child hangs.
  if (hung) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) return "the child did not end within its hang bound; " + said;
  // The number is the raw wait status: exit code 1 shows as 256, a kill by signal 9 as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child ended with status " + std::to_string(status) + "; " + said;
  return said;
}

std::string ownNamespaceUnavailable() {
  // Tried in a child so that this process keeps its own namespace; the static keeps the answer, so
  // the fork happens once per process.
  static const std::string why = inChild([] { return enterOwnMountNamespace(); });
  return why;
}

std::string enterOwnMountNamespace() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  } else {
    // Read before unshare: in the new user namespace the ids show as the overflow ids until the
    // maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // The order matters: the kernel refuses a gid_map from an unprivileged process until setgroups
    // is denied. For uid 1000 the map reads "0 1000 1", one id, with 0 inside standing for 1000
    // outside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return "cannot map the user to root of a user namespace of its own";
  }
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  return "";
}

std::string bindReadOnly(const std::string& path) {
  // Binding the path onto itself makes it a mount point, so the remount below turns only this path
  // read-only and not the whole file system it lies on.
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind " + path);
  // A remount keeps the flags the mount below was given (a user namespace
  // may not drop them).
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return failed("statvfs " + path);
  // Linux ignores MS_RDONLY on the first bind, hence this second step.
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0) return failed("read-only remount of " + path);
  return "";
}

std::string bindOver(const std::string& source, const std::string& path) {
  // Both must be folders or both must be non-folders, and without MS_REC mounts beneath `source`
  // do not come along.
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return failed("bind " + source + " over " + path);
  return "";
}

bool inOwnUserNamespace() {
  // The variable is set by rerunAsRootOfOwnNamespace, which does not check it itself: a case must
  // tell the rerun apart, or each run would start another.
  const char* mark = ::getenv("PX_OWN_USER_NAMESPACE");
  return mark != nullptr && std::string(mark) == "1";
}

std::string rerunAsRootOfOwnNamespace() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "no test case is running";
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char self[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return failed("readlink /proc/self/exe");
  self[length] = '\0';
  // Everything the child needs is made before the fork: the parent has
  // threads, so the child makes only system calls until it runs the program.
  const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1\n";
  const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1\n";
  std::vector<std::string> environment;
  // An inherited mark is dropped so that the one appended is the only one; 22 is the length of the
  // name with its "=".
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "PX_OWN_USER_NAMESPACE=", 22) != 0) environment.emplace_back(*variable);
  environment.emplace_back("PX_OWN_USER_NAMESPACE=1");
  std::vector<char*> envp;
  // These pointers lead into the strings of `environment`, which must not change from here until
  // execve.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* const argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
  const auto put = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel accepts an id map in a single write only, so a short write counts as failure and
    // is not continued.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && whole;
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return failed("fork");
  if (pid == 0) {
    const char* why = nullptr;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      why = "a user namespace of its own cannot be made here (unshare)";
    else if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uidMap) ||
             !put("/proc/self/gid_map", gidMap))
      why = "the user cannot be mapped to root of a user namespace of its own";
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why = "/ cannot be made private in a mount namespace of its own";
    else {
      ::execve(self, argv, envp.data());
      why = "the test program cannot be run again";
    }
    (void)!::write(fds[1], why, std::strlen(why));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said;
  char buf[1024];
  // A successful execve closes the child's write end, so the read ends with no text; any text
  // means that a step before the test program failed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The run is a test case like any other: the test's own time limit bounds it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's own reason goes first, as the status would then only say exit code 127.
  if (!said.empty()) return said;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the case run again as root of a user namespace of its own failed (status " + std::to_string(status) +
         "; its output is above)";
}

}  // namespace PxTest
