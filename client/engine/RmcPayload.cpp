// The client-status pair that the client reports with every fetch of
// remote-management commands: status "0" and one line describing its own
// settings (eight "label*value" items joined by ","). No secret is part of it.
#include "client/engine/Engine.h"
#include "platform/ThreadSafety.h"

#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "platform/Paths.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

namespace {

// On a missing key `value` keeps its old content, so a caller that reuses one string may read it
// only after a true result.
bool has(const Quovan::Record& r, const std::string& key, std::string* value = nullptr) {
  auto it = r.find(key);
  if (it == r.end()) return false;
  if (value) *value = it->second;
  return true;
}

// Only the exact text "1" gives "Enabled"; a missing key, an empty value or "true" gives
// "Disabled".
std::string enabled(const Quovan::Record& r, const std::string& key) {
  std::string v;
  return has(r, key, &v) && v == "1" ? "Enabled" : "Disabled";
}

}  // namespace

void Pexoria::getRmcPayloadInfo(std::string& status, std::string& payload) {
  Poco::Logger& log = Poco::Logger::get("pxwendrix");
  status = "0";
  payload.clear();
  log.information("getRmcPayloadInfo");

  // Merged before the lock is taken, so _sessionMutex is held just for the assignment. The call
  // thereby also refreshes the engine's own _settings.
  Quovan::RecordList merged = Quovan::Util::getAllSettings(false);
  {
    Platform::MutexLock lock(_sessionMutex);
    _settings = merged;
  }
  // A copy, read without the lock. With no record it stays empty and the items below take their
  // fallbacks, such as "30 MB" and "Not Set".
  Quovan::Record settings;
  if (!merged.empty() && merged[0]) settings = *merged[0];

  std::string v;
  // A stored "50" becomes "50 MB"; a missing or empty value becomes "30 MB".
  const std::string cacheLimit =
      has(settings, Quovan::MAX_DOWNLOAD_SIZE_IN_MB, &v) && !v.empty() ? v + " MB" : "30 MB";

  // A machine without a readable hardware address still reports its state.
  std::string mac;
  if (Platform::hardwareAddress(mac)) {
    mac = Poco::toUpper(mac);
  } else {
    mac = "Unknown";
  }

  const std::string mountPoint = has(settings, Quovan::MOUNTPOINT_KEY, &v) ? v : "Not Set";
  // Any value but "1", a missing one included, is reported as the password login.
  const std::string loginMode = has(settings, Quovan::LOGINMODE_KEY, &v) && v == "1"
                                    ? "Device Code Authentication"
                                    : "Username and Password";

  payload = "Single File Cache Limit*" + cacheLimit;
  payload += ",Lock Automatically on Edit*" + enabled(settings, Quovan::LOCK_ON_UPDATE);
  payload += ",Automatic Check for Updates*" + enabled(settings, Quovan::AUTO_CHECK_FOR_UPDATES);
  payload += ",MAC Address*" + mac;
  payload += ",Mute Drive Notifications*" + enabled(settings, Quovan::MUTE_MESSAGES);
  payload += ",Automatically Start Drive on Startup*" + enabled(settings, Quovan::OPEN_EXPLORER_ON_STARTUP);
  payload += ",Mount Point*" + mountPoint;
  payload += ",Login Mode*" + loginMode;

  log.information("getRmcPayloadInfo : Status=[" + status + "] Payload=[" + payload + "]");
}
