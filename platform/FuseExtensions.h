// The attribute-change record of the extended FUSE operations table on
// systems whose FUSE has one (set several attributes, including creation,
// change and backup times and flags, in one call). Elsewhere the record is
// declared here so that the volume's operation that takes it builds and can
// be called directly; FUSE never calls it there.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/types.h>

#if defined(__APPLE__)
#include <fuse.h>  // the system's FUSE declares the record and its bits
// The operations table has the extended slots (times, flags, attribute
// records) and the extended-attribute calls carry a position.
#define PX_FUSE_EXTENDED_OPERATIONS 1
#else
#define PX_FUSE_EXTENDED_OPERATIONS 0

struct setattr_x {
  int32_t valid;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  off_t size;
  struct timespec acctime;
  struct timespec modtime;
  struct timespec crtime;
  struct timespec chgtime;
  struct timespec bkuptime;
  uint32_t flags;
};

#endif

namespace Platform {

// Bits of setattr_x::valid.
enum SetattrValid : uint32_t {
  SETATTR_MODE = 1u << 0,
  SETATTR_UID = 1u << 1,
  SETATTR_GID = 1u << 2,
  SETATTR_SIZE = 1u << 3,
  SETATTR_ACCTIME = 1u << 4,
  SETATTR_MODTIME = 1u << 5,
  SETATTR_CRTIME = 1u << 28,
  SETATTR_CHGTIME = 1u << 29,
  SETATTR_BKUPTIME = 1u << 30,
  SETATTR_FLAGS = 1u << 31,
};

inline bool setattrWants(const struct setattr_x* attr, uint32_t bit) {
  return (static_cast<uint32_t>(attr->valid) & bit) != 0;
}

}  // namespace Platform
