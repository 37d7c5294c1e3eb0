/*
 * Appends the cache folder's name to the application folder's path, which must already end in "/".
 */
#include "client/model/CachePath.h"

#include "platform/Paths.h"

namespace Quovan {
namespace Util {

std::string getCachePath(const std::string& company, const std::string& product) {
  return Platform::appSupportFolder(company, product) + "Cache/";
}

}  // namespace Util
}  // namespace Quovan
