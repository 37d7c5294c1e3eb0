// The engine's switches and settings accessors. Every setter writes its value
// through to the settings database at once (section "config": a switch as
// "1" or "0", a number as decimal text); a failed store is logged by the
// database and the member is set all the same.
#include "client/engine/Engine.h"
#include "client/engine/ActivityWriter.h"
#include "platform/ThreadSafety.h"

#include "client/engine/UiEvents.h"

#include "client/settings/Settings.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>

namespace {
Poco::Logger& engineLog() { return Poco::Logger::get("pxwendrix"); }
}  // namespace

void Pexoria::storeSwitch(const std::string& key, bool on) {
  if (_db) _db->setConfigValue("config", key, on ? "1" : "0");
}

void Pexoria::setLockOnEdit(bool on) {
  storeSwitch(Quovan::LOCK_ON_UPDATE, on);
  _lockOnEdit = on;
}

void Pexoria::setLockOnWriteRequired(bool on) { setLockOnEdit(on); }

bool Pexoria::getLockOnEdit() const { return _lockOnEdit; }

void Pexoria::setMuteMessages(bool on) {
  storeSwitch(Quovan::MUTE_MESSAGES, on);
  _muteMessages = on;
}

bool Pexoria::getMuteMessages() const { return _muteMessages; }

void Pexoria::setOpenExplorerOnStartup(bool on) {
  storeSwitch(Quovan::OPEN_EXPLORER_ON_STARTUP, on);
  _openExplorerOnStartup = on;
}

bool Pexoria::getOpenExplorerOnStartup() const { return _openExplorerOnStartup; }

void Pexoria::setMaxDownloadSize(int32_t megabytes) {
  int64_t mb = megabytes;
  if (mb < 0 || mb > MAX_DOWNLOAD_SIZE_LIMIT_MB) {
    engineLog().error("setMaxDownloadSize : " + std::to_string(mb) + " MB is not a valid cache limit, using " +
                      std::to_string(DEFAULT_MAX_DOWNLOAD_SIZE_MB) + " MB");
    mb = DEFAULT_MAX_DOWNLOAD_SIZE_MB;
  }
  _maxDownloadSize = mb * 1024 * 1024;
  if (auto current = connector()) current->setDownloadCap(_maxDownloadSize.load());
  if (_db) _db->setConfigValue("config", Quovan::MAX_DOWNLOAD_SIZE_IN_MB, std::to_string(mb));
}

int64_t Pexoria::getMaxDownloadSize() const { return _maxDownloadSize.load() / (1024 * 1024); }

void Pexoria::setLanguage(const std::string& language) {
  if (_db) _db->setConfigValue("config", Quovan::CURRENT_LANGUAGE, language);
}

std::string Pexoria::getLanguage() {
  Quovan::RecordList settings = Quovan::Util::getAllSettings(false);
  if (settings.empty() || !settings[0]) return "";
  auto it = settings[0]->find(Quovan::CURRENT_LANGUAGE);
  return it == settings[0]->end() ? std::string() : it->second;
}

Quovan::RecordList Pexoria::getServerSettings() { return Quovan::Util::getAllSettings(false); }

bool Pexoria::setServerSettings(Quovan::RecordList& settings) {
  std::shared_ptr<Quovan::FsDB> db = _db;
  return Quovan::Util::setSettings(db, settings);
}

bool Pexoria::changeServerSettings(const Quovan::Record& changes) {
  return Quovan::Util::storeChangedSettings(_db, changes);
}

std::string Pexoria::getMountPoint() const { return _mountPoint; }

std::string Pexoria::getURL() const {
  Platform::MutexLock lock(_sessionMutex);
  return _url;
}

std::string Pexoria::getProductName() const { return _productName; }

bool Pexoria::isMounted() const { return _mounted; }

void Pexoria::setIsMounted(bool mounted) { _mounted = mounted; }

bool Pexoria::isConfigEmpty() {
  // Only stored rows count: values from the configuration file or the
  // administrator's defaults do not make a usable sign-in.
  for (const char* name : {"url", "profile", "SS", "EE"}) {
    if (!_db || !_db->doesConfigExist("config", name)) return true;
  }
  return false;
}

bool Pexoria::doesAutoStartConfigExist() const { return true; }

// Automatic update checks stay off whatever the settings hold: the check runs
// only from the menu.
bool Pexoria::isAutoCheckForUpdatesEnabled() const { return false; }

void Pexoria::quickCleanup() {
  // The process ends without destroying its engine: the activity lines still
  // queued are written now.
  if (_activity) _activity->flush();
}

void Pexoria::unMountRemoteQuovan() {}

std::shared_ptr<Quovan::QuovanConnector> Pexoria::connector() const {
  Platform::MutexLock lock(_connectorMutex);
  return _connector;
}

