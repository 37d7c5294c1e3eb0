/*
 * Turns a volume path into its server path and its cache path, and answers questions about the
 * entry from them. The constructor normalises the text first, translates the top folder through a
 * prefix table, splits both paths into name and parent, and builds the cache path from the
 * untouched translation. A later respell changes the server side alone. The folder names come from
 * a status function held in one process-wide atomic pointer, read anew at each translation.
 */
#include "client/model/PxPath.h"

#include "client/model/CachePath.h"
#include "client/model/EntryNames.h"
#include "connector/Constants.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <utf8proc.h>

#include <atomic>
#include <vector>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Poco::Logger& pathLog() { return Poco::Logger::get("pxwendrix"); }

const char* const MY_FILES = "/My Files";
const char* const DEFAULT_NETWORK_FOLDER = "Network Shares";
const char* const DEFAULT_TEAM_FOLDER = "Team Folders";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The non-empty components of a path ("/a/b" -> a, b).
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "/a/b/" -> "/a/b"; "/" and "" stay as they are.
void dropTrailingSeparator(std::string& folder) {
  // Removes the last character without looking at it, so it relies on splitFolder having ended the
  // folder with "/".
  if (!folder.empty() && folder != "/") folder.pop_back();
}

std::string statusValue(const Quovan::Record* record, const std::string& key) {
  // A missing record and a missing key both give an empty string, so one test for empty selects
  // the default folder names.
  if (record == nullptr) return std::string();
  auto it = record->find(key);
  return it == record->end() ? std::string() : it->second;
}

}  // namespace

namespace Quovan {
namespace Util {

bool toNFC(const std::string& text, std::string& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  // Plain ASCII is its own NFC form: most names and paths skip the library.
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out = text;
    return true;
  }
  utf8proc_uint8_t* result = nullptr;
  // The length is passed explicitly, so a NUL inside the text does not end it. The library
  // allocates the result with malloc, hence the free on both ways out; a negative length is its
  // error code.
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0 || result == nullptr) {
    std::free(result);
    return false;
  }
  out.assign(reinterpret_cast<const char*>(result), static_cast<size_t>(length));
  std::free(result);
  return true;
}

std::string toNFC(const std::string& text) {
  std::string out;
  return toNFC(text, out) ? out : text;
}

// Appends to the folder and does not clear it, so a caller that reuses its strings must empty them
// first, as respell does. "/a/b.txt" gives the folder "/a/" and the name "b.txt"; "/a" gives "/"
// and "a".
void splitFolder(const std::string& path, std::string& name, std::string& folder) {
  if (path.empty()) return;
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') {
      folder.append(path, start, i - start);
      folder += '/';
      start = i + 1;
    }
  }
  name = path.substr(start);
}

std::string translateVolumePath(const std::string& nfcPath, const std::string& userName,
                                const Quovan::Record* statusRecord, bool* mapped) {
  std::string network = statusValue(statusRecord, Quovan::NETWORKFOLDER_NAME_KEY);
  std::string team = statusValue(statusRecord, Quovan::TEAMFOLDER_NAME_KEY);
  network = "/" + (network.empty() ? std::string(DEFAULT_NETWORK_FOLDER) : network);
  team = "/" + (team.empty() ? std::string(DEFAULT_TEAM_FOLDER) : team);

  struct Row {
    std::string prefix;
    std::string replacement;
  };
  const Row rows[] = {
      {MY_FILES, "/" + userName},
      {network, "/EXTERNAL"},
      {team, "/SHARED/" + statusValue(statusRecord, Quovan::TEAMFOLDER_ACCOUNT_KEY)},
      {"/Shared with me", "/SHARED"},
      {"/Shared with Me", "/SHARED"},
  };
  // The first component must be a top folder's whole name: "/My Files2" is
  // no folder of the volume, and neither is a name beside the top folders.
  for (const Row& row : rows) {
    // The character after the prefix decides: "/My Files/docs" for user demo matches and becomes
    // "/demo" + "/docs", while "/My Files2" has "2" there and falls through to the next row.
    if (startsWith(nfcPath, row.prefix) &&
        (nfcPath.size() == row.prefix.size() || nfcPath[row.prefix.size()] == '/')) {
      if (mapped) *mapped = true;
      return row.replacement + nfcPath.substr(row.prefix.size());
    }
  }
  if (mapped) *mapped = false;
  return nfcPath;
}

std::string stripScheme(const std::string& serverAddress) {
  for (const char* scheme : {"http://", "https://"}) {
    if (startsWith(serverAddress, scheme)) return serverAddress.substr(std::char_traits<char>::length(scheme));
  }
  return serverAddress;
}

std::string getFileCachePath(std::string serverAddress, std::string remotePath) {
  // No separator is added between the parts: the cache root must end in "/", and a server path
  // brings its own leading "/". For the volume's root the server path is empty and the result ends
  // with the address.
  return getCachePath("Pexoria", "Wendrix") + stripScheme(serverAddress) + remotePath;
}

bool atOrBelow(const std::string& path, const std::string& base) {
  if (path.compare(0, base.size(), base) != 0) return false;
  // The prefix already matched, so a path of another length is longer and the index is in range.
  return path.size() == base.size() || (!base.empty() && base.back() == '/') || path[base.size()] == '/';
}

bool staysBelow(const std::string& path, const std::string& root) {
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.find('\0') != std::string::npos) return false;
  // Starts right behind the root, so only the later parts are checked. The test is on whole
  // components: "..a" passes, ".." does not. It works on text alone and needs nothing to exist on
  // disk.
  size_t start = root.size();
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace Util
}  // namespace Quovan

