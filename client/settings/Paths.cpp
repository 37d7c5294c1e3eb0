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
  const std::string folder = getAppSupportFolder(COMPANY_FOLDER, PRODUCT_FOLDER) + DATA_FOLDER;
  std::string error;
  if (!Platform::ensureOwnFolder(folder, error)) throw Poco::CreateFileException(error);
  return folder + "/" + DB_FILE;
}

}  // namespace Util
}  // namespace Quovan
