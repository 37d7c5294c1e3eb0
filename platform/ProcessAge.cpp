#include "platform/ProcessAge.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {
// A process's record: its parent and its start (clock ticks since boot).
struct ProcessRecord {
  std::int64_t parent = 0;
  unsigned long long startTicks = 0;
};

std::string entry(const std::string& procRoot, std::int64_t pid, const char* name) {
  return procRoot + "/" + std::to_string(pid) + "/" + name;
}

bool readRecord(const std::string& procRoot, std::int64_t pid, ProcessRecord& out) {
  if (pid <= 0) return false;
  std::ifstream in(entry(procRoot, pid, "stat"));
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  // The name (the second field) is in parentheses and may hold anything:
  // the fields after it start at the last ')'. The parent is the 4th field,
  // the 2nd after the name; the start the 22nd, the 20th after it.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 1; i <= 20; ++i) {
    if (!(fields >> field)) return false;
    if (i == 2) out.parent = std::strtoll(field.c_str(), nullptr, 10);
  }
  char* end = nullptr;
  out.startTicks = std::strtoull(field.c_str(), &end, 10);
  return end != field.c_str() && *end == '\0';
}

// The process a thread id belongs to (its thread group): the id itself for
// a process's first thread; 0 when not known.
std::int64_t processOf(const std::string& procRoot, std::int64_t id) {
  std::ifstream in(entry(procRoot, id, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 5, "Tgid:") == 0) {
      char* end = nullptr;
      const std::int64_t group = std::strtoll(line.c_str() + 5, &end, 10);
      return end != line.c_str() + 5 && group > 0 ? group : 0;
    }
  return 0;
}

// What a process runs: its executable (device and inode; its path where the
// file cannot be looked at) and its command line. Empty when not known.
std::string programOf(const std::string& procRoot, std::int64_t pid) {
  std::string program;
  struct stat st {};
  if (::stat(entry(procRoot, pid, "exe").c_str(), &st) == 0) {
    program = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  } else {
    char target[4096];
    const ssize_t length = ::readlink(entry(procRoot, pid, "exe").c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return std::string();
    program.assign(target, static_cast<std::size_t>(length));
  }
  std::ifstream in(entry(procRoot, pid, "cmdline"), std::ios::binary);
  if (!in) return std::string();
  const std::string commandLine{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A kernel thread, or a process that is ending, shows no command line.
  if (commandLine.empty()) return std::string();
  return program + '\0' + commandLine;
}

std::int64_t ageOfStart(unsigned long long ticks) {
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return -1;
  struct timespec now {};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  const std::int64_t startNs = std::int64_t(ticks / perSecond) * 1000000000 +
                               std::int64_t(ticks % perSecond) * 1000000000 / perSecond;
  return nowNs >= startNs ? nowNs - startNs : 0;
}
}  // namespace

std::int64_t processAgeNs(std::int64_t pid) {
  ProcessRecord record;
  return readRecord("/proc", pid, record) ? ageOfStart(record.startTicks) : -1;
}

std::int64_t programAgeNs(std::int64_t pid) { return programAgeNs(pid, "/proc"); }

std::int64_t programAgeNs(std::int64_t pid, const std::string& procRoot) {
  if (pid <= 0) return -1;
  // A thread is dated as its process.
  const std::int64_t process = processOf(procRoot, pid);
  if (process != 0) pid = process;
  ProcessRecord record;
  if (!readRecord(procRoot, pid, record)) return -1;
  const std::string program = programOf(procRoot, pid);
  // Up the line of parents that run the same program (a few at most; the
  // bound only guards against a record read while the line changes). A
  // parent younger than its child is another process under a reused id.
  ProcessRecord parent;
  for (int up = 0; up < 16 && !program.empty() && record.parent > 1 && readRecord(procRoot, record.parent, parent) &&
                   parent.startTicks <= record.startTicks && programOf(procRoot, record.parent) == program;
       ++up)
    record = parent;
  // From the end of its start's tick: a program is never taken for older
  // than it is (one begun right after a moment is never dated before it).
  return ageOfStart(record.startTicks + 1);
}

}  // namespace Platform
