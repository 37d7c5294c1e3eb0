// Clearing the file cache, keeping every unsent change, and the heartbeat's
// send of unsent changes (the write-back side of the wipe; the engine's side,
// the tree's removal and the administrator's discarding wipe, is in
// client/engine/CacheWipe.cpp).
//
// Design. The cache tree holds the only copy of a change until the server
// accepted its upload (see client/model/UnsentJournal.h). So there is one
// wipe for every path that clears the cache, `clearCacheContents`, and it
// never deletes a journaled copy. At start-up and exit the journaled copies
// simply stay where they are (nothing is sent: exit never waits on an
// upload); the volume shows them after the next start. The wipe before the
// next mount keeps those of the session just signed in in place too: the
// drive is mounted at once, serves them from their copies, and the heartbeat's
// background send (started right after the mount) sends them, through the
// same `PxVolume::sendCopy` every upload of an unsent change goes through. A
// clear from the menu (or the remote block command) sends them first. Only a
// change of another server or profile, or one that a clear from the menu (or
// the remote block command) cannot send, is moved with its server path into
// a new run folder "Recovered/<time>/" in the application folder (made and
// written without following links, see RecoveredFolder.h), and the user is
// told where.
// The rest of the tree is removed, but never a copy the list on disk names:
// the list is read afresh for each wipe, so a change recorded after this
// process read it (by a writer it does not know of) stays too. A journal found damaged at start (see
// UnsentJournal.h) may have lost entries: before anything is removed, every
// file of the cache it does not name is moved to the recovery folder the same
// way, and the user told; a copy that cannot be kept leaves the cache as it
// is. The remote-management wipe is the one
// exception: the administrator ordered it, so `discardCacheContents` drops
// the unsent changes on purpose and logs each one.
//
// The heartbeat (`tick`, main thread) also starts a background send of the
// journaled changes of files that are not open, so a change whose upload
// failed reaches the server once it accepts uploads again, without the file
// being opened again; after it, the same thread gives back the locks the
// server may still hold for this client (ServerLocks.cpp). At most one such
// send runs; the wipe waits for it.
//
// The cache root is fixed to the company and product folders; a product name
// from the custom data does not move it.
#include "client/volume/Volume.h"
#include "platform/ThreadSafety.h"

#include "client/engine/UiEvents.h"
#include "client/model/CachePath.h"
#include "client/settings/Database.h"
#include "client/volume/RecoveredFolder.h"
#include "client/volume/VolumeOps.h"
#include "client/volume/ServerSend.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {

Poco::Logger& cacheLog() { return Poco::Logger::get("pxwendrix"); }

// The folder holding `file` lies, with every link resolved, inside `root`:
// a copy is only ever moved out of the cache itself.
bool insideCache(const std::string& file, const std::string& root) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return false;
  char folder[PATH_MAX], base[PATH_MAX];
  if (::realpath(file.substr(0, slash).c_str(), folder) == nullptr) return false;
  if (::realpath(root.c_str(), base) == nullptr) return false;
  const std::string inner = std::string(folder) + "/";
  const std::string outer = std::string(base) + "/";
  return inner.compare(0, outer.size(), outer) == 0;
}

// Removes everything below `folder` (links are removed, never followed)
// except the files named in `keep` and the folders that lead to them; the
// folder itself goes when it ends up empty. False when something that should
// have gone could not be removed.
bool removeTreeExcept(const std::string& folder, const std::set<std::string>& keep) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno == ENOENT;
  std::vector<std::string> names;
  while (struct dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  bool ok = true, keptSome = false;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = removeTreeExcept(path, keep) && ok;
      if (::lstat(path.c_str(), &st) == 0) keptSome = true;
    } else if (keep.count(path) != 0) {
      keptSome = true;
    } else if (::unlink(path.c_str()) != 0) {
      ok = false;
      keptSome = true;
    }
  }
  if (!keptSome && ::rmdir(folder.c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

// The regular files below `folder` (links neither followed nor listed).
void regularFilesBelow(const std::string& folder, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      regularFilesBelow(path, out);
    else if (S_ISREG(st.st_mode))
      out.push_back(path);
  }
}

}  // namespace

