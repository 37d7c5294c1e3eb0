// Rename on the volume, and the upload of a local-only folder's content.
//
// Design. A rename can concern the cache alone (both names local-only), turn
// a local-only entry into a server entry (editors and tools such as `sed -i`
// write a temporary and rename it over the document: its content is uploaded
// under the new name, a folder with all it holds), turn a server file into a
// local-only one (an editor moving the document aside: the server copy is
// hidden from the listings and left on the server; a server folder, or a
// file moved into a local-only folder, is refused as a move to another file
// system instead), or rename or move an entry on the server.
//
// As POSIX rename does, a rename onto an existing name replaces it: the
// server is asked to overwrite (a folder only replaces an empty folder, a
// file never a folder and the reverse). A temporary's content replaces the
// server's file only while the server holds the version the save was made
// on (the document's copy base, or for a file never fetched here the version
// the listing showed): a version someone else saved meanwhile stays, and the
// content goes beside it as a conflict copy, as at an upload after a write
// (ServerSend.h, sendCopy). The same holds for a file the server has renamed
// over another (a program's temporary with an ordinary name: `sed -i`'s
// sedXXXXXX, mkstemp and rename): a later server version stays, and the
// temporary goes beside it under a conflict name, never over anything. Such
// a temporary's server file moves over the file only while its copy holds
// nothing the server has not received: otherwise what the server holds of it
// is not what the program wrote, so the copy's content is sent to the name
// instead and the temporary's server file leaves the server.
//
// The user's data comes first: for a file, the server is asked first and the
// cache copy moves only once the server agreed (an uploaded temporary goes
// out from a private link that carries the new name); a refusal changes
// nothing and returns the server's reason as an error. A local-only folder
// given a server name moves first (its content is uploaded from the new
// place) and moves back when the server side fails, and what it made on the
// server then is taken back (what cannot be is finished by the next rename
// to the name). Whatever lands a folder's content at a name (a local-only
// folder given a server name, a server folder renamed or moved, also onto
// an empty folder) takes the cached listings at and below the name along
// (OwnChanges.cpp): the name lists what it holds as soon as the rename
// returns. What the volume keeps per
// path (marks of unsent writes, open counts, server sizes, lock records)
// moves with the entry and everything below it.
//
// Locks: the two path locks (PathLocks.h, fixed order) are held for the whole
// call, also across server calls, after the two upload locks of the same
// paths (an upload of either copy ends before the rename begins); engine mutexes only briefly inside. A lock
// taken on the server for the rename (automatic locking on edit) is given
// back when the rename ends.
#include "client/volume/Volume.h"
#include "connector/UiText.h"
#include "platform/ThreadSafety.h"

#include "client/model/CachePath.h"
#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "client/volume/ServerSend.h"
#include "client/settings/Database.h"
#include "client/settings/StrictNumber.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace PxVolume {

using PathState = Quovan::QuovanConnector::PathState;

namespace {

// Takes the server lock of `path` when automatic locking on edit is on and
// the server may have the path; 0, -EPERM when the server refuses the lock,
// or -EIO when its answer did not come.
int takeLock(Volume& volume, const std::string& path, bool& taken) {
  taken = false;
  if (!volume.engine().getLockOnEdit()) return 0;
  auto connector = volume.connector();
  const PathState state = connector ? connector->remotePathState(path) : PathState::Failed;
  if (state == PathState::Absent) return 0;
  const Volume::LockAnswer answer = volume.takeServerLock(path);
  if (answer != Volume::LockAnswer::Held) {
    log().error("Rename Lock " + std::string(answer == Volume::LockAnswer::Refused ? "refused" : "not answered") +
                " for " + path);
    return answer == Volume::LockAnswer::Refused ? -EPERM : -EIO;
  }
  volume.insertActivityMessage(Quovan::fillText(PX_TR("%s locked"), {path}), Quovan::ACTIVITY_TYPE_DEFAULT);
  taken = true;
  return 0;
}

// True when an Office lock file or automatic locking holds the server lock
// of `path`: the rename must not give it back.
bool heldElsewhere(Volume& volume, const std::string& path) { return volume.files().holdsServerLock(path); }

void releaseLock(Volume& volume, const std::string& path, bool taken) {
  if (!taken) return;
  if (heldElsewhere(volume, path)) return;
  auto serial = volume.waitForServerLockKey(path);
  if (heldElsewhere(volume, path)) return;
  if (!serial.held()) return volume.leaveLockToGiveUp(path);
  if (volume.giveBackServerLock(path))
    volume.insertActivityMessage(Quovan::fillText(PX_TR("%s unlocked"), {path}), Quovan::ACTIVITY_TYPE_DEFAULT);
  else
    log().error("Rename Failed unlocking " + path);
}

// A hard link of `file` under a short name of its own beside it
// ("~rename-kept-" and a number): a name as long as the file system allows
// leaves no room for a suffix. Empty when none could be made.
std::string keepAside(const std::string& file) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = folder + "~rename-kept-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1));
    if (::link(file.c_str(), candidate.c_str()) == 0) return candidate;
    if (errno != EEXIST) break;
  }
  return std::string();
}

// The move of the cache copy, undoable until `commit`.
class CacheMove {
 public:
  CacheMove(Volume& volume, const PxPath& from, const PxPath& to, std::string fromVolume, std::string toVolume)
      : _volume(volume),
        _fromVolume(std::move(fromVolume)),
        _toVolume(std::move(toVolume)),
        _fromCache(from.getCachePath()),
        _toCache(to.getCachePath()),
        _fromRemote(from.isLocalOnly() ? std::string() : from.getRemotePath()),
        _toRemote(to.isLocalOnly() ? std::string() : to.getRemotePath()) {}

