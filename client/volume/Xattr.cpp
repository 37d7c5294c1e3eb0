// Extended attributes of volume entries. They live on the entry's cache copy
// only: never sent to or read from the server, gone when the copy goes. An
// entry without a cache copy has none: set and remove succeed doing nothing,
// a listing is empty and a get answers "no such attribute". Every call acts
// on the copy itself, never following a symbolic link in the cache.
//
// The system's security attribute is stored under another name on the copy
// (the original name is reserved on the local disk) and that stored name is
// kept out of listings.
#include "client/volume/Volume.h"

#include "platform/Xattr.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>

namespace PxVolume {

namespace {

Poco::Logger& volumeLog() { return Poco::Logger::get("pxwendrix"); }

const char* const SECURITY_NAME = "com.apple.system.Security";
const char* const STORED_SECURITY_NAME = "org.apple.system.Security";

const char* storedName(const char* name) { return std::strcmp(name, SECURITY_NAME) == 0 ? STORED_SECURITY_NAME : name; }

// Cuts the first stored security name out of a list of zero-ended names;
// returns the remaining length.
ssize_t withoutStoredSecurityName(char* list, ssize_t length) {
  const std::string hidden = Platform::xattrNativeName(STORED_SECURITY_NAME);
  const size_t hiddenLength = hidden.size() + 1;
  ssize_t offset = 0;
  while (offset < length) {
    const char* name = list + offset;
    const size_t nameLength = ::strnlen(name, static_cast<size_t>(length - offset));
    const ssize_t entryLength = static_cast<ssize_t>(nameLength) + 1;
    if (static_cast<size_t>(entryLength) == hiddenLength && std::memcmp(name, hidden.data(), nameLength) == 0) {
      std::memmove(list + offset, list + offset + entryLength, static_cast<size_t>(length - offset - entryLength));
      return length - entryLength;
    }
    offset += entryLength;
  }
  return length;
}

}  // namespace

int Volume::Setxattr(const char* path, const char* name, const char* value, size_t size, int position) {
  if (volumeLog().trace())
    volumeLog().trace(std::string("Setxattr Path = ") + path + " name =" + name + " Size= " + std::to_string(size) +
                      " Pos =" + std::to_string(position));
  const PxPath p = makePxPath(path);
  if (!p.isValid() || !p.isConfined() || !p.doesCacheExist()) return 0;
  if (Platform::setXattr(p.getCachePath(), storedName(name), value, size, static_cast<uint32_t>(position),
                         Platform::XATTR_OPTION_NOFOLLOW) == -1)
    return -errno;
  return 0;
}

int Volume::Getxattr(const char* path, const char* name, char* value, size_t size, int position) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Getxattr Path = ") + path + " name = " + name);
  // Access-control lists and security labels are not kept by the volume:
  // the answer needs neither the path model nor the cache.
  if (Platform::xattrNameUnsupported(name)) return -ENOTSUP;
  const PxPath p = makePxPath(path);
  if (!p.isValid() || !p.isConfined()) return 0;
  // An entry without a cache copy has no attributes: "no such attribute",
  // not an empty value (which tools and the kernel take for an attribute).
  if (!p.doesCacheExist()) return -Platform::xattrMissingError();
  const ssize_t res = Platform::getXattr(p.getCachePath(), storedName(name), value, size,
                                         static_cast<uint32_t>(position), Platform::XATTR_OPTION_NOFOLLOW);
  const int error = errno;
  if (volumeLog().trace()) volumeLog().trace(std::string("Getxattr Path = ") + path + " res = " + std::to_string(res));
  return res == -1 ? -error : static_cast<int>(res);
}

int Volume::Listxattr(const char* path, char* list, size_t size) {
  const PxPath p = makePxPath(path);
  if (!p.isValid() || !p.isConfined() || !p.doesCacheExist()) return 0;
  ssize_t res = Platform::listXattr(p.getCachePath(), list, size, Platform::XATTR_OPTION_NOFOLLOW);
  if (res == -1) return -errno;
  if (res > 0 && list != nullptr) res = withoutStoredSecurityName(list, res);
  return static_cast<int>(res);
}

int Volume::Removexattr(const char* path, const char* name) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Removexattr Path = ") + path + " name =" + name);
  const PxPath p = makePxPath(path);
  if (!p.isValid() || !p.isConfined() || !p.doesCacheExist()) return 0;
  if (Platform::removeXattr(p.getCachePath(), storedName(name), Platform::XATTR_OPTION_NOFOLLOW) == -1) return -errno;
  return 0;
}

}  // namespace PxVolume
