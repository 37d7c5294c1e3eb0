// Any byte string as a property list: pairs or an error, never a crash.
#include "connector/DefaultCfg.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> out;
  Quovan::PLISTHandler handler(out);
  try {
    Quovan::parseXmlText(handler, std::string(reinterpret_cast<const char*>(data), size));
  } catch (const Poco::Exception&) {
  }
  for (const auto& kv : out) {
    if (kv.first.empty()) __builtin_trap();  // an empty key is never stored
  }
  return 0;
}
