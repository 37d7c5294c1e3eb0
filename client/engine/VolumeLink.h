// What the engine's flows need from the volume, declared here below it and
// implemented by the volume (client/volume/Volume.h): the cache wipes, the
// heartbeat's send of unsent changes, the journal's state, and the session's
// changes that concern the volume's listings and locks. The engine holds the
// volume through this interface only and reaches none of its state.
//
// Threads: the wipes, the heartbeat and the session's changes are called on
// the main thread (the reachability change on whatever thread a web call
// learned it); each takes the volume's own locks and holds none of the
// engine's while it runs (the engine calls in with none of its locks held).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// How a wipe of the cache tree treats the copies that hold unsent changes
// (the journal's entries). Whatever the way, such a copy is never deleted.
enum class CacheWipe {
  // Start-up and exit: they stay where they are, with their entries, and
  // nothing is sent (the volume shows them after the next start; the next
  // sign-in to their server and profile sends them).
  KeepUnsent,
  // Before a mount, after a sign-in: those of this session's server and
  // profile stay in place, nothing is sent (the mount never waits on an
  // upload; the heartbeat's background send, started after the mount, sends
  // them); those of another server or profile go to the recovery folder.
  SessionStart,
  // The menu, the remote block command and the other clears: sent when this
  // session is theirs, else moved to the recovery folder.
  SendOrRecover,
};

class VolumeLink {
 public:
  virtual ~VolumeLink() = default;

  // The one wipe of the cache tree (see Pexoria::clearCacheContents).
  virtual std::string clearCacheContents(CacheWipe how, std::string& notCleared) = 0;
  // The administrator's wipe: every journaled change is logged and dropped,
  // with every mark of it (the engine removes the tree afterwards). Returns
  // the volume paths of the dropped changes, in journal order.
  virtual std::vector<std::string> discardUnsentChanges(const std::string& reason) = 0;
  // The cache tree was removed: what was kept about its copies goes too.
  virtual void forgetCopies() = 0;
  // Empty while unsent changes can be recorded; otherwise why not.
  virtual std::string journalProblem() const = 0;
  // The recovery folder of the last wipe that kept something (empty: none).
  virtual std::string lastRecoveredFolder() const = 0;
  // The heartbeat, the send of unsent changes and the wait for a running
  // background send (see Pexoria::tick, sendUnsentChanges).
  virtual void tick() = 0;
  virtual size_t sendUnsentChanges(bool skipOpen, bool stopAtFirstFailure, bool lastTry) = 0;
  virtual void waitForUnsentRetry() = 0;
  // Listings: every cached one ages out at once; the failed ones are asked
  // again (a new connection: all of them; the server reached again: all but
  // those that trickled).
  virtual void expireListings() = 0;
  virtual void forgetFailedListings(bool keepTrickled) = 0;
  // Gives back every lock the volume took (unmount and exit).
  virtual void releaseAllLocks() = 0;
  // The uploads that failed and wait for their retry: server path -> reason.
  virtual std::map<std::string, std::string> failedUploads() const = 0;
  // The server paths of every change not sent yet (the journal's entries):
  // those whose upload runs, failed, waits its turn or starts at the close.
  virtual std::vector<std::string> unsentChanges() const = 0;
};
