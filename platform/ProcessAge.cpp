#include "platform/ProcessAge.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace Platform {

namespace {
// A process's record: its command's name, its parent and its start (clock
// ticks since boot).
struct ProcessRecord {
  std::string command;
  std::int64_t parent = 0;
  unsigned long long startTicks = 0;
};

bool readRecord(std::int64_t pid, ProcessRecord& out) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  // The name (the second field) is in parentheses and may hold anything:
  // the fields after it start at the last ')'. The parent is the 4th field,
  // the 2nd after the name; the start the 22nd, the 20th after it.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.command = line.substr(open + 1, close - open - 1);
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
  return readRecord(pid, record) ? ageOfStart(record.startTicks) : -1;
}

std::int64_t programAgeNs(std::int64_t pid) {
  ProcessRecord record;
  if (!readRecord(pid, record)) return -1;
  // Up the line of parents that run the same command (a few at most; the
  // bound only guards against a record read while the line changes).
  ProcessRecord parent;
  for (int up = 0; up < 16 && record.parent > 1 && readRecord(record.parent, parent) &&
                   parent.command == record.command && parent.startTicks <= record.startTicks;
       ++up)
    record = parent;
  return ageOfStart(record.startTicks);
}

}  // namespace Platform
