#include "client/model/UnsentJournal.h"
#include "platform/ThreadSafety.h"

#include "client/model/BoundedRead.h"
#include "client/model/PxPath.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Poco::Logger& journalLog() { return Poco::Logger::get("pxwendrix"); }

constexpr size_t MAX_JOURNAL_BYTES = 256u * 1024 * 1024;

// The list's last line: "#end<tab>COUNT".
const std::string END_MARK = "#end\t";

using Quovan::Util::atOrBelow;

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

// The tests' witness of the steps that make a list durable (setDiskSteps).
Platform::Mutex g_diskStepsMutex;
std::function<void(const std::string&)> g_diskSteps PX_GUARDED_BY(g_diskStepsMutex);

void diskStep(const std::string& step) {
  Platform::MutexLock lock(g_diskStepsMutex);
  if (g_diskSteps) g_diskSteps(step);
}

// fsync of `path` open as `fd`, told to the witness.
int syncToDisk(int fd, const std::string& path) {
  diskStep("sync " + path);
  return ::fsync(fd);
}

void syncFolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncToDisk(fd, folder);
  ::close(fd);
}

// Creates the folders of `path`'s parent, private to the user.
void makeParentFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string folder = path.substr(0, pos);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Writes `data` as the new file `temp` (0600) beside the list `list` and
// syncs it: 0, or the errno of what failed (nothing is left then).
int writeSynced(const std::string& temp, const std::string& data, const std::string& list) {
  const auto openTemp = [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600); };
  int fd = openTemp();
  // The folders are made only when missing (not at every save).
  if (fd < 0 && errno == ENOENT) {
    makeParentFolders(list);
    fd = openTemp();
  }
  if (fd < 0) return errno;
  const bool written = writeAll(fd, data) && syncToDisk(fd, temp) == 0;
  const int error = written ? 0 : errno;
  ::close(fd);
  if (!written) ::unlink(temp.c_str());
  return error;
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

UnsentJournal::UnsentJournal(std::string file, std::string cacheRoot)
    : _file(std::move(file)), _cacheRoot(std::move(cacheRoot)) {
  static std::atomic<unsigned> writers{0};
  _writerId = ++writers;
  removeLeftovers();
  Platform::MutexLock lock(_mutex);
  loadLocked();
}

void UnsentJournal::removeLeftovers() const {
  const size_t slash = _file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : _file.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? _file : _file.substr(slash + 1)) + ".new.";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    // "<prefix><pid>.<writer>" (a save's) or with ".removal" (a removal's).
    std::string rest = name.substr(prefix.size());
    const std::string removal = ".removal";
    if (rest.size() > removal.size() && rest.compare(rest.size() - removal.size(), removal.size(), removal) == 0)
      rest.erase(rest.size() - removal.size());
    const size_t dot = rest.find('.');
    int64_t pid = 0, writer = 0;
    if (dot == std::string::npos || !decodeNumber(rest.substr(0, dot), pid) ||
        !decodeNumber(rest.substr(dot + 1), writer) || pid <= 0 || pid > INT32_MAX)
      continue;
    // A writer of this process, or of one still running, may be writing it.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0)
      journalLog().information("UnsentJournal Removed " + path + ", left by a write that was cut short");
  }
}

