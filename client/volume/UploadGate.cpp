// The gate of the volume's changes on the server (see UploadGate.h). This is
// the only file of the volume that calls the connection object's upload and
// rename-or-move.
#include "client/volume/UploadGate.h"

#include "client/volume/Volume.h"
#include "client/volume/VolumeOps.h"
#include "connector/Network.h"

#include <Poco/Event.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {

// `path` is `base` or lies below it.
bool atOrBelow(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

// An error text on one short line.
std::string shortText(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text.size() > 160 ? text.substr(0, 157) + "..." : text;
}

}  // namespace

UploadGate::UploadGate(Volume& volume, FileStateTable& files) : _volume(volume), _files(files) {}

// ---- bases --------------------------------------------------------------------

ServerVersion UploadGate::base(const std::string& cachePath) {
  // What this run learned first (it is newer than a journal entry whose
  // removal after an upload could not be saved); after a restart, the journal.
  ServerVersion known;
  if (knownBase(cachePath, known)) return known;
  UnsentEntry journaled;
  if (_volume.journal().lookup(cachePath, journaled)) return ServerVersion{journaled.baseSize, journaled.baseMtime};
  return ServerVersion{};
}

bool UploadGate::knownBase(const std::string& cachePath, ServerVersion& out) {
  Platform::MutexLock lock(_mutex);
  auto it = _bases.find(cachePath);
  if (it == _bases.end()) return false;
  out = it->second;
  return true;
}

void UploadGate::setBase(const std::string& cachePath, const ServerVersion& base) {
  Platform::MutexLock lock(_mutex);
  _bases[cachePath] = base;
}

void UploadGate::forgetBase(const std::string& cachePath) {
  Platform::MutexLock lock(_mutex);
  _bases.erase(cachePath);
}

