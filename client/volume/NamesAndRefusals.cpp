// The volume's shared answers about names and paths: the logger of the
// file-system operations, the entry of a volume path, the refusals of a path
// no operation may act on and of a name no new entry may take, and the last
// name and parent of a path.
#include "client/volume/VolumeOps.h"

#include "client/engine/UiEvents.h"
#include "client/model/EntryNames.h"
#include "platform/Interrupts.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <string>

namespace PxVolume {

Poco::Logger& log() { return Poco::Logger::get("pxwendrix"); }

PxPath pathOf(const Volume& volume, const std::string& volumePath) { return volume.makePxPath(volumePath); }

int newNameRefusal(const PxPath& entry, const std::string& path, const char* operation) {
  if (!entry.isValid()) return 0;  // refusal() answers it
  if (!entry.isMapped() && !entry.isLocalOnly()) {
    log().error(std::string(operation) + " Refused: " + path + " is not inside a top folder of the volume");
    return -EACCES;
  }
  const EntryNames::NewNameRefusal refused = EntryNames::refusalOfNewName(entry.getLocalName());
  if (refused == EntryNames::NewNameRefusal::None) return 0;
  const std::string text = EntryNames::refusalText(refused, path);
  log().error(std::string(operation) + " : " + text);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  return -EINVAL;
}

int refusal(const PxPath& entry, const char* operation) {
  if (!entry.isValid()) return -EINVAL;
  if (!entry.isMapped() && !entry.isLocalOnly()) return -ENOENT;
  if (!entry.isConfined()) {
    log().error(std::string(operation) + " Refused: the cache path " + entry.getCachePath() +
                " lies outside the cache root");
    return -EACCES;
  }
  return 0;
}

int gaveUpWaiting(const char* operation, const std::string& path, int stopped) {
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  if (stopped == -EINTR || (interrupt && interrupt->raised())) return -EINTR;
  log().error(std::string(operation) + " " + path +
              ": the program call's time is spent waiting for the upload of the file; nothing was changed");
  return -EIO;
}

int stoppedWaiting(const char* operation, const std::string& path) {
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  if (interrupt && interrupt->raised()) return -EINTR;
  log().error(std::string(operation) + " " + path +
              ": the program call's time is spent waiting for another's work on the file");
  return -EIO;
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace PxVolume
