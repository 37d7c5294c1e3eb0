// Applying configuration pushed by the server: each known key is mapped to
// its local setting, checked, applied and stored at once; other keys are
// only logged. Fields are visited in the record's key order.
//
// A pushed value is stored only when it is one the settings window or the
// status-bar menu could have set: a switch is "0" or "1", the login mode one
// of the two pages, the cache limit a whole number of megabytes in range, the
// language one of the translations archive. Anything else is ignored with an
// error line: a stored value that the client cannot read back would cost the
// user the volume at the next start, and a language name is used to find a
// catalogue.
#include "client/engine/Engine.h"

#include "client/settings/Database.h"
#include "client/settings/Dump.h"
#include "client/settings/Merge.h"
#include "client/settings/StrictNumber.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>

#include <cstdint>

namespace {

bool isSwitch(const std::string& value) { return value == "0" || value == "1"; }

bool isLoginMode(const std::string& value) {
  return value == Quovan::LOGINMODE_PASSWORD_VALUE || value == Quovan::LOGINMODE_DEVICE_CODE_VALUE;
}

void ignored(Poco::Logger& log, const std::string& key, const std::string& value, const std::string& accepted) {
  log.error("applyConfig : Ignoring " + key + " --> " + value + " (accepted: " + accepted + ")");
}

}  // namespace

void Pexoria::applyConfig(const Quovan::RecordList& config, const std::set<std::string>& languages) {
  Poco::Logger& log = Poco::Logger::get("root");
  const auto storeChecked = [&](const std::string& key, const std::string& value, const std::string& setting) {
    if (!isSwitch(value)) return ignored(log, key, value, "0 or 1");
    _db->setConfigValue("config", setting, value);
  };
  const auto setSwitch = [&](const std::string& key, const std::string& value, void (Pexoria::*setter)(bool)) {
    if (!isSwitch(value)) return ignored(log, key, value, "0 or 1");
    (this->*setter)(value == "1");
  };

  for (const Quovan::RecordPtr& record : config) {
    if (!record) continue;
    for (const auto& field : *record) {
      const std::string& key = field.first;
      const std::string& value = field.second;
      log.information("applyConfig : Setting " + key + " --> " +
                      (Quovan::Util::isMaskedSettingKey(key) ? std::string("*********") : value));
      if (key == Quovan::MAX_DOWNLOAD_SIZE_IN_MB) {
        int64_t megabytes = 0;
        if (!Quovan::Util::parseStrictInt64(value, megabytes)) {
          log.error("applyConfig :  Failed parsing " + value + " to valid integer for max download size");
        } else if (megabytes < 0 || megabytes > MAX_DOWNLOAD_SIZE_LIMIT_MB) {
          ignored(log, key, value, "0 (no limit) to " + std::to_string(MAX_DOWNLOAD_SIZE_LIMIT_MB));
        } else {
          setMaxDownloadSize(static_cast<int32_t>(megabytes));
        }
      } else if (key == "driveloginmode") {
        if (!isLoginMode(value))
          ignored(log, key, value, Quovan::LOGINMODE_PASSWORD_VALUE + " or " + Quovan::LOGINMODE_DEVICE_CODE_VALUE);
        else
          _db->setConfigValue("config", Quovan::LOGINMODE_KEY, value);
      } else if (key == "drivelockonupdate") {
        setSwitch(key, value, &Pexoria::setLockOnEdit);
      } else if (key == "drivemutemessages") {
        setSwitch(key, value, &Pexoria::setMuteMessages);
      } else if (key == "driveopenexploreronstartup") {
        setSwitch(key, value, &Pexoria::setOpenExplorerOnStartup);
      } else if (key == "checkupdates") {
        storeChecked(key, value, Quovan::AUTO_CHECK_FOR_UPDATES);
      } else if (key == Quovan::DISABLE_AUTO_LOGIN) {
        storeChecked(key, value, Quovan::DISABLE_AUTO_LOGIN);
      } else if (key == Quovan::CURRENT_LANGUAGE) {
        if (languages.count(value) == 0)
          ignored(log, key, value, "a language of the translations");
        else
          _db->setConfigValue("config", Quovan::CURRENT_LANGUAGE, value);
      }
    }
  }
  log.information("applyConfig : Processed config from server");
}
