// The volume's cached listings: per local folder, the server's entries as
// last listed (kept compactly), the folders whose last listing failed, and
// whether any listing held a name the server spells other than in NFC.
//
// Design. A listing answers listings, attributes and lookups for
// LISTING_FRESHNESS_SECONDS, then the server is asked again (Listing.cpp);
// a failed listing is remembered for as long, one that trickled for
// TRICKLED_LISTING_SECONDS, but only until anything shows the server answers
// (a reply that came whole after the failure, a probe's too): then the
// folder is asked again at once. A stored record is copied out, never
// referenced outside the lock. Where this client's own change drops a
// folder's listings (a folder removed, renamed, made or filled at a name),
// a listing of it or of a folder below it asked for before the change and
// published after it is published aged: it answered the call that asked
// for it, and the next use lists the folder again.
//
// The table owns its state: callers ask and tell it through the methods
// below, each one step under the table's own lock.
//
// Threads: FUSE worker threads, the heartbeat and the engine's session
// changes, all at once; everything here is guarded by `_mutex`. Lock order: a
// path lock (Volume.h), then `_mutex`, then the file state's mutexes
// (FileStateTable.h; publish takes the server versions' one). It is never
// held across a web call, a file-system call or uiPostEvent, nor when a
// method returns.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/model/PxPath.h"
#include "client/volume/ServerVersion.h"
#include "connector/Record.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PxVolume {

// One entry of a cached folder listing, kept compactly: only the fields the
// volume reads, as the server sent them (a full record costs several KiB; a
// folder of 100,000 entries is listed in a few hundred MiB less).
struct ListedEntry {
  std::string path;  // NFC server path
  // The name as the server spells it, when that is not the NFC name the
  // entry is kept under (empty otherwise): every server call about the
  // entry uses it (PxPath).
  std::string serverName;
  std::string fullsize;       // "fullsize" text
  std::string modifiedepoch;  // "modifiedepoch" text
  enum class Type : unsigned char { None, Dir, File } type = Type::None;
  bool hasSize = false, hasEpoch = false;
  // Listed by Readdir but not known to attributes and lookups (a server
  // path hidden when the listing was taken).
  bool hidden = false;
  static ListedEntry fromRecord(const Quovan::Record& record);
  // The record the other operations read: name, path, type, size, time.
  Quovan::Record toRecord(const std::string& name) const;
  // The listed size and time (each -1 when missing or not a number >= 0; a
  // time bounded to what a file can carry, fileSeconds).
  ServerVersion version() const;
};

// One folder's listing: NFC entry name -> entry, with the time it was asked
// for.
struct FolderListing {
  std::map<std::string, ListedEntry> entries;
  std::chrono::steady_clock::time_point fetched;
  // When it was last read or published (ListingTable's lock).
  mutable std::chrono::steady_clock::time_point used;
  void put(const std::string& name, const Quovan::Record& record) { entries[name] = ListedEntry::fromRecord(record); }
};
using ListingCache = std::map<std::string, std::shared_ptr<FolderListing>>;

// How long a folder's listing answers listings, attributes and lookups
// before the server is asked again (also the kernel's attribute and entry
// time-outs, see the mount options).
constexpr int LISTING_FRESHNESS_SECONDS = 10;
// How long at most a listing that trickled (the server sent, but too
// slowly) is not asked again while nothing shows the server answers.
constexpr int TRICKLED_LISTING_SECONDS = 60;
// How long this client's own change is kept for listings asked before it
// was confirmed (far longer than any listing call may take).
constexpr int OWN_CHANGE_SECONDS = 600;
// The most entries, and folders, the cached listings hold together (about
// 300 bytes an entry): past either, the folders not used for the longest
// are dropped (and listed again when needed).
constexpr std::size_t MAX_CACHED_ENTRIES = 200000;
constexpr std::size_t MAX_CACHED_FOLDERS = 4000;

class FileStateTable;

