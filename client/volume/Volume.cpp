// The volume object: its creation beside the engine, the journal's loading,
// the engine's calls it answers that are not a wipe or a send (those are in
// CacheClearing.cpp), the path model's spelling of a volume path, and what
// tests ask of its state.
#include "client/volume/Volume.h"

#include "client/volume/VolumeOps.h"

#include "client/model/CachePath.h"
#include "platform/Paths.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace PxVolume {

namespace {
Poco::Logger& volumeLog() { return Poco::Logger::get("pxwendrix"); }
}  // namespace

Volume::Volume(Pexoria& engine) : _engine(engine) {
  _journal = std::make_unique<UnsentJournal>(Platform::appSupportFolder("Pexoria", "Wendrix") + "data/unsent-changes",
                                             Quovan::Util::getCachePath("Pexoria", "Wendrix"));
  // Whether changes can be recorded at all is known before the first one.
  if (_journal->readable()) _journal->writable();
  for (const UnsentEntry& entry : _journal->entries()) {
    volumeLog().information("Pexoria Unsent change from an earlier run: " + entry.remotePath);
    Platform::MutexLock lock(_files.mutex);
    _files.unsentWrites[entry.cachePath] = 1;
    if (!entry.volumePath.empty()) _files.modified.insert(entry.volumePath);
  }
}

Volume::~Volume() {
  waitForUnsentRetry();
  // A release still running uses the volume; its calls end at their limits.
  if (!_releases.drain(std::chrono::minutes(5))) std::abort();
}

Volume& Volume::attach(Pexoria& engine) {
  // A second volume would take the place of one whose operations may run.
  if (engine.volumeLink() != nullptr) throw std::logic_error("the engine has a volume attached already");
  auto volume = std::make_unique<Volume>(engine);
  Volume& attached = *volume;
  engine.attachVolume(std::move(volume));
  return attached;
}

Volume& Volume::of(Pexoria& engine) {
  VolumeLink* link = engine.volumeLink();
  if (link == nullptr) throw std::logic_error("the engine has no volume attached");
  return static_cast<Volume&>(*link);
}

void Volume::waitForUnsentRetry() {
  if (_retryThread.joinable()) _retryThread.join();
}

std::vector<std::string> Volume::discardUnsentChanges(const std::string& reason) {
  std::vector<std::string> discarded;
  for (const UnsentEntry& entry : _journal->entries()) {
    volumeLog().error("discardCacheContents " + reason + ": discarding the unsent change of " + entry.remotePath +
                      " (" + entry.server + ")");
    _journal->remove(entry.cachePath);
    discarded.push_back(entry.volumePath.empty() ? entry.remotePath : entry.volumePath);
  }
  Platform::MutexLock lock(_files.mutex);
  _files.unsentWrites.clear();
  _files.modified.clear();
  _files.failedUploads.clear();
  return discarded;
}

void Volume::forgetCopies() {
  _gate.forgetAllBases();
  Platform::MutexLock lock(_files.mutex);
  _files.refreshedCopies.clear();
}

std::string Volume::journalProblem() const { return _journal->problem(); }

std::string Volume::lastRecoveredFolder() const {
  Platform::MutexLock lock(_files.mutex);
  return _files.lastRecoveredFolder;
}

void Volume::forgetFailedListings(bool keepTrickled) {
  Platform::MutexLock lock(_listings.mutex);
  if (!keepTrickled) {
    _listings.failed.clear();
    return;
  }
  for (auto it = _listings.failed.begin(); it != _listings.failed.end();)
    it = it->second.trickled ? std::next(it) : _listings.failed.erase(it);
}

std::map<std::string, std::string> Volume::failedUploads() const {
  Platform::MutexLock lock(_files.mutex);
  return _files.failedUploads;
}

PxPath Volume::makePxPath(const std::string& volumePath) const {
  PxPath path(volumePath, getProfile(), getURL());
  if (!_listings.spelledApart.load()) return path;
  // One hold of the listings' lock for every name of the path.
  Platform::MutexLock lock(_listings.mutex);
  path.respell([this](const std::string& folder, const std::string& name) PX_REQUIRES(_listings.mutex) {
    auto listing = _listings.folders.find(folder);
    if (listing == _listings.folders.end() || !listing->second) return std::string();
    auto entry = listing->second->entries.find(name);
    return entry == listing->second->entries.end() ? std::string() : entry->second.serverName;
  });
  return path;
}

bool Volume::holdsUnsentWrites(const std::string& cachePath) { return PxVolume::holdsUnsentWrites(*this, cachePath); }

bool Volume::markedForUpload(const std::string& volumePath) {
  Platform::MutexLock lock(_files.mutex);
  return _files.modified.count(volumePath) != 0;
}

bool Volume::holdsNoUnsentChange() {
  Platform::MutexLock lock(_files.mutex);
  return _files.unsentWrites.empty() && _files.modified.empty();
}

size_t Volume::pathLockUsers(const std::string& cachePath) { return _cacheLocks.users(cachePath); }

size_t Volume::pathLockWaiters() { return _cacheLocks.waiting(); }

bool Volume::knownServerVersion(const std::string& remotePath, ServerVersion& out) {
  Platform::MutexLock lock(_files.sizeMutex);
  auto it = _files.serverVersions.find(remotePath);
  if (it == _files.serverVersions.end()) return false;
  out = it->second;
  return true;
}

void Volume::setKnownServerVersion(const std::string& remotePath, const ServerVersion& version) {
  Platform::MutexLock lock(_files.sizeMutex);
  _files.serverVersions[remotePath] = version;
}

void Volume::putListing(const std::string& localFolder, std::shared_ptr<FolderListing> listing) {
  Platform::MutexLock lock(_listings.mutex);
  _listings.folders[localFolder] = std::move(listing);
}

void Volume::hideServerPath(const std::string& remotePath) {
  Platform::MutexLock lock(_files.mutex);
  _files.hiddenFiles.insert(remotePath);
}

}  // namespace PxVolume