void Pexoria::setConnector(std::shared_ptr<Quovan::QuovanConnector> connector) {
  if (connector) {
    // A download of unknown size never outgrows what the cache may hold.
    connector->setDownloadCap(_maxDownloadSize.load());
    connector->setSessionRejectedHandler([this] { onSessionRejected(); });
    connector->setReachabilityHandler([this](bool reachable) { onServerReachability(reachable); });
    connector->setSilenceHandler([this] { onServerNotAnswering(); });
    // Listings that failed while listings did not answer are asked again
    // once they do, whatever other kinds of call do meanwhile (one that
    // trickled is, once a reply comes whole after it: ListingTable.h).
    connector->setKindAnswersAgainHandler([this](Quovan::QuovanConnector::CallKind kind) {
      if (kind == Quovan::QuovanConnector::CallKind::Listing && _volume) _volume->forgetFailedListings(true);
    });
  }
  {
    Platform::MutexLock lock(_connectorMutex);
    _connector.swap(connector);
  }
  // Listings that failed with the previous connection are asked again.
  if (_volume) _volume->forgetFailedListings(false);
  // The previous object (now in `connector`) is released here, outside the
  // lock; it is destroyed only when the last operation using it lets go.
}

std::shared_ptr<Quovan::QuovanConnector> Pexoria::signInConnector() const {
  {
    Platform::MutexLock lock(_sessionMutex);
    if (_signIn.connector) return _signIn.connector;
  }
  return connector();
}

void Pexoria::startPendingSignIn(PendingSignIn signIn) {
  {
    Platform::MutexLock lock(_sessionMutex);
    std::swap(_signIn, signIn);
  }
  // The sign-in given up (its connection object among it) goes here,
  // outside the lock.
}

Pexoria::PendingSignIn Pexoria::pendingSignIn() const {
  Platform::MutexLock lock(_sessionMutex);
  return _signIn;
}

void Pexoria::publishSignIn(Quovan::RecordList status, const std::string& profile) {
  std::shared_ptr<Quovan::QuovanConnector> conn;
  {
    Platform::MutexLock lock(_sessionMutex);
    _settings = _signIn.settings;
    _url = _signIn.url;
    _profile = profile;
    _serverStatus.swap(status);
    conn = std::move(_signIn.connector);
    _signIn = PendingSignIn{};
  }
  // The new session is reached: its reachability starts afresh.
  _notices.restart();
  setConnector(std::move(conn));
}

void Pexoria::onServerReachability(bool reachable) {
  // Listings that failed while it could not be asked are asked again (one
  // that trickled, once a reply comes whole after it: ListingTable.h).
  if (_notices.reachability(reachable) && _volume) _volume->forgetFailedListings(true);
}

void Pexoria::onServerNotAnswering() { _notices.notAnswering(); }

void Pexoria::tellServerState(ServerNotices::Notice notice) {
  using Notice = ServerNotices::Notice;
  const std::string url = getURL();
  const char* text = PX_TR("Server %s cannot be reached");
  int event = SERVER_LOST;
  if (notice == Notice::ReachedAgain) {
    text = PX_TR("Server %s can be reached again");
    event = SERVER_REACHED_AGAIN;
  } else if (notice == Notice::NotAnswering) {
    text = PX_TR("Server %s does not answer");
    event = SERVER_NOT_ANSWERING;
  } else if (notice == Notice::AnswersAgain) {
    text = PX_TR("Server %s answers again");
    event = SERVER_ANSWERS_AGAIN;
  }
  const std::string line = Quovan::fillText(text, {url});
  if (notice == Notice::ReachedAgain || notice == Notice::AnswersAgain)
    engineLog().information("onServerReachability : " + line);
  else
    engineLog().error("onServerReachability : " + line);
  insertActivityMessage(line, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SERVER_REACHABILITY, url, event);
}

void Pexoria::onSessionRejected() {
  // Said once per session (the connection object calls this once); the
  // volume's calls fail with an error meanwhile, and a new sign-in brings a
  // new session.
  const std::string text = PX_TR("The server has ended the session. Please sign in again.");
  engineLog().error("onSessionRejected : " + text);
  insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
  uiPostEvent(SHOW_NOTIFICATION, text, 1);
  uiPostEvent(SHOW_SETTINGS_DIALOG, text, 1);
}

std::string Pexoria::getProfile() const {
  Platform::MutexLock lock(_sessionMutex);
  return _profile;
}

Quovan::RecordList Pexoria::getServerStatus() const {
  Platform::MutexLock lock(_sessionMutex);
  return _serverStatus;
}

void Pexoria::setServerStatus(Quovan::RecordList status) {
  Platform::MutexLock lock(_sessionMutex);
  _serverStatus.swap(status);
}

Quovan::RecordList Pexoria::getSettings() const {
  Platform::MutexLock lock(_sessionMutex);
  return _settings;
}

bool Pexoria::isAuthenticated() const { return _authenticated; }
