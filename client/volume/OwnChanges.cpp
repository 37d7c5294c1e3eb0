// This client's own changes on the server and the cached listings.
//
// A removal, a rename or a new entry confirmed by the server is applied to
// the cached listing of its folder at once: until the next listing of the
// folder comes, that listing is what the volume shows (and, while the server
// does not answer or a listing failed, for longer), so it must not bring
// back a name this client removed or renamed away, nor hide one it made. A
// listing asked for before a change was confirmed may still lack it: the
// change is kept (ListingTable::ownChanges) and applied to such a listing
// when it is published. A folder removed or renamed takes its cached
// listings, and those of the folders below it, along: nothing of it stays
// at the old name, and a folder made again at that name is listed afresh.
#include "client/volume/Volume.h"
#include "platform/ThreadSafety.h"

#include <chrono>
#include <utility>

namespace PxVolume {

namespace {

// Whether `path` is `folder` or lies below it.
bool atOrBelow(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// Erases the entries of a folder-keyed map at and below `folder`.
template <typename Map>
void eraseAtOrBelow(Map& map, const std::string& folder) {
  for (auto it = map.lower_bound(folder); it != map.end() && it->first.compare(0, folder.size(), folder) == 0;) {
    if (atOrBelow(it->first, folder))
      it = map.erase(it);
    else
      ++it;
  }
}

std::string childOf(const std::string& folder, const std::string& name) {
  return (folder == "/" ? std::string() : folder) + "/" + name;
}

void applyTo(FolderListing& listing, const ListingTable::OwnChange& change) {
  if (change.removed)
    listing.entries.erase(change.name);
  else
    listing.entries[change.name] = change.entry;
}

}  // namespace

void Volume::applyOwnChanges(const std::string& localFolder, FolderListing& listing) {
  auto own = _listings.ownChanges.find(localFolder);
  if (own == _listings.ownChanges.end()) return;
  std::vector<ListingTable::OwnChange>& changes = own->second;
  // What the server confirmed before this listing was asked for, it shows.
  size_t shown = 0;
  while (shown < changes.size() && changes[shown].at < listing.fetched) ++shown;
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(shown));
  for (const auto& change : changes) applyTo(listing, change);
  if (changes.empty()) _listings.ownChanges.erase(own);
}

void Volume::dropListingsAt(const std::string& localFolder) {
  eraseAtOrBelow(_listings.folders, localFolder);
  eraseAtOrBelow(_listings.failed, localFolder);
  eraseAtOrBelow(_listings.ownChanges, localFolder);
}

namespace {

// Records a change of `folder` and applies it to the folder's cached
// listing; changes older than OWN_CHANGE_SECONDS go.
void record(ListingTable& listings, const std::string& folder, ListingTable::OwnChange change)
    PX_REQUIRES(listings.mutex) {
  change.at = std::chrono::steady_clock::now();
  auto cached = listings.folders.find(folder);
  if (cached != listings.folders.end() && cached->second) applyTo(*cached->second, change);
  std::vector<ListingTable::OwnChange>& changes = listings.ownChanges[folder];
  const auto old = change.at - std::chrono::seconds(OWN_CHANGE_SECONDS);
  size_t expired = 0;
  while (expired < changes.size() && changes[expired].at < old) ++expired;
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(expired));
  changes.push_back(std::move(change));
}

}  // namespace

void Volume::noteOwnRemoval(const std::string& localFolder, const std::string& name) {
  ListingTable::OwnChange change;
  change.name = name;
  change.removed = true;
  Platform::MutexLock lock(_listings.mutex);
  dropListingsAt(childOf(localFolder, name));
  record(_listings, localFolder, std::move(change));
}

void Volume::noteOwnEntry(const std::string& localFolder, const std::string& name, const ListedEntry& entry) {
  ListingTable::OwnChange change;
  change.name = name;
  change.entry = entry;
  Platform::MutexLock lock(_listings.mutex);
  // A folder made here is new: nothing listed of an earlier one stands.
  if (entry.type == ListedEntry::Type::Dir) dropListingsAt(childOf(localFolder, name));
  record(_listings, localFolder, std::move(change));
}

void Volume::noteOwnRename(const std::string& oldFolder, const std::string& oldName, const std::string& newFolder,
                           const std::string& newName, const std::string& newRemotePath) {
  ListingTable::OwnChange removed;
  removed.name = oldName;
  removed.removed = true;
  ListingTable::OwnChange added;
  added.name = newName;
  Platform::MutexLock lock(_listings.mutex);
  // The entry keeps what was listed of it, under its new name and path.
  auto folder = _listings.folders.find(oldFolder);
  bool known = false;
  if (folder != _listings.folders.end() && folder->second) {
    auto entry = folder->second->entries.find(oldName);
    if (entry != folder->second->entries.end()) {
      added.entry = entry->second;
      known = true;
    }
  }
  added.entry.path = newRemotePath;
  added.entry.serverName.clear();
  added.entry.hidden = false;
  dropListingsAt(childOf(oldFolder, oldName));
  dropListingsAt(childOf(newFolder, newName));
  record(_listings, oldFolder, std::move(removed));
  // An entry never listed here is learnt from its folder's next listing.
  if (known) {
    record(_listings, newFolder, std::move(added));
  } else {
    auto target = _listings.folders.find(newFolder);
    if (target != _listings.folders.end() && target->second) target->second->fetched = {};
  }
}

bool Volume::removedHere(const std::string& localFolder, const std::string& name) const {
  Platform::MutexLock lock(_listings.mutex);
  auto own = _listings.ownChanges.find(localFolder);
  if (own == _listings.ownChanges.end()) return false;
  for (auto it = own->second.rbegin(); it != own->second.rend(); ++it)
    if (it->name == name) return it->removed;
  return false;
}

}  // namespace PxVolume
