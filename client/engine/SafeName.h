// Names that the server supplies and the client turns into parts of local or
// server paths (the profile name, the team-folder account, the names of the
// top folders) must be exactly one path component. So must the product name
// of the custom-data file where it names the log file.
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// True when `name` is non-empty, is not "." or "..", and holds no "/", "\"
// and no NUL character.
bool isSinglePathComponent(const std::string& name);

// The log file's name without ".log" for a product name: the name without
// its blanks, when that is one path component of at most 100 bytes without
// control characters; "Wendrix" otherwise (a "/" or ".." in the custom-data
// file must not take the log, or the copy sent to the server, out of the
// data folder).
std::string logFileBaseName(const std::string& productName);

}  // namespace Util
}  // namespace Quovan