bool UnsentJournal::loadLocked() {
  std::string content;
  int error = 0;
  const int fd = ::open(_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Nothing recorded yet (or nothing can be, which the first save reports).
    if (errno == ENOENT || errno == ENOTDIR) {
      _entries.clear();
      _readable = true;
      _problem.clear();
      return true;
    }
    error = errno;
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
        // Far beyond any real list (a line per changed file): not ours.
        if (content.size() > MAX_JOURNAL_BYTES) {
          error = EFBIG;
          break;
        }
      }
    }
    ::close(fd);
  }
  if (error != 0) {
    _readable = false;
    _problem = Quovan::fillText(PX_TR("The list of changes not yet uploaded (%s) cannot be read (%s). Saving files on "
                                      "the drive is refused until it can be read."),
                                {_file, std::strerror(error)});
    journalLog().error("UnsentJournal Cannot read " + _file + " : " + std::strerror(error));
    return false;
  }

  std::map<std::string, UnsentEntry> entries;
  std::vector<std::string> unread;
  std::string damage;
  const auto damaged = [&damage](const char* how) {
    if (damage.empty()) damage = how;
  };
  if (content.empty()) damaged("it is empty");
  if (content.find('\0') != std::string::npos) damaged("it holds NUL bytes");
  size_t start = 0;
  int64_t lines = 0;
  bool ended = false;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    const bool torn = end == std::string::npos;  // a line without its end was never complete
    if (torn) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    if (torn) {
      damaged("its last line is cut short");
      unread.push_back(line);
      continue;
    }
    if (ended) damaged("lines follow its end");
    if (line.compare(0, END_MARK.size(), END_MARK) == 0) {
      int64_t count = -1;
      if (!decodeNumber(line.substr(END_MARK.size()), count) || count != lines)
        damaged("its end does not count its lines");
      ended = true;
      continue;
    }
    ++lines;
    UnsentEntry entry;
    if (!decodeLine(line, entry)) {
      journalLog().error("UnsentJournal Cannot read a line of " + _file + "; kept for now");
      damaged("a line cannot be read");
      unread.push_back(line);
      continue;
    }
    const std::string refused = refusalOf(entry, _cacheRoot);
    if (refused.empty()) {
      entries[entry.cachePath] = entry;
    } else {
      journalLog().error("UnsentJournal Ignoring an entry of " + _file + " (" + refused + "): " + entry.cachePath);
      damaged("an entry names a copy that is not its own");
    }
  }
  if (!ended) damaged("its end is missing");
  if (!damage.empty())
    journalLog().error("UnsentJournal The list " + _file + " is damaged (" + damage +
                       "): the copies it does not name are kept");
  _entries.swap(entries);
  _unreadLines.swap(unread);
  _damage = damage;
  _readable = true;
  _problem.clear();
  loadAttemptsLocked();
  return true;
}

void UnsentJournal::loadAttemptsLocked() {
  const std::string file = attemptsFile();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    _attemptsPending = errno != ENOENT;
    return;
  }
  _attemptsPending = true;
  std::string content;
  struct stat st;
  if (!Quovan::Util::readBoundedFile(fd, MAX_JOURNAL_BYTES, content) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    journalLog().error("UnsentJournal Ignoring " + file + ": far too large");
  ::close(fd);
  size_t start = 0, ignored = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos) break;  // torn: never complete
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    const size_t tab = line.find('\t');
    std::string cachePath;
    int64_t size = -1, mtime = -1;
    bool read = tab != std::string::npos && decodeBase(line.substr(tab + 1), size, mtime);
    if (read) {
      try {
        Poco::URI::decode(line.substr(0, tab), cachePath);
      } catch (...) {
        read = false;
      }
    }
    auto it = read ? _entries.find(cachePath) : _entries.end();
    if (it == _entries.end()) {
      ++ignored;
      continue;
    }
    it->second.attemptSize = size;
    it->second.attemptMtime = mtime;
  }
  if (ignored != 0)
    journalLog().debug("UnsentJournal " + std::to_string(ignored) + " lines of " + file +
                       " name no change recorded (sent meanwhile, or unreadable)");
}

