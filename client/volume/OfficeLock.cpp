// Office lock files: an editor creates "~$" + the document's name beside a
// document while it has it open. The lock file stays local; with automatic
// locking on edit it stands for a server lock on the document: creating it
// locks the document, deleting it gives the lock back.
//
// Design. The document is the one of the lock file's folder whose name the
// lock file stands for: the exact name after "~$" when the folder has it (a
// cache copy, a listed entry, or the server says it exists); otherwise
// editors shortened the name by its first two characters ("~$port.docx" for
// "Report.docx"), so a listed document whose name without its first two
// characters is the lock file's name part (the last opened one when several
// match). Which document a lock file locked is remembered per lock file
// (in the file state, FileStateTable.h, by the lock file's cache path), and removing the
// lock file unlocks exactly that document. A lock file that matches no
// document on the server locks nothing (a new document).
//
// Fail closed: a lock not taken lets the editor go on only when the server
// says that the document does not exist (a new document); otherwise the lock
// file is not made: "permission denied" when the server said no (someone
// else holds the lock), an I/O error when its answer did not come or cannot
// be told (cut short, a page, none in time). A
// lock whose answer was cut short is asked for again, so a lock the server
// took for this client is not refused for its lost answer; one whose answer
// does not come twice may be held, and is given back later (ServerLocks.cpp).
// A give-back the server does not answer is tried again there too.
//
// Automatic locks taken for reads and writes (also kept in the file state) are given back
// at the last release of their file once nothing unsent remains, and every
// lock at unmount and exit (ServerLocks.cpp).
#include "client/volume/Volume.h"
#include "connector/UiText.h"
#include "platform/ThreadSafety.h"

#include "client/engine/UiEvents.h"
#include "client/model/EntryNames.h"
#include "client/volume/VolumeOps.h"
#include "client/settings/Database.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <set>
#include <vector>

namespace PxVolume {

bool Volume::isOfficeLockFile(const std::string& name) { return EntryNames::isOfficeLockName(name); }

std::string Volume::officeLockDocument(const PxPath& lockFile) {
  // "~$", "~$." and "~$.." name no document: a lock of "." or ".." would be
  // one of the folder itself or of its parent.
  const std::string name = EntryNames::officeLockDocumentName(lockFile.getRemoteName());
  if (name.empty()) return std::string();
  const std::string folder = lockFile.getRemoteParent();
  PxPath document = PxVolume::pathOf(*this, lockFile.getLocalParent() + "/" + name);
  // The document as the server spells it.
  const std::string exact = document.getRemotePath();

  Quovan::Record record;
  if (document.doesCacheExist() || getListedEntry(lockFile.getLocalParent(), name, record)) {
    log().information("lockOfficeFile File: " + name + " does exist locally");
    return exact;
  }
  auto connector = this->connector();
  if (connector && connector->remotePathState(exact) == Quovan::QuovanConnector::PathState::Exists) return exact;

  // A shortened name: a document of the folder whose name without its first
  // two characters is the lock file's name part.
  log().information("lockOfficeFile File: " + name + " does not exist locally");
  ensureFreshListing(lockFile.getLocalParent(), folder);
  std::vector<std::string> listed, hidden, candidates;
  _listings.names(lockFile.getLocalParent(), false, listed, hidden);
  for (const std::string& candidate : listed) {
    if (candidate.size() == name.size() + 2 && candidate.compare(2, std::string::npos, name) == 0 &&
        !isOfficeLockFile(candidate))
      candidates.push_back(candidate);
  }
  if (candidates.empty()) return std::string();
  const std::string lastDocx = _files.lastOpenedDocx();
  for (const auto& candidate : candidates)
    if (candidate == lastDocx) return folder + "/" + candidate;
  return folder + "/" + candidates.front();
}

int Volume::lockOfficeFile(const PxPath& lockFile) {
  if (!_engine.getLockOnEdit()) return 0;
  const std::string name = EntryNames::officeLockDocumentName(lockFile.getRemoteName());
  const std::string target = officeLockDocument(lockFile);
  if (target.empty()) {
    log().information("lockOfficeFile No document on the server for " + lockFile.getLocalPath());
    return 0;
  }

  log().information("lockOfficeFile Locking = " + target);
  // Taking and giving back one document's server lock never interleave.
  auto serial = waitForServerLockKey(target);
  if (!serial.held()) return PxVolume::stoppedWaiting("lockOfficeFile", target);
  const LockAnswer answer = takeServerLock(target);
  if (answer == LockAnswer::Held) {
    insertActivityMessage(Quovan::fillText(PX_TR("Locked %s"), {target}), Quovan::ACTIVITY_TYPE_DEFAULT);
    _files.noteOfficeLock(lockFile.getCachePath(), target);
    return 0;
  }
  auto connector = this->connector();
  const auto state = connector ? connector->remotePathState(target) : Quovan::QuovanConnector::PathState::Failed;
  if (state == Quovan::QuovanConnector::PathState::Absent) {
    log().information("lockOfficeFile Remote file " + target + " does not exist. So ignoring lock failure ");
    // No file, no lock of it to give up.
    if (answer == LockAnswer::Unknown) _files.forgetLockToGiveUp(target);
    return 0;
  }
  const std::string text = Quovan::fillText(PX_TR(" Failed locking file %s"), {name});
  insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  const std::string reason =
      !connector ? std::string("not signed in")
                 : (state == Quovan::QuovanConnector::PathState::Failed ? "server answer unknown: " : "") +
                       connector->getLastError();
  log().error("lockOfficeFile Failed locking " + target + " Message = " + reason);
  // Only the server's "no" is a refusal.
  return answer == LockAnswer::Refused ? -EACCES : -EIO;
}

void Volume::unlockOfficeFile(const PxPath& lockFile) {
  const std::string target = _files.officeLockedDocument(lockFile.getCachePath());
  if (target.empty()) return;
  auto serial = waitForServerLockKey(target);
  // Another lock file (or automatic locking) still holding the document
  // keeps the lock.
  if (!_files.dropOfficeLock(lockFile.getCachePath(), target)) return;
  if (!serial.held()) return leaveLockToGiveUp(target);
  log().information("unlockOfficeFile UnLocking = " + target);
  if (giveBackServerLock(target))
    insertActivityMessage(Quovan::fillText(PX_TR("Unlocked %s"), {target}), Quovan::ACTIVITY_TYPE_DEFAULT);
}

bool Volume::doesOfficeLockFileExist(const PxPath& document) {
  const std::string key = "~$" + document.getLocalName();
  log().trace("doesOfficeLockFileExist Office lock file = " + key);
  Quovan::Record record;
  if (getListedEntry(document.getLocalParent(), key, record)) {
    log().trace("doesOfficeLockFileExist Office lock file = " + key + " EXISTS ");
    return true;
  }
  log().trace("doesOfficeLockFileExist Office lock file = " + key + "DOES NOT EXISTS ");
  return false;
}

}  // namespace PxVolume