  ~CacheMove() { commit(); }

  // Moves the copy; 0 or -errno (nothing changed then). -EIO when the
  // journal of unsent changes could not record the move.
  int move(int64_t& size) {
    size = 0;
    _replacedState = PxVolume::saveFileState(_volume, _toVolume, _toCache);
    struct stat st;
    if (::lstat(_fromCache.c_str(), &st) == 0) {
      size = static_cast<int64_t>(st.st_size);
      log().information("Rename : " + _fromVolume + " : " + std::to_string(size));
      if (_fromCache != _toCache) {
        // A file standing at the new name is kept aside until the rename holds.
        struct stat target;
        if (::lstat(_toCache.c_str(), &target) == 0 && S_ISREG(target.st_mode)) _backup = keepAside(_toCache);
        const int made = PxVolume::makeCacheParent(_toCache);
        if (made != 0 || ::rename(_fromCache.c_str(), _toCache.c_str()) != 0) {
          const int error = made != 0 ? -made : errno;
          log().error("Rename Failed moving " + _fromCache + " to " + _toCache + " errno " + std::to_string(error));
          dropBackup();
          return -error;
        }
        _moved = true;
      }
    } else if (_fromCache != _toCache) {
      // No copy of the source: a copy of the replaced file must not go on
      // standing for the name (of the same size, it would pass for current).
      struct stat target;
      if (::lstat(_toCache.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) {
        _backup = keepAside(_toCache);
        if (_backup.empty() || ::unlink(_toCache.c_str()) != 0) {
          const int error = _backup.empty() ? EIO : errno;
          log().error("Rename Cannot drop the replaced copy " + _toCache + " errno " + std::to_string(error));
          dropBackup();
          return -error;
        }
      }
    }
    if (!PxVolume::moveFileState(_volume, _fromVolume, _toVolume, _fromCache, _toCache, _fromRemote, _toRemote)) {
      // The journal names the copy under its old name: so does the disk.
      undo();
      return -EIO;
    }
    _volume.files().moveEntryRecords(_fromVolume, _toVolume, _fromRemote, _toRemote, _fromCache, _toCache);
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
      PxVolume::moveFileState(_volume, _toVolume, _fromVolume, _toCache, _fromCache, _toRemote, _fromRemote);
      _volume.files().moveEntryRecords(_toVolume, _fromVolume, _toRemote, _fromRemote, _toCache, _fromCache);
      PxVolume::restoreFileState(_volume, _toVolume, _toCache, _replacedState);
    }
    _moved = _stateMoved = false;
  }

  void commit() { dropBackup(); }

 private:
  void dropBackup() {
    if (!_backup.empty()) ::unlink(_backup.c_str());
    _backup.clear();
  }

  Volume& _volume;
  std::string _fromVolume, _toVolume, _fromCache, _toCache, _fromRemote, _toRemote, _backup;
  PxVolume::FileState _replacedState;
  bool _moved = false;
  bool _stateMoved = false;
};


// The error of a server call that did not do its change: the server's reason
// where it said no (its own refusal), -EIO where no answer came or one not in
// the server's form (transport, time-out, session gone, an error status, a
// page: the connector's reason then begins "Failed").
int refusalError(const std::shared_ptr<Quovan::QuovanConnector>& connector, const std::string& reason) {
  if (!connector || connector->isSessionRejected() || reason.empty() || reason.rfind("Failed", 0) == 0) return -EIO;
  const std::string text = Poco::toLower(reason);
  if (text.find("not found") != std::string::npos || text.find("does not exist") != std::string::npos)
    return -ENOENT;
  if (text.find("exists") != std::string::npos) return -EEXIST;
  if (text.find("not allowed") != std::string::npos) return -EPERM;
  return -EACCES;
}

// A rename whose answer was lost (the connection cut or dropped after the
// request went out) may have been carried out: when the server no longer
// has the source and has at the target the version the source was listed
// as (a rename keeps it), it was, and the volume goes on as after an
// answer; otherwise (a refusal, another client's doing, or the server
// cannot say) not.
bool renameDoneAnyway(Volume& volume, const std::shared_ptr<Quovan::QuovanConnector>& connector,
                      const PxPath& sourceEntry, const std::string& source, const std::string& target,
                      const std::string& reason) {
  if (!connector || connector->isSessionRejected() || source == target) return false;
  if (connector->remotePathState(source) != PathState::Absent) return false;
  ServerVersion listed, there;
  const bool known = volume.getListedVersion(sourceEntry.getLocalParent(), sourceEntry.getLocalName(), listed) &&
                     listed.known();
  if (known ? !PxVolume::fetchServerVersion(volume, target, there) || there != listed
            : connector->remotePathState(target) != PathState::Exists)
    return false;
  log().information("Rename The answer to renaming " + source + " to " + target + " was lost (" + reason +
                    "); the server shows it done");
  return true;
}

bool isFolderRecord(const Quovan::RecordPtr& record) {
  if (!record) return false;
  auto type = record->find(Quovan::TYPE_KEY);
  return type != record->end() && type->second == "dir";
}

