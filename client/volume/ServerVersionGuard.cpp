#include "client/volume/ServerVersionGuard.h"

#include "platform/PrivateFiles.h"
#include "platform/ThreadSafety.h"

#include "client/engine/UiEvents.h"
#include "client/model/CachePath.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace PxVolume {

int restoreHandleVersion(Volume& volume, const std::string& cachePath, int fd) {
  ServerVersion pinned;
  if (!volume.gate().pinnedVersion(fd, cachePath, pinned)) return 0;
  if (holdsUnsentWrites(volume, cachePath) || volume.journal().contains(cachePath)) return 0;
  const ServerVersion replaced = volume.gate().base(cachePath);
  // A short private name in the cache root (same file system as the copy).
  std::string temp = Quovan::Util::getCachePath("Pexoria", "Wendrix") + ".handle-XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  const int out = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (out < 0) return -errno;
  temp = pattern.data();
  bool readFailed = false;
  const int copied = Platform::copyContent(fd, out, readFailed);
  errno = copied;
  bool ok = copied == 0;
  if (!ok || ::rename(temp.c_str(), cachePath.c_str()) != 0) {
    const int error = errno != 0 ? errno : EIO;
    ::close(out);
    ::unlink(temp.c_str());
    log().error("Write Cannot put back the version a handle of " + cachePath + " was opened on");
    return -error;
  }
  const bool pointed = ::dup2(out, fd) >= 0;
  const int dupError = errno;
  ::close(out);
  if (!pointed) {
    log().error("Write Cannot point a handle of " + cachePath + " at its version put back");
    return -dupError;
  }
  volume.gate().handleRestored(fd, cachePath, pinned, replaced);
  {
    Platform::MutexLock lock(volume.files().mutex);
    volume.files().refreshedCopies[cachePath] = std::chrono::steady_clock::now();
  }
  log().information("Write " + cachePath + " was replaced by a newer version after a handle read it; the handle's "
                    "write is a change of the version it read (" + std::to_string(pinned.size) + " bytes, time " +
                    std::to_string(pinned.mtime) + ")");
  return 1;
}

int writeToCurrentCopy(Volume& volume, const std::string& cachePath, int fd) {
  const int restored = restoreHandleVersion(volume, cachePath, fd);
  if (restored != 0) return restored < 0 ? restored : 0;
  // The copy in place holds a change: the handle writes into it.
  const int current = openCopy(cachePath, O_RDWR);
  if (current < 0) return -errno;
  const bool pointed = ::dup2(current, fd) >= 0;
  const int error = errno;
  ::close(current);
  return pointed ? 0 : -error;
}

