// The volume's listings and attributes: what exists on the volume and what
// it looks like.
//
// Attributes never wait for the server when the entry's folder has a fresh
// listing: an entry answers from its cache copy when one exists and otherwise
// from the listing cache, which holds, per listed folder (NFC volume path),
// the entries of the server's last successful listing of it, kept compactly
// (ListedEntry), and the time it was asked for. A folder is listed once per
// freshness period: listings, attributes and lookups within the period are
// answered from memory (the kernel keeps attributes and entries as long, see
// the mount options). A lookup in a folder that was never listed, or whose
// listing aged out, lists the folder first: only then is a name absent.
//
// A folder's map is built completely off to the side and published by
// replacing the pointer under the listings' lock (ListingTable::publish);
// readers copy what they need under the same lock, so in-place updates (a truncate's size, an upload's
// size and time) never race a reader. This client's own changes confirmed by
// the server are applied to the cached listing at once, and to a listing
// asked for before them when it is published (OwnChanges.cpp); a folder
// removed or renamed here takes its cached listings along.
//
// Names from the server that cannot be one entry of a folder ("", ".", "..",
// or holding "/", a backslash or NUL) are left out of listings and of the
// cache: the kernel refuses a whole folder listing that carries such a name,
// and a backslash would be a folder separator on other systems. So is an
// entry whose name the reply reader could not read (bytes that are not
// UTF-8): the rest of the folder lists, and a caller that asks whether the
// folder is empty (rmdir) still counts it.
//
// A name is listed exactly when its attributes can be had and it opens
// (EntryNames.h): a local-only name exists when its cache copy does, so the
// server's entries of such names are left out and the cache folder's are
// listed; at the volume's root only the top folders are; a server file whose
// size cannot be read (or is negative) is left out with a log line, since no
// size could be reported for it; so is an entry of a type other than "dir"
// and "file" (or none), which the volume cannot show as what it is. A listed
// modification time is shown within 1970 to the year 9999 (clamped), a
// missing one as 1970; an entry hidden by an editor's save (renamed
// to a local-only name, left on the server) is listed only while a cache copy
// stands at its name.
//
// Several program calls may wait for one folder's listing at once, each on
// a request of its own: the first complete listing of the folder published
// after a call's wait began answers it, whichever request brought it, and
// ends its own request (ListingWaits.h), when it is fresh (asked for within
// the freshness period, as a listing that answers without asking is). So a
// program whose own request stalls or trickles is answered as soon as
// another program's request for the folder is, not at its call's limit. A
// call that reads the records themselves (getFileList) waits for its own.
//
// A listing that fails is an error (-EIO), never an empty folder: an
// application that saw an empty folder could act on it (save over a name it
// did not see). The previous listing stays in the listing cache, and while
// the server does not answer (the connector's verdict on the folder's
// listings: one folder that trickles is judged alone) a folder listed before
// lists it: what the cache knows is served, only what needs the server
// fails. A failure that cost a wait is remembered for the freshness period
// like a listing (not while the server does not answer: the connector then
// refuses at once, or probes):
// lookups and listings of that folder meanwhile do not ask again (a stalled
// or trickling server would otherwise cost each of them the call's limit).
// A listing that trickled (sent, but too slowly) is remembered for a minute
// whatever the connector's verdict (its short probe finding the server
// answering says nothing of how listings come), and the folder lists its
// last listing meanwhile. A
// lookup whose folder could not be listed answers from the older listing for
// the names it holds and asks the server about any other by itself (whether
// it exists, then its information): absent only when the server says so, EIO
// when it cannot say (or the folder was never listed). So what needs no listing (a new file, a new folder, a
// move to a new name) goes on while listings fail. The one exception is a
// folder the server says it no longer has while unsent changes below it wait (someone else removed it; the
// changes' upload makes it again, see sendCopy): it lists those changes. A
// listing also keeps the names of unsent files, and of the folders leading
// to them, that the server's listing lacks (not at the volume's root, which
// lists its top folders alone); a name the cache adds to it (dot
// files, editor temporaries) appears once even when the listing has it too.
#include "client/volume/Volume.h"
#include "connector/UiText.h"
#include "platform/ThreadSafety.h"

#include "client/volume/VolumeOps.h"

#include "client/model/EntryNames.h"
#include "client/model/UnsentJournal.h"

#include "client/settings/StrictNumber.h"
#include "client/settings/Database.h"
#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Interrupts.h"
#include "platform/Memory.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace PxVolume {