// Whether a server entry is a folder: a copy held says it, else the server
// is asked. 0; -ENOENT when the server has no such entry, -EIO when neither
// can tell.
int isServerFolder(Volume& volume, const PxPath& entry, bool& folder) {
  struct stat st;
  if (::lstat(entry.getCachePath().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    folder = S_ISDIR(st.st_mode);
    return 0;
  }
  const auto connector = volume.connector();
  if (!connector) return -EIO;
  const PathState state = connector->remotePathState(entry.getRemotePath());
  if (state == PathState::Absent) return -ENOENT;
  Quovan::RecordPtr info;
  if (state != PathState::Exists || !connector->getFileInfo(entry.getRemotePath(), info)) return -EIO;
  folder = isFolderRecord(info);
  return 0;
}

// A hard link (or, failing that, a copy) of `cacheFile` under `name` in a
// private folder of the cache root, so that an upload can carry the new name
// before the cache copy takes it. Empty when it could not be made.
std::string stageUnderName(const std::string& cacheFile, const std::string& name) {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  std::string folder = root + ".rename-XXXXXX";
  std::vector<char> pattern(folder.begin(), folder.end());
  pattern.push_back('\0');
  if (::mkdtemp(pattern.data()) == nullptr) return std::string();
  folder = pattern.data();
  const std::string staged = folder + "/" + name;
  if (::link(cacheFile.c_str(), staged.c_str()) == 0) return staged;
  try {
    Poco::File(cacheFile).copyTo(staged);
    return staged;
  } catch (...) {
    ::rmdir(folder.c_str());
    return std::string();
  }
}

void dropStaged(const std::string& staged) {
  if (staged.empty()) return;
  ::unlink(staged.c_str());
  const std::size_t slash = staged.rfind('/');
  if (slash != std::string::npos) ::rmdir(staged.substr(0, slash).c_str());
}

// The gate's verdict for a save over `entry`'s server file `target`: the
// version it may replace is the gate's one rule (UploadGate::replaceable),
// given the version the folder's listing shows for the name (`mv new.tmp
// existing` over a file never fetched here replaces what the user sees, on
// purpose; a file the user was never shown is not replaced). Unknown
// (logged) when the server could not be asked.
Verdict replaceSide(Volume& volume, const PxPath& entry, const std::string& target, ServerVersion& replaceable) {
  ServerVersion shown;
  // A name hidden since an editor moved the document aside still counts.
  ListedEntry listed;
  if (volume.listings().listedEntry(entry.getLocalParent(), entry.getLocalName(), listed) &&
      listed.type != ListedEntry::Type::Dir)
    shown = listed.version();
  replaceable = volume.gate().replaceable(entry.getCachePath(), shown);
  const Verdict verdict = volume.gate().check(target, entry.getCachePath(), replaceable);
  if (verdict.side() == ServerSide::Unknown) log().error("Rename Cannot tell whether " + target + " changed on the server");
  return verdict;
}

// 0 when the rename may go to the server: it concerns no unsent change, or
// the journal can record changes now. Otherwise -EIO: once the server has
// the new name, the journal must be able to follow it.
int journalReady(Volume& volume, const PxPath& from, const PxPath& to) {
  if (!volume.journal().holdsAtOrBelow(from.getCachePath()) && !volume.journal().holdsAtOrBelow(to.getCachePath()))
    return 0;
  if (volume.journal().writable()) return 0;
  log().error("Rename Refused: the journal of unsent changes cannot be written");
  return volume.journal().diskFull() ? -ENOSPC : -EIO;
}

// Gives a lock taken for the rename back when the rename ends.
struct LockRelease {
  Volume& volume;
  std::string path;
  bool taken = false;
  ~LockRelease() { releaseLock(volume, path, taken); }
};

// A file renamed over a server file that someone else changed since the
// version this save was made on (`replaceable`): the server's version
// (`server`) stays and the content goes beside it as a conflict copy, as an
// upload at release does. For the program the rename holds: the content
// takes the new name in the cache as a copy of a version the server no
// longer has, dropped at once when nothing holds it open (the name then
// shows the server's version, the conflict copy the user's); a handle still
// open on it keeps writing into it, and its release sends those writes
// beside the server's file too. The user is told. 0 or -errno; nothing
// changed when the conflict copy could not be made.
int saveBeside(Volume& volume, CacheMove& cache, const PxPath& oldEntry, const PxPath& newEntry, const char* from,
               const char* to, const ServerVersion& replaceable, const ServerVersion& server) {
  const std::string target = newEntry.getRemotePath();
  log().information("Rename " + target + " changed on the server since the version this save was made on (" +
                    std::to_string(server.size) + " bytes, time " + std::to_string(server.mtime) +
                    "); the saved content goes beside it");
  PxVolume::SendTarget conflictOf;
  conflictOf.volumePath = to;
  conflictOf.cachePath = newEntry.getCachePath();
  conflictOf.remotePath = target;
  conflictOf.localParent = newEntry.getLocalParent();
  conflictOf.remoteParent = newEntry.getRemoteParent();
  std::string error;
  const std::string conflict = PxVolume::uploadConflictCopy(volume, conflictOf, oldEntry.getCachePath(), true, error);
  if (conflict.empty()) {
    log().error("Rename Cannot save " + std::string(from) + " beside " + target + " : " + error);
    return -EIO;
  }
  int64_t size = 0;
  const int moved = cache.move(size);
  if (moved != 0) {
    // The content stays under the old name, and it is on the server too.
    PxVolume::reportConflict(volume, target, conflict, false);
    return moved;
  }
  // Stale against the server's version: the next open fetches that one.
  if (replaceable.known()) volume.gate().setBase(conflictOf.cachePath, replaceable);
  if (volume.files().unhide(target)) log().information("Rename Unhiding " + target);
  const bool dropped = PxVolume::keepServerVersion(volume, conflictOf, server, true);
  PxVolume::reportConflict(volume, target, conflict, dropped);
  return 0;
}

// A file's copy sent to the server under the new name of a rename, over
// the server's file there as the gate's verdict allows (`replaceable` the
// version this save may replace): the content goes out from a private link
// that carries the new name, and the cache copy takes that name only once
// the server has it. A file someone else saved there while it was on its way
// stands, and the content goes beside it (saveBeside). 0 or -errno; nothing
// changed when it could not be sent.
int sendUnderName(Volume& volume, CacheMove& cache, const PxPath& oldEntry, const PxPath& newEntry, const char* from,
                  const char* to, const Verdict& verdict, ServerVersion replaceable) {
  const std::string target = newEntry.getRemotePath();
  const std::string text = Quovan::fillText(PX_TR("Uploading %s"), {target});
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  const std::string staged = stageUnderName(oldEntry.getCachePath(), newEntry.getRemoteName());
  if (staged.empty()) {
    log().error("Rename Cannot stage " + oldEntry.getCachePath() + " for its upload");
    return -EIO;
  }
  // The gate records the version it sends as its attempt at the name
  // before the first byte: a save tried again after its answer was lost
  // finds the server holding its own upload, not someone else's change.
  std::string error;
  ServerVersion sentVersion;
  UploadGate::Upload upload;
  upload.remoteFolder = newEntry.getRemoteParent();
  upload.localFile = staged;
  const UploadGate::Outcome outcome = volume.gate().upload(upload, verdict, sentVersion, error);
  const bool sent = outcome == UploadGate::Outcome::Sent;
  dropStaged(staged);
  if (outcome == UploadGate::Outcome::Changed) {
    // Another client saved the file while this upload was on its way: it
    // stands, and the save goes beside it.
    const Verdict again = replaceSide(volume, newEntry, target, replaceable);
    if (again.side() == ServerSide::Changed)
      return saveBeside(volume, cache, oldEntry, newEntry, from, to, replaceable, again.server());
  }
  if (!sent) {
    log().error("Rename Error uploading " + target + " : " + error);
    // An upload's "no" is the server's "forbidden"; any other error status
    // or reply is a failure.
    return Quovan::QuovanConnector::saysForbidden(error) ? -EACCES : -EIO;
  }
  log().debug("Rename : File " + target + " uploaded");
  int64_t size = 0;
  const int moved = cache.move(size);
  if (moved != 0) return moved;
  if (volume.files().unhide(target)) log().information("Rename Unhiding " + target);
  // The copy now stands for what the server holds.
  log().trace("Rename Updating size for " + target + " : " + std::to_string(sentVersion.size));
  volume.files().storeServerVersion(target, sentVersion);
  volume.gate().setBase(newEntry.getCachePath(), sentVersion);
  // The name shows what was sent, also while the folder's listing fails:
  // its last listing gives it the size of the file this save replaced,
  // and a read would end there.
  volume.noteUploadedEntry(newEntry.getLocalParent(), newEntry.getLocalName(), target, sentVersion);
  if (PxVolume::refreshFolder(volume, newEntry.getLocalParent(), newEntry.getRemoteParent())) {
    log().debug("Rename : List refreshed");
    volume.insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to create file %s"), {from}),
                                 Quovan::ACTIVITY_TYPE_DEFAULT);
  }
  return 0;
}

