#include "support/OwnMountExit.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace PxTest {

namespace {

constexpr int NO_MOUNT = 0, WRITING = 1, NOTED = 2;

struct Slot {
  std::atomic<int> state{NO_MOUNT};
  char point[1024] = {};
  long connection = -1;  // the kernel's number of the FUSE connection
  std::atomic<pid_t> owner{-1};  // the process serving it (a child forked from it has a copy of the slots)
  // When the test noted its first mount, in the steady clock's ticks: the
  // watchdog reads it while the slot may be forgotten and noted anew.
  std::atomic<std::chrono::steady_clock::rep> since{0};
  LoopEnded ended = nullptr;  // the loop serving it, asked at exit
  const void* loop = nullptr;
};
Slot g_slots[8];

constexpr int SIGNALS[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGQUIT, SIGHUP};
struct sigaction g_previous[64];

void say(const char* text) {
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

bool sameFileOrBelow(const char* path, const char* point) {
  const size_t length = std::strlen(point);
  return std::strncmp(path, point, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// System calls only: also run from a signal handler.
int closeDescriptorsOn(const char* point) {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  int closed = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      if (name[0] < '0' || name[0] > '9') continue;
      const int fd = std::atoi(name);
      if (fd == folder) continue;
      char link[64] = "/proc/self/fd/";
      std::strncat(link, name, sizeof link - std::strlen(link) - 1);
      char target[1100];
      const ssize_t size = ::readlink(link, target, sizeof target - 1);
      if (size <= 0) continue;
      target[size] = '\0';
      if (sameFileOrBelow(target, point)) {
        ::close(fd);
        ++closed;
      }
    }
  }
  ::close(folder);
  return closed;
}

bool abortConnection(long connection) {
  if (connection < 0) return false;
  // Written out by hand: no formatting function is safe in a signal handler.
  char digits[24];
  int count = 0;
  for (long n = connection; count == 0 || n > 0; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
  char file[96] = "/sys/fs/fuse/connections/";
  size_t at = std::strlen(file);
  while (count > 0) file[at++] = digits[--count];
  std::memcpy(file + at, "/abort", sizeof "/abort");
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return done;
}

// Waits for `child` to end, up to `seconds`; whether it did. One that does
// not is killed and left (the process is on its way out).
bool awaitChild(pid_t child, int seconds) {
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (int waited = 0; waited < seconds * 100; ++waited) {
    const pid_t ended = ::waitpid(child, nullptr, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) return true;
    ::nanosleep(&tick, nullptr);
  }
  ::kill(child, SIGKILL);
  return false;
}

void unmountLazily(const char* point) {
  if (::umount2(point, MNT_DETACH) == 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    for (const char* tool : {"fusermount", "fusermount3"}) {
      char* const argv[] = {const_cast<char*>(tool), const_cast<char*>("-u"), const_cast<char*>("-z"),
                            const_cast<char*>("--"), const_cast<char*>(point), nullptr};
      ::execvp(tool, argv);
    }
    ::_exit(127);
  }
  if (child > 0 && !awaitChild(child, 20)) say("OwnMountExit: the unmount tool did not end within 20 s; a mount may stay\n");
}

// Ends every mount this process still notes (not those of a parent it was
// forked from): its connection aborted where this process
// may (a flush then fails at once instead of waiting), the descriptors on it
// closed (answered by its loop where the abort was not allowed) and the mount
// taken off.
void endNotedMounts(bool waitForLoops = false) {
  const pid_t self = ::getpid();
  struct Serving {
    LoopEnded ended;
    const void* loop;
  } serving[sizeof g_slots / sizeof g_slots[0]] = {};
  int waiting = 0;
  for (Slot& slot : g_slots) {
    int noted = NOTED;
    if (slot.owner != self || !slot.state.compare_exchange_strong(noted, WRITING)) continue;
    // Without the FUSE control file system, a forced unmount aborts the
    // connection where this process may unmount (it fails as busy
    // afterwards; the lazy unmount below takes the mount off).
    if (!abortConnection(slot.connection)) ::umount2(slot.point, MNT_FORCE);
    closeDescriptorsOn(slot.point);
    unmountLazily(slot.point);
    if (slot.ended) serving[waiting++] = {slot.ended, slot.loop};
    slot.state = NO_MOUNT;
  }
  if (!waitForLoops) return;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < waiting; ++i) {
    while (!serving[i].ended(serving[i].loop) && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!serving[i].ended(serving[i].loop))
      say("OwnMountExit: a mount's loop did not end within 30 s of its unmount; the exit goes on\n");
  }
}

void endNotedMountsAtExit() { endNotedMounts(true); }

// The signal's number and the calling thread's stack, on standard error
// (the symbols the program exports; addresses for the rest).
void sayFatalSignal(int signal) {
  char text[] = "OwnMountExit: fatal signal 00; this thread's stack:\n";
  char* digits = std::strstr(text, "00");
  digits[0] = static_cast<char>('0' + signal / 10 % 10);
  digits[1] = static_cast<char>('0' + signal % 10);
  say(text);
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
}

void onFatalSignal(int signal) {
  if (signal != SIGTERM && signal != SIGINT && signal != SIGHUP) sayFatalSignal(signal);
  endNotedMounts();
  ::sigaction(signal, &g_previous[signal], nullptr);
  ::raise(signal);  // delivered as before once this handler returns
}

void watch() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (Slot& slot : g_slots) {
      if (slot.state.load() != NOTED || slot.owner != ::getpid()) continue;
      const auto since = slot.since.load();
      const auto stood = std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(
                                                                std::chrono::steady_clock::duration(since));
      if (stood < std::chrono::seconds(HANG_BOUND_SECONDS)) continue;
      // Only a note that still stands, from that time: the slot may have been
      // forgotten, and noted anew by a later test, while it was looked at.
      if (slot.state.load() != NOTED || slot.since.load() != since) continue;
      say("OwnMountExit: a mount of this test process has stood for longer than a test may run: the test hangs; "
          "its mounts are ended and the process aborts\n");
      endNotedMounts();
      std::abort();
    }
  }
}