class ListingTable {
 public:
  // ---- listings as the server sent them ------------------------------------------
  // What a lookup in a folder's cached listing found.
  enum class Lookup { Found, Absent, NotListed };
  // One entry of a folder's cached listing, by copy (a hidden entry is
  // Absent). `fresh` tells whether the listing is younger than the
  // freshness period.
  Lookup find(const std::string& folder, const std::string& name, ListedEntry& out, bool& fresh) const
      PX_EXCLUDES(_mutex);
  // The entry as listed, hidden or not; false when the folder was never
  // listed or has no such name.
  bool listedEntry(const std::string& folder, const std::string& name, ListedEntry& out) const PX_EXCLUDES(_mutex);
  // Whether the folder's cached listing holds the name at all (a hidden
  // entry included: its name is the server's still).
  bool listsName(const std::string& folder, const std::string& name) const PX_EXCLUDES(_mutex);
  // Whether the folder was ever listed (its last listing is kept), and
  // whether that listing is younger than the freshness period.
  bool hasListing(const std::string& folder) const PX_EXCLUDES(_mutex);
  bool hasFreshListing(const std::string& folder) const PX_EXCLUDES(_mutex);
  // The names of the folder's cached listing in their order (sorted), and
  // those of them that are hidden; false when the folder has no listing (or,
  // with `freshOnly`, none younger than the freshness period).
  bool names(const std::string& folder, bool freshOnly, std::vector<std::string>& names,
             std::vector<std::string>& hidden) const PX_EXCLUDES(_mutex);
  // Publishes a folder's new listing, built off to the side: this client's
  // own changes confirmed after it was asked for are applied to it (older
  // ones dropped), the server's versions `files` keeps for its files follow
  // it, and the folder's failure record goes. `listing` holds the previous
  // listing afterwards (released by the caller, outside the lock). Whether
  // it is fresh once published: not aged (see above), and asked for within
  // the freshness period, so that it answers a lookup or listing of the
  // folder without asking the server again.
  bool publish(const std::string& folder, std::shared_ptr<FolderListing>& listing, FileStateTable& files)
      PX_EXCLUDES(_mutex);
  // Puts a folder's listing in place as it is (tests).
  void put(const std::string& folder, std::shared_ptr<FolderListing> listing) PX_EXCLUDES(_mutex);
  // A folder this client just made on the server: its listing, empty and
  // fresh, is known (unless one is held already).
  void noteMadeFolder(const std::string& folder) PX_EXCLUDES(_mutex);
  // Lets every cached listing age out at once (the next use lists again).
  void expireAll() PX_EXCLUDES(_mutex);
  // Drops the listings not used for the longest until the cached listings
  // are within their bound (the one used last always stays); the entries
  // dropped (their memory is released outside the lock).
  std::size_t keepWithinBound() PX_EXCLUDES(_mutex);
  // The bound (tests make it small).
  void setBound(std::size_t entries, std::size_t folders) PX_EXCLUDES(_mutex);
  // Changes one field of a listed entry in place (size, time, type, path);
  // false when there is no such entry (or it is hidden) or the field is not
  // one kept.
  bool setField(const std::string& folder, const std::string& name, const std::string& key,
                const std::string& value) PX_EXCLUDES(_mutex);

  // ---- failed listings --------------------------------------------------------------------
  // Records a listing of the folder that failed at `at` (or trickled).
  void noteFailed(const std::string& folder, std::chrono::steady_clock::time_point at, bool trickled)
      PX_EXCLUDES(_mutex);
  // Whether the folder's last listing failed within the freshness period
  // (when `answering`: while the server does not answer the record does not
  // count), or trickled within TRICKLED_LISTING_SECONDS, and nothing came
  // whole since (`answeredAt`: when a reply last did); `trickled`, when
  // given, tells whether a record is of a listing that trickled.
  bool failedRecently(const std::string& folder, bool answering, std::chrono::steady_clock::time_point answeredAt,
                      bool* trickled = nullptr) const PX_EXCLUDES(_mutex);
  // Forgets the failure records (but those that trickled, with `keepTrickled`).
  void forgetFailed(bool keepTrickled) PX_EXCLUDES(_mutex);

  // ---- the server's spelling of names -----------------------------------------------------
  // Records that a listing held a name the server spells other than in NFC.
  void noteSpelledApart() { _spelledApart.store(true); }
  // Spells each name of `path` as the server does, from the cached listings
  // (nothing to do while no listing held such a name).
  void respell(PxPath& path) const PX_EXCLUDES(_mutex);

