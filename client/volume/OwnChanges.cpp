// This client's own changes on the server and the cached listings.
//
// A removal, a rename or a new entry confirmed by the server is applied to
// the cached listing of its folder at once: until the next listing of the
// folder comes, that listing is what the volume shows (and, while the server
// does not answer or a listing failed, for longer), so it must not bring
// back a name this client removed or renamed away, nor hide one it made. A
// listing asked for before a change was confirmed may still lack it: the
// change is kept (ListingTable.h) and applied to such a listing
// when it is published. A folder removed or renamed takes its cached
// listings, and those of the folders below it, along: nothing of it stays
// at the old name, and a folder made again at that name is listed afresh.
// The same holds for a folder renamed onto an existing one: what was listed
// of the name before shows nothing of what it holds now. A listing asked for
// before such a change and published after it is published aged
// (ListingTable.h).
#include "client/volume/ListingTable.h"
#include "client/model/PxPath.h"
#include "platform/ThreadSafety.h"

#include <chrono>
#include <iterator>
#include <utility>

namespace PxVolume {

namespace {

using Quovan::Util::atOrBelow;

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

// Applies one own change (a name removed, or holding `entry`) to a listing.
void applyTo(FolderListing& listing, const std::string& name, bool removed, const ListedEntry& entry) {
  if (removed)
    listing.entries.erase(name);
  else
    listing.entries[name] = entry;
}

}  // namespace

void ListingTable::applyOwnChanges(const std::string& localFolder, FolderListing& listing) {
  auto own = _ownChanges.find(localFolder);
  if (own == _ownChanges.end()) return;
  std::vector<OwnChange>& changes = own->second;
  // What the server confirmed before this listing was asked for, it shows.
  size_t shown = 0;
  while (shown < changes.size() && changes[shown].at < listing.fetched) ++shown;
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(shown));
  for (const auto& change : changes) applyTo(listing, change.name, change.removed, change.entry);
  if (changes.empty()) _ownChanges.erase(own);
}

void ListingTable::dropListingsAt(const std::string& localFolder) {
  eraseAtOrBelow(_folders, localFolder);
  eraseAtOrBelow(_failed, localFolder);
  eraseAtOrBelow(_ownChanges, localFolder);
  // A listing on its way now must not be published fresh (publish).
  const auto now = std::chrono::steady_clock::now();
  const auto keep = std::chrono::seconds(OWN_CHANGE_SECONDS);
  if (now - _droppedSwept >= keep) {
    for (auto it = _dropped.begin(); it != _dropped.end();)
      it = now - it->second >= keep ? _dropped.erase(it) : std::next(it);
    _droppedSwept = now;
  }
  eraseAtOrBelow(_dropped, localFolder);
  _dropped[localFolder] = now;
}

bool ListingTable::droppedSince(const std::string& localFolder, std::chrono::steady_clock::time_point asked) const {
  std::string folder = localFolder;
  for (;;) {
    auto dropped = _dropped.find(folder);
    if (dropped != _dropped.end() && dropped->second >= asked) return true;
    if (folder.empty() || folder == "/") return false;
    const std::size_t slash = folder.rfind('/');
    folder = slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
  }
}

void ListingTable::record(const std::string& folder, OwnChange change) {
  change.at = std::chrono::steady_clock::now();
  auto cached = _folders.find(folder);
  if (cached != _folders.end() && cached->second) applyTo(*cached->second, change.name, change.removed, change.entry);
  std::vector<OwnChange>& changes = _ownChanges[folder];
  const auto old = change.at - std::chrono::seconds(OWN_CHANGE_SECONDS);
  size_t expired = 0;
  while (expired < changes.size() && changes[expired].at < old) ++expired;
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(expired));
  changes.push_back(std::move(change));
}

void ListingTable::noteOwnRemoval(const std::string& localFolder, const std::string& name) {
  OwnChange change;
  change.name = name;
  change.removed = true;
  Platform::MutexLock lock(_mutex);
  dropListingsAt(childOf(localFolder, name));
  record(localFolder, std::move(change));
}

void ListingTable::noteOwnEntry(const std::string& localFolder, const std::string& name, const ListedEntry& entry) {
  OwnChange change;
  change.name = name;
  change.entry = entry;
  Platform::MutexLock lock(_mutex);
  // A folder made here is new: nothing listed of an earlier one stands.
  if (entry.type == ListedEntry::Type::Dir) dropListingsAt(childOf(localFolder, name));
  record(localFolder, std::move(change));
}

void ListingTable::noteOwnRename(const std::string& oldFolder, const std::string& oldName, const std::string& newFolder,
                           const std::string& newName, const std::string& newRemotePath) {
  OwnChange removed;
  removed.name = oldName;
  removed.removed = true;
  OwnChange added;
  added.name = newName;
  Platform::MutexLock lock(_mutex);
  // The entry keeps what was listed of it, under its new name and path.
  auto folder = _folders.find(oldFolder);
  bool known = false;
  if (folder != _folders.end() && folder->second) {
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
  record(oldFolder, std::move(removed));
  // An entry never listed here is learnt from its folder's next listing.
  if (known) {
    record(newFolder, std::move(added));
  } else {
    auto target = _folders.find(newFolder);
    if (target != _folders.end() && target->second) target->second->fetched = {};
  }
}

void ListingTable::noteOwnFilling(const std::string& localFolder) {
  Platform::MutexLock lock(_mutex);
  dropListingsAt(localFolder);
}

bool ListingTable::removedHere(const std::string& localFolder, const std::string& name) const {
  Platform::MutexLock lock(_mutex);
  auto own = _ownChanges.find(localFolder);
  if (own == _ownChanges.end()) return false;
  for (auto it = own->second.rbegin(); it != own->second.rend(); ++it)
    if (it->name == name) return it->removed;
  return false;
}

}  // namespace PxVolume
