// Reading the `config` records of a settings file ("config.xml" beside the
// executable, the custom-data file "custom.xml").
#pragma once

#include "connector/Record.h"

#include <string>

namespace Quovan {
namespace Util {

// One record per `config` element, in document order. A missing file gives
// the empty list silently; a file that cannot be read or is not well-formed
// gives the empty list and one error line on "root" (records completed
// before the fault are dropped).
RecordList readXml(const std::string& path);

}  // namespace Util
}  // namespace Quovan
