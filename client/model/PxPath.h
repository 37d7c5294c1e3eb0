// The volume's path model: one entry of the mounted volume seen three ways.
//
//   volume path  "/My Files/docs/a.txt"      (as FUSE gives it, NFC)
//   server path  "/demo/docs/a.txt"          (top folders translated)
//   cache path   <cache root>server:8443/demo/docs/a.txt
//
// Top folders: "/" is the empty server path; "/My Files" is the user's own
// folder "/<user>"; the network-share folder (name from the server status,
// "Network Shares" by default) is "/EXTERNAL"; the team-folder folder (name
// from the server status, "Team Folders" by default) is "/SHARED/<account>";
// "/Shared with me" and "/Shared with Me" are "/SHARED". Paths map component
// by component: the first component must be a top folder's whole name
// ("/My Files2" is not "/My Files"), first match wins. Any other name at the
// volume's root is no server entry (`isMapped` is false): only a local-only
// name may stand there, in the cache alone.
//
// The cache tree mirrors the server tree below the cache root and the server
// address without its scheme. Building a PxPath creates nothing: the
// operations that create a copy make its folders themselves (private to the
// user), so a path that is only looked at leaves no trace. Paths are split at
// "/" only; a name holding a backslash is one name (the volume refuses to
// make one, EntryNames.h). `isConfined` tells whether
// the cache path stays below the cache root (no "." or ".." component, no NUL);
// operations refuse an entry for which it does not hold.
//
// A PxPath is a value built by one file-system operation on its own stack and
// never changed afterwards; it is safe to build many at once on FUSE's worker
// threads. The folder names of the server status are read on every
// translation from the source the engine registers (`setServerStatusSource`,
// a locked copy of the signed-in session's status); the model itself knows no
// engine.
//
// Text that is not valid UTF-8 cannot be normalised: such a path is kept as
// given and `isValid` is false; operations refuse it.
//
// Server spelling. The volume shows every name in NFC, but the server keeps
// names as whoever made them spelled them (another computer's system may
// write a decomposed accent). The server knows an entry only by its own
// spelling, so the server path (and its name and parent) spells each name
// below a top folder as the server's listing of its folder gave it, which
// a `ServerSpelling` given to respell tells; names it does not know
// keep their NFC form. The cache path stays NFC: one copy per volume name.
#pragma once

#include "connector/Record.h"

#include <functional>
#include <string>

class PxPath {
 public:
  // Where the folder names of the server status come from: a function that
  // returns a copy of the current session's status (empty: default names).
  using ServerStatusSource = Quovan::RecordList (*)();
  // Registered by the engine at its creation; any thread may translate while
  // it is set (the pointer is atomic).
  static void setServerStatusSource(ServerStatusSource source);

  // The server's spelling of the entry `name` (NFC) in the volume folder
  // `folder` (NFC volume path); empty when it is not known or is `name`.
  using ServerSpelling = std::function<std::string(const std::string& folder, const std::string& name)>;

  PxPath(std::string localPath, std::string userName, std::string serverAddress);
  // Spells the server path as `spelling` says (see above); an invalid path
  // stays as it is.
  void respell(const ServerSpelling& spelling);

  std::string getLocalPath() const { return _localPath; }
  std::string getLocalName() const { return _localName; }
  std::string getLocalParent() const { return _localParent; }
  std::string getRemotePath() const { return _remotePath; }
  std::string getRemoteName() const { return _remoteName; }
  std::string getRemoteParent() const { return _remoteParent; }
  std::string getCachePath() const { return _cachePath; }

  // False when the volume path was not valid UTF-8 (nothing was normalised
  // and the entry must not be acted on).
  bool isValid() const { return _valid; }
  // The cache path lies below the cache root (see above).
  bool isConfined() const { return _confined; }
  // The path lies below one of the volume's top folders (or is the root):
  // it names a server entry (see above).
  bool isMapped() const { return _mapped; }

  // The server path of a volume path (see the table above).
  std::string translateToPxPath(std::string localPath) const;

  // True when the entry stays in the cache and never reaches the server:
  // Office lock files, dot files, editor temporaries, entries inside a dot
  // folder at the top of the volume.
  bool isLocalOnly() const;

  // A file or folder (or link) exists at the cache path.
  bool doesCacheExist() const;
  // Removes what exists at the cache path (a folder with its contents); true
  // when something was removed.
  bool clearCacheCopy() const;

 private:
  std::string translate(const std::string& localPath, bool* mapped) const;

  std::string _localName;
  std::string _remoteName;
  std::string _localPath;
  std::string _localParent;
  std::string _remotePath;
  std::string _remoteParent;
  std::string _cachePath;
  std::string _userName;
  std::string _serverAddress;
  bool _valid = true;
  bool _confined = true;
  bool _mapped = true;
};

namespace Quovan {
namespace Util {

// NFC (canonical composition) of UTF-8 text. False (and `out` untouched) when
// the text is not valid UTF-8.
bool toNFC(const std::string& text, std::string& out);
// NFC of UTF-8 text, or the text unchanged when it is not valid UTF-8.
std::string toNFC(const std::string& text);

// Splits at every "/": the last piece into `name`, every other piece
// followed by "/" appended to `folder`. An empty path changes nothing.
void splitFolder(const std::string& path, std::string& name, std::string& folder);

// The server path translated from a volume path that is already NFC, given
// the user name and record 0 of the server status (null: none). `mapped`
// (when given) tells whether the first component named a top folder; the
// path is returned unchanged when it did not.
std::string translateVolumePath(const std::string& nfcPath, const std::string& userName,
                                const Quovan::Record* statusRecord, bool* mapped = nullptr);

// The server address without a leading "http://" or "https://".
std::string stripScheme(const std::string& serverAddress);

// The cache path of a server path: cache root, address without its scheme,
// server path. Creates nothing.
std::string getFileCachePath(std::string serverAddress, std::string remotePath);
// Whether `path` is `base` or lies below it, component by component: "/a/b"
// is below "/a", "/ab" is not; a base that ends in "/" (the root "/") holds
// every path that begins with it.
bool atOrBelow(const std::string& path, const std::string& base);
// Whether a path below `root` (which ends in "/") stays below it: it begins
// with `root` and no later component is "." or "..", and it holds no NUL.
bool staysBelow(const std::string& path, const std::string& root);

}  // namespace Util
}  // namespace Quovan
