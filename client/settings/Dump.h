// The information dump of a record list (settings, pushed configuration).
// Secrets never reach the log: password-like values and the client id are
// replaced by asterisks.
#pragma once

#include "connector/Record.h"

#include <string>

namespace Quovan {
namespace Util {

// Whether printXmlData masks the value of this key.
bool isMaskedSettingKey(const std::string& key);

// Writes the list to "root" at information level: "==== RECORD n ====" per
// record, one "key : value" line per field in key order, then a line of 35
// equals signs (also for an empty list).
void printXmlData(const RecordList& records);

}  // namespace Util
}  // namespace Quovan
