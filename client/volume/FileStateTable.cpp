// The volume's state per cache copy and per file (FileStateTable.h): each
// method one step under the table's own lock.
#include "client/volume/FileStateTable.h"

#include "client/volume/UploadGate.h"

#include <sys/stat.h>

#include <iterator>

namespace PxVolume {

namespace {

// `key` is `base` itself or lies below it.
bool atOrBelow(const std::string& key, const std::string& base) {
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 &&
                         key[base.size()] == '/');
}

// Moves the keys at and below `from` to the same place below `to`.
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

// Erases the keys at and below `base`.
template <typename Map>
void dropKeys(Map& map, const std::string& base) {
  for (auto it = map.begin(); it != map.end();) it = atOrBelow(it->first, base) ? map.erase(it) : std::next(it);
}

void dropSetKeys(std::set<std::string>& set, const std::string& base) {
  for (auto it = set.begin(); it != set.end();) it = atOrBelow(*it, base) ? set.erase(it) : std::next(it);
}

}  // namespace

// ---- the marks of unsent writes ------------------------------------------------------

void FileStateTable::markWritten(const std::string& volumePath, const std::string& cachePath) {
  Platform::MutexLock lock(mutex);
  modified.insert(volumePath);
  // The first write into a clean copy starts a new change (to be announced).
  if (++unsentWrites[cachePath] == 1) announcedUploads.erase(cachePath);
}

void FileStateTable::markJournaled(const std::string& volumePath, const std::string& cachePath) {
  Platform::MutexLock lock(mutex);
  unsentWrites[cachePath] = 1;
  if (!volumePath.empty()) modified.insert(volumePath);
}

bool FileStateTable::holdsUnsentWrites(const std::string& cachePath, bool orBelow) const {
  Platform::MutexLock lock(mutex);
  if (unsentWrites.count(cachePath) != 0) return true;
  if (!orBelow) return false;
  const std::string below = cachePath + "/";
  auto it = unsentWrites.lower_bound(below);
  return it != unsentWrites.end() && it->first.compare(0, below.size(), below) == 0;
}

bool FileStateTable::markedForUpload(const std::string& volumePath) const {
  Platform::MutexLock lock(mutex);
  return modified.count(volumePath) != 0;
}

bool FileStateTable::holdsNoUnsentChange() const {
  Platform::MutexLock lock(mutex);
  return unsentWrites.empty() && modified.empty();
}

FileStateTable::Marks FileStateTable::marksOf(const std::string& volumePath, const std::string& cachePath) const {
  Marks marks;
  Platform::MutexLock lock(mutex);
  auto it = unsentWrites.find(cachePath);
  if (it != unsentWrites.end()) {
    marks.unsent = true;
    marks.generation = it->second;
  }
  marks.marked = modified.count(volumePath) != 0;
  marks.anyMarked = !modified.empty();
  return marks;
}

bool FileStateTable::clearMarksIfGeneration(const std::string& volumePath, const std::string& cachePath,
                                            const std::string& remotePath, uint64_t generation, bool& wasFailed,
                                            UploadGate& gate, const ServerVersion* sent) {
  bool cleared = false;
  wasFailed = false;
  Platform::MutexLock lock(mutex);
  auto it = unsentWrites.find(cachePath);
  if (it == unsentWrites.end() || it->second == generation) {
    if (it != unsentWrites.end()) unsentWrites.erase(it);
    modified.erase(volumePath);
    announcedUploads.erase(cachePath);
    wasFailed = failedUploads.erase(remotePath) != 0;
    toldRemoved.erase(remotePath);
    cleared = true;
  }
  if (sent) gate.setBase(cachePath, *sent);
  return cleared;
}

void FileStateTable::clearMarks(const std::string& volumePath, const std::string& cachePath) {
  Platform::MutexLock lock(mutex);
  modified.erase(volumePath);
  unsentWrites.erase(cachePath);
}

void FileStateTable::dropUnsent(const std::string& volumePath, const std::string& cachePath,
                                const std::string& remotePath) {
  Platform::MutexLock lock(mutex);
  unsentWrites.erase(cachePath);
  modified.erase(volumePath);
  failedUploads.erase(remotePath);
}

void FileStateTable::dropAllUnsent() {
  Platform::MutexLock lock(mutex);
  unsentWrites.clear();
  modified.clear();
  failedUploads.clear();
}

