// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and
// a mutex and scoped lock that carry them.
//
// The standard library's std::mutex and std::lock_guard (libstdc++) and
// Poco's mutexes carry no annotations, so the analysis cannot see them taken.
// Data that a lock guards names it with PX_GUARDED_BY, and is locked through
// Platform::Mutex and Platform::MutexLock (or Platform::UniqueLock where a
// condition variable waits on it):
//
//   mutable Platform::Mutex m_stateMutex;
//   std::string m_token PX_GUARDED_BY(m_stateMutex);
//   void storeToken(std::string token) PX_EXCLUDES(m_stateMutex);
//   ...
//   Platform::MutexLock lock(m_stateMutex);
//
// With gcc the macros are empty and the types cost what std::mutex costs.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PX_THREAD_ANNOTATION(x)
#endif

#define PX_CAPABILITY(x) PX_THREAD_ANNOTATION(capability(x))
#define PX_SCOPED_CAPABILITY PX_THREAD_ANNOTATION(scoped_lockable)
#define PX_GUARDED_BY(x) PX_THREAD_ANNOTATION(guarded_by(x))
#define PX_PT_GUARDED_BY(x) PX_THREAD_ANNOTATION(pt_guarded_by(x))
#define PX_ACQUIRED_BEFORE(...) PX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PX_ACQUIRED_AFTER(...) PX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PX_REQUIRES(...) PX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PX_ACQUIRE(...) PX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PX_RELEASE(...) PX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PX_TRY_ACQUIRE(...) PX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PX_EXCLUDES(...) PX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PX_ASSERT_CAPABILITY(x) PX_THREAD_ANNOTATION(assert_capability(x))
#define PX_RETURN_CAPABILITY(x) PX_THREAD_ANNOTATION(lock_returned(x))
#define PX_NO_THREAD_SAFETY_ANALYSIS PX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Platform {

// std::mutex with annotations.
class PX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PX_ACQUIRE() { m_mutex.lock(); }
  void unlock() PX_RELEASE() { m_mutex.unlock(); }
  bool try_lock() PX_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // The mutex itself, for a condition variable's wait (see UniqueLock).
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds a Mutex for its scope.
class PX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PX_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() PX_RELEASE() { m_mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
};

// Holds a Mutex for its scope and lets a std::condition_variable wait on it
// (the wait gives the mutex up and takes it again before it returns, so to
// the analysis it stays held).
class PX_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) PX_ACQUIRE(mutex) : m_lock(mutex.native()) {}
  ~UniqueLock() PX_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  template <class Duration>
  void waitFor(std::condition_variable& cv, const Duration& limit) {
    cv.wait_for(m_lock, limit);
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace Platform
