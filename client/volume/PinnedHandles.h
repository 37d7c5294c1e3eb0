// The handles pinned to an older version of their copy: a handle keeps the
// version it was opened on (the gate records it, UploadGate.h), and a newer
// version fetched by a later open replaces the copy by a rename, so the
// handles still open on the old copy are pinned to its base. A pinned
// handle's first write puts its own content back in the copy's place with
// the pinned base (while the copy in place holds no change), so its upload
// finds the newer server version and goes beside it as a conflict copy
// (ServerSend.h); a rename over the name while a pinned handle is open is a
// save of the pinned version.
//
// Threads: FUSE worker threads (Write, Truncate), all at once. The callers
// hold the copy's path lock; nothing here holds a mutex across a file
// operation (the file state's `mutex` and the gate's are taken briefly, in
// the volume's order, Volume.h).
#pragma once

#include "client/volume/Volume.h"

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

}  // namespace PxVolume
