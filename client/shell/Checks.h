// Start-up checks: single instance, operating-system release, FUSE library
// and its exact version. Each shows its own box (through pxMessageBox) and
// answers whether start-up may go on.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace Quovan {
namespace Checks {

// The single-instance lock file, one per user and data folder whatever the
// environment says (TMPDIR, XDG_RUNTIME_DIR): "pxfs.pid" in the user's data
// folder (created when missing), beside the settings, the list of unsent
// changes and the cache it guards. Empty when that folder cannot be used
// (another user's, a link in its place).
std::string instanceLockPath();

// Takes the exclusive lock on `lockPath`; false (after the duplicate box)
// when another process holds it, and false after a box with the system's
// reason when the lock cannot be made (its file cannot be opened or locked:
// a link in its place, no permission). An empty path (no folder of the
// user's to hold it, said by instanceLockPath) lets start-up go on: the
// settings in that folder are refused with the reason later in the start.
// `beforeBox` runs before either box is shown (start-up loads the
// translations there, which it has not yet at this point).
bool singleInstance(const std::string& lockPath, const std::function<void()>& beforeBox = {});

// False (after its box) when the major version is known (not 0) and below
// `minimum`.
bool osVersion(int major, int minimum);

// False when the library is missing, after asking whether to open the
// installation help (Yes opens it; either answer stops).
bool fuseLibrary(bool present);

// With a known installed version that differs from the required text, asks
// whether to open the installation help: Yes opens it and stops, No goes on.
// An unknown (empty) installed version asks nothing.
bool fuseVersion(const std::string& installed, const std::string& required);

// Whether the settings database at `path` (when it exists) can be opened;
// when not, a box names the file and the reason, and the file is kept.
bool settingsDatabase(const std::string& path);

// The data folder of the settings database cannot be used (`problem` names
// it and says why): a box says so.
void settingsFolder(const std::string& problem);

// The installed FUSE version: from the implementation's bundle property list
// where the platform has one, else from the library itself.
std::string installedFuseVersion();

}  // namespace Checks

namespace Util {
// The FUSE implementation's bundle property list at `path` as a key -> text
// map; empty when the file is missing, as far as read when it is damaged.
std::map<std::string, std::string> getOSXFusePlist(const std::string& path);
}  // namespace Util
}  // namespace Quovan
