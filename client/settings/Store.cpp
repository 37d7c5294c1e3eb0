#include "client/settings/Store.h"

#include "client/settings/Secrets.h"
#include "client/settings/Rows.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include <exception>

namespace Quovan {
namespace Util {
using namespace SettingsRows;

bool setSettings(std::shared_ptr<FsDB> db, RecordList settings) {
  return setSettings(std::move(db), std::move(settings), tryEncryptAES);
}

bool setSettings(std::shared_ptr<FsDB> db, RecordList settings, const SecretEncryptor& encrypt) {
  Poco::Logger& log = Poco::Logger::get("root");
  if (!db || settings.empty() || !settings[0]) {
    log.error("setSettings: no database or no settings record; nothing stored");
    return false;
  }
  Record& rec = *settings[0];
  log.information("setSettings: URL: [" + rec[URL_KEY] + "] PROFILE: [" + rec[PROFILE_KEY] +
                  "] MOUNTPOINT: [" + rec[MOUNTPOINT_KEY] + "]");

  std::string seed;
  try {
    seed = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  } catch (const std::exception&) {
    log.error("setSettings Exception generating UUID! ");
    seed.clear();
  }

  // Encrypt everything before touching the database, so a failure leaves the
  // stored rows exactly as they were.
  std::string password, proxyPassword, deviceCode;
  if (!encrypt(rec[PASSWORD_KEY], seed, password) ||
      !encrypt(rec[HTTP_PROXY_PASSWORD], seed, proxyPassword) ||
      !encrypt(rec[DEV_AUTH_CODE_KEY], seed, deviceCode)) {
    log.error("setSettings: encrypting the stored secrets failed; the stored settings are kept");
    return false;
  }

  const std::vector<FsDB::Row> rows = {
      {FRIENDLY_NAME, rec[FRIENDLY_NAME]},
      {URL_KEY, rec[URL_KEY]},
      {PROFILE_KEY, rec[PROFILE_KEY]},
      {MOUNTPOINT_KEY, rec[MOUNTPOINT_KEY]},
      {SEED_ROW, seed},
      {PASSWORD_ROW, password},
      {HTTP_PROXY_ENABLED, rec[HTTP_PROXY_ENABLED]},
      {HTTP_PROXY_HOST, rec[HTTP_PROXY_HOST]},
      {HTTP_PROXY_PORT, rec[HTTP_PROXY_PORT]},
      {HTTP_PROXY_USER, rec[HTTP_PROXY_USER]},
      {PROXY_PASSWORD_ROW, proxyPassword},
      {HTTP_PROXY_PASSWORD, ""},  // the proxy password never rests in plain
      {LOGINMODE_KEY, rec[LOGINMODE_KEY]},
      {DEVICE_CODE_ROW, deviceCode},
  };
  if (!db->setConfigValues(SECTION, rows)) {
    log.error("setSettings: the settings could not be stored; the stored settings are kept");
    return false;
  }
  return true;
}

}  // namespace Util
}  // namespace Quovan
