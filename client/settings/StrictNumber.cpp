/*
 * Reads the digits one by one into a negative total, checking the range before each step so that
 * nothing overflows.
 */
#include "client/settings/StrictNumber.h"

#include <limits>

namespace Quovan {
namespace Util {

bool parseStrictInt64(const std::string& text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = (text[i] == '-');
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulate as a negative number so that the minimum fits too.
  int64_t value = 0;
  const int64_t minValue = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // With -922337203685477580 so far, a digit 8 gives that same limit and passes, reaching the
    // minimum; a 9 gives a limit ending in 579 and is refused.
    if (value < (minValue + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == minValue) return false;
    value = -value;
  }
  out = value;
  return true;
}

}  // namespace Util
}  // namespace Quovan
