// The engine's side of clearing the file cache: removing the tree and the
// administrator's wipe that discards unsent changes on purpose; and the
// engine's calls that the attached volume answers (VolumeLink.h). The wipe
// that keeps every unsent change (`clearCacheContents`) sends them or keeps
// them, so the volume does it (client/volume/CacheClearing.cpp).
//
// The cache root is fixed to the company and product folders; a product name
// from the custom data does not move it.
#include "client/engine/Engine.h"
#include "platform/ThreadSafety.h"

#include "client/model/CachePath.h"
#include "client/settings/Database.h"
#include "connector/UiText.h"
#include "platform/PrivateFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <algorithm>

namespace {

Poco::Logger& cacheLog() { return Poco::Logger::get("pxwendrix"); }

}  // namespace

void Pexoria::attachVolume(std::unique_ptr<VolumeLink> volume) { _volume = std::move(volume); }

std::string Pexoria::clearCacheContents(CacheWipe how, std::string* notCleared) {
  std::string why;
  std::string folder;
  if (_volume)
    folder = _volume->clearCacheContents(how, why);
  else
    why = PX_TR("no volume is set up to clear the cache");
  if (notCleared != nullptr) *notCleared = why;
  return folder;
}

size_t Pexoria::sendUnsentChanges(bool skipOpen, bool stopAtFirstFailure, bool lastTry) {
  return _volume ? _volume->sendUnsentChanges(skipOpen, stopAtFirstFailure, lastTry) : 0;
}

void Pexoria::tick() {
  // A change of the server's state held back after a notice is told now.
  _notices.flush();
  if (_volume) _volume->tick();
}

void Pexoria::waitForUnsentRetry() {
  if (_volume) _volume->waitForUnsentRetry();
}

void Pexoria::expireListings() {
  if (_volume) _volume->expireListings();
}

void Pexoria::releaseAllLocks() {
  if (_volume) _volume->releaseAllLocks();
}

std::string Pexoria::discardCacheContents(const std::string& reason, std::vector<std::string>* discarded) {
  waitForUnsentRetry();
  const std::string cacheRoot = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  std::string refused;
  if (!Platform::ensureOwnFolderIfPresent(cacheRoot, refused)) {
    // Another user's folder (or a link) in the cache's place: not ours to
    // empty, and the unsent changes the journal names stay named.
    cacheLog().error("discardCacheContents " + reason + ": the cache is not removed: " + refused);
    return refused;
  }
  std::vector<std::string> dropped;
  if (_volume) dropped = _volume->discardUnsentChanges(reason);
  if (!dropped.empty()) insertActivityMessage(discardedNotice(dropped), Quovan::ACTIVITY_TYPE_ERROR);
  if (discarded != nullptr) *discarded = dropped;
  const std::string notRemoved = deleteCache();
  if (!notRemoved.empty()) cacheLog().error("discardCacheContents " + reason + ": " + notRemoved);
  return notRemoved;
}

std::string Pexoria::discardedNotice(const std::vector<std::string>& discarded) {
  if (discarded.empty()) return std::string();
  if (discarded.size() == 1)
    return Quovan::fillText(PX_TR("The remote wipe discarded your unsent change of %s"), {discarded[0]});
  std::string names;
  const size_t named = std::min(discarded.size(), DISCARDED_NAMED_AT_MOST);
  for (size_t i = 0; i < named; ++i) names += (i == 0 ? "" : ", ") + discarded[i];
  if (named == discarded.size())
    return Quovan::fillText(PX_TR("The remote wipe discarded your unsent changes of %s files: %s"),
                            {std::to_string(discarded.size()), names});
  return Quovan::fillText(PX_TR("The remote wipe discarded your unsent changes of %s files (the log names each), "
                                "among them: %s and %s more"),
                          {std::to_string(discarded.size()), names, std::to_string(discarded.size() - named)});
}

std::string Pexoria::journalProblem() const { return _volume ? _volume->journalProblem() : std::string(); }

std::string Pexoria::lastRecoveredFolder() const { return _volume ? _volume->lastRecoveredFolder() : std::string(); }

std::string Pexoria::deleteCache() {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  std::string failure;
  try {
    Poco::File cache(root);
    if (cache.exists()) cache.remove(true);
  } catch (const Poco::Exception& e) {
    failure = Quovan::fillText(PX_TR("the cache %s could not be removed: %s"), {root, e.displayText()});
    Poco::Logger::get("pxwendrix").error("deleteCache " + failure);
  }
  // What was kept about the copies goes with them (a copy fetched again gets
  // its own base).
  if (_volume) _volume->forgetCopies();
  return failure;
}