bool Volume::keepCopiesTheJournalLost(const std::string& cacheRoot, std::string& folder, std::string& notCleared) {
  const std::string damage = _journal->damage();
  std::set<std::string> named;
  for (const UnsentEntry& entry : _journal->entries()) named.insert(entry.cachePath);
  std::vector<std::string> files;
  regularFilesBelow(cacheRoot.substr(0, cacheRoot.size() - 1), files);
  PxVolume::RecoveredRun run(Platform::appSupportFolder("Pexoria", "Wendrix"));
  size_t kept = 0;
  for (const std::string& file : files) {
    if (named.count(file) != 0) continue;
    // Kept under its server path: the cache's address folder goes.
    const std::string relative = file.substr(cacheRoot.size());
    const size_t slash = relative.find('/');
    const std::string remotePath = slash == std::string::npos ? "/" + relative : relative.substr(slash);
    auto uploadGuard = _uploadLocks.lock(file, PathLockTable::Wait::ToTheEnd);
    auto cacheGuard = _cacheLocks.lock(file, PathLockTable::Wait::ToTheEnd);
    std::string target, error;
    if (run.keep(file, remotePath, target, error)) {
      ++kept;
      cacheLog().information("clearCacheContents Kept " + file + ", which the damaged journal does not name, in " +
                             target);
      continue;
    }
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) continue;  // gone meanwhile
    cacheLog().error("clearCacheContents Cannot keep " + file + " : " + error);
    notCleared = Quovan::fillText(PX_TR("the list of changes not yet uploaded was damaged, and %s could not be kept "
                                        "in the recovery folder"),
                                  {file});
    folder = run.folder();
    return false;
  }
  folder = run.folder();
  if (kept != 0) {
    const std::string text =
        Quovan::fillText(PX_TR("The list of changes not yet uploaded was damaged: %s file(s) of the cache that it "
                               "no longer names, which may hold your changes, were kept in %s"),
                         {std::to_string(kept), folder});
    cacheLog().error("clearCacheContents The journal is damaged (" + damage + "): " + text);
    insertActivityMessage(text, Quovan::ACTIVITY_TYPE_ERROR);
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    _files.setLastRecoveredFolder(folder);
  } else {
    cacheLog().information("clearCacheContents The journal was damaged (" + damage +
                           "); every file of the cache is one it names");
  }
  if (!_journal->damageSettled()) cacheLog().error("clearCacheContents The journal could not be written again whole");
  return true;
}

size_t Volume::sendUnsentChanges(bool skipOpen, bool stopAtFirstFailure, bool lastTry) {
  const std::string url = getURL();
  const std::string profile = getProfile();
  size_t left = 0;
  bool gaveUp = !connector() || !_engine.isAuthenticated();
  for (const UnsentEntry& entry : _journal->entries()) {
    if (_stopUnsentRetry.load()) gaveUp = true;
    // A change belongs to the server and profile it was written for.
    if (gaveUp || entry.server != url || entry.profile != profile) {
      ++left;
      continue;
    }
    // A copy moved to a local-only name (an editor's backup, a dot folder)
    // stays the user's, kept by a wipe, but never goes to the server under
    // that name.
    if (!entry.volumePath.empty() && makePxPath(entry.volumePath).isLocalOnly()) {
      ++left;
      continue;
    }
    if (skipOpen && !entry.volumePath.empty()) {
      if (_files.openCount(entry.volumePath) > 0) {  // its release sends it
        ++left;
        continue;
      }
    }
    PxVolume::SendTarget target = PxVolume::sendTargetOf(entry);
    target.lastTry = lastTry;
    const PxVolume::SendResult sent = PxVolume::sendCopy(*this, target, skipOpen);
    if (sent == PxVolume::SendResult::Failed || sent == PxVolume::SendResult::SentButWritten ||
        sent == PxVolume::SendResult::Superseded)
      ++left;
    if (sent == PxVolume::SendResult::Failed && stopAtFirstFailure) gaveUp = true;
  }
  return left;
}

