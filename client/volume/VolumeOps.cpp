#include "client/volume/VolumeOps.h"

#include "client/model/CachePath.h"
#include "client/engine/UiEvents.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Event.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <iterator>
#include <utility>
#include <vector>

namespace Quovan {
namespace Util {

std::string getTimeStrFromTimestamp(int64_t seconds) {
  const Poco::Timestamp stamp = Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(seconds));
  const std::string text = Poco::DateTimeFormatter::format(stamp, Poco::DateTimeFormat::SORTABLE_FORMAT);
  std::string encoded;
  Poco::URI::encode(text, Quovan::URL_SPECIAL_CHARS, encoded);
  return encoded;
}

}  // namespace Util
}  // namespace Quovan

namespace PxVolume {

Poco::Logger& log() { return Poco::Logger::get("pxwendrix"); }

PxPath pathOf(const Pexoria& engine, const std::string& volumePath) { return engine.makePxPath(volumePath); }

bool hasBlankEdge(const std::string& name) {
  return !name.empty() && (name.front() == ' ' || name.back() == ' ');
}

std::string blankEdgeText(const std::string& path) {
  return "[" + path + "]: Leading or trailing spaces in path is not allowed !";
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool refreshFolder(Pexoria& engine, const std::string& localFolder, const std::string& remoteFolder) {
  std::string error;
  return engine.refreshListing(localFolder, remoteFolder, error);
}

int refusal(const PxPath& entry, const char* operation) {
  if (!entry.isValid()) return -EINVAL;
  if (!entry.isConfined()) {
    log().error(std::string(operation) + " Refused: the cache path " + entry.getCachePath() +
                " lies outside the cache root");
    return -EACCES;
  }
  return 0;
}

int makeCacheFolder(const std::string& folder) {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  // Above the cache root lies the application folder (shared with the
  // settings and logs); the root itself and everything below it are private.
  for (size_t pos = 0; pos != std::string::npos;) {
    const size_t next = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, next);
    if (!part.empty() && part != "/") {
      const bool inCache = (part + "/").compare(0, root.size(), root) == 0;
      if (::mkdir(part.c_str(), inCache ? 0700 : 0755) != 0 && errno != EEXIST) return -errno;
    }
    pos = next;
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int makeCacheParent(const std::string& cachePath) {
  const size_t slash = cachePath.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  return makeCacheFolder(cachePath.substr(0, slash));
}

mode_t reportedMode(mode_t diskMode) {
  const mode_t owner = (diskMode & S_IRWXU) >> 6;
  return (diskMode & S_IFMT) | (owner << 6) | (owner << 3) | owner;
}

int openCopy(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int journalWrite(Pexoria& engine, const PxPath& entry, const std::string& volumePath) {
  if (entry.isLocalOnly()) return 0;
  const std::string cachePath = entry.getCachePath();
  if (engine._journal->contains(cachePath)) return 0;
  UnsentEntry record{engine.getURL(), engine.getProfile(), entry.getRemotePath(), cachePath, volumePath};
  if (engine._journal->add(record)) return 0;
  log().error("Write Cannot record the unsent change of " + entry.getRemotePath() + "; refusing the write");
  return -EIO;
}

void noteWrite(Pexoria& engine, const std::string& volumePath, const std::string& cachePath) {
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  engine._modifiedFiles.insert(volumePath);
  ++engine._unsentWrites[cachePath];
}

bool holdsUnsentWrites(Pexoria& engine, const std::string& cachePath) {
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  return engine._unsentWrites.count(cachePath) != 0;
}

namespace {

// `key` is `base` itself or lies below it.
bool atOrBelow(const std::string& key, const std::string& base) {
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                         key[base.size()] == '/');
}

template <typename Map>
void moveKeys(Map& map, const std::string& from, const std::string& to) {
  std::vector<typename Map::value_type> moved;
  for (auto it = map.begin(); it != map.end();) {
    if (atOrBelow(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& entry : moved) map[entry.first] = entry.second;
}

}  // namespace

void moveFileState(Pexoria& engine, const std::string& oldVolume, const std::string& newVolume,
                   const std::string& oldCache, const std::string& newCache) {
  if (oldVolume == newVolume && oldCache == newCache) return;
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  // What stood at the new name is replaced.
  for (auto it = engine._modifiedFiles.begin(); it != engine._modifiedFiles.end();)
    it = atOrBelow(*it, newVolume) ? engine._modifiedFiles.erase(it) : std::next(it);
  if (oldCache != newCache) {
    for (auto it = engine._unsentWrites.begin(); it != engine._unsentWrites.end();)
      it = atOrBelow(it->first, newCache) ? engine._unsentWrites.erase(it) : std::next(it);
  }
  std::vector<std::string> marks;
  for (auto it = engine._modifiedFiles.begin(); it != engine._modifiedFiles.end();) {
    if (atOrBelow(*it, oldVolume)) {
      marks.push_back(newVolume + it->substr(oldVolume.size()));
      it = engine._modifiedFiles.erase(it);
    } else {
      ++it;
    }
  }
  engine._modifiedFiles.insert(marks.begin(), marks.end());
  if (oldCache != newCache) moveKeys(engine._unsentWrites, oldCache, newCache);
  engine._journal->move(oldCache, newCache, oldVolume, newVolume);
}

namespace {

template <typename Map>
void dropKeys(Map& map, const std::string& base) {
  for (auto it = map.begin(); it != map.end();) it = atOrBelow(it->first, base) ? map.erase(it) : std::next(it);
}

void moveSetKeys(std::set<std::string>& set, const std::string& from, const std::string& to) {
  std::vector<std::string> moved;
  for (auto it = set.begin(); it != set.end();) {
    if (atOrBelow(*it, from)) {
      moved.push_back(to + it->substr(from.size()));
      it = set.erase(it);
    } else {
      ++it;
    }
  }
  set.insert(moved.begin(), moved.end());
}

}  // namespace

void moveEntryState(Pexoria& engine, const std::string& oldVolume, const std::string& newVolume,
                    const std::string& oldRemote, const std::string& newRemote, const std::string& oldCache,
                    const std::string& newCache) {
  {
    Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
    // A lock held on the replaced target stays recorded, so it is still
    // given back at unmount.
    if (!newRemote.empty() && !oldRemote.empty() && oldRemote != newRemote)
      moveSetKeys(engine._lockedFiles, oldRemote, newRemote);
    if (oldCache != newCache) {
      // Records of lock files move with the lock file; the documents they
      // lock move with the document.
      dropKeys(engine._officeLockedFiles, newCache);
      moveKeys(engine._officeLockedFiles, oldCache, newCache);
      if (!oldRemote.empty() && !newRemote.empty() && oldRemote != newRemote) {
        for (auto& record : engine._officeLockedFiles)
          if (atOrBelow(record.second, oldRemote)) record.second = newRemote + record.second.substr(oldRemote.size());
      }
    }
  }
  Poco::FastMutex::ScopedLock lock(engine._sizeCacheMutex);
  if (oldVolume != newVolume) {
    dropKeys(engine._openCounts, newVolume);
    moveKeys(engine._openCounts, oldVolume, newVolume);
  }
  if (!newRemote.empty() && oldRemote != newRemote) {
    dropKeys(engine._sizeCache, newRemote);
    if (!oldRemote.empty()) moveKeys(engine._sizeCache, oldRemote, newRemote);
  }
}

FileState saveFileState(Pexoria& engine, const std::string& volumePath, const std::string& cachePath) {
  FileState state;
  state.journaled = engine._journal->lookup(cachePath, state.entry);
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  state.marked = engine._modifiedFiles.count(volumePath) != 0;
  auto it = engine._unsentWrites.find(cachePath);
  if (it != engine._unsentWrites.end()) {
    state.unsent = true;
    state.generation = it->second;
  }
  return state;
}

void restoreFileState(Pexoria& engine, const std::string& volumePath, const std::string& cachePath,
                      const FileState& state) {
  if (state.journaled) engine._journal->add(state.entry);
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  if (state.marked) engine._modifiedFiles.insert(volumePath);
  if (state.unsent) engine._unsentWrites[cachePath] = state.generation;
}

void forgetFileState(Pexoria& engine, const std::string& volumePath, const std::string& cachePath,
                     const std::string& remotePath) {
  {
    Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
    engine._modifiedFiles.erase(volumePath);
    engine._unsentWrites.erase(cachePath);
    engine._failedUploads.erase(remotePath);
  }
  engine._journal->remove(cachePath);
  Poco::FastMutex::ScopedLock lock(engine._sizeCacheMutex);
  engine._sizeCache.erase(remotePath);
}

void storeServerSize(Pexoria& engine, const std::string& remotePath, uint64_t size) {
  Poco::FastMutex::ScopedLock lock(engine._sizeCacheMutex);
  engine._sizeCache[remotePath] = size;
}

std::string uploadDateNow() { return Quovan::Util::getTimeStrFromTimestamp(static_cast<int64_t>(std::time(nullptr))); }

bool uploadLocalFile(Pexoria& engine, const std::string& remoteFolder, const std::string& localFile,
                     std::string& error) {
  auto connector = engine.connector();
  if (!connector) {
    error = "Failed: No Authentication to Upload File";
    return false;
  }
  if (fileSize(localFile) == 0) return connector->uploadFile(remoteFolder, localFile, error, "explorer", -1);
  Poco::Event cancel(true);  // nothing sets it
  return connector->chunkedUploadFile(remoteFolder, localFile, error, cancel, "explorer", UPLOAD_CHUNK_SIZE,
                                      uploadDateNow());
}

SendTarget sendTargetOf(const UnsentEntry& entry) {
  SendTarget target;
  target.volumePath = entry.volumePath;
  target.cachePath = entry.cachePath;
  target.remotePath = entry.remotePath;
  const size_t volumeSlash = entry.volumePath.rfind('/');
  target.localParent = volumeSlash == std::string::npos ? std::string() : entry.volumePath.substr(0, volumeSlash);
  if (target.localParent.empty()) target.localParent = "/";
  const size_t remoteSlash = entry.remotePath.rfind('/');
  target.remoteParent = remoteSlash == std::string::npos ? std::string() : entry.remotePath.substr(0, remoteSlash);
  if (target.remoteParent.empty()) target.remoteParent = "/";
  return target;
}

namespace {

// The connector's error text as a short reason on one line.
std::string shortReason(std::string text) {
  if (text.compare(0, 8, "Failed: ") == 0) text.erase(0, 8);
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (text.size() > 160) text = text.substr(0, 157) + "...";
  return text.empty() ? std::string("the server did not accept it") : text;
}

void reportUploadFailure(Pexoria& engine, const std::string& remotePath, const std::string& error,
                         bool quietRepeat) {
  const std::string reason = shortReason(error);
  bool repeat = false;
  {
    Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
    auto it = engine._failedUploads.find(remotePath);
    repeat = it != engine._failedUploads.end() && it->second == reason;
    engine._failedUploads[remotePath] = reason;
  }
  const std::string text = "Upload of " + remotePath + " failed: " + reason + "; it will be retried";
  log().error("sendCopy " + text);
  if (repeat && quietRepeat) return;
  engine.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
}

}  // namespace

int handleDescriptor(const struct fuse_file_info* fi) {
  return fi && fi->fh != 0 ? static_cast<int>(fi->fh - 1) : -1;
}

void setHandleDescriptor(struct fuse_file_info* fi, int fd) {
  if (fi) fi->fh = static_cast<uint64_t>(fd) + 1;
}

void closeHandleDescriptor(struct fuse_file_info* fi) {
  const int fd = handleDescriptor(fi);
  if (fd < 0) return;
  ::close(fd);
  fi->fh = 0;
}

bool pagesStillValid(Pexoria& engine, const std::string& cachePath, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  Pexoria::CopyIdentity seen;
  seen.device = static_cast<uint64_t>(st.st_dev);
  seen.inode = static_cast<uint64_t>(st.st_ino);
  seen.size = static_cast<int64_t>(st.st_size);
  seen.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  Pexoria::CopyIdentity& known = engine._pageCachedCopies[cachePath];
  const bool same = known == seen;
  known = seen;
  return same;
}

SendResult sendCopy(Pexoria& engine, const SendTarget& target, bool quietRepeat) {
  // Writes journal and mark a copy under its path lock (Write, Truncate):
  // taking that lock to read the generation and again to clear the marks
  // keeps a write from falling between the two, so a write is either in the
  // generation read here or it keeps the copy marked and journaled.
  auto uploadGuard = engine._uploadLocks.lock(target.cachePath);
  uint64_t generation = 0;
  {
    auto cacheGuard = engine._cacheLocks.lock(target.cachePath);
    const bool journaled = engine._journal->contains(target.cachePath);
    Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
    auto it = engine._unsentWrites.find(target.cachePath);
    const bool marked = engine._modifiedFiles.count(target.volumePath) != 0;
    if (it == engine._unsentWrites.end() && !marked && !journaled) return SendResult::Nothing;
    if (it != engine._unsentWrites.end()) generation = it->second;
  }

  std::string error;
  if (!uploadLocalFile(engine, target.remoteParent, target.cachePath, error)) {
    // The copy stays the only place of these bytes for a while: on the disk
    // with them, not only in the system's buffers.
    const int fd = openCopy(target.cachePath, O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    reportUploadFailure(engine, target.remotePath, error, quietRepeat);
    return SendResult::Failed;
  }
  log().information("sendCopy File " + target.remotePath + " uploaded");
  // The folder's listing learns the one entry from what was sent; listing
  // the whole folder again after every upload made many small saves cost a
  // listing of an ever larger folder each.
  {
    const std::string nfc = Quovan::Util::toNFC(target.volumePath);
    const int64_t sent = fileSize(target.cachePath);
    engine.noteUploadedEntry(target.localParent, nfc.substr(nfc.rfind('/') + 1), target.remotePath,
                             sent < 0 ? 0 : sent);
  }

  bool cleared = false, wasFailed = false;
  {
    auto cacheGuard = engine._cacheLocks.lock(target.cachePath);
    {
      Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
      auto it = engine._unsentWrites.find(target.cachePath);
      if (it == engine._unsentWrites.end() || it->second == generation) {
        if (it != engine._unsentWrites.end()) engine._unsentWrites.erase(it);
        engine._modifiedFiles.erase(target.volumePath);
        wasFailed = engine._failedUploads.erase(target.remotePath) != 0;
        cleared = true;
      }
    }
    if (cleared) {
      engine._journal->remove(target.cachePath);
      // The server's size is recorded under the same lock that unmarks the
      // copy: an open between the two took the copy for stale against the
      // size from before the upload and downloaded it again.
      const int64_t size = fileSize(target.cachePath);
      if (size >= 0) {
        log().trace("sendCopy Updating size for " + target.remotePath + " : " + std::to_string(size));
        storeServerSize(engine, target.remotePath, static_cast<uint64_t>(size));
      }
    }
  }
  if (!cleared) {
    log().information("sendCopy File " + target.remotePath + " was written during its upload; it stays marked");
    return SendResult::SentButWritten;
  }
  if (wasFailed)
    engine.insertActivityMessage("Upload of " + target.remotePath + " succeeded", Quovan::ACTIVITY_TYPE_DEFAULT);
  return SendResult::Sent;
}

}  // namespace PxVolume
