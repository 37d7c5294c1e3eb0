// Create-folder and delete on the volume.
//
// Design. Each operation acts on the cache tree and, for an entry that is not
// local-only, on the server through the explorer commands, then fetches the
// parent folder's listing again so attribute requests see the change.
//
// The user's data comes first: a file's cache copy is removed only after the
// server has deleted the file (a refused delete keeps a copy that may hold
// unsent writes), and a folder is deleted only when it is empty both in the
// cache (no file below it) and on the server; otherwise the caller gets
// ENOTEMPTY, as rmdir(2) promises. A refused server change is an error, never
// a silent success; a file or folder the server no longer has is removed, as
// asked.
//
// Every removal on the server is the upload gate's (UploadGate.h); a file's
// is judged beside it (PxVolume::removeServerFile, ServerSend.h). A file is
// deleted only while the server holds the version this client may replace
// (the gate's one rule: the version it read); a version someone else saved
// since is not deleted but moved beside the name as a conflict copy, named
// after the document (a backup's trailing "~" dropped, so an editor's next
// backup does not take it for its own), and the user is told once. For the
// program the name is gone either way: `write doc.tmp; rm doc; mv doc.tmp
// doc` and an editor's backup-then-write save keep the other version. A
// folder is moved aside on the server, looked into there and deleted only
// when empty (UploadGate::removeFolder).
#include "client/volume/Volume.h"
#include "connector/UiText.h"

#include "client/engine/UiEvents.h"
#include "client/volume/ServerSend.h"
#include "client/volume/VolumeOps.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {

// Whether the cache folder holds anything but empty folders (every name in
// it is one the volume shows). -1 on a read error.
int holdsFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errno == ENOENT ? 0 : -1;
  int result = 0;
  while (struct dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = folder + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int inner = holdsFiles(child);
      if (inner != 0) {
        result = inner;
        break;
      }
      continue;
    }
    result = 1;
    break;
  }
  ::closedir(dir);
  return result;
}

// After a folder creation whose answer did not come: whether the server
// holds a folder at the path (a file there is someone else's).
bool madeAfterAll(Quovan::QuovanConnector& connector, const std::string& remotePath) {
  Quovan::RecordPtr info;
  if (!connector.getFileInfo(remotePath, info) || !info) return false;
  auto type = info->find(Quovan::TYPE_KEY);
  return type != info->end() && type->second == "dir";
}

}  // namespace

