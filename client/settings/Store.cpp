/*
 * Saves the sign-in record as one batch of rows and reads it back. setSettings draws a new
 * per-save value, carries a stored key passphrase over to it, encrypts the secrets and only then
 * writes. getStoredSettings reverses this into a plain record, and storeChangedSettings joins the
 * two: read, overlay, save. Because the per-save value changes with each save, every secret has to
 * be encrypted again each time, even when only the mount point changed.
 */
#include "client/settings/Store.h"

#include "client/settings/Secrets.h"
#include "client/settings/Rows.h"
#include "connector/Constants.h"

#include <Poco/Logger.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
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

  // The client key's passphrase: the record's when it carries one; else the
  // stored one goes on under the new per-save value (the sign-in windows do
  // not know it). A stored one that no longer decrypts is dropped.
  bool storePassphrase = false;
  std::string passphrase;
  // Looked up with find because rec[...] would insert an empty entry, and an absent passphrase
  // would then pass for one given as empty, which clears the stored row.
  auto given = rec.find(SSL_KEY_PASSPHRASE);
  if (given != rec.end()) {
    passphrase = given->second;
    storePassphrase = true;
  } else {
    const std::string stored = db->getConfigValue(SECTION, KEY_PASSPHRASE_ROW, "");
    if (!stored.empty()) {
      storePassphrase = true;
      // SEED_ROW still holds the previous save's value here, the one this text was encrypted
      // under; once the rows below are written it is gone, so this must come first.
      if (!tryDecryptAES(stored, db->getConfigValue(SECTION, SEED_ROW, ""), passphrase)) passphrase.clear();
    }
  }

  // Encrypt everything before touching the database, so a failure leaves the
  // stored rows exactly as they were.
  std::string password, proxyPassword, deviceCode, keyPassphrase;
  // An empty passphrase skips encryption and its row is stored empty, whereas the other three
  // secrets are encrypted even when empty.
  if (!encrypt(rec[PASSWORD_KEY], seed, password) ||
      !encrypt(rec[HTTP_PROXY_PASSWORD], seed, proxyPassword) ||
      !encrypt(rec[DEV_AUTH_CODE_KEY], seed, deviceCode) ||
      (storePassphrase && !passphrase.empty() && !encrypt(passphrase, seed, keyPassphrase))) {
    std::fill(passphrase.begin(), passphrase.end(), '\0');
    log.error("setSettings: encrypting the stored secrets failed; the stored settings are kept");
    return false;
  }
  std::fill(passphrase.begin(), passphrase.end(), '\0');

  std::vector<FsDB::Row> rows = {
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
  // Without a given or stored passphrase the row is left out, so the batch has fourteen rows,
  // otherwise fifteen.
  if (storePassphrase) rows.emplace_back(KEY_PASSPHRASE_ROW, keyPassphrase);
  if (!db->setConfigValues(SECTION, rows)) {
    log.error("setSettings: the settings could not be stored; the stored settings are kept");
    return false;
  }
  return true;
}

Record getStoredSettings(std::shared_ptr<FsDB> db) {
  auto read = [&db](const std::string& name) { return db->getConfigValue(SECTION, name, ""); };
  const std::string seed = read(SEED_ROW);
  auto secret = [&](const char* row) {
    std::string plain;
    const std::string stored = read(row);
    if (stored.empty() || seed.empty() || !tryDecryptAES(stored, seed, plain)) plain.clear();
    return plain;
  };
  Record rec;
  for (const std::string& key : {std::string(FRIENDLY_NAME), URL_KEY, PROFILE_KEY, MOUNTPOINT_KEY, HTTP_PROXY_ENABLED,
                                 HTTP_PROXY_HOST, HTTP_PROXY_PORT, HTTP_PROXY_USER, LOGINMODE_KEY})
    rec[key] = read(key);
  rec[PASSWORD_KEY] = secret(PASSWORD_ROW);
  rec[HTTP_PROXY_PASSWORD] = secret(PROXY_PASSWORD_ROW);
  rec[DEV_AUTH_CODE_KEY] = secret(DEVICE_CODE_ROW);
  // The key passphrase is left out on purpose of this record's twelve keys: its absence sends
  // setSettings to the branch that carries the stored one over.
  return rec;
}

bool storeChangedSettings(std::shared_ptr<FsDB> db, const Record& changes) {
  if (!db) {
    Poco::Logger::get("root").error("storeChangedSettings: no database; nothing stored");
    return false;
  }
  auto record = std::make_shared<Record>(getStoredSettings(db));
  // A key present with an empty value still replaces the stored one; only an absent key keeps it.
  for (const auto& change : changes) (*record)[change.first] = change.second;
  return setSettings(db, RecordList{record});
}

}  // namespace Util
}  // namespace Quovan
