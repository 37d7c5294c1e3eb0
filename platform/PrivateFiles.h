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
// and its group and other bits are dropped. A link among the folders above it
// is followed (a home folder reached through a link); a link in the place of
// the folder itself is refused, never followed: whatever it leads to is not
// the client's to make private or to fill. Returns false with an error text
// naming the folder when it cannot be made, is a link or no folder, belongs
// to another user or cannot be made owner-only.
bool ensureOwnFolder(const std::string& path, std::string& error);

// ensureOwnFolder for a folder that is only checked when it is there: true
// (and nothing created) when nothing stands at `path`.
bool ensureOwnFolderIfPresent(const std::string& path, std::string& error);

// Whether anything stands at `path` (a symbolic link itself counts; it is
// not followed). A trailing separator is ignored.
bool folderEntryExists(const std::string& path);

// Opens the user's own file at `path` for reading or writing (`flags`:
// O_RDONLY, or O_WRONLY with O_CREAT and O_APPEND; a created file is 0600).
// Only a file of the user's alone is opened: a symbolic link in its place is
// never followed, a pipe is refused at once (never waited on), a hard link
// (a file with another name) and another user's file are refused. Returns
// the descriptor, or -1 with the reason in `error` ("a symbolic link stands
// in its place", "it is not a regular file", ...).
int openOwnFile(const std::string& path, int flags, std::string& error);

// Copies every byte of the regular file open at `in`, from its start, to
// the end of `out` (short writes and EINTR taken care of). 0, or the errno
// of the failing call; `readFailed` says whether that was a read.
int copyContent(int in, int out, bool& readFailed);

// Whether this process holds the file open on `fd` open for writing through
// another descriptor (the same device and inode): the file a channel of the
// process writes to, as opposed to another file put at its name.
bool heldOpenForWriting(int fd);

// Copies the user's own file `from` (opened as openOwnFile does) into a new
// file `to`, 0600, created exclusively without following links (whatever
// stood at `to` is removed first, never followed). With `onlyWrittenHere`
// the file opened must be one this process holds open for writing
// (heldOpenForWriting); anything else found at the name is refused. False
// with the reason in `error`; a copy cut short is removed.
bool copyOwnFile(const std::string& from, const std::string& to, std::string& error, bool onlyWrittenHere = false);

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
