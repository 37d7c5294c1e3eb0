// The durable record of the cache copies that hold changes the server has not
// received yet.
//
// Why. A changed copy in the cache is the user's only copy of the change until
// an upload is accepted. The in-memory marks of the volume die with the
// process (crash, SIGKILL, power loss), and every cache wipe must know which
// copies it may not simply delete. So the first write into a clean copy is
// recorded here, on disk and synced, before the write itself; the record goes
// only when the server accepted the upload of a copy that no write changed
// meanwhile, or when the copy was moved into the recovery folder.
//
// Format: one line per entry, its fields percent-encoded and joined by tabs
// (server address, profile, server path, cache path, volume path, base, and
// the last attempt when there was one). The base is the server's version the
// change was made on, "SIZE MTIME" (empty: not known); lines written before
// it existed have five fields and load with an unknown base. The last
// attempt, "SIZE MTIME" too, is the version this client last began to send
// (the size read for sending and the date sent with it): a server file of
// that version is the client's own upload whose answer never came, not
// someone else's change. Lines without it load with no attempt. An eighth
// field, "SIZE MTIME PATH", names the conflict copy the change last began to
// go to and the version sent there (the seventh is then written, empty when
// there was no attempt). A line of more fields is one of a later
// format: its first eight are read as today's, and the rest is carried over
// unread whenever the line is written again. The list ends in a line
// "#end<tab>COUNT" (the number of lines before it), so a list cut short
// anywhere, emptied, or written by a client that knew no such line, tells
// itself from a whole one. Every
// change writes a new file beside the old one, syncs it and renames it over
// the old one, so a crash leaves either the old or the new list, never half
// of one. The file and its folder are private to the user (0600 / 0700).
//
// A damaged list (empty, its end missing or cut, a line that cannot be read,
// NUL bytes, an entry refused below) may have lost entries: the copies in the
// cache it no longer names may hold changes nobody knows of. It says so
// (`damage`) until the caller kept those copies elsewhere (`damageSettled`);
// meanwhile it is written without its end line and with the lines it could
// not read, so a crash before that finds it damaged again. What a killed
// write left beside the list (a temporary of a process that no longer runs)
// is removed when the list is read at start.
//
// The last attempt changes at every upload, so it is kept cheaper: a line
// "CACHE-PATH<tab>SIZE MTIME" appended to a side file (the list's name with
// ".attempts"), not synced, read after the list at start (the last line of a
// copy wins; lines of copies the list does not hold are ignored), and
// emptied by the next save of the list, which then holds the attempts. A
// process that is killed loses none of it; a power loss may lose the last
// attempts, and then the client's own upload whose answer never came goes
// beside the file as a conflict copy: a copy too many, never a change lost.
//
// The file is input like any other: an entry whose copy would lie outside the
// cache root, whose cache path is not the one of its server and server path,
// or whose server or volume path holds ".", ".." or empty segments is ignored
// (logged) and dropped at the next save. A list that cannot be read (a folder
// in its place, no permission) is never written over: while it stays
// unreadable every change is refused (`add` is false; it tries to read the
// list again first), so no change is made that could not be recorded.
//
// Every change reports whether it reached the disk; one that did not leaves
// the entries in memory as they are on disk, so the caller can undo its own
// part and fail.
//
// Threads: every member may be called from any thread; one internal mutex (a
// leaf: nothing else is locked while it is held) guards the entries and the
// file. A removal writes and syncs its new list without it (under a mutex of
// the removals, taken before it) and takes it again to put the list in place
// unless a newer one is: each list saved has a version, and the one in place
// is never replaced by an older one. The tests' witness of the disk steps
// (setDiskSteps) has a mutex of its own, a leaf below both.
#pragma once

#include "platform/ThreadSafety.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct UnsentEntry {
  std::string server;      // server address of the session that wrote it
  std::string profile;     // profile name of that session
  std::string remotePath;  // the file's path on the server
  std::string cachePath;   // the copy that holds the change
  std::string volumePath;  // the volume path it was written through
  // The server's version the change was made on: size in bytes and
  // modification time in seconds (-1: not known, e.g. an older journal).
  int64_t baseSize = -1;
  int64_t baseMtime = -1;
  // The version this client last began to send for it (-1: none).
  int64_t attemptSize = -1;
  int64_t attemptMtime = -1;
  // The conflict copy this change last began to go to beside its file (its
  // server path; empty: none) and the version sent there: a server file of
  // that name and version is this change's own conflict copy (its answer
  // lost, a kill, an earlier save of the same change), replaced by the next
  // one rather than doubled.
  std::string conflictPath{};
  int64_t conflictSize = -1;
  int64_t conflictMtime = -1;
  // The fields after the eighth of a line of a later format, as read
  // (joined by tabs): written again unchanged with the entry.
  std::string laterFields{};
};

class UnsentJournal {
 public:
  // Reads the entries recorded in `file` (none when it is missing); lines
  // that cannot be read and entries that fail the checks above are not
  // entries, and make the list damaged (see above). `cacheRoot` (ending in
  // "/") is the folder every copy lies below. Never throws for what it finds
  // on disk.
  UnsentJournal(std::string file, std::string cacheRoot);