namespace {

Poco::Logger& volumeLog() { return Poco::Logger::get("pxwendrix"); }

const char LISTING_ACTIVITY[] = PX_TR("Call from OS to get listing for  %s");

// The listed type of a file (a folder's is Quovan::DIR_TYPE_VALUE).
const std::string FILE_TYPE_VALUE = "file";


void setSeconds(struct timespec& t, int64_t seconds) {
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = 0;
}

// The modification time a listed entry shows: its listed seconds within
// 1970 to LATEST_FILE_SECONDS, a time before that at its start, a later one
// at its end; a missing or unreadable time is the start (stable from one
// call to the next, so no program takes the file for changed).
int64_t shownSeconds(const std::string& epoch) {
  int64_t seconds = 0;
  if (!Quovan::Util::parseStrictInt64(epoch, seconds)) return 0;
  return std::clamp<int64_t>(seconds, 0, LATEST_FILE_SECONDS);
}

using Lookup = ListingTable::Lookup;

// The server's answer that the folder it was asked to list does not exist
// (its "not found" status), as the connector words it.
bool saysNoSuchFolder(const std::string& err) { return err.find("Bad HTTP Status 404") != std::string::npos; }

// A failed listing that took this long is not asked again at once.
constexpr std::chrono::seconds COSTLY_FAILURE{1};

// A listing of at least this many entries, dropped, hands its memory back to
// the system (the allocator would keep it at the peak).
constexpr std::size_t BIG_LISTING_ENTRIES = 20000;

// What a listing left out or showed otherwise, summed up: one line per kind
// of note and listing, with the count and the first few names, however many
// entries (and whatever names) the server sends.
class EntryNotes {
 public:
  enum Level { Debug, Information, Error };
  void note(Level level, const std::string& what, const std::string& name) {
    Summed& summed = _notes[what];
    summed.level = level;
    if (++summed.count <= EXAMPLES) summed.names.push_back(name.size() > NAME_BYTES ? name.substr(0, NAME_BYTES) + "..." : name);
  }
  void log(const std::string& folder) const {
    for (const auto& [what, summed] : _notes) {
      std::string line = "getFileList " + folder + ": " + what + ": " + std::to_string(summed.count) +
                         (summed.count == 1 ? " entry" : " entries") + " [";
      for (std::size_t i = 0; i < summed.names.size(); ++i) line += (i ? "], [" : "") + summed.names[i];
      line += summed.count > summed.names.size() ? "], ..." : "]";
      switch (summed.level) {
        case Debug:
          if (volumeLog().debug()) volumeLog().debug(line);
          break;
        case Information: volumeLog().information(line); break;
        case Error: volumeLog().error(line); break;
      }
    }
  }

 private:
  static constexpr std::size_t EXAMPLES = 3;
  static constexpr std::size_t NAME_BYTES = 80;
  struct Summed {
    Level level = Debug;
    std::size_t count = 0;
    std::vector<std::string> names;
  };
  std::map<std::string, Summed> _notes;
};

// Whether the folder's last listing failed within the freshness period.
// While the server does not answer the record does not count: the connector
// then refuses a program's call at once, or lets it go out as its short
// probe, which is how the first call after the server is back finds it.
// A listing that trickled is remembered whatever the connector's verdict,
// so that the next program call does not wait the whole rate window once
// more; either record counts only until anything shows the server answers
// (a reply of any call, a probe's too, came whole since): then the folder is
// asked again (the connector's verdict on the folder, and its probe, bound
// what that costs).
bool failedRecently(const Volume& volume, const std::string& folder, bool* trickled = nullptr) {
  const auto server = volume.connector();
  const bool answering = !server || server->isAnswering(Quovan::QuovanConnector::CallKind::Listing);
  const auto answeredAt = server ? server->lastAnswered() : std::chrono::steady_clock::time_point{};
  return volume.listings().failedRecently(folder, answering, answeredAt, trickled);
}

// Whether the copy of `p` (a folder: anything below it) holds a change the
// server has not received, or is open.
bool holdsUnsentChange(Volume& volume, const PxPath& p, bool folder) {
  const std::string cachePath = p.getCachePath();
  if (folder ? volume.journal().holdsAtOrBelow(cachePath) : volume.journal().contains(cachePath)) return true;
  return volume.files().holdsUnsentWrites(cachePath, folder) || volume.files().isOpen(p.getLocalPath(), folder);
}

// Drops the copy (a folder: with everything below it) of a name the server
// no longer has, and what the volume knew of its server version, so that
// the name can be made again at once. Skipped when the copy is busy (its
// path lock held).
void dropCopyOfRemoved(Volume& volume, const PxPath& p, const char* volumePath) {
  const std::string cachePath = p.getCachePath();
  auto guard = volume.cacheLocks().lock(cachePath);
  if (!guard.held()) return;
  struct stat st;
  if (::lstat(cachePath.c_str(), &st) != 0 || holdsUnsentChange(volume, p, S_ISDIR(st.st_mode))) return;
  volumeLog().information("Getattr " + p.getRemotePath() + " is no longer on the server; its copy goes");
  if (!PxVolume::forgetFileState(volume, volumePath, cachePath, p.getRemotePath())) return;
  p.clearCacheCopy();
}

// A name its folder's last listing lacks, asked of the server by itself
// while the folder cannot be listed: 0 with its entry, -ENOENT when the
// server says it has no such name, -EIO when it could not say (or the
// program gave up).
int askEntry(Volume& volume, const PxPath& p, ListedEntry& out) {
  const auto server = volume.connector();
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  if (!server || (interrupt && interrupt->raised())) return -EIO;
  const std::string remotePath = p.getRemotePath();
  // An entry hidden by an editor's save is unknown to lookups, listed or not.
  if (volume.files().isHidden(remotePath)) return -ENOENT;
  const auto state = server->remotePathState(remotePath);
  if (state == Quovan::QuovanConnector::PathState::Absent) return -ENOENT;
  Quovan::RecordPtr info;
  if (state != Quovan::QuovanConnector::PathState::Exists || !server->getFileInfo(remotePath, info) || !info)
    return -EIO;
  ListedEntry asked = ListedEntry::fromRecord(*info);
  if (asked.type == ListedEntry::Type::None ||
      (asked.type == ListedEntry::Type::File && asked.version().size < 0)) {
    volumeLog().error("Getattr The information of " + remotePath + " gives no usable entry");
    return -EIO;
  }
  if (asked.path.empty()) asked.path = remotePath;
  volumeLog().information("Getattr " + remotePath +
                          " answered by its own information; its folder could not be listed");
  out = std::move(asked);
  return 0;
}

// The names directly below `cacheFolder` ("…/" ) that lead to a journaled
// unsent change: its files, and the folders on the way to deeper ones.
std::set<std::string> unsentNamesBelow(const Volume& volume, const std::string& cacheFolder) {
  std::set<std::string> names;
  for (const UnsentEntry& entry : volume.journal().entries()) {
    const std::string& path = entry.cachePath;
    if (path.size() <= cacheFolder.size() || path.compare(0, cacheFolder.size(), cacheFolder) != 0) continue;
    const std::string rest = path.substr(cacheFolder.size());
    names.insert(rest.substr(0, rest.find('/')));
  }
  return names;
}

}  // namespace

