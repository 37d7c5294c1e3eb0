// The volume's listings and attributes: what exists on the volume and what
// it looks like.
//
// Attributes never cost a server request: an entry answers from its cache
// copy when one exists and otherwise from the listing cache, which holds, per
// listed folder (NFC volume path), the entry records of the server's last
// successful listing of it. A folder's map is built completely off to the
// side and published by replacing the pointer under _listingCacheMutex;
// readers copy the one record they need under the same lock, so the in-place
// size update of a truncate (setListedField) never races a reader. Keys are
// never removed.
//
// Names from the server that cannot be one entry of a folder ("", ".", "..",
// or holding "/", a backslash or NUL) are left out of listings and of the
// cache: the kernel refuses a whole folder listing that carries such a name,
// and a backslash would be a folder separator on other systems.
//
// A listing that fails is an error (-EIO), never an empty folder: an
// application that saw an empty folder could act on it (save over a name it
// did not see). The previous listing stays in the listing cache.
#include "client/engine/Engine.h"

#include "client/volume/VolumeOps.h"

#include "client/settings/StrictNumber.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>

namespace {

Poco::Logger& volumeLog() { return Poco::Logger::get("pxwendrix"); }

const std::string LISTING_ACTIVITY = "Call from OS to get listing for  ";

std::string field(const Quovan::Record& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

bool isUsableEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names of a server folder's cache copy that only the cache holds: editor
// temporaries, Office lock files and dot files.
bool isCacheOnlyListedName(const std::string& name) {
  return endsWith(name, ".tmp") || startsWith(name, "~$") || startsWith(name, ".");
}

void setSeconds(struct timespec& t, int64_t seconds) {
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = 0;
}

}  // namespace

PxPath Pexoria::makePxPath(const std::string& volumePath) const {
  return PxPath(volumePath, getProfile(), getURL());
}

int Pexoria::Getattr(const char* path, struct stat* out) {
  const PxPath p = makePxPath(path);
  std::memset(out, 0, sizeof *out);
  const std::string n = p.getLocalPath();
  if (volumeLog().trace()) volumeLog().trace(std::string("Getattr Path=") + path);
  if (!p.isValid()) return -ENOENT;
  if (const int refused = PxVolume::refusal(p, "Getattr")) return refused;

  if (n == "/" || n == "." || n == "..") {
    out->st_mode = S_IFDIR | 0755;
    out->st_uid = _uid;
    out->st_gid = _gid;
    return 0;
  }

  const std::string name = p.getLocalName();
  if (name == ".DS_Store" || name == ".hidden") return -ENOENT;

  if (p.doesCacheExist()) {
    struct stat st;
    if (::lstat(p.getCachePath().c_str(), &st) != 0) {
      const int result = -errno;
      volumeLog().error("Getattr : " + n + " lstat failed " + std::to_string(result));
      return result;
    }
    out->st_mode = PxVolume::reportedMode(st.st_mode);
    out->st_nlink = st.st_nlink;
    out->st_size = st.st_size;
    out->st_atim = st.st_atim;
    out->st_mtim = st.st_mtim;
    out->st_ctim = st.st_ctim;
    out->st_uid = _uid;
    out->st_gid = _gid;
    return 0;
  }

  Quovan::Record entry;
  if (!getListedEntry(p.getLocalParent(), name, entry)) return -ENOENT;
  out->st_uid = _uid;
  out->st_gid = _gid;

  const std::string epoch = field(entry, Quovan::MODIFIED_EPOCH_KEY);
  if (field(entry, Quovan::TYPE_KEY) == "dir") {
    out->st_mode = S_IFDIR | 0755;
    out->st_nlink = 2;
    if (!epoch.empty()) {
      int64_t seconds = 0;
      if (Quovan::Util::parseStrictInt64(epoch, seconds))
        setSeconds(out->st_mtim, seconds);
      else
        volumeLog().error("Getattr Unable interpret epoch = " + epoch);
    }
    return 0;
  }

  out->st_mode = S_IFREG | 0755;
  out->st_nlink = 1;
  const std::string size = field(entry, Quovan::FULL_SIZE_KEY);
  int64_t bytes = 0, seconds = 0;
  if (Quovan::Util::parseStrictInt64(size, bytes)) {
    out->st_size = static_cast<off_t>(bytes);
    if (Quovan::Util::parseStrictInt64(epoch, seconds)) {
      setSeconds(out->st_mtim, seconds);
      return 0;
    }
  }
  volumeLog().error("Getattr Failed casting " + size + "  " + epoch);
  return 0;
}

int Pexoria::Readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                     struct fuse_file_info* fi) {
  const PxPath p = makePxPath(path);
  if (volumeLog().debug())
    volumeLog().debug(std::string("Readdir Local Path = ") + path + " Remote path = " + p.getRemotePath() +
                      " Offset= " + std::to_string(offset));
  if (filler(buffer, ".", nullptr, 0) != 0 || filler(buffer, "..", nullptr, 0) != 0) return -ENOMEM;
  if (!p.isValid()) return -ENOENT;
  if (const int refused = PxVolume::refusal(p, "Readdir")) return refused;

  const std::string cachePath = p.getCachePath();
  if (p.isLocalOnly()) {
    if (!p.doesCacheExist()) return -ENOENT;
    if (volumeLog().trace()) volumeLog().trace("Readdir Content of LOCAL ONLY [" + cachePath + "]");
    try {
      for (Poco::DirectoryIterator it(cachePath), end; it != end; ++it) {
        if (volumeLog().trace()) volumeLog().trace("Readdir :LOCAL: " + it.name());
        if (filler(buffer, it.name().c_str(), nullptr, 0) != 0) return -ENOMEM;
      }
    } catch (const std::exception& e) {
      // The folder vanished or cannot be read: what was filled stands.
      volumeLog().error("Readdir Unable to read " + cachePath + " : " + e.what());
    }
    return 0;
  }

  Quovan::RecordList entries, meta;
  std::string err;
  if (!getFileList(p.getLocalPath(), p.getRemotePath(), entries, meta, err)) {
    volumeLog().error("Readdir Listing " + p.getRemotePath() + " failed: " + err);
    return -EIO;
  }

  for (const auto& entry : entries) {
    if (!entry) continue;
    const std::string name = field(*entry, Quovan::NAME_KEY);
    if (!isUsableEntryName(name)) continue;  // logged by getFileList
    if (volumeLog().debug()) volumeLog().debug("Readdir :REMOTE: " + name);
    if (filler(buffer, name.c_str(), nullptr, 0) != 0) return -ENOMEM;
  }

  struct stat st;
  if (::stat(cachePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    try {
      for (Poco::DirectoryIterator it(cachePath), end; it != end; ++it) {
        if (!isCacheOnlyListedName(it.name())) continue;
        if (volumeLog().trace()) volumeLog().trace("Readdir :AUGMENT REMOTE: " + it.name());
        if (filler(buffer, it.name().c_str(), nullptr, 0) != 0) return -ENOMEM;
      }
    } catch (const std::exception& e) {
      volumeLog().error("Readdir Unable to read " + cachePath + " : " + e.what());
    }
  }

  insertActivityMessage(LISTING_ACTIVITY + p.getLocalPath(), Quovan::ACTIVITY_TYPE_DEFAULT);
  return 0;
}

bool Pexoria::getFileList(const std::string& localFolder, const std::string& remoteFolder,
                          Quovan::RecordList& entries, Quovan::RecordList& meta, std::string& err) {
  if (volumeLog().debug()) volumeLog().debug("getFileList Getting directory listing for [" + remoteFolder + "]");
  std::shared_ptr<Quovan::QuovanConnector> server = connector();
  if (!server) {
    err = "Failed: No Authentication to get filelist";
    volumeLog().error("getFileList Not authenticated. Cannot get File list");
    return false;
  }
  if (!server->getFileList(remoteFolder, entries, meta, err, 0, false, false)) return false;

  std::set<std::string> hidden;
  {
    Poco::FastMutex::ScopedLock lock(_fileStateMutex);
    hidden = _hiddenFiles;
  }

  auto listing = std::make_shared<FolderListing>();
  if (volumeLog().trace()) volumeLog().trace("getFileList ******************** " + remoteFolder);
  for (auto& entry : entries) {
    if (!entry) continue;
    std::string& name = (*entry)[Quovan::NAME_KEY];
    std::string& path = (*entry)[Quovan::PATH_KEY];
    name = Quovan::Util::toNFC(name);
    path = Quovan::Util::toNFC(path);
    if (!isUsableEntryName(name)) {
      volumeLog().error("getFileList Unusable entry name [" + name + "] in " + remoteFolder);
      continue;
    }
    if (hidden.count(path) != 0) {
      volumeLog().information("getFileList Skipped " + name);
      continue;
    }
    (*listing)[name] = *entry;
    if (volumeLog().trace()) volumeLog().trace("getFileList : " + name);
  }
  if (volumeLog().trace()) volumeLog().trace("getFileList ********************");

  {
    Poco::FastMutex::ScopedLock lock(_listingCacheMutex);
    _listingCache[localFolder].swap(listing);
  }
  // The previous map (now in `listing`) is released outside the lock.
  if (volumeLog().debug()) volumeLog().debug("getFileList Cached  [" + localFolder + "]");
  return true;
}

bool Pexoria::getListedEntry(const std::string& localFolder, const std::string& name, Quovan::Record& out) const {
  Poco::FastMutex::ScopedLock lock(_listingCacheMutex);
  auto folder = _listingCache.find(localFolder);
  if (folder == _listingCache.end() || !folder->second) return false;
  auto entry = folder->second->find(name);
  if (entry == folder->second->end()) return false;
  out = entry->second;
  return true;
}

bool Pexoria::setListedField(const std::string& localFolder, const std::string& name, const std::string& key,
                             const std::string& value) {
  Poco::FastMutex::ScopedLock lock(_listingCacheMutex);
  auto folder = _listingCache.find(localFolder);
  if (folder == _listingCache.end() || !folder->second) return false;
  auto entry = folder->second->find(name);
  if (entry == folder->second->end()) return false;
  entry->second[key] = value;
  return true;
}
