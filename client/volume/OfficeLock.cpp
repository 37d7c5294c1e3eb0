// Office lock files: an editor creates "~$" + the document's name beside a
// document while it has it open. The lock file stays local; with automatic
// locking on edit it stands for a server lock on the document: creating it
// locks the document, deleting it gives the lock back.
//
// Design. The document is found by name when its cache copy exists (it was
// opened or created through the volume). Editors shorten long names in lock
// files ("~$port.docx" for "Report.docx"), so otherwise the last opened ".docx"
// document is locked instead and remembered in `_officeLockedFiles`, and the
// unlock gives back the remembered documents of the same folder whose names
// end with the lock file's name part.
//
// Fail closed: a refused lock lets the editor go on only when the server says
// that the document does not exist (a new document); when the server's answer
// is unknown, the lock file is refused like a lock held by someone else.
#include "client/engine/Engine.h"

#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "client/settings/Database.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

using PxVolume::log;

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool Pexoria::isOfficeLockFile(const std::string& name) { return name.compare(0, 2, "~$") == 0; }

bool Pexoria::lockOfficeFile(const PxPath& lockFile) {
  if (!_lockOnEdit.load()) return true;
  const std::string remoteName = lockFile.getRemoteName();
  const std::string name = remoteName.size() > 2 ? remoteName.substr(2) : std::string();
  PxPath document = PxVolume::pathOf(*this, lockFile.getLocalParent() + "/" + name);

  std::string target;
  if (!name.empty() && document.doesCacheExist()) {
    log().information("lockOfficeFile File: " + name + " does exist locally");
    target = lockFile.getRemoteParent() + "/" + name;
  } else {
    log().information("lockOfficeFile File: " + name + " does not exist locally");
    std::string lastDocx;
    {
      Poco::FastMutex::ScopedLock lock(_fileStateMutex);
      lastDocx = _lastOpenedDocx;
    }
    // Without a remembered document, the name the lock file carries is the
    // best guess; a lock on the bare folder would lock the wrong thing.
    target = lockFile.getRemoteParent() + "/" + (lastDocx.empty() ? name : lastDocx);
    if (name.empty() && lastDocx.empty()) return true;
    Poco::FastMutex::ScopedLock lock(_fileStateMutex);
    _officeLockedFiles.push_back(target);
  }

  log().information("lockOfficeFile Locking = " + target);
  auto connector = this->connector();
  if (connector && connector->lockFile(target, 1)) {
    insertActivityMessage("Locked " + target, Quovan::ACTIVITY_TYPE_DEFAULT);
    return true;
  }
  const auto state = connector ? connector->remotePathState(target) : Quovan::QuovanConnector::PathState::Failed;
  if (state == Quovan::QuovanConnector::PathState::Absent) {
    log().information("lockOfficeFile Remote file " + target + " does not exist. So ignoring lock failure ");
    return true;
  }
  const std::string text = " Failed locking file " + name;
  insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  const std::string reason =
      !connector ? std::string("not signed in")
                 : (state == Quovan::QuovanConnector::PathState::Failed ? "server answer unknown: " : "") +
                       connector->getLastError();
  log().error("lockOfficeFile Failed locking " + target + " Message = " + reason);
  return false;
}

void Pexoria::unlockOfficeFile(const PxPath& lockFile) {
  if (!_lockOnEdit.load()) return;
  const std::string remoteName = lockFile.getRemoteName();
  const std::string name = remoteName.size() > 2 ? remoteName.substr(2) : std::string();
  PxPath document = PxVolume::pathOf(*this, lockFile.getLocalParent() + "/" + name);
  auto connector = this->connector();

  if (!name.empty() && document.doesCacheExist()) {
    const std::string target = lockFile.getRemoteParent() + "/" + name;
    log().information("unlockOfficeFile UnLocking = " + target);
    if (connector && connector->unlockFile(target)) insertActivityMessage("Unlocked " + target, Quovan::ACTIVITY_TYPE_DEFAULT);
    return;
  }

  log().information("unlockOfficeFileFailed to find prefixed local file: " + document.getLocalPath());
  const std::string localName = lockFile.getLocalName();
  const std::string part = localName.size() > 2 ? localName.substr(2) : std::string();
  if (part.empty()) return;
  // Only documents of this lock file's folder whose names end with its name
  // part: another document's lock must not be given back by this one.
  const std::string folderPrefix = lockFile.getRemoteParent() + "/";
  std::vector<std::string> toUnlock;
  {
    Poco::FastMutex::ScopedLock lock(_fileStateMutex);
    for (auto it = _officeLockedFiles.begin(); it != _officeLockedFiles.end();) {
      const bool sameFolder = it->compare(0, folderPrefix.size(), folderPrefix) == 0 &&
                              it->find('/', folderPrefix.size()) == std::string::npos;
      if (sameFolder && endsWith(*it, part)) {
        toUnlock.push_back(*it);
        it = _officeLockedFiles.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& target : toUnlock) {
    if (connector && connector->unlockFile(target)) {
      insertActivityMessage("Unlocked " + target, Quovan::ACTIVITY_TYPE_DEFAULT);
      log().information("unlockOfficeFile UnLocking = " + target);
    }
  }
}

bool Pexoria::doesOfficeLockFileExist(const PxPath& document) {
  const std::string key = "~$" + document.getRemoteName();
  log().trace("doesOfficeLockFileExist Office lock file = " + key);
  Quovan::Record record;
  if (getListedEntry(document.getLocalParent(), key, record)) {
    log().trace("doesOfficeLockFileExist Office lock file = " + key + " EXISTS ");
    return true;
  }
  log().trace("doesOfficeLockFileExist Office lock file = " + key + "DOES NOT EXISTS ");
  return false;
}
