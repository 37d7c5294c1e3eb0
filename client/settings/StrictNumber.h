// Strict reading of decimal numbers from settings texts: an optional sign and
// decimal digits, nothing else (no blanks, no fraction, no unit), within range.
#pragma once

#include <cstdint>
#include <string>

namespace Quovan {
namespace Util {

// True and `out` set when `text` is a whole decimal number that fits in a
// signed 64-bit integer; false (and `out` untouched) otherwise.
bool parseStrictInt64(const std::string& text, int64_t& out);

}  // namespace Util
}  // namespace Quovan
