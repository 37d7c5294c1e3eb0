// A test process that serves a FUSE mount of its own must end that mount
// before it ends: a descriptor of a file on the mount still open when the
// process exits is closed by the kernel after FUSE's threads are gone, and
// its flush then waits for an answer no one will give, in a state no signal
// ends. So every way out ends the process's own mounts first:
//   - the mount's owner (VolumeMount) closes the process's descriptors on it
//     before it unmounts, also after a failed assertion left one open;
//   - at exit (an atexit handler) and on a fatal signal (abort, a crash, a
//     terminating signal) every mount still noted is ended: its connection
//     aborted where the system lets this process (through the FUSE control
//     file system, or else a forced unmount), the descriptors on it
//     closed, and the mount lazily taken off; at exit, its loop is then
//     waited for (within a bound) until it has answered the requests it
//     holds (the flush of a closed file sends it), so that no request runs
//     while the exit destroys the program's statics;
//   - a mount still noted HANG_BOUND_SECONDS after its test began (a test
//     that hangs, about to be killed by ctest) is ended the same way and the
//     process aborts, saying so, rather than be killed with a request on its
//     own mount unanswered; a test begins, as ctest counts, at the process's
//     start for the first test the process runs, else at the test's first
//     mount (a restart within the test mounts anew but the bound is the
//     test's);
//   - a crash says its signal and the crashing thread's stack first.
// The signal and watchdog paths use only system calls (and a child for the
// unmount tool, waited for within a bound, and the C library's stack walk,
// loaded beforehand), no allocation and no lock; what the watchdog reads of
// a mount's note is atomic, as a test thread may note or forget it meanwhile. A child forked from the process
// (a tool run without exec) leaves its parent's mounts alone on its way out.
#pragma once

#include "support/Eventually.h"

#include <string>

namespace PxTest {

// Whether the loop serving a mount has ended (its requests all answered).
using LoopEnded = bool (*)(const void* loop);

// Notes a mount this process serves, mounted now at `mountPoint` (at most a
// few at once) by `loop`; installs the exit, signal and watchdog paths the
// first time.
void noteOwnMount(const std::string& mountPoint, LoopEnded ended = nullptr, const void* loop = nullptr);
// The mount is being ended by its owner: no exit path touches it any more.
void forgetOwnMount(const std::string& mountPoint);
// Closes every descriptor of this process that refers to a file on the mount
// at `mountPoint` (while its loop still answers their flush); how many.
int closeOwnDescriptorsOn(const std::string& mountPoint);

// How long a mount may stay noted before the watchdog takes it for a hang:
// under the time ctest gives one test case (TEST_CASE_SECONDS) by what the
// watchdog may take to wake and end the mounts on a busy machine.
constexpr int HANG_BOUND_SECONDS = TEST_CASE_SECONDS - 30;

}  // namespace PxTest
