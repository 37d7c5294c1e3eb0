// Creation and start-up of the engine: configuration and custom-data files,
// the settings database and the defaults it stores on a first start.
#include "client/engine/Engine.h"
#include "client/engine/ActivityWriter.h"
#include "platform/ThreadSafety.h"

#include "client/model/CachePath.h"
#include "client/model/PxPath.h"
#include "client/settings/Settings.h"
#include "client/settings/StrictNumber.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>

#include "platform/FuseMount.h"
#include "platform/Paths.h"

#include <unistd.h>

std::atomic<Pexoria*> Pexoria::_instance{nullptr};

namespace {
Poco::Logger& engineLog() { return Poco::Logger::get("pxwendrix"); }
}  // namespace

void Pexoria::publishInstance(Pexoria* engine) { _instance.store(engine); }

void Pexoria::withdrawInstance(Pexoria* engine) { _instance.compare_exchange_strong(engine, nullptr); }

Pexoria* Pexoria::Instance() {
  Pexoria* engine = _instance.load();
  if (engine == nullptr) {
    // The first call runs on the main thread during start-up, before any
    // other thread can ask; the construction finishes before the address is
    // published, so a throwing constructor leaves no engine behind.
    engine = new Pexoria();
    _instance.store(engine);
  }
  return engine;
}

Pexoria::Pexoria() {
  engineLog().information("Pexoria");
  // The path model's folder names: those of the process's engine, whichever
  // engine registered the source.
  PxPath::setServerStatusSource([]() {
    const Pexoria* engine = _instance.load();
    return engine ? engine->getServerStatus() : Quovan::RecordList();
  });
  {
    Platform::MutexLock lock(_sessionMutex);
    _settings = Quovan::Util::readXml(Quovan::QUOVAN_CONFIG);
  }
  loadCustomData();
  initialize();
}

Pexoria::~Pexoria() {
  // The volume goes first: its background send and its operations use the
  // engine.
  waitForUnsentRetry();
  // The connection's probe thread may be telling this engine what it found
  // (and reads the volume): no handler of it runs past this point.
  if (auto conn = connector()) conn->dropHandlers();
  _volume.reset();
  engineLog().information("~Pexoria");
}

void Pexoria::loadCustomData() {
  _customData = Quovan::Util::readXml(Quovan::QUOVAN_CUSTOM);
  _productName = "Wendrix";
  if (_customData.size() == 1 && _customData[0]) {
    auto it = _customData[0]->find(Quovan::PRODUCTNAME);
    if (it != _customData[0]->end()) _productName = it->second;
  }
}

bool Pexoria::initialize() {
  _mounted = false;
  _db = std::make_shared<Quovan::FsDB>();
  _uid = static_cast<uint32_t>(getuid());
  _gid = static_cast<uint32_t>(getgid());
  _db->openDB(Quovan::Util::getDBPath(), "");
  _db->clearActivities();
  _activity = std::make_unique<ActivityWriter>(_db);

  Quovan::RecordList merged = Quovan::Util::getAllSettings(true);
  {
    Platform::MutexLock lock(_sessionMutex);
    _settings = merged;
  }
  // Start-up reads a copy of the settings record so that later stores
  // never touch the published one.
  Quovan::Record settings;
  if (!merged.empty() && merged[0]) settings = *merged[0];
  auto value = [&settings](const std::string& key, std::string& out) {
    auto it = settings.find(key);
    if (it == settings.end()) return false;
    out = it->second;
    return true;
  };
  std::string text;

  // Client id of remote management.
  if (!value(Quovan::RMC_CLIENT_ID, text) || text.empty()) {
    std::string id;
    try {
      id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    } catch (...) {
      engineLog().error("initialize Exception casting data! ");
      id.clear();
    }
    _db->setConfigValue("config", Quovan::RMC_CLIENT_ID, id);
  }

  // The merge lists every key it knows, a never-stored one as the empty
  // text, so an empty switch counts as not set and gets its default.
  if (!value(Quovan::LOCK_ON_UPDATE, text) || text.empty()) {
    _lockOnEdit = false;
    setLockOnWriteRequired(false);
  } else {
    _lockOnEdit = (text == "1");
  }
  if (!value(Quovan::MUTE_MESSAGES, text) || text.empty()) {
    _muteMessages = false;
    setMuteMessages(false);
  } else {
    _muteMessages = (text == "1");
  }
  if (!value(Quovan::OPEN_EXPLORER_ON_STARTUP, text) || text.empty()) {
    _openExplorerOnStartup = true;
    setOpenExplorerOnStartup(true);
  } else {
    _openExplorerOnStartup = (text == "1");
  }

  // Single-file cache limit: 0 (no limit) up to a sane maximum; anything
  // else (negative, not a number, out of range) falls back to 30 MB.
  if (value(Quovan::MAX_DOWNLOAD_SIZE_IN_MB, text) && !text.empty()) {
    int64_t mb = 0;
    if (Quovan::Util::parseStrictInt64(text, mb) && mb >= 0 && mb <= MAX_DOWNLOAD_SIZE_LIMIT_MB) {
      _maxDownloadSize = mb * 1024 * 1024;
    } else {
      engineLog().error("initialize Error casting " + text + " to a valid number!");
      _maxDownloadSize = int64_t{DEFAULT_MAX_DOWNLOAD_SIZE_MB} * 1024 * 1024;
      _db->setConfigValue("config", Quovan::MAX_DOWNLOAD_SIZE_IN_MB, std::to_string(DEFAULT_MAX_DOWNLOAD_SIZE_MB));
    }
    engineLog().information("initialize Max single file cache limit = " +
                            std::to_string(_maxDownloadSize.load() / (1024 * 1024)) + " MB");
  } else {
    _maxDownloadSize = int64_t{DEFAULT_MAX_DOWNLOAD_SIZE_MB} * 1024 * 1024;
    _db->setConfigValue("config", Quovan::MAX_DOWNLOAD_SIZE_IN_MB, std::to_string(DEFAULT_MAX_DOWNLOAD_SIZE_MB));
  }

  if (value(Quovan::MOUNTPOINT_KEY, text) && !text.empty()) {
    _mountPoint = text;
  } else {
    _mountPoint = Platform::homeFolder() + "cloudmount/";
  }

  // Made when missing, as the mount makes it; not one the mount refuses
  // before it makes anything (a relative path would be made beside the
  // program, one inside the client's own folders would be cleared).
  std::string own = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix");
  if (own.size() > 1 && own.back() == '/') own.pop_back();
  if (_mountPoint[0] != '/' || Platform::mountPointWithin(_mountPoint, own)) {
    engineLog().information("initialize : the mount point " + _mountPoint + " is not made; the mount refuses it");
    return true;
  }
  try {
    Poco::File mountPoint(_mountPoint);
    if (!mountPoint.exists()) mountPoint.createDirectories();
  } catch (const Poco::Exception& e) {
    engineLog().error("initialize : Caught Exception " + e.displayText());
    return false;
  }
  return true;
}
