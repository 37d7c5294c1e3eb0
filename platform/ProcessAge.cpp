#include "platform/ProcessAge.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace Platform {

std::int64_t processAgeNs(std::int64_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return -1;
  // The name (the second field) is in parentheses and may hold anything:
  // the fields after it start at the last ')'. The start is the 22nd field,
  // the 20th after the name.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return -1;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (end == field.c_str() || *end != '\0' || perSecond <= 0) return -1;
  struct timespec now {};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  const std::int64_t startNs = std::int64_t(ticks / perSecond) * 1000000000 +
                               std::int64_t(ticks % perSecond) * 1000000000 / perSecond;
  return nowNs >= startNs ? nowNs - startNs : 0;
}

}  // namespace Platform
