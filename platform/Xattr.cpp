/*
 * Puts one set of extended-attribute calls over those of two systems, chosen at compile time. On
 * macOS names and positions pass through unchanged and the no-follow option becomes the system's
 * flag. On Linux names are given a namespace where they lack one, a non-zero position is refused,
 * and the option picks the call.
 */
#include "platform/Xattr.h"

#include <cerrno>
#include <sys/xattr.h>

namespace Platform {

#if defined(__APPLE__)

std::string xattrNativeName(const std::string& name) { return name; }

int xattrMissingError() { return ENOATTR; }

bool xattrNameUnsupported(const char*) { return false; }

namespace {
// Only the no-follow bit is carried over; other bits are dropped.
int nativeOptions(int options) { return (options & XATTR_OPTION_NOFOLLOW) ? XATTR_NOFOLLOW : 0; }
}  // namespace

ssize_t getXattr(const std::string& path, const char* name, void* value, size_t size, uint32_t position,
                 int options) {
  return ::getxattr(path.c_str(), name, value, size, position, nativeOptions(options));
}

int setXattr(const std::string& path, const char* name, const void* value, size_t size, uint32_t position,
             int options) {
  return ::setxattr(path.c_str(), name, value, size, position, nativeOptions(options));
}

ssize_t listXattr(const std::string& path, char* list, size_t size, int options) {
  return ::listxattr(path.c_str(), list, size, nativeOptions(options));
}

int removeXattr(const std::string& path, const char* name, int options) {
  return ::removexattr(path.c_str(), name, nativeOptions(options));
}

#else  // Linux: the l* calls are the "no follow" forms; there is no position.

// A prefix test, dot included: "note" becomes "user.note" and "username" becomes "user.username",
// while "user.note" stays, so applying it twice does no harm.
std::string xattrNativeName(const std::string& name) {
  for (const char* space : {"user.", "trusted.", "security.", "system."}) {
    if (name.rfind(space, 0) == 0) return name;
  }
  return "user." + name;
}

int xattrMissingError() { return ENODATA; }

// Looks at the name as given, before any prefix is added; null counts as empty and gives false.
bool xattrNameUnsupported(const char* name) {
  const std::string text = name ? name : "";
  return text.rfind("system.", 0) == 0 || text.rfind("security.", 0) == 0;
}

namespace {
// Sets errno so that the callers' -1 reads like a failed system call.
bool refusePosition(uint32_t position) {
  if (position == 0) return false;
  errno = EINVAL;
  return true;
}
bool noFollow(int options) { return (options & XATTR_OPTION_NOFOLLOW) != 0; }
}  // namespace

// `name` must not be null, since a std::string is built from it.
ssize_t getXattr(const std::string& path, const char* name, void* value, size_t size, uint32_t position,
                 int options) {
  if (refusePosition(position)) return -1;
  return noFollow(options) ? ::lgetxattr(path.c_str(), xattrNativeName(name).c_str(), value, size)
                           : ::getxattr(path.c_str(), xattrNativeName(name).c_str(), value, size);
}

// The last argument, 0, lets the call create the attribute or replace an existing one.
int setXattr(const std::string& path, const char* name, const void* value, size_t size, uint32_t position,
             int options) {
  if (refusePosition(position)) return -1;
  return noFollow(options) ? ::lsetxattr(path.c_str(), xattrNativeName(name).c_str(), value, size, 0)
                           : ::setxattr(path.c_str(), xattrNativeName(name).c_str(), value, size, 0);
}

// Names come back as the system gives them, so a "user." added on setting is still there.
ssize_t listXattr(const std::string& path, char* list, size_t size, int options) {
  return noFollow(options) ? ::llistxattr(path.c_str(), list, size) : ::listxattr(path.c_str(), list, size);
}

int removeXattr(const std::string& path, const char* name, int options) {
  return noFollow(options) ? ::lremovexattr(path.c_str(), xattrNativeName(name).c_str()) : ::removexattr(path.c_str(), xattrNativeName(name).c_str());
}

#endif

}  // namespace Platform
