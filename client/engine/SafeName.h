// Names that the server supplies and the client turns into parts of local or
// server paths (the profile name, the team-folder account, the names of the
// top folders) must be exactly one path component.
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// True when `name` is non-empty, is not "." or "..", and holds no "/", "\"
// and no NUL character.
bool isSinglePathComponent(const std::string& name);

}  // namespace Util
}  // namespace Quovan
