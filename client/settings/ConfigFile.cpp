/*
 * Loads a settings file whole into memory under a size limit, then parses that text into records,
 * logging what goes wrong instead of passing parse errors to the caller.
 */
#include "client/settings/ConfigFile.h"

#include "connector/Constants.h"
#include "connector/XmlParser.h"
#include "platform/RegularFile.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Quovan {
namespace Util {

RecordList readXml(const std::string& path) {
  // An empty path is treated like a missing file, with no log line.
  if (path.empty()) return RecordList();
  std::string text, why;
  switch (Platform::readSmallRegularFile(path, SETTINGS_FILE_LIMIT, text, why)) {
    case Platform::SmallFileRead::Missing:
      return RecordList();
    case Platform::SmallFileRead::Refused:
      Poco::Logger::get("root").error("The settings file " + path + " is not read: " + why);
      return RecordList();
    case Platform::SmallFileRead::Read:
      break;
  }
  // Declared outside the try because its count and records are read after parsing.
  QuovanXmlHandler handler(CONFIG_RECORD);
  try {
    parseXmlText(handler, text);
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error(e.displayText());
    // An empty list also makes merge() return nothing, so stored settings are never used alone.
    return RecordList();
  }
  // Not fatal, the remaining data is still returned; a count of 1 logs "1 value ... it is left
  // out".
  if (const std::size_t unreadable = handler.unreadableCount())
    Poco::Logger::get("root").error("The settings file " + path + " has " + std::to_string(unreadable) +
                                    (unreadable == 1 ? " value" : " values") +
                                    " that cannot be read (not UTF-8, or a character XML does not allow); " +
                                    (unreadable == 1 ? "it is" : "they are") + " left out");
  return handler.getParsedData();
}

}  // namespace Util
}  // namespace Quovan
