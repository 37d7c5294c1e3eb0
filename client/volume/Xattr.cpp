// Extended attributes of volume entries. They live on the entry's cache copy
// only: never sent to or read from the server, gone when the copy goes (a
// newer version fetched, the cache emptied). A set is stored or fails, never
// told stored when it is not: a server file not held yet is fetched first,
// as an open fetches it (its errors are the set's: an I/O error, "File too
// large" over the single-file limit), and a server folder not held yet gets
// its (empty) cache folder. An entry without a copy has none: a listing is
// empty, and a get or a removal answers "no such attribute". Every call acts
// on the copy itself, never following a symbolic link in the cache. A path
// the volume refuses (not UTF-8, outside the cache) is refused as by every
// other operation.
//
// Access-control lists and security labels are not kept: every call on
// one's name answers "not supported" without looking at the cache.
//
// The system's security attribute is stored under another name on the copy
// (the original name is reserved on the local disk) and that stored name is
// kept out of listings.
#include "client/volume/Volume.h"

#include "client/volume/VolumeOps.h"
#include "platform/Xattr.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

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

// Makes the copy of an entry that has none, so that an attribute can be
// stored on it: a server file is fetched as an open fetches it, a folder gets
// its cache folder. 0, or the error the entry or the fetch gives.
int holdCopy(Volume& volume, const PxPath& p, const char* path) {
  struct stat st;
  const int found = volume.Getattr(path, &st);
  if (found != 0) return found;
  if (S_ISDIR(st.st_mode)) return makeCacheFolder(p.getCachePath());
  if (!S_ISREG(st.st_mode)) return -ENOTSUP;
  return volume.makeCopyCurrent(p.getRemoteName(), p.getLocalParent(), p.getRemotePath(), p.getCachePath());
}

}  // namespace

int Volume::Setxattr(const char* path, const char* name, const char* value, size_t size, int position) {
  if (volumeLog().trace())
    volumeLog().trace(std::string("Setxattr Path = ") + path + " name =" + name + " Size= " + std::to_string(size) +
                      " Pos =" + std::to_string(position));
  if (Platform::xattrNameUnsupported(name)) return -ENOTSUP;
  const PxPath p = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(p, "Setxattr")) return refused;
  if (!p.doesCacheExist()) {
    const int held = holdCopy(*this, p, path);
    if (held != 0) return held;
  }
  if (Platform::setXattr(p.getCachePath(), storedName(name), value, size, static_cast<uint32_t>(position),
                         Platform::XATTR_OPTION_NOFOLLOW) == -1)
    return -errno;
  return 0;
}

int Volume::Getxattr(const char* path, const char* name, char* value, size_t size, int position) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Getxattr Path = ") + path + " name = " + name);
  // The answer needs neither the path model nor the cache.
  if (Platform::xattrNameUnsupported(name)) return -ENOTSUP;
  const PxPath p = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(p, "Getxattr")) return refused;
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
  const PxPath p = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(p, "Listxattr")) return refused;
  if (!p.doesCacheExist()) return 0;
  ssize_t res = Platform::listXattr(p.getCachePath(), list, size, Platform::XATTR_OPTION_NOFOLLOW);
  if (res == -1) return -errno;
  if (res > 0 && list != nullptr) res = withoutStoredSecurityName(list, res);
  return static_cast<int>(res);
}

int Volume::Removexattr(const char* path, const char* name) {
  if (volumeLog().trace()) volumeLog().trace(std::string("Removexattr Path = ") + path + " name =" + name);
  if (Platform::xattrNameUnsupported(name)) return -ENOTSUP;
  const PxPath p = PxVolume::pathOf(*this, path);
  if (const int refused = PxVolume::refusal(p, "Removexattr")) return refused;
  if (!p.doesCacheExist()) return -Platform::xattrMissingError();
  if (Platform::removeXattr(p.getCachePath(), storedName(name), Platform::XATTR_OPTION_NOFOLLOW) == -1) return -errno;
  return 0;
}

}  // namespace PxVolume