void UploadGate::moveBases(const std::string& oldCache, const std::string& newCache) {
  if (oldCache == newCache) return;
  Platform::MutexLock lock(_mutex);
  for (auto it = _bases.begin(); it != _bases.end();)
    it = atOrBelow(it->first, newCache) && !atOrBelow(it->first, oldCache) ? _bases.erase(it) : std::next(it);
  std::map<std::string, ServerVersion> moved;
  for (auto it = _bases.begin(); it != _bases.end();) {
    if (atOrBelow(it->first, oldCache)) {
      moved[newCache + it->first.substr(oldCache.size())] = it->second;
      it = _bases.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& entry : moved) _bases[entry.first] = entry.second;
}

void UploadGate::keepBasesOf(const std::set<std::string>& kept) {
  Platform::MutexLock lock(_mutex);
  for (auto it = _bases.begin(); it != _bases.end();) it = kept.count(it->first) != 0 ? std::next(it) : _bases.erase(it);
}

void UploadGate::forgetAllBases() {
  Platform::MutexLock lock(_mutex);
  _bases.clear();
}

// ---- handles ------------------------------------------------------------------

void UploadGate::registerHandle(int fd, const std::string& cachePath) {
  Platform::MutexLock lock(_mutex);
  _handles[fd] = std::make_pair(cachePath, ServerVersion{});
}

void UploadGate::forgetHandle(int fd) {
  if (fd < 0) return;
  Platform::MutexLock lock(_mutex);
  _handles.erase(fd);
}

void UploadGate::pinHandles(const std::string& cachePath, const ServerVersion& replaced) {
  if (!replaced.known()) return;
  Platform::MutexLock lock(_mutex);
  for (auto& handle : _handles)
    if (handle.second.first == cachePath && !handle.second.second.known()) handle.second.second = replaced;
}

bool UploadGate::olderHandleBase(const std::string& cachePath, const ServerVersion& current, ServerVersion& out) {
  Platform::MutexLock lock(_mutex);
  for (const auto& handle : _handles) {
    if (handle.second.first == cachePath && handle.second.second.known() && handle.second.second != current) {
      out = handle.second.second;
      return true;
    }
  }
  return false;
}

bool UploadGate::pinnedVersion(int fd, const std::string& cachePath, ServerVersion& out) {
  Platform::MutexLock lock(_mutex);
  auto it = _handles.find(fd);
  if (it == _handles.end() || it->second.first != cachePath || !it->second.second.known()) return false;
  out = it->second.second;
  return true;
}

void UploadGate::handleRestored(int fd, const std::string& cachePath, const ServerVersion& pinned,
                                const ServerVersion& replaced) {
  Platform::MutexLock lock(_mutex);
  _bases[cachePath] = pinned;
  // This handle holds the copy again; the others keep what they read.
  for (auto& handle : _handles) {
    if (handle.second.first != cachePath) continue;
    if (handle.first == fd)
      handle.second.second = ServerVersion{};
    else if (!handle.second.second.known())
      handle.second.second = replaced;
  }
}

void UploadGate::moveHandles(const std::string& oldCache, const std::string& newCache) {
  if (oldCache == newCache) return;
  Platform::MutexLock lock(_mutex);
  for (auto& handle : _handles)
    if (atOrBelow(handle.second.first, oldCache))
      handle.second.first = newCache + handle.second.first.substr(oldCache.size());
}

// ---- the rule and the checks ----------------------------------------------------

ServerVersion UploadGate::replaceable(const std::string& cachePath, const ServerVersion& shown) {
  const ServerVersion copyBase = base(cachePath);
  // A program that holds the copy open since before a newer version was
  // fetched read the older one: its change is a change of that.
  ServerVersion opened;
  if (olderHandleBase(cachePath, copyBase, opened)) return opened;
  if (copyBase.known()) return copyBase;
  struct stat st;
  if (::lstat(cachePath.c_str(), &st) != 0) return shown;
  // A copy whose base is not known (a change recorded by an older client, a
  // create that found another client's file): only a server file that holds
  // what the copy holds may be replaced.
  return ServerVersion{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

bool UploadGate::attemptMatches(const std::string& remotePath, const ServerVersion& server) {
  Platform::MutexLock lock(_mutex);
  auto it = _attempts.find(remotePath);
  return it != _attempts.end() && it->second == server;
}

Verdict UploadGate::check(const std::string& remotePath, const std::string& cachePath,
                          const ServerVersion& replaceable) {
  Verdict verdict;
  if (!fetchServerVersion(_volume, remotePath, verdict._server)) {
    auto connector = _volume.connector();
    const auto state = connector ? connector->remotePathState(remotePath) : Quovan::QuovanConnector::PathState::Failed;
    verdict._side = state == Quovan::QuovanConnector::PathState::Absent ? ServerSide::Absent : ServerSide::Unknown;
    return verdict;
  }
  const ServerVersion& server = verdict._server;
  verdict._side = replaceable.known() && server == replaceable ? ServerSide::Unchanged : ServerSide::Changed;
  if (verdict._side == ServerSide::Changed && server.known()) {
    // The server may hold this client's own last attempt: an upload whose
    // answer was lost, or one a kill cut short of its answer.
    UnsentEntry entry;
    const bool journaled = !cachePath.empty() && _volume.journal().lookup(cachePath, entry) &&
                           entry.attemptSize == server.size && entry.attemptMtime == server.mtime;
    if (journaled || attemptMatches(remotePath, server)) {
      log().information("The server's " + remotePath + " is this client's own last upload of it (" +
                        std::to_string(server.size) + " bytes, time " + std::to_string(server.mtime) + ")");
      verdict._side = ServerSide::Unchanged;
    }
  }
  verdict._overwrite = verdict._side == ServerSide::Unchanged;
  return verdict;
}

Verdict UploadGate::newName() {
  Verdict verdict;
  verdict._side = ServerSide::Absent;
  return verdict;
}

Verdict UploadGate::checkFolder(const std::string& target) {
  Verdict verdict;
  auto connector = _volume.connector();
  Quovan::RecordList entries, meta;
  std::string error;
  if (!connector || !connector->getFileList(target, entries, meta, error)) {
    log().error("checkFolder Cannot list " + target + " : " + error);
    return verdict;
  }
  verdict._side = entries.empty() ? ServerSide::Unchanged : ServerSide::Changed;
  verdict._overwrite = entries.empty();
  return verdict;
}

// ---- sending and moving -----------------------------------------------------------

std::string UploadGate::targetOf(const Upload& upload) {
  const std::string folder = upload.remoteFolder == "/" ? std::string() : upload.remoteFolder;
  return folder + "/" + (upload.serverName.empty() ? lastComponent(upload.localFile) : upload.serverName);
}

void UploadGate::forgetAttempt(const std::string& target, const ServerVersion& attempt) {
  // Answered: the copy's base is what was sent now, so the attempt is not
  // needed to know the server's file as this client's own.
  Platform::MutexLock lock(_mutex);
  auto it = _attempts.find(target);
  if (it != _attempts.end() && it->second == attempt) _attempts.erase(it);
}

bool UploadGate::recordAttempt(const Upload& upload, const std::string& target, const ServerVersion& version) {
  PathLockTable::Guard guard;
  if (!upload.change.empty() && upload.lockChange)
    guard = _volume.cacheLocks().lock(upload.change, PathLockTable::Wait::ToTheEnd);
  if (upload.mayStart && !upload.mayStart()) return false;
  if (!upload.change.empty()) {
    UnsentJournal& journal = _volume.journal();
    if (upload.conflictCopy) {
      UnsentEntry entry;
      if (journal.lookup(upload.change, entry)) {
        entry.conflictPath = target;
        entry.conflictSize = version.size;
        entry.conflictMtime = version.mtime;
        if (!journal.add(entry)) {
          log().error("upload Cannot record the coming conflict copy " + target + "; not sending it now");
          return false;
        }
      }
    } else if (!journal.noteAttempt(upload.change, version.size, version.mtime)) {
      log().error("upload Cannot record the coming upload of " + target + "; not sending it now");
      return false;
    }
  }
  Platform::MutexLock lock(_mutex);
  _attempts[target] = version;
  return true;
}

UploadGate::Outcome UploadGate::upload(const Upload& upload, const Verdict& verdict, ServerVersion& sent,
                                       std::string& error) {
  const std::string target = targetOf(upload);
  if (verdict._side != ServerSide::Unchanged && verdict._side != ServerSide::Absent) {
    error = "Failed: the server's " + target + " may not be replaced";
    log().error("upload Not sending " + target + ": the server holds a version it may not replace");
    return Outcome::Refused;
  }
  auto connector = _volume.connector();
  if (!connector) {
    error = "Failed: No Authentication to Upload File";
    return Outcome::Failed;
  }
  // What is sent is read from this one descriptor, never from the path
  // again: a link put in the copy's place (or in place of a folder above
  // it) is not followed, and nothing but a regular file goes.
  const int fd = openCopyToSend(upload.localFile);
  if (fd < 0) {
    error = fd == -ENOENT ? std::string("Failed: Opening File for upload")
                          : "Failed: " + upload.localFile + " is not a regular file of the cache";
    log().error("upload Not sending " + upload.localFile + ": " + std::strerror(-fd));
    return Outcome::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Poco::Event cancel(true);  // nothing sets it
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The version recorded is the one sent: the size the connector read where
  // it reads the bytes (a size that changes during the upload fails it, an
  // empty file goes in one request) and the date sent with it.
  Quovan::UploadOptions options;
  options.overwrite = verdict._overwrite;
  options.descriptor = fd;
  bool attempted = false, refused = false;
  ServerVersion attempt;
  options.beforeSend = [&](int64_t size) {
    attempt = ServerVersion{size, now};
    attempted = recordAttempt(upload, target, attempt);
    refused = !attempted;
    return attempted;
  };
  int64_t sentSize = -1;
  // The bytes come from the descriptor; the path given only names the file.
  const std::string named = upload.serverName.empty()
                                ? upload.localFile
                                : upload.localFile.substr(0, upload.localFile.rfind('/') + 1) + upload.serverName;
  if (connector->chunkedUploadFile(upload.remoteFolder, named, error, cancel, "explorer", UPLOAD_CHUNK_SIZE,
                                   Quovan::Util::getTimeStrFromTimestamp(now), &sentSize, options)) {
    sent = ServerVersion{sentSize, now};
    forgetAttempt(target, attempt);
    return Outcome::Sent;
  }
  if (refused) return Outcome::Refused;
  // The server may hold it all the same (its answer was lost); sent without
  // overwrite, another client's file may stand at the name instead. A file
  // replaced that looks the same (its size, in the same second) is no sign.
  ServerVersion there;
  const bool known = attempted && fetchServerVersion(_volume, target, there);
  if (known && there == attempt && !(verdict._overwrite && verdict._server == attempt)) {
    log().information("upload The server holds " + target + " as sent; its answer was lost (" + shortText(error) + ")");
    error.clear();
    sent = attempt;
    forgetAttempt(target, attempt);
    return Outcome::Sent;
  }
  if (verdict._overwrite) return Outcome::Failed;
  const bool taken =
      known || (!attempted && connector->remotePathState(target) == Quovan::QuovanConnector::PathState::Exists);
  return taken ? Outcome::Taken : Outcome::Failed;
}

bool UploadGate::move(const std::string& source, const std::string& target, const Verdict& verdict,
                      std::string& error) {
  if (verdict._side != ServerSide::Unchanged && verdict._side != ServerSide::Absent) {
    error = "the server's " + target + " may not be replaced";
    return false;
  }
  auto connector = _volume.connector();
  if (!connector) {
    error = "No Authentication";
    return false;
  }
  if (connector->renameOrMoveRemoteFile(source, target, verdict._overwrite)) return true;
  error = connector->getLastError();
  return false;
}

}  // namespace PxVolume
