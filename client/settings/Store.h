// Storing the sign-in settings that the sign-in windows collected: the plain
// rows (friendlyname, url, profile, mountpoint, proxy host/port/user,
// loginmode), a fresh per-save value (SS) and the three secrets encrypted
// under it (EE password, PP proxy password, DD device code). The proxy
// password's plain row is always written empty.
//
// All fourteen rows go into the database in one transaction, so a reader on
// another connection or a crash never sees a per-save value without its
// secrets. When a secret cannot be encrypted nothing is written: the previous
// rows stay, the failure is logged and reported.
#pragma once

#include "client/settings/Database.h"
#include "connector/Record.h"

#include <functional>
#include <memory>
#include <string>

namespace Quovan {
namespace Util {

// Encrypts one secret under a per-save value; false on failure.
using SecretEncryptor =
    std::function<bool(const std::string& plain, const std::string& perSaveValue, std::string& out)>;

// Writes record 0 of `settings` (keys it lacks are read, and added to it, as
// the empty text). Returns whether the rows were stored.
bool setSettings(std::shared_ptr<FsDB> db, RecordList settings);
// The same with another encryptor (the default is tryEncryptAES).
bool setSettings(std::shared_ptr<FsDB> db, RecordList settings, const SecretEncryptor& encrypt);

// The values setSettings writes, as they are stored now: each plain row as
// it stands, each secret decrypted (one that no longer decrypts reads as the
// empty text, as the client reads it). Stored again with some values laid
// over it, it changes only those values.
Record getStoredSettings(std::shared_ptr<FsDB> db);

// Stores `changes` laid over the values stored now (getStoredSettings): a
// key that `changes` lacks keeps its stored value, so a sign-in stores only
// what its user gave and every other stored value goes on (the friendly
// name, a proxy the user did not touch, the key's passphrase). Returns
// whether the rows were stored; on failure the stored ones stay as they were.
bool storeChangedSettings(std::shared_ptr<FsDB> db, const Record& changes);

}  // namespace Util
}  // namespace Quovan
