// What goes to the server when a copy's change is sent, beside the gate
// (UploadGate.h) that makes every upload, move and removal there: the send of
// a copy's unsent change (check, send, conflict copy) and the conflict copies
// that keep the server's file when a change may not replace or remove it.
// Together with the gate this is the whole decision of what the volume sends,
// and of what stays on the server when another client changed it.
//
// Design. Every upload of an unsent change (a release, the heartbeat's
// retry, the wipe) goes through `sendCopy`: it asks the gate for its verdict
// on the server's file (the gate's one rule for the version the change may
// replace) and acts on it. Unchanged: the gate uploads over the file (or
// finds, when the file changed during the upload, that it must judge again,
// once). Absent: the change goes to its path without overwrite, the user
// told when someone else removed the file or a folder on its way. Changed:
// the server's version stays and the change goes beside it as a conflict
// copy. Unknown: nothing is sent, the change is kept and retried.
//
// A change that may not replace the server's file goes beside it under a
// conflict name ("name (conflict YYYY-MM-DD HHMM).ext") that neither the
// server nor the cache has: sent through the gate without overwrite, so a
// name another client took meanwhile is refused and the next one tried. The
// server's version stays, the stale copy is dropped when nothing holds it
// open, and the user is told. A removal of a file (removeServerFile, a
// rename's source) whose server version this client never read deletes
// nothing: that version stays at its name or moves to such a name through
// the gate (placeBeside), and the user is told once (reportKeptOnRemoval).
//
// Threads: called on FUSE worker threads, the heartbeat's send and the cache
// wipe, all at once. Uploads of one copy never overlap (the copy's upload
// lock). Nothing here holds a mutex across a server call or a file operation.
//
// Locks, in the volume's order (Volume.h): the copy's upload lock of
// `uploadLocks()` (sendCopy), then its path lock of `cacheLocks()` (taken
// briefly around each look at and change of its marks, never across the
// upload; the callers hold it where a function says so; a conflict copy's
// own cache copy is taken with its source as a pair), then, inside the file
// state's methods (FileStateTable.h), its mutex, the gate's and its mutex of
// server versions, each briefly; the journal's own mutex is a leaf.
#pragma once

#include "client/model/PxPath.h"
#include "client/model/UnsentJournal.h"
#include "client/volume/ServerVersion.h"
#include "client/volume/UploadGate.h"
#include "client/volume/Volume.h"

#include <functional>
#include <string>

