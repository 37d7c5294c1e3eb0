// Rename on the volume, and the upload of a local-only folder's content.
//
// Design. A rename can concern the cache alone (both names local-only), turn
// a local-only entry into a server entry (editors rename a temporary over the
// document: its content is uploaded under the new name, a folder with all it
// holds), turn a server entry into a local-only one (an editor moving the
// document aside: the server copy is hidden from the listings and left on the
// server), or rename or move an entry on the server. The cache copy moves
// first, under the path locks of both names.
//
// The user's data comes first: when the server side of a rename fails (a
// refused lock, upload, folder creation or server rename), the cache copy is
// moved back to its old name, with a copy that the rename replaced at the new
// name, and the marks of unsent writes travel with the copy; the caller gets
// an error instead of a success that the next listing would contradict.
//
// Locks: the two path locks (PathLocks.h, fixed order) are held for the whole
// call, also across server calls; engine mutexes only briefly inside.
#include "client/engine/Engine.h"

#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

using PxVolume::log;
using PathState = Quovan::QuovanConnector::PathState;

namespace {

// Takes the server lock of `path` when automatic locking on edit is on and
// the server may have the path; 0, or -EPERM when the lock is refused.
int takeLock(Pexoria& engine, const std::string& path, bool& taken) {
  taken = false;
  if (!engine._lockOnEdit.load()) return 0;
  auto connector = engine.connector();
  const PathState state = connector ? connector->remotePathState(path) : PathState::Failed;
  if (state == PathState::Absent) return 0;
  if (!connector || !connector->lockFile(path, 1)) {
    log().error("Rename Lock refused for " + path);
    return -EPERM;
  }
  engine.insertActivityMessage(path + " locked", Quovan::ACTIVITY_TYPE_DEFAULT);
  taken = true;
  return 0;
}

void releaseLock(Pexoria& engine, const std::string& path, bool taken) {
  if (!taken) return;
  auto connector = engine.connector();
  if (connector && connector->unlockFile(path))
    engine.insertActivityMessage(path + " unlocked", Quovan::ACTIVITY_TYPE_DEFAULT);
  else
    log().error("Rename Failed unlocking " + path);
}

// The move of the cache copy, undoable until `commit`.
class CacheMove {
 public:
  CacheMove(Pexoria& engine, std::string fromVolume, std::string toVolume, std::string fromCache,
            std::string toCache)
      : _engine(engine),
        _fromVolume(std::move(fromVolume)),
        _toVolume(std::move(toVolume)),
        _fromCache(std::move(fromCache)),
        _toCache(std::move(toCache)) {}

  ~CacheMove() { commit(); }

