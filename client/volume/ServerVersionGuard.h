// The handles pinned to an older version, and the conflict copies: a change
// that may not replace the server's file (the upload gate's verdict,
// UploadGate.h) goes beside it under a conflict name.
//
// Design. A handle keeps the version it was opened on (the gate records it):
// a newer version fetched by a later open replaces the copy by a rename, and
// the handles still open on the old copy are pinned to its base. A pinned
// handle's first write puts its own content back in the copy's place with
// the pinned base (while the copy in place holds no change), so its upload
// finds the newer server version and goes beside it as a conflict copy; a
// rename over the name while a pinned handle is open is a save of the pinned
// version.
//
// A change that may not replace the server's file goes beside it under a
// conflict name ("name (conflict YYYY-MM-DD HHMM).ext") that neither the
// server nor the cache has: sent through the gate without overwrite, so a
// name another client took meanwhile is refused and the next one tried. The
// server's version stays, the stale copy is dropped when nothing holds it
// open, and the user is told.
//
// Threads: called on FUSE worker threads, the heartbeat's retry and the
// cache wipe, all at once. Nothing here holds a mutex across a server call or
// a file operation.
//
// Locks, in the volume's order (Volume.h): the copy's path lock of
// `cacheLocks()` first (the callers hold it where a function says so; a
// conflict copy's own cache copy is taken with its source as a pair), then
// the file state's `mutex` briefly, then the gate's, then the file state's
// `sizeMutex` briefly; the journal's own mutex is a leaf.
#pragma once

#include "client/volume/UploadGate.h"
#include "client/volume/Volume.h"
#include "client/volume/VolumeOps.h"

#include <functional>
#include <string>

namespace PxVolume {

// A write through the pinned handle `fd` whose copy was replaced: when the
// copy in place holds no change, the handle's content becomes the copy again
// with the pinned version as base and `fd` refers to it (1). 0 when nothing
// was done (not pinned, or the copy holds a change); -errno on failure. The
// caller holds the copy's path lock.
int restoreHandleVersion(Volume& volume, const std::string& cachePath, int fd);
// What a write or truncate through the handle `fd` on a replaced copy goes
// into: the handle's own content put back in place (restoreHandleVersion),
// or, when the copy in place holds a change, that copy (`fd` then refers to
// it). 0, or -errno. The caller holds the copy's path lock.
int writeToCurrentCopy(Volume& volume, const std::string& cachePath, int fd);

// The gate's verdict for an upload of the copy at `target.cachePath`: the
// version it may replace is the one the gate's rule gives (its base; for a
// copy whose base is not known, what the copy holds).
Verdict checkServerSide(Volume& volume, const SendTarget& target);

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
// is tried; a failure without it ends the placing.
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
// Tells the user, by an activity line and a notification, that the server's
// version of `remotePath` was kept and theirs saved as `conflictPath`.
void reportConflict(Volume& volume, const std::string& remotePath, const std::string& conflictPath, bool dropped);
// Tells the user, once, that a file removed here held a version on the
// server they never read: it was not deleted but kept as `keptPath`.
void reportKeptOnRemoval(Volume& volume, const std::string& remotePath, const std::string& keptPath);

}  // namespace PxVolume