// Whether the copy holds writes the server has not received.
bool holdsUnsent(Volume& volume, const std::string& cachePath) {
  return volume.files().holdsUnsentWrites(cachePath) || volume.journal().contains(cachePath);
}

// The version of a temporary's server file this client may remove, taken
// before its copy moves; the server is asked after the content went out,
// just before the removal, so the window stays one round trip.
ServerVersion removableVersion(Volume& volume, const PxPath& temporary) {
  ServerVersion shown;
  volume.getListedVersion(temporary.getLocalParent(), temporary.getLocalName(), shown);
  return volume.gate().replaceable(temporary.getCachePath(), shown);
}

// A temporary of the server's whose copy's whole content went to the server
// under the new name (or beside it), its copy now there (no write came in:
// the rename holds the copy's path lock): nothing is left to send, and its
// server file leaves the server through the gate, only while it is the
// version this client sent or read (`removable`); another's stays at the name.
void temporarySent(Volume& volume, const PxPath& oldEntry, const PxPath& newEntry, const char* to,
                   const ServerVersion& removable) {
  const std::string source = oldEntry.getRemotePath();
  const std::string newCache = newEntry.getCachePath();
  const Verdict temporary = volume.gate().check(source, newCache, removable);
  if (!volume.journal().remove(newCache))
    log().error("Rename The journal still names " + newEntry.getRemotePath() + " after its content was sent");
  volume.files().clearMarks(to, newCache);
  std::string error;
  if (temporary.side() == ServerSide::Changed) {
    log().information("Rename The temporary " + source + " holds a version someone else saved; it stays");
    PxVolume::reportKeptOnRemoval(volume, source, source);
  } else if (volume.gate().remove(temporary, error) != UploadGate::Removal::Removed) {
    log().error("Rename Cannot remove the temporary " + source + " from the server: " + error);
  }
}

// A file the server has whose copy holds writes the server has not received
// (its upload at close failed, or was answered without the server showing
// it) renamed over a server file this save may replace: the server's file of
// the temporary is not what the program wrote, so it is never moved over the
// file. The copy's content is sent to the name as a local-only temporary's
// is (sendUnderName), and the temporary's server file then leaves the server
// (temporarySent). 0 or -errno; nothing changed when it could not be sent.
int sendOver(Volume& volume, CacheMove& cache, const PxPath& oldEntry, const PxPath& newEntry, const char* from,
             const char* to, const Verdict& verdict, const ServerVersion& replaceable) {
  log().information("Rename " + oldEntry.getRemotePath() + " holds writes the server has not received; they are sent "
                    "to " + newEntry.getRemotePath() + " instead of moving its server file there");
  const ServerVersion removable = removableVersion(volume, oldEntry);
  const int sent = sendUnderName(volume, cache, oldEntry, newEntry, from, to, verdict, replaceable);
  if (sent != 0) return sent;
  temporarySent(volume, oldEntry, newEntry, to, removable);
  PxVolume::refreshFolder(volume, oldEntry.getLocalParent(), oldEntry.getRemoteParent());
  return 0;
}