std::map<std::string, bool> FileStateTable::unsentNamesBelow(const std::string& cacheFolder) const {
  std::map<std::string, bool> names;
  Platform::MutexLock lock(mutex);
  for (auto it = unsentWrites.lower_bound(cacheFolder);
       it != unsentWrites.end() && it->first.compare(0, cacheFolder.size(), cacheFolder) == 0; ++it) {
    const std::string rest = it->first.substr(cacheFolder.size());
    const size_t slash = rest.find('/');
    names.emplace(rest.substr(0, slash), slash == std::string::npos);
  }
  return names;
}

void FileStateTable::moveMarks(const std::string& oldVolume, const std::string& newVolume,
                               const std::string& oldCache, const std::string& newCache, UploadGate& gate) {
  Platform::MutexLock lock(mutex);
  // What stood at the new name is replaced.
  dropSetKeys(modified, newVolume);
  if (oldCache != newCache) {
    dropKeys(unsentWrites, newCache);
    dropKeys(announcedUploads, newCache);
  }
  moveSetKeys(modified, oldVolume, newVolume);
  if (oldCache != newCache) {
    moveKeys(unsentWrites, oldCache, newCache);
    moveKeys(announcedUploads, oldCache, newCache);
    gate.moveBases(oldCache, newCache);
    gate.moveHandles(oldCache, newCache);
  }
}

FileStateTable::SavedMarks FileStateTable::saveMarks(const std::string& volumePath, const std::string& cachePath,
                                                     UploadGate& gate) const {
  SavedMarks saved;
  Platform::MutexLock lock(mutex);
  saved.marked = modified.count(volumePath) != 0;
  auto it = unsentWrites.find(cachePath);
  if (it != unsentWrites.end()) {
    saved.unsent = true;
    saved.generation = it->second;
  }
  saved.hasBase = gate.knownBase(cachePath, saved.base);
  return saved;
}

void FileStateTable::restoreMarks(const std::string& volumePath, const std::string& cachePath,
                                  const SavedMarks& saved, UploadGate& gate) {
  Platform::MutexLock lock(mutex);
  if (saved.marked) modified.insert(volumePath);
  if (saved.unsent) unsentWrites[cachePath] = saved.generation;
  if (saved.hasBase) gate.setBase(cachePath, saved.base);
}

void FileStateTable::forgetEntry(const std::string& volumePath, const std::string& cachePath,
                                 const std::string& remotePath, UploadGate& gate) {
  {
    Platform::MutexLock lock(mutex);
    modified.erase(volumePath);
    unsentWrites.erase(cachePath);
    announcedUploads.erase(cachePath);
    failedUploads.erase(remotePath);
    toldRemoved.erase(remotePath);
    gate.forgetBase(cachePath);
    refreshedCopies.erase(cachePath);
  }
  Platform::MutexLock lock(sizeMutex);
  serverVersions.erase(remotePath);
}

void FileStateTable::moveEntryRecords(const std::string& oldVolume, const std::string& newVolume,
                                      const std::string& oldRemote, const std::string& newRemote,
                                      const std::string& oldCache, const std::string& newCache) {
  {
    Platform::MutexLock lock(mutex);
    // A lock held on the replaced target stays recorded, so it is still
    // given back at unmount.
    if (!newRemote.empty() && !oldRemote.empty() && oldRemote != newRemote)
      moveSetKeys(lockedFiles, oldRemote, newRemote);
    if (oldCache != newCache) {
      // Records of lock files move with the lock file; the documents they
      // lock move with the document.
      dropKeys(officeLockedFiles, newCache);
      moveKeys(officeLockedFiles, oldCache, newCache);
      if (!oldRemote.empty() && !newRemote.empty() && oldRemote != newRemote) {
        for (auto& record : officeLockedFiles)
          if (atOrBelow(record.second, oldRemote)) record.second = newRemote + record.second.substr(oldRemote.size());
      }
    }
  }
  Platform::MutexLock lock(sizeMutex);
  if (oldVolume != newVolume) {
    dropKeys(openCounts, newVolume);
    moveKeys(openCounts, oldVolume, newVolume);
  }
  if (!newRemote.empty() && oldRemote != newRemote) {
    dropKeys(serverVersions, newRemote);
    if (!oldRemote.empty()) moveKeys(serverVersions, oldRemote, newRemote);
  }
}

// ---- what the user was told ------------------------------------------------------------

