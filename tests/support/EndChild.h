// Ends a helper process the tests started themselves (an X server, a status
// bar): asked with SIGTERM first, then, if it has not ended within its
// grace, ended with SIGKILL, which no process can refuse; reaped either way.
// A server that misses its SIGTERM (one that arrives while it is about to
// sleep for its next event, and so sleeps on) would otherwise hold the test
// program at its end for ever, its output open for ctest.
#pragma once

#include <chrono>

#include <sys/types.h>

namespace PxTest {

// The time a helper gets to end on SIGTERM before it is killed.
constexpr std::chrono::milliseconds END_CHILD_GRACE{5000};

// Ends and reaps the child `pid` (nothing for pid <= 0); whether it ended on
// SIGTERM within `grace` (false: it was killed). Its wait status goes to
// `status` when given.
bool endChild(pid_t pid, std::chrono::milliseconds grace = END_CHILD_GRACE, int* status = nullptr);

}  // namespace PxTest
