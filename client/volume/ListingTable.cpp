// The volume's cached listings (ListingTable.h): lookups, the publishing of
// a new listing, failure records and the server's spelling of names, each
// one step under the table's own lock. This client's own changes are in
// OwnChanges.cpp.
#include "client/volume/ListingTable.h"

#include "client/volume/FileStateTable.h"
#include "connector/Constants.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace PxVolume {

namespace {

// The age is measured on the steady clock, so a change of the wall clock can't make a listing
// fresh or stale. An age of exactly LISTING_FRESHNESS_SECONDS already counts as stale.
bool isFresh(const FolderListing& listing) {
  return std::chrono::steady_clock::now() - listing.fetched < std::chrono::seconds(LISTING_FRESHNESS_SECONDS);
}

}  // namespace

// Three answers: NotListed means the table can't tell, Absent means a held listing lacks the name
// or hides it. fresh is written only when a listing is held, and out only on Found, so a caller
// must look at the result before reading either. A stale listing still answers, with fresh set to
// false.
ListingTable::Lookup ListingTable::find(const std::string& folder, const std::string& name, ListedEntry& out,
                                        bool& fresh) const {
  Platform::MutexLock lock(_mutex);
  auto it = _folders.find(folder);
  if (it == _folders.end() || !it->second) return Lookup::NotListed;
  fresh = isFresh(*it->second);
  // The use time is what keepWithinBound sorts by. It can be written from a const method because
  // the map holds the listing through a pointer; the lock covers the write.
  it->second->used = std::chrono::steady_clock::now();
  auto entry = it->second->entries.find(name);
  if (entry == it->second->entries.end() || entry->second.hidden) return Lookup::Absent;
  out = entry->second;
  return Lookup::Found;
}

// Unlike find, this also hands out a hidden entry and says nothing about age.
bool ListingTable::listedEntry(const std::string& folder, const std::string& name, ListedEntry& out) const {
  Platform::MutexLock lock(_mutex);
  auto it = _folders.find(folder);
  if (it == _folders.end() || !it->second) return false;
  it->second->used = std::chrono::steady_clock::now();
  auto listed = it->second->entries.find(name);
  if (listed == it->second->entries.end()) return false;
  out = listed->second;
  return true;
}

// Hidden names count here too, and the question does not renew the listing's use time.
bool ListingTable::listsName(const std::string& folder, const std::string& name) const {
  Platform::MutexLock lock(_mutex);
  auto it = _folders.find(folder);
  return it != _folders.end() && it->second && it->second->entries.count(name) != 0;
}

bool ListingTable::hasListing(const std::string& folder) const {
  Platform::MutexLock lock(_mutex);
  auto it = _folders.find(folder);
  return it != _folders.end() && it->second;
}

bool ListingTable::hasFreshListing(const std::string& folder) const {
  Platform::MutexLock lock(_mutex);
  auto it = _folders.find(folder);
  return it != _folders.end() && it->second && isFresh(*it->second);
}

// Both vectors are appended to, not cleared, and stay untouched when the result is false. A hidden
// name lands in both, so the caller has to take hidden out of names to get the visible ones.
bool ListingTable::names(const std::string& folder, bool freshOnly, std::vector<std::string>& names,
                         std::vector<std::string>& hidden) const {
  Platform::MutexLock lock(_mutex);
  auto it = _folders.find(folder);
  if (it == _folders.end() || !it->second || (freshOnly && !isFresh(*it->second))) return false;
  it->second->used = std::chrono::steady_clock::now();
  names.reserve(it->second->entries.size());
  for (const auto& entry : it->second->entries) {
    if (entry.second.hidden) hidden.push_back(entry.first);
    names.push_back(entry.first);
  }
  return true;
}

// Returns whether the listing now held is fresh. A listing that is aged is still stored and still
// clears the folder's failure record.
bool ListingTable::publish(const std::string& folder, std::shared_ptr<FolderListing>& listing,
                           FileStateTable& files) {
  Platform::MutexLock lock(_mutex);
  // Comes before the versions are compared below, so that files are held against the listing with
  // this client's own changes in it.
  applyOwnChanges(folder, *listing);
  // Asked for before this client's own change dropped the folder's
  // listings: it may show the folder as it was.
  const bool aged = droppedSince(folder, listing->fetched);
  if (aged) listing->fetched = std::chrono::steady_clock::time_point{};
  // The server's versions kept for its files follow the listing: one that
  // differs is asked again at the next use (someone else changed the file).
  files.forgetVersionsOtherThan(*listing);
  listing->used = std::chrono::steady_clock::now();
  const bool fresh = !aged && isFresh(*listing);
  // The swap leaves the folder's previous listing, or null, in the caller's pointer. The table's
  // reference to it is therefore not released under the lock.
  _folders[folder].swap(listing);
  _failed.erase(folder);
  return fresh;
}

void ListingTable::put(const std::string& folder, std::shared_ptr<FolderListing> listing) {
  Platform::MutexLock lock(_mutex);
  _folders[folder] = std::move(listing);
}

// A folder just made is known to be empty, so an empty listing with the current time lets find
// answer Absent for its names. A listing already held is kept as it is.
void ListingTable::noteMadeFolder(const std::string& folder) {
  auto listing = std::make_shared<FolderListing>();
  listing->fetched = std::chrono::steady_clock::now();
  Platform::MutexLock lock(_mutex);
  auto& held = _folders[folder];
  if (!held) held.swap(listing);
  _failed.erase(folder);
}

