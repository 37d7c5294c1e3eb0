/*
 * Spells the type and nine permission bits of a mode as text.
 */
#include "client/volume/ModeString.h"

namespace Quovan {
namespace Util {

std::string getModeString(unsigned short mode) {
  std::string text((mode & 0170000) == 0040000 ? "d" : "-");
  const char letters[] = {'r', 'w', 'x'};
  // Bit 8 gives 'r', bit 0 'x': 0750 reads rwxr-x---.
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) ? letters[(8 - bit) % 3] : '-';
  return text;
}

}  // namespace Util
}  // namespace Quovan
