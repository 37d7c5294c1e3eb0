// Ends a helper process the tests started themselves (an X server, a status
// bar): asked with SIGTERM first, then, if it has not ended within its
// grace, ended with SIGKILL, which no process can refuse; reaped either way.
// A server that misses its SIGTERM (one that arrives while it is about to
// sleep for its next event, and so sleeps on) would otherwise hold the test
// program at its end for ever, its output open for ctest.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace PxTest {

// The time a helper gets to end on SIGTERM before it is killed.
constexpr std::chrono::milliseconds END_CHILD_GRACE{5000};

// The wait status given for a child this process cannot reap (it was reaped
// elsewhere): neither an exit nor a signal, so exitCodeOf reads -1.
constexpr int UNKNOWN_STATUS = -1;

// Ends and reaps the child `pid` (nothing for pid <= 0); whether it ended on
// SIGTERM within `grace` (false: it was killed). Its wait status goes to
// `status` when given.
bool endChild(pid_t pid, std::chrono::milliseconds grace = END_CHILD_GRACE, int* status = nullptr);

// Waits until the child `pid` ends, up to `grace`, on its process descriptor
// where the system has them, else in short steps. Whether it ended and was
// reaped (its wait status in `status`).
bool awaitChild(pid_t pid, std::chrono::milliseconds grace, int* status = nullptr);

// Kills the child `pid` (and, when `group`, the process group it leads) with
// SIGKILL, which no process can refuse, and reaps it; its wait status.
int killAndReap(pid_t pid, bool group = false);

// The exit status a wait status stands for: the program's own, 128 + the
// signal that ended it, or -1.
int exitCodeOf(int status);

// Waits for the child `pid` to end by itself, up to `bound` (a hang bound):
// its exit status, 128 + the signal that ended it, or -1 after a test
// failure naming `what` when it had not ended (it is then killed and reaped).
int awaitExit(pid_t pid, const std::string& what, std::chrono::milliseconds bound = std::chrono::minutes(3));

}  // namespace PxTest
