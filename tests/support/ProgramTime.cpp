#include "support/ProgramTime.h"

#include "platform/ProcessAge.h"
#include "support/Eventually.h"

#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace PxTest {

namespace {

// The run-queue wait of process `pid` so far, in seconds (0 when unknown).
double runQueueWait(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long onCpu = 0, waiting = 0;
  if (!(in >> onCpu >> waiting)) return 0;
  return static_cast<double>(waiting) / 1e9;
}

}  // namespace

ProgramTime runForTime(const std::vector<std::string>& args, std::string* out, std::chrono::milliseconds hangBound) {
  ProgramTime time;
  if (args.empty()) return time;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return time;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    if (out) *out = "cannot start " + args[0];
    return time;
  }
  // The output is read until it ends or, once the program has ended (told
  // on `stop`), until what is in the pipe is taken: something the program
  // left behind may hold the pipe open for ever.
  std::string text;
  int stop[2] = {-1, -1};
  if (::pipe2(stop, O_CLOEXEC) != 0) stop[0] = stop[1] = -1;
  std::thread reader([&] {
    char buffer[4096];
    bool ended = false;
    for (;;) {
      struct pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (!ended && ::poll(fds, stop[0] >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) continue;
      if (!ended && fds[1].revents) {
        ended = true;
        ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
      }
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });
  // The hang bound: the program is still ours to signal until it is reaped
  // below, after this watch has stopped.
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, PxTest::hangBound(hangBound), [&] { return ended; })) return;
    time.interrupted = true;
    ::kill(pid, SIGINT);
    if (changed.wait_for(lock, std::chrono::seconds(5), [&] { return ended; })) return;
    ::kill(pid, SIGKILL);
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Ended and not yet reaped: its record is still there to read.
  const std::int64_t age = Platform::processAgeNs(pid);
  time.sinceStart = age >= 0 ? static_cast<double>(age) / 1e9 : 0;
  time.waitedForCpu = runQueueWait(pid);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
  }
  changed.notify_all();
  watch.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stop[1] >= 0) {
    const char end = 'e';
    while (::write(stop[1], &end, 1) < 0 && errno == EINTR) {
    }
  }
  reader.join();
  for (const int fd : stop)
    if (fd >= 0) ::close(fd);
  ::close(pipeFds[0]);
  if (WIFEXITED(status)) {
    time.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    time.status = 128 + WTERMSIG(status);
  }
  if (out) *out = text;
  return time;
}

}  // namespace PxTest
