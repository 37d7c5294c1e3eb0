// The volume's state per cache copy and per file (FileStateTable.h): each
// method one step under the table's own lock.
#include "client/volume/FileStateTable.h"

#include "client/model/PxPath.h"
#include "client/volume/UploadGate.h"

#include <sys/stat.h>

#include <iterator>

namespace PxVolume {

namespace {

using Quovan::Util::atOrBelow;

// Moves the keys at and below `from` to the same place below `to`.
template <typename Map>
void moveKeys(Map& map, const std::string& from, const std::string& to) {
  // The moved pairs are collected first and put back after the walk: a key inserted during the
  // walk could be met again further on and moved twice when `to` itself lies below `from`.
  std::vector<typename Map::value_type> moved;
  for (auto it = map.begin(); it != map.end();) {
    if (atOrBelow(it->first, from)) {
      // Only the leading part changes: with `from` "/a" and `to` "/b", "/a/x" becomes "/b/x", and
      // "/a" itself, whose rest is empty, becomes "/b".
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  // Assignment, not insert: a moved value replaces one that already stands under the new key.
  for (auto& entry : moved) map[entry.first] = entry.second;
}

// The same move for a set. Its elements cannot be changed in place, so each is erased and inserted
// anew; one whose new name is already there merges with it.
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
  // erase hands back the iterator after the erased element; the erased one must not be advanced
  // any more.
  for (auto it = map.begin(); it != map.end();) it = atOrBelow(it->first, base) ? map.erase(it) : std::next(it);
}

void dropSetKeys(std::set<std::string>& set, const std::string& base) {
  for (auto it = set.begin(); it != set.end();) it = atOrBelow(*it, base) ? set.erase(it) : std::next(it);
}

}  // namespace

// ---- the marks of unsent writes ------------------------------------------------------

void FileStateTable::markWritten(const std::string& volumePath, const std::string& cachePath) {
  // The number kept per cache copy is the generation of its change: 1 after the first write, one
  // more with each further write. An upload notes it through marksOf, and clearMarksIfGeneration
  // compares it afterwards to see whether a write came in between.
  Platform::MutexLock lock(_mutex);
  _modified.insert(volumePath);
  // The first write into a clean copy starts a new change (to be announced).
  if (++_unsentWrites[cachePath] == 1) _announcedUploads.erase(cachePath);
}

// Marks a change known from a record rather than from a write: the generation is set to 1 whatever
// stood there. Without a volume path only the cache copy is marked, so _unsentWrites can hold an
// entry that _modified does not.
void FileStateTable::markJournaled(const std::string& volumePath, const std::string& cachePath) {
  Platform::MutexLock lock(_mutex);
  _unsentWrites[cachePath] = 1;
  if (!volumePath.empty()) _modified.insert(volumePath);
}

// The presence of a key is what counts, not its number: cleared marks are erased, never set to
// zero.
bool FileStateTable::holdsUnsentWrites(const std::string& cachePath, bool orBelow) const {
  Platform::MutexLock lock(_mutex);
  if (_unsentWrites.count(cachePath) != 0) return true;
  if (!orBelow) return false;
  // The slash keeps siblings out: "/c/ab" begins with "/c/a" but not with "/c/a/". The map is
  // ordered, so the names below the folder stand together and the first key not less than the
  // prefix decides for all of them.
  const std::string below = cachePath + "/";
  auto it = _unsentWrites.lower_bound(below);
  return it != _unsentWrites.end() && it->first.compare(0, below.size(), below) == 0;
}

bool FileStateTable::markedForUpload(const std::string& volumePath) const {
  Platform::MutexLock lock(_mutex);
  return _modified.count(volumePath) != 0;
}

// Both collections are asked, as either can hold a mark alone (see markJournaled).
bool FileStateTable::holdsNoUnsentChange() const {
  Platform::MutexLock lock(_mutex);
  return _unsentWrites.empty() && _modified.empty();
}

// Everything is read under one lock, so that the generation and the marks belong to the same
// moment. anyMarked speaks of the whole volume, not of this file.
FileStateTable::Marks FileStateTable::marksOf(const std::string& volumePath, const std::string& cachePath) const {
  Marks marks;
  Platform::MutexLock lock(_mutex);
  auto it = _unsentWrites.find(cachePath);
  if (it != _unsentWrites.end()) {
    marks.unsent = true;
    marks.generation = it->second;
  }
  marks.marked = _modified.count(volumePath) != 0;
  marks.anyMarked = !_modified.empty();
  return marks;
}

// Clears the marks after an upload, unless the copy was written meanwhile: sent at generation 3
// and now at 4, everything stays marked and the answer is false. wasFailed tells whether a failure
// was on record for the file until now, and is false when nothing was cleared.
bool FileStateTable::clearMarksIfGeneration(const std::string& volumePath, const std::string& cachePath,
                                            const std::string& remotePath, uint64_t generation, bool& wasFailed,
                                            UploadGate& gate, const ServerVersion* sent) {
  bool cleared = false;
  wasFailed = false;
  Platform::MutexLock lock(_mutex);
  auto it = _unsentWrites.find(cachePath);
  // A copy without an unsent mark counts as a match: no newer write is on record, so what else is
  // noted of the file can go.
  if (it == _unsentWrites.end() || it->second == generation) {
    if (it != _unsentWrites.end()) _unsentWrites.erase(it);
    _modified.erase(volumePath);
    _announcedUploads.erase(cachePath);
    wasFailed = _failedUploads.erase(remotePath) != 0;
    _toldRemoved.erase(remotePath);
    cleared = true;
  }
  // The base moves to the sent version even when a newer write kept the marks, because that
  // write's own upload then follows the version just sent. The gate is called with _mutex held,
  // here and in the methods below that take it, so gate code must not wait for this lock while
  // holding one these calls need.
  if (sent) gate.setBase(cachePath, *sent);
  return cleared;
}

// Clears without asking for the generation, so a write made meanwhile loses its mark too. A
// recorded failure stays, unlike in dropUnsent.
void FileStateTable::clearMarks(const std::string& volumePath, const std::string& cachePath) {
  Platform::MutexLock lock(_mutex);
  _modified.erase(volumePath);
  _unsentWrites.erase(cachePath);
}

// As clearMarks, and the recorded failure goes as well. An announcement may stay behind;
// markWritten erases it when the next change begins.
void FileStateTable::dropUnsent(const std::string& volumePath, const std::string& cachePath,
                                const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  _unsentWrites.erase(cachePath);
  _modified.erase(volumePath);
  _failedUploads.erase(remotePath);
}

void FileStateTable::dropAllUnsent() {
  Platform::MutexLock lock(_mutex);
  _unsentWrites.clear();
  _modified.clear();
  _failedUploads.clear();
}

// cacheFolder must end with a slash, since the name is read from just behind it. For "/c/d/", the
// copy "/c/d/a.txt" gives "a.txt" with true (the entry itself is unsent), and "/c/d/sub/b" gives
// "sub" with false (something below it is).
std::map<std::string, bool> FileStateTable::unsentNamesBelow(const std::string& cacheFolder) const {
  std::map<std::string, bool> names;
  Platform::MutexLock lock(_mutex);
  for (auto it = _unsentWrites.lower_bound(cacheFolder);
       it != _unsentWrites.end() && it->first.compare(0, cacheFolder.size(), cacheFolder) == 0; ++it) {
    const std::string rest = it->first.substr(cacheFolder.size());
    const size_t slash = rest.find('/');
    // emplace keeps the first answer for a name, so several unsent copies below one subfolder
    // yield one entry. Without a slash, substr takes the whole rest.
    names.emplace(rest.substr(0, slash), slash == std::string::npos);
  }
  return names;
}

void FileStateTable::moveMarks(const std::string& oldVolume, const std::string& newVolume,
                               const std::string& oldCache, const std::string& newCache, UploadGate& gate) {
  Platform::MutexLock lock(_mutex);
  // What stood at the new name is replaced.
  dropSetKeys(_modified, newVolume);
  // With the same cache path on both sides, dropping the target's keys would erase the entry's own
  // generations. The drop comes before the move, which would otherwise be undone by it.
  if (oldCache != newCache) {
    dropKeys(_unsentWrites, newCache);
    dropKeys(_announcedUploads, newCache);
  }
  moveSetKeys(_modified, oldVolume, newVolume);
  if (oldCache != newCache) {
    moveKeys(_unsentWrites, oldCache, newCache);
    moveKeys(_announcedUploads, oldCache, newCache);
    // The gate's bases and handles follow under the same lock, so that a method here that takes
    // _mutex does not meet marks at the new path with a base still at the old one.
    gate.moveBases(oldCache, newCache);
    gate.moveHandles(oldCache, newCache);
  }
}

// Takes what restoreMarks needs to undo a change. The generation is saved as a number, so that an
// upload which noted it before still matches after the marks are put back.
FileStateTable::SavedMarks FileStateTable::saveMarks(const std::string& volumePath, const std::string& cachePath,
                                                     UploadGate& gate) const {
  SavedMarks saved;
  Platform::MutexLock lock(_mutex);
  saved.marked = _modified.count(volumePath) != 0;
  auto it = _unsentWrites.find(cachePath);
  if (it != _unsentWrites.end()) {
    saved.unsent = true;
    saved.generation = it->second;
  }
  saved.hasBase = gate.knownBase(cachePath, saved.base);
  return saved;
}

// Only adds or overwrites: a mark that was absent when saved is not removed here.
void FileStateTable::restoreMarks(const std::string& volumePath, const std::string& cachePath,
                                  const SavedMarks& saved, UploadGate& gate) {
  Platform::MutexLock lock(_mutex);
  if (saved.marked) _modified.insert(volumePath);
  if (saved.unsent) _unsentWrites[cachePath] = saved.generation;
  if (saved.hasBase) gate.setBase(cachePath, saved.base);
}

void FileStateTable::forgetEntry(const std::string& volumePath, const std::string& cachePath,
                                 const std::string& remotePath, UploadGate& gate) {
  {
    // The inner block gives _mutex back before _sizeMutex is taken. The two are not held together,
    // so no order between them has to be kept; in exchange, another thread may see the marks gone
    // while the server version is still there.
    Platform::MutexLock lock(_mutex);
    _modified.erase(volumePath);
    _unsentWrites.erase(cachePath);
    _announcedUploads.erase(cachePath);
    _failedUploads.erase(remotePath);
    _toldRemoved.erase(remotePath);
    gate.forgetBase(cachePath);
    _refreshedCopies.erase(cachePath);
  }
  Platform::MutexLock lock(_sizeMutex);
  _serverVersions.erase(remotePath);
}

void FileStateTable::moveEntryRecords(const std::string& oldVolume, const std::string& newVolume,
                                      const std::string& oldRemote, const std::string& newRemote,
                                      const std::string& oldCache, const std::string& newCache) {
  {
    // As in forgetEntry, the two locks are taken one after the other, never nested.
    Platform::MutexLock lock(_mutex);
    // A lock held on the replaced target stays recorded, so it is still
    // given back at unmount.
    if (!newRemote.empty() && !oldRemote.empty() && oldRemote != newRemote)
      moveSetKeys(_lockedFiles, oldRemote, newRemote);
    if (oldCache != newCache) {
      // Records of lock files move with the lock file; the documents they
      // lock move with the document.
      dropKeys(_officeLockedFiles, newCache);
      // The keys are the cache paths of lock files, the values the remote paths of the documents
      // they lock, so a rename has to be applied to each side separately.
      moveKeys(_officeLockedFiles, oldCache, newCache);
      if (!oldRemote.empty() && !newRemote.empty() && oldRemote != newRemote) {
        // All records are looked at, since a document may move while its lock file's key does not
        // match. With "/r/old" renamed to "/r/new", the value "/r/old/a.docx" becomes
        // "/r/new/a.docx".
        for (auto& record : _officeLockedFiles)
          if (atOrBelow(record.second, oldRemote)) record.second = newRemote + record.second.substr(oldRemote.size());
      }
    }
  }
  Platform::MutexLock lock(_sizeMutex);
  // The counts go with the path, so that a handle opened under the old name is counted down under
  // the new one.
  if (oldVolume != newVolume) {
    dropKeys(_openCounts, newVolume);
    moveKeys(_openCounts, oldVolume, newVolume);
  }
  // What was known of the replaced target no longer holds, even when there is no old remote path
  // to move a version from.
  if (!newRemote.empty() && oldRemote != newRemote) {
    dropKeys(_serverVersions, newRemote);
    if (!oldRemote.empty()) moveKeys(_serverVersions, oldRemote, newRemote);
  }
}

// ---- what the user was told ------------------------------------------------------------

bool FileStateTable::announceUpload(const std::string& cachePath) {
  // Answers true when this very generation was announced before. At generation 3 the first call
  // gives false and the second true; after another write (4) it is false again. Numbering restarts
  // at 1 once the marks are cleared, which is why markWritten drops the old announcement.
  Platform::MutexLock lock(_mutex);
  auto it = _unsentWrites.find(cachePath);
  // 0 stands for a copy with no unsent write: it is neither recorded nor ever taken as told.
  const uint64_t generation = it == _unsentWrites.end() ? 0 : it->second;
  auto announced = _announcedUploads.find(cachePath);
  const bool told = generation != 0 && announced != _announcedUploads.end() && announced->second == generation;
  if (generation != 0) _announcedUploads[cachePath] = generation;
  return told;
}

// True the first time only. The limit is part of the key, so the same file is reported again once
// the limit differs.
bool FileStateTable::noteTooLarge(const std::string& remotePath, const std::string& limit) {
  Platform::MutexLock lock(_mutex);
  return _toldTooLarge.insert(remotePath + '\n' + limit).second;
}

// True the first time, the opposite sense of announceUpload. A completed upload or forgetEntry
// makes it tellable again.
bool FileStateTable::noteToldRemoved(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  return _toldRemoved.insert(remotePath).second;
}

// True when the same reason was already on record; another reason replaces it and gives false, so
// a changed failure counts as news.
bool FileStateTable::noteUploadFailure(const std::string& remotePath, const std::string& reason) {
  Platform::MutexLock lock(_mutex);
  auto it = _failedUploads.find(remotePath);
  const bool repeat = it != _failedUploads.end() && it->second == reason;
  _failedUploads[remotePath] = reason;
  return repeat;
}

// A copy is returned, so the caller can walk it without holding the lock.
std::map<std::string, std::string> FileStateTable::uploadFailures() const {
  Platform::MutexLock lock(_mutex);
  return _failedUploads;
}

void FileStateTable::setUploadFailures(std::map<std::string, std::string> failed) {
  Platform::MutexLock lock(_mutex);
  _failedUploads = std::move(failed);
}

std::string FileStateTable::lastRecoveredFolder() const {
  Platform::MutexLock lock(_mutex);
  return _lastRecoveredFolder;
}

void FileStateTable::setLastRecoveredFolder(const std::string& folder) {
  Platform::MutexLock lock(_mutex);
  _lastRecoveredFolder = folder;
}

// ---- the copies the kernel's page cache may hold -------------------------------------------

bool FileStateTable::pagesStillValid(const std::string& cachePath, int fd) {
  // The descriptor is asked, not the path: it names the copy actually open, even if another file
  // has taken its name. A failed fstat answers false and leaves the record as it was.
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  CopyIdentity seen;
  seen.device = static_cast<uint64_t>(st.st_dev);
  seen.inode = static_cast<uint64_t>(st.st_ino);
  seen.size = static_cast<int64_t>(st.st_size);
  seen.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  seen.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  Platform::MutexLock lock(_mutex);
  CopyIdentity& known = _pageCachedCopies[cachePath];
  // Compared before it is overwritten. What was seen is recorded whatever the answer, so a changed
  // copy gives false once and true from then on while it stays unchanged.
  const bool same = known == seen;
  known = seen;
  return same;
}

void FileStateTable::noteRefreshed(const std::string& cachePath) {
  Platform::MutexLock lock(_mutex);
  _refreshedCopies[cachePath] = std::chrono::steady_clock::now();
}

bool FileStateTable::refreshedLately(const std::string& cachePath) {
  // The steady clock does not jump when the system time is set. If a refresh is noted while this
  // thread waits for the lock, the age comes out negative and still counts as late enough.
  const auto now = std::chrono::steady_clock::now();
  Platform::MutexLock lock(_mutex);
  auto it = _refreshedCopies.find(cachePath);
  if (it == _refreshedCopies.end()) return false;
  // The kernel keeps attributes for the listings' freshness period (the
  // mount options), and a little longer may pass before it asks again.
  const bool lately = now - it->second < std::chrono::seconds(LISTING_FRESHNESS_SECONDS + 2);
  // An expired note is removed when asked about, which is why this query is not const.
  if (!lately) _refreshedCopies.erase(it);
  return lately;
}

void FileStateTable::forgetRefreshed() {
  Platform::MutexLock lock(_mutex);
  _refreshedCopies.clear();
}

// An empty set drops every note.
void FileStateTable::keepRefreshedOf(const std::set<std::string>& kept) {
  Platform::MutexLock lock(_mutex);
  for (auto it = _refreshedCopies.begin(); it != _refreshedCopies.end();)
    it = kept.count(it->first) != 0 ? std::next(it) : _refreshedCopies.erase(it);
}

// ---- locks on the server, hidden files, the last document opened ----------------------------

bool FileStateTable::holdsAutomaticLock(const std::string& remotePath) const {
  Platform::MutexLock lock(_mutex);
  return _lockedFiles.count(remotePath) != 0;
}

void FileStateTable::noteAutomaticLock(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  _lockedFiles.insert(remotePath);
}

// True only when the record was dropped and no lock file holds the document either. In the other
// case the record stays, so that a later call can still release it.
bool FileStateTable::dropAutomaticLock(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  if (_lockedFiles.count(remotePath) == 0) return false;
  for (const auto& record : _officeLockedFiles)
    if (record.second == remotePath) return false;  // the editor still holds the document
  _lockedFiles.erase(remotePath);
  return true;
}

// Unlike holdsAutomaticLock, this also counts documents held through a lock file; those are
// searched by value, since the map is keyed by lock file.
bool FileStateTable::holdsServerLock(const std::string& remotePath) const {
  Platform::MutexLock lock(_mutex);
  if (_lockedFiles.count(remotePath) != 0) return true;
  for (const auto& record : _officeLockedFiles)
    if (record.second == remotePath) return true;
  return false;
}

void FileStateTable::noteOfficeLock(const std::string& lockCachePath, const std::string& document) {
  Platform::MutexLock lock(_mutex);
  _officeLockedFiles[lockCachePath] = document;
}

std::string FileStateTable::officeLockedDocument(const std::string& lockCachePath) const {
  Platform::MutexLock lock(_mutex);
  auto record = _officeLockedFiles.find(lockCachePath);
  return record == _officeLockedFiles.end() ? std::string() : record->second;
}

// The lock file's record goes in any case; the answer tells whether the document has no holder
// left. If it is also locked automatically the answer is false, and a following dropAutomaticLock
// gives true.
bool FileStateTable::dropOfficeLock(const std::string& lockCachePath, const std::string& document) {
  Platform::MutexLock lock(_mutex);
  auto record = _officeLockedFiles.find(lockCachePath);
  if (record == _officeLockedFiles.end()) return false;
  _officeLockedFiles.erase(record);
  // Another lock file (or automatic locking) still holding the document
  // keeps the lock.
  for (const auto& other : _officeLockedFiles)
    if (other.second == document) return false;
  return _lockedFiles.count(document) == 0;
}

bool FileStateTable::noteLockToGiveUp(const std::string& remotePath, bool granted) {
  Platform::MutexLock lock(_mutex);
  auto inserted = _locksToGiveUp.emplace(remotePath, granted);
  // granted only ever rises from false to true: a later note with false does not take back an
  // earlier true. The result tells whether the path is new to the list.
  if (!inserted.second && granted) inserted.first->second = true;
  return inserted.second;
}

bool FileStateTable::isLockToGiveUp(const std::string& remotePath) const {
  Platform::MutexLock lock(_mutex);
  return _locksToGiveUp.count(remotePath) != 0;
}

bool FileStateTable::hasLocksToGiveUp() const {
  Platform::MutexLock lock(_mutex);
  return !_locksToGiveUp.empty();
}

std::map<std::string, bool> FileStateTable::locksToGiveUp() const {
  Platform::MutexLock lock(_mutex);
  return _locksToGiveUp;
}

void FileStateTable::forgetLockToGiveUp(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  _locksToGiveUp.erase(remotePath);
}

std::map<std::string, bool> FileStateTable::takeAllServerLocks() {
  std::map<std::string, bool> targets;
  Platform::MutexLock lock(_mutex);
  // Swap, fill and clear happen under one lock, so each lock is handed out once: a second call
  // returns an empty map unless something was noted in between.
  targets.swap(_locksToGiveUp);
  // Locks on record as held are set to true, also over a false from the list. A document held in
  // several ways appears once.
  for (const auto& held : _lockedFiles) targets[held] = true;
  for (const auto& record : _officeLockedFiles) targets[record.second] = true;
  _lockedFiles.clear();
  _officeLockedFiles.clear();
  return targets;
}

void FileStateTable::hide(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  _hiddenFiles.insert(remotePath);
}

bool FileStateTable::unhide(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  return _hiddenFiles.erase(remotePath) != 0;
}

bool FileStateTable::isHidden(const std::string& remotePath) const {
  Platform::MutexLock lock(_mutex);
  return _hiddenFiles.count(remotePath) != 0;
}

std::set<std::string> FileStateTable::hiddenPaths() const {
  Platform::MutexLock lock(_mutex);
  return _hiddenFiles;
}

void FileStateTable::noteLeftOnServer(const std::string& remotePath) {
  Platform::MutexLock lock(_mutex);
  _leftOnServer.insert(remotePath);
}

bool FileStateTable::leftOnServer(const std::string& remotePath) const {
  Platform::MutexLock lock(_mutex);
  return _leftOnServer.count(remotePath) != 0;
}

void FileStateTable::forgetLeftOnServer(const std::string& folder) {
  Platform::MutexLock lock(_mutex);
  dropSetKeys(_leftOnServer, folder);
}

void FileStateTable::noteOpenedDocx(const std::string& name) {
  Platform::MutexLock lock(_mutex);
  _lastOpenedDocx = name;
}

std::string FileStateTable::lastOpenedDocx() const {
  Platform::MutexLock lock(_mutex);
  return _lastOpenedDocx;
}

// ---- the server's versions and open counts ----------------------------------------------------

bool FileStateTable::serverVersion(const std::string& remotePath, ServerVersion& out) const {
  // Versions and open counts have their own lock, apart from the marks. `out` is left untouched
  // when nothing is known.
  Platform::MutexLock lock(_sizeMutex);
  auto it = _serverVersions.find(remotePath);
  if (it == _serverVersions.end()) return false;
  out = it->second;
  return true;
}

void FileStateTable::storeServerVersion(const std::string& remotePath, const ServerVersion& version) {
  Platform::MutexLock lock(_sizeMutex);
  _serverVersions[remotePath] = version;
}

void FileStateTable::forgetServerVersions() {
  Platform::MutexLock lock(_sizeMutex);
  _serverVersions.clear();
}

void FileStateTable::forgetVersionsOtherThan(const FolderListing& listing) {
  Platform::MutexLock lock(_sizeMutex);
  for (const auto& named : listing.entries) {
    const ListedEntry& e = named.second;
    if (e.type != ListedEntry::Type::File) continue;
    auto kept = _serverVersions.find(e.path);
    // A differing version is erased, not replaced by the listed one, so serverVersion then answers
    // that none is known. Files the listing does not name keep theirs.
    if (kept != _serverVersions.end() && kept->second != e.version()) _serverVersions.erase(kept);
  }
}

// The count returned includes this opening, so 1 means the first handle.
int32_t FileStateTable::noteOpened(const std::string& volumePath) {
  Platform::MutexLock lock(_sizeMutex);
  return ++_openCounts[volumePath];
}

void FileStateTable::noteReleased(const std::string& volumePath) {
  Platform::MutexLock lock(_sizeMutex);
  auto it = _openCounts.find(volumePath);
  // The entry stays when it reaches 0, and a path that is not counted is ignored, as after
  // forgetOpenHandles. Readers must therefore test for a count above 0, not for the presence of
  // the key.
  if (it != _openCounts.end()) --it->second;
}

int32_t FileStateTable::openCount(const std::string& volumePath) const {
  Platform::MutexLock lock(_sizeMutex);
  auto it = _openCounts.find(volumePath);
  return it == _openCounts.end() ? 0 : it->second;
}

int32_t FileStateTable::forgetOpenHandles() {
  Platform::MutexLock lock(_sizeMutex);
  int32_t open = 0;
  // Only positive counts are added, so that a count below zero cannot hide open handles: 2, 0 and
  // -1 give 2.
  for (const auto& counted : _openCounts) open += counted.second > 0 ? counted.second : 0;
  _openCounts.clear();
  return open;
}

bool FileStateTable::isOpen(const std::string& volumePath, bool orBelow) const {
  Platform::MutexLock lock(_sizeMutex);
  auto it = _openCounts.find(volumePath);
  if (it != _openCounts.end() && it->second > 0) return true;
  if (!orBelow) return false;
  const std::string inside = volumePath + "/";
  // Unlike in holdsUnsentWrites, the first key inside does not decide: it may have a count of 0,
  // so the walk goes on until an open one is found or the prefix ends.
  for (it = _openCounts.lower_bound(inside);
       it != _openCounts.end() && it->first.compare(0, inside.size(), inside) == 0; ++it)
    if (it->second > 0) return true;
  return false;
}

}  // namespace PxVolume
