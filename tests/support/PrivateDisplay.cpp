#include "support/PrivateDisplay.h"

#include "support/EndChild.h"
#include "support/Eventually.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace PxTest {

namespace {

// Numbers above those desktops and remote sessions usually take, unless the
// environment names the range (PX_TEST_DISPLAYS="<first>-<last>").
constexpr int FIRST_DISPLAY = 90;
constexpr int LAST_DISPLAY = 999;

struct DisplayRange {
  int first = FIRST_DISPLAY;
  int last = LAST_DISPLAY;
};

// The range the tests take display numbers from; a malformed range is
// refused (none), not widened.
DisplayRange displayRange() {
  DisplayRange range;
  const char* text = std::getenv("PX_TEST_DISPLAYS");
  if (!text || !*text) return range;
  int first = -1, last = -1, used = 0;
  if (std::sscanf(text, "%d-%d%n", &first, &last, &used) != 2 || text[used] != '\0' || first < 0 || last < first) {
    std::fprintf(stderr, "PX_TEST_DISPLAYS=%s is not a range of display numbers \"<first>-<last>\"\n", text);
    return DisplayRange{1, 0};
  }
  return DisplayRange{first, last};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether an X server (anyone's) has left a sign of display `n`.
bool xServerKnows(int n) {
  const std::string number = std::to_string(n);
  return exists("/tmp/.X" + number + "-lock") || exists("/tmp/.X11-unix/X" + number);
}

// The tests' own lock of display `n`, held (a descriptor) or -1.
int lockDisplay(int n) {
  const std::string path = "/tmp/.pexoria-test-display-" + std::to_string(n) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;  // another user's lock file: theirs
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, 0666);  // others may lock it after us
  return fd;
}

}  // namespace

bool PrivateDisplay::start(const std::string& screen) {
  stop();
  const DisplayRange range = displayRange();
  for (int n = range.first; n <= range.last; ++n) {
    if (xServerKnows(n)) continue;
    const int lock = lockDisplay(n);
    if (lock < 0) continue;
    if (xServerKnows(n)) {  // started meanwhile by a server not of ours
      ::close(lock);
      continue;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(lock);
      return false;
    }
    const std::string display = ":" + std::to_string(n);
    std::vector<const char*> argv{"Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0",
                                  screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The server writes its number on 3 and holds nothing else of this
      // process: a socket a test closes (a server that goes away) must not
      // stay open in it.
      if (::dup2(ready[1], 3) != 3 || ::fcntl(3, F_SETFD, 0) != 0) ::_exit(126);
      if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
        for (long fd = 4; fd < openMax; ++fd) ::close(static_cast<int>(fd));
      ::execvp("Xvfb", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string reported;
    char c;
    // Its report, or its end, within a hang bound.
    const auto until = std::chrono::steady_clock::now() + hangBound(HANG_BOUND);
    while (pid > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      struct pollfd report = {ready[0], POLLIN, 0};
      const int polled = left > 0 ? ::poll(&report, 1, static_cast<int>(left)) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        std::fprintf(stderr, "Xvfb on %s did not report within its hang bound\n", display.c_str());
        break;
      }
      const ssize_t got = ::read(ready[0], &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || c == '\n') break;
      reported += c;
    }
    ::close(ready[0]);
    if (pid > 0 && reported == std::to_string(n)) {
      m_pid = pid;
      m_lock = lock;
      m_name = display;
      return true;
    }
    // The server did not start on it (a server of another kind there, or no
    // Xvfb at all): the next number, unless it could not run.
    int status = 0;
    if (pid > 0) endChild(pid, END_CHILD_GRACE, &status);
    ::close(lock);
    if (pid < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) return false;
  }
  return false;
}

void PrivateDisplay::stop() {
  endChild(m_pid);
  if (m_lock >= 0) ::close(m_lock);
  m_pid = -1;
  m_lock = -1;
  m_name.clear();
}

}  // namespace PxTest
