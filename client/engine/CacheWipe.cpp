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

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

namespace {

Poco::Logger& cacheLog() { return Poco::Logger::get("pxwendrix"); }

}  // namespace

void Pexoria::waitForUnsentRetry() {
  if (_retryThread.joinable()) _retryThread.join();
}

void Pexoria::discardCacheContents(const std::string& reason) {
  waitForUnsentRetry();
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
  deleteCache();
}

std::string Pexoria::journalProblem() const { return _journal->problem(); }

std::string Pexoria::lastRecoveredFolder() const {
  Platform::MutexLock lock(_fileStateMutex);
  return _lastRecoveredFolder;
}

void Pexoria::deleteCache() {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  try {
    Poco::File cache(root);
    if (cache.exists()) cache.remove(true);
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("pxwendrix").error("deleteCache Exception " + e.message());
  }
  // What was kept about the copies goes with them (a copy fetched again gets
  // its own base).
  Platform::MutexLock lock(_fileStateMutex);
  _copyBases.clear();
  _refreshedCopies.clear();
}
