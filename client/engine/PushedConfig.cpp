// Applying configuration pushed by the server: each known key is mapped to
// its local setting, checked, applied and stored at once, and logged as set
// only then; other keys are logged as ignored. Fields are visited in the
// record's key order.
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

// False, after its error line: the value is not applied.
bool ignored(Poco::Logger& log, const std::string& key, const std::string& value, const std::string& accepted) {
  log.error("applyConfig : Ignoring " + key + " --> " + value + " (accepted: " + accepted + ")");
  return false;
}

}  // namespace

void Pexoria::applyConfig(const Quovan::RecordList& config, const std::set<std::string>& languages) {
  Poco::Logger& log = Poco::Logger::get("root");
  const auto store = [&](const std::string& setting, const std::string& value) {
    _db->setConfigValue("config", setting, value);
    return true;
  };
  const auto storeChecked = [&](const std::string& key, const std::string& value, const std::string& setting) {
    if (!isSwitch(value)) return ignored(log, key, value, "0 or 1");
    return store(setting, value);
  };
  const auto setSwitch = [&](const std::string& key, const std::string& value, void (Pexoria::*setter)(bool)) {
    if (!isSwitch(value)) return ignored(log, key, value, "0 or 1");
    (this->*setter)(value == "1");
    return true;
  };
  // Whether the value was applied; a key of no setting of this client, or a
  // value refused (its error line written), is not.
  const auto apply = [&](const std::string& key, const std::string& value, bool& known) {
    known = true;
    if (key == Quovan::MAX_DOWNLOAD_SIZE_IN_MB) {
      int64_t megabytes = 0;
      if (!Quovan::Util::parseStrictInt64(value, megabytes)) {
        log.error("applyConfig :  Failed parsing " + value + " to valid integer for max download size");
        return false;
      }
      if (megabytes < 0 || megabytes > MAX_DOWNLOAD_SIZE_LIMIT_MB)
        return ignored(log, key, value, "0 (no limit) to " + std::to_string(MAX_DOWNLOAD_SIZE_LIMIT_MB));
      setMaxDownloadSize(static_cast<int32_t>(megabytes));
      return true;
    }
    if (key == "driveloginmode") {
      if (!isLoginMode(value))
        return ignored(log, key, value,
                       Quovan::LOGINMODE_PASSWORD_VALUE + " or " + Quovan::LOGINMODE_DEVICE_CODE_VALUE);
      return store(Quovan::LOGINMODE_KEY, value);
    }
    if (key == "drivelockonupdate") return setSwitch(key, value, &Pexoria::setLockOnEdit);
    if (key == "drivemutemessages") return setSwitch(key, value, &Pexoria::setMuteMessages);
    if (key == "driveopenexploreronstartup") return setSwitch(key, value, &Pexoria::setOpenExplorerOnStartup);
    if (key == "checkupdates") return storeChecked(key, value, Quovan::AUTO_CHECK_FOR_UPDATES);
    if (key == Quovan::DISABLE_AUTO_LOGIN) return storeChecked(key, value, Quovan::DISABLE_AUTO_LOGIN);
    if (key == Quovan::CURRENT_LANGUAGE) {
      if (languages.count(value) == 0) return ignored(log, key, value, "a language of the translations");
      return store(Quovan::CURRENT_LANGUAGE, value);
    }
    known = false;
    return false;
  };

  for (const Quovan::RecordPtr& record : config) {
    if (!record) continue;
    for (const auto& field : *record) {
      const std::string& key = field.first;
      const std::string shown = Quovan::Util::isMaskedSettingKey(key) ? std::string("*********") : field.second;
      bool known = false;
      if (apply(key, field.second, known))
        log.information("applyConfig : Setting " + key + " --> " + shown);
      else if (!known)
        log.information("applyConfig : Not a setting of this client, ignored: " + key + " --> " + shown);
    }
  }
  log.information("applyConfig : Processed config from server");
}