int Volume::Mkdir(const char* path, mode_t mode) {
  mode |= 0777;
  log().trace("Mkdir Path = [" + std::string(path) + "] mode=" + std::to_string(mode));
  PxPath entry = PxVolume::pathOf(*this, path);
  log().trace("Mkdir Name = [" + entry.getLocalName() + "]");
  if (const int refused = PxVolume::newNameRefusal(entry, path, "Mkdir")) return refused;
  if (const int refused = PxVolume::refusal(entry, "Mkdir")) return refused;

  // A name beyond ASCII may be on the server in another normalisation (made
  // since the folder was last listed by someone whose system decomposes
  // accents): listed again, that folder is the one asked for, not a twin.
  const std::string name = entry.getLocalName();
  if (!entry.isLocalOnly() &&
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    std::string error;
    Quovan::Record listed;
    if (refreshListing(entry.getLocalParent(), entry.getRemoteParent(), error) &&
        getListedEntry(entry.getLocalParent(), name, listed)) {
      log().information("Mkdir " + entry.getRemotePath() + " exists on the server already");
      return -EEXIST;
    }
  }

  const std::string cachePath = entry.getCachePath();
  log().trace("Mkdir Local path = " + cachePath);
  // Private on disk (0700); the volume reports 0755 (reportedMode).
  const int made = PxVolume::makeCacheParent(cachePath);
  struct stat st;
  // A cache folder left at a name the server no longer has (its copy was
  // busy when the name went) serves the new folder.
  const bool left = made == 0 && !entry.isLocalOnly() && ::lstat(cachePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (made != 0 || (!left && ::mkdir(cachePath.c_str(), 0700) != 0)) {
    const int error = made != 0 ? made : -errno;
    // A name that exists is what `mkdir -p` expects: no error of ours.
    const std::string line = "Mkdir Failed creating " + cachePath + " with errno " + std::to_string(error);
    if (error == -EEXIST)
      log().information(line);
    else
      log().error(line);
    return error;
  }
  if (entry.isLocalOnly()) return 0;

  const std::string remotePath = entry.getRemotePath();
  auto connector = this->connector();
  bool refused = false, answerLost = false;
  if (!connector || !_gate.makeFolder(entry.getRemoteParent(), entry.getRemoteName(), &refused)) {
    // The empty cache folder must not pretend that the folder was made.
    ::rmdir(cachePath.c_str());
    // Someone else may have made the name since the folder was last listed:
    // then it exists (mkdir -p goes on), and the listing learns it.
    const auto state = connector ? connector->remotePathState(remotePath) : Quovan::QuovanConnector::PathState::Failed;
    // An answer lost on the way (the server did not refuse) after the server
    // made the folder: it is made, as asked.
    if (!refused && state == Quovan::QuovanConnector::PathState::Exists && madeAfterAll(*connector, remotePath)) {
      log().information("Mkdir The answer to creating " + remotePath + " was lost; the server has the folder");
      answerLost = true;
      if (::mkdir(cachePath.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
    } else if (state == Quovan::QuovanConnector::PathState::Exists) {
      log().information("Mkdir " + remotePath + " exists on the server already");
      PxVolume::refreshFolder(*this, entry.getLocalParent(), entry.getRemoteParent());
      return -EEXIST;
    } else {
      log().error("Mkdir Folder create failed for " + remotePath);
      // Not permitted only when the server said no; a call that failed on
      // the way (dropped, stalled, cut) is an I/O error.
      return refused && state == Quovan::QuovanConnector::PathState::Absent ? -EPERM : -EIO;
    }
  }
  log().debug("Mkdir Created " + remotePath);
  {
    ListedEntry made;
    made.path = remotePath;
    made.type = ListedEntry::Type::Dir;
    made.modifiedepoch = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    made.hasEpoch = true;
    noteOwnEntry(entry.getLocalParent(), entry.getLocalName(), made);
    // Made just now: empty, so names in it are absent without a listing.
    if (!answerLost) noteMadeFolder(entry.getLocalPath());
  }
  if (PxVolume::refreshFolder(*this, entry.getLocalParent(), entry.getRemoteParent()))
    log().trace("Mkdir Refreshed " + entry.getRemoteParent());
  insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to create new folder %s"), {path}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

int Volume::Unlink(const char* path) {
  log().trace("Unlink Path = " + std::string(path));
  PxPath entry = PxVolume::pathOf(*this, path);
  const std::string cachePath = entry.getCachePath();
  log().trace("Unlink Local path = " + cachePath);
  if (const int refused = PxVolume::refusal(entry, "Unlink")) return refused;
  // A release of the file still uploading ends first (or the wait is
  // interrupted, or the program call's time is spent: the upload goes on).
  if (const int stopped = _releases.waitFor(path)) return gaveUpWaiting("Unlink", path, stopped);

  if (entry.isLocalOnly()) {
    {
      auto guard = _cacheLocks.lock(cachePath);
      if (!guard.held()) return PxVolume::stoppedWaiting("Unlink", path);
      // An unsent change that moved here with a rename goes with the file,
      // once the journal no longer names it.
      if (!PxVolume::forgetFileState(*this, path, cachePath, entry.getRemotePath())) return -EIO;
      entry.clearCacheCopy();
    }
    if (isOfficeLockFile(entry.getRemoteName())) unlockOfficeFile(entry);
    return 0;
  }

  // An upload of the copy (the heartbeat's send of an unsent change) ends
  // first: sent after the deletion, it would bring the file back.
  auto uploadGuard = _uploadLocks.lock(cachePath);
  if (!uploadGuard.held()) return gaveUpWaiting("Unlink", path, -EIO);
  auto guard = _cacheLocks.lock(cachePath);
  if (!guard.held()) return PxVolume::stoppedWaiting("Unlink", path);
  const std::string remotePath = entry.getRemotePath();
  auto connector = this->connector();
  if (!connector) return -EIO;
  // Once the server deleted the file, its journal entry must be able to go.
  if (_journal->contains(cachePath) && !_journal->writable()) {
    log().error("Unlink Refused: the journal of unsent changes cannot be written");
    return -EIO;
  }
  std::string kept;
  if (const int failed = PxVolume::removeServerFile(*this, entry, kept)) return failed;
  // A journal entry that cannot go keeps its copy: the change is sent again
  // later rather than lost.
  if (!PxVolume::forgetFileState(*this, path, cachePath, remotePath)) return -EIO;
  entry.clearCacheCopy();
  noteOwnRemoval(entry.getLocalParent(), entry.getLocalName());
  log().debug("Unlink Deleted " + remotePath);
  if (PxVolume::refreshFolder(*this, entry.getLocalParent(), entry.getRemoteParent()))
    log().trace("Unlink Refreshed " + entry.getRemoteParent());
  if (!kept.empty()) PxVolume::reportKeptOnRemoval(*this, remotePath, kept);
  insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to delete %s"), {path}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

int Volume::Rmdir(const char* path) {
  log().trace("Rmdir Path = " + std::string(path));
  PxPath entry = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(entry, "Rmdir")) return refused;
  if (const int stopped = _releases.waitFor(path)) return gaveUpWaiting("Rmdir", path, stopped);
  const std::string cachePath = entry.getCachePath();

  const int local = holdsFiles(cachePath);
  if (local < 0) return -EIO;
  if (local > 0) {
    log().information("Rmdir " + std::string(path) + " is not empty in the cache");
    return -ENOTEMPTY;
  }
  if (entry.isLocalOnly()) {
    entry.clearCacheCopy();
    log().trace("Rmdir Local path = " + cachePath);
    return 0;
  }

  const std::string remotePath = entry.getRemotePath();
  auto connector = this->connector();
  if (!connector) return -EIO;
  // The server deletes a folder with everything in it: ask first (a folder
  // it no longer has is removed, as asked).
  Quovan::RecordList entries, meta;
  std::string error;
  bool gone = false;
  if (!getFileList(entry.getLocalPath(), remotePath, entries, meta, error)) {
    if (connector->remotePathState(remotePath) != Quovan::QuovanConnector::PathState::Absent) {
      log().error("Rmdir Cannot list " + remotePath + " : " + error);
      return -EIO;
    }
    log().information("Rmdir The server no longer has " + remotePath);
    gone = true;
  } else if (!entries.empty()) {
    log().information("Rmdir " + remotePath + " is not empty on the server");
    return -ENOTEMPTY;
  }
  PxVolume::atStep("rmdir", cachePath);
  // What another client puts in the folder after that listing is not lost:
  // the gate takes the folder aside, looks again and deletes only an empty one.
  switch (gone ? UploadGate::Removal::Removed : _gate.removeFolder(remotePath, error)) {
    case UploadGate::Removal::Removed:
      break;
    case UploadGate::Removal::NotEmpty:
      log().information("Rmdir " + remotePath + " is not empty on the server");
      PxVolume::refreshFolder(*this, entry.getLocalPath(), remotePath);
      return -ENOTEMPTY;
    case UploadGate::Removal::Refused:
      log().error("Rmdir Server refused deleting " + remotePath + " : " + error);
      return -EACCES;
    case UploadGate::Removal::Failed:
      log().error("Rmdir No answer from the server deleting " + remotePath);
      return -EIO;
  }
  entry.clearCacheCopy();
  noteOwnRemoval(entry.getLocalParent(), entry.getLocalName());
  log().trace("Rmdir Local path = " + cachePath);
  log().debug("Rmdir Deleted " + remotePath);
  if (PxVolume::refreshFolder(*this, entry.getLocalParent(), entry.getRemoteParent()))
    log().trace("Rmdir Refreshed " + entry.getRemoteParent());
  insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to delete %s"), {path}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

}  // namespace PxVolume
