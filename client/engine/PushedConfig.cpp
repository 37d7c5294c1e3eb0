// Applying configuration pushed by the server: each known key is mapped to
// its local setting, converted, applied and stored at once; other keys are
// only logged. Fields are visited in the record's key order.
#include "client/engine/Engine.h"

#include "client/settings/Database.h"
#include "client/settings/Dump.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>

#include <boost/lexical_cast.hpp>

#include <cstdint>

void Pexoria::applyConfig(const Quovan::RecordList& config) {
  Poco::Logger& log = Poco::Logger::get("root");
  for (const Quovan::RecordPtr& record : config) {
    if (!record) continue;
    for (const auto& field : *record) {
      const std::string& key = field.first;
      const std::string& value = field.second;
      log.information("applyConfig : Setting " + key + " --> " +
                      (Quovan::Util::isMaskedSettingKey(key) ? std::string("*********") : value));
      if (key == Quovan::MAX_DOWNLOAD_SIZE_IN_MB) {
        try {
          setMaxDownloadSize(boost::lexical_cast<int32_t>(value));
        } catch (...) {
          log.error("applyConfig :  Failed parsing " + value + " to valid integer for max download size");
        }
      } else if (key == "driveloginmode") {
        _db->setConfigValue("config", Quovan::LOGINMODE_KEY, value);
      } else if (key == "drivelockonupdate") {
        setLockOnEdit(value == "1");
      } else if (key == "drivemutemessages") {
        setMuteMessages(value == "1");
      } else if (key == "driveopenexploreronstartup") {
        setOpenExplorerOnStartup(value == "1");
      } else if (key == "checkupdates") {
        _db->setConfigValue("config", Quovan::AUTO_CHECK_FOR_UPDATES, value);
      } else if (key == Quovan::DISABLE_AUTO_LOGIN) {
        _db->setConfigValue("config", Quovan::DISABLE_AUTO_LOGIN, value);
      } else if (key == Quovan::CURRENT_LANGUAGE) {
        _db->setConfigValue("config", Quovan::CURRENT_LANGUAGE, value);
      }
    }
  }
  log.information("applyConfig : Processed config from server");
}