ListedEntry ListedEntry::fromRecord(const Quovan::Record& record) {
  ListedEntry e;
  auto it = record.find(Quovan::PATH_KEY);
  if (it != record.end()) e.path = it->second;
  it = record.find(Quovan::TYPE_KEY);
  // A type the client does not know (a link, a device, a new kind of the
  // server's) is none: it is not shown as a file.
  if (it != record.end()) e.type = it->second == Quovan::DIR_TYPE_VALUE ? Type::Dir
                                   : it->second == FILE_TYPE_VALUE    ? Type::File
                                                                      : Type::None;
  it = record.find(Quovan::FULL_SIZE_KEY);
  if (it != record.end()) {
    e.fullsize = it->second;
    e.hasSize = true;
  }
  it = record.find(Quovan::MODIFIED_EPOCH_KEY);
  if (it != record.end()) {
    e.modifiedepoch = it->second;
    e.hasEpoch = true;
  }
  return e;
}

ServerVersion ListedEntry::version() const {
  ServerVersion v;
  int64_t number = 0;
  if (hasSize && Quovan::Util::parseStrictInt64(fullsize, number) && number >= 0) v.size = number;
  if (hasEpoch && Quovan::Util::parseStrictInt64(modifiedepoch, number)) v.mtime = fileSeconds(number);
  return v;
}

Quovan::Record ListedEntry::toRecord(const std::string& name) const {
  Quovan::Record r;
  r[Quovan::NAME_KEY] = name;
  r[Quovan::PATH_KEY] = path;
  if (type != Type::None) r[Quovan::TYPE_KEY] = type == Type::Dir ? "dir" : "file";
  if (hasSize) r[Quovan::FULL_SIZE_KEY] = fullsize;
  if (hasEpoch) r[Quovan::MODIFIED_EPOCH_KEY] = modifiedepoch;
  return r;
}

