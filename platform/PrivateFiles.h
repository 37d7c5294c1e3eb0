// Owner-only folders and files for data that holds the user's secrets (the
// settings database and the folders above it). New folders are created 0700
// and a file is made 0600; folders above the client's own that already exist
// keep their modes, since other programs may share them. The client's own
// folders (data and logs, the cache, the recovery folder) are made owner-only
// whenever they are found looser, and refused when another user owns them.
#pragma once

#include <string>

namespace Platform {

// Creates `path` and any missing parents, each new folder with mode 0700.
// Returns false (and an error text naming the folder and the system's reason)
// when a folder cannot be created or a non-folder stands in the way.
bool createPrivateFolders(const std::string& path, std::string& error);

// The client's own folder `path`: created with its missing parents (each new
// one 0700) when missing. When found, it must be a folder that the user owns,
// and its group and other bits are dropped. A link on the way is followed (a
// user may keep a folder elsewhere); what counts is the folder it reaches.
// Returns false with an error text naming the folder when it cannot be made,
// is no folder, belongs to another user or cannot be made owner-only.
bool ensureOwnFolder(const std::string& path, std::string& error);

// Makes sure a regular file exists at `path` with mode 0600: creates it empty
// and owner-only when missing, and drops group and other bits when present.
// Returns false with an error text when neither works.
bool ensurePrivateFile(const std::string& path, std::string& error);

// Opens `relative` (a path without "." or ".." components) below the folder
// open on `folder` in one call, following no link anywhere on the way nor in
// the last component's place (ELOOP) and never leaving that folder. The
// descriptor, or -errno; -ENOSYS where the system cannot open that way (the
// caller then walks the components itself).
int openBeneath(int folder, const std::string& relative, int flags);

}  // namespace Platform