// A file the server has (a program's temporary: `sed -i`'s sedXXXXXX, a
// mkstemp name) renamed over a server file that someone else changed since
// the version this save was made on: the server's version stays. A
// temporary holding writes the server has not received goes up beside it
// from its copy (saveBeside) and leaves the server under its own name (its
// server file removed through the gate, only while it is the version this
// client sent or read; another's stays at the name);
// otherwise the server moves it to the conflict name itself, never over
// anything. The user is told; for the program the rename holds.
int moveBeside(Volume& volume, CacheMove& cache, const PxPath& oldEntry, const PxPath& newEntry, const char* from,
               const char* to, const ServerVersion& replaceable, const ServerVersion& server) {
  auto connector = volume.connector();
  if (!connector) return -EIO;
  const std::string source = oldEntry.getRemotePath();
  const std::string target = newEntry.getRemotePath();
  const std::string oldCache = oldEntry.getCachePath();
  if (holdsUnsent(volume, oldCache)) {
    const ServerVersion removable = removableVersion(volume, oldEntry);
    const int saved = saveBeside(volume, cache, oldEntry, newEntry, from, to, replaceable, server);
    if (saved != 0) return saved;
    temporarySent(volume, oldEntry, newEntry, to, removable);
  } else {
    log().information("Rename " + target + " changed on the server since the version this save was made on (" +
                      std::to_string(server.size) + " bytes, time " + std::to_string(server.mtime) +
                      "); " + source + " goes beside it");
    PxVolume::SendTarget beside;
    beside.volumePath = to;
    beside.cachePath = newEntry.getCachePath();
    beside.remotePath = target;
    beside.localParent = newEntry.getLocalParent();
    beside.remoteParent = newEntry.getRemoteParent();
    const std::string folder = beside.remoteParent == "/" ? std::string() : beside.remoteParent;
    std::string error;
    const std::string conflict = PxVolume::placeBeside(
        volume, beside,
        [&](const std::string& name, std::string& failure, bool& taken) {
          if (volume.gate().move(source, folder + "/" + name, UploadGate::newName(folder + "/" + name), failure))
            return true;
          taken = connector->remotePathState(folder + "/" + name) == PathState::Exists;
          return false;
        },
        error);
    if (conflict.empty()) {
      log().error("Rename Cannot move " + source + " beside " + target + " : " + error);
      return -EIO;
    }
    // The temporary's copy (what the server now has under the conflict
    // name) goes; the next open of either name fetches the server's.
    PxVolume::forgetFileState(volume, from, oldCache, source);
    ::unlink(oldCache.c_str());
    PxVolume::reportConflict(volume, target, conflict, false);
  }
  PxVolume::refreshFolder(volume, oldEntry.getLocalParent(), oldEntry.getRemoteParent());
  if (oldEntry.getRemoteParent() != newEntry.getRemoteParent())
    PxVolume::refreshFolder(volume, newEntry.getLocalParent(), newEntry.getRemoteParent());
  return 0;
}

// Takes back, newest first, what a local-only folder's rename that failed
// midway made on the server: a file only while the server still holds the
// version this client sent (the gate's verdict), a folder only once it is
// empty (the gate moves it aside and looks). What could not go is logged,
// stays, and is noted as this client's own (FileStateTable::leftOnServer);
// false when anything stays.
bool takeBack(Volume& volume, const std::vector<Volume::MadeOnServer>& made) {
  bool whole = true;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    std::string error;
    UploadGate::Removal removal = UploadGate::Removal::Refused;
    bool theirs = false;  // someone else saved over it since: it is theirs now
    if (it->cachePath.empty()) {
      removal = volume.gate().removeFolder(it->remotePath, error);
    } else {
      const Verdict own = volume.gate().check(it->remotePath, it->cachePath, it->sent);
      theirs = own.side() == ServerSide::Changed;
      if (own.side() == ServerSide::Unchanged || own.side() == ServerSide::Absent)
        removal = volume.gate().remove(own, error);
      else
        error = theirs ? "someone else saved it since" : "the server could not say which version it holds";
      if (removal == UploadGate::Removal::Removed) volume.gate().forgetBase(it->cachePath);
    }
    if (removal == UploadGate::Removal::Removed) {
      log().information("Rename Took back " + it->remotePath);
    } else {
      log().error("Rename Cannot take back " + it->remotePath + (error.empty() ? std::string() : " : " + error));
      if (!theirs) volume.files().noteLeftOnServer(it->remotePath);
      whole = false;
    }
  }
  return whole;
}

}  // namespace

