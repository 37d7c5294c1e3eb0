#include "client/settings/ConfigFile.h"

#include "connector/Constants.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

namespace Quovan {
namespace Util {

RecordList readXml(const std::string& path) {
  if (path.empty() || !Poco::File(path).exists()) return RecordList();
  QuovanXmlHandler handler(CONFIG_RECORD);
  try {
    parseXmlFile(handler, path);
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error(e.displayText());
    return RecordList();
  }
  return handler.getParsedData();
}

}  // namespace Util
}  // namespace Quovan
