// The mount thread: mounts the volume at the mount point and runs FUSE's
// multi-threaded loop on a thread of its own until the volume is unmounted
// (by stopActivity, by the user, or by the exit handler's forced unmount).
//
// Life: created (not started) -> mounted (the body runs; the
// engine's mounted flag is true from just before the mount until the loop
// has returned) -> finished (stopped). The body runs once; a new mount is a
// new object. Before mounting, a forced unmount clears what an earlier run
// may have left at the mount point; it is waited for, so it cannot take the
// new mount down. The process's file-creation mask is set to 0 for good, so
// cache copies get exactly the modes asked for.
//
// Stopping: the volume is lazily unmounted (it is gone from the folder at
// once) and the loop ends once the last file open on it is closed. A
// program that keeps a file open there holds the loop: after a bounded wait
// (which the stopping thread's interrupt ends sooner: a wait notice's
// Cancel, the bound of the task it runs in) the loop is ended by force: its
// kernel connection aborted where the system lets us, and the loop told to
// end, which lets go of the connection in any case. What the program wrote
// before is in the cache and the journal of unsent changes; its later calls
// on the file fail. The handles the kernel never released then are gone
// with the loop (Volume::loopEnded, once FUSE's threads are joined): they
// count as closed, so the change goes out as any unsent change of a file
// not open, at the next heartbeat of a session to its server and profile.
//
// Threads: the owner starts, stops and destroys it; the body runs on a
// thread of the object's own, which the destructor joins: the end the body
// tells (_running, _ended) comes before its thread has let go of the
// object. stopActivity may run on any one thread (a server task's, while the
// windows go on), and the exit may call it once more beside that one.
#pragma once

#include "connector/Record.h"
#include "platform/FuseLoop.h"

#include <Poco/Event.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>
#include <string>
#include <vector>

namespace Quovan {

class FuseThread {
 public:
  FuseThread(Quovan::RecordList settings, std::string mountPoint);
  ~FuseThread();
  FuseThread(const FuseThread&) = delete;
  FuseThread& operator=(const FuseThread&) = delete;

  // The owner starts it (once): its body, mainloop, runs on a thread of
  // this object's own, which the destructor joins.
  void start();
  void mainloop();
  // Unmounts and returns once the body has finished (at once when it never
  // started or has already finished). Bounded: web calls still running on
  // FUSE's threads are cancelled first, and when the loop has not ended
  // within `stopWaitMs`, or the calling thread was interrupted before (a
  // file held open keeps a lazily unmounted volume alive), the loop is ended
  // by force (see above). False when the loop was still running at the end
  // of the bound.
  bool stopActivity();
  // The bound of each wait in stopActivity (tests shorten it).
  std::atomic<long> stopWaitMs{10000};
  // How long an unmount waits for the answer to an upload sent whole.
  static constexpr long UPLOAD_ANSWER_GRACE_MS = 2000;

  // The argument vector of the mount: "/", the mount point, the options.
  std::vector<std::string> mountArguments() const;

  bool isStopped() const { return _stopped; }
  const std::string& mountPoint() const { return _mountPoint; }

  // FUSE's own debug output; set before starting the activity.
  std::atomic<bool> debug{false};

 private:
  std::string _mountPoint;
  Quovan::RecordList _settings;
  // The thread's body: mainloop, then its end told (_running, _ended).
  void run();
  // Waits up to `ms` for the body's end; whether it ended. With
  // `interruptible`, the calling thread's interrupt ends the wait at once.
  bool waitForEnd(long ms, bool interruptible);
  Platform::FuseLoopEnd _loopEnd;
  Poco::RunnableAdapter<FuseThread> _body;
  Poco::Thread _thread;
  std::atomic<bool> _started{false};
  // Started and its body not yet returned.
  std::atomic<bool> _running{false};
  Poco::Event _ended{Poco::Event::EVENT_MANUALRESET};
  std::atomic<bool> _stopped{false};
};

namespace Util {
// The file-system and volume name: the profile, "@" and the server address
// without its scheme, from record 0 of the settings.
std::string getFsName(const Quovan::RecordList& settings);
}  // namespace Util

}  // namespace Quovan
