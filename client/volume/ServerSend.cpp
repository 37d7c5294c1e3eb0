// What goes to the server when a copy's change is sent, and the conflict
// copies (see ServerSend.h).
#include "client/volume/ServerSend.h"

#include "platform/PrivateFiles.h"
#include "platform/ThreadSafety.h"

#include "client/engine/UiEvents.h"
#include "client/model/CachePath.h"
#include "client/settings/Database.h"
#include "client/volume/VolumeOps.h"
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

#include <functional>
#include <string>
#include <vector>

namespace PxVolume {

SendTarget sendTargetOf(const UnsentEntry& entry) {
  SendTarget target;
  target.volumePath = entry.volumePath;
  target.cachePath = entry.cachePath;
  target.remotePath = entry.remotePath;
  const size_t volumeSlash = entry.volumePath.rfind('/');
  // The listing's key: the NFC volume path (the marks keep the path as given).
  target.localParent =
      volumeSlash == std::string::npos ? std::string() : Quovan::Util::toNFC(entry.volumePath.substr(0, volumeSlash));
  if (target.localParent.empty()) target.localParent = "/";
  const size_t remoteSlash = entry.remotePath.rfind('/');
  target.remoteParent = remoteSlash == std::string::npos ? std::string() : entry.remotePath.substr(0, remoteSlash);
  if (target.remoteParent.empty()) target.remoteParent = "/";
  return target;
}

std::string shortReason(std::string text) {
  if (text.compare(0, 8, "Failed: ") == 0) text.erase(0, 8);
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (text.size() > 160) text = text.substr(0, 157) + "...";
  return text.empty() ? std::string(PX_TR("the server did not accept it")) : text;
}

namespace {

// The session of the connection object ended (the server said so, or no
// one is signed in): nothing can be sent before the next sign-in.
bool sessionEnded(Volume& volume) {
  auto connector = volume.connector();
  return !connector || connector->isSessionRejected() || !connector->isAuthenticated();
}

void reportUploadFailure(Volume& volume, const std::string& remotePath, const std::string& error,
                         bool quietRepeat, bool lastTry) {
  if (sessionEnded(volume)) {
    const std::string reason = "the session ended";
    const bool repeat = volume.files().noteUploadFailure(remotePath, reason);
    const std::string text = Quovan::fillText(
        lastTry ? PX_TR("The session ended before %s was uploaded; the change is kept")
                : PX_TR("The session ended before %s was uploaded; the change is kept and sent after the next sign-in"),
        {remotePath});
    log().error("sendCopy " + text + " (" + shortReason(error) + ")");
    if (repeat && quietRepeat) return;
    volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    return;
  }
  const std::string reason = shortReason(error);
  const bool repeat = volume.files().noteUploadFailure(remotePath, reason);
  const std::string text = Quovan::fillText(
      lastTry ? PX_TR("Upload of %s failed: %s") : PX_TR("Upload of %s failed: %s; it will be retried"), {remotePath, reason});
  log().error("sendCopy " + text);
  if (repeat && quietRepeat) return;
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

// The user is told that the file this client had from the server is gone
// there (someone else removed or renamed it), and that the change goes to
// its place again. Told once: a retry after a failed upload says only that
// it failed.
void tellRemoved(Volume& volume, const SendTarget& target) {
  const std::string text = Quovan::fillText(PX_TR("%s was removed or renamed on the server by someone else; your "
                                                  "unsent version goes to its place again"),
                                            {target.remotePath});
  log().warning("sendCopy " + text);
  if (!volume.files().noteToldRemoved(target.remotePath)) return;
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

// The server has no file at the target's path. When this client had the
// file from the server (its copy's base is known), someone else removed or
// renamed it there; a folder on its way may be gone too. Neither is made
// again silently: the user is told (of a folder first; of the file only once
// the change stands at the name, `removedFile`: another client's save moves
// the file aside for a moment, and this change then lands beside it), then
// the missing folders are created again (from the top down) and the change
// goes to its path, where nothing of anyone's is replaced. A file never on
// the server goes up as it is. False (error set) when the server could not
// say or refused.
bool prepareAbsentTarget(Volume& volume, const SendTarget& target, bool& removedFile, std::string& error) {
  removedFile = false;
  auto connector = volume.connector();
  if (!connector) {
    error = std::string("Failed: ") + PX_TR("No Authentication to Upload File");
    return false;
  }
  std::vector<std::string> missing;  // nearest the top first
  for (std::string folder = target.remoteParent; !folder.empty() && folder != "/"; folder = parentOf(folder)) {
    const auto state = connector->remotePathState(folder);
    if (state == Quovan::QuovanConnector::PathState::Failed) {
      error = Quovan::fillText(PX_TR("the server could not say whether %s exists"), {folder});
      return false;
    }
    if (state == Quovan::QuovanConnector::PathState::Exists) break;
    if (parentOf(folder).empty()) {
      error = Quovan::fillText(PX_TR("the server has no folder %s"), {folder});
      return false;
    }
    missing.insert(missing.begin(), folder);
  }
  if (missing.empty()) {
    removedFile = volume.gate().base(target.cachePath).known();
    return true;
  }
  const std::string text = Quovan::fillText(PX_TR("The folder %s was removed or renamed on the server by someone "
                                                  "else; it is created again for your unsent version of %s"),
                                            {missing.front(), target.remotePath});
  log().warning("sendCopy " + text);
  volume.files().noteToldRemoved(target.remotePath);
  volume.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  for (const std::string& folder : missing) {
    if (!volume.gate().makeFolder(parentOf(folder), lastComponent(folder)) &&
        connector->remotePathState(folder) != Quovan::QuovanConnector::PathState::Exists) {
      error = "the folder " + folder + " could not be created again";
      return false;
    }
  }
  // The listings above learn the folders made again at their next look.
  if (!missing.empty()) volume.expireListings();
  return true;
}

// The longest name (in bytes) a folder entry may have, here and on the server.
constexpr size_t NAME_BYTES = 255;

// The conflict names tried for one file in one minute (each minute has its
// own: the name carries it).
constexpr int CONFLICT_NAMES_PER_MINUTE = 20;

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

// The gate's verdict for an upload of the copy at `target.cachePath`: the
// version it may replace is the one the gate's rule gives (its base; for a
// copy whose base is not known, what the copy holds). Over this client's own
// fresh create the check after the upload's flight is the one that counts.
Verdict checkServerSide(Volume& volume, const SendTarget& target) {
  const bool knownBase = volume.gate().base(target.cachePath).known();
  const Verdict verdict =
      volume.gate().checkUpload(target.remotePath, target.cachePath, volume.gate().replaceable(target.cachePath, {}));
  // The version the change was made on is not known (a change recorded by
  // an older client, a create that found another client's file): only a
  // server file that holds what the copy holds already may be replaced.
  if (!knownBase && (verdict.side() == ServerSide::Unchanged || verdict.side() == ServerSide::Changed))
    log().information("sendCopy The version " + target.remotePath + " was changed from is not known; the server's " +
                      (verdict.side() == ServerSide::Unchanged ? "matches the copy" : "differs and is kept"));
  return verdict;
}

}  // namespace

std::string conflictNameOf(const std::string& name, const std::string& stamp, int attempt) {
  return conflictName(name, stamp, attempt);
}

SendResult sendCopy(Volume& volume, const SendTarget& target, bool quietRepeat) {
  // Writes journal and mark a copy under its path lock (Write, Truncate):
  // taking that lock to read the generation and again to clear the marks
  // keeps a write from falling between the two, so a write is either in the
  // generation read here or it keeps the copy marked and journaled.
  auto uploadGuard = volume.uploadLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
  uint64_t generation = 0;
  {
    auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
    const bool journaled = volume.journal().contains(target.cachePath);
    const FileStateTable::Marks marks = volume.files().marksOf(target.volumePath, target.cachePath);
    if (!marks.unsent && !marks.marked && !journaled) return SendResult::Nothing;
    generation = marks.generation;
  }

  // The copy stays the only place of these bytes while it cannot be sent: on
  // the disk with them, not only in the system's buffers.
  const auto keepOnDisk = [&] {
    const int fd = openCopy(target.cachePath, O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  };

  // Only a regular file of the cache is sent. Anything else in the copy's
  // place (a link to a file elsewhere, a folder, a fifo) was not written
  // through the volume: it is left alone, logged, and no longer taken for an
  // unsent change.
  {
    const int fd = openCopyToSend(target.cachePath);
    if (fd >= 0) {
      ::close(fd);
    } else if (fd == -ELOOP || fd == -EINVAL || fd == -EXDEV) {
      log().error("sendCopy Not sending " + target.remotePath + ": its copy " + target.cachePath +
                  " is not a regular file of the cache (" + std::strerror(-fd) + "); it is no longer kept as unsent");
      auto cacheGuard = volume.cacheLocks().lock(target.cachePath);
      // Gave up waiting: the next send looks again.
      if (!cacheGuard.held()) return SendResult::Superseded;
      PxVolume::forgetFileState(volume, target.volumePath, target.cachePath, target.remotePath);
      return SendResult::Nothing;
    }
  }

  // A write that came in since the generation above was read: the content
  // being sent is not the newest, and the next upload sends that.
  const auto writtenSince = [&] {
    auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
    const FileStateTable::Marks marks = volume.files().marksOf(target.volumePath, target.cachePath);
    return marks.unsent && marks.generation != generation;
  };
  // The copy still holds an unsent change at this path. A rename or removal
  // waits for an upload that runs (the upload lock), but one that came
  // between the marks read above and this upload's first byte moved or
  // dropped them: the change is no longer this name's, and sending it would
  // bring the name back on the server. The caller holds the path lock.
  bool movedAway = false;
  const auto stillHere = [&] {
    const bool journaled = volume.journal().contains(target.cachePath);
    const FileStateTable::Marks marks = volume.files().marksOf(target.volumePath, target.cachePath);
    movedAway = !journaled && !marks.unsent && !marks.marked;
    return !movedAway;
  };
  const auto goneMeanwhile = [&] {
    log().information("sendCopy " + target.remotePath + " was renamed or removed before its upload; not sending it");
    return SendResult::Nothing;
  };
  // The gate records the version about to be sent as the journal entry's
  // last attempt before its first byte goes out, so that after a lost answer
  // or a kill the server's file is known as this client's own. Under the
  // copy's path lock: a rename that moved the entry meanwhile is not undone,
  // and the upload does not start.
  UploadGate::Upload upload;
  upload.remoteFolder = target.remoteParent;
  upload.localFile = target.cachePath;
  upload.serverName = lastComponent(target.remotePath);
  upload.change = target.cachePath;
  upload.mayStart = stillHere;
  // A failed upload: no failure when a write came in meanwhile (it failed
  // because the file changed under it, or its content was old anyway).
  const auto failed = [&](const std::string& reason) {
    keepOnDisk();
    if (writtenSince()) {
      log().information("sendCopy " + target.remotePath + " was written during its upload (" + shortReason(reason) +
                        "); the next upload sends it");
      return SendResult::Superseded;
    }
    reportUploadFailure(volume, target.remotePath, reason, quietRepeat, target.lastTry);
    return SendResult::Failed;
  };

  Verdict verdict = checkServerSide(volume, target);
  bool removedFile = false;
  std::string error, conflictPath;
  ServerVersion sent, server;
  for (int pass = 0;; ++pass) {
    const ServerSide side = verdict.side();
    server = verdict.server();
    {
      // A name renamed away or removed meanwhile is neither made again nor
      // given a conflict copy.
      auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
      if (!stillHere()) return goneMeanwhile();
    }
    if (side == ServerSide::Unknown) return failed("the server could not say whether its file changed");
    if (side == ServerSide::Absent && !prepareAbsentTarget(volume, target, removedFile, error)) return failed(error);
    if (side == ServerSide::Changed) {
      log().information("sendCopy " + target.remotePath + " changed on the server since this copy was made (" +
                        std::to_string(server.size) + " bytes, time " + std::to_string(server.mtime) +
                        "); the change goes beside it");
      conflictPath = uploadConflictCopy(volume, target, target.cachePath, false, error);
      if (conflictPath.empty()) return failed(error);
      break;
    }
    const UploadGate::Outcome outcome = volume.gate().upload(upload, verdict, sent, error);
    if ((outcome == UploadGate::Outcome::Changed ||
         (outcome == UploadGate::Outcome::Taken && side == ServerSide::Absent)) &&
        pass < 5) {
      // Another client saved the file while this upload was on its way
      // (nothing was replaced), or at the name while it stood empty (a file
      // found absent, or moved aside for a moment by another client's
      // save): the change is judged again against what the server holds now.
      error.clear();
      verdict = checkServerSide(volume, target);
      continue;
    }
    if (outcome != UploadGate::Outcome::Sent) {
      if (movedAway) return goneMeanwhile();
      return failed(error);
    }
    if (side == ServerSide::Absent && removedFile) tellRemoved(volume, target);
    log().information("sendCopy File " + target.remotePath + " uploaded");
    // The folder's listing learns the one entry from what was sent; listing
    // the whole folder again after every upload made many small saves cost a
    // listing of an ever larger folder each.
    const std::string nfc = Quovan::Util::toNFC(target.volumePath);
    volume.noteUploadedEntry(target.localParent, nfc.substr(nfc.rfind('/') + 1), target.remotePath, sent);
    break;
  }

  bool cleared = false, wasFailed = false, dropped = false;
  {
    auto cacheGuard = volume.cacheLocks().lock(target.cachePath, PathLockTable::Wait::ToTheEnd);
    // What the server holds now is the version further changes are made
    // on, set in the same step. After a conflict the copy keeps its old
    // base: it is stale, and a later change from it goes beside the server's
    // file again.
    cleared = volume.files().clearMarksIfGeneration(target.volumePath, target.cachePath, target.remotePath,
                                                    generation, wasFailed, volume.gate(),
                                                    conflictPath.empty() ? &sent : nullptr);
    if (cleared) {
      // When the record cannot be dropped it stays, and the copy is sent
      // once more later: more than needed, but nothing is lost.
      if (!volume.journal().remove(target.cachePath))
        log().error("sendCopy The journal still names " + target.remotePath + " after its upload");
    } else if (conflictPath.empty()) {
      // Still unsent: its journal entry now names the version just sent.
      UnsentEntry entry;
      if (volume.journal().lookup(target.cachePath, entry)) {
        entry.baseSize = sent.size;
        entry.baseMtime = sent.mtime;
        if (!volume.journal().add(entry))
          log().error("sendCopy Cannot record the new base of " + target.remotePath);
      }
    }
    if (conflictPath.empty()) {
      // The server's version is recorded under the same lock that unmarks the
      // copy: an open between the two took the copy for stale against the
      // version from before the upload and downloaded it again.
      log().trace("sendCopy Updating size for " + target.remotePath + " : " + std::to_string(sent.size));
      volume.files().storeServerVersion(target.remotePath, sent);
    } else {
      dropped = keepServerVersion(volume, target, server, cleared);
    }
  }
  if (!conflictPath.empty()) reportConflict(volume, target.remotePath, conflictPath, dropped);
  if (!cleared) {
    log().information("sendCopy File " + target.remotePath + " was written during its upload; it stays marked");
    return SendResult::SentButWritten;
  }
  if (wasFailed)
    volume.insertActivityMessage(Quovan::fillText(PX_TR("Upload of %s succeeded"), {target.remotePath}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return SendResult::Sent;
}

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
    volume.files().storeServerVersion(remotePath, sent);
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
    if (!volume.files().holdsUnsentWrites(cachePath) && !volume.journal().contains(cachePath)) {
      const Verdict own = volume.gate().check(entry.conflictPath, std::string(),
                                              ServerVersion{entry.conflictSize, entry.conflictMtime});
      if (own.side() == ServerSide::Unchanged) {
        log().information("uploadConflictCopy " + entry.conflictPath + " is this change's own conflict copy; it is "
                          "replaced by the change as it is now");
        bool taken = false;
        if (send(name, own, error, taken)) return entry.conflictPath;
        // Someone else's file stands there now: the change goes beside
        // under a new name, as any conflict copy.
        if (!taken) return std::string();
        error.clear();
      }
    }
  }
  return placeBeside(
      volume, target, [&](const std::string& name, std::string& failure, bool& taken) {
        return send(name, UploadGate::newName(remoteFolder + "/" + name), failure, taken);
      },
      error);
}

std::string placeBeside(Volume& volume, const SendTarget& target,
                        const std::function<bool(const std::string& name, std::string& error, bool& taken)>& put,
                        std::string& error) {
  char stamp[32] = {0};
  const std::time_t now = static_cast<std::time_t>(wallClockNow());
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
  auto connector = volume.connector();
  if (!connector) {
    error = std::string("Failed: ") + PX_TR("No Authentication to Upload File");
    return std::string();
  }
  // A conflict copy is a name this client makes: spelled in NFC, like its cache copy.
  const std::string remoteName = Quovan::Util::toNFC(lastComponent(target.remotePath));
  const std::string remoteFolder = target.remoteParent == "/" ? std::string() : target.remoteParent;
  struct stat st;
  for (int attempt = 1; attempt <= CONFLICT_NAMES_PER_MINUTE; ++attempt) {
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
  // Every caller keeps the change where it is (its copy and journal entry,
  // or the name it had) and tries again later, when the minute's names
  // give way to the next minute's.
  error = PX_TR("all names for a copy beside it are taken this minute; your version is kept on this computer for the "
                "next try");
  return std::string();
}

bool keepServerVersion(Volume& volume, const SendTarget& target, const ServerVersion& server,
                       bool mayDrop) {
  volume.files().storeServerVersion(target.remotePath, server);
  const std::string nfc = Quovan::Util::toNFC(target.volumePath);
  const std::string name = nfc.substr(nfc.rfind('/') + 1);
  volume.noteUploadedEntry(target.localParent, name, target.remotePath, server);
  // The change is safe on the server: the stale copy goes when nothing holds
  // it open, so the name shows the server's version at once; otherwise the
  // next open replaces it.
  const int32_t open = volume.files().openCount(target.volumePath);
  const bool dropped = mayDrop && open <= 0 && ::unlink(target.cachePath.c_str()) == 0;
  // The kernel may still hold the dropped copy's size: the next handles
  // bypass it (see Open).
  if (dropped) volume.files().noteRefreshed(target.cachePath);
  return dropped;
}

namespace {

// A file removed here whose server version someone else saved after this
// client read it: that version moves beside the name under a conflict name
// of the document (a backup's trailing "~" dropped), never over anything.
// The server path it now has; empty (error set) when it could not move.
std::string keepBeside(Volume& volume, const PxPath& entry, std::string& error) {
  auto connector = volume.connector();
  if (!connector) {
    error = "No Authentication";
    return std::string();
  }
  const std::string source = entry.getRemotePath();
  std::string document = entry.getRemoteName();
  while (document.size() > 1 && document.back() == '~') document.pop_back();
  SendTarget beside;
  beside.localParent = entry.getLocalParent();
  beside.remoteParent = entry.getRemoteParent();
  beside.volumePath = entry.getLocalParent() + "/" + document;
  beside.cachePath = parentOf(entry.getCachePath()) + "/" + document;
  beside.remotePath = (beside.remoteParent == "/" ? std::string() : beside.remoteParent) + "/" + document;
  const std::string folder = beside.remoteParent == "/" ? std::string() : beside.remoteParent;
  return placeBeside(
      volume, beside,
      [&](const std::string& name, std::string& failure, bool& taken) {
        const std::string to = folder + "/" + name;
        if (volume.gate().move(source, to, UploadGate::newName(to), failure)) return true;
        taken = connector->remotePathState(to) == Quovan::QuovanConnector::PathState::Exists;
        return false;
      },
      error);
}

}  // namespace

int removeServerFile(Volume& volume, const PxPath& entry, std::string& kept) {
  const std::string cachePath = entry.getCachePath();
  const std::string remotePath = entry.getRemotePath();
  // Only the version this client may replace is deleted: the one it read,
  // else the one the folder's listing showed for a name it never read.
  ServerVersion shown;
  volume.getListedVersion(entry.getLocalParent(), entry.getLocalName(), shown);
  const Verdict verdict = volume.gate().check(remotePath, cachePath, volume.gate().replaceable(cachePath, shown));
  std::string error;
  switch (verdict.side()) {
    case ServerSide::Unknown:
      log().error("Unlink Cannot tell which version of " + remotePath + " the server holds");
      return -EIO;
    case ServerSide::Changed:
      log().information("Unlink " + remotePath + " changed on the server since this client read it (" +
                        std::to_string(verdict.server().size) + " bytes, time " +
                        std::to_string(verdict.server().mtime) + "); it is kept beside the name");
      kept = keepBeside(volume, entry, error);
      if (kept.empty()) {
        log().error("Unlink Cannot keep " + remotePath + " beside its name: " + error);
        return -EIO;
      }
      break;
    case ServerSide::Absent:
      log().information("Unlink " + remotePath + " is not on the server; removing the local copy");
      break;
    case ServerSide::Unchanged:
      switch (volume.gate().remove(verdict, error)) {
        case UploadGate::Removal::Removed:
        case UploadGate::Removal::NotEmpty:
          break;
        case UploadGate::Removal::Refused:
          log().error("Unlink Server refused deleting " + remotePath + " : " + error);
          return -EACCES;
        case UploadGate::Removal::Failed:
          log().error("Unlink No answer from the server deleting " + remotePath);
          return -EIO;
      }
      break;
  }
  return 0;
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
