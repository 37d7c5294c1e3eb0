/*
 * Reads one file time per call, through getattrlist on Apple systems and statx elsewhere, and
 * writes `out` only on success.
 */
#include "platform/FileTimes.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/attr.h>
#endif

namespace Platform {

#if defined(__APPLE__)

namespace {
bool commonTime(const std::string& path, attrgroup_t attribute, struct timespec& out) {
  struct attrlist request = {};
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.commonattr = attribute;
  // The reply is a 4-byte length with the time right behind it; unpacked, 64-bit alignment would
  // move `time` from offset 4 to 8 and misread it.
  struct {
    uint32_t length;
    struct timespec time;
  } __attribute__((aligned(4), packed)) answer;
  if (::getattrlist(path.c_str(), &request, &answer, sizeof answer, FSOPT_NOFOLLOW) != 0) return false;
  out = answer.time;
  return true;
}
}  // namespace

bool backupTime(const std::string& path, struct timespec& out) { return commonTime(path, ATTR_CMN_BKUPTIME, out); }
bool creationTime(const std::string& path, struct timespec& out) { return commonTime(path, ATTR_CMN_CRTIME, out); }

#else

bool backupTime(const std::string& path, struct timespec& out) {
  // Linux keeps no backup time.
  errno = ENOTSUP;
  return false;
}

bool creationTime(const std::string& path, struct timespec& out) {
  struct statx sx = {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return false;
  // statx can succeed without a birth time and says so only in the mask; the call having
  // succeeded, errno must be set here.
  if ((sx.stx_mask & STATX_BTIME) == 0) {
    errno = ENOTSUP;
    return false;
  }
  out.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
  out.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
  return true;
}

#endif

}  // namespace Platform
