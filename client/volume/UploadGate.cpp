// The gate of the volume's changes on the server (see UploadGate.h). This is
// the only file of the volume that calls the connection object's upload,
// rename-or-move and delete.
#include "client/volume/UploadGate.h"

#include "client/engine/UiEvents.h"
#include "client/model/CachePath.h"
#include "client/settings/Database.h"

#include "client/volume/ServerSend.h"
#include "client/volume/Volume.h"
#include "client/volume/VolumeOps.h"
#include "connector/Sha256.h"
#include "platform/Paths.h"
#include "platform/PrivateFiles.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/DigestEngine.h>
#include <Poco/Event.h>
#include <Poco/Logger.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PxVolume {

namespace {

using Quovan::Util::atOrBelow;

// An error text on one short line.
std::string shortText(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text.size() > 160 ? text.substr(0, 157) + "..." : text;
}

// 64-bit FNV-1a.
uint64_t hashOf(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex16(uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The longest name (in bytes) a folder entry may have, here and on the server.
constexpr size_t NAME_BYTES = 255;

// `name` cut (at a character's start) to at most `room` bytes.
std::string cutName(std::string name, size_t room) {
  if (name.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
    name.resize(room);
  }
  return name;
}

const char ASIDE_PREFIX[] = ".removing-";
const char FLIGHT_SUFFIX[] = ".upload";

// A folder whose name is cut in its aside name: the whole name is noted in a
// private file of this client's (one per aside path) while the folder is
// aside, so that a later run puts it back under its own name.
std::string asideNoteOf(const std::string& asidePath) {
  return Platform::appSupportFolder("Pexoria", "Wendrix") + "data/aside-" + hex16(hashOf(asidePath));
}

bool writeAsideNote(const std::string& asidePath, const std::string& name) {
  std::string error;
  const std::string note = asideNoteOf(asidePath);
  const int fd = Platform::openOwnFile(note, O_WRONLY | O_CREAT | O_TRUNC, error);
  if (fd < 0) return false;
  const std::string text = asidePath + '\n' + name;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) ::unlink(note.c_str());
  return written;
}

// The whole name noted for `asidePath` (empty: none).
std::string readAsideNote(const std::string& asidePath) {
  std::string error;
  const int fd = Platform::openOwnFile(asideNoteOf(asidePath), O_RDONLY, error);
  if (fd < 0) return std::string();
  char buffer[2048];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::string();
  const std::string text(buffer, static_cast<size_t>(got));
  const size_t line = text.find('\n');
  if (line == std::string::npos || text.compare(0, line, asidePath) != 0) return std::string();
  const std::string name = text.substr(line + 1);
  if (name.empty() || name.size() > NAME_BYTES || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name == "." || name == "..")
    return std::string();
  return name;
}

// A file an upload or a rename replaced at its name, left aside (its
// judgement could not be made): the version replaced is noted in a private
// file of this client's, so that a later listing, in this run or the next,
// removes it once it shows that version.
std::string replacedNoteOf(const std::string& asidePath) { return asideNoteOf(asidePath) + "-replaced"; }

bool writeReplacedNote(const std::string& asidePath, const ServerVersion& replaced) {
  std::string error;
  const std::string note = replacedNoteOf(asidePath);
  const int fd = Platform::openOwnFile(note, O_WRONLY | O_CREAT | O_TRUNC, error);
  if (fd < 0) return false;
  const std::string text = asidePath + '\n' + std::to_string(replaced.size) + ' ' + std::to_string(replaced.mtime) +
                           ' ' + std::to_string(replaced.noted) + ' ' + (replaced.digest.empty() ? "-" : replaced.digest);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) ::unlink(note.c_str());
  return written;
}

// The version noted as replaced for `asidePath` (unknown: none, or a note
// that cannot be read whole).
ServerVersion readReplacedNote(const std::string& asidePath) {
  std::string error;
  const int fd = Platform::openOwnFile(replacedNoteOf(asidePath), O_RDONLY, error);
  if (fd < 0) return ServerVersion{};
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0 || got == static_cast<ssize_t>(sizeof buffer)) return ServerVersion{};
  const std::string text(buffer, static_cast<size_t>(got));
  const size_t line = text.find('\n');
  if (line == std::string::npos || text.compare(0, line, asidePath) != 0) return ServerVersion{};
  std::istringstream fields(text.substr(line + 1));
  ServerVersion replaced;
  std::string digest;
  if (!(fields >> replaced.size >> replaced.mtime >> replaced.noted >> digest) || !replaced.known())
    return ServerVersion{};
  replaced.digest = digest == "-" ? std::string() : digest;
  return replaced;
}

void dropAsideNote(const std::string& asidePath) {
  ::unlink(asideNoteOf(asidePath).c_str());
  ::unlink(replacedNoteOf(asidePath).c_str());
}

// A name cut in an aside name is noted whole until the entry is back or
// gone (kept, `keep`, while it stays aside, for the listing that clears it).
struct AsideNote {
  AsideNote(const std::string& aside, const std::string& original) {
    const std::string name = lastComponent(original);
    if (aside.size() - aside.rfind('/') - 1 >= NAME_BYTES - 3 &&
        aside.compare(aside.size() - name.size(), std::string::npos, name) != 0) {
      if (writeAsideNote(aside, name))
        path = aside;
      else
        log().warning("Cannot note the whole name of " + original + " while it is moved aside");
    }
  }
  ~AsideNote() {
    if (!path.empty() && !keep) dropAsideNote(path);
  }
  AsideNote(const AsideNote&) = delete;
  AsideNote& operator=(const AsideNote&) = delete;
  std::string path;
  bool keep = false;
};

}  // namespace

// A name of this client's own on the server, in use while it lives: a
// listing's clearing of leftovers leaves it alone.
class UploadGate::OwnNameInUse {
 public:
  OwnNameInUse(UploadGate& gate, std::string path) : _gate(gate), _path(std::move(path)) {
    if (!_path.empty()) _gate.ownNameInUse(_path, true);
  }
  ~OwnNameInUse() {
    if (!_path.empty()) _gate.ownNameInUse(_path, false);
  }
  OwnNameInUse(const OwnNameInUse&) = delete;
  OwnNameInUse& operator=(const OwnNameInUse&) = delete;

 private:
  UploadGate& _gate;
  std::string _path;
};

void UploadGate::ownNameInUse(const std::string& path, bool inUse) {
  Platform::MutexLock lock(_mutex);
  if (inUse) {
    _ownNamesInUse.insert(path);
    return;
  }
  auto it = _ownNamesInUse.find(path);
  if (it != _ownNamesInUse.end()) _ownNamesInUse.erase(it);
}

UploadGate::UploadGate(Volume& volume, FileStateTable& files)
    : _volume(volume), _files(files), _bases(Platform::appSupportFolder("Pexoria", "Wendrix") + "data/known-versions") {}

// ---- bases --------------------------------------------------------------------

ServerVersion UploadGate::base(const std::string& cachePath) {
  // The record first (it is newer than a journal entry whose removal after
  // an upload could not be saved, and it holds the base of a change whose
  // journal line lost it); else the journal.
  ServerVersion known;
  if (knownBase(cachePath, known)) return known;
  UnsentEntry journaled;
  if (_volume.journal().lookup(cachePath, journaled)) return ServerVersion{journaled.baseSize, journaled.baseMtime};
  return ServerVersion{};
}

bool UploadGate::knownBase(const std::string& cachePath, ServerVersion& out) {
  return _bases.lookup(cachePath, out);
}

void UploadGate::setBase(const std::string& cachePath, const ServerVersion& base) { _bases.set(cachePath, base); }

