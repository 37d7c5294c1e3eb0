// How long a call made on a test's own thread took, told apart from what a
// busy machine adds: the time since the stopwatch started, less the time the
// thread was ready to run and waited for a processor meanwhile (the kernel's
// count of its run-queue wait, /proc/<pid>/task/<tid>/schedstat).
//
// A thread waiting for an answer sleeps, and a sleeping thread is never
// counted as waiting for a processor: a call that waits too long is all in
// the figure, whatever the load. What is left out is only the scheduler's
// delay of the calling thread itself; the delay of the threads that answer it
// is in the figure, and the test's bound keeps room for it. (For a program
// run on the volume: ProgramTime.h.)
#pragma once

#include <chrono>
#include <fstream>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace PxTest {

class CallTime {
 public:
  // Starts now, for the calling thread.
  CallTime()
      : m_record("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/schedstat"),
        m_waitedAtStart(waited()),
        m_start(std::chrono::steady_clock::now()) {}
  // Seconds since the start, less the thread's wait for a processor since.
  double seconds() const {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    return since - (waited() - m_waitedAtStart);
  }

 private:
  // The thread's run-queue wait so far, in seconds (0 when unknown).
  double waited() const {
    std::ifstream in(m_record);
    unsigned long long onCpu = 0, waiting = 0;
    if (!(in >> onCpu >> waiting)) return 0;
    return static_cast<double>(waiting) / 1e9;
  }

  std::string m_record;
  double m_waitedAtStart;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace PxTest
