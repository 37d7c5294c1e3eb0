// The activity log's writer: lines go to the settings database on a thread of
// their own, so that no file-system call of the volume (a create, a release)
// waits for a database write (one insert creates, writes and deletes the
// database's rollback journal).
//
// Design. `add` queues a line and returns; the writer thread takes the whole
// queue and inserts it, line by line, in the order added. `flush` writes
// what is queued on the calling thread before it returns, so a reader that
// flushes first sees every line added before it (the activity window, the
// engine's end). The log is emptied at every start, so a line still queued
// when the process is killed is no loss.
//
// Threads: `add` from any thread (FUSE workers, the main thread, the
// heartbeat); `flush` from any thread; the writer thread. Lock order:
// `_writeMutex` (held while lines are inserted, so the thread and a flush
// never interleave their lines), then `_queueMutex` (a leaf, never held
// across a database call). The database locks itself.
#pragma once

#include "platform/ThreadSafety.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace Quovan {
class FsDB;
}

class ActivityWriter {
 public:
  explicit ActivityWriter(std::shared_ptr<Quovan::FsDB> db);
  // Writes what is still queued, then ends the thread.
  ~ActivityWriter();
  ActivityWriter(const ActivityWriter&) = delete;
  ActivityWriter& operator=(const ActivityWriter&) = delete;

  void add(const std::string& message, int type) PX_EXCLUDES(_queueMutex);
  void flush() PX_EXCLUDES(_writeMutex, _queueMutex);

 private:
  void run();
  // Inserts the queued lines; false when there were none.
  bool writeQueued() PX_REQUIRES(_writeMutex) PX_EXCLUDES(_queueMutex);

  const std::shared_ptr<Quovan::FsDB> _db;
  Platform::Mutex _writeMutex PX_ACQUIRED_BEFORE(_queueMutex);
  Platform::Mutex _queueMutex;
  std::condition_variable _queued;
  std::deque<std::pair<std::string, int>> _lines PX_GUARDED_BY(_queueMutex);
  bool _ending PX_GUARDED_BY(_queueMutex) = false;
  std::thread _thread;
};
