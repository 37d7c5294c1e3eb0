// How long ago a process of this machine started, and the program it runs.
//
// The kernel keeps each process's start in clock ticks since boot
// (/proc/<pid>/stat); its age is the time since boot now less that. A tick
// is a hundredth of a second on most systems, and the start is rounded down
// to one: the age may be up to a tick too long.
//
// A thread's id (what FUSE names as the caller) is dated as the process the
// thread belongs to, never as the thread: a program's thread began with its
// program. A program is the process that runs it and the forks it made of
// itself (the same executable with the same command line, as rsync forks its
// receiver): a process that runs another executable, or the same one with
// another command line (a `bash -c '...'` started from a bash), is a program
// of its own, begun when it began. A parent that started after its child is
// not its parent (the child's parent ended and its id was reused) and ends
// the line.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// The age of process `pid` in nanoseconds; -1 when it is not known (no such
// process, or its record cannot be read).
std::int64_t processAgeNs(std::int64_t pid);

// The age of the program process or thread `pid` belongs to: its process's
// own, or, when that process's parent runs the same program (a fork of it),
// that parent's, and so on up; counted from the end of the start's tick, so
// it may be up to a tick too short, never too long. -1 when not known.
std::int64_t programAgeNs(std::int64_t pid);

// The same, read from the process records under `procRoot` (laid out as
// /proc: <pid>/stat, <pid>/status, <pid>/exe, <pid>/cmdline).
std::int64_t programAgeNs(std::int64_t pid, const std::string& procRoot);

}  // namespace Platform
