// The client's version rule: four dot-separated integers compared part by
// part as numbers.
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// With `secondIsCandidate` set: true when `second` is newer than `first`;
// clear: true when `first` is newer than `second`. False when the texts are
// identical, either is empty or not exactly four parts, or both read as the
// same four numbers. Parts are trimmed and read like atoi ("0beta" is 0).
bool compareVersions(const std::string& first, const std::string& second, bool secondIsCandidate);

}  // namespace Util
}  // namespace Quovan