int Volume::Getattr(const char* path, struct stat* out) {
  const PxPath p = makePxPath(path);
  std::memset(out, 0, sizeof *out);
  const std::string n = p.getLocalPath();
  if (volumeLog().trace()) volumeLog().trace(std::string("Getattr Path=") + path);
  if (!p.isValid()) return -ENOENT;
  if (const int refused = PxVolume::refusal(p, "Getattr")) return refused;

  if (n == "/" || n == "." || n == "..") {
    out->st_mode = S_IFDIR | 0755;
    out->st_uid = _engine.uid();
    out->st_gid = _engine.gid();
    return 0;
  }

  const std::string name = p.getLocalName();

  // One lstat both tells whether a copy exists and gives its attributes.
  struct stat st;
  bool haveCopy = ::lstat(p.getCachePath().c_str(), &st) == 0;
  // A local-only name exists exactly when its copy does.
  if (!haveCopy && p.isLocalOnly()) return -ENOENT;

  // Any other name exists as the folder's listing says: a copy kept of a
  // name the server no longer has (someone else removed it) is not shown,
  // unless it holds a change this client has still to send.
  ListedEntry entry;
  bool fresh = false;
  bool listed = true;
  std::string err;
  Lookup found = Lookup::NotListed;
  if (!p.isLocalOnly()) {
    found = _listings.find(p.getLocalParent(), name, entry, fresh);
    // While the server does not answer, a copy held answers as it is (the
    // cache is served); asking would cost each call the short probe.
    const auto server = connector();
    const bool serveCopy = haveCopy && (!server || !server->isListingAnswering(p.getRemoteParent()));
    const bool folderListed = found != Lookup::NotListed;
    if ((found == Lookup::NotListed || !fresh) && !serveCopy) {
      // Never listed or aged out: list the folder before answering. A name
      // of a folder listed before can be answered while the server does not
      // answer listings (from the last listing, or asked by itself): such a
      // call never waits for their probe.
      std::optional<Quovan::QuovanConnector::CacheCanAnswer> fromCache;
      if (folderListed) fromCache.emplace();
      listed = freshListing(p.getLocalParent(), makePxPath(p.getLocalParent()).getRemotePath(), err);
      fromCache.reset();
      found = _listings.find(p.getLocalParent(), name, entry, fresh);
    }
    // The server says the folder is gone: so is every name in it.
    const bool gone = !serveCopy && ((listed && found != Lookup::Found && !_listings.listsName(p.getLocalParent(), name)) ||
                                     (!listed && saysNoSuchFolder(err)));
    if (haveCopy && gone && !holdsUnsentChange(*this, p, S_ISDIR(st.st_mode))) {
      dropCopyOfRemoved(*this, p, path);
      haveCopy = false;
    }
    if (!haveCopy) {
      if (!listed && saysNoSuchFolder(err)) return -ENOENT;
      // The folder could not be listed: a name the older listing lacks is
      // not known to be absent, unless this client removed it or the server
      // says so when asked about the name itself (what needs no listing, a
      // new file, a new folder, a move to a new name, then goes on). A
      // folder never listed is not asked about (the call waited for its
      // listing's probe already), unless its listing ran out of the
      // program call's time (it trickled, or never ended): a lookup of one
      // name does not wait on a whole folder's listing, it asks for the name.
      if (!listed && found != Lookup::Found) {
        if (removedHere(p.getLocalParent(), name)) return -ENOENT;
        bool trickled = false;
        const bool outOfTime = failedRecently(*this, p.getLocalParent(), &trickled) && trickled;
        if (!folderListed && !outOfTime) return -EIO;
        const int asked = askEntry(*this, p, entry);
        if (asked != 0) return asked;
        found = Lookup::Found;
      }
      if (found != Lookup::Found) return -ENOENT;
    }
  }
  // A copy of a version the listing no longer holds (someone else changed
  // the file) answers with the listed size and time: the next open fetches
  // the new version.
  if (haveCopy && S_ISREG(st.st_mode) && found == Lookup::Found && entry.type == ListedEntry::Type::File) {
    const ServerVersion now = entry.version();
    const ServerVersion base = gate().base(p.getCachePath());
    if (now.known() && base.known() && now != base && !holdsUnsentChange(*this, p, false)) haveCopy = false;
  }
  if (haveCopy) {
    out->st_mode = PxVolume::reportedMode(st.st_mode);
    out->st_nlink = st.st_nlink;
    out->st_size = st.st_size;
    out->st_atim = st.st_atim;
    out->st_mtim = st.st_mtim;
    // A cache folder's own times and size move whenever a copy below it is
    // downloaded or dropped, which says nothing about the server's folder: it
    // keeps the time listed for it and the size it had before the cache held
    // it (archivers take a folder that grew while read for a changed one).
    if (S_ISDIR(st.st_mode)) {
      out->st_size = 0;
      ListedEntry listed;
      bool fresh = false;
      if (_listings.find(p.getLocalParent(), name, listed, fresh) == Lookup::Found && listed.hasEpoch)
        setSeconds(out->st_mtim, shownSeconds(listed.modifiedepoch));
    }
    // The copy's own change time moves with every download, chmod and move
    // of the cache: programs that compare it across a read (archivers) would
    // see a change nobody made. The volume's change time is its modification
    // time.
    out->st_ctim = out->st_mtim;
    out->st_uid = _engine.uid();
    out->st_gid = _engine.gid();
    return 0;
  }

  out->st_uid = _engine.uid();
  out->st_gid = _engine.gid();

  setSeconds(out->st_mtim, shownSeconds(entry.modifiedepoch));
  out->st_ctim = out->st_mtim;
  if (entry.type == ListedEntry::Type::Dir) {
    out->st_mode = S_IFDIR | 0755;
    out->st_nlink = 2;
    return 0;
  }

  out->st_mode = S_IFREG | 0755;
  out->st_nlink = 1;
  // A listed file always has a size (the listing leaves out one without);
  // this client's own entries are given one.
  int64_t bytes = 0;
  if (Quovan::Util::parseStrictInt64(entry.fullsize, bytes) && bytes >= 0) out->st_size = static_cast<off_t>(bytes);
  return 0;
}

