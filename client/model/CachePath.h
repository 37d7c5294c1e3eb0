// Where the file cache lives: the folder "Cache" in the per-user application
// folder of a company and product pair. The layout below it (server address,
// then server path) belongs to the volume.
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// The cache root, written as a folder path ending in "/"; creates nothing.
std::string getCachePath(const std::string& company, const std::string& product);

}  // namespace Util
}  // namespace Quovan
