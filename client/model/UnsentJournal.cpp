#include "client/model/UnsentJournal.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Poco::Logger& journalLog() { return Poco::Logger::get("pxwendrix"); }

// `key` is `base` itself or lies below it.
bool atOrBelow(const std::string& key, const std::string& base) {
  return key == base ||
         (key.size() > base.size() && key.compare(0, base.size(), base) == 0 && key[base.size()] == '/');
}

std::string encodeField(const std::string& text) {
  std::string out;
  // Tabs, line ends and "%" must not appear raw; the rest may stay readable.
  Poco::URI::encode(text, "%\t\r\n", out);
  return out;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void syncFolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Creates the folders of `path`'s parent, private to the user.
void makeParentFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string folder = path.substr(0, pos);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// "SIZE MTIME": two decimal numbers, neither negative.
bool decodeNumber(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool decodeBase(const std::string& text, int64_t& size, int64_t& mtime) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return false;
  return decodeNumber(text.substr(0, blank), size) && decodeNumber(text.substr(blank + 1), mtime);
}

}  // namespace

UnsentJournal::UnsentJournal(std::string file) : _file(std::move(file)) {
  std::ifstream in(_file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos) break;  // a line without its end was never complete
    UnsentEntry entry;
    if (decodeLine(content.substr(start, end - start), entry))
      _entries[entry.cachePath] = entry;
    else
      journalLog().error("UnsentJournal Skipping an unreadable line of " + _file);
    start = end + 1;
  }
}

std::string UnsentJournal::encodeLine(const UnsentEntry& e) {
  const std::string base = e.baseSize >= 0 && e.baseMtime >= 0
                               ? std::to_string(e.baseSize) + " " + std::to_string(e.baseMtime)
                               : std::string();
  return encodeField(e.server) + "\t" + encodeField(e.profile) + "\t" + encodeField(e.remotePath) + "\t" +
         encodeField(e.cachePath) + "\t" + encodeField(e.volumePath) + "\t" + base;
}

bool UnsentJournal::decodeLine(const std::string& line, UnsentEntry& out) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Five fields: written before the base was kept (the base is unknown).
  if (fields.size() != 5 && fields.size() != 6) return false;
  std::string decoded[5];
  try {
    for (size_t i = 0; i < 5; ++i) Poco::URI::decode(fields[i], decoded[i]);
  } catch (...) {
    return false;
  }
  if (decoded[2].empty() || decoded[3].empty()) return false;
  int64_t baseSize = -1, baseMtime = -1;
  if (fields.size() == 6 && !fields[5].empty() && !decodeBase(fields[5], baseSize, baseMtime)) return false;
  out = UnsentEntry{decoded[0], decoded[1], decoded[2], decoded[3], decoded[4], baseSize, baseMtime};
  return true;
}

bool UnsentJournal::saveLocked() {
  std::string data;
  for (const auto& item : _entries) data += encodeLine(item.second) + "\n";
  makeParentFolders(_file);
  const std::string temp = _file + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    journalLog().error("UnsentJournal Cannot write " + temp + " : " + std::strerror(errno));
    return false;
  }
  const bool written = writeAll(fd, data) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), _file.c_str()) != 0) {
    journalLog().error("UnsentJournal Cannot write " + _file + " : " + std::strerror(written ? errno : error));
    ::unlink(temp.c_str());
    return false;
  }
  syncFolderOf(_file);
  return true;
}

bool UnsentJournal::add(const UnsentEntry& entry) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(entry.cachePath);
  if (it != _entries.end() && it->second.remotePath == entry.remotePath && it->second.server == entry.server &&
      it->second.profile == entry.profile && it->second.volumePath == entry.volumePath &&
      it->second.baseSize == entry.baseSize && it->second.baseMtime == entry.baseMtime)
    return true;
  const bool had = it != _entries.end();
  const UnsentEntry previous = had ? it->second : UnsentEntry{};
  _entries[entry.cachePath] = entry;
  if (saveLocked()) return true;
  // What is in memory must say what is on disk.
  if (had)
    _entries[entry.cachePath] = previous;
  else
    _entries.erase(entry.cachePath);
  return false;
}

bool UnsentJournal::remove(const std::string& cachePath) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(cachePath);
  if (it == _entries.end()) return false;
  _entries.erase(it);
  // A failed save leaves the entry on disk: at worst the copy is sent or
  // recovered once more than needed, and nothing is lost.
  saveLocked();
  return true;
}

void UnsentJournal::move(const std::string& oldCache, const std::string& newCache, const std::string& oldVolume,
                         const std::string& newVolume) {
  if (oldCache == newCache && oldVolume == newVolume) return;
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<UnsentEntry> moved;
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (atOrBelow(it->first, oldCache)) {
      UnsentEntry e = it->second;
      // The cache path is the fixed prefix (cache root, address) followed
      // by the server path, so the server path follows the cache path.
      const size_t prefix = e.cachePath.size() >= e.remotePath.size() ? e.cachePath.size() - e.remotePath.size() : 0;
      e.cachePath = newCache + e.cachePath.substr(oldCache.size());
      e.remotePath = e.cachePath.substr(std::min(prefix, e.cachePath.size()));
      if (atOrBelow(e.volumePath, oldVolume)) e.volumePath = newVolume + e.volumePath.substr(oldVolume.size());
      moved.push_back(e);
      it = _entries.erase(it);
    } else {
      ++it;
    }
  }
  bool changed = !moved.empty();
  if (oldCache != newCache) {
    for (auto it = _entries.begin(); it != _entries.end();) {
      if (atOrBelow(it->first, newCache)) {
        it = _entries.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : moved) _entries[e.cachePath] = e;
  if (changed) saveLocked();
}

bool UnsentJournal::contains(const std::string& cachePath) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _entries.count(cachePath) != 0;
}

bool UnsentJournal::lookup(const std::string& cachePath, UnsentEntry& out) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(cachePath);
  if (it == _entries.end()) return false;
  out = it->second;
  return true;
}

std::vector<UnsentEntry> UnsentJournal::entries() const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<UnsentEntry> out;
  for (const auto& item : _entries) out.push_back(item.second);
  return out;
}

bool UnsentJournal::empty() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _entries.empty();
}