  const std::string& file() const { return _file; }
  // Where each save writes the new list before it replaces the old one:
  // a name of this object's own, so that two writers of one list never
  // rename each other's half-written file.
  std::string temporaryFile() const;
  // Where a removal writes its new list (removals write without the lock
  // that saves hold, so not at the same name).
  std::string removalFile() const { return temporaryFile() + ".removal"; }
  // Runs `step` in each removal between the writing of its list and its
  // putting it in place (tests).
  void setRemovalStep(std::function<void()> step) PX_EXCLUDES(_removeMutex);
  // Tells `witness` (nullptr: no one) of each step that makes a list of any
  // journal durable: "sync PATH" (a file or folder synced to disk), "rename
  // TEMP" (a written list put in place) (tests).
  static void setDiskSteps(std::function<void(const std::string&)> witness);

  // False while the recorded list cannot be read.
  bool readable() const;
  // Empty while the list read is whole; otherwise how it was found damaged
  // (for the log), until `damageSettled`.
  std::string damage() const;
  // The copies the damaged list may have lost are kept elsewhere: the lines
  // it could not read go, and the list is written whole again. True when it
  // is on disk.
  bool damageSettled();
  // Empty while changes can be recorded; otherwise why the last reading or
  // writing of the list failed, in words for the user.
  std::string problem() const;
  // Whether the last writing of the list failed for want of room on its
  // disk (a change refused then is refused as a full disk, not an I/O error).
  bool diskFull() const;

  // Records the entry (replacing one of the same cache path). True when the
  // record is on disk; false (logged) when it could not be written or the
  // entry is not one the journal may hold.
  bool add(const UnsentEntry& entry);
  // Forgets the entry of a cache path. True when the list on disk no longer
  // holds it (also when it never did); false (logged) when the new list
  // could not be written: the entry then stays, in memory as on disk.
  bool remove(const std::string& cachePath);
  // Moves the entries of a cache path, and of everything below it when it
  // is a folder, to a new cache path and volume path; their server paths
  // follow (given `oldRemote` and `newRemote`, the server path of the entry
  // moved, which may spell names other than its cache path does; otherwise
  // taken from the new cache path). Entries that stood at the new path are dropped. True when the
  // new list is on disk (or nothing changed); false leaves every entry as
  // it was.
  // Records the version about to be sent as the last attempt of the entry
  // at `cachePath` (see above: appended to the side file, falling back to a
  // save of the whole list). True when recorded or when no entry stands
  // there; false (logged) when it could not be written at all.
  bool noteAttempt(const std::string& cachePath, int64_t size, int64_t mtime);
  bool move(const std::string& oldCache, const std::string& newCache, const std::string& oldVolume,
            const std::string& newVolume,
            const std::string& oldRemote = std::string(), const std::string& newRemote = std::string());
  // True when an entry stands at `cachePath` or below it.
  bool holdsAtOrBelow(const std::string& cachePath) const;
  // Writes the list again as it is: whether a change could be recorded now
  // (asked before a server call that a change of the journal must follow).
  bool writable();

  bool contains(const std::string& cachePath) const;
  bool lookup(const std::string& cachePath, UnsentEntry& out) const;
  std::vector<UnsentEntry> entries() const;
  bool empty() const;

  // Field codec of one line (exposed for tests).
  static std::string encodeLine(const UnsentEntry& entry);
  static bool decodeLine(const std::string& line, UnsentEntry& out);
  // Empty when the entry may be held for copies below `cacheRoot`, else why not.
  static std::string refusalOf(const UnsentEntry& entry, const std::string& cacheRoot);

 private:
  // Reads the list from disk into the entries; false (with _problem set)
  // when it cannot be read.
  bool loadLocked() PX_REQUIRES(_mutex);
  bool saveLocked() PX_REQUIRES(_mutex);
  // The list's lines as they are in memory.
  std::string listText() const PX_REQUIRES(_mutex);
  // Logs and keeps why the list could not be written; false.
  bool writeFailed(int error) PX_REQUIRES(_mutex);
  // The list of `version` is in place: empties the side file when it holds
  // no attempt noted after that version was made.
  void attemptsTakenIn(uint64_t version) PX_REQUIRES(_mutex);
  // Applies the side file's attempts to the entries read.
  void loadAttemptsLocked() PX_REQUIRES(_mutex);
  std::string attemptsFile() const { return _file + ".attempts"; }
  // Removes the temporaries beside the list that writers of processes no
  // longer running left (a kill between the writing and the rename).
  void removeLeftovers() const;

  std::string _file;
  std::string _cacheRoot;
  unsigned _writerId = 0;  // names this object's temporary file
  Platform::Mutex _removeMutex PX_ACQUIRED_BEFORE(_mutex);
  std::function<void()> _removalStep PX_GUARDED_BY(_removeMutex);
  mutable Platform::Mutex _mutex;
  std::map<std::string, UnsentEntry> _entries PX_GUARDED_BY(_mutex);  // by cache path
  // Versions of the entries as saved: the last one made (a save, a removal,
  // an attempt noted), the one of the list in place, the last attempt
  // appended to the side file.
  uint64_t _version PX_GUARDED_BY(_mutex) = 0;
  uint64_t _placed PX_GUARDED_BY(_mutex) = 0;
  uint64_t _attemptNoted PX_GUARDED_BY(_mutex) = 0;
  bool _readable PX_GUARDED_BY(_mutex) = true;
  // The side file may hold lines: the next save of the list empties it.
  bool _attemptsPending PX_GUARDED_BY(_mutex) = true;
  std::string _problem PX_GUARDED_BY(_mutex);
  bool _diskFull PX_GUARDED_BY(_mutex) = false;
  // How the list read was damaged (empty: whole), and the lines it could
  // not read, written again while it stays so.
  std::string _damage PX_GUARDED_BY(_mutex);
  std::vector<std::string> _unreadLines PX_GUARDED_BY(_mutex);
};
