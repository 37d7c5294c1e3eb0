// Reading a small record file of the client's own whole, with a bound: the
// records of the data folder (the journal's side file, the versions' record)
// are input like any other, and one far larger than any real one is not read.
#pragma once

#include <cstddef>
#include <string>

namespace Quovan {
namespace Util {

// Reads the file open as `fd` from where it stands into `content`: true when
// it is a regular file read whole within `limit` bytes; false (content
// empty) when it is not a regular file or is larger. A read error ends the
// reading (what was read stays, true).
bool readBoundedFile(int fd, size_t limit, std::string& content);

}  // namespace Util
}  // namespace Quovan
