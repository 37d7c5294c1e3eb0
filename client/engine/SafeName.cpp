/*
 * Checks names for use as one path component and builds the log file's base name on that check.
 */
#include "client/engine/SafeName.h"

#include <algorithm>

namespace Quovan {
namespace Util {

bool isSinglePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string logFileBaseName(const std::string& productName) {
  std::string name;
  for (char c : productName)
    if (c != ' ') name += c;
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would count as control characters where char is signed.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!isSinglePathComponent(name) || control || name.size() > 100) return "Wendrix";
  return name;
}

}  // namespace Util
}  // namespace Quovan
