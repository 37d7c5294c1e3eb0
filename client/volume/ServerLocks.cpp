// This client's locks on server files: taking one, giving it back when its
// reason ends, and giving back the ones the server may still hold.
//
// Design. A lock is taken for a reason: automatic locking on edit (a handle
// reads or writes the file, ContentCache.cpp), an Office lock file standing
// for its document (OfficeLock.cpp), a rename (Rename.cpp). The reasons are
// recorded in the file state (FileStateTable.h) and each gives its lock back
// when it ends. A lock the server may hold although no reason here holds it
// any longer is not forgotten: it is left to give up (noteLockToGiveUp) when
//  - its give-back was not answered (cut short, a web page, none in time), or
//  - its grant was not answered twice in a row: the server may have taken it
//    (a second request settles the first one's lost answer, as the server
//    grants again a lock this client holds).
// The heartbeat gives those back (giveUpLeftLocks), and the unmount and the
// exit give back every lock left (releaseAllLocks). The user is told when a
// give-back was not answered (once per lock: it is tried again), when the
// server refused one (with its reason), and when one could still not be given
// back at unmount or exit (the server may keep it). A lock taken again for a
// new reason is no longer left to give up: that reason gives it back.
//
// Threads: FUSE worker threads (take, give back), the heartbeat's background
// send (giveUpLeftLocks) and the main thread (releaseAllLocks). Taking and
// giving back one document's lock never interleave where it matters: the
// callers hold the path's server-lock key (serverLockKey) across the web call,
// as giveUpLeftLocks does; the unmount's and the exit's give-back takes every
// record first and waits for no key (the process may be ending). A wait for
// the key (waitForServerLockKey) is a program call's wait like any: it ends
// with the program call's budget or its interrupt, the holder's call going
// on; outside a program call it ends after one call limit. A give-back
// whose wait ended so drops its reason's record all the same and leaves the
// lock to give up: the heartbeat gives it back under the key, unless a new
// reason holds it by then.
#include "client/volume/Volume.h"

#include "client/engine/UiEvents.h"
#include "client/settings/Database.h"
#include "client/volume/VolumeOps.h"
#include "connector/CallBudget.h"
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>

#include <map>
#include <string>

namespace PxVolume {

namespace {

using ChangeResult = Quovan::QuovanConnector::ChangeResult;

// The user is told in the activity and by a notification.
void tell(Volume& volume, const std::string& text) {
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_ERROR);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

// Gives back one lock; `granted`: whether the server is known to have held it
// (a lock whose grant went unanswered may never have been taken). Without an
// answer it is left to give up, unless this was its last chance.
enum class Chance { Again, Last };
bool giveBack(Volume& volume, const std::string& remotePath, bool granted, Chance chance) {
  auto connector = volume.connector();
  const ChangeResult answer = connector ? connector->unlockRemoteFile(remotePath) : ChangeResult::Failed;
  if (answer == ChangeResult::Done) {
    volume.files().forgetLockToGiveUp(remotePath);
    log().information("giveBackServerLock UnLocked " + remotePath);
    return true;
  }
  if (answer == ChangeResult::Refused) {
    // The server's word: asking again changes nothing.
    volume.files().forgetLockToGiveUp(remotePath);
    const std::string reason = connector->getLastError();
    log().error("giveBackServerLock The server did not unlock " + remotePath + ": " + reason);
    if (granted) tell(volume, Quovan::fillText(PX_TR("The server did not unlock %s: %s"), {remotePath, reason}));
    return false;
  }
  if (chance == Chance::Last) {
    log().error("giveBackServerLock No answer to the unlock of " + remotePath + "; the server may keep it locked");
    tell(volume, Quovan::fillText(PX_TR("Could not unlock %s; the server may keep it locked"), {remotePath}));
    return false;
  }
  log().error("giveBackServerLock No answer to the unlock of " + remotePath + "; it is tried again");
  if (volume.files().noteLockToGiveUp(remotePath, granted))
    tell(volume, Quovan::fillText(PX_TR("Could not unlock %s; it is tried again while the client runs"), {remotePath}));
  return false;
}

}  // namespace

Volume::LockAnswer Volume::takeServerLock(const std::string& remotePath) {
  auto connector = this->connector();
  if (!connector) return LockAnswer::Refused;  // not signed in: nothing was asked
  ChangeResult answer = connector->lockRemoteFile(remotePath, 1);
  if (answer == ChangeResult::Failed) {
    log().information("takeServerLock No answer to the lock of " + remotePath + "; asked again");
    answer = connector->lockRemoteFile(remotePath, 1);
  }
  switch (answer) {
    case ChangeResult::Done:
      _files.forgetLockToGiveUp(remotePath);
      return LockAnswer::Held;
    case ChangeResult::Refused:
      return LockAnswer::Refused;
    case ChangeResult::Failed:
      break;
  }
  log().error("takeServerLock No answer to the lock of " + remotePath + "; the server may hold it: given up later");
  _files.noteLockToGiveUp(remotePath, false);
  return LockAnswer::Unknown;
}

bool Volume::giveBackServerLock(const std::string& remotePath) {
  return giveBack(*this, remotePath, true, Chance::Again);
}

void Volume::giveUpLeftLocks() {
  for (const auto& left : _files.locksToGiveUp()) {
    if (_stopUnsentRetry.load()) return;  // the exit gives them back itself
    auto serial = waitForServerLockKey(left.first);
    if (!serial.held()) continue;  // its holder's call goes on: the next look
    if (_files.holdsServerLock(left.first)) {
      // Held again for a reason of its own, which gives it back.
      _files.forgetLockToGiveUp(left.first);
      continue;
    }
    if (!_files.isLockToGiveUp(left.first)) continue;  // given back meanwhile
    if (giveBack(*this, left.first, left.second, Chance::Again))
      insertActivityMessage(Quovan::fillText(PX_TR("Unlocked %s"), {left.first}), Quovan::ACTIVITY_TYPE_DEFAULT);
  }
}

void Volume::releaseAutomaticLock(const std::string& volumePath, const std::string& remotePath) {
  if (!_files.holdsAutomaticLock(remotePath)) return;
  auto serial = waitForServerLockKey(remotePath);
  if (_files.openCount(volumePath) > 0) return;  // not the last release
  // Not while the editor still holds the document (an Office lock file).
  if (!_files.dropAutomaticLock(remotePath)) return;
  if (!serial.held()) return leaveLockToGiveUp(remotePath);
  log().debug("Release Unlocking " + remotePath);
  insertActivityMessage(Quovan::fillText(PX_TR("Unlocking %s"), {remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
  if (!giveBackServerLock(remotePath)) log().error("Release Failed unlocking " + remotePath);
}

PathLockTable::Guard Volume::waitForServerLockKey(const std::string& remotePath) {
  // Within a program call, its budget stands; elsewhere this one bounds the wait.
  Quovan::CallBudget own;
  return _cacheLocks.lock(PxVolume::serverLockKey(remotePath), PathLockTable::Wait::Interruptible);
}

void Volume::leaveLockToGiveUp(const std::string& remotePath) {
  log().information("giveBackServerLock " + remotePath +
                    ": another call on its lock is still on the wire; the lock is given back later");
  _files.noteLockToGiveUp(remotePath, true);
}

void Volume::releaseAllLocks() {
  for (const auto& target : _files.takeAllServerLocks()) {
    if (giveBack(*this, target.first, target.second, Chance::Last))
      insertActivityMessage(Quovan::fillText(PX_TR("Unlocked %s"), {target.first}), Quovan::ACTIVITY_TYPE_DEFAULT);
  }
}

}  // namespace PxVolume