// When this process started, as the kernel noted it (ctest's bound runs from
// there; loading a large test program on a busy machine takes seconds before
// its statics are made, which is the fallback).
std::chrono::steady_clock::time_point processStart() {
  const auto now = std::chrono::steady_clock::now();
  std::FILE* file = std::fopen("/proc/self/stat", "r");
  if (!file) return now;
  char text[1024] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  // "pid (name) state ..." : the start time, in clock ticks since boot, is
  // the 20th field after the name.
  const char* at = std::strrchr(text, ')');
  for (int field = 0; at && field < 20; ++field) at = std::strchr(at + 1, ' ');
  struct timespec boot {};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!at || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  const double started = static_cast<double>(std::strtoull(at + 1, nullptr, 10)) / static_cast<double>(ticks);
  const double age = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 - started;
  if (age < 0 || age > 3600) return now;
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(age));
}
const std::chrono::steady_clock::time_point g_processStart = processStart();

// When the running test began, as ctest counts: the process's start for the
// first test it runs (ctest runs one test per process, and on a busy machine
// the start and the set-up before the first mount may take long), else when
// the test noted its first mount. A restart within one test mounts anew, and
// the watchdog still counts from there (ctest's bound is the test's, not the
// mount's).
std::chrono::steady_clock::time_point testStart() {
  static std::mutex mutex;
  static std::string test;
  static bool first = true;
  static std::chrono::steady_clock::time_point since;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
  std::lock_guard<std::mutex> lock(mutex);
  if (name.empty() || name != test) {
    since = first && !name.empty() ? g_processStart : std::chrono::steady_clock::now();
    first = first && name.empty();
    test = name;
  }
  return since;
}

void installExitPaths() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    ::backtrace(warm, 1);  // loads what it needs now, not in a signal handler
    std::atexit(endNotedMountsAtExit);
    for (int signal : SIGNALS) {
      struct sigaction action {};
      action.sa_handler = onFatalSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_ONSTACK;
      ::sigaction(signal, &action, &g_previous[signal]);
    }
    std::thread(watch).detach();
  });
}

}  // namespace

void noteOwnMount(const std::string& mountPoint, LoopEnded ended, const void* loop) {
  installExitPaths();
  struct stat mounted {};
  const long connection = ::stat(mountPoint.c_str(), &mounted) == 0 ? static_cast<long>(minor(mounted.st_dev)) : -1;
  for (Slot& slot : g_slots) {
    int free = NO_MOUNT;
    if (!slot.state.compare_exchange_strong(free, WRITING)) continue;
    std::snprintf(slot.point, sizeof slot.point, "%s", mountPoint.c_str());
    slot.connection = connection;
    slot.owner = ::getpid();
    slot.since = testStart().time_since_epoch().count();
    slot.ended = ended;
    slot.loop = loop;
    slot.state = NOTED;
    return;
  }
  say("OwnMountExit: too many mounts at once; one is not ended on the way out\n");
}

void forgetOwnMount(const std::string& mountPoint) {
  for (Slot& slot : g_slots) {
    int noted = NOTED;
    if (slot.state.load() != NOTED || mountPoint != slot.point) continue;
    if (slot.state.compare_exchange_strong(noted, WRITING)) slot.state = NO_MOUNT;
  }
}

int closeOwnDescriptorsOn(const std::string& mountPoint) { return closeDescriptorsOn(mountPoint.c_str()); }

}  // namespace PxTest
