#include "client/volume/VolumeOps.h"

#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Event.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <sys/stat.h>

#include <ctime>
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
  Quovan::RecordList entries, meta;
  std::string error;
  return engine.getFileList(localFolder, remoteFolder, entries, meta, error);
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
}

FileState saveFileState(Pexoria& engine, const std::string& volumePath, const std::string& cachePath) {
  Poco::FastMutex::ScopedLock lock(engine._fileStateMutex);
  FileState state;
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
  }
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

}  // namespace PxVolume
