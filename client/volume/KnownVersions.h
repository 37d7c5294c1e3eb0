// The durable record of what the client knows of the server's version each
// cache copy stands for: its size, its server time, the digest of its bytes
// when the client had them in hand, and when it learned it (ServerVersion.h).
// It is kept apart from the copy's own times, which are the program's: a
// restart tells the version a copy was fetched or sent as from this record,
// never from a time written onto the copy.
//
// Why on disk. A copy kept over a restart is current only when the server
// still holds the version it stands for; without the record the client could
// only guess from the copy's size and time (and a file over the download
// limit could not be read after a restart). The change a copy holds is never
// here: that is the journal's (client/model/UnsentJournal.h), synced before
// the first write. A record lost or damaged costs a download of a copy (or a
// conflict copy too many), never a change.
//
// Format: one line per record, appended ("CACHE-PATH<tab>SIZE MTIME<tab>
// DIGEST<tab>NOTED", the path percent-encoded; "CACHE-PATH<tab>-" forgets
// it); the last line of a path wins. Appends are not synced (a power loss may
// lose the last ones). A line that cannot be read (torn by a kill, damaged)
// is skipped. When the file holds many more lines than records (and at each
// load) it is written anew, whole, beside the old one, synced and renamed
// over it, so a crash leaves the old or the new file. The file and its folder
// are private to the user.
//
// Threads: any thread. One internal mutex, a leaf (the gate's mutex and the
// file state's may be held when it is taken), guards the records and the
// file; an append is one short unsynced write made under it.
#pragma once

#include "platform/ThreadSafety.h"

#include "client/volume/ServerVersion.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace PxVolume {

class KnownVersions {
 public:
  // Loads the records of `file` (none when it is missing or unreadable).
  explicit KnownVersions(std::string file);
  KnownVersions(const KnownVersions&) = delete;
  KnownVersions& operator=(const KnownVersions&) = delete;

  const std::string& file() const { return _file; }
  bool lookup(const std::string& cachePath, ServerVersion& out) const PX_EXCLUDES(_mutex);
  void set(const std::string& cachePath, const ServerVersion& version) PX_EXCLUDES(_mutex);
  void forget(const std::string& cachePath) PX_EXCLUDES(_mutex);
  // The records at or below `oldCache` move below `newCache`; those that
  // stood at or below `newCache` go.
  void move(const std::string& oldCache, const std::string& newCache) PX_EXCLUDES(_mutex);
  // Only the records of these copies stay.
  void keepOnly(const std::set<std::string>& kept) PX_EXCLUDES(_mutex);
  void clear() PX_EXCLUDES(_mutex);

  // Field codec of one record's line (exposed for tests); false when the
  // line cannot be read. A forgetting line reads with `forgets` true.
  static std::string encodeLine(const std::string& cachePath, const ServerVersion& version);
  static bool decodeLine(const std::string& line, std::string& cachePath, ServerVersion& version, bool& forgets);

 private:
  void loadLocked() PX_REQUIRES(_mutex);
  void appendLocked(const std::string& lines, size_t count) PX_REQUIRES(_mutex);
  // Writes the records anew, whole (see above).
  void rewriteLocked() PX_REQUIRES(_mutex);
  void eraseAtOrBelowLocked(const std::string& path, std::string& lines, size_t& count) PX_REQUIRES(_mutex);

  std::string _file;
  mutable Platform::Mutex _mutex;
  std::map<std::string, ServerVersion> _versions PX_GUARDED_BY(_mutex);
  // Lines in the file now.
  size_t _lines PX_GUARDED_BY(_mutex) = 0;
};

}  // namespace PxVolume
