// The handles pinned to an older version of their copy (see PinnedHandles.h).
#include "client/volume/PinnedHandles.h"

#include "platform/PrivateFiles.h"
#include "platform/ThreadSafety.h"

#include "client/model/CachePath.h"
#include "client/volume/UploadGate.h"
#include "client/volume/VolumeOps.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace PxVolume {

int restoreHandleVersion(Volume& volume, const std::string& cachePath, int fd) {
  // The gate tells whether `fd` still stands for an older version of this path and, if so, fills
  // `pinned` with that version. For any other handle there is nothing to put back.
  ServerVersion pinned;
  if (!volume.gate().pinnedVersion(fd, cachePath, pinned)) return 0;
  // Unsent writes or a journal entry mean that the copy in place holds a change of its own.
  // Renaming the older content over it would lose that change, so the copy is left alone and 0
  // sends writeToCurrentCopy on to it.
  if (volume.files().holdsUnsentWrites(cachePath) || volume.journal().contains(cachePath)) return 0;
  const ServerVersion replaced = volume.gate().base(cachePath);
  // A short private name in the cache root (same file system as the copy).
  std::string temp = Quovan::Util::getCachePath("Pexoria", "Wendrix") + ".handle-XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a writable buffer that ends
  // in a null byte.
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  const int out = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (out < 0) return -errno;
  temp = pattern.data();
  bool readFailed = false;
  const int copied = Platform::copyContent(fd, out, readFailed);
  // Copying and renaming share one failure branch that reads errno: a failed copy leaves its own
  // code there, and a failed rename sets a new one.
  errno = copied;
  bool ok = copied == 0;
  if (!ok || ::rename(temp.c_str(), cachePath.c_str()) != 0) {
    const int error = errno != 0 ? errno : EIO;
    ::close(out);
    ::unlink(temp.c_str());
    log().error("Write Cannot put back the version a handle of " + cachePath + " was opened on");
    return -error;
  }
  // The handle keeps its number but now refers to the file just renamed into place, so later
  // writes through `fd` reach the copy.
  const bool pointed = ::dup2(out, fd) >= 0;
  const int dupError = errno;
  ::close(out);
  if (!pointed) {
    log().error("Write Cannot point a handle of " + cachePath + " at its version put back");
    return -dupError;
  }
  volume.gate().handleRestored(fd, cachePath, pinned, replaced);
  volume.files().noteRefreshed(cachePath);
  log().information("Write " + cachePath + " was replaced by a newer version after a handle read it; the handle's "
                    "write is a change of the version it read (" + std::to_string(pinned.size) + " bytes, time " +
                    std::to_string(pinned.mtime) + ")");
  return 1;
}

int writeToCurrentCopy(Volume& volume, const std::string& cachePath, int fd) {
  const int restored = restoreHandleVersion(volume, cachePath, fd);
  // A result of 1 means that `fd` already refers to the restored copy, which is success (0) here.
  // Only 0 goes on to the copy in place.
  if (restored != 0) return restored < 0 ? restored : 0;
  // The copy in place holds a change: the handle writes into it.
  const int current = openCopy(cachePath, O_RDWR);
  if (current < 0) return -errno;
  const bool pointed = ::dup2(current, fd) >= 0;
  const int error = errno;
  ::close(current);
  return pointed ? 0 : -error;
}

}  // namespace PxVolume