void Volume::tick() {
  _files.forgetServerVersions();
  const std::shared_ptr<Quovan::QuovanConnector> server = connector();
  if (!server || _retryRunning.load()) return;
  // A server that does not answer is asked once per beat (the volume's own
  // calls fail at once meanwhile): its first answer lets them go out again.
  // Each kind of call that does not answer is probed on its own (a server
  // may answer its status while its listings stall). Unsent changes go out
  // whenever it answers its status: their upload is the probe of uploads.
  const bool probe = !server->isAnswering();
  if (_journal->empty() && !probe && !_files.hasLocksToGiveUp()) return;
  waitForUnsentRetry();  // a finished one: returns at once
  _retryRunning = true;
  _retryThread = std::thread([this, server, probe] {
    try {
      const auto other = Quovan::QuovanConnector::CallKind::Other;
      if (probe && !server->probeSilentKinds())
        cacheLog().information("tick The server still does not answer every call");
      if (!_journal->empty() && server->isAnswering(other)) sendUnsentChanges(true, false);
      // Locks the server may still hold for this client are given back at
      // every beat until it answers.
      if (_files.hasLocksToGiveUp() && server->isAnswering(other)) giveUpLeftLocks();
    } catch (const std::exception& e) {
      cacheLog().error(std::string("tick Sending unsent changes failed: ") + e.what());
    }
    _retryRunning = false;
  });
}

std::string Volume::clearCacheContents(CacheWipe how, std::string& notCleared) { return clearCache(how, notCleared); }

