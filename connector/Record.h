// Records are the currency between every part of the client: a server reply,
// the merged settings, remote-management commands and listed entries are all
// record lists. A record is a plain name -> text map iterated in byte order of
// its names; lists share record objects through their pointers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Quovan {

using Record = std::map<std::string, std::string>;
using RecordPtr = std::shared_ptr<Record>;
using RecordList = std::vector<RecordPtr>;

}  // namespace Quovan