bool FileStateTable::announceUpload(const std::string& cachePath) {
  Platform::MutexLock lock(mutex);
  auto it = unsentWrites.find(cachePath);
  const uint64_t generation = it == unsentWrites.end() ? 0 : it->second;
  auto announced = announcedUploads.find(cachePath);
  const bool told = generation != 0 && announced != announcedUploads.end() && announced->second == generation;
  if (generation != 0) announcedUploads[cachePath] = generation;
  return told;
}

bool FileStateTable::noteTooLarge(const std::string& remotePath, const std::string& limit) {
  Platform::MutexLock lock(mutex);
  return toldTooLarge.insert(remotePath + '\n' + limit).second;
}

bool FileStateTable::noteToldRemoved(const std::string& remotePath) {
  Platform::MutexLock lock(mutex);
  return toldRemoved.insert(remotePath).second;
}

bool FileStateTable::noteUploadFailure(const std::string& remotePath, const std::string& reason) {
  Platform::MutexLock lock(mutex);
  auto it = failedUploads.find(remotePath);
  const bool repeat = it != failedUploads.end() && it->second == reason;
  failedUploads[remotePath] = reason;
  return repeat;
}

std::map<std::string, std::string> FileStateTable::uploadFailures() const {
  Platform::MutexLock lock(mutex);
  return failedUploads;
}

void FileStateTable::setUploadFailures(std::map<std::string, std::string> failed) {
  Platform::MutexLock lock(mutex);
  failedUploads = std::move(failed);
}

std::string FileStateTable::lastRecoveredFolder() const {
  Platform::MutexLock lock(mutex);
  return _lastRecoveredFolder;
}

void FileStateTable::setLastRecoveredFolder(const std::string& folder) {
  Platform::MutexLock lock(mutex);
  _lastRecoveredFolder = folder;
}

// ---- the copies the kernel's page cache may hold -------------------------------------------

bool FileStateTable::pagesStillValid(const std::string& cachePath, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  CopyIdentity seen;
  seen.device = static_cast<uint64_t>(st.st_dev);
  seen.inode = static_cast<uint64_t>(st.st_ino);
  seen.size = static_cast<int64_t>(st.st_size);
  seen.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Platform::MutexLock lock(mutex);
  CopyIdentity& known = pageCachedCopies[cachePath];
  const bool same = known == seen;
  known = seen;
  return same;
}

void FileStateTable::noteRefreshed(const std::string& cachePath) {
  Platform::MutexLock lock(mutex);
  refreshedCopies[cachePath] = std::chrono::steady_clock::now();
}

bool FileStateTable::refreshedLately(const std::string& cachePath) {
  const auto now = std::chrono::steady_clock::now();
  Platform::MutexLock lock(mutex);
  auto it = refreshedCopies.find(cachePath);
  if (it == refreshedCopies.end()) return false;
  // The kernel keeps attributes for the listings' freshness period (the
  // mount options), and a little longer may pass before it asks again.
  const bool lately = now - it->second < std::chrono::seconds(LISTING_FRESHNESS_SECONDS + 2);
  if (!lately) refreshedCopies.erase(it);
  return lately;
}

void FileStateTable::forgetRefreshed() {
  Platform::MutexLock lock(mutex);
  refreshedCopies.clear();
}

void FileStateTable::keepRefreshedOf(const std::set<std::string>& kept) {
  Platform::MutexLock lock(mutex);
  for (auto it = refreshedCopies.begin(); it != refreshedCopies.end();)
    it = kept.count(it->first) != 0 ? std::next(it) : refreshedCopies.erase(it);
}

// ---- locks on the server, hidden files, the last document opened ----------------------------

bool FileStateTable::holdsAutomaticLock(const std::string& remotePath) const {
  Platform::MutexLock lock(mutex);
  return lockedFiles.count(remotePath) != 0;
}

void FileStateTable::noteAutomaticLock(const std::string& remotePath) {
  Platform::MutexLock lock(mutex);
  lockedFiles.insert(remotePath);
}

bool FileStateTable::dropAutomaticLock(const std::string& remotePath) {
  Platform::MutexLock lock(mutex);
  if (lockedFiles.count(remotePath) == 0) return false;
  for (const auto& record : officeLockedFiles)
    if (record.second == remotePath) return false;  // the editor still holds the document
  lockedFiles.erase(remotePath);
  return true;
}

bool FileStateTable::holdsServerLock(const std::string& remotePath) const {
  Platform::MutexLock lock(mutex);
  if (lockedFiles.count(remotePath) != 0) return true;
  for (const auto& record : officeLockedFiles)
    if (record.second == remotePath) return true;
  return false;
}

