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
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class PathLockTable {
  struct Entry {
    std::mutex mutex;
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

   private:
    friend class PathLockTable;
    Guard(PathLockTable* table, std::string key, std::shared_ptr<Entry> entry);
    void release();
    PathLockTable* _table = nullptr;
    std::string _key;
    std::shared_ptr<Entry> _entry;
  };

  // Waits for and takes the lock of `key`.
  Guard lock(const std::string& key);
  // Takes the locks of two keys in a fixed order (one lock when they are equal).
  void lockPair(const std::string& a, const std::string& b, Guard& first, Guard& second);
  // Number of keys held or waited for (tests).
  size_t size() const;

 private:
  void drop(const std::string& key);
  mutable std::mutex _mutex;
  std::map<std::string, std::shared_ptr<Entry>> _entries;  // guarded by _mutex
};
