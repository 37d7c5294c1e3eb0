// How long a program call took, told apart from what a busy machine adds.
//
// A test that holds a program call to a limit measures the program itself:
// from its start as the kernel records it (not from the moment the test asked
// for it: on a loaded machine forking and loading the program may take long)
// to its end as the test sees it, less the time the program was ready to run
// and waited for a processor (the kernel's count of its run-queue wait,
// /proc/<pid>/schedstat). A program waiting for a call's answer sleeps, and
// a sleeping program is never counted as waiting for a processor: a call
// that waits too long is all in the figure, whatever the load. What is left
// out is only the scheduler's delay of the program itself (on a busy machine
// seconds, at its start or after its last answer); the delay of the threads
// that answer it is in the figure, and the test's bound keeps room for it.
//
// The program is run directly, not through a shell or `timeout`, so the
// process measured is the one that makes the calls. Both figures are read
// while it is a zombie, before it is reaped. A program that outlives its hang
// bound is interrupted (SIGINT, then SIGKILL), so a stuck call cannot hang
// the test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace PxTest {

struct ProgramTime {
  // Its exit status (128 + the signal when a signal ended it; -1: it could
  // not be started).
  int status = -1;
  // Seconds from its start as the kernel records it to its end as seen.
  double sinceStart = 0;
  // Seconds it was ready to run but waited for a processor meanwhile.
  double waitedForCpu = 0;
  // Whether it outlived its hang bound and was interrupted.
  bool interrupted = false;
  // The time the program's calls took: its life less its wait for a
  // processor.
  double seconds() const { return sinceStart - waitedForCpu; }
};

// Runs `args` (args[0] a path) with its standard output and error in `out`
// (when given), interrupted after `hangBound` (scaled by PxTest::hangBound).
ProgramTime runForTime(const std::vector<std::string>& args, std::string* out,
                       std::chrono::milliseconds hangBound = std::chrono::minutes(3));

}  // namespace PxTest