std::string Volume::clearCache(CacheWipe how, std::string& notCleared) {
  // Exit starts no upload: a background send ends after the copy it is
  // sending (a cut upload would leave the server's file half replaced).
  if (how == CacheWipe::KeepUnsent) _stopUnsentRetry = true;
  waitForUnsentRetry();
  _stopUnsentRetry = false;
  const std::string cacheRoot = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  std::string refused;
  if (!Platform::ensureOwnFolderIfPresent(cacheRoot, refused)) {
    // Another user's folder in the cache's place: nothing in it is touched.
    cacheLog().error("clearCacheContents The cache is not cleared: " + refused);
    notCleared = refused;
    return std::string();
  }
  if (!_journal->readable()) {
    // Which copies hold unsent changes is not known: none may go.
    cacheLog().error("clearCacheContents The cache is not cleared: " + _journal->problem());
    notCleared = _journal->problem();
    return std::string();
  }
  // A damaged journal may not name every copy that holds a change.
  std::string lostKept;
  if (!_journal->damage().empty() && !keepCopiesTheJournalLost(cacheRoot, lostKept, notCleared)) return lostKept;
  // Before a mount nothing is sent: the mount never waits on an upload.
  if (how == CacheWipe::SendOrRecover) sendUnsentChanges(false, true, true);

  // What is left is kept, never deleted: in place, or in the recovery folder.
  const std::string url = getURL();
  const std::string profile = getProfile();
  std::set<std::string> inPlace;
  std::vector<UnsentEntry> toRecover;
  for (const UnsentEntry& entry : _journal->entries()) {
    const bool ours = entry.server == url && entry.profile == profile;
    if (how == CacheWipe::KeepUnsent || (how == CacheWipe::SessionStart && ours)) {
      struct stat st;
      if (::lstat(entry.cachePath.c_str(), &st) != 0 && errno == ENOENT) {
        // Nothing left to send or keep (the copy was removed by hand).
        cacheLog().error("clearCacheContents The copy of the unsent change of " + entry.remotePath +
                         " is gone: " + entry.cachePath);
        PxVolume::forgetFileState(*this, entry.volumePath, entry.cachePath, entry.remotePath);
        continue;
      }
      inPlace.insert(entry.cachePath);
    } else {
      toRecover.push_back(entry);
    }
  }
  // The list as it stands on disk now, not only as this process read it:
  // a copy it names that this process does not know of (recorded after its
  // start, by a writer this process does not see) is not this wipe's to
  // remove or move; it stays where it is.
  const UnsentJournal onDisk(_journal->file(), cacheRoot);
  if (!onDisk.readable()) {
    cacheLog().error("clearCacheContents The cache is not cleared: " + onDisk.problem());
    notCleared = onDisk.problem();
    return lostKept;
  }
  for (const UnsentEntry& entry : onDisk.entries()) {
    if (_journal->contains(entry.cachePath) || inPlace.count(entry.cachePath) != 0) continue;
    cacheLog().error("clearCacheContents The list on disk names the unsent change of " + entry.remotePath +
                     ", which this process did not record; its copy stays in place: " + entry.cachePath);
    inPlace.insert(entry.cachePath);
  }
  std::string folder = lostKept;
  bool stuck = false;
  if (!toRecover.empty()) {
    PxVolume::RecoveredRun run(Platform::appSupportFolder("Pexoria", "Wendrix"));
    size_t kept = 0;
    for (const UnsentEntry& entry : toRecover) {
      auto uploadGuard = _uploadLocks.lock(entry.cachePath, PathLockTable::Wait::ToTheEnd);
      auto cacheGuard = _cacheLocks.lock(entry.cachePath, PathLockTable::Wait::ToTheEnd);
      struct stat st;
      bool moved = false;
      if (::lstat(entry.cachePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        cacheLog().error("clearCacheContents The copy of the unsent change of " + entry.remotePath +
                         " is gone: " + entry.cachePath);
      } else if (!insideCache(entry.cachePath, cacheRoot)) {
        // A folder of the cache replaced by a link: what it leads to is not
        // the cache's to move.
        cacheLog().error("clearCacheContents Not moving " + entry.cachePath + ": it lies outside the cache");
        inPlace.insert(entry.cachePath);
        continue;
      } else {
        // The server path was checked when the journal was read: it stays
        // below the recovery folder.
        std::string target, error;
        if (run.keep(entry.cachePath, entry.remotePath, target, error)) {
          moved = true;
          ++kept;
          cacheLog().information("clearCacheContents Kept the unsent change of " + entry.remotePath + " in " +
                                 target);
        } else {
          cacheLog().error("clearCacheContents Cannot keep " + entry.cachePath + " : " + error);
        }
      }
      if (!moved && ::lstat(entry.cachePath.c_str(), &st) == 0) {
        // It could not be moved: the cache stays as it is, so nothing is lost.
        cacheLog().error("clearCacheContents The cache is not cleared: an unsent change could not be kept");
        notCleared = Quovan::fillText(PX_TR("the unsent change of %s could not be kept in the recovery folder"),
                                      {entry.remotePath});
        stuck = true;
        break;
      }
      if (!_journal->remove(entry.cachePath))
        cacheLog().error("clearCacheContents The journal still names " + entry.cachePath);
      _files.dropUnsent(entry.volumePath, entry.cachePath, entry.remotePath);
    }
    if (kept != 0) {
      folder = run.folder();
      const std::string text = Quovan::fillText(PX_TR("Changes that could not be uploaded were kept in %s"), {folder});
      insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
      uiPostEvent(SHOW_NOTIFICATION, text, 1);
      _files.setLastRecoveredFolder(folder);
    }
  }
  if (stuck) return folder;
  if (inPlace.empty()) {
    notCleared = _engine.deleteCache();
  } else {
    const std::string root = cacheRoot.substr(0, cacheRoot.size() - 1);
    if (!removeTreeExcept(root, inPlace)) {
      cacheLog().error("clearCacheContents Part of the cache could not be removed");
      notCleared = Quovan::fillText(PX_TR("part of the cache %s could not be removed"), {root});
    } else if (how == CacheWipe::SendOrRecover) {
      // Only copies that lie outside the cache stay in place on this wipe.
      notCleared = Quovan::fillText(PX_TR("%s unsent change(s) could not be moved out of the cache"),
                                    {std::to_string(inPlace.size())});
    }
    {
      // What was kept about the removed copies goes with them.
      _gate.keepBasesOf(inPlace);
      _files.keepRefreshedOf(inPlace);
    }
    cacheLog().information("clearCacheContents Kept " + std::to_string(inPlace.size()) +
                           " unsent change(s) in the cache");
  }
  return folder;
}

}  // namespace PxVolume
