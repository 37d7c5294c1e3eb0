/*
 * Gives out one exclusive lock per key from a map whose entries exist only while users are counted
 * on them. Taking a lock raises the count under the table's mutex, then waits on the entry's own
 * mutex with the table's mutex released, so a busy key does not stall the others. The guard undoes
 * both steps when it is released, and a wait that gives up takes back its count and returns an
 * empty guard.
 */
#include "client/model/PathLocks.h"
#include "platform/ThreadSafety.h"

#include "connector/CallBudget.h"
#include "platform/Interrupts.h"

#include <chrono>
#include <utility>

namespace {
// How often a waiter looks at its request's interruption mark (FUSE repeats
// the interrupt every second until the request ends).
constexpr std::chrono::milliseconds INTERRUPT_POLL{50};
}  // namespace

PathLockTable::Guard::Guard(PathLockTable* table, std::string key, std::shared_ptr<Entry> entry)
    : _table(table), _key(std::move(key)), _entry(std::move(entry)) {}

PathLockTable::Guard::Guard(Guard&& other) noexcept
    : _table(other._table), _key(std::move(other._key)), _entry(std::move(other._entry)) {
  other._table = nullptr;
}

PathLockTable::Guard& PathLockTable::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    _table = other._table;
    _key = std::move(other._key);
    _entry = std::move(other._entry);
    other._table = nullptr;
  }
  return *this;
}

PathLockTable::Guard::~Guard() { release(); }

void PathLockTable::Guard::release() {
  // A moved-from guard has no table, so its destructor neither unlocks nor drops the count a
  // second time.
  if (!_table || !_entry) return;
  _entry->mutex.unlock();
  _table->drop(_key);
  _entry.reset();
  _table = nullptr;
}

PathLockTable::Guard PathLockTable::lock(const std::string& key, Wait wait) {
  std::shared_ptr<Entry> entry;
  {
    Platform::MutexLock lock(_mutex);
    auto& slot = _entries[key];
    if (!slot) slot = std::make_shared<Entry>();
    // Counted before the wait, so a release cannot erase the entry under a waiter: holder and
    // waiter make 2, the release leaves 1 and the entry stays.
    ++slot->users;
    entry = slot;
  }
  if (entry->mutex.try_lock()) return Guard(this, key, entry);
  // Another holds it: counted as waiting until this call returns.
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
    ~Waiting() { --count; }
  } waiting(_waiting);
  const Platform::InterruptFlag* flag = wait != Wait::ToTheEnd ? Platform::currentInterruptFlag() : nullptr;
  const bool budget = wait != Wait::ToTheEnd && Quovan::CallBudget::startNs() >= 0;
  if (!flag && !budget) {
    entry->mutex.lock();
    return Guard(this, key, entry);
  }
  while (!entry->mutex.try_lock_for(INTERRUPT_POLL)) {
    if ((flag && flag->raised()) || (budget && Quovan::CallBudget::waitOver())) {
      drop(key);
      return Guard();
    }
  }
  return Guard(this, key, entry);
}

void PathLockTable::lockPair(const std::string& a, const std::string& b, Guard& first, Guard& second, Wait wait) {
  if (a == b) {
    first = lock(a, wait);
    return;
  }
  // Both (x, y) and (y, x) take x first, so two renames in opposite directions cannot each hold
  // one lock and wait for the other.
  const bool aFirst = a < b;
  first = lock(aFirst ? a : b, wait);
  if (!first.held()) return;
  second = lock(aFirst ? b : a, wait);
  if (!second.held()) first = Guard();
}

size_t PathLockTable::size() const {
  Platform::MutexLock lock(_mutex);
  return _entries.size();
}

int PathLockTable::users(const std::string& key) const {
  Platform::MutexLock lock(_mutex);
  auto it = _entries.find(key);
  return it == _entries.end() ? 0 : it->second->users;
}

void PathLockTable::drop(const std::string& key) {
  Platform::MutexLock lock(_mutex);
  auto it = _entries.find(key);
  if (it != _entries.end() && --it->second->users == 0) _entries.erase(it);
}
