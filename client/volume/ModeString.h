// The ten-character text of a file mode for log lines ("drwxr-xr-x").
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// "d" for a folder, "-" for any other type, then rwx for owner, group and
// others; set-id and sticky bits are not shown.
std::string getModeString(unsigned short mode);

}  // namespace Util
}  // namespace Quovan