  // Moves the copy; 0 or -errno (nothing changed then).
  int move(int64_t& size) {
    size = 0;
    _replacedState = PxVolume::saveFileState(_engine, _toVolume, _toCache);
    struct stat st;
    if (::lstat(_fromCache.c_str(), &st) == 0) {
      size = static_cast<int64_t>(st.st_size);
      log().information("Rename : " + _fromVolume + " : " + std::to_string(size));
      if (_fromCache != _toCache) {
        // A file standing at the new name is kept aside until the rename holds.
        struct stat target;
        if (::lstat(_toCache.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
          _backup = _toCache + ".~rename-kept";
          ::unlink(_backup.c_str());
          if (::link(_toCache.c_str(), _backup.c_str()) != 0) _backup.clear();
        }
        const int made = PxVolume::makeCacheParent(_toCache);
        if (made != 0 || ::rename(_fromCache.c_str(), _toCache.c_str()) != 0) {
          const int error = made != 0 ? -made : errno;
          log().error("Rename Failed moving " + _fromCache + " to " + _toCache + " errno " + std::to_string(error));
          dropBackup();
          return -error;
        }
        _moved = true;
      }
    }
    PxVolume::moveFileState(_engine, _fromVolume, _toVolume, _fromCache, _toCache);
    _stateMoved = true;
    return 0;
  }

  // Puts the copy back under its old name and what it replaced back under the new one.
  void undo() {
    if (_moved && ::rename(_toCache.c_str(), _fromCache.c_str()) != 0)
      log().error("Rename Failed moving " + _toCache + " back to " + _fromCache);
    if (!_backup.empty() && ::rename(_backup.c_str(), _toCache.c_str()) != 0)
      log().error("Rename Failed restoring " + _toCache);
    _backup.clear();
    if (_stateMoved) {
      PxVolume::moveFileState(_engine, _toVolume, _fromVolume, _toCache, _fromCache);
      PxVolume::restoreFileState(_engine, _toVolume, _toCache, _replacedState);
    }
    _moved = _stateMoved = false;
  }

  void commit() { dropBackup(); }

 private:
  void dropBackup() {
    if (!_backup.empty()) ::unlink(_backup.c_str());
    _backup.clear();
  }

  Pexoria& _engine;
  std::string _fromVolume, _toVolume, _fromCache, _toCache, _backup;
  PxVolume::FileState _replacedState;
  bool _moved = false;
  bool _stateMoved = false;
};

}  // namespace

int Pexoria::Rename(const char* from, const char* to) {
  log().trace("Rename Path = [" + std::string(from) + "] New path = [" + std::string(to) + "]");
  PxPath oldEntry = PxVolume::pathOf(*this, from);
  PxPath newEntry = PxVolume::pathOf(*this, to);
  log().trace("Rename Name = [" + newEntry.getLocalName() + "]");
  if (const int refused = PxVolume::refusal(oldEntry, "Rename")) return refused;
  if (const int refused = PxVolume::refusal(newEntry, "Rename")) return refused;

  if (PxVolume::hasBlankEdge(newEntry.getLocalName())) {
    const std::string text = PxVolume::blankEdgeText(from);
    log().error("Rename : " + text);
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    return -EINVAL;
  }

  PathLockTable::Guard first, second;
  _cacheLocks.lockPair(oldEntry.getCachePath(), newEntry.getCachePath(), first, second);

  CacheMove cache(*this, from, to, oldEntry.getCachePath(), newEntry.getCachePath());
  int64_t size = 0;
  const int moved = cache.move(size);
  if (moved != 0) return moved;

  const bool oldLocal = oldEntry.isLocalOnly();
  const bool newLocal = newEntry.isLocalOnly();
  if (oldLocal && newLocal) return 0;

  if (oldLocal && !newLocal) {
    // A local-only entry gets a server name: its content goes to the server.
    const std::string target = newEntry.getRemotePath();
    bool wasHidden = false;
    {
      Poco::FastMutex::ScopedLock lock(_fileStateMutex);
      wasHidden = _hiddenFiles.erase(target) != 0;
    }
    if (wasHidden) log().information("Rename Unhiding " + target);
    auto fail = [&](int result) {
      cache.undo();
      if (wasHidden) {
        Poco::FastMutex::ScopedLock lock(_fileStateMutex);
        _hiddenFiles.insert(target);
      }
      return result;
    };

    bool isFile = false;
    struct stat st;
    if (::lstat(newEntry.getCachePath().c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(-EPERM);
      isFile = S_ISREG(st.st_mode);
    } else {
      Quovan::Record record;
      if (getListedEntry(newEntry.getLocalParent(), newEntry.getLocalName(), record)) {
        auto type = record.find(Quovan::TYPE_KEY);
        isFile = type == record.end() || type->second != "dir";
      }
    }

    if (isFile) {
      bool locked = false;
      if (int refused = takeLock(*this, target, locked)) return fail(refused);
      const std::string text = "Uploading " + target;
      insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
      uiPostEvent(SHOW_NOTIFICATION, text, 1);
      std::string error;
      if (!PxVolume::uploadLocalFile(*this, newEntry.getRemoteParent(), newEntry.getCachePath(), error)) {
        log().error("Rename Error uploading " + target + " : " + error);
        releaseLock(*this, target, locked);
        return fail(-ECONNRESET);
      }
      log().debug("Rename : File " + target + " uploaded");
      if (!PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent())) {
        releaseLock(*this, target, locked);
        return 0;
      }
      log().debug("Rename : List refreshed");
      insertActivityMessage("Call from OS to create file " + std::string(from), Quovan::ACTIVITY_TYPE_DEFAULT);
      const int64_t sent = PxVolume::fileSize(newEntry.getCachePath());
      if (sent >= 0) {
        log().trace("Rename Updating size for " + target + " : " + std::to_string(sent));
        PxVolume::storeServerSize(*this, target, static_cast<uint64_t>(sent));
      }
      return 0;
    }

    log().information("Rename : Checking if " + target + " exists");
    auto connector = this->connector();
    if (!connector) return fail(-ECONNRESET);
    const PathState targetState = connector->remotePathState(target);
    if (targetState == PathState::Failed) return fail(-EIO);  // no answer is no "absent"
    if (targetState != PathState::Exists) {
      log().information("Rename : " + target + " does NOT exist. Creating");
      if (!connector->createRemoteFolder(newEntry.getRemoteName(), newEntry.getRemoteParent())) {
        log().error("Rename : Failed creating " + target);
        return fail(-ECONNRESET);
      }
      log().information("Rename : Created " + target);
      insertActivityMessage("Folder  " + target + " created", Quovan::ACTIVITY_TYPE_DEFAULT);
    }
    bool locked = false;
    if (_lockOnEdit.load()) {
      if (!connector->lockFile(target, 1)) return fail(-EPERM);
      insertActivityMessage(target + " locked", Quovan::ACTIVITY_TYPE_DEFAULT);
      locked = true;
    }
    if (uploadLocalFolderContent(newEntry) < 0) {
      insertActivityMessage("Failed uploading files to " + std::string(from), Quovan::ACTIVITY_TYPE_DEFAULT);
      releaseLock(*this, target, locked);
      return fail(-ECONNRESET);
    }
    releaseLock(*this, target, locked);
    if (PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent()))
      log().debug("Rename : Refreshed " + newEntry.getRemoteParent());
    insertActivityMessage("Call from OS to create new folder " + std::string(from), Quovan::ACTIVITY_TYPE_DEFAULT);
    return 0;
  }