void FileStateTable::noteOfficeLock(const std::string& lockCachePath, const std::string& document) {
  Platform::MutexLock lock(mutex);
  officeLockedFiles[lockCachePath] = document;
}

std::string FileStateTable::officeLockedDocument(const std::string& lockCachePath) const {
  Platform::MutexLock lock(mutex);
  auto record = officeLockedFiles.find(lockCachePath);
  return record == officeLockedFiles.end() ? std::string() : record->second;
}

bool FileStateTable::dropOfficeLock(const std::string& lockCachePath, const std::string& document) {
  Platform::MutexLock lock(mutex);
  auto record = officeLockedFiles.find(lockCachePath);
  if (record == officeLockedFiles.end()) return false;
  officeLockedFiles.erase(record);
  // Another lock file (or automatic locking) still holding the document
  // keeps the lock.
  for (const auto& other : officeLockedFiles)
    if (other.second == document) return false;
  return lockedFiles.count(document) == 0;
}

std::set<std::string> FileStateTable::takeAllServerLocks() {
  std::set<std::string> targets;
  Platform::MutexLock lock(mutex);
  targets.swap(lockedFiles);
  for (const auto& record : officeLockedFiles) targets.insert(record.second);
  officeLockedFiles.clear();
  return targets;
}

void FileStateTable::hide(const std::string& remotePath) {
  Platform::MutexLock lock(mutex);
  hiddenFiles.insert(remotePath);
}

bool FileStateTable::unhide(const std::string& remotePath) {
  Platform::MutexLock lock(mutex);
  return hiddenFiles.erase(remotePath) != 0;
}

bool FileStateTable::isHidden(const std::string& remotePath) const {
  Platform::MutexLock lock(mutex);
  return hiddenFiles.count(remotePath) != 0;
}

std::set<std::string> FileStateTable::hiddenPaths() const {
  Platform::MutexLock lock(mutex);
  return hiddenFiles;
}

void FileStateTable::noteOpenedDocx(const std::string& name) {
  Platform::MutexLock lock(mutex);
  _lastOpenedDocx = name;
}

std::string FileStateTable::lastOpenedDocx() const {
  Platform::MutexLock lock(mutex);
  return _lastOpenedDocx;
}

// ---- the server's versions and open counts ----------------------------------------------------

bool FileStateTable::serverVersion(const std::string& remotePath, ServerVersion& out) const {
  Platform::MutexLock lock(sizeMutex);
  auto it = serverVersions.find(remotePath);
  if (it == serverVersions.end()) return false;
  out = it->second;
  return true;
}

void FileStateTable::storeServerVersion(const std::string& remotePath, const ServerVersion& version) {
  Platform::MutexLock lock(sizeMutex);
  serverVersions[remotePath] = version;
}

void FileStateTable::forgetServerVersions() {
  Platform::MutexLock lock(sizeMutex);
  serverVersions.clear();
}

void FileStateTable::forgetVersionsOtherThan(const FolderListing& listing) {
  Platform::MutexLock lock(sizeMutex);
  for (const auto& named : listing.entries) {
    const ListedEntry& e = named.second;
    if (e.type != ListedEntry::Type::File) continue;
    auto kept = serverVersions.find(e.path);
    if (kept != serverVersions.end() && kept->second != e.version()) serverVersions.erase(kept);
  }
}

int32_t FileStateTable::noteOpened(const std::string& volumePath) {
  Platform::MutexLock lock(sizeMutex);
  return ++openCounts[volumePath];
}

void FileStateTable::noteReleased(const std::string& volumePath) {
  Platform::MutexLock lock(sizeMutex);
  auto it = openCounts.find(volumePath);
  if (it != openCounts.end()) --it->second;
}

int32_t FileStateTable::openCount(const std::string& volumePath) const {
  Platform::MutexLock lock(sizeMutex);
  auto it = openCounts.find(volumePath);
  return it == openCounts.end() ? 0 : it->second;
}

bool FileStateTable::isOpen(const std::string& volumePath, bool orBelow) const {
  Platform::MutexLock lock(sizeMutex);
  auto it = openCounts.find(volumePath);
  if (it != openCounts.end() && it->second > 0) return true;
  if (!orBelow) return false;
  const std::string inside = volumePath + "/";
  for (it = openCounts.lower_bound(inside);
       it != openCounts.end() && it->first.compare(0, inside.size(), inside) == 0; ++it)
    if (it->second > 0) return true;
  return false;
}

}  // namespace PxVolume
