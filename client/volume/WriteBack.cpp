// Write-back at release and file creation.
//
// Design. A changed file goes back to the server whole when a handle of it is
// released (other handles may stay open; the handle closes at once, and the
// send may run later beside the request, ReleaseRunner.h): the cache copy is
// uploaded into the server folder in chunks of UPLOAD_CHUNK_SIZE (an empty
// copy in one whole-file request) and the folder's listing is fetched again
// (PxVolume::sendCopy). The marks and the journal entry are cleared, and the
// new size recorded, once the server accepted the upload and no write landed
// while it ran (the write generation, VolumeOps.h); uploads of one copy wait
// for each other, so the newest content is always sent last. No upload
// replaces a server file that someone else changed since the copy was
// fetched: such a change goes beside it as a conflict copy (sendCopy). A
// failed upload keeps everything, is shown to the user and is sent again at
// the next release, by the heartbeat's retry, or before the cache is wiped;
// one that failed because a write came in while it ran is no failure: the
// release of that write sends the newer content.
//
// Creation makes the empty cache copy and, for a server entry, at once an
// empty file of that name on the server (so that a rename or a second open
// before the first release finds it there); the folder's cached listing
// learns the entry without a new listing. The operating system asks to
// create a name it could not find, so the server is asked whether the name
// exists. A server file the folder's listing showed is opened (downloaded,
// and emptied through the handle for O_TRUNC) as any open of it is. One the
// listing did not show (another client put it there since) is opened too
// when the program did not ask to empty it (O_APPEND appends to it); one it
// asked to empty (O_TRUNC) is not the program's to replace: it stands, the
// program gets a new, empty copy, and what it saves goes beside it as a
// conflict copy. O_EXCL finds it there (EEXIST). Every handle of a server
// file, created or opened, opens its copy one way (openHandleCopy), which
// registers it with the gate, and every handle, created or opened, counts
// as open until its release (or the end of the loop that served it).
#include "client/volume/Volume.h"
#include "platform/ThreadSafety.h"

#include "client/volume/ModeString.h"
#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "client/volume/ServerSend.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {

std::string modeString(mode_t mode) { return Quovan::Util::getModeString(static_cast<unsigned short>(mode)); }

}  // namespace

int Volume::Release(const char* path, struct fuse_file_info* fi) {
  closeReleased(path, fi);
  return sendReleased(path, true);
}

void Volume::closeReleased(const char* path, struct fuse_file_info* fi) {
  // The handle's descriptor goes first: what is sent is read afresh.
  _gate.forgetHandle(PxVolume::handleDescriptor(fi));
  PxVolume::closeHandleDescriptor(fi);
  _files.noteReleased(path);
  log().trace("Release Path = " + std::string(path) + " Flags = " + std::to_string(fi ? fi->flags : 0));
}

void Volume::loopEnded() {
  // No FUSE thread runs now: nothing uses these descriptors any more. A
  // send of a release still running (ReleaseRunner.h) closed its handle
  // before it began.
  const std::vector<int> descriptors = _gate.forgetAllHandles();
  for (const int fd : descriptors) ::close(fd);
  const int32_t open = _files.forgetOpenHandles();
  if (open > 0 || !descriptors.empty())
    log().information("loopEnded The volume's loop ended with " + std::to_string(open) +
                      " handle(s) the system never released; they count as closed, their changes are sent as any "
                      "unsent change");
}

int Volume::sendReleased(const char* path, bool send) {
  PxPath entry = PxVolume::pathOf(*this, path);
  const std::string cachePath = entry.getCachePath();
  const FileStateTable::Marks marks = _files.marksOf(path, cachePath);
  const bool anyMarked = marks.anyMarked;
  // The same copy written through another spelling of its path.
  const bool marked = marks.marked || (marks.unsent && !entry.isLocalOnly());
  if (!anyMarked && !marked) {
    log().trace("Release File " + std::string(path) + " not modified. Nothing uploaded");
    if (!entry.isLocalOnly()) releaseAutomaticLock(path, entry.getRemotePath());
    return 0;
  }
  if (entry.isLocalOnly()) {
    log().trace("Release File " + std::string(path) + " is a local file. Not uploading ");
    return 0;
  }
  if (PxVolume::refusal(entry, "Release") != 0) return 0;
  if (!marked) {
    releaseAutomaticLock(path, entry.getRemotePath());
    return 0;
  }
  // The send queued or running for the file ends as a sending release does.
  if (!send) return 0;

  const std::string remotePath = entry.getRemotePath();
  const std::string remoteParent = entry.getRemoteParent();
  const std::string announce = Quovan::fillText(PX_TR("Uploading changed file %s"), {remotePath});
  log().information("Release: " + announce);
  insertActivityMessage(announce, Quovan::ACTIVITY_TYPE_DEFAULT);
  // One notice per change: a change whose earlier attempts failed (a stalled
  // server, a refused upload) is sent again at later releases without one
  // (the activity lists every attempt).
  if (!_files.announceUpload(cachePath)) uiPostEvent(SHOW_NOTIFICATION, announce, 1);

  PxVolume::SendTarget target;
  target.volumePath = path;
  target.cachePath = cachePath;
  target.remotePath = remotePath;
  target.localParent = entry.getLocalParent();
  target.remoteParent = remoteParent;
  const PxVolume::SendResult sent = PxVolume::sendCopy(*this, target, false);
  if (sent == PxVolume::SendResult::Failed) {
    log().error("Release Error uploading file " + remotePath);
    return -ECONNRESET;
  }
  // A write came in during the upload: its own release sends it.
  if (sent == PxVolume::SendResult::Superseded) return 0;
  // The server has the content: the automatic lock can go at the last close.
  releaseAutomaticLock(path, remotePath);
  return 0;
}

