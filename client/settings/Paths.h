// Where the client keeps its per-user data: the application-support folder
// of a company and product pair and, in its folder "data", the settings
// database "pxwd". The folders are owner-only because the database holds the
// user's (encrypted) secrets.
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// The per-user application-support folder, ending in the separator. Creates
// nothing. Callers pass "Pexoria" and "Wendrix" whatever the product name.
std::string getAppSupportFolder(std::string company, std::string product);

// The settings database's path. Creates its folder (and missing parents)
// with mode 0700 when missing, and makes it and the product's folder above it
// 0700 when found looser; throws Poco::CreateFileException when either cannot
// be created or belongs to another user.
std::string getDBPath();

}  // namespace Util
}  // namespace Quovan
