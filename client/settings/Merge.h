// The settings merge: the one settings record (record 0 of the returned
// list) combined from
//   1. the configuration file "config.xml" in the working directory: its
//      first `config` element wins for every key it carries, even empty;
//   2. the stored rows of the settings database, secrets decrypted, plus the
//      computed client-description values, for keys the file lacks;
//   3. the administrator's defaults, for 18 keys still missing or empty.
// Finally an empty login mode reads as the password mode "0".
//
// Every merge opens its own short-lived database connection and re-reads the
// files (the defaults file once for all its keys), so a changed source counts
// from the next merge on. The merge never
// throws: an unopenable database, a data folder that cannot be created or a
// failing defaults lookup is logged and gives the empty list, which callers
// already treat as failure.
#pragma once

#include "client/settings/Database.h"
#include "connector/DefaultCfg.h"
#include "connector/Record.h"

#include <memory>
#include <string>

namespace Quovan {

// Values of the setting `loginmode`.
inline const std::string LOGINMODE_PASSWORD_VALUE = "0";
inline const std::string LOGINMODE_DEVICE_CODE_VALUE = "1";

namespace Util {

// The stored settings as one record: every stored key present (possibly
// empty); password, devauthcode and httpproxypassword only when their rows
// could be decrypted; proxy keys empty unless httpproxyenabled is stored.
RecordList getDBSettings(std::shared_ptr<FsDB> db, bool verbose);

// Whether a password is stored that cannot be read back: its row holds a
// text that does not decrypt (a damaged row, a lost per-save value). No
// stored password at all is not that.
bool storedPasswordUnreadable(std::shared_ptr<FsDB> db);

// The merge; the empty list when the configuration file gave no record or a
// source failed. With verbose on, four dumps go to "root" (secrets masked).
RecordList getAllSettings(bool verbose);

// Fills `key` of record 0 from the administrator's defaults (as read by
// `defaults`) when it is missing or empty and the default is not empty.
void updateWithDefaultCfg(RecordList& settings, const std::string& key, QuovanDefaultCfg& defaults);

// The administrator's default for a name, placeholders expanded; empty when
// there is none. Reads the defaults file afresh.
std::string getDefaultCfg(const std::string& name);

}  // namespace Util
}  // namespace Quovan
