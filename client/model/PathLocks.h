// Per-path exclusion for the volume's cache copies.
//
// Design. FUSE runs operations on the same file on several worker threads at
// once. A cache copy must not be checked and replaced by a download while a
// write goes into it, and two downloads must not write one copy together. The
// operations that change a copy (the freshness check with its download, a
// write, a truncate, a create, a delete, a rename) hold the copy's lock from
// this table while they act on it. Entries live only while someone holds or
// waits for them, so the table stays as small as the number of busy files.
//
// Lock order: a path lock is taken before any of the engine's mutexes and may
// be held across a server call (it blocks only work on that one file). Where
// two are needed (rename), `lockPair` takes them in a fixed order. The table's
// own mutex is a leaf held only to find or drop an entry.
//
// Waiting. A download may hold a copy's lock for minutes, a lock or unlock
// of the server file holds its server-lock key for its web call, and a
// second program on the same file waits for them. A wait on a thread that
// serves an interruptible request of the volume (platform/Interrupts.h)
// gives up when the request is interrupted (Ctrl-C, or the kill of the
// program, which the kernel passes on as an interrupt), and a wait on a
// thread with a program call's budget (connector/CallBudget.h: the wait
// counts in it) gives up once that budget is over: the guard then holds
// nothing, the holder's work goes on, and the operation answers EINTR or
// EIO. A wait in the middle of an operation that already changed
// something, where giving up would leave it half done, asks for
// `Wait::ToTheEnd`; such waits are short (nothing holds a lock long there).
#pragma once

#include "platform/ThreadSafety.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class PathLockTable {
  struct Entry {
    std::timed_mutex mutex;
    int users = 0;  // guarded by PathLockTable::_mutex
  };

 public:
  // Holds one path's lock until destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Whether the lock is held (false: the wait was interrupted).
    bool held() const { return _entry != nullptr; }

   private:
    friend class PathLockTable;
    Guard(PathLockTable* table, std::string key, std::shared_ptr<Entry> entry);
    void release();
    PathLockTable* _table = nullptr;
    std::string _key;
    std::shared_ptr<Entry> _entry;
  };

  enum class Wait {
    Interruptible,  // gives up on the calling thread's interrupt or once its budget is over
    ToTheEnd,       // waits until the lock is free
  };
  // Waits for and takes the lock of `key`; see Guard::held.
  Guard lock(const std::string& key, Wait wait = Wait::Interruptible);
  // Takes the locks of two keys in a fixed order (one lock when they are
  // equal); when a wait is interrupted, neither is held.
  void lockPair(const std::string& a, const std::string& b, Guard& first, Guard& second,
                Wait wait = Wait::Interruptible);
  // Number of keys held or waited for (tests).
  size_t size() const;
  // Number of holders and waiters of one key (tests).
  int users(const std::string& key) const;
  // Number of callers waiting for a lock that another holds (tests).
  int waiting() const { return _waiting.load(); }

 private:
  void drop(const std::string& key);
  mutable Platform::Mutex _mutex;
  std::map<std::string, std::shared_ptr<Entry>> _entries PX_GUARDED_BY(_mutex);
  std::atomic<int> _waiting{0};
};
