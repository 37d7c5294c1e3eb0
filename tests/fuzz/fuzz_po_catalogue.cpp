// Any byte string as a PO catalogue: always a valid loader, never a crash.
#include "connector/POManager.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Connector::PoLoader loader;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  if (!loader.load(in) || !loader.isValid()) __builtin_trap();
  (void)loader.getTranslationXML();
  (void)loader.getTranslation("Open Drive");
  return 0;
}