  const std::string source = oldEntry.getRemotePath();
  if (!oldLocal && newLocal) {
    // A server entry gets a local-only name: hidden, left on the server.
    log().information("Rename :  Hidden " + source);
    bool locked = false;
    if (int refused = takeLock(*this, source, locked)) {
      cache.undo();
      return refused;
    }
    {
      Poco::FastMutex::ScopedLock lock(_fileStateMutex);
      _hiddenFiles.insert(source);
    }
    if (PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent()))
      log().debug("Rename : Refreshed " + oldEntry.getRemoteParent());
    return 0;
  }

  // Rename or move on the server.
  bool locked = false;
  if (int refused = takeLock(*this, source, locked)) {
    cache.undo();
    return refused;
  }
  const std::string target = newEntry.getRemotePath();
  auto connector = this->connector();
  if (!connector || !connector->renameOrMoveRemoteFile(source, target, false)) {
    const std::string reason = connector ? connector->getLastError() : std::string("not signed in");
    log().error("Rename Server refused renaming " + source + " to " + target + " : " + reason);
    cache.undo();
    releaseLock(*this, source, locked);
    PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent());
    return -EACCES;
  }
  {
    Poco::FastMutex::ScopedLock lock(_sizeCacheMutex);
    _sizeCache.erase(source);
    _sizeCache.erase(target);
  }
  if (PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent())) {
    insertActivityMessage("Call from OS to rename " + std::string(from) + " to " + std::string(to),
                          Quovan::ACTIVITY_TYPE_DEFAULT);
    log().debug("Rename" + oldEntry.getRemoteParent() + "  folder refreshed");
    if (oldEntry.getRemoteParent() == newEntry.getRemoteParent()) return 0;
    if (PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent())) {
      log().debug("Rename" + newEntry.getRemoteParent() + " to folder refreshed");
      return 0;
    }
  }
  releaseLock(*this, source, locked);
  return 0;
}

int Pexoria::uploadLocalFolderContent(const PxPath& folder) {
  if (!folder.doesCacheExist()) return 0;
  const std::string cachePath = folder.getCachePath();
  const std::string remotePath = folder.getRemotePath();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(cachePath.c_str())) {
    while (struct dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  } else {
    log().error("uploadLocalFolderContent Cannot read " + cachePath);
    return -1;
  }

  auto connector = this->connector();
  for (const std::string& name : names) {
    const std::string child = cachePath + "/" + name;
    const std::string remoteChild = remotePath + "/" + name;
    struct stat st;
    // Links are not followed: only what the volume itself created is sent.
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      log().information("uploadLocalFolderContent :  " + child + " --> " + remotePath);
      insertActivityMessage("Uploading " + name + " to " + remotePath, Quovan::ACTIVITY_TYPE_DEFAULT);
      std::string error;
      if (!PxVolume::uploadLocalFile(*this, remotePath, child, error)) {
        log().error("uploadLocalFolderContent Error [" + error + "] uploading " + name + " to " + remotePath);
        return -1;
      }
      const int64_t sent = PxVolume::fileSize(child);
      if (sent >= 0) {
        log().trace("uploadLocalFolderContent Updating size for " + remoteChild + " : " + std::to_string(sent));
        PxVolume::storeServerSize(*this, remoteChild, static_cast<uint64_t>(sent));
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (!connector || !connector->createRemoteFolder(name, remotePath)) {
        // A folder left by an earlier, interrupted attempt is reused.
        if (!connector || connector->remotePathState(remoteChild) != PathState::Exists) {
          log().error("uploadLocalFolderContent : Failed creating " + remoteChild);
          return -ECONNRESET;
        }
      } else {
        log().information("uploadLocalFolderContent : Created " + remoteChild);
        insertActivityMessage("Folder  " + remoteChild + " created", Quovan::ACTIVITY_TYPE_DEFAULT);
      }
      PxPath sub = PxVolume::pathOf(*this, folder.getLocalPath() + "/" + name);
      const int result = uploadLocalFolderContent(sub);
      if (result < 0) return result;
    } else {
      log().information("uploadLocalFolderContent Skipping " + child + " (not a file or folder)");
    }
  }
  return 0;
}