int Volume::Rename(const char* from, const char* to) {
  log().trace("Rename Path = [" + std::string(from) + "] New path = [" + std::string(to) + "]");
  PxPath oldEntry = PxVolume::pathOf(*this, from);
  PxPath newEntry = PxVolume::pathOf(*this, to);
  log().trace("Rename Name = [" + newEntry.getLocalName() + "]");
  if (const int refused = PxVolume::refusal(oldEntry, "Rename")) return refused;
  if (const int refused = PxVolume::newNameRefusal(newEntry, to, "Rename")) return refused;
  if (const int refused = PxVolume::refusal(newEntry, "Rename")) return refused;

  // The releases still uploading at or below either name end first, under
  // the name they were made for (or the wait is interrupted, or the program
  // call's time is spent: they go on).
  if (const int stopped = _releases.waitFor(from)) return gaveUpWaiting("Rename", from, stopped);
  if (const int stopped = _releases.waitFor(to)) return gaveUpWaiting("Rename", to, stopped);

  // An upload of either copy (the heartbeat's send of an unsent change)
  // ends first: sent after the server's rename, it would bring the old name
  // back there.
  PathLockTable::Guard firstUpload, secondUpload;
  _uploadLocks.lockPair(oldEntry.getCachePath(), newEntry.getCachePath(), firstUpload, secondUpload);
  if (!firstUpload.held()) return gaveUpWaiting("Rename", from, -EIO);
  PathLockTable::Guard first, second;
  _cacheLocks.lockPair(oldEntry.getCachePath(), newEntry.getCachePath(), first, second);
  if (!first.held()) return PxVolume::stoppedWaiting("Rename", from);

  const bool oldLocal = oldEntry.isLocalOnly();
  const bool newLocal = newEntry.isLocalOnly();
  CacheMove cache(*this, oldEntry, newEntry, from, to);
  int64_t size = 0;
  if (oldLocal && newLocal) return cache.move(size);

  if (oldLocal && !newLocal) return renameToServerName(oldEntry, newEntry, from, to);

  const std::string source = oldEntry.getRemotePath();
  if (!oldLocal && newLocal) {
    // A server entry gets a local-only name: hidden, left on the server.
    // Not a folder: its content is on the server, and the cache holds only
    // what happened to be read, so the hidden folder would be half here; nor
    // an entry moved into a local-only folder (a folder moved there is moved
    // entry by entry): its folder could never be removed. Either is refused
    // as a move to another file system, which a program answers by copying
    // it whole and removing it.
    bool folder = false;
    if (newEntry.getLocalParent() != oldEntry.getLocalParent() &&
        PxVolume::pathOf(*this, newEntry.getLocalParent()).isLocalOnly()) {
      folder = true;
    } else if (const int unknown = isServerFolder(*this, oldEntry, folder)) {
      return unknown;
    }
    if (folder) {
      log().information("Rename : " + source + " is not moved to the local-only " + to + " (moved whole or not at all)");
      return -EXDEV;
    }
    log().information("Rename :  Hidden " + source);
    LockRelease lock{*this, source};
    if (int refused = takeLock(*this, source, lock.taken)) return refused;
    const ServerVersion held = gate().base(oldEntry.getCachePath());
    const int moved = cache.move(size);
    if (moved != 0) return moved;
    _files.hide(source);
    // The document's name keeps the version its copy was made on: the
    // editor's new content, renamed over the name, is a change of it.
    if (held.known()) _gate.setBase(oldEntry.getCachePath(), held);
    if (PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent()))
      log().debug("Rename : Refreshed " + oldEntry.getRemoteParent());
    return 0;
  }

  // Rename or move on the server; the cache copy follows once it agreed.
  const std::string target = newEntry.getRemotePath();
  auto connector = this->connector();
  if (!connector) return -EIO;
  LockRelease lock{*this, source};
  if (int refused = takeLock(*this, source, lock.taken)) return refused;

  if (_files.holdsUnsentWrites(oldEntry.getCachePath())) {
    // A file created here whose first upload is still to come is not on the
    // server yet: only its copy and marks move, and its upload at release
    // sends it under the new name through the gate (a file the server holds
    // there by then, which this client never read, stays: the content goes
    // beside it as a conflict copy).
    const PathState sourceState = connector->remotePathState(source);
    if (sourceState == PathState::Failed) return -EIO;
    if (sourceState == PathState::Absent) {
      const int moved = cache.move(size);
      if (moved != 0) return moved;
      log().information("Rename " + source + " is not on the server yet; its copy moves to " + target);
      PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent());
      if (oldEntry.getRemoteParent() != newEntry.getRemoteParent())
        PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent());
      return 0;
    }
  }

  if (const int refused = journalReady(*this, oldEntry, newEntry)) return refused;
  // A name the server does not have is moved to without overwrite; one it
  // has only as the gate's verdict allows.
  Verdict verdict = UploadGate::newName(target);
  if (source != target) {
    const PathState state = connector->remotePathState(target);
    if (state == PathState::Failed) {
      log().error("Rename Cannot tell whether " + target + " exists on the server");
      return -EIO;
    }
    if (state == PathState::Exists) {
      Quovan::RecordPtr targetInfo, sourceInfo;
      if (!connector->getFileInfo(target, targetInfo) || !connector->getFileInfo(source, sourceInfo)) {
        log().error("Rename Cannot read what " + source + " and " + target + " are");
        return -EIO;
      }
      const bool targetDir = isFolderRecord(targetInfo);
      const bool sourceDir = isFolderRecord(sourceInfo);
      if (targetDir && !sourceDir) return -EISDIR;
      if (!targetDir && sourceDir) return -ENOTDIR;
      if (targetDir) {
        // A folder replaces only an empty folder.
        verdict = _gate.checkFolder(target);
        if (verdict.side() == ServerSide::Unknown) return -EIO;
        if (verdict.side() == ServerSide::Changed) return -ENOTEMPTY;
      } else {
        // A save through a temporary the server has replaces the server's
        // file only while it is the version the save was made on.
        ServerVersion replaceable;
        verdict = replaceSide(*this, newEntry, target, replaceable);
        if (verdict.side() == ServerSide::Unknown) return -EIO;
        if (verdict.side() == ServerSide::Changed)
          return moveBeside(*this, cache, oldEntry, newEntry, from, to, replaceable, verdict.server());
        // Only what the program wrote replaces the file.
        if (verdict.side() == ServerSide::Unchanged && holdsUnsent(*this, oldEntry.getCachePath()))
          return sendOver(*this, cache, oldEntry, newEntry, from, to, verdict, replaceable);
        // Gone meanwhile: moved to without overwrite.
      }
      log().information("Rename " + target + " exists and is replaced");
    }
  }
  PxVolume::atStep("rename", oldEntry.getCachePath());
  std::string reason;
  const bool renamed = _gate.move(source, target, verdict, reason);
  if (!renamed) {
    if (!renameDoneAnyway(*this, connector, oldEntry, source, target, reason)) {
      log().error("Rename Server refused renaming " + source + " to " + target + " : " + reason);
      PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent());
      return refusalError(connector, reason);
    }
    _gate.movedUnanswered(source, target);
  }
  const int moved = cache.move(size);
  if (moved != 0) {
    if (_files.holdsUnsentWrites(oldEntry.getCachePath()) ||
        _journal->holdsAtOrBelow(oldEntry.getCachePath())) {
      // An unsent change stays under the name its journal entry gives: the
      // server's name goes back where it can, and the rename fails.
      std::string ignored;
      const bool back =
          verdict.side() == ServerSide::Absent && _gate.move(target, source, UploadGate::newName(source), ignored);
      log().error("Rename The unsent change of " + std::string(from) + " could not follow to " + std::string(to) +
                  (back ? "; the server's name was put back" : "; the server keeps the new name"));
      // Whichever name the server keeps, nothing listed at or below either
      // name stands.
      _listings.noteOwnFilling(oldEntry.getLocalPath());
      _listings.noteOwnFilling(newEntry.getLocalPath());
      PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent());
      if (oldEntry.getRemoteParent() != newEntry.getRemoteParent())
        PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent());
      return moved;
    }
    // The server holds the new name already; a cache copy that could not
    // follow is dropped rather than left to stand for the old name.
    log().error("Rename Cache copy of " + std::string(from) + " could not follow; dropped");
    oldEntry.clearCacheCopy();
  }
  noteOwnRename(oldEntry.getLocalParent(), oldEntry.getLocalName(), newEntry.getLocalParent(),
                newEntry.getLocalName(), target);
  if (PxVolume::refreshFolder(*this, oldEntry.getLocalParent(), oldEntry.getRemoteParent())) {
    insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to rename %s to %s"), {from, to}),
                          Quovan::ACTIVITY_TYPE_DEFAULT);
    log().debug("Rename" + oldEntry.getRemoteParent() + "  folder refreshed");
  }
  if (oldEntry.getRemoteParent() != newEntry.getRemoteParent() &&
      PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent()))
    log().debug("Rename" + newEntry.getRemoteParent() + " to folder refreshed");
  return 0;
}

