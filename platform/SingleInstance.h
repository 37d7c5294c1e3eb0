// The single-instance lock: an exclusive advisory lock (flock) on a fixed
// file that lasts exactly as long as the process holding the descriptor.
#pragma once

#include <string>

namespace Platform {

enum class InstanceLock {
  Acquired,     // we hold the lock now, for the life of the process
  HeldByOther,  // another process holds it
  Unavailable   // the file could not be opened or locked for another reason
};

// Opens (creating when missing) `path` and asks for an exclusive,
// non-blocking lock. The file is opened without following a symbolic link
// (the usual folder, /tmp, is shared with every user), created owner-only and
// closed on exec, so programs we start never inherit the lock. The descriptor
// is kept open on success and never closed. `error` holds the system's own
// words for why when the result is Unavailable.
InstanceLock acquireInstanceLock(const std::string& path, std::string& error);

}  // namespace Platform
