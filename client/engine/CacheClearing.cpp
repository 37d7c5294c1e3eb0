// Clearing the file cache and the heartbeat's emptying of the size cache.
// The cache root is fixed to the company and product folders; a product name
// from the custom data does not move it.
#include "client/engine/Engine.h"

#include "client/engine/CachePath.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

void Pexoria::clearCacheContents() { deleteCache(); }

void Pexoria::deleteCache() {
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  try {
    Poco::File cache(root);
    if (cache.exists()) cache.remove(true);
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("pxwendrix").error("deleteCache Exception " + e.message());
  }
}

void Pexoria::tick() {
  Poco::FastMutex::ScopedLock lock(_sizeCacheMutex);
  _sizeCache.clear();
}