int Volume::renameToServerName(const PxPath& oldEntry, const PxPath& newEntry, const char* from, const char* to) {
  (void)to;
  const std::string target = newEntry.getRemotePath();
  bool isFile = false;
  struct stat st;
  if (::lstat(oldEntry.getCachePath().c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -EPERM;
    isFile = S_ISREG(st.st_mode);
  } else {
    return -ENOENT;
  }
  CacheMove cache(*this, oldEntry, newEntry, from, to);
  int64_t size = 0;

  if (isFile) {
    // The content goes out under the new name first; the cache copy takes
    // that name only once the server has it.
    LockRelease lock{*this, target};
    if (int refused = takeLock(*this, target, lock.taken)) return refused;
    if (const int refused = journalReady(*this, oldEntry, newEntry)) return refused;
    // It replaces the server's file only while the server holds the version
    // this save was made on; a version someone else saved meanwhile stays.
    ServerVersion replaceable;
    const Verdict verdict = replaceSide(*this, newEntry, target, replaceable);
    if (verdict.side() == ServerSide::Unknown) return -EIO;
    if (verdict.side() == ServerSide::Changed)
      return saveBeside(*this, cache, oldEntry, newEntry, from, to, replaceable, verdict.server());
    return sendUnderName(*this, cache, oldEntry, newEntry, from, to, verdict, replaceable);
  }

  // A folder: it moves first, its content goes out from the new place, and
  // it moves back when the server side fails. As for a server folder moved
  // there, it replaces only an empty folder: a file there, or a folder that
  // holds entries, is refused before anything moves. It lands whole or not
  // at all: a failure midway takes back what this rename made on the
  // server; what could not be taken back (the server stopped answering) is
  // this client's own, and the next rename of a local-only folder to the
  // name finishes it (a file there that is not one this client sent stays,
  // and that rename fails again).
  log().information("Rename : Checking if " + target + " exists");
  auto connector = this->connector();
  if (!connector) return -EIO;
  const PathState state = connector->remotePathState(target);
  if (state == PathState::Failed) return -EIO;
  if (state == PathState::Exists) {
    Quovan::RecordPtr info;
    if (!connector->getFileInfo(target, info)) return -EIO;
    if (!isFolderRecord(info)) return -ENOTDIR;
    Quovan::RecordList entries, meta;
    std::string error;
    if (!connector->getFileList(target, entries, meta, error)) {
      log().error("Rename Cannot list " + target + " : " + error);
      return -EIO;
    }
    // A folder that holds only what an earlier rename of this client's left
    // there when it failed midway is that rename's, to be finished.
    const auto ownLeftover = [&](const Quovan::RecordPtr& entry) {
      if (!entry) return false;
      const auto name = entry->find(Quovan::NAME_KEY);
      return name != entry->end() && _files.leftOnServer(target + "/" + Quovan::Util::toNFC(name->second));
    };
    if (!entries.empty()) {
      if (!_files.leftOnServer(target) || !std::all_of(entries.begin(), entries.end(), ownLeftover)) {
        log().information("Rename " + target + " is not empty on the server; " + std::string(from) + " stays");
        return -ENOTEMPTY;
      }
      log().information("Rename " + target + " holds what an earlier rename left when it failed midway; it is finished");
    }
  }
  const int moved = cache.move(size);
  if (moved != 0) return moved;
  const bool wasHidden = _files.unhide(target);
  std::vector<MadeOnServer> made;
  auto fail = [&](int result) {
    if (!takeBack(*this, made))
      log().error("Rename What " + std::string(from) + " put in " + target +
                  " stays on the server; the next rename to that name finishes it");
    cache.undo();
    if (wasHidden) _files.hide(target);
    // Nothing listed of the name while the rename went on stands.
    _listings.noteOwnFilling(newEntry.getLocalPath());
    PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent());
    return result;
  };
  if (state != PathState::Exists) {
    log().information("Rename : " + target + " does NOT exist. Creating");
    bool refused = false;
    if (!_gate.makeFolder(newEntry.getRemoteParent(), newEntry.getRemoteName(), &refused)) {
      log().error("Rename : Failed creating " + target);
      const std::string reason = connector->getLastError();
      return fail(refused ? refusalError(connector, reason) : -EIO);
    }
    made.push_back(MadeOnServer{target, std::string(), ServerVersion{}});
    log().information("Rename : Created " + target);
    insertActivityMessage(Quovan::fillText(PX_TR("Folder  %s created"), {target}), Quovan::ACTIVITY_TYPE_DEFAULT);
  }
  LockRelease lock{*this, target};
  if (_engine.getLockOnEdit()) {
    const LockAnswer answer = takeServerLock(target);
    if (answer != LockAnswer::Held) return fail(answer == LockAnswer::Refused ? -EPERM : -EIO);
    insertActivityMessage(Quovan::fillText(PX_TR("%s locked"), {target}), Quovan::ACTIVITY_TYPE_DEFAULT);
    lock.taken = true;
  }
  if (uploadLocalFolderContent(newEntry, made) < 0) {
    insertActivityMessage(Quovan::fillText(PX_TR("Failed uploading files to %s"), {from}), Quovan::ACTIVITY_TYPE_DEFAULT);
    return fail(-EIO);
  }
  _files.forgetLeftOnServer(target);
  {
    // The name is a folder that holds what the local folder held: what was
    // listed of it before (an empty folder it replaced, made and listed a
    // moment ago), or while the rename went on, shows none of that, and goes
    // with the listings below it.
    ListedEntry folder;
    folder.path = target;
    folder.type = ListedEntry::Type::Dir;
    folder.modifiedepoch = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    folder.hasEpoch = true;
    noteOwnEntry(newEntry.getLocalParent(), newEntry.getLocalName(), folder);
  }
  if (PxVolume::refreshFolder(*this, newEntry.getLocalParent(), newEntry.getRemoteParent()))
    log().debug("Rename : Refreshed " + newEntry.getRemoteParent());
  insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to create new folder %s"), {from}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

int Volume::uploadLocalFolderContent(const PxPath& folder, std::vector<MadeOnServer>& made) {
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
      insertActivityMessage(Quovan::fillText(PX_TR("Uploading %s to %s"), {name, remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
      std::string error;
      ServerVersion sent;
      // A folder's contents in a new place: sent without overwrite. A file
      // this client sent there in an earlier, interrupted attempt (the
      // version its copy was sent as) is its own to replace; anyone else's
      // stands, and the move fails.
      UploadGate::Upload upload;
      upload.remoteFolder = remotePath;
      upload.localFile = child;
      UploadGate::Outcome outcome = _gate.upload(upload, UploadGate::newName(remoteChild), sent, error);
      if (outcome == UploadGate::Outcome::Taken) {
        const Verdict own = _gate.check(remoteChild, child, _gate.base(child));
        if (own.side() == ServerSide::Unchanged) outcome = _gate.upload(upload, own, sent, error);
      }
      if (outcome != UploadGate::Outcome::Sent) {
        log().error("uploadLocalFolderContent Error [" + error + "] uploading " + name + " to " + remotePath);
        return -1;
      }
      made.push_back(MadeOnServer{remoteChild, child, sent});
      log().trace("uploadLocalFolderContent Updating size for " + remoteChild + " : " + std::to_string(sent.size));
      _files.storeServerVersion(remoteChild, sent);
      _gate.setBase(child, sent);
    } else if (S_ISDIR(st.st_mode)) {
      if (!connector || !_gate.makeFolder(remotePath, name)) {
        // A folder left by an earlier, interrupted attempt is reused.
        if (!connector || connector->remotePathState(remoteChild) != PathState::Exists) {
          log().error("uploadLocalFolderContent : Failed creating " + remoteChild);
          return -ECONNRESET;
        }
      } else {
        made.push_back(MadeOnServer{remoteChild, std::string(), ServerVersion{}});
        log().information("uploadLocalFolderContent : Created " + remoteChild);
        insertActivityMessage(Quovan::fillText(PX_TR("Folder  %s created"), {remoteChild}), Quovan::ACTIVITY_TYPE_DEFAULT);
      }
      PxPath sub = PxVolume::pathOf(*this, folder.getLocalPath() + "/" + name);
      const int result = uploadLocalFolderContent(sub, made);
      if (result < 0) return result;
    } else {
      log().information("uploadLocalFolderContent Skipping " + child + " (not a file or folder)");
    }
  }
  return 0;
}

}  // namespace PxVolume