  // ---- this client's own changes (OwnChanges.cpp) ------------------------------------------
  // A name removed; a folder's cached listings (its own and those below it)
  // go with it.
  void noteOwnRemoval(const std::string& folder, const std::string& name) PX_EXCLUDES(_mutex);
  // A name made or stored with `entry` (a folder made: nothing cached below
  // its name stands).
  void noteOwnEntry(const std::string& folder, const std::string& name, const ListedEntry& entry) PX_EXCLUDES(_mutex);
  // A name renamed (moved) to another, `newRemotePath` on the server; the
  // cached listings at and below both names go.
  void noteOwnRename(const std::string& oldFolder, const std::string& oldName, const std::string& newFolder,
                     const std::string& newName, const std::string& newRemotePath) PX_EXCLUDES(_mutex);
  // A folder whose content this client changed as a whole (a folder renamed
  // onto it, or such a rename taken back): its cached listings and those
  // below it go.
  void noteOwnFilling(const std::string& folder) PX_EXCLUDES(_mutex);
  // Whether this client's newest own change of the name was its removal.
  bool removedHere(const std::string& folder, const std::string& name) const PX_EXCLUDES(_mutex);

 private:
  // FileStateTable names this mutex in its lock order (after it).
  friend class FileStateTable;

  // Folders whose last listing failed (not by an interrupt), with the time
  // it failed (local folder key as in `_folders`). A new connection, and the
  // server's first answer after it did not answer, forget them (not those
  // that trickled).
  struct FailedListing {
    std::chrono::steady_clock::time_point at;
    bool trickled = false;
  };
  // This client's own changes on the server, per folder (local folder key
  // as in `_folders`), in the order they were confirmed: a name removed (or
  // renamed away) or a name made or stored, with its entry. Each is applied
  // to the folder's cached listing at once, so a listing that fails later
  // serves it; one confirmed after a new listing was asked for is applied
  // to that listing too when it is published (it may lack it). Those
  // confirmed before the newest listing was asked for are dropped, the rest
  // after OWN_CHANGE_SECONDS (OwnChanges.cpp).
  struct OwnChange {
    std::string name;
    bool removed = false;
    ListedEntry entry;  // what the name holds now (not when removed)
    std::chrono::steady_clock::time_point at;
  };

  // Applies the own changes of `folder` confirmed after `listing` was asked
  // for to it, and drops the older ones (publishing a listing).
  void applyOwnChanges(const std::string& folder, FolderListing& listing) PX_REQUIRES(_mutex);
  // Drops the cached listings (and failure records and own changes) of
  // `folder` and every folder below it.
  void dropListingsAt(const std::string& folder) PX_REQUIRES(_mutex);
  // Whether the listings at or above `folder` were dropped at or after `asked`.
  bool droppedSince(const std::string& folder, std::chrono::steady_clock::time_point asked) const
      PX_REQUIRES(_mutex);
  // Records a change of `folder` and applies it to the folder's cached
  // listing; changes older than OWN_CHANGE_SECONDS go.
  void record(const std::string& folder, OwnChange change) PX_REQUIRES(_mutex);

  mutable Platform::Mutex _mutex;
  // Folder path -> its listing.
  ListingCache _folders PX_GUARDED_BY(_mutex);
  std::size_t _maxEntries PX_GUARDED_BY(_mutex) = MAX_CACHED_ENTRIES;
  std::size_t _maxFolders PX_GUARDED_BY(_mutex) = MAX_CACHED_FOLDERS;
  std::map<std::string, FailedListing> _failed PX_GUARDED_BY(_mutex);
  std::map<std::string, std::vector<OwnChange>> _ownChanges PX_GUARDED_BY(_mutex);
  // When the listings of a folder (and those below it) were last dropped for
  // this client's own change; kept OWN_CHANGE_SECONDS and more (swept
  // after as long), for listings still on their way.
  std::map<std::string, std::chrono::steady_clock::time_point> _dropped PX_GUARDED_BY(_mutex);
  std::chrono::steady_clock::time_point _droppedSwept PX_GUARDED_BY(_mutex);
  // Set once a listing held a name that the server spells other than in NFC:
  // until then no path needs its server spelling looked up.
  std::atomic<bool> _spelledApart{false};
};

}  // namespace PxVolume