int Volume::Readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                     struct fuse_file_info* fi) {
  const PxPath p = makePxPath(path);
  if (volumeLog().trace())
    volumeLog().trace(std::string("Readdir Local Path = ") + path + " Remote path = " + p.getRemotePath() +
                      " Offset= " + std::to_string(offset));
  if (filler(buffer, ".", nullptr, 0) != 0 || filler(buffer, "..", nullptr, 0) != 0) return -ENOMEM;
  if (!p.isValid()) return -ENOENT;
  if (const int refused = PxVolume::refusal(p, "Readdir")) return refused;

  const std::string cachePath = p.getCachePath();
  if (p.isLocalOnly()) {
    if (!p.doesCacheExist()) return -ENOENT;
    if (volumeLog().trace()) volumeLog().trace("Readdir Content of LOCAL ONLY [" + cachePath + "]");
    try {
      for (Poco::DirectoryIterator it(cachePath), end; it != end; ++it) {
        if (volumeLog().trace()) volumeLog().trace("Readdir :LOCAL: " + it.name());
        if (filler(buffer, it.name().c_str(), nullptr, 0) != 0) return -ENOMEM;
      }
    } catch (const std::exception& e) {
      // The folder vanished or cannot be read: what was filled stands.
      volumeLog().error("Readdir Unable to read " + cachePath + " : " + e.what());
    }
    return 0;
  }

  // A fresh listing answers; otherwise the folder is listed now.
  std::vector<std::string> names, hiddenNames;
  bool listed = false;
  for (int attempt = 0; attempt < 2 && !listed; ++attempt) {
    if (attempt == 1) {
      bool trickled = false;
      if (failedRecently(*this, p.getLocalPath(), &trickled)) {
        // Not asked again yet. A folder listed before whose listing
        // trickled lists what it held, as while the server does not answer.
        if (!trickled || !_listings.hasListing(p.getLocalPath())) {
          volumeLog().error("Readdir Listing " + p.getRemotePath() + " failed a moment ago; not asked again yet");
          return -EIO;
        }
        volumeLog().information("Readdir Listing " + p.getRemotePath() +
                                " failed a moment ago; listing it as it was last listed");
      } else {
        std::string err;
        // A folder listed before can be answered from its last listing.
        std::optional<Quovan::QuovanConnector::CacheCanAnswer> fromCache;
        if (_listings.hasListing(p.getLocalPath())) fromCache.emplace();
        const bool refreshed = refreshListing(p.getLocalPath(), p.getRemotePath(), err);
        fromCache.reset();
        if (!refreshed) {
          volumeLog().error("Readdir Listing " + p.getRemotePath() + " failed: " + err);
          // While the server does not answer, a folder listed before lists
          // what it held then (its entries keep their attributes too, see
          // Getattr); a call the user interrupted ends.
          const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
          const auto now = connector();
          const bool lastListing = now && !now->isListingAnswering(p.getRemotePath()) &&
                                   (!interrupt || !interrupt->raised()) && _listings.hasListing(p.getLocalPath());
          if (lastListing)
            volumeLog().information("Readdir The server does not answer; listing " + p.getRemotePath() +
                                    " as it was last listed");
          // A folder someone else removed on the server while unsent changes
          // below it wait (their upload makes it again) lists those changes;
          // any other failure stays an error.
          if (!lastListing) {
            const std::set<std::string> unsent = unsentNamesBelow(*this, cachePath + "/");
            auto server = connector();
            if (unsent.empty() || !server ||
                server->remotePathState(p.getRemotePath()) != Quovan::QuovanConnector::PathState::Absent)
              return -EIO;
            volumeLog().information("Readdir " + p.getRemotePath() + " is not on the server; listing its unsent changes");
            for (const auto& name : unsent)
              if (filler(buffer, name.c_str(), nullptr, 0) != 0) return -ENOMEM;
            return 0;
          }
        }
      }
    }
    // In the map's order (sorted): the cache's own names are looked up in it.
    if (!_listings.names(p.getLocalPath(), attempt == 0, names, hiddenNames)) continue;
    listed = true;
  }
  if (!listed) return 0;
  // A hidden entry answers attributes only from a copy at its name.
  for (const std::string& hidden : hiddenNames) {
    struct stat copy;
    if (::lstat((cachePath + "/" + hidden).c_str(), &copy) == 0) continue;
    names.erase(std::lower_bound(names.begin(), names.end(), hidden));
  }

  for (const auto& name : names) {
    if (volumeLog().trace()) volumeLog().trace("Readdir :REMOTE: " + name);
    if (filler(buffer, name.c_str(), nullptr, 0) != 0) return -ENOMEM;
  }

  struct stat st;
  if (::stat(cachePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    try {
      for (Poco::DirectoryIterator it(cachePath), end; it != end; ++it) {
        // A name the listing holds already (a local-only copy with unsent
        // writes the listing keeps) is listed once.
        if (!EntryNames::isLocalOnlyName(it.name()) || std::binary_search(names.begin(), names.end(), it.name()))
          continue;
        if (volumeLog().trace()) volumeLog().trace("Readdir :AUGMENT REMOTE: " + it.name());
        if (filler(buffer, it.name().c_str(), nullptr, 0) != 0) return -ENOMEM;
      }
    } catch (const std::exception& e) {
      volumeLog().error("Readdir Unable to read " + cachePath + " : " + e.what());
    }
  }

  insertActivityMessage(Quovan::fillText(LISTING_ACTIVITY, {p.getLocalPath()}), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

bool Volume::getFileList(const std::string& localFolder, const std::string& remoteFolder,
                          Quovan::RecordList& entries, Quovan::RecordList& meta, std::string& err) {
  Quovan::RecordList received;
  if (!listFolder(localFolder, remoteFolder, &received, meta, err)) return false;
  entries = std::move(received);
  return true;
}

bool Volume::refreshListing(const std::string& localFolder, const std::string& remoteFolder, std::string& err) {
  Quovan::RecordList meta;
  return listFolder(localFolder, remoteFolder, nullptr, meta, err);
}

bool Volume::listFolder(const std::string& localFolder, const std::string& remoteFolder, Quovan::RecordList* keep,
                         Quovan::RecordList& meta, std::string& err) {
  if (volumeLog().trace()) volumeLog().trace("getFileList Getting directory listing for [" + remoteFolder + "]");
  std::shared_ptr<Quovan::QuovanConnector> server = connector();
  if (!server) {
    err = std::string("Failed: ") + PX_TR("No Authentication to get filelist");
    volumeLog().error("getFileList Not authenticated. Cannot get File list");
    return false;
  }
  const std::set<std::string> hidden = _files.hiddenPaths();

  // Each entry goes into the compact map as it arrives; the full records
  // are kept only for a caller that reads them.
  auto listing = std::make_shared<FolderListing>();
  const bool atRoot = localFolder == "/";
  if (volumeLog().trace()) volumeLog().trace("getFileList ******************** " + remoteFolder);
  // Names of this client's own that a kill may have left (UploadGate.h).
  std::map<std::string, bool> leftovers;
  EntryNotes notes;
  const auto take = [&](Quovan::Record& entry) {
    if (entry.count(Quovan::NAME_KEY) == 0) {
      // No readable name (the connector tells the listing's count once):
      // not shown, yet kept for a caller that asks whether the folder is
      // empty.
      if (keep) keep->push_back(std::make_shared<Quovan::Record>(entry));
      return;
    }
    std::string& name = entry[Quovan::NAME_KEY];
    std::string& path = entry[Quovan::PATH_KEY];
    // The server's own spellings are kept aside only where they differ
    // from NFC (almost never).
    std::string otherName, otherPath;
    if (std::string nfc = Quovan::Util::toNFC(name); nfc != name) {
      otherName = std::move(name);
      name = std::move(nfc);
    }
    if (std::string nfc = Quovan::Util::toNFC(path); nfc != path) {
      otherPath = std::move(path);
      path = std::move(nfc);
    }
    const std::string& spelled = otherName.empty() ? name : otherName;
    if (keep) keep->push_back(std::make_shared<Quovan::Record>(entry));
    if (!EntryNames::isServerEntryName(name)) {
      notes.note(EntryNotes::Error, "left out, unusable names", name);
      return;
    }
    // A name this client keeps local-only is its cache copy's alone.
    if (EntryNames::isLocalOnlyName(name)) {
      if (UploadGate::mayBeLeftover(spelled)) leftovers[spelled] = entry[Quovan::TYPE_KEY] == "dir";
      notes.note(EntryNotes::Debug, "left out, local-only names", name);
      return;
    }
    if (atRoot && !makePxPath("/" + name).isMapped()) {
      notes.note(EntryNotes::Information, "left out, not a top folder of the volume", name);
      return;
    }
    // Two server names that differ only in normalisation are one volume
    // name: the one spelled in NFC is shown (it is the one this client
    // makes), else the first spelling in byte order; the other is not
    // reachable through the volume, so nothing done here touches it.
    auto shown = listing->entries.find(name);
    if (shown != listing->entries.end()) {
      const std::string& kept = shown->second.serverName.empty() ? name : shown->second.serverName;
      if (kept == name || (spelled != name && kept < spelled)) {
        notes.note(EntryNotes::Information, "one name in NFC spelled twice, shown as first spelled", kept);
        return;
      }
      notes.note(EntryNotes::Information, "one name in NFC spelled twice, shown as next spelled", spelled);
    }
    ListedEntry listed = ListedEntry::fromRecord(entry);
    if (listed.type == ListedEntry::Type::None) {
      const auto type = entry.find(Quovan::TYPE_KEY);
      volumeLog().error("getFileList Leaving out [" + name + "] in " + remoteFolder + ": its type [" +
                        (type == entry.end() ? std::string() : type->second) + "] is not one the volume shows");
      return;
    }
    if (listed.type != ListedEntry::Type::Dir && listed.version().size < 0) {
      notes.note(EntryNotes::Error, "left out, a size that is no size",
                 name + " (" + (listed.hasSize ? listed.fullsize : std::string()) + ")");
      return;
    }
    if (spelled != name) {
      listed.serverName = spelled;
      _listings.noteSpelledApart();
    }
    if (hidden.count(path) != 0 || (!otherPath.empty() && hidden.count(otherPath) != 0)) {
      // Listed, but unknown to attributes and lookups.
      if (volumeLog().trace()) volumeLog().trace("getFileList Skipped " + name);
      listed.hidden = true;
    }
    if (volumeLog().trace()) volumeLog().trace("getFileList : " + name);
    listing->entries[name] = std::move(listed);
  };
  // Asked-for time: a change on the server after this moment may be missing.
  listing->fetched = std::chrono::steady_clock::now();
  // A call that reads the records waits for its own; any other is answered
  // by the first listing of the folder published from now on (ListingWaits.h).
  std::optional<ListingWaits::Wait> wait;
  if (!keep) wait.emplace(_listingWaits, localFolder);
  const bool gotList = server->getFileListEach(remoteFolder, take, meta, err, 0, false, false);
  notes.log(remoteFolder);
  if (!gotList && wait && wait->answered()) {
    // Another program's request brought the folder's listing while this
    // one was on its way (ended, or failed on its own): that listing is in
    // place, and answers this call as well.
    volumeLog().information("getFileList " + remoteFolder +
                            " answered by another request's listing, published while this one waited");
    Quovan::CallBudget::noteAnswered();
    return true;
  }
  if (!gotList) {
    // A failure that cost a wait (or left the server not answering) is
    // remembered from when it failed (a stalled call fails long after it
    // asked). One that came at once (a refused connection, an error status,
    // the answer that the folder does not exist) is cheap to ask again, and
    // asking finds the server back at once; a call the user interrupted
    // says nothing of the server, nor does one the connector refused
    // without sending it (its verdict on the folder already answers the
    // next call; recorded, the refusal would outlive the reply that brings
    // the folder back, and stand in for the record of a trickle).
    const auto failed = std::chrono::steady_clock::now();
    const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
    const bool costly = failed - listing->fetched >= COSTLY_FAILURE ||
                        !server->isListingAnswering(remoteFolder);
    if (costly && (!interrupt || !interrupt->raised()) && !saysNoSuchFolder(err) &&
        !Quovan::Judgement::saysNotAsked(err)) {
      _listings.noteFailed(localFolder, failed, Quovan::CallClock::saysTrickled(err));
    }
    // What a long listing that failed (out of time, over its cap or the
    // budget of listings in flight) had parsed goes back to the system.
    if (listing->entries.size() + (keep ? keep->size() : 0) >= BIG_LISTING_ENTRIES) {
      listing.reset();
      if (keep) Quovan::RecordList().swap(*keep);
      Platform::giveBackFreedMemory();
    }
    return false;
  }
  if (volumeLog().trace()) volumeLog().trace("getFileList ********************");
  if (!leftovers.empty()) {
    // A folder a kill left aside is back in its place: listed as it is now.
    const auto taken = [&](const std::string& name) { return listing->entries.count(Quovan::Util::toNFC(name)) != 0; };
    for (const std::string& name : _gate.clearLeftovers(remoteFolder, leftovers, taken)) {
      ListedEntry back;
      back.path = (remoteFolder == "/" ? std::string() : remoteFolder) + "/" + name;
      back.type = ListedEntry::Type::Dir;
      listing->entries[Quovan::Util::toNFC(name)] = std::move(back);
    }
  }

  // Files created here whose first upload is still to come (an open handle)
  // stay listed: the server does not have them yet, their copy does. So do
  // the folders that lead to such a file (a folder someone else removed on
  // the server while a change below it waits: its upload makes it again).
  // The root's cache folder holds the server's top folders under their
  // server names ("/anna" for "My Files"): none of them is a name of the
  // volume's root, which lists only its top folders, as the server gives them.
  {
    const std::string cacheFolder = makePxPath(localFolder).getCachePath() + "/";
    for (const auto& [name, isFile] : _files.unsentNamesBelow(cacheFolder)) {
      if (name.empty() || listing->entries.count(name) != 0) continue;
      if (atRoot && !makePxPath("/" + name).isMapped()) continue;
      ListedEntry local;
      local.path = (remoteFolder == "/" ? std::string() : remoteFolder) + "/" + name;
      local.type = isFile ? ListedEntry::Type::File : ListedEntry::Type::Dir;
      local.fullsize = "0";
      local.hasSize = true;
      listing->entries[name] = std::move(local);
    }
  }

  // This client's own changes confirmed since it was asked for go into it;
  // the server's versions kept for its files follow it.
  // A listing published fresh (one that a call beginning now would be
  // answered by without asking) answers every other call waiting for the
  // folder; an aged one only the call that asked for it.
  if (_listings.publish(localFolder, listing, _files)) _listingWaits.answer(localFolder, wait ? &*wait : nullptr);
  // The previous map (now in `listing`) is released outside the lock, and
  // so are the listings the table's bound dropped.
  const bool big = listing && listing->entries.size() >= BIG_LISTING_ENTRIES;
  listing.reset();
  if (_listings.keepWithinBound() >= BIG_LISTING_ENTRIES || big) Platform::giveBackFreedMemory();
  if (volumeLog().trace()) volumeLog().trace("getFileList Cached  [" + localFolder + "]");
  return true;
}

bool Volume::getListedEntry(const std::string& localFolder, const std::string& name, Quovan::Record& out) const {
  ListedEntry entry;
  bool fresh = false;
  if (_listings.find(localFolder, name, entry, fresh) != Lookup::Found) return false;
  out = entry.toRecord(name);
  return true;
}

bool Volume::getListedVersion(const std::string& localFolder, const std::string& name, ServerVersion& out) const {
  ListedEntry entry;
  bool fresh = false;
  if (_listings.find(localFolder, name, entry, fresh) != Lookup::Found) return false;
  out = entry.version();
  return true;
}

bool Volume::ensureFreshListing(const std::string& localFolder, const std::string& remoteFolder) {
  std::string err;
  return freshListing(localFolder, remoteFolder, err);
}

bool Volume::listingFails(const std::string& localFolder, const std::string& remoteFolder) const {
  const auto server = connector();
  if (server && !server->isListingAnswering(remoteFolder)) return true;
  return failedRecently(*this, localFolder);
}

void Volume::noteMadeFolder(const std::string& localFolder) { _listings.noteMadeFolder(localFolder); }

bool Volume::freshListing(const std::string& localFolder, const std::string& remoteFolder, std::string& err) {
  if (_listings.hasFreshListing(localFolder)) return true;
  if (failedRecently(*this, localFolder)) {
    err = "the listing failed a moment ago";
    return false;
  }
  return refreshListing(localFolder, remoteFolder, err);
}

void Volume::noteUploadedEntry(const std::string& localFolder, const std::string& name,
                                const std::string& remotePath, const ServerVersion& version) {
  // What else was listed of the entry (its server spelling) stays.
  ListedEntry entry;
  _listings.listedEntry(localFolder, name, entry);
  entry.path = remotePath;
  entry.type = ListedEntry::Type::File;
  entry.fullsize = std::to_string(version.size < 0 ? 0 : version.size);
  entry.hasSize = true;
  entry.modifiedepoch = std::to_string(version.mtime >= 0 ? version.mtime : static_cast<int64_t>(std::time(nullptr)));
  entry.hasEpoch = true;
  entry.hidden = false;
  noteOwnEntry(localFolder, name, entry);
}

bool refreshFolder(Volume& volume, const std::string& localFolder, const std::string& remoteFolder) {
  // While the folder's listing fails, not asked: this client's own changes
  // are laid over its last listing already, and the program call would only
  // wait for the failure.
  if (volume.listingFails(localFolder, remoteFolder)) return false;
  std::string error;
  return volume.refreshListing(localFolder, remoteFolder, error);
}

void Volume::expireListings() { _listings.expireAll(); }

bool Volume::setListedField(const std::string& localFolder, const std::string& name, const std::string& key,
                             const std::string& value) {
  return _listings.setField(localFolder, name, key, value);
}

void Volume::noteOwnRemoval(const std::string& localFolder, const std::string& name) {
  _listings.noteOwnRemoval(localFolder, name);
}

void Volume::noteOwnEntry(const std::string& localFolder, const std::string& name, const ListedEntry& entry) {
  _listings.noteOwnEntry(localFolder, name, entry);
}

void Volume::noteOwnRename(const std::string& oldFolder, const std::string& oldName, const std::string& newFolder,
                           const std::string& newName, const std::string& newRemotePath) {
  _listings.noteOwnRename(oldFolder, oldName, newFolder, newName, newRemotePath);
}

bool Volume::removedHere(const std::string& localFolder, const std::string& name) const {
  return _listings.removedHere(localFolder, name);
}

}  // namespace PxVolume
