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
    _files.markJournaled(entry.volumePath, entry.cachePath);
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
  _files.dropAllUnsent();
  return discarded;
}

void Volume::forgetCopies() {
  _gate.forgetAllBases();
  _files.forgetRefreshed();
}

std::string Volume::journalProblem() const { return _journal->problem(); }

std::string Volume::lastRecoveredFolder() const {
  return _files.lastRecoveredFolder();
}

void Volume::forgetFailedListings(bool keepTrickled) {
  _listings.forgetFailed(keepTrickled);
}

std::map<std::string, std::string> Volume::failedUploads() const {
  return _files.uploadFailures();
}

std::vector<std::string> Volume::unsentChanges() const {
  std::vector<std::string> paths;
  for (const UnsentEntry& entry : _journal->entries()) paths.push_back(entry.remotePath);
  return paths;
}

PxPath Volume::makePxPath(const std::string& volumePath) const {
  PxPath path(volumePath, getProfile(), getURL());
  _listings.respell(path);
  return path;
}

bool Volume::holdsUnsentWrites(const std::string& cachePath) { return _files.holdsUnsentWrites(cachePath); }

bool Volume::markedForUpload(const std::string& volumePath) {
  if (_files.markedForUpload(volumePath)) return true;
  // A copy holding writes an earlier upload did not send is sent again at
  // any release of the file, a reading handle's too (Release).
  const PxPath entry = PxVolume::pathOf(*this, volumePath);
  return !entry.isLocalOnly() && _files.marksOf(volumePath, entry.getCachePath()).unsent;
}

bool Volume::holdsNoUnsentChange() {
  return _files.holdsNoUnsentChange();
}

size_t Volume::pathLockUsers(const std::string& cachePath) { return _cacheLocks.users(cachePath); }

size_t Volume::pathLockWaiters() { return _cacheLocks.waiting(); }

bool Volume::knownServerVersion(const std::string& remotePath, ServerVersion& out) {
  return _files.serverVersion(remotePath, out);
}

void Volume::setKnownServerVersion(const std::string& remotePath, const ServerVersion& version) {
  _files.storeServerVersion(remotePath, version);
}

void Volume::putListing(const std::string& localFolder, std::shared_ptr<FolderListing> listing) {
  _listings.put(localFolder, std::move(listing));
}

void Volume::hideServerPath(const std::string& remotePath) {
  _files.hide(remotePath);
}

}  // namespace PxVolume
