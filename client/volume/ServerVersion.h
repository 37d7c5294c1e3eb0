// A version of a server file as the server reports it: size in bytes and
// modification time in seconds since 1970 (-1: not known). A plain value.
#pragma once

#include <cstdint>

namespace PxVolume {

struct ServerVersion {
  int64_t size = -1;
  int64_t mtime = -1;
  bool known() const { return size >= 0 && mtime >= 0; }
  bool operator==(const ServerVersion& o) const { return size == o.size && mtime == o.mtime; }
  bool operator!=(const ServerVersion& o) const { return !(*this == o); }
};

}  // namespace PxVolume
