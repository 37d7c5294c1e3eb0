// The durable record of the versions copies stand for (see KnownVersions.h).
#include "client/volume/KnownVersions.h"

#include "client/model/BoundedRead.h"
#include "client/model/PxPath.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace PxVolume {

namespace {

Poco::Logger& recordLog() { return Poco::Logger::get("pxwendrix"); }

constexpr size_t MAX_RECORD_BYTES = 256u * 1024 * 1024;
// Past this many lines more than records, the file is written anew.
constexpr size_t SPARE_LINES = 4096;

// Short writes are carried on from where they stopped. A write that returns 0 counts as a failure,
// so the loop cannot spin; empty data succeeds, which lets a record without entries be written as
// an empty file.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Digits alone are read, with no sign or blank. At most 18 of them keep the value below 10^18, so
// the int64_t sum cannot overflow. `out` is left as it was on failure.
bool number(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Empty passes, since a version may be recorded without a digest; capitals do not.
bool hexDigest(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Empty fields count, a trailing one too: "/a<tab>5 100<tab><tab>" gives "/a", "5 100", "" and "".
// decodeLine tells the kinds of line apart by that count.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Makes the parents only: "/a/b/c" makes "/a" and "/a/b". The search starts at 1 to pass over the
// root's slash. A failure is not reported here; the caller's next open meets it.
void makeFolders(const std::string& file) {
  for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1))
    if (::mkdir(file.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return;
}

}  // namespace

KnownVersions::KnownVersions(std::string file) : _file(std::move(file)) {
  Platform::MutexLock lock(_mutex);
  loadLocked();
}

std::string KnownVersions::encodeLine(const std::string& cachePath, const ServerVersion& version) {
  std::string path;
  // A tab or line end in a path would split the record, and a bare "%" would decode to something
  // else: a tab is written as "%09".
  Poco::URI::encode(cachePath, "%\t\r\n", path);
  if (!version.known()) return path + "\t-";
  return path + "\t" + std::to_string(version.size) + " " + std::to_string(version.mtime) + "\t" + version.digest +
         "\t" + (version.noted >= 0 ? std::to_string(version.noted) : std::string());
}

// On false the output arguments may be partly filled, so the caller must drop them.
bool KnownVersions::decodeLine(const std::string& line, std::string& cachePath, ServerVersion& version,
                               bool& forgets) {
  const std::vector<std::string> fields = fieldsOf(line);
  if (fields.size() != 2 && fields.size() != 4) return false;
  cachePath.clear();
  // Poco throws on a malformed percent escape; a damaged line must not end the whole load.
  try {
    Poco::URI::decode(fields[0], cachePath);
  } catch (...) {
    return false;
  }
  if (cachePath.empty() || cachePath[0] != '/') return false;
  forgets = fields.size() == 2;
  version = ServerVersion{};
  if (forgets) return fields[1] == "-";
  const size_t blank = fields[1].find(' ');
  if (blank == std::string::npos || !number(fields[1].substr(0, blank), version.size) ||
      !number(fields[1].substr(blank + 1), version.mtime) || !hexDigest(fields[2]))
    return false;
  version.digest = fields[2];
  // An empty field is how encodeLine writes a negative `noted`; the default then stays.
  if (!fields[3].empty() && !number(fields[3], version.noted)) return false;
  return true;
}

void KnownVersions::loadLocked() {
  _versions.clear();
  _lines = 0;
  std::string content;
  // O_NOFOLLOW refuses a symbolic link at this name, and O_NONBLOCK keeps the open from hanging on
  // a FIFO that has no writer.
  const int fd = ::open(_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) recordLog().warning("KnownVersions Cannot read " + _file + ": " + std::strerror(errno));
    return;
  }
  if (!Quovan::Util::readBoundedFile(fd, MAX_RECORD_BYTES, content))
    recordLog().error("KnownVersions Ignoring " + _file + ": not a file of records, or far too large");
  ::close(fd);
  size_t start = 0, unread = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      ++unread;  // torn: never complete
      break;
    }
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    std::string path;
    ServerVersion version;
    bool forgets = false;
    if (!decodeLine(line, path, version, forgets)) {
      ++unread;
      continue;
    }
    // Lines are replayed in file order, so a later one replaces or erases what an earlier one set.
    if (forgets)
      _versions.erase(path);
    else
      _versions[path] = version;
  }
  if (unread != 0)
    recordLog().warning("KnownVersions " + std::to_string(unread) + " lines of " + _file +
                        " could not be read; the copies they named are fetched again when used");
  // Written anew: the lines of records gone or replaced go, a torn one too.
  rewriteLocked();
}