namespace PxVolume {

// One copy whose unsent changes are to be sent.
struct SendTarget {
  std::string volumePath;  // as FUSE passes it (the key of the marks)
  std::string cachePath;
  std::string remotePath;
  std::string localParent;
  std::string remoteParent;
  // No later try follows a failure (the caller moves the copy to the
  // recovery folder), so a failure does not promise one.
  bool lastTry = false;
};
SendTarget sendTargetOf(const UnsentEntry& entry);

enum class SendResult {
  Nothing,        // no unsent change (sent meanwhile by someone else)
  Sent,           // accepted, the marks are cleared
  SentButWritten, // accepted, but a write came in meanwhile: still marked
  Superseded,     // not sent because a write came in meanwhile: still marked,
                  // the next upload sends it (no failure is shown)
  Failed          // not accepted: marks, journal entry and copy stay
};
// Sends a copy's unsent changes; uploads of one copy never overlap. Every
// upload of an unsent change goes through here and the upload gate
// (UploadGate.h), and none replaces the server's file blindly: one
// file-information call first tells whether the
// server's file still is the version the copy was fetched or last sent as
// (its base). When someone else changed it meanwhile, the server's version
// stays and the change goes up beside it as a conflict copy
// ("name (conflict YYYY-MM-DD HHMM).ext"), the user is told, and the copy is
// dropped when nothing holds it open, so that the next open fetches the
// server's version. A file the server does not have is uploaded as it is when
// it never was there; when this client had it from the server (its base is
// known), someone else removed or renamed it, or a folder on its way: the
// change is neither retried for ever nor brings the name back silently. The
// user is told first, then the missing folders are created again and the
// change goes to its path without overwrite (a file someone put there since
// stands, and the next try finds it changed);
// the copy stays where the user left it, which a move into the recovery
// folder would not keep for a program that holds it open. Only a regular
// file of the cache is sent: anything else in a copy's place (a planted link)
// is logged and no longer taken for an unsent change.
// Before an upload's first byte goes out, the gate records it as the journal
// entry's last attempt (the size read for sending and the date sent): a server
// file of that version whose bytes are the ones sent (read back and compared)
// is this client's own upload whose answer was lost, or that a kill cut short
// of its answer, and is replaced as the base is.
// The marks and the journal entry go only when the server accepted the upload
// and no write came in meanwhile. A failure is shown to the user ("Upload of X
// failed: <reason>; it will be retried", without the promise for a last try)
// and kept for the upload-queue view; an upload that failed because a write
// came in while it ran is no failure (Superseded: the next upload sends the
// newer content), and one refused because the session ended says so and
// that the change waits for the next sign-in;
// `quietRepeat` shows an unchanged failure only once (background retries).
// An accepted upload updates the one entry in the folder's cached listing.
SendResult sendCopy(Volume& volume, const SendTarget& target, bool quietRepeat);

// Puts the bytes of `source` on the server beside `target.remotePath`, under
// a conflict name ("name (conflict YYYY-MM-DD HHMM).ext") that neither the
// server nor the cache has yet; the conflict copy gets a cache copy of its
// own holding those bytes and an entry in the folder's cached listing. The
// upload never replaces anything of anyone's: it is sent without overwrite,
// so the server refuses it when the name was taken meanwhile (another
// client's conflict copy), and the next free name is tried. One change makes
// one conflict copy: before the first byte, the journal entry of `source`
// records the name and the version sent; an upload whose answer was lost is
// recognised at once by that version, and a later upload of the same change
// (after a kill, or a save that came in meanwhile) replaces that conflict
// copy while the server still holds it as sent. The server path of the
// conflict copy, empty (error set) when it failed.
std::string uploadConflictCopy(Volume& volume, const SendTarget& target, const std::string& source,
                               bool sourceLocked, std::string& error);
// Claims the first conflict name beside `target.remotePath` that neither the
// cache nor the server has: `put` places the change there without replacing
// anything (an upload or a server move without overwrite); when it fails
// and sets `taken` (another client took the name meanwhile), the next name
// is tried; a failure without it ends the placing. Each minute has 20
// names; when all are taken, the error says, in the user's words, that the
// change is kept for the next try: every caller keeps it where it is.
// The server path placed, empty (error set) when it failed.
std::string placeBeside(Volume& volume, const SendTarget& target,
                        const std::function<bool(const std::string& name, std::string& error, bool& taken)>& put,
                        std::string& error);
// After a change went beside the server's file: the name stands for the
// server's version `server` (size cache, cached listing), and the copy at
// `target.cachePath`, now stale, is dropped when `mayDrop` and no handle
// holds it open, so that the next open fetches the server's version. The
// caller holds the path lock of `target.cachePath`. True when it was dropped.
bool keepServerVersion(Volume& volume, const SendTarget& target, const ServerVersion& server,
                       bool mayDrop);
// The removal of a server file (Unlink) through the gate: deleted only while
// the server holds the version this client may replace (the one it read,
// else the one the folder's listing showed for a name it never read); a
// version someone else saved since is not deleted but moved beside the name
// under a conflict name of the document (a backup's trailing "~" dropped),
// whose server path is set in `kept` (the caller tells the user,
// reportKeptOnRemoval); a file the server does not have needs nothing.
// 0, or -errno. The caller holds the copy's upload and path locks.
int removeServerFile(Volume& volume, const PxPath& entry, std::string& kept);
// Tells the user, by an activity line and a notification, that the server's
// version of `remotePath` was kept and theirs saved as `conflictPath`.
void reportConflict(Volume& volume, const std::string& remotePath, const std::string& conflictPath, bool dropped);
// Tells the user, once, that a file removed here held a version on the
// server they never read: it was not deleted but kept as `keptPath`.
void reportKeptOnRemoval(Volume& volume, const std::string& remotePath, const std::string& keptPath);

// The conflict name of `name` for the minute `stamp` ("YYYY-MM-DD HHMM"):
// "report.docx" -> "report (conflict 2026-12-14 1805).docx"; `attempt` > 1
// adds a number before the closing parenthesis; never longer than a folder
// entry may be.
std::string conflictNameOf(const std::string& name, const std::string& stamp, int attempt);

// The connector's error text as the reason a user reads: on one line, without
// the connector's "Failed: " head (the sentence it stands in says that).
std::string shortReason(std::string text);

}  // namespace PxVolume
