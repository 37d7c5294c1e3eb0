// The volume's cached listings: per local folder, the server's entries as
// last listed (kept compactly), the folders whose last listing failed, and
// whether any listing held a name the server spells other than in NFC.
//
// Design. A listing answers listings, attributes and lookups for
// LISTING_FRESHNESS_SECONDS, then the server is asked again (Listing.cpp);
// a failed listing is remembered for as long, one that trickled for
// TRICKLED_LISTING_SECONDS. A stored record is copied out, never referenced
// outside the lock.
//
// Threads: FUSE worker threads, the heartbeat and the engine's session
// changes, all at once; everything here is guarded by `mutex`, a leaf below
// the path locks and above the file state's mutex (FileStateTable.h). It is
// never held across a web call, a file-system call or uiPostEvent.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/volume/ServerVersion.h"
#include "connector/Record.h"

#include <atomic>
#include <chrono>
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
  // The listed size and time (each -1 when missing or not a number >= 0).
  ServerVersion version() const;
};

// One folder's listing: NFC entry name -> entry, with the time it was asked
// for.
struct FolderListing {
  std::map<std::string, ListedEntry> entries;
  std::chrono::steady_clock::time_point fetched;
  void put(const std::string& name, const Quovan::Record& record) { entries[name] = ListedEntry::fromRecord(record); }
};
using ListingCache = std::map<std::string, std::shared_ptr<FolderListing>>;

// How long a folder's listing answers listings, attributes and lookups
// before the server is asked again (also the kernel's attribute and entry
// time-outs, see the mount options).
constexpr int LISTING_FRESHNESS_SECONDS = 10;
// How long a listing that trickled (the server sent, but too slowly) is not
// asked again, whatever else the server answers.
constexpr int TRICKLED_LISTING_SECONDS = 60;
// How long this client's own change is kept for listings asked before it
// was confirmed (far longer than any listing call may take).
constexpr int OWN_CHANGE_SECONDS = 600;

class ListingTable {
 public:
  mutable Platform::Mutex mutex;
  // Folder path -> its listing.
  ListingCache folders PX_GUARDED_BY(mutex);
  // Folders whose last listing failed (not by an interrupt), with the time
  // it failed (local folder key as in `folders`). A new connection, and the
  // server's first answer after it did not answer, forget them (not those
  // that trickled).
  struct FailedListing {
    std::chrono::steady_clock::time_point at;
    bool trickled = false;
  };
  std::map<std::string, FailedListing> failed PX_GUARDED_BY(mutex);
  // This client's own changes on the server, per folder (local folder key
  // as in `folders`), in the order they were confirmed: a name removed (or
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
  std::map<std::string, std::vector<OwnChange>> ownChanges PX_GUARDED_BY(mutex);
  // Set once a listing held a name that the server spells other than in NFC:
  // until then no path needs its server spelling looked up.
  std::atomic<bool> spelledApart{false};
};

}  // namespace PxVolume
