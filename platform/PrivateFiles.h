// Owner-only folders and files for data that holds the user's secrets (the
// settings database and the folders above it). New folders are created 0700
// and a file is made 0600; folders that already exist keep their modes, since
// other programs may share them.
#pragma once

#include <string>

namespace Platform {

// Creates `path` and any missing parents, each new folder with mode 0700.
// Returns false (and an error text naming the folder and the system's reason)
// when a folder cannot be created or a non-folder stands in the way.
bool createPrivateFolders(const std::string& path, std::string& error);

// Makes sure a regular file exists at `path` with mode 0600: creates it empty
// and owner-only when missing, and drops group and other bits when present.
// Returns false with an error text when neither works.
bool ensurePrivateFile(const std::string& path, std::string& error);

}  // namespace Platform