void UploadGate::forgetBase(const std::string& cachePath) { _bases.forget(cachePath); }

void UploadGate::moveBases(const std::string& oldCache, const std::string& newCache) {
  _bases.move(oldCache, newCache);
}

void UploadGate::keepBasesOf(const std::set<std::string>& kept) { _bases.keepOnly(kept); }

void UploadGate::forgetAllBases() { _bases.clear(); }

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

std::vector<int> UploadGate::forgetAllHandles() {
  Platform::MutexLock lock(_mutex);
  std::vector<int> descriptors;
  for (const auto& handle : _handles) descriptors.push_back(handle.first);
  _handles.clear();
  return descriptors;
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
  _bases.set(cachePath, pinned);
  Platform::MutexLock lock(_mutex);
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
  const int64_t size = static_cast<int64_t>(st.st_size);
  return ServerVersion{size, static_cast<int64_t>(st.st_mtim.tv_sec), digestOfFile(cachePath, size)};
}

bool UploadGate::attemptDigest(const std::string& remotePath, const ServerVersion& server, std::string& digest) {
  Platform::MutexLock lock(_mutex);
  auto it = _attempts.find(remotePath);
  if (it == _attempts.end() || it->second.version != server || it->second.digest.empty()) return false;
  digest = it->second.digest;
  return true;
}

void UploadGate::attemptsMoved(const std::string& source, const std::string& target) {
  Platform::MutexLock lock(_mutex);
  std::vector<std::pair<std::string, Attempt>> moved;
  for (auto it = _attempts.lower_bound(source); it != _attempts.end();) {
    const bool at = it->first == source;
    const bool below = it->first.size() > source.size() && it->first.compare(0, source.size(), source) == 0 &&
                       it->first[source.size()] == '/';
    if (!at && !below) {
      if (it->first.compare(0, source.size(), source) != 0) break;
      ++it;
      continue;
    }
    moved.emplace_back(target + it->first.substr(source.size()), it->second);
    it = _attempts.erase(it);
  }
  for (auto& [path, attempt] : moved) _attempts[path] = attempt;
}

void UploadGate::keepAttemptDigest(const std::string& path, const ServerVersion& version, const std::string& digest) {
  if (digest.empty()) return;
  Platform::MutexLock lock(_mutex);
  auto it = _attempts.find(path);
  if (it != _attempts.end() && it->second.version == version) it->second.digest = digest;
}

