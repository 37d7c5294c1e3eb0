// How long ago a process of this machine started, and the program it runs.
//
// The kernel keeps each process's start in clock ticks since boot
// (/proc/<pid>/stat); its age is the time since boot now less that. A tick
// is a hundredth of a second on most systems, and the start is rounded down
// to one: the age may be up to a tick too long.
#pragma once

#include <cstdint>

namespace Platform {

// The age of process `pid` in nanoseconds; -1 when it is not known (no such
// process, or its record cannot be read).
std::int64_t processAgeNs(std::int64_t pid);

// The age of the program process `pid` belongs to: the process's own, or,
// when its parent runs the same command (a worker the program forked of
// itself, as rsync forks its receiver), that parent's, and so on up. -1
// when not known.
std::int64_t programAgeNs(std::int64_t pid);

}  // namespace Platform
