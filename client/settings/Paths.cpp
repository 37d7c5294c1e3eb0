#include "client/settings/Paths.h"

#include "platform/Paths.h"
#include "platform/PrivateFiles.h"

#include <Poco/Exception.h>

namespace Quovan {
namespace Util {
namespace {
const char* const COMPANY_FOLDER = "Pexoria";
const char* const PRODUCT_FOLDER = "Wendrix";
const char* const DATA_FOLDER = "data";
const char* const DB_FILE = "pxwd";
}  // namespace

std::string getAppSupportFolder(std::string company, std::string product) {
  return Platform::appSupportFolder(company, product);
}

std::string getDBPath() {
  // The product's folder holds the data, the cache and the recovery folder:
  // the user's own like them (another user could rename them away otherwise).
  const std::string product = getAppSupportFolder(COMPANY_FOLDER, PRODUCT_FOLDER);
  const std::string folder = product + DATA_FOLDER;
  std::string error;
  if (!Platform::ensureOwnFolder(product.substr(0, product.size() - 1), error) ||
      !Platform::ensureOwnFolder(folder, error))
    throw Poco::CreateFileException(error);
  return folder + "/" + DB_FILE;
}

}  // namespace Util
}  // namespace Quovan
