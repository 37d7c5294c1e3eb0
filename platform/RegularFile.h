// Reading a small file that others may have put in place (the settings file
// beside the program, the custom-data file): only a regular file, and only
// up to a size the caller names. A pipe or a device at the name is refused at
// once, never waited on (it is opened without blocking and looked at before
// any read); a file larger than the limit is refused before it is read, and
// one that grows past it while read is refused too.
#pragma once

#include <cstddef>
#include <string>

namespace Platform {

enum class SmallFileRead { Read, Missing, Refused };

// Reads the whole file at `path` into `content` (a symbolic link is followed
// to what it names). Missing when nothing is at the name; Refused, with the
// reason in words in `error` ("it is not a regular file", "it holds more than
// N bytes", the system's reason), when it cannot or must not be read.
SmallFileRead readSmallRegularFile(const std::string& path, std::size_t limit, std::string& content,
                                   std::string& error);

}  // namespace Platform