// Only the age changes: the entries stay and can still answer lookups that accept a stale listing.
void ListingTable::expireAll() {
  Platform::MutexLock lock(_mutex);
  for (auto& folder : _folders)
    if (folder.second) folder.second->fetched = std::chrono::steady_clock::time_point{};
}

// Drops the least recently used listings until both bounds hold, and returns how many entries went
// with them. With a bound of 100 entries and listings of 60, 50 and 30 from oldest use to newest,
// the total of 140 falls to 80 after the first drop and 60 is returned. Zero can also mean that
// only empty listings were dropped.
std::size_t ListingTable::keepWithinBound() {
  // Declared outside the locked block so that the dropped listings are destroyed after the lock is
  // released.
  std::vector<std::shared_ptr<FolderListing>> dropped;
  std::size_t droppedEntries = 0;
  {
    Platform::MutexLock lock(_mutex);
    std::size_t entries = 0;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> byUse;
    for (const auto& [folder, listing] : _folders) {
      if (!listing) continue;
      entries += listing->entries.size();
      byUse.emplace_back(listing->used, folder);
    }
    if (entries <= _maxEntries && byUse.size() <= _maxFolders) return 0;
    std::sort(byUse.begin(), byUse.end());
    std::size_t folders = byUse.size();
    // The condition i + 1 < size spares the most recently used listing, even if it exceeds the
    // entry bound alone.
    for (std::size_t i = 0; i + 1 < byUse.size() && (entries > _maxEntries || folders > _maxFolders); ++i) {
      auto it = _folders.find(byUse[i].second);
      const std::size_t size = it->second->entries.size();
      entries -= size;
      droppedEntries += size;
      --folders;
      dropped.push_back(std::move(it->second));
      _folders.erase(it);
    }
  }
  return droppedEntries;
}

void ListingTable::setBound(std::size_t entries, std::size_t folders) {
  Platform::MutexLock lock(_mutex);
  _maxEntries = entries;
  _maxFolders = folders;
}

// Changes one field of a visible entry in place. False means nothing was changed: no listing, no
// such name, a hidden entry or a key that isn't kept.
bool ListingTable::setField(const std::string& folder, const std::string& name, const std::string& key,
                            const std::string& value) {
  Platform::MutexLock lock(_mutex);
  auto listing = _folders.find(folder);
  if (listing == _folders.end() || !listing->second) return false;
  auto entry = listing->second->entries.find(name);
  if (entry == listing->second->entries.end() || entry->second.hidden) return false;
  ListedEntry& e = entry->second;
  if (key == Quovan::FULL_SIZE_KEY) {
    e.fullsize = value;
    e.hasSize = true;
  } else if (key == Quovan::MODIFIED_EPOCH_KEY) {
    e.modifiedepoch = value;
    e.hasEpoch = true;
  } else if (key == Quovan::TYPE_KEY) {
    // Every value other than exactly "dir" makes the entry a file.
    e.type = value == "dir" ? ListedEntry::Type::Dir : ListedEntry::Type::File;
  } else if (key == Quovan::PATH_KEY) {
    e.path = value;
  } else {
    return false;  // no other field is kept
  }
  return true;
}

void ListingTable::noteFailed(const std::string& folder, std::chrono::steady_clock::time_point at, bool trickled) {
  Platform::MutexLock lock(_mutex);
  _failed[folder] = FailedListing{at, trickled};
}

// A trickled failure holds for its own time whatever answering says; another one counts only while
// answering is true.
bool ListingTable::failedRecently(const std::string& folder, bool answering,
                                  std::chrono::steady_clock::time_point answeredAt, bool* trickled) const {
  Platform::MutexLock lock(_mutex);
  auto it = _failed.find(folder);
  if (it == _failed.end()) return false;
  const auto age = std::chrono::steady_clock::now() - it->second.at;
  // Written before the age is judged, so it can be set even when the result is false. Without a
  // record it stays untouched.
  if (trickled) *trickled = it->second.trickled;
  // The server answered since: the folder is asked again at once.
  if (answeredAt > it->second.at) return false;
  if (it->second.trickled) return age < std::chrono::seconds(TRICKLED_LISTING_SECONDS);
  return answering && age < std::chrono::seconds(LISTING_FRESHNESS_SECONDS);
}

void ListingTable::forgetFailed(bool keepTrickled) {
  Platform::MutexLock lock(_mutex);
  if (!keepTrickled) {
    _failed.clear();
    return;
  }
  // erase returns the next iterator, so the loop advances either way without using an erased one.
  for (auto it = _failed.begin(); it != _failed.end();)
    it = it->second.trickled ? std::next(it) : _failed.erase(it);
}

void ListingTable::respell(PxPath& path) const {
  // Read without the lock, so paths cost no locking while no name is marked as spelled apart.
  if (!_spelledApart.load()) return;
  // One hold of the lock for every name of the path.
  Platform::MutexLock lock(_mutex);
  // Called back while the lock above is held, so it must not call the table's locking methods. An
  // unlisted folder or name gives an empty string.
  path.respell([this](const std::string& folder, const std::string& name) PX_REQUIRES(_mutex) {
    auto listing = _folders.find(folder);
    if (listing == _folders.end() || !listing->second) return std::string();
    auto entry = listing->second->entries.find(name);
    return entry == listing->second->entries.end() ? std::string() : entry->second.serverName;
  });
}

}  // namespace PxVolume
