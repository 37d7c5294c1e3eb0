#include "support/EndChild.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace PxTest {

namespace {

// Reaps `pid` if it has ended; whether it has (or is not this process's
// child). A child reaped elsewhere has no status left to tell: `status` is
// then UNKNOWN_STATUS, which reads as no exit (exitCodeOf: -1), never as 0.
bool reaped(pid_t pid, int* status = nullptr) {
  for (;;) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && status) *status = UNKNOWN_STATUS;
    return got < 0;  // not a child of ours (any more)
  }
}

}  // namespace

bool awaitChild(pid_t pid, std::chrono::milliseconds grace, int* status) {
  const auto until = std::chrono::steady_clock::now() + grace;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  while (!(ended = reaped(pid, status))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (fd >= 0) {
      struct pollfd child = {fd, POLLIN, 0};
      if (::poll(&child, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    } else {
      ::usleep(10 * 1000);
    }
  }
  if (fd >= 0) ::close(fd);
  return ended;
}

bool endChild(pid_t pid, std::chrono::milliseconds grace, int* status) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  if (awaitChild(pid, grace, status)) return true;
  *status = killAndReap(pid);
  return false;
}

int killAndReap(pid_t pid, bool group) {
  ::kill(group ? -pid : pid, SIGKILL);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return UNKNOWN_STATUS;  // reaped elsewhere
  }
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int awaitExit(pid_t pid, const std::string& what, std::chrono::milliseconds bound) {
  int status = 0;
  if (!awaitChild(pid, hangBound(bound), &status)) {
    killAndReap(pid);
    ADD_FAILURE() << what << " had not ended after " << hangBound(bound).count() / 1000 << " s and was killed";
    return -1;
  }
  return exitCodeOf(status);
}

}  // namespace PxTest
