#include "support/RunTool.h"

#include "support/EndChild.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace PxTest {

namespace {

// What `fd` holds now, up to its end or until it would block (and no more
// than a writer left behind can add without end).
void drain(int fd, std::string& text) {
  char buf[8192];
  for (size_t taken = 0; taken < (64u << 20); taken += sizeof buf) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

std::string described(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  return line;
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::string* output) {
  if (args.empty()) return -1;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group: a kill reaches what it started
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    if (output) *output = args[0] + ": " + std::strerror(spawned);
    return -1;
  }

  // Output is read until it ends or the program itself has ended (something
  // it left behind may hold the pipe open): then whatever is there is taken.
  const int readFd = pipeFds[0];
  ::fcntl(readFd, F_SETFL, O_NONBLOCK);
  const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto until = std::chrono::steady_clock::now() + hangBound(RUN_TOOL_BOUND);
  std::string text;
  int status = 0;
  bool ended = false, outputEnded = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (outputEnded) {
      ended = awaitChild(pid, std::chrono::milliseconds(left), &status);
      break;
    }
    struct pollfd fds[2] = {{readFd, POLLIN, 0}, {childFd, POLLIN, 0}};
    // Without a process descriptor the end is looked for in short steps.
    const long long wait = childFd >= 0 ? left : std::min<long long>(left, 100);
    const int ready = ::poll(fds, childFd >= 0 ? 2 : 1, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[8192];
      const ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) outputEnded = true;
    }
    if (childFd < 0 || fds[1].revents) ended = awaitChild(pid, std::chrono::milliseconds(0), &status);
  }
  if (!ended) killAndReap(pid, true);
  drain(readFd, text);
  ::close(readFd);
  if (childFd >= 0) ::close(childFd);
  if (output) *output = text;
  if (!ended) {
    ADD_FAILURE() << "\"" << described(args) << "\" had not ended after "
                  << hangBound(RUN_TOOL_BOUND).count() / 1000 << " s and was killed; its output:\n" << text;
    return -1;
  }
  return exitCodeOf(status);
}

}  // namespace PxTest