int Volume::CreateFile(const char* path, mode_t mode, struct fuse_file_info* fi) {
  // On disk the copy is the user's alone and no program (0600, like a
  // fetched copy and the journal); the volume reports the owner's bits to
  // all (PxVolume::reportedMode).
  mode |= 0777;
  PxPath entry = PxVolume::pathOf(*this, path);
  const std::string cachePath = entry.getCachePath();
  log().trace("CreateFile Path = [" + std::string(path) + "] Mode =" + modeString(mode) +
                    " Local cache file = " + cachePath);
  log().trace("CreateFile Name = [" + entry.getLocalName() + "]");
  if (const int refused = PxVolume::newNameRefusal(entry, path, "CreateFile")) return refused;
  if (const int refused = PxVolume::refusal(entry, "CreateFile")) return refused;

  const bool localOnly = entry.isLocalOnly();
  if (localOnly && isOfficeLockFile(entry.getRemoteName())) {
    const std::string lastDocx = _files.lastOpenedDocx();
    log().information("last opened docx " + lastDocx);
    if (const int locked = lockOfficeFile(entry)) return locked;
  }

  const std::string remotePath = entry.getRemotePath();
  const std::string remoteParent = entry.getRemoteParent();
  const int flags = fi ? fi->flags : 0;
  auto connector = this->connector();
  // Whether the folder's listing showed the name before this create: a name
  // it showed is the file the user saw, opened (and emptied for O_TRUNC) as
  // any open of it is. So is a name this client hid itself (a server file
  // renamed here to a local-only name, as an editor moves its document aside
  // before it writes it anew). Only such a name is asked about first; any
  // other goes at once as the empty upload without overwrite below, which
  // the server refuses when another client put a file there since the
  // listing (and the server is asked then).
  bool hidden = false, seen = false;
  if (!localOnly) {
    hidden = _files.isHidden(remotePath);
    ServerVersion shown;
    seen = getListedVersion(entry.getLocalParent(), entry.getLocalName(), shown) || hidden;
  }
  // A folder of that name on the server (its listing refreshed).
  const auto serverFolder = [&] {
    PxVolume::refreshFolder(*this, entry.getLocalParent(), remoteParent);
    Quovan::Record record;
    if (!getListedEntry(entry.getLocalParent(), entry.getLocalName(), record)) return false;
    auto type = record.find(Quovan::TYPE_KEY);
    return type != record.end() && type->second == "dir";
  };
  // Opens the server's file at the name (emptied for O_TRUNC), as any open
  // of it does; `anew`: the document written anew under the name it was
  // moved aside from here.
  const auto openServerFile = [&](bool anew) {
    int fd = -1;
    if (anew) {
      // A change of the version its copy was made on, which the name kept
      // (nothing of the server's is fetched to be emptied).
      log().information("CreateFile " + remotePath + " is written anew after it was moved aside here");
      fd = PxVolume::openHandleCopy(*this, entry, flags, PxVolume::HandleCopy::Emptied, fi != nullptr,
                                    _gate.base(cachePath));
    } else {
      log().information("CreateFile " + remotePath + " exists on the server; opening it");
      fd = PxVolume::openHandleCopy(*this, entry, flags, PxVolume::HandleCopy::Current, fi != nullptr);
    }
    if (fd < 0) return fd;
    if (!fi) {
      ::close(fd);
      return (flags & O_TRUNC) ? Truncate(path, 0) : 0;
    }
    PxVolume::setHandleDescriptor(fi, fd);
    if (flags & O_TRUNC) {
      const int result = Ftruncate(path, 0, fi);
      if (result != 0) {
        _gate.forgetHandle(fd);
        PxVolume::closeHandleDescriptor(fi);
        return result;
      }
    }
    _files.noteOpened(path);
    return 0;
  };
  if (seen) {
    const auto state = connector ? connector->remotePathState(remotePath)
                                 : Quovan::QuovanConnector::PathState::Failed;
    if (state == Quovan::QuovanConnector::PathState::Failed) {
      log().error("CreateFile Cannot tell whether " + remotePath + " exists on the server");
      return -EIO;
    }
    if (state == Quovan::QuovanConnector::PathState::Exists) {
      if (flags & O_EXCL) return -EEXIST;
      if (serverFolder()) return -EISDIR;
      return openServerFile(hidden && (flags & O_TRUNC));
    }
  }

  // The server has a file of that name this program never saw: found by the
  // create's own upload below (Taken), which then leaves their file alone.
  bool theirs = false;
  const int fd = PxVolume::openHandleCopy(*this, entry, flags, PxVolume::HandleCopy::Emptied,
                                          fi != nullptr && !localOnly);
  if (fd < 0) return fd;
  // Drops the new copy of a create that did not happen.
  const auto undo = [&] {
    _gate.forgetHandle(fd);
    ::close(fd);
    auto guard = _cacheLocks.lock(cachePath, PathLockTable::Wait::ToTheEnd);
    if (!_files.holdsUnsentWrites(cachePath)) ::unlink(cachePath.c_str());
  };
  if (!localOnly) {
    std::string error;
    ServerVersion created;
    // A new name: the empty file goes without overwrite, so a file another
    // client put there since the listing (or the question above) is
    // refused, never emptied.
    PxVolume::UploadGate::Upload upload;
    upload.remoteFolder = remoteParent;
    upload.localFile = cachePath;
    upload.serverName = entry.getRemoteName();
    const auto outcome = _gate.upload(upload, PxVolume::UploadGate::newName(remotePath), created, error);
    if (outcome == PxVolume::UploadGate::Outcome::Taken) {
      // A name the program was told does not exist, that another client put
      // on the server since the folder was listed. Without O_TRUNC the
      // program asked to open a file there (O_APPEND to append to it): their
      // file is opened, as an open of it would. With O_TRUNC this create
      // replaces nothing: their file stands; the program goes on with a new,
      // empty copy, and what it saves goes beside their file as a conflict
      // copy.
      if (flags & O_EXCL) {
        // The next look at the name finds their file, as this answer did.
        undo();
        expireListings();
        return -EEXIST;
      }
      if (serverFolder()) {
        undo();
        return -EISDIR;
      }
      if (!(flags & O_TRUNC)) {
        undo();
        log().information("CreateFile " + remotePath + " was put on the server by someone else since its folder was "
                          "listed; the program opens it");
        return openServerFile(false);
      }
      log().information("CreateFile " + remotePath + " was put on the server by someone else since its folder was "
                        "listed; it stays, and this new file goes beside it when saved");
      theirs = true;
    } else if (outcome != PxVolume::UploadGate::Outcome::Sent) {
      // The empty copy goes too: left behind, it would answer for a file
      // that was never created.
      undo();
      log().error("CreateFile Error uploading file " + remotePath + " : " + error);
      insertActivityMessage(Quovan::fillText(PX_TR("The file %s could not be created on the server: %s"),
                                             {remotePath, PxVolume::shortReason(error)}),
                            Quovan::ACTIVITY_TYPE_DEFAULT);
      // The server did not take the file: an I/O error, not "no such file"
      // (which tells the program its folder is gone); one it forbade is
      // not permitted.
      return Quovan::QuovanConnector::saysForbidden(error) ? -EACCES : -EIO;
    } else {
      // The folder's listing learns the new entry from what was sent; the
      // copy is made on the empty file the server now holds.
      noteUploadedEntry(entry.getLocalParent(), entry.getLocalName(), remotePath, created);
      _gate.setBase(cachePath, created);
      _files.storeServerVersion(remotePath, created);
      log().trace("CreateFile File " + remotePath + " created");
    }
  }
  // Their file stands. The new, empty copy has no base, so what the program
  // saves is a change of no server version: checked as any change is, it
  // goes beside their file as a conflict copy (and a later open that fetches
  // their file leaves this handle on what it created).
  if (theirs) expireListings();
  if (fi) {
    // A handle as an open's: counted open until its release, so nothing
    // sends the file while the program may still write through it.
    PxVolume::setHandleDescriptor(fi, fd);
    _files.noteOpened(path);
  } else {
    ::close(fd);
  }
  if (localOnly) return 0;

  insertActivityMessage(Quovan::fillText(PX_TR("Call from OS to create file %s"), {path}), Quovan::ACTIVITY_TYPE_DEFAULT);
  if (_engine.getLockOnEdit() && doesOfficeLockFileExist(entry)) connector->lockFile(remotePath, 1);
  return 0;
}

}  // namespace PxVolume