namespace {

// The longest name (in bytes) a folder entry may have, here and on the server.
constexpr size_t NAME_BYTES = 255;

// "report.docx" -> "report (conflict 2026-12-14 1805).docx"; `attempt` > 1
// adds a number before the closing parenthesis. The name is never longer
// than NAME_BYTES: the stem of a long name is cut (at a character's start),
// and an extension too long to leave room for any stem is cut with it.
std::string conflictName(const std::string& name, const std::string& stamp, int attempt) {
  const std::string mark =
      " (conflict " + stamp + (attempt > 1 ? " " + std::to_string(attempt) : std::string()) + ")";
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot + mark.size() < NAME_BYTES;
  std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  const size_t room = NAME_BYTES - mark.size() - extension.size();
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + mark + extension;
}

// Copies a file's bytes into a new file (0600). False when it cannot.
bool copyBytes(const std::string& from, const std::string& to) {
  const int in = openCopyToSend(from);
  if (in < 0) return false;
  const int out = openCopy(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool readFailed = false;
  bool ok = Platform::copyContent(in, out, readFailed) == 0;
  ok = ok && ::fsync(out) == 0;
  ::close(in);
  ::close(out);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

Verdict checkServerSide(Volume& volume, const SendTarget& target) {
  const bool knownBase = volume.gate().base(target.cachePath).known();
  const Verdict verdict =
      volume.gate().check(target.remotePath, target.cachePath, volume.gate().replaceable(target.cachePath, {}));
  // The version the change was made on is not known (a change recorded by
  // an older client, a create that found another client's file): only a
  // server file that holds what the copy holds already may be replaced.
  if (!knownBase && (verdict.side() == ServerSide::Unchanged || verdict.side() == ServerSide::Changed))
    log().information("sendCopy The version " + target.remotePath + " was changed from is not known; the server's " +
                      (verdict.side() == ServerSide::Unchanged ? "matches the copy" : "differs and is kept"));
  return verdict;
}

std::string placeBeside(Volume& volume, const SendTarget& target,
                        const std::function<bool(const std::string& name, std::string& error, bool& taken)>& put,
                        std::string& error) {
  char stamp[32] = {0};
  const std::time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
  auto connector = volume.connector();
  if (!connector) {
    error = "Failed: No Authentication to Upload File";
    return std::string();
  }
  // A conflict copy is a name this client makes: spelled in NFC, like its cache copy.
  const std::string remoteName = Quovan::Util::toNFC(lastComponent(target.remotePath));
  const std::string remoteFolder = target.remoteParent == "/" ? std::string() : target.remoteParent;
  struct stat st;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const std::string name = conflictName(remoteName, stamp, attempt);
    const std::string remotePath = remoteFolder + "/" + name;
    // A name the cache holds already is not free either (the conflict copy's
    // own cache copy is made exclusively).
    if (::lstat((parentOf(target.cachePath) + "/" + name).c_str(), &st) == 0) continue;
    // Asked first so that nothing is sent to a name the server has.
    const auto state = connector->remotePathState(remotePath);
    if (state == Quovan::QuovanConnector::PathState::Failed) {
      error = "the server could not say whether " + name + " exists";
      return std::string();
    }
    if (state != Quovan::QuovanConnector::PathState::Absent) continue;
    bool taken = false;
    if (put(name, error, taken)) return remotePath;
    // Refused: when another client took the name meanwhile, the next one.
    if (!taken) return std::string();
    log().information("placeBeside " + remotePath + " was taken meanwhile; trying the next name");
    error.clear();
  }
  error = "no free name for a conflict copy";
  return std::string();
}

namespace {

// `name` is a conflict name of `of` (any time, any number).
bool isConflictNameOf(const std::string& name, const std::string& of) {
  const std::string sample = conflictName(of, "", 1);
  const size_t mark = sample.rfind(" (conflict )");
  if (mark == std::string::npos) return false;
  const std::string head = sample.substr(0, mark) + " (conflict ";
  const std::string tail = sample.substr(mark + std::string(" (conflict )").size());
  return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string uploadConflictCopy(Volume& volume, const SendTarget& target, const std::string& source,
                               bool sourceLocked, std::string& error) {
  const std::string remoteFolder = target.remoteParent == "/" ? std::string() : target.remoteParent;
  // Sends the change to `name` beside the file. Before the first byte goes
  // out, the journal entry of the change (when it has one) records the name
  // and the version sent, so that a lost answer or a kill leaves a conflict
  // copy known as this change's own.
  const auto send = [&](const std::string& name, const Verdict& verdict, std::string& failure, bool& taken) {
    const std::string cachePath = parentOf(target.cachePath) + "/" + name;
    const std::string remotePath = remoteFolder + "/" + name;
    const bool replace = verdict.side() == ServerSide::Unchanged;
    // The conflict copy's own cache copy holds the bytes it is uploaded
    // from, taken under the source's path lock so that no write lands
    // half-way. A caller that holds two path locks already takes no
    // third: the new copy is created exclusively, and nothing knows its
    // name before the server has it (a replaced one is this client's own).
    {
      PathLockTable::Guard first, second;
      if (!sourceLocked)
        volume.cacheLocks().lockPair(source, cachePath, first, second, PathLockTable::Wait::ToTheEnd);
      if (replace) ::unlink(cachePath.c_str());
      if (!copyBytes(source, cachePath)) {
        failure = "the change could not be copied for its conflict copy";
        return false;
      }
    }
    // Before the first byte goes out, the journal entry of the change (when
    // it has one) records the name and the version sent, so that a lost
    // answer or a kill leaves a conflict copy known as this change's own.
    UploadGate::Upload upload;
    upload.remoteFolder = target.remoteParent;
    upload.localFile = cachePath;
    upload.change = source;
    upload.conflictCopy = true;
    upload.lockChange = !sourceLocked;
    ServerVersion sent;
    const UploadGate::Outcome outcome = volume.gate().upload(upload, verdict, sent, failure);
    if (outcome != UploadGate::Outcome::Sent) {
      // Taken (or changed while this client's own copy there was being
      // replaced): another client's file stands at the name now.
      taken = outcome == UploadGate::Outcome::Taken || outcome == UploadGate::Outcome::Changed;
      PathLockTable::Guard guard;
      if (!sourceLocked) guard = volume.cacheLocks().lock(cachePath, PathLockTable::Wait::ToTheEnd);
      ::unlink(cachePath.c_str());
      return false;
    }
    volume.gate().setBase(cachePath, sent);
    storeServerVersion(volume, remotePath, sent);
    volume.noteUploadedEntry(target.localParent, Quovan::Util::toNFC(name), remotePath, sent);
    return true;
  };

  // This change's own conflict copy from an earlier attempt (its answer
  // lost, a kill, an earlier save of the same change): while the server
  // still holds it as it was sent, it is replaced rather than doubled.
  UnsentEntry entry;
  if (volume.journal().lookup(source, entry) && !entry.conflictPath.empty() &&
      parentOf(entry.conflictPath) == remoteFolder &&
      isConflictNameOf(lastComponent(entry.conflictPath), Quovan::Util::toNFC(lastComponent(target.remotePath)))) {
    const std::string name = lastComponent(entry.conflictPath);
    const std::string cachePath = parentOf(target.cachePath) + "/" + name;
    // A conflict copy the user changed since (written here, or on the server)
    // is theirs now, not this change's place.
    if (!holdsUnsentWrites(volume, cachePath) && !volume.journal().contains(cachePath)) {
      const Verdict own = volume.gate().check(entry.conflictPath, std::string(),
                                              ServerVersion{entry.conflictSize, entry.conflictMtime});
      if (own.side() == ServerSide::Unchanged) {
        log().information("uploadConflictCopy " + entry.conflictPath + " is this change's own conflict copy; it is "
                          "replaced by the change as it is now");
        bool taken = false;
        if (send(name, own, error, taken)) return entry.conflictPath;
        return std::string();
      }
    }
  }
  return placeBeside(
      volume, target, [&](const std::string& name, std::string& failure, bool& taken) {
        return send(name, UploadGate::newName(remoteFolder + "/" + name), failure, taken);
      },
      error);
}

bool keepServerVersion(Volume& volume, const SendTarget& target, const ServerVersion& server,
                       bool mayDrop) {
  storeServerVersion(volume, target.remotePath, server);
  const std::string nfc = Quovan::Util::toNFC(target.volumePath);
  const std::string name = nfc.substr(nfc.rfind('/') + 1);
  volume.noteUploadedEntry(target.localParent, name, target.remotePath, server);
  // The change is safe on the server: the stale copy goes when nothing holds
  // it open, so the name shows the server's version at once; otherwise the
  // next open replaces it.
  int32_t open = 0;
  {
    Platform::MutexLock lock(volume.files().sizeMutex);
    auto count = volume.files().openCounts.find(target.volumePath);
    if (count != volume.files().openCounts.end()) open = count->second;
  }
  const bool dropped = mayDrop && open <= 0 && ::unlink(target.cachePath.c_str()) == 0;
  if (dropped) {
    // The kernel may still hold the dropped copy's size: the next handles
    // bypass it (see Open).
    Platform::MutexLock lock(volume.files().mutex);
    volume.files().refreshedCopies[target.cachePath] = std::chrono::steady_clock::now();
  }
  return dropped;
}

void reportConflict(Volume& volume, const std::string& remotePath, const std::string& conflictPath, bool dropped) {
  const std::string text = Quovan::fillText(PX_TR("%s was changed on the server by someone else. The server's "
                                                  "version is kept; your version was saved beside it as %s"),
                                            {remotePath, conflictPath});
  log().warning(text + (dropped ? " (local copy dropped)" : ""));
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

void reportKeptOnRemoval(Volume& volume, const std::string& remotePath, const std::string& keptPath) {
  const std::string text = Quovan::fillText(PX_TR("%s was changed on the server by someone else since you last read "
                                                  "it. It was not deleted; their version is kept as %s"),
                                            {remotePath, keptPath});
  log().warning(text);
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

}  // namespace PxVolume
