/*
 * Reads a thread's schedstat record and answers -1 unless the file opens and both leading numbers
 * parse.
 */
#include "platform/ThreadWait.h"

#include <cstdio>
#include <string>

namespace Platform {

std::int64_t threadWaitNs(std::int64_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return -1;
  unsigned long long ran = 0, waited = 0;
  // The first number is read only to reach the second.
  const int read = std::fscanf(file, "%llu %llu", &ran, &waited);
  std::fclose(file);
  return read == 2 ? static_cast<std::int64_t>(waited) : -1;
}

}  // namespace Platform