void KnownVersions::rewriteLocked() {
  std::string text;
  for (const auto& record : _versions) text += encodeLine(record.first, record.second) + "\n";
  // The temporary file stands in the same folder, as rename cannot cross file systems; the process
  // id keeps two processes off one another's.
  const std::string temp = _file + ".new." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    makeFolders(_file);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  // Synced before the rename: otherwise a crash could leave the new name over bytes that never
  // reached the disk.
  bool written = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  written = written && ::rename(temp.c_str(), _file.c_str()) == 0;
  if (!written) {
    recordLog().warning("KnownVersions Cannot write " + _file + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
    return;
  }
  _lines = _versions.size();
}

// Callers change _versions first: whenever this falls back to rewriteLocked, `lines` is dropped
// and the map alone is written.
void KnownVersions::appendLocked(const std::string& lines, size_t count) {
  if (count == 0) return;
  // With 1000 records the limit is 2 * 1000 + 4096 = 6096 lines; an append that finds 6097
  // rewrites instead.
  if (_lines > _versions.size() * 2 + SPARE_LINES) {
    rewriteLocked();
    return;
  }
  const int fd = ::open(_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // With O_CREAT this means that a folder on the way is missing; rewriteLocked makes it.
  if (fd < 0 && errno == ENOENT) {
    rewriteLocked();
    return;
  }
  // One write of whole lines: a kill leaves them whole or the last one torn
  // (skipped at the next load).
  const bool written = fd >= 0 && writeAll(fd, lines);
  if (fd >= 0) ::close(fd);
  if (written) {
    _lines += count;
    return;
  }
  // Part of a line may have been written, and the next append would run on from it; a whole new
  // file removes it.
  recordLog().warning("KnownVersions Cannot append to " + _file + "; writing it anew");
  rewriteLocked();
}

bool KnownVersions::lookup(const std::string& cachePath, ServerVersion& out) const {
  Platform::MutexLock lock(_mutex);
  auto it = _versions.find(cachePath);
  if (it == _versions.end()) return false;
  out = it->second;
  return true;
}

void KnownVersions::set(const std::string& cachePath, const ServerVersion& version) {
  Platform::MutexLock lock(_mutex);
  if (!version.known()) {
    // A path without a record adds no line, so forgetting twice costs nothing.
    if (_versions.erase(cachePath) != 0) appendLocked(encodeLine(cachePath, ServerVersion{}) + "\n", 1);
    return;
  }
  auto it = _versions.find(cachePath);
  // The digest and `noted` are compared by themselves, so a digest learned later for the same size
  // and time is still recorded.
  if (it != _versions.end() && it->second == version && it->second.digest == version.digest &&
      it->second.noted == version.noted)
    return;
  _versions[cachePath] = version;
  appendLocked(encodeLine(cachePath, version) + "\n", 1);
}

void KnownVersions::forget(const std::string& cachePath) { set(cachePath, ServerVersion{}); }

void KnownVersions::eraseAtOrBelowLocked(const std::string& path, std::string& lines, size_t& count) {
  for (auto it = _versions.lower_bound(path); it != _versions.end();) {
    const std::string& key = it->first;
    // Keys are sorted, so those sharing the prefix stand together. "/a.txt" sorts between "/a" and
    // "/a/b" without being below "/a": it is stepped over, not a reason to stop.
    if (key.compare(0, path.size(), path) != 0) break;
    if (Quovan::Util::atOrBelow(key, path)) {
      // `key` refers into the map's node, so its line is built before the erase.
      lines += encodeLine(key, ServerVersion{}) + "\n";
      ++count;
      it = _versions.erase(it);
    } else {
      ++it;
    }
  }
}

void KnownVersions::move(const std::string& oldCache, const std::string& newCache) {
  if (oldCache == newCache || oldCache.empty() || newCache.empty()) return;
  Platform::MutexLock lock(_mutex);
  // Collected aside first, since the erasures below would take these records along. Moving "/a" to
  // "/b" turns "/a/x" into "/b/x".
  std::map<std::string, ServerVersion> moved;
  for (auto it = _versions.lower_bound(oldCache); it != _versions.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, oldCache.size(), oldCache) != 0) break;
    if (Quovan::Util::atOrBelow(key, oldCache))
      moved[newCache + key.substr(oldCache.size())] = it->second;
  }
  std::string lines;
  size_t count = 0;
  // Forgetting lines go ahead of the new records' lines, so that a replay ends with the same
  // records as the map.
  eraseAtOrBelowLocked(newCache, lines, count);
  eraseAtOrBelowLocked(oldCache, lines, count);
  for (const auto& record : moved) {
    _versions[record.first] = record.second;
    lines += encodeLine(record.first, record.second) + "\n";
    ++count;
  }
  appendLocked(lines, count);
}

void KnownVersions::keepOnly(const std::set<std::string>& kept) {
  Platform::MutexLock lock(_mutex);
  const size_t before = _versions.size();
  for (auto it = _versions.begin(); it != _versions.end();) it = kept.count(it->first) != 0 ? std::next(it) : _versions.erase(it);
  // One rewrite stands in for a forgetting line per dropped record.
  if (_versions.size() != before) rewriteLocked();
}

void KnownVersions::clear() {
  Platform::MutexLock lock(_mutex);
  // Without records the file may still hold lines that cancel out; only when it has none either is
  // there nothing to do.
  if (_versions.empty() && _lines == 0) return;
  _versions.clear();
  rewriteLocked();
}

}  // namespace PxVolume
