// GCC 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, which
// libstdc++ calls for a std::timed_mutex wait on the steady clock (the path
// locks' interruptible wait): a lock taken that way goes unseen, and its
// unlock is reported as the unlock of a mutex no one holds, with every access
// it guards as a race. In a build with that sanitizer the call goes to the
// intercepted pthread_mutex_timedlock instead, its deadline carried over to
// the real-time clock. Linked into every test program of such a build
// (tests/CMakeLists.txt).
#if defined(__SANITIZE_THREAD__)
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  struct timespec now {};
  clock_gettime(clock, &now);
  long long left = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  struct timespec real {};
  clock_gettime(CLOCK_REALTIME, &real);
  const long long nanoseconds = real.tv_nsec + left % 1000000000LL;
  real.tv_sec += static_cast<time_t>(left / 1000000000LL + nanoseconds / 1000000000LL);
  real.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &real);
}
#endif
