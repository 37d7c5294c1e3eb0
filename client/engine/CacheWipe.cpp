// The engine's side of clearing the file cache: removing the tree, the
// administrator's wipe that discards unsent changes on purpose, and waiting
// for the heartbeat's background send. The wipe that keeps every unsent
// change (`clearCacheContents`) sends them or keeps them, so it lives with the
// volume's write-back (client/volume/CacheClearing.cpp).
//
// The cache root is fixed to the company and product folders; a product name
// from the custom data does not move it.
#include "client/engine/Engine.h"
#include "platform/ThreadSafety.h"

#include "client/model/CachePath.h"
#include "platform/PrivateFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

namespace {

Poco::Logger& cacheLog() { return Poco::Logger::get("pxwendrix"); }

}  // namespace

void Pexoria::waitForUnsentRetry() {
  if (_retryThread.joinable()) _retryThread.join();
}

std::string Pexoria::discardCacheContents(const std::string& reason) {
  waitForUnsentRetry();
  const std::string cacheRoot = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  std::string refused;
  if (!Platform::ensureOwnFolderIfPresent(cacheRoot, refused)) {
    // Another user's folder (or a link) in the cache's place: not ours to
    // empty, and the unsent changes the journal names stay named.
    cacheLog().error("discardCacheContents " + reason + ": the cache is not removed: " + refused);
    return refused;
  }
  for (const UnsentEntry& entry : _journal->entries()) {
    cacheLog().error("discardCacheContents " + reason + ": discarding the unsent change of " + entry.remotePath +
                     " (" + entry.server + ")");
    _journal->remove(entry.cachePath);
  }
  {
    Platform::MutexLock lock(_fileStateMutex);
    _unsentWrites.clear();
    _modifiedFiles.clear();
    _failedUploads.clear();
  }
  const std::string notRemoved = deleteCache();
  if (!notRemoved.empty()) cacheLog().error("discardCacheContents " + reason + ": " + notRemoved);
  return notRemoved;
}

std::string Pexoria::journalProblem() const { return _journal->problem(); }

std::string Pexoria::lastRecoveredFolder() const {
  Platform::MutexLock lock(_fileStateMutex);
  return _lastRecoveredFolder;
}

std::string Pexoria::deleteCache() {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  std::string failure;
  try {
    Poco::File cache(root);
    if (cache.exists()) cache.remove(true);
  } catch (const Poco::Exception& e) {
    failure = "the cache " + root + " could not be removed: " + e.displayText();
    Poco::Logger::get("pxwendrix").error("deleteCache " + failure);
  }
  // What was kept about the copies goes with them (a copy fetched again gets
  // its own base).
  Platform::MutexLock lock(_fileStateMutex);
  _copyBases.clear();
  _refreshedCopies.clear();
  return failure;
}
