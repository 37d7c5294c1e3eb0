// What mounting and unmounting the volume needs to know about the system:
// the FUSE mount options it understands, how to force a FUSE mount point off
// and how to tell the user to do that by hand.
#pragma once

#include <string>

namespace Platform {

// The single "-o..." argument of the mount: the kernel checks permissions,
// FUSE stays in the foreground of the calling thread, the system's own
// options follow (on Linux: removing an open file removes it at once rather
// than renaming it to a hidden name), interrupts of requests passed on to the
// thread serving them (as the signal of interruptSignal()), then
// "debug" when asked, then the file-system name (and the volume name where
// the system shows one). Commas and backslashes in the
// name are escaped so that it stays one option.
std::string fuseMountOptions(bool debug, const std::string& volumeName);

// The signal FUSE sends to the thread of an interrupted request.
int interruptSignal();

// Options that let the kernel keep what the volume answers: attributes and
// names for `cacheSeconds` (the volume's listings are as old at most), and
// large write requests where the system splits writes small by default.
// Begins with "," to follow fuseMountOptions.
std::string fuseCacheOptions(int cacheSeconds);

// The kernel connection of the FUSE file system mounted at `mountPoint`
// (-1 when none is mounted there or the system has no such number).
long fuseConnectionOf(const std::string& mountPoint);

// Ends a FUSE connection at once, open files and all (the file system's loop
// then returns); false when the system offers no way to do it.
bool abortFuseConnection(long connection);

// Escapes "\" and "," with a backslash, as FUSE's option lists expect.
std::string escapeFuseOption(const std::string& value);

// Forces the FUSE file system at the mount point off and waits for the
// system's unmount tool to finish. The mount point is passed to the tool as
// one argument (no shell). Returns true when the tool reported success;
// unmounting a folder on which nothing is mounted simply fails.
bool forceUnmount(const std::string& mountPoint);

// The command line that forceUnmount runs, for log lines.
std::string forceUnmountCommandLine(const std::string& mountPoint);

// The command a user can type to clean a mount point up by hand, ending in a
// blank (the mount point follows). It is the lazy unmount forceUnmount runs.
std::string manualUnmountCommand();

// Why a folder cannot take the volume: what is wrong, the folder, and what
// the system said (its own words, English) or the command that clears it.
// The layer that shows it words it in the user's language.
struct MountPointProblem {
  enum class Kind {
    None,          // the volume can be mounted there
    NotFullPath,   // not an absolute path
    LeftMounted,   // a drive left mounted by a program that has ended (`command` clears it)
    CannotUse,     // the system refuses the folder (`systemWords`)
    Missing,       // it does not exist (only asked, not created)
    CannotCreate,  // it does not exist and cannot be created (`systemWords`)
    NotAFolder,    // something else stands there
    HoldsAMount,   // another mounted drive is there (`command` clears it)
    NotEmpty,      // it holds files
    CannotRead,    // its entries cannot be read (`systemWords`)
    NoFuseDevice,  // /dev/fuse cannot be opened (`systemWords`)
    NoFuseTool     // the unprivileged mount tool is not installed
  };
  Kind kind = Kind::None;
  std::string folder;
  std::string systemWords;
  std::string command;  // the whole command line a user runs, folder included
  explicit operator bool() const { return kind != Kind::None; }
};

// Makes a folder ready to mount the volume on, before any mount is tried:
// a folder that does not exist is created with its missing parents (mode
// 0700, as the default mount point is). No problem when the volume can be
// mounted there; otherwise why not: it is not empty, it does not exist and
// cannot be created, it is no folder, it is a mount left behind (with the
// command that clears it), or FUSE is not available (and why). With `create`
// false a missing folder is only said (after a failed mount, to tell why).
MountPointProblem prepareMountPoint(const std::string& mountPoint, bool create = true);

// What prepareMountPoint would find, making nothing: a folder that does not
// exist passes when it could be made (the nearest part of its path that
// exists is a folder this process may create entries in), else it cannot be
// created and why. FUSE itself is not asked about for a missing folder.
MountPointProblem foreseeMountPoint(const std::string& mountPoint);

// The folder's path as the system's table of mounts names a mount on it:
// absolute, with every symbolic link, "." and ".." resolved (a home folder
// reached through a link, "/a/./b"). Empty, with the system's reason in
// `error`, when the folder cannot be reached. A file system mounted on the
// folder itself is never asked (only its parent is resolved through the
// system, unless the folder's own name is a link).
std::string resolvedMountPoint(const std::string& mountPoint, std::string& error);

// Whether the mount point is `folder` or lies below it, both taken as the
// system resolves them (links, "." and ".."); the part of either that does
// not exist yet counts as written. Nothing below the mount point is asked.
bool mountPointWithin(const std::string& mountPoint, const std::string& folder);

// Whether a FUSE file system is mounted at the folder now, by the system's
// table of mounts (no request reaches the file system itself). The table
// holds resolved paths: pass the mount point as resolvedMountPoint gives it
// (a path written through a link is never found there).
bool isFuseMountedAt(const std::string& mountPoint);

// The name of the FUSE implementation the user would have to install.
std::string fuseImplementationName();

}  // namespace Platform
