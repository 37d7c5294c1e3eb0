// Extended attributes of a local file, in the shape the volume's operations
// use: a "do not follow a final symbolic link" option and a position
// argument (the offset into a value, which only one kind of attribute on one
// system supports).
//
// Results follow the system calls: a length or 0 on success, -1 with errno
// set on failure. Where the system has no position argument, any position
// other than 0 fails with EINVAL rather than reading the wrong bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Platform {

// The name an attribute has on the local disk. Systems whose attribute
// names must carry a namespace ("user.", ...) keep a name without one in the
// user namespace ("com.x" -> "user.com.x"); names read back by listXattr are
// native names and are not mapped back.
std::string xattrNativeName(const std::string& name);

// Act on a symbolic link itself, never on what it points at.
constexpr int XATTR_OPTION_NOFOLLOW = 0x0001;

// The system's error number for "no such attribute" (ENODATA or ENOATTR).
int xattrMissingError();

// True for the names of the system's access-control lists and security
// labels, which the volume does not keep: a read of one answers "not
// supported" without looking at the cache (listing tools then stop asking
// for every entry of the volume).
bool xattrNameUnsupported(const char* name);

ssize_t getXattr(const std::string& path, const char* name, void* value, size_t size, uint32_t position,
                 int options);
// Creates the attribute or replaces its value.
int setXattr(const std::string& path, const char* name, const void* value, size_t size, uint32_t position,
             int options);
ssize_t listXattr(const std::string& path, char* list, size_t size, int options);
int removeXattr(const std::string& path, const char* name, int options);

}  // namespace Platform
