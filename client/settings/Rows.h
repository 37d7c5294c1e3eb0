// Names of the rows of the settings database that the store writes and the
// merge reads back: both sides must agree on them.
#pragma once

namespace Quovan {
namespace Util {
namespace SettingsRows {

inline constexpr const char* SECTION = "config";
inline constexpr const char* FRIENDLY_NAME = "friendlyname";
inline constexpr const char* SEED_ROW = "SS";
inline constexpr const char* PASSWORD_ROW = "EE";
inline constexpr const char* PROXY_PASSWORD_ROW = "PP";
inline constexpr const char* DEVICE_CODE_ROW = "DD";
// The client key's passphrase (setting sslkeypassphrase), encrypted like the
// three secrets above and with the same per-save value.
inline constexpr const char* KEY_PASSPHRASE_ROW = "KK";

}  // namespace SettingsRows
}  // namespace Util
}  // namespace Quovan