std::string UploadGate::digestOf(int fd, int64_t size) {
  struct stat st;
  if (fd < 0 || size < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return std::string();
  Quovan::Sha256 engine;
  char buffer[65536];
  int64_t at = 0;
  while (at < size) {
    const ssize_t got = ::pread(fd, buffer, static_cast<size_t>(std::min<int64_t>(sizeof buffer, size - at)), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::string();
    engine.update(buffer, static_cast<unsigned>(got));
    at += got;
  }
  return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string UploadGate::digestOfFile(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string();
  const std::string digest = digestOf(fd, size);
  ::close(fd);
  return digest;
}

UploadGate::Proof UploadGate::serverHolds(const std::string& remotePath, int64_t size, const std::string& digest) {
  if (digest.empty()) return Proof::Unknown;
  auto connector = _volume.connector();
  if (!connector) return Proof::Unknown;
  if (size == 0) {
    // Every empty file holds the same bytes: its size tells.
    ServerVersion now;
    if (!fetchServerVersion(_volume, remotePath, now) || !now.known()) return Proof::Unknown;
    return now.size == 0 ? Proof::Same : Proof::Different;
  }
  // Read back whole as it streams: only its digest is taken, nothing is
  // written here (no room is needed, nothing local can fail). A body of
  // another size fails, and the file then is asked about.
  std::string there, error;
  if (connector->digestRemoteFile(remotePath, size, there, error)) return there == digest ? Proof::Same : Proof::Different;
  ServerVersion now;
  if (fetchServerVersion(_volume, remotePath, now) && now.known() && now.size != size) return Proof::Different;
  log().warning("The server's " + remotePath + " could not be read back: " + shortText(error));
  return Proof::Unknown;
}

bool UploadGate::aboveReadLimit(int64_t size) {
  auto connector = _volume.connector();
  const int64_t cap = connector ? connector->getDownloadCap() : 0;
  return cap > 0 && size > cap;
}

Verdict UploadGate::check(const std::string& remotePath, const std::string& cachePath,
                          const ServerVersion& replaceable) {
  Verdict verdict;
  verdict._target = remotePath;
  // When the version found was learned: before the question went out.
  int64_t asked = wallClockNow();
  // No record, yet the name holds a file when asked next: it came between
  // the two questions (another client's save moves what stands at the name
  // aside and its own upload in, so the name is empty for a moment). Asked
  // again, a few times: the name is neither taken for absent nor unknown.
  for (int attempt = 0; !fetchServerVersion(_volume, remotePath, verdict._server); ++attempt) {
    auto connector = _volume.connector();
    const auto state = connector ? connector->remotePathState(remotePath) : Quovan::QuovanConnector::PathState::Failed;
    if (state == Quovan::QuovanConnector::PathState::Exists && attempt < 3) {
      asked = wallClockNow();
      continue;
    }
    verdict._side = state == Quovan::QuovanConnector::PathState::Absent ? ServerSide::Absent : ServerSide::Unknown;
    return verdict;
  }
  verdict._server.noted = asked;
  const ServerVersion& server = verdict._server;
  verdict._side = replaceable.known() && server == replaceable ? ServerSide::Unchanged : ServerSide::Changed;
  // A file larger than what may be read here is judged by its size and time
  // alone, as its landing was (land): its bytes cannot be compared.
  const bool readable = !aboveReadLimit(server.size);
  // Once that second has passed, the bytes are compared where the change
  // lands instead (what it replaces is moved aside and judged there, see
  // land): the check before an upload reads no bytes.
  if (verdict._side == ServerSide::Unchanged && replaceable.sameSecondOpen()) verdict._server.noted = replaceable.noted;
  if (verdict._side == ServerSide::Unchanged && replaceable.sameSecondOpen() && !replaceable.digest.empty() &&
      server.size > 0 && readable && asked - CLOCK_SKEW_SECONDS <= server.mtime) {
    // The size and second of the version, learned before that second had
    // passed: another save of the same size later in that second has them
    // too. The bytes tell.
    switch (serverHolds(remotePath, server.size, replaceable.digest)) {
      case Proof::Same:
        break;
      case Proof::Different:
        log().information("The server's " + remotePath + " has the size and second of the version this change was "
                          "made on but other bytes: someone else's save in the same second");
        verdict._side = ServerSide::Changed;
        break;
      case Proof::Unknown:
        verdict._side = ServerSide::Unknown;
        break;
    }
  } else if (verdict._side == ServerSide::Changed && server.known() && replaceable.known() &&
             server.size == replaceable.size && !replaceable.digest.empty() &&
             serverHolds(remotePath, server.size, replaceable.digest) == Proof::Same) {
    // Another time, the same bytes: someone touched the file (or wrote it
    // again as it was). It is the version the change was made on.
    log().information("The server's " + remotePath + " has a new time (" + std::to_string(server.mtime) +
                      ") but the bytes of the version this change was made on: the same version");
    verdict._side = ServerSide::Unchanged;
  }
  if (verdict._side == ServerSide::Unchanged) verdict._server.digest = replaceable.digest;
  if (verdict._side == ServerSide::Changed && server.known()) {
    // The server may hold this client's own last attempt: an upload whose
    // answer was lost, or one a kill cut short of its answer. Its size and
    // time are no proof (another's save in the same second has them too):
    // its bytes must be the ones sent, those kept with the attempt, or,
    // for the journal's, those the change's copy holds.
    UnsentEntry entry;
    const bool journaled = !cachePath.empty() && _volume.journal().lookup(cachePath, entry) &&
                           entry.attemptSize == server.size && entry.attemptMtime == server.mtime;
    std::string digest;
    if (!attemptDigest(remotePath, server, digest) && journaled) digest = digestOfFile(cachePath, server.size);
    if (journaled && digest.empty())
      log().information("The server's " + remotePath + " has the size and time of this client's last upload of it, "
                        "whose bytes the copy no longer holds: not taken for this client's own");
    if (!digest.empty()) {
      // Above the read limit its size and time decide, as at the landing.
      switch (readable ? serverHolds(remotePath, server.size, digest) : Proof::Same) {
        case Proof::Same:
          log().information("The server's " + remotePath + " is this client's own last upload of it (" +
                            std::to_string(server.size) + " bytes, time " + std::to_string(server.mtime) +
                            ", the bytes sent)");
          verdict._side = ServerSide::Unchanged;
          verdict._server.digest = digest;
          break;
        case Proof::Different:
          log().information("The server's " + remotePath + " has the size and time of this client's last upload of "
                            "it but other bytes: someone else's");
          break;
        case Proof::Unknown:
          // Not proven either way: nothing is replaced, the change waits.
          verdict._side = ServerSide::Unknown;
          break;
      }
    }
  }
  verdict._overwrite = verdict._side == ServerSide::Unchanged;
  return verdict;
}

Verdict UploadGate::checkUpload(const std::string& remotePath, const std::string& cachePath,
                                const ServerVersion& replaceable) {
  if (!takeOwnCreate(remotePath, replaceable)) return check(remotePath, cachePath, replaceable);
  Verdict verdict;
  verdict._target = remotePath;
  verdict._side = ServerSide::Unchanged;
  verdict._server = replaceable;
  verdict._overwrite = true;
  return verdict;
}

Verdict UploadGate::newName(const std::string& target) {
  Verdict verdict;
  verdict._target = target;
  verdict._side = ServerSide::Absent;
  return verdict;
}

Verdict UploadGate::checkFolder(const std::string& target) {
  Verdict verdict;
  verdict._target = target;
  auto connector = _volume.connector();
  Quovan::RecordList entries, meta;
  std::string error;
  if (!connector || !connector->getFileList(target, entries, meta, error)) {
    log().error("checkFolder Cannot list " + target + " : " + error);
    return verdict;
  }
  verdict._side = entries.empty() ? ServerSide::Unchanged : ServerSide::Changed;
  verdict._overwrite = entries.empty();
  verdict._folder = true;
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
  if (it != _attempts.end() && it->second.version == attempt) _attempts.erase(it);
}

bool UploadGate::recordAttempt(const Upload& upload, const std::string& target, bool viaFlight,
                               const ServerVersion& version) {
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
  // A temporary's name is this attempt's alone: nothing else asks about it.
  if (viaFlight) return true;
  Platform::MutexLock lock(_mutex);
  _attempts[target] = Attempt{version, std::string()};
  return true;
}

UploadGate::Outcome UploadGate::upload(const Upload& upload, const Verdict& verdict, ServerVersion& sent,
                                       std::string& error) {
  const std::string target = targetOf(upload);
  if (verdict._target != target) {
    error = "Failed: " + Quovan::fillText(PX_TR("a verdict made for %s does not send %s"), {verdict._target, target});
    log().error("upload Not sending " + target + ": the verdict was made for " + verdict._target);
    return Outcome::Refused;
  }
  if (verdict._side != ServerSide::Unchanged && verdict._side != ServerSide::Absent) {
    error = "Failed: " + Quovan::fillText(PX_TR("the server's %s may not be replaced"), {target});
    log().error("upload Not sending " + target + ": the server holds a version it may not replace");
    return Outcome::Refused;
  }
  auto connector = _volume.connector();
  if (!connector) {
    error = std::string("Failed: ") + PX_TR("No Authentication to Upload File");
    return Outcome::Failed;
  }
  // What is sent is read from this one descriptor, never from the path
  // again: a link put in the copy's place (or in place of a folder above
  // it) is not followed, and nothing but a regular file goes.
  const int fd = openCopyToSend(upload.localFile);
  if (fd < 0) {
    error = fd == -ENOENT ? std::string("Failed: ") + PX_TR("Opening File for upload")
                          : "Failed: " + Quovan::fillText(PX_TR("%s is not a regular file of the cache"),
                                                          {upload.localFile});
    log().error("upload Not sending " + upload.localFile + ": " + std::strerror(-fd));
    return Outcome::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Poco::Event cancel(true);  // nothing sets it
  const int64_t now = wallClockNow();
  // Over a server file, the bytes go to a temporary name of this attempt's
  // own first; the target is replaced only by the move that lands them
  // (land), checked after it.
  const std::string flight = verdict._overwrite ? flightName(target) : std::string();
  // Once its bytes went out, an unmount or a quit spares the check and the
  // move that land them as it spares the upload's answer: cut between them,
  // the upload would be neither in place nor known to have failed.
  std::optional<Quovan::CallClock::Landing> landing;
  if (!flight.empty()) landing.emplace();
  OwnNameInUse inUse(*this, flight);
  // The version recorded is the one sent: the size the connector read where
  // it reads the bytes (a size that changes during the upload fails it, an
  // empty file goes in one request) and the date sent with it.
  Quovan::UploadOptions options;
  // Never over anything: a new name is claimed, and so is the temporary,
  // whose name no one else knows and no earlier attempt used (a file there
  // is refused, never replaced, so what the name holds after an acceptance
  // is this upload's).
  options.overwrite = false;
  options.descriptor = fd;
  if (!flight.empty()) options.shownName = lastComponent(target);
  bool attempted = false, refused = false, answeredRefusal = false;
  options.answeredRefusal = &answeredRefusal;
  std::string digest;  // of the bytes sent
  options.sentDigest = &digest;
  // What stood recorded at the name before this attempt (with the digest
  // of its bytes when its answer was lost), put back when the server
  // answers this one with a refusal.
  Attempt before;
  bool hadBefore = false;
  if (flight.empty()) {
    Platform::MutexLock lock(_mutex);
    auto it = _attempts.find(target);
    hadBefore = it != _attempts.end();
    if (hadBefore) before = it->second;
  }
  UnsentEntry journaled;
  const bool wasJournaled = !upload.change.empty() && _volume.journal().lookup(upload.change, journaled);
  ServerVersion attempt;
  options.beforeSend = [&](int64_t size) {
    attempt = ServerVersion{size, now};
    attempted = recordAttempt(upload, target, !flight.empty(), attempt);
    refused = !attempted;
    return attempted;
  };
  int64_t sentSize = -1;
  // The bytes come from the descriptor; the path given only names the file.
  const std::string serverName = !flight.empty() ? lastComponent(flight) : upload.serverName;
  const std::string named = serverName.empty()
                                ? upload.localFile
                                : upload.localFile.substr(0, upload.localFile.rfind('/') + 1) + serverName;
  const bool answered =
      connector->chunkedUploadFile(upload.remoteFolder, named, error, cancel, "explorer", UPLOAD_CHUNK_SIZE,
                                   Quovan::Util::getTimeStrFromTimestamp(now), &sentSize, options);
  if (answered && flight.empty()) {
    // Learned no later than the request whose answer proves it went out.
    sent = ServerVersion{sentSize, now, digest, now};
    // An answer is not the landing: the server shows the file as sent, or
    // the upload is not taken for sent (a page that only looked like an
    // acceptance, a server that lost it) and is judged as one whose answer
    // was lost, below. A copy is never taken for the server's unless its
    // landing was seen, so a listing that lacks it later means it was
    // removed there, not that it never arrived.
    ServerVersion shown;
    if (fetchServerVersion(_volume, target, shown) && shown == ServerVersion{sentSize, now}) {
      forgetAttempt(target, attempt);
      if (!verdict._overwrite && sentSize == 0 && !upload.conflictCopy) noteOwnCreate(target, sent);
      return Outcome::Sent;
    }
    log().warning("upload " + target + " was answered as accepted, but the server " +
                  (shown.known() ? "holds " + std::to_string(shown.size) + " bytes of time " +
                                       std::to_string(shown.mtime) + " there"
                                 : std::string("does not show it")) +
                  "; not taken for sent");
    error = "Failed: " + Quovan::fillText(PX_TR("the server could not say whether %s holds this upload"), {target});
    sent = ServerVersion{};
  }
  if (refused) return Outcome::Refused;
  if (attempted && answeredRefusal) {
    // The server read this upload and refused it: whatever stands at the
    // name is not this upload, whatever its size and time.
    attemptRefused(upload, target, flight.empty() ? target : flight, attempt, hadBefore, before, wasJournaled,
                   journaled);
    // A temporary's name is this attempt's alone: a refusal there tells
    // nothing of the target, and the change is sent again later.
    if (!flight.empty()) {
      log().information("upload The server refused " + flight + " as sent now; nothing is moved over " + target);
      return Outcome::Failed;
    }
    // It may be this client's own earlier attempt at the name, whose answer
    // was lost (or whose landing could not be seen): proven by its size,
    // time and bytes, and of the bytes sent now (a create made again after
    // one the server could not show), it is what this upload was to put
    // there. Never a guess: without that record's bytes it is another's.
    if (hadBefore && !before.digest.empty() && before.digest == digest && before.version.size == attempt.size) {
      const int64_t asked = wallClockNow();
      if (holdsAttempt(target, before.version, before.digest) == Proof::Same) {
        log().information("upload " + target + " holds this client's own earlier upload of the same bytes (" +
                          std::to_string(before.version.size) + " bytes, time " +
                          std::to_string(before.version.mtime) + "), whose answer was lost; taken as sent");
        error.clear();
        sent = ServerVersion{before.version.size, before.version.mtime, digest, asked};
        forgetAttempt(target, before.version);
        if (sentSize == 0 && attempt.size == 0 && !upload.conflictCopy) noteOwnCreate(target, sent);
        return Outcome::Sent;
      }
    }
    log().information("upload The server refused " + target + " as sent now; what stands there is not this upload");
    return connector->remotePathState(target) == Quovan::QuovanConnector::PathState::Exists ? Outcome::Taken
                                                                                            : Outcome::Failed;
  }
  if (!flight.empty()) {
    // The temporary's name was new to the server (no one else knows it, no
    // earlier attempt used it, and the upload replaces nothing), so whatever
    // it holds came from this upload. After an acceptance it is landed at
    // once: an answer that only looked like one (a page, an "OK" the server
    // never stored) leaves no temporary, so the move is refused and nothing
    // is replaced, and what the move put at the name is read back there
    // (land). After a lost answer it is landed only when its file
    // information shows the size and time sent (then its bytes are the
    // ones sent). Otherwise the temporary goes (it holds this attempt's
    // bytes or nothing) and the change stays to be sent.
    if (attempted && (answered || flightHolds(flight, attempt))) {
      if (!answered)
        log().information("upload The server holds " + flight + " as sent; its answer was lost (" + shortText(error) +
                          ")");
      error.clear();
      sent = attempt;
      return land(upload, verdict, target, flight, attempt, digest, sent, error);
    }
    if (attempted) dropFlight(flight);
    sent = ServerVersion{};
    return Outcome::Failed;
  }
  // The answer lost (or cut short, or not shown by the server): the bytes
  // sent are kept with the attempt (as its digest), so that a server file of
  // its size and time is taken for this upload only when it holds them.
  if (attempted) keepAttemptDigest(target, attempt, digest);
  if (!attempted)
    return connector->remotePathState(target) == Quovan::QuovanConnector::PathState::Exists ? Outcome::Taken
                                                                                            : Outcome::Failed;
  // Sent without overwrite: the server may hold it all the same (its answer
  // was lost), or another client's file stands at the name.
  const int64_t asked = wallClockNow();
  switch (holdsAttempt(target, attempt, digest)) {
    case Proof::Same:
      log().information("upload The server holds " + target + " as sent; its answer was lost (" + shortText(error) +
                        ")");
      error.clear();
      // Learned no later than the request whose answer proved it.
      sent = ServerVersion{attempt.size, attempt.mtime, digest, asked};
      forgetAttempt(target, attempt);
      if (sentSize == 0 && attempt.size == 0 && !upload.conflictCopy) noteOwnCreate(target, sent);
      return Outcome::Sent;
    case Proof::Different:
      return Outcome::Taken;
    case Proof::Unknown:
      break;
  }
  return Outcome::Failed;
}

UploadGate::Proof UploadGate::holdsAttempt(const std::string& path, const ServerVersion& attempt,
                                           const std::string& digest) {
  ServerVersion there;
  if (!fetchServerVersion(_volume, path, there) || !there.known()) return Proof::Unknown;
  if (there != attempt) return Proof::Different;
  // Another save of the same size in the same second has them too: the
  // bytes tell.
  return serverHolds(path, attempt.size, digest);
}

bool UploadGate::flightHolds(const std::string& flight, const ServerVersion& attempt) {
  ServerVersion there;
  return fetchServerVersion(_volume, flight, there) && there.known() && there == attempt;
}

void UploadGate::noteOwnCreate(const std::string& target, const ServerVersion& created) {
  Platform::MutexLock lock(_mutex);
  // Creates never written stay here; past a bound the record starts again
  // (what it forgets only costs the next upload over them its temporary).
  if (_ownCreates.size() >= OWN_CREATES_KEPT) _ownCreates.clear();
  _ownCreates[target] = created;
}

bool UploadGate::takeOwnCreate(const std::string& target, const ServerVersion& replaceable) {
  Platform::MutexLock lock(_mutex);
  auto it = _ownCreates.find(target);
  if (it == _ownCreates.end()) return false;
  const bool own = replaceable.known() && it->second == replaceable;
  _ownCreates.erase(it);
  return own;
}

std::string UploadGate::ownerText() const {
  // This installation's client id (stored once, kept across runs), not the
  // host name, which a laptop's network may change between a kill and the
  // next run; the host name only when no id is stored.
  auto connector = _volume.connector();
  std::string installation = connector ? connector->getSetting(Quovan::RMC_CLIENT_ID) : std::string();
  if (installation.empty()) installation = Quovan::QuovanConnector::nodeName();
  return installation + '\n' + Quovan::Util::getCachePath("Pexoria", "Wendrix") + '\n' + _volume.getURL() + '\n' +
         _volume.getProfile();
}

std::string UploadGate::ownMark() const { return hex16(hashOf(ownerText())).substr(0, 8); }

std::string UploadGate::flightName(const std::string& target) const {
  // ".NAME.MARKNONCE.upload": MARK (8 hex digits) names this client for a
  // later listing (clearLeftovers), NONCE (8 more) this attempt: one number
  // drawn for the run and counted on per temporary, so no two of this run
  // share a name and one of an earlier run shares it only by a draw of one
  // in four thousand million (and is then refused, not replaced: the upload
  // goes without overwrite). The name cut so that the whole stays within
  // what a folder entry may hold.
  static const uint32_t drawn = [] {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
      value = static_cast<uint32_t>(hashOf(std::to_string(::getpid()) + '\n' + std::to_string(std::time(nullptr)) +
                                           '\n' + std::to_string(reinterpret_cast<uintptr_t>(&value))));
    return value;
  }();
  static std::atomic<uint32_t> counted{0};
  char nonce[12];
  std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(drawn + counted.fetch_add(1)));
  const std::string mark = "." + ownMark() + nonce + FLIGHT_SUFFIX;
  const std::string whole = lastComponent(target);
  return target.substr(0, target.rfind('/') + 1) + "." + cutName(whole, NAME_BYTES - 1 - mark.size()) + mark;
}

std::string UploadGate::earlierFlightName(const std::string& target) const {
  // An earlier client's: one name per target, ".NAME.HASH.upload", HASH the
  // owner's and the target's (beginning with MARK where NAME is cut).
  const std::string owner = ownerText();
  std::string mark = "." + hex16(hashOf(owner + '\n' + target)) + FLIGHT_SUFFIX;
  const std::string whole = lastComponent(target);
  const std::string name = cutName(whole, NAME_BYTES - 1 - mark.size());
  if (name.size() != whole.size()) mark.replace(1, 8, hex16(hashOf(owner)).substr(0, 8));
  return target.substr(0, target.rfind('/') + 1) + "." + name + mark;
}

std::string UploadGate::asideName(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  // ".removing-OWNER-PID-N-NAME": OWNER and the folder's name let a later
  // run of this client put a folder a kill left aside back at its name.
  const std::string mark = ASIDE_PREFIX + hex16(hashOf(ownerText())) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + "-";
  const std::string parent = parentOf(folder);
  return (parent == "/" ? std::string() : parent) + "/" + mark + cutName(lastComponent(folder), NAME_BYTES - mark.size());
}

std::string UploadGate::asideOriginal(const std::string& name) const {
  const size_t prefix = sizeof ASIDE_PREFIX - 1;
  if (name.compare(0, prefix, ASIDE_PREFIX) != 0) return std::string();
  const std::string owner = hex16(hashOf(ownerText()));
  if (name.compare(prefix, owner.size(), owner) != 0 || name.size() <= prefix + owner.size() ||
      name[prefix + owner.size()] != '-')
    return std::string();
  // Then "PID-N-", digits each.
  size_t at = prefix + owner.size() + 1;
  for (int part = 0; part < 2; ++part) {
    const size_t start = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == start || at >= name.size() || name[at] != '-') return std::string();
    ++at;
  }
  return name.substr(at);
}

bool UploadGate::mayBeLeftover(const std::string& name) {
  const size_t suffix = sizeof FLIGHT_SUFFIX - 1;
  return name.compare(0, sizeof ASIDE_PREFIX - 1, ASIDE_PREFIX) == 0 ||
         (name.size() > suffix + 18 && name[0] == '.' &&
          name.compare(name.size() - suffix, suffix, FLIGHT_SUFFIX) == 0);
}

std::vector<std::string> UploadGate::clearLeftovers(const std::string& folder,
                                                    const std::map<std::string, bool>& leftovers,
                                                    const std::function<bool(const std::string&)>& taken) {
  std::vector<std::string> restored;
  auto connector = _volume.connector();
  if (!connector) return restored;
  const std::string base = folder == "/" ? std::string() : folder;
  for (const auto& leftover : leftovers) {
    const std::string& name = leftover.first;
    if (!mayBeLeftover(name)) continue;
    const std::string path = base + "/" + name;
    {
      Platform::MutexLock lock(_mutex);
      if (_ownNamesInUse.count(path) != 0) continue;
    }
    const bool isFolder = leftover.second;
    std::string original = asideOriginal(name);
    // A name cut to fit: the whole one, as noted when it was moved aside.
    const std::string noted = !original.empty() && name.size() + 3 >= NAME_BYTES ? readAsideNote(path) : std::string();
    if (!noted.empty() && noted.compare(0, original.size(), original) == 0) original = noted;
    if (!isFolder && original.empty()) {
      // ".NAME.HASH.upload" of this client's own: its target's temporary.
      const size_t cut = name.size() - (sizeof FLIGHT_SUFFIX - 1) - 17;
      if (name[cut] != '.') continue;
      // Marked as this client's (any of this client's temporaries, and an
      // earlier client's of a name cut to fit), or an earlier client's
      // temporary of its target.
      const bool own = name.compare(cut + 1, 8, ownMark()) == 0 ||
                       earlierFlightName(base + "/" + name.substr(1, cut - 1)) == path;
      if (!own) continue;
      log().information("clearLeftovers Removing " + path + ", an upload's temporary an earlier run left");
      if (connector->deleteRemoteEntry(folder, name) == Quovan::QuovanConnector::ChangeResult::Failed)
        log().warning("clearLeftovers Cannot remove " + path + "; the next listing tries again");
      continue;
    }
    if (original.empty()) continue;
    if (!isFolder) {
      // Moved aside by an upload or a rename over it in this run, which
      // replaced it at the name: the version it replaced goes once it is
      // shown to be that version; anything else goes back or beside below.
      const ServerVersion replaced = readReplacedNote(path);
      if (replaced.known()) {
        const Proof proof = isVersion(path, replaced);
        if (proof == Proof::Unknown) continue;
        if (proof == Proof::Same) {
          const auto deleted = connector->deleteRemoteEntry(folder, name);
          if (deleted != Quovan::QuovanConnector::ChangeResult::Failed ||
              connector->remotePathState(path) == Quovan::QuovanConnector::PathState::Absent) {
            log().information("clearLeftovers Removed " + path + ", the version of " + base + "/" + original +
                              " a change replaced");
            dropAsideNote(path);
          } else {
            log().warning("clearLeftovers Cannot remove " + path + "; the next listing tries again");
          }
          continue;
        }
      }
    }
    Quovan::RecordList entries, meta;
    std::string error;
    // A file moved aside by an upload, a rename or a removal that a kill cut
    // short is never removed on a guess: it goes back, or beside its name.
    if (!isFolder) {
    } else if (!connector->getFileList(path, entries, meta, error)) {
      log().warning("clearLeftovers Cannot list " + path + ": " + shortText(error));
      continue;
    }
    if (isFolder && entries.empty()) {
      log().information("clearLeftovers Removing " + path + ", an empty folder a removal left aside");
      if (connector->deleteRemoteEntry(folder, name) == Quovan::QuovanConnector::ChangeResult::Failed)
        log().warning("clearLeftovers Cannot remove " + path + "; the next listing tries again");
      else
        dropAsideNote(path);
      continue;
    }
    // It holds something: back at its name when that is free (moved without
    // overwrite, so a name taken meanwhile is refused), else beside it.
    std::string placed;
    if (!taken(original) && connector->renameOrMoveRemoteFile(path, base + "/" + original, false))
      placed = original;
    if (placed.empty()) {
      char stamp[32] = {0};
      const std::time_t now = static_cast<std::time_t>(wallClockNow());
      struct tm local;
      ::localtime_r(&now, &local);
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
      for (int attempt = 1; attempt <= 20 && placed.empty(); ++attempt) {
        const std::string mark =
            std::string(" (conflict ") + stamp + (attempt > 1 ? " " + std::to_string(attempt) : std::string()) + ")";
        const std::string beside =
            isFolder ? cutName(original, NAME_BYTES - mark.size()) + mark : conflictNameOf(original, stamp, attempt);
        if (taken(beside)) continue;
        if (connector->renameOrMoveRemoteFile(path, base + "/" + beside, false)) placed = beside;
      }
    }
    if (placed.empty()) {
      log().warning("clearLeftovers Cannot put " + path + " back; the next listing tries again");
      continue;
    }
    dropAsideNote(path);
    const std::string shown = base + "/" + placed;
    const std::string text =
        !isFolder
            ? (placed == original
                   ? Quovan::fillText(PX_TR("The file %s was moved aside by a change that did not end before the "
                                            "program ended; it is back in its place"),
                                      {shown})
                   : Quovan::fillText(PX_TR("The file %s was moved aside by a change that did not end before the "
                                            "program ended; its name was taken since, so it is kept beside it as %s"),
                                      {base + "/" + original, shown}))
        : placed == original
            ? Quovan::fillText(PX_TR("The folder %s could not be removed before the program ended; it is back in "
                                     "its place with what it holds"),
                               {shown})
            : Quovan::fillText(PX_TR("The folder %s could not be removed before the program ended; its name was "
                                     "taken since, so it is back beside it as %s"),
                               {base + "/" + original, shown});
    log().warning(text);
    _volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    // A file put back shows at the next listing, with its size and time.
    if (isFolder) restored.push_back(placed);
  }
  return restored;
}

void UploadGate::dropFlight(const std::string& flight) {
  auto connector = _volume.connector();
  const std::string folder = flight.substr(0, flight.rfind('/'));
  if (!connector ||
      connector->deleteRemoteEntry(folder.empty() ? "/" : folder, lastComponent(flight)) ==
          Quovan::QuovanConnector::ChangeResult::Failed)
    log().warning("upload Cannot remove the temporary " + flight + "; the next listing of its folder removes it");
}

UploadGate::Outcome UploadGate::land(const Upload& upload, const Verdict& verdict, const std::string& target,
                                     const std::string& flight, const ServerVersion& attempt,
                                     const std::string& digest, ServerVersion& sent, std::string& error) {
  (void)upload;
  auto connector = _volume.connector();
  if (!connector) {
    error = std::string("Failed: ") + PX_TR("No Authentication to Upload File");
    return Outcome::Failed;
  }
  using PathState = Quovan::QuovanConnector::PathState;
  atStep("land", target);
  // What stands at the name is taken out of others' reach first, to a name
  // of this attempt's own (without overwrite); only then does the temporary
  // go in, again without overwrite. A save another client's server carries
  // out meanwhile, however late, is refused at the name or lands before
  // the move aside and is judged with what was moved aside: nothing is
  // replaced unseen.
  const std::string aside = asideName(target);
  OwnNameInUse asideInUse(*this, aside);
  AsideNote note(aside, target);
  std::string why;
  switch (moveAside(target, aside, why)) {
    case AsideMove::Failed:
      dropFlight(flight);
      error = "Failed: " + (why.empty() ? Quovan::fillText(PX_TR("the server did not move the upload over %s"), {target})
                                        : why);
      return Outcome::Failed;
    case AsideMove::Absent:
      // Removed (or renamed) by someone meanwhile: the change is judged again.
      dropFlight(flight);
      error = "Failed: " + Quovan::fillText(PX_TR("%s changed on the server during the upload"), {target});
      log().information("upload " + target + " was removed on the server while this upload was on its way; it is "
                        "judged again");
      return Outcome::Changed;
    case AsideMove::Moved:
      break;
  }
  atStep("moving", target);
  const bool answered = connector->renameOrMoveRemoteFile(flight, target, false);
  if (!answered) error = connector->getLastError();
  atStep("landed", target);
  // The landing is proven by the target's file information: the size and
  // time sent, which only this attempt's temporary carried (its name is
  // this attempt's alone), with the temporary gone when the move's answer
  // was not seen. An answer alone is no landing (a page, a "1" for a move
  // the server never made).
  const int64_t asked = wallClockNow();
  ServerVersion there;
  const bool told = fetchServerVersion(_volume, target, there) && there.known();
  const PathState flightState =
      answered && told && there == attempt ? PathState::Absent : connector->remotePathState(flight);
  const PathState targetState = told ? PathState::Exists : connector->remotePathState(target);
  // A temporary gone after a move the server answered was moved in: its
  // name is this attempt's alone, and a move answered but not made leaves
  // it. The name may be empty or hold another's already when asked (another
  // client's save moved this one aside at once, and judges it there).
  if (flightState == PathState::Absent && (told || answered)) {
    if (!told)
      log().information("upload " + flight + " was moved in at " + target + ", and moved aside at once by someone "
                        "else's save");
    else if (there != attempt)
      log().information("upload " + target + " landed and was replaced at once by someone else's upload (" +
                        std::to_string(there.size) + " bytes, time " + std::to_string(there.mtime) + ")");
    else if (!answered)
      log().information("upload The server moved " + flight + " over " + target + "; its answer was lost (" +
                        shortText(error) + ")");
    // The version it replaced is judged: the one read goes, another is
    // kept beside, the user told.
    if (settleAside(aside, target, verdict._server, false, false) == Settled::Stays) {
      note.keep = true;
      keptAside(aside, verdict._server);
    }
    error.clear();
    sent = attempt;
    sent.digest = digest;
    sent.noted = asked;
    return Outcome::Sent;
  }
  if (flightState == PathState::Exists || (flightState == PathState::Absent && targetState == PathState::Absent)) {
    // Not moved in: the temporary is still there (or never was: an
    // acceptance the server did not keep).
    if (flightState == PathState::Exists) dropFlight(flight);
    if (told) {
      // Someone's file landed at the name between the two moves: it
      // stands, this save goes beside it (judged again).
      log().information("upload " + target + " holds someone else's save that landed while this upload was moved "
                        "in; it stays, and the change is judged again");
      if (settleAside(aside, target, verdict._server, false, false) == Settled::Stays) {
      note.keep = true;
      keptAside(aside, verdict._server);
    }
      error = "Failed: " + Quovan::fillText(PX_TR("%s changed on the server during the upload"), {target});
      return Outcome::Changed;
    }
    log().warning("upload The server " + std::string(answered ? "answered the move of " : "did not move ") + flight +
                  " over " + target + (answered ? " but did not make it" : " (" + shortText(error) + ")") +
                  "; the version there goes back");
    if (!putBack(aside, target) && settleAside(aside, target, verdict._server, false, false) == Settled::Stays)
      {
      note.keep = true;
      keptAside(aside, verdict._server);
    }
    error = "Failed: " + Quovan::fillText(PX_TR("the server did not move the upload over %s"), {target});
    return Outcome::Failed;
  }
  // Not known: the attempt and its bytes are known at the target, so the
  // next try finds it (proven) or not; what was moved aside stays there for
  // a later listing, which puts it back or beside the name.
  const auto stateText = [](PathState state) {
    return state == PathState::Exists ? "there" : state == PathState::Absent ? "absent" : "not told";
  };
  log().warning("upload Cannot tell whether " + flight + " landed at " + target + " (move " +
                (answered ? "answered" : "not answered") + ", temporary " + stateText(flightState) + ", target " +
                stateText(targetState) + (told ? ", shown" : ", not shown") + ")");
  {
    Platform::MutexLock lock(_mutex);
    _attempts[target] = Attempt{attempt, digest};
  }
  {
      note.keep = true;
      keptAside(aside, verdict._server);
    }
  error = "Failed: " + Quovan::fillText(PX_TR("the server could not say whether %s holds this upload"), {target});
  return Outcome::Failed;
}

bool UploadGate::move(const std::string& source, const std::string& target, const Verdict& verdict,
                      std::string& error) {
  if (verdict._target != target) {
    error = "a verdict made for " + verdict._target + " does not move to " + target;
    log().error("move Not moving " + source + ": the verdict was made for " + verdict._target + ", not " + target);
    return false;
  }
  if (verdict._side != ServerSide::Unchanged && verdict._side != ServerSide::Absent) {
    error = "the server's " + target + " may not be replaced";
    return false;
  }
  auto connector = _volume.connector();
  if (!connector) {
    error = "No Authentication";
    return false;
  }
  using PathState = Quovan::QuovanConnector::PathState;
  if (!verdict._overwrite) {
    if (connector->renameOrMoveRemoteFile(source, target, false)) {
      attemptsMoved(source, target);
      return true;
    }
    error = connector->getLastError();
    return false;
  }
  // Over a server entry: what stands there is moved aside first, the source
  // moved in without overwrite, and what was aside judged (see land).
  const std::string aside = asideName(target);
  OwnNameInUse asideInUse(*this, aside);
  AsideNote note(aside, target);
  switch (moveAside(target, aside, error)) {
    case AsideMove::Failed:
      return false;
    case AsideMove::Absent:
      // Gone meanwhile: moved to without overwrite.
      if (connector->renameOrMoveRemoteFile(source, target, false)) {
        attemptsMoved(source, target);
        error.clear();
        return true;
      }
      error = connector->getLastError();
      return false;
    case AsideMove::Moved:
      break;
  }
  atStep("moving", target);
  bool moved = connector->renameOrMoveRemoteFile(source, target, false);
  if (!moved) {
    error = connector->getLastError();
    const PathState sourceState = connector->remotePathState(source);
    const PathState targetState = connector->remotePathState(target);
    if (sourceState == PathState::Absent && targetState == PathState::Exists) {
      log().information("move The server moved " + source + " to " + target + "; its answer was lost");
      moved = true;
      error.clear();
    } else if (targetState == PathState::Absent && sourceState != PathState::Failed) {
      // Not moved in (the source is still there, or someone removed it
      // meanwhile): what was moved aside goes back.
      if (!putBack(aside, target) && settleAside(aside, target, verdict._server, verdict._folder, false) == Settled::Stays)
        note.keep = true;
      return false;
    } else if (sourceState == PathState::Exists && targetState == PathState::Exists) {
      log().information("move " + target + " holds someone else's entry that came while " + source +
                        " was moved over it; it stays");
      if (settleAside(aside, target, verdict._server, verdict._folder, false) == Settled::Stays) note.keep = true;
      error = Quovan::fillText(PX_TR("%s changed on the server during the rename"), {target});
      return false;
    } else {
      note.keep = true;
      return false;
    }
  }
  attemptsMoved(source, target);
  if (settleAside(aside, target, verdict._server, verdict._folder, false) == Settled::Stays) {
    if (verdict._folder)
      note.keep = true;
    else
      {
      note.keep = true;
      keptAside(aside, verdict._server);
    }
  }
  return true;
}

void UploadGate::attemptRefused(const Upload& upload, const std::string& target, const std::string& sentTo,
                                const ServerVersion& attempt, bool hadBefore, const Attempt& before,
                                bool wasJournaled, const UnsentEntry& journaled) {
  if (!upload.change.empty()) {
    PathLockTable::Guard guard;
    if (upload.lockChange) guard = _volume.cacheLocks().lock(upload.change, PathLockTable::Wait::ToTheEnd);
    UnsentJournal& journal = _volume.journal();
    UnsentEntry entry;
    if (journal.lookup(upload.change, entry)) {
      if (upload.conflictCopy) {
        if (entry.conflictPath == target && entry.conflictSize == attempt.size &&
            entry.conflictMtime == attempt.mtime) {
          entry.conflictPath = wasJournaled ? journaled.conflictPath : std::string();
          entry.conflictSize = wasJournaled ? journaled.conflictSize : -1;
          entry.conflictMtime = wasJournaled ? journaled.conflictMtime : -1;
          if (!journal.add(entry)) log().error("upload Cannot forget the refused conflict copy " + target);
        }
      } else if (entry.attemptSize == attempt.size && entry.attemptMtime == attempt.mtime &&
                 !journal.noteAttempt(upload.change, wasJournaled ? journaled.attemptSize : -1,
                                      wasJournaled ? journaled.attemptMtime : -1)) {
        log().error("upload Cannot forget the refused upload of " + target);
      }
    }
  }
  if (sentTo != target) return;
  Platform::MutexLock lock(_mutex);
  auto it = _attempts.find(target);
  if (it == _attempts.end() || it->second.version != attempt) return;
  // The one before stands again whole: with the bytes it sent, when its
  // answer was lost, so that it is still known as this client's own.
  if (hadBefore)
    it->second = before;
  else
    _attempts.erase(it);
}

// ---- removing ---------------------------------------------------------------------

UploadGate::Removal UploadGate::remove(const Verdict& verdict, std::string& error) {
  const std::string& target = verdict._target;
  if (verdict._side == ServerSide::Absent) return Removal::Removed;
  if (verdict._side != ServerSide::Unchanged || target.empty()) {
    error = "the server's " + target + " is not the version this client may remove";
    log().error("remove Not removing " + target + ": the server holds a version it may not remove");
    return Removal::Refused;
  }
  auto connector = _volume.connector();
  if (!connector) {
    error = "No Authentication";
    return Removal::Failed;
  }
  using PathState = Quovan::QuovanConnector::PathState;
  atStep("remove", target);
  // Moved aside first (without overwrite), then judged there: a removal the
  // server carries out late removes only what was moved aside, never a
  // version that landed at the name since.
  const std::string aside = asideName(target);
  OwnNameInUse asideInUse(*this, aside);
  AsideNote note(aside, target);
  switch (moveAside(target, aside, error)) {
    case AsideMove::Absent:
      log().information("remove The server no longer has " + target + " (" + shortText(error) + ")");
      error.clear();
      return Removal::Removed;
    case AsideMove::Failed:
      return connector->remotePathState(target) == PathState::Exists && !error.empty() ? Removal::Refused
                                                                                      : Removal::Failed;
    case AsideMove::Moved:
      break;
  }
  atStep("remove-aside", target);
  switch (settleAside(aside, target, verdict._server, false, true)) {
    case Settled::Removed:
    case Settled::KeptBeside:
      error.clear();
      return Removal::Removed;
    case Settled::Stays:
      break;
  }
  // Neither removed nor kept beside: back at its name where it is free.
  if (!putBack(aside, target)) note.keep = true;
  error = "the server's " + target + " could not be removed";
  return Removal::Failed;
}

void UploadGate::keptAside(const std::string& aside, const ServerVersion& replaced) {
  if (!replaced.known() || !writeReplacedNote(aside, replaced))
    log().warning("Cannot note the version " + aside + " holds; a later listing puts it back or beside its name");
}

bool UploadGate::putBack(const std::string& aside, const std::string& name) {
  auto connector = _volume.connector();
  if (connector && connector->renameOrMoveRemoteFile(aside, name, false)) return true;
  // Someone made a new entry at the name meanwhile: what was there stays
  // under the private name, where it is not lost.
  log().error("Cannot put " + aside + " back at " + name + "; it stays there");
  return false;
}

UploadGate::AsideMove UploadGate::moveAside(const std::string& target, const std::string& aside,
                                            std::string& error) {
  auto connector = _volume.connector();
  if (!connector) {
    error = "No Authentication";
    return AsideMove::Failed;
  }
  using PathState = Quovan::QuovanConnector::PathState;
  atStep("aside", target);
  // Refused while the name holds a file again (another client's move aside
  // and move in of its own save crossed this one): tried again, a few times.
  for (int attempt = 0;; ++attempt) {
    if (connector->renameOrMoveRemoteFile(target, aside, false)) return AsideMove::Moved;
    error = connector->getLastError();
    // The aside name is this attempt's alone: a file there is what stood
    // at the target (the move's answer was lost).
    const PathState asideThere = connector->remotePathState(aside);
    if (asideThere == PathState::Exists) return AsideMove::Moved;
    if (asideThere != PathState::Absent) break;
    const PathState there = connector->remotePathState(target);
    if (there == PathState::Absent) return AsideMove::Absent;
    if (there != PathState::Exists || attempt >= 2) break;
  }
  log().error("Cannot move " + target + " aside: " + shortText(error));
  return AsideMove::Failed;
}

UploadGate::Proof UploadGate::isVersion(const std::string& path, const ServerVersion& read) {
  ServerVersion there;
  if (!fetchServerVersion(_volume, path, there) || !there.known()) return Proof::Unknown;
  if (!read.known() || there.size != read.size) return Proof::Different;
  // Every empty file holds the same bytes.
  if (there.size == 0) return Proof::Same;
  // Above the read limit, and for a version whose bytes are not known, the
  // size and time decide (as at the check).
  const bool bytesTell = !read.digest.empty() && !aboveReadLimit(there.size);
  if (there.mtime == read.mtime && (!bytesTell || !read.sameSecondOpen())) return Proof::Same;
  if (there.mtime != read.mtime && !bytesTell) return Proof::Different;
  // The same second while another save of the same size may share it, or
  // another time (touched): the bytes tell.
  return serverHolds(path, there.size, read.digest);
}

UploadGate::Settled UploadGate::settleAside(const std::string& aside, const std::string& target,
                                            const ServerVersion& read, bool folder, bool removal) {
  auto connector = _volume.connector();
  if (!connector) return Settled::Stays;
  Proof proof = Proof::Unknown;
  if (folder) {
    Quovan::RecordList entries, meta;
    std::string error;
    if (connector->getFileList(aside, entries, meta, error)) proof = entries.empty() ? Proof::Same : Proof::Different;
  } else {
    proof = isVersion(aside, read);
  }
  if (proof == Proof::Unknown) {
    log().warning("Cannot tell what " + aside + " (moved aside from " + target + ") holds; it stays there");
    return Settled::Stays;
  }
  if (proof == Proof::Same) {
    const auto deleted = connector->deleteRemoteEntry(parentOf(aside), lastComponent(aside));
    if (deleted == Quovan::QuovanConnector::ChangeResult::Done ||
        connector->remotePathState(aside) == Quovan::QuovanConnector::PathState::Absent)
      return Settled::Removed;
    log().warning("Cannot remove " + aside + ", the version of " + target + " this change replaced");
    return Settled::Stays;
  }
  const std::string placed = placeAsideBeside(aside, target);
  if (placed.empty()) {
    log().error("Cannot keep " + aside + " (someone else's version of " + target + ") beside its name");
    return Settled::Stays;
  }
  const std::string text =
      removal ? Quovan::fillText(PX_TR("%s was changed on the server by someone else since you last read it. It was "
                                       "not deleted; their version is kept as %s"),
                                 {target, placed})
              : Quovan::fillText(PX_TR("%s was saved on the server by someone else while your version of it was on "
                                       "its way. Yours is at its name; theirs is kept as %s"),
                                 {target, placed});
  log().warning(text);
  _volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  return Settled::KeptBeside;
}

std::string UploadGate::placeAsideBeside(const std::string& aside, const std::string& target) {
  auto connector = _volume.connector();
  if (!connector) return std::string();
  using PathState = Quovan::QuovanConnector::PathState;
  char stamp[32] = {0};
  const std::time_t now = static_cast<std::time_t>(wallClockNow());
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
  const std::string parent = parentOf(target);
  const std::string base = parent == "/" ? std::string() : parent;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const std::string beside = base + "/" + conflictNameOf(lastComponent(target), stamp, attempt);
    const PathState state = connector->remotePathState(beside);
    if (state == PathState::Failed) return std::string();
    if (state == PathState::Exists) continue;
    if (connector->renameOrMoveRemoteFile(aside, beside, false)) return beside;
    // Its answer lost, or the name taken meanwhile.
    if (connector->remotePathState(aside) == PathState::Absent &&
        connector->remotePathState(beside) == PathState::Exists)
      return beside;
    if (connector->remotePathState(beside) != PathState::Exists) return std::string();
  }
  return std::string();
}

UploadGate::Removal UploadGate::removeFolder(const std::string& folder, std::string& error) {
  auto connector = _volume.connector();
  if (!connector) {
    error = "No Authentication";
    return Removal::Failed;
  }
  using PathState = Quovan::QuovanConnector::PathState;
  const std::string parent = parentOf(folder);
  // A private name beside the folder (local-only here, so never listed):
  // the server deletes a folder with all it holds, so the folder is first
  // taken out of others' reach, and only then looked into. A kill before it
  // is back or removed leaves it for a later listing (clearLeftovers).
  const std::string aside = asideName(folder);
  OwnNameInUse inUse(*this, aside);
  AsideNote note(aside, folder);
  if (!connector->renameOrMoveRemoteFile(folder, aside, false)) {
    error = connector->getLastError();
    const PathState there = connector->remotePathState(folder);
    if (there == PathState::Absent) {
      // Moved after all (its answer lost), or gone already.
      const PathState asideThere = connector->remotePathState(aside);
      if (asideThere == PathState::Absent) {
        log().information("removeFolder The server no longer has " + folder);
        error.clear();
        return Removal::Removed;
      }
      if (asideThere != PathState::Exists) {
        log().error("removeFolder Cannot tell whether " + folder + " was moved aside: " + shortText(error));
        return Removal::Failed;
      }
    } else {
      log().error("removeFolder Cannot move " + folder + " aside: " + shortText(error));
      return there == PathState::Exists && !error.empty() ? Removal::Refused : Removal::Failed;
    }
  }
  atStep("rmdir-aside", folder);
  Quovan::RecordList entries, meta;
  if (!connector->getFileList(aside, entries, meta, error)) {
    log().error("removeFolder Cannot list " + aside + " : " + error);
    note.keep = !putBack(aside, folder);
    return Removal::Failed;
  }
  if (!entries.empty()) {
    log().information("removeFolder " + folder + " holds " + std::to_string(entries.size()) +
                      " entries; it is not removed");
    note.keep = !putBack(aside, folder);
    return Removal::NotEmpty;
  }
  const auto deleted = connector->deleteRemoteEntry(parent, lastComponent(aside));
  if (deleted == Quovan::QuovanConnector::ChangeResult::Done ||
      connector->remotePathState(aside) == PathState::Absent)
    return Removal::Removed;
  error = connector->getLastError();
  log().error("removeFolder Cannot remove " + aside + " (" + folder + "): " + shortText(error));
  note.keep = !putBack(aside, folder);
  return deleted == Quovan::QuovanConnector::ChangeResult::Refused ? Removal::Refused : Removal::Failed;
}

bool UploadGate::makeFolder(const std::string& parent, const std::string& name, bool* refused) {
  if (refused != nullptr) *refused = false;
  auto connector = _volume.connector();
  if (!connector) return false;
  // The server's folder creation replaces nothing: a name it has is refused.
  return connector->createRemoteFolder(name, parent, refused);
}

}  // namespace PxVolume
