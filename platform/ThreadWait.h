// How long a thread of this process has waited for a processor: the time it
// was ready to run but another ran in its place, as the kernel's scheduler
// counts it (/proc/self/task/<tid>/schedstat, its second field). On a busy
// machine a bound meant for a thread's own work is stretched by that wait.
#pragma once

#include <cstdint>

namespace Platform {

// The nanoseconds thread `tid` of this process has waited for a processor
// since it began; -1 when the kernel does not tell.
std::int64_t threadWaitNs(std::int64_t tid);

}  // namespace Platform
