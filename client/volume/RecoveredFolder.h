// Where unsent changes go when they cannot stay in the cache: a run folder of
// "Recovered" in the application folder, one per wipe that keeps copies,
// named for the time ("Recovered/2026-12-14_21-00-00").
//
// Design. The run folder is made new: "Recovered" is the user's own folder
// (owner-only, refused when another user owns it), and the run folder is
// created in it with one exclusive mkdir, which never follows a link. When
// the name is taken (by anything, a link included) the next one is tried
// ("... (2)", "... (3)"). Everything below it is reached through descriptors
// opened without following links: each folder of the server path is made (or
// opened) inside its parent, and the copy is moved in under a free name that
// no rename may replace; across file systems it is copied into a new file
// created exclusively, then the cache copy is removed. The run folder is made
// at the first copy kept, so a wipe that keeps nothing leaves nothing behind.
//
// Not thread-safe: one wipe uses one object, under the wipe's own locks.
#pragma once

#include <string>

namespace PxVolume {

// "Recovered" of the application folder `appFolder` (ending in "/"), checked
// at start like the client's other folders (Platform::ensureOwnFolder): made
// owner-only when found looser; refused when a link, no folder or another
// user's folder stands at its name. Nothing is made when it is missing.
// False with the reason in `error`.
bool checkRecoveredFolder(const std::string& appFolder, std::string& error);

class RecoveredRun {
 public:
  // appFolder: the application folder, ending in "/".
  explicit RecoveredRun(std::string appFolder);
  ~RecoveredRun();
  RecoveredRun(const RecoveredRun&) = delete;
  RecoveredRun& operator=(const RecoveredRun&) = delete;

  // Moves the regular file `from` (never a link) to the run folder, under its
  // server path `remotePath` ("/profile/folder/name"); a taken name gets " (n)"
  // added. True with the path it now has in `kept`; false with the reason in
  // `error` (the file then stays where it was).
  bool keep(const std::string& from, const std::string& remotePath, std::string& kept, std::string& error);

  // The run folder's path; empty until the first copy was kept.
  const std::string& folder() const { return _folder; }

 private:
  bool open(std::string& error);

  std::string _appFolder;
  std::string _folder;
  int _fd = -1;
};

}  // namespace PxVolume
