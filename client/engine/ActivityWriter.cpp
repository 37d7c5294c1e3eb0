// The activity log's writer (see ActivityWriter.h).
#include "client/engine/ActivityWriter.h"

#include "client/settings/Database.h"

#include <chrono>

ActivityWriter::ActivityWriter(std::shared_ptr<Quovan::FsDB> db) : _db(std::move(db)) {
  // Started in the body, when every member is built, because run() uses the mutexes and the queue
  // at once.
  _thread = std::thread([this] { run(); });
}

ActivityWriter::~ActivityWriter() {
  {
    Platform::MutexLock lock(_queueMutex);
    _ending = true;
  }
  _queued.notify_all();
  _thread.join();
  // The thread returns only when the queue is empty; this catches a line queued after that.
  flush();
}

void ActivityWriter::add(const std::string& message, int type) {
  {
    Platform::MutexLock lock(_queueMutex);
    _lines.emplace_back(message, type);
  }
  _queued.notify_one();
}

void ActivityWriter::flush() {
  Platform::MutexLock writing(_writeMutex);
  while (writeQueued()) {
  }
}

bool ActivityWriter::writeQueued() {
  std::deque<std::pair<std::string, int>> lines;
  {
    Platform::MutexLock lock(_queueMutex);
    // Swapping keeps the queue lock short: add never waits for an insert.
    lines.swap(_lines);
  }
  for (const auto& line : lines) _db->addActivityMessage(line.first, line.second);
  return !lines.empty();
}

void ActivityWriter::run() {
  for (;;) {
    {
      Platform::UniqueLock lock(_queueMutex);
      // The wait's limit only bounds a missed wake-up; every add notifies.
      while (_lines.empty() && !_ending) lock.waitFor(_queued, std::chrono::seconds(1));
      if (_lines.empty() && _ending) return;
    }
    // Taken after the queue lock is released, to keep the lock order. A flush may empty the queue
    // in between; writeQueued then inserts nothing.
    Platform::MutexLock writing(_writeMutex);
    writeQueued();
  }
}