namespace {

std::atomic<PxPath::ServerStatusSource>& statusSource() {
  // A local static is initialised on first use, so the source can be registered or read before
  // this file's other globals are set up.
  static std::atomic<PxPath::ServerStatusSource> source{nullptr};
  return source;
}

}  // namespace

void PxPath::setServerStatusSource(ServerStatusSource source) { statusSource().store(source); }

PxPath::PxPath(std::string localPath, std::string userName, std::string serverAddress) {
  std::string nfc;
  if (!Quovan::Util::toNFC(localPath, nfc)) {
    _valid = false;
    // A failed normalisation leaves the output empty, so the raw text is put back; all paths are
    // still filled in from it, and only the valid flag tells callers to refuse the entry.
    nfc = localPath;
  }
  _localPath = nfc;
  _userName = std::move(userName);
  _serverAddress = std::move(serverAddress);

  Quovan::Util::splitFolder(nfc, _localName, _localParent);
  dropTrailingSeparator(_localParent);

  // Reads the user name member, so that must be set before this call.
  _remotePath = translate(nfc, &_mapped);
  if (!_remotePath.empty()) {
    Quovan::Util::splitFolder(_remotePath, _remoteName, _remoteParent);
    dropTrailingSeparator(_remoteParent);
  }
  _cachePath = Quovan::Util::getFileCachePath(_serverAddress, _remotePath);
  _confined = Quovan::Util::staysBelow(_cachePath, Quovan::Util::getCachePath("Pexoria", "Wendrix"));
}

void PxPath::respell(const ServerSpelling& spelling) {
  if (!spelling || !_valid) return;
  // The names below the top folder are the same text in the volume path and
  // at the end of the server path: the k-th last of one is the k-th last of
  // the other. The top folder itself is translated, never listed.
  const std::vector<std::string> local = components(_localPath);
  std::vector<std::string> remote = components(_remotePath);
  bool changed = false;
  std::string folder;
  for (size_t i = 0; i < local.size(); ++i) {
    const std::string parent = folder.empty() ? std::string("/") : folder;
    folder += "/" + local[i];
    // Aligns both lists from their ends, since a top folder can become one or two components. For
    // "/Team Folders/x" and "/SHARED/acc/x", i = 1 gives index 3 - (2 - 1) = 2, which is "x". The
    // size test keeps the subtraction from wrapping below zero.
    if (i == 0 || local.size() - i > remote.size()) continue;
    std::string& name = remote[remote.size() - (local.size() - i)];
    if (name != local[i]) continue;
    // The parent is built from the volume's NFC names, not from names respelled in earlier rounds,
    // because the lookup is keyed by volume folder.
    const std::string spelled = spelling(parent, local[i]);
    // A spelling with "/" would add a component and shift the path to another entry, so the NFC
    // name is kept.
    if (spelled.empty() || spelled == name || spelled.find('/') != std::string::npos) continue;
    name = spelled;
    changed = true;
  }
  if (!changed) return;
  _remotePath.clear();
  for (const std::string& name : remote) _remotePath += "/" + name;
  _remoteName.clear();
  _remoteParent.clear();
  Quovan::Util::splitFolder(_remotePath, _remoteName, _remoteParent);
  dropTrailingSeparator(_remoteParent);
}

std::string PxPath::translateToPxPath(std::string localPath) const { return translate(localPath, nullptr); }

std::string PxPath::translate(const std::string& localPath, bool* mapped) const {
  if (mapped) *mapped = true;
  if (localPath == "/") return std::string();
  const std::string p = Quovan::Util::toNFC(localPath);

  // Without a source (a tool or test that uses the model on its own) the
  // default folder names apply.
  Quovan::RecordList status;
  // The returned copy stays in this local list, which keeps the record pointer taken below alive
  // until the translation is done.
  if (const ServerStatusSource source = statusSource().load()) status = source();
  const Quovan::Record* record = !status.empty() && status[0] ? status[0].get() : nullptr;

  std::string result = Quovan::Util::translateVolumePath(p, _userName, record, mapped);
  if (pathLog().trace()) pathLog().trace("translateToPxPath : " + p + " ===> " + result);
  return result;
}

bool PxPath::isLocalOnly() const {
  if (EntryNames::isLocalOnlyName(_localName)) return true;
  // Everything inside a local-only folder is local-only too: that folder
  // never exists on the server, so no server call for its content could
  // succeed (a ".git" folder anywhere holds a whole repository).
  std::size_t start = 0;
  // Tests each parent folder by itself: for "/My Files/proj/.git/config" the third part, ".git",
  // makes the entry local-only although "config" is an ordinary name.
  while (start < _localParent.size()) {
    std::size_t end = _localParent.find('/', start);
    if (end == std::string::npos) end = _localParent.size();
    if (end > start && EntryNames::isLocalOnlyName(_localParent.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool PxPath::doesCacheExist() const {
  struct stat st;
  // Looks at the link itself, so a link with a missing target still counts as existing. Any
  // failure of the call, not just a missing entry, reads as absent.
  const bool exists = ::lstat(_cachePath.c_str(), &st) == 0;
  if (pathLog().trace())
    pathLog().trace("doesCacheExist cache path = " + _cachePath + " Exists =" + (exists ? "1" : "0"));
  return exists;
}

bool PxPath::clearCacheCopy() const {
  struct stat st;
  // False covers both nothing to remove and a removal that failed, so it does not prove that the
  // path is now free. A folder removal that fails midway may already have deleted some of the
  // contents.
  if (::lstat(_cachePath.c_str(), &st) != 0) return false;
  // A link is removed itself, never what it points at.
  if (!S_ISDIR(st.st_mode)) return ::unlink(_cachePath.c_str()) == 0;
  try {
    Poco::File(_cachePath).remove(true);
    return true;
  } catch (...) {
    return false;
  }
}
