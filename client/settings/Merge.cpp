#include "client/settings/Merge.h"

#include "client/settings/Secrets.h"
#include "client/settings/Dump.h"
#include "client/settings/Paths.h"
#include "client/settings/Rows.h"
#include "client/settings/ConfigFile.h"
#include "connector/Constants.h"
#include "connector/DefaultCfg.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <utility>

namespace Quovan {
namespace Util {
namespace {

using namespace SettingsRows;
const char* const CLIENT_APP_VERSION = "1.0";
const char* const CLIENT_TYPE = "2";

// The keys the administrator's defaults may fill, in lookup order, with the
// name each has in the defaults file.
const std::pair<const std::string*, const char*> DEFAULTED_KEYS[] = {
    {&URL_KEY, "url"},
    {&PROFILE_KEY, "profile"},
    {&AUTO_CHECK_FOR_UPDATES, "checkupdates"},
    {&HTTP_PROXY_ENABLED, "httpproxyenabled"},
    {&HTTP_PROXY_HOST, "httpproxyhost"},
    {&HTTP_PROXY_PORT, "httpproxyport"},
    {&HTTP_PROXY_USER, "httpproxyuser"},
    {&HTTP_PROXY_PASSWORD, "httpproxypassword"},
    {&MAX_DOWNLOAD_SIZE_IN_MB, "maxdownloadsizeinmb"},
    {&SSL_LEVEL, "ssllevel"},
    {&DEFAULT_STORAGE_SIZE_KEY_IN_GB, "drivedefaultstorageingb"},
    {&SSL_VERIFY, "sslverify"},
    {&LOCK_ON_UPDATE, "drivelockonupdate"},
    {&OPEN_EXPLORER_ON_STARTUP, "driveopenexploreronstartup"},
    {&MUTE_MESSAGES, "drivemutemessages"},
    {&LOGINMODE_KEY, "driveloginmode"},
    {&DISABLE_AUTO_LOGIN, "disableautologin"},
    {&CURRENT_LANGUAGE, "currentlanguage"},
    // Set where the other TLS settings are: the configuration file or the
    // administrator's defaults (and kept encrypted once stored).
    {&SSL_KEY_PASSPHRASE, "sslkeypassphrase"},
};

const char* defaultsNameOf(const std::string& key) {
  for (const auto& entry : DEFAULTED_KEYS)
    if (*entry.first == key) return entry.second;
  return nullptr;
}

// One entry, whatever the text holds (a stored value with a line feed
// included).
void line(const std::string& text) { Poco::Logger::get("root").information(text); }

std::string toStd(const wxString& s) {
  wxScopedCharBuffer utf8 = s.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

RecordList merge(bool verbose) {
  auto db = std::make_shared<FsDB>();
  db->openDB(getDBPath(), "");  // a failed schema check still lets the reads run

  RecordList stored = getDBSettings(db, false);
  RecordList config = readXml(QUOVAN_CONFIG);
  if (verbose) {
    line("+++++++++++++++++++++ DB VALUES +++++++++++++++++++++++++");
    printXmlData(stored);
    line("+++++++++++++++++++++ CONFIG VALUES +++++++++++++++++++++++++");
    printXmlData(config);
  }
  if (config.empty()) return RecordList();

  RecordList result = config;
  if (!result[0]) result[0] = std::make_shared<Record>();
  // insert() keeps a key the file already holds, also when its value is empty.
  for (const auto& field : *stored[0]) result[0]->insert(field);
  if (verbose) {
    line("+++++++++++++++++++++ BEFORE DEFAULTS +++++++++++++++++++++++++");
    printXmlData(result);
  }

  // The defaults file is read once for all the keys.
  QuovanDefaultCfg defaults;
  for (const auto& entry : DEFAULTED_KEYS) updateWithDefaultCfg(result, *entry.first, defaults);

  // The sign-in reads the mode as a number; empty means the password mode.
  std::string& mode = (*result[0])[LOGINMODE_KEY];
  if (mode.empty()) mode = LOGINMODE_PASSWORD_VALUE;

  if (verbose) {
    line("+++++++++++++++++++++ AFTER DEFAULTS +++++++++++++++++++++++++");
    printXmlData(result);
  }
  return result;
}

}  // namespace

bool storedPasswordUnreadable(std::shared_ptr<FsDB> db) {
  const std::string password = db->getConfigValue(SECTION, PASSWORD_ROW, "");
  if (password.empty()) return false;
  // Without its per-save value the password is never read (getDBSettings);
  // trying the empty value as a key would now and then "decrypt" the row
  // into bytes that merely end in a valid padding.
  const std::string seed = db->getConfigValue(SECTION, SEED_ROW, "");
  if (seed.empty()) return true;
  std::string plain;
  return !tryDecryptAES(password, seed, plain);
}

RecordList getDBSettings(std::shared_ptr<FsDB> db, bool verbose) {
  auto rec = std::make_shared<Record>();
  RecordList result{rec};
  auto read = [&db](const std::string& name) { return db->getConfigValue(SECTION, name, ""); };
  auto store = [&](const std::string& name) { (*rec)[name] = read(name); };

  store(URL_KEY);
  store(PROFILE_KEY);
  const std::string seed = read(SEED_ROW);
  const std::string password = read(PASSWORD_ROW);
  if (!password.empty() && !seed.empty()) (*rec)[PASSWORD_KEY] = decryptAES(password, seed);
  const std::string deviceCode = read(DEVICE_CODE_ROW);
  if (!deviceCode.empty() && !seed.empty()) (*rec)[DEV_AUTH_CODE_KEY] = decryptAES(deviceCode, seed);

  for (const std::string* key : {&MOUNTPOINT_KEY, &REMOTEANS_KEY, &RMC_CLIENT_ID, &RMC_CLIENT_DISP_NAME,
                                 &MUTE_MESSAGES, &OPEN_EXPLORER_ON_STARTUP, &LOCK_ON_UPDATE,
                                 &AUTO_CHECK_FOR_UPDATES, &DISABLE_AUTO_LOGIN})
    store(*key);

  (*rec)[RMC_CLIENT_APP_VERSION] = CLIENT_APP_VERSION;
  (*rec)[RMC_CLIENT_OS_TYPE] = Poco::Environment::osDisplayName();
  (*rec)[RMC_CLIENT_OS_VERSION] = Poco::Environment::osVersion();
  (*rec)[RMC_CLIENT_TYPE] = CLIENT_TYPE;

  const std::string keyPassphrase = read(KEY_PASSPHRASE_ROW);
  if (!keyPassphrase.empty() && !seed.empty()) (*rec)[SSL_KEY_PASSPHRASE] = decryptAES(keyPassphrase, seed);

  store(FRIENDLY_NAME);
  store(LOGINMODE_KEY);
  store(MAX_DOWNLOAD_SIZE_IN_MB);
  store(CURRENT_LANGUAGE);

  const std::string proxyEnabled = read(HTTP_PROXY_ENABLED);
  if (!proxyEnabled.empty()) {
    (*rec)[HTTP_PROXY_ENABLED] = proxyEnabled;
    store(HTTP_PROXY_HOST);
    store(HTTP_PROXY_PORT);
    store(HTTP_PROXY_USER);
    const std::string proxyPassword = read(PROXY_PASSWORD_ROW);
    if (!proxyPassword.empty() && !seed.empty())
      (*rec)[HTTP_PROXY_PASSWORD] = decryptAES(proxyPassword, seed);
  } else {
    for (const std::string* key :
         {&HTTP_PROXY_ENABLED, &HTTP_PROXY_HOST, &HTTP_PROXY_PORT, &HTTP_PROXY_USER, &HTTP_PROXY_PASSWORD})
      (*rec)[*key] = "";
  }

  if (verbose)
    line("getDBSettings: URL: [" + (*rec)[URL_KEY] + "] PROFILE: [" + (*rec)[PROFILE_KEY] +
         "] MOUNTPOINT: [" + (*rec)[MOUNTPOINT_KEY] + "]");
  return result;
}

RecordList getAllSettings(bool verbose) {
  Poco::Logger& log = Poco::Logger::get("root");
  try {
    return merge(verbose);
  } catch (const wxSQLite3Exception& e) {
    log.error("getAllSettings: the settings database cannot be opened: " + toStd(e.GetMessage()));
  } catch (const Poco::Exception& e) {
    log.error("getAllSettings: " + e.displayText());
  } catch (const std::exception& e) {
    log.error(std::string("getAllSettings: ") + e.what());
  }
  return RecordList();
}

void updateWithDefaultCfg(RecordList& settings, const std::string& key, QuovanDefaultCfg& defaults) {
  if (settings.empty() || !settings[0]) return;
  Record& rec = *settings[0];
  auto it = rec.find(key);
  if (it != rec.end() && !it->second.empty()) return;
  const char* name = defaultsNameOf(key);
  const std::string value = defaults.getExpandedString(name ? name : key);
  if (!value.empty()) rec[key] = value;
}

std::string getDefaultCfg(const std::string& name) {
  QuovanDefaultCfg defaults;
  return defaults.getExpandedString(name);
}

}  // namespace Util
}  // namespace Quovan
