// Any byte string fed to the reply reader: records or an error, never a crash;
// and the mender in front of the parser mends it alike in any pieces.
#include "connector/Constants.h"
#include "connector/XmlMend.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>

#include <algorithm>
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

  // The mender reads the input in any pieces as it reads it whole.
  std::string whole, pieces;
  Quovan::XmlMender once, inPieces;
  once.mend(text.data(), text.size(), whole);
  once.finish(whole);
  const std::size_t step = size > 0 ? 1 + data[size - 1] % 7 : 1;
  for (std::size_t at = 0; at < size; at += step) inPieces.mend(text.data() + at, std::min(step, size - at), pieces);
  inPieces.finish(pieces);
  if (whole != pieces || once.marks() != inPieces.marks()) __builtin_trap();

  std::istringstream in(text);
  (void)Quovan::QuovanXmlParser::parseQuovanXML("meta", in);
  return 0;
}