namespace {

// Every segment of a path that begins with "/" is a name: not empty, not
// "." or "..".
bool plainPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string UnsentJournal::refusalOf(const UnsentEntry& entry, const std::string& cacheRoot) {
  if (!plainPath(entry.remotePath)) return "server path";
  if (!entry.volumePath.empty() && !plainPath(entry.volumePath)) return "volume path";
  const std::string address = Quovan::Util::stripScheme(entry.server);
  if (address.empty() || cacheRoot.empty() || cacheRoot.back() != '/') return "server address";
  // The copy of a server path has one place: the cache root, the address,
  // the server path in NFC (the server may spell its names otherwise); and
  // no "." or ".." of the address leads out of the root.
  if (entry.cachePath != cacheRoot + address + Quovan::Util::toNFC(entry.remotePath) ||
      !Quovan::Util::staysBelow(entry.cachePath, cacheRoot))
    return "cache path";
  return std::string();
}

std::string UnsentJournal::temporaryFile() const {
  // Two writers of one list are two engines of one test, or a program
  // started twice. A crash leaves at most this one file behind, and a save
  // of the same writer later replaces it.
  return _file + ".new." + std::to_string(::getpid()) + "." + std::to_string(_writerId);
}

bool UnsentJournal::readable() const {
  Platform::MutexLock lock(_mutex);
  return _readable;
}

std::string UnsentJournal::damage() const {
  Platform::MutexLock lock(_mutex);
  return _damage;
}

bool UnsentJournal::damageSettled() {
  Platform::MutexLock lock(_mutex);
  if (_damage.empty()) return true;
  const std::string damage = _damage;
  std::vector<std::string> unread;
  unread.swap(_unreadLines);
  _damage.clear();
  if (saveLocked()) return true;
  _damage = damage;
  _unreadLines.swap(unread);
  return false;
}

bool UnsentJournal::diskFull() const {
  Platform::MutexLock lock(_mutex);
  return _diskFull;
}

std::string UnsentJournal::problem() const {
  Platform::MutexLock lock(_mutex);
  return _problem;
}

std::string UnsentJournal::encodeLine(const UnsentEntry& e) {
  const auto version = [](int64_t size, int64_t mtime) {
    return size >= 0 && mtime >= 0 ? std::to_string(size) + " " + std::to_string(mtime) : std::string();
  };
  std::string line = encodeField(e.server) + "\t" + encodeField(e.profile) + "\t" + encodeField(e.remotePath) +
                     "\t" + encodeField(e.cachePath) + "\t" + encodeField(e.volumePath) + "\t" +
                     version(e.baseSize, e.baseMtime);
  // The seventh field only when there was an attempt: a line without one
  // reads the same in a client that knows six fields.
  const std::string attempt = version(e.attemptSize, e.attemptMtime);
  const std::string conflict = version(e.conflictSize, e.conflictMtime);
  const bool hasConflict = !conflict.empty() && !e.conflictPath.empty();
  const bool later = !e.laterFields.empty();
  if (!attempt.empty() || hasConflict || later) line += "\t" + attempt;
  if (hasConflict || later) line += "\t" + (hasConflict ? conflict + " " + encodeField(e.conflictPath) : std::string());
  // A later format's fields, as they were read.
  if (later) line += "\t" + e.laterFields;
  return line;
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
  // Five fields: written before the base was kept (the base is unknown);
  // six: before the last attempt was kept (none known).
  // Eight: with the conflict copy the change last began to go to. More: a
  // later format, whose first eight are these (the eighth may be empty) and
  // whose others are carried over unread.
  if (fields.size() < 5) return false;
  std::string decoded[5];
  try {
    for (size_t i = 0; i < 5; ++i) Poco::URI::decode(fields[i], decoded[i]);
  } catch (...) {
    return false;
  }
  if (decoded[2].empty() || decoded[3].empty()) return false;
  int64_t baseSize = -1, baseMtime = -1;
  if (fields.size() >= 6 && !fields[5].empty() && !decodeBase(fields[5], baseSize, baseMtime)) return false;
  int64_t attemptSize = -1, attemptMtime = -1;
  if (fields.size() >= 7 && !fields[6].empty() && !decodeBase(fields[6], attemptSize, attemptMtime)) return false;
  int64_t conflictSize = -1, conflictMtime = -1;
  std::string conflictPath;
  if (fields.size() == 8 || (fields.size() > 8 && !fields[7].empty())) {
    const size_t blank = fields[7].find(' ');
    const size_t second = blank == std::string::npos ? blank : fields[7].find(' ', blank + 1);
    if (second == std::string::npos || !decodeBase(fields[7].substr(0, second), conflictSize, conflictMtime))
      return false;
    try {
      Poco::URI::decode(fields[7].substr(second + 1), conflictPath);
    } catch (...) {
      return false;
    }
    if (conflictPath.empty()) return false;
  }
  out = UnsentEntry{decoded[0], decoded[1], decoded[2], decoded[3], decoded[4], baseSize, baseMtime};
  out.attemptSize = attemptSize;
  out.attemptMtime = attemptMtime;
  out.conflictPath = conflictPath;
  out.conflictSize = conflictSize;
  out.conflictMtime = conflictMtime;
  out.laterFields.clear();
  for (size_t i = 8; i < fields.size(); ++i) out.laterFields += (i == 8 ? "" : "\t") + fields[i];
  return true;
}

std::string UnsentJournal::listText() const {
  std::string data;
  for (const auto& item : _entries) data += encodeLine(item.second) + "\n";
  if (!_damage.empty()) {
    // Damaged until its lost copies are kept: found so again after a crash.
    for (const std::string& line : _unreadLines) data += line + "\n";
    return data;
  }
  return data + END_MARK + std::to_string(_entries.size()) + "\n";
}

bool UnsentJournal::writeFailed(int error) {
  journalLog().error("UnsentJournal Cannot write " + _file + " : " + std::strerror(error));
  _diskFull = error == ENOSPC || error == EDQUOT;
  _problem = Quovan::fillText(PX_TR("The list of changes not yet uploaded (%s) cannot be written (%s). Saving files "
                                    "on the drive is refused until it can be written."),
                              {_file, std::strerror(error)});
  return false;
}

void UnsentJournal::attemptsTakenIn(uint64_t version) {
  // The list now holds every attempt noted before it: the side file starts
  // again empty (not when one was noted since).
  if (!_attemptsPending || _attemptNoted > version) return;
  const int fd = ::open(attemptsFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 || errno == ENOENT) _attemptsPending = false;
  if (fd >= 0) ::close(fd);
}

bool UnsentJournal::saveLocked() {
  const std::string temp = temporaryFile();
  int error = writeSynced(temp, listText(), _file);
  if (error == 0 && ::rename(temp.c_str(), _file.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
  }
  if (error != 0) return writeFailed(error);
  diskStep("rename " + temp);
  syncFolderOf(_file);
  _problem.clear();
  _diskFull = false;
  _placed = ++_version;
  attemptsTakenIn(_placed);
  return true;
}

bool UnsentJournal::noteAttempt(const std::string& cachePath, int64_t size, int64_t mtime) {
  Platform::MutexLock lock(_mutex);
  auto it = _entries.find(cachePath);
  if (it == _entries.end()) return true;
  if (it->second.attemptSize == size && it->second.attemptMtime == mtime) return true;
  const UnsentEntry previous = it->second;
  it->second.attemptSize = size;
  it->second.attemptMtime = mtime;
  const std::string line = encodeField(cachePath) + "\t" + std::to_string(size) + " " + std::to_string(mtime) + "\n";
  _attemptsPending = true;
  _attemptNoted = ++_version;
  const int fd = ::open(attemptsFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // One write of a short line: whole, or (torn) ignored at the next start.
    const bool written = writeAll(fd, line);
    ::close(fd);
    if (written) return true;
  }
  journalLog().warning("UnsentJournal Cannot append to " + attemptsFile() + " : " + std::strerror(errno) +
                       "; saving the whole list");
  if (saveLocked()) return true;
  _entries[cachePath] = previous;
  return false;
}

bool UnsentJournal::add(const UnsentEntry& entry) {
  Platform::MutexLock lock(_mutex);
  if (!_readable && !loadLocked()) {
    journalLog().error("UnsentJournal Cannot record " + entry.remotePath + ": the list cannot be read");
    return false;
  }
  const std::string refused = refusalOf(entry, _cacheRoot);
  if (!refused.empty()) {
    journalLog().error("UnsentJournal Refusing an entry (" + refused + "): " + entry.cachePath);
    return false;
  }
  auto it = _entries.find(entry.cachePath);
  if (it != _entries.end() && it->second.remotePath == entry.remotePath && it->second.server == entry.server &&
      it->second.profile == entry.profile && it->second.volumePath == entry.volumePath &&
      it->second.baseSize == entry.baseSize && it->second.baseMtime == entry.baseMtime &&
      it->second.attemptSize == entry.attemptSize && it->second.attemptMtime == entry.attemptMtime &&
      it->second.conflictPath == entry.conflictPath && it->second.conflictSize == entry.conflictSize &&
      it->second.conflictMtime == entry.conflictMtime && it->second.laterFields == entry.laterFields)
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

void UnsentJournal::setDiskSteps(std::function<void(const std::string&)> witness) {
  Platform::MutexLock lock(g_diskStepsMutex);
  g_diskSteps = std::move(witness);
}

void UnsentJournal::setRemovalStep(std::function<void()> step) {
  Platform::MutexLock removing(_removeMutex);
  _removalStep = std::move(step);
}

bool UnsentJournal::remove(const std::string& cachePath) {
  // The new list is written and synced without the entries' lock (removals
  // one at a time): the other changes (the first write into another copy
  // waits for its record) wait for no removal's disk sync, only for the
  // rename that puts it in place. A list saved after this removal was made
  // holds it already; an older one is never put over a newer one.
  Platform::MutexLock removing(_removeMutex);
  std::string data;
  uint64_t version = 0;
  UnsentEntry previous;
  {
    Platform::MutexLock lock(_mutex);
    auto it = _entries.find(cachePath);
    if (it == _entries.end()) return true;
    previous = it->second;
    _entries.erase(it);
    version = ++_version;
    data = listText();
  }
  const std::string temp = removalFile();
  int error = writeSynced(temp, data, _file);
  if (_removalStep) _removalStep();
  bool placed = false;
  {
    Platform::MutexLock lock(_mutex);
    if (_placed > version) {
      // A newer list is in place (and synced): it holds the removal.
      if (error == 0) ::unlink(temp.c_str());
      return true;
    }
    if (error == 0) {
      if (::rename(temp.c_str(), _file.c_str()) == 0) {
        diskStep("rename " + temp);
        placed = true;
        _placed = version;
        _problem.clear();
        _diskFull = false;
      } else {
        error = errno;
        ::unlink(temp.c_str());
      }
    }
    if (!placed) {
      // The list on disk is one from before the removal: so is memory.
      if (_entries.count(cachePath) == 0) _entries[cachePath] = previous;
      return writeFailed(error);
    }
  }
  syncFolderOf(_file);
  // Only a list that is surely on disk lets the side file's attempts go.
  Platform::MutexLock lock(_mutex);
  attemptsTakenIn(version);
  return true;
}

bool UnsentJournal::move(const std::string& oldCache, const std::string& newCache, const std::string& oldVolume,
                         const std::string& newVolume, const std::string& oldRemote, const std::string& newRemote) {
  if (oldCache == newCache && oldVolume == newVolume) return true;
  Platform::MutexLock lock(_mutex);
  const std::map<std::string, UnsentEntry> before = _entries;
  std::vector<UnsentEntry> moved;
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (atOrBelow(it->first, oldCache)) {
      UnsentEntry e = it->second;
      // The cache path is the fixed prefix (cache root, address) followed
      // by the server path in NFC, so without the server's spelling of the
      // new name the server path follows the cache path.
      const size_t nfcSize = Quovan::Util::toNFC(e.remotePath).size();
      const size_t prefix = e.cachePath.size() >= nfcSize ? e.cachePath.size() - nfcSize : 0;
      e.cachePath = newCache + e.cachePath.substr(oldCache.size());
      if (!newRemote.empty() && it->first == oldCache)
        e.remotePath = newRemote;
      else if (!oldRemote.empty() && !newRemote.empty() && atOrBelow(e.remotePath, oldRemote))
        e.remotePath = newRemote + e.remotePath.substr(oldRemote.size());
      else
        e.remotePath = e.cachePath.substr(std::min(prefix, e.cachePath.size()));
      if (atOrBelow(e.volumePath, oldVolume)) e.volumePath = newVolume + e.volumePath.substr(oldVolume.size());
      // A conflict copy lies beside the old name: the change, now under
      // another name, goes beside that one.
      e.conflictPath.clear();
      e.conflictSize = e.conflictMtime = -1;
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
  if (!changed || saveLocked()) return true;
  _entries = before;
  return false;
}

bool UnsentJournal::holdsAtOrBelow(const std::string& cachePath) const {
  Platform::MutexLock lock(_mutex);
  for (auto it = _entries.lower_bound(cachePath); it != _entries.end(); ++it) {
    if (atOrBelow(it->first, cachePath)) return true;
    if (it->first.compare(0, cachePath.size(), cachePath) != 0) break;
  }
  return false;
}

bool UnsentJournal::writable() {
  Platform::MutexLock lock(_mutex);
  if (!_readable && !loadLocked()) return false;
  return saveLocked();
}

bool UnsentJournal::contains(const std::string& cachePath) const {
  Platform::MutexLock lock(_mutex);
  return _entries.count(cachePath) != 0;
}

bool UnsentJournal::lookup(const std::string& cachePath, UnsentEntry& out) const {
  Platform::MutexLock lock(_mutex);
  auto it = _entries.find(cachePath);
  if (it == _entries.end()) return false;
  out = it->second;
  return true;
}

std::vector<UnsentEntry> UnsentJournal::entries() const {
  Platform::MutexLock lock(_mutex);
  std::vector<UnsentEntry> out;
  for (const auto& item : _entries) out.push_back(item.second);
  return out;
}

bool UnsentJournal::empty() const {
  Platform::MutexLock lock(_mutex);
  return _entries.empty();
}
