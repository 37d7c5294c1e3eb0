// Any byte string fed to the reply reader: records or an error, never a crash.
#include "connector/Constants.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string* const names[] = {&Quovan::COMMAND_RECORD, &Quovan::ENTRY_RECORD,
                                             &Quovan::STATUS_RECORD, &Quovan::CONFIG_RECORD};
  const std::string recordName = size > 0 ? *names[data[0] % 4] : Quovan::ENTRY_RECORD;
  const std::string text(reinterpret_cast<const char*>(data), size);

  Quovan::QuovanXmlHandler handler(recordName);
  try {
    Quovan::parseXmlText(handler, text);
  } catch (const Poco::Exception&) {
  }
  (void)handler.unreadableCount();
  for (const auto& r : handler.getParsedData()) (void)r->size();
  for (const auto& r : handler.getMetaData()) (void)r->size();
  handler.printParsedData();

  std::istringstream in(text);
  (void)Quovan::QuovanXmlParser::parseQuovanXML("meta", in);
  return 0;
}
