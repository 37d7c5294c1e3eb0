// Reading the `config` records of a settings file ("config.xml" beside the
// executable, the custom-data file "custom.xml").
#pragma once

#include "connector/Record.h"

#include <cstddef>
#include <string>

namespace Quovan {
namespace Util {

// The most a settings file may hold; no one writes a settings file this
// long by hand, and a larger one is refused before it is read.
constexpr std::size_t SETTINGS_FILE_LIMIT = 1024 * 1024;

// One record per `config` element, in document order. A missing file gives
// the empty list silently; a file that cannot be read or is not well-formed
// gives the empty list and one error line on "root" (records completed
// before the fault are dropped). Only a regular file of at most
// SETTINGS_FILE_LIMIT bytes is read: a pipe, a device or a folder at the
// name, or a larger file, is refused at once with a line saying why (a pipe
// never holds the start). A value that cannot be read is left out, told in
// one line.
RecordList readXml(const std::string& path);

}  // namespace Util
}  // namespace Quovan
