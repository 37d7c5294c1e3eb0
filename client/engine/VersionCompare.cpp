/*
 * Ranks two version texts by splitting each at its dots into four numbers and letting the first
 * pair that differs decide. A text that does not split into four parts makes the answer false in
 * either direction.
 */
#include "client/engine/VersionCompare.h"

#include <Poco/StringTokenizer.h>

#include <cctype>
#include <cstdint>
#include <vector>

namespace Quovan {
namespace Util {
namespace {

// Reads a part the way atoi does (leading blanks, a sign, digits up to the
// first other character), saturating instead of overflowing.
int32_t readPart(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // One past the limit is enough to remember an overflow: the next digit gives at most
    // 21474836489, well inside 64 bits, and is cut back again. Negated, it is exactly INT32_MIN.
    if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool split(const std::string& version, std::vector<int32_t>& parts) {
  Poco::StringTokenizer tokens(version, ".", Poco::StringTokenizer::TOK_TRIM);
  // Empty parts count too: "1..2.3" passes and reads as 1, 0, 2, 3.
  if (tokens.count() != 4) return false;
  parts.clear();
  for (const std::string& token : tokens) parts.push_back(readPart(token));
  return true;
}

}  // namespace

bool compareVersions(const std::string& first, const std::string& second, bool secondIsCandidate) {
  if (first == second) return false;
  std::vector<int32_t> a, b;
  if (first.empty() || !split(first, a)) return false;
  if (second.empty() || !split(second, b)) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (a[i] == b[i]) continue;
    return secondIsCandidate ? b[i] > a[i] : a[i] > b[i];
  }
  return false;
}

}  // namespace Util
}  // namespace Quovan
