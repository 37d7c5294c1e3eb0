// Per-user folders, the user's name and the host's identity: everything the
// client asks of the operating system about "who and where am I".
//
// The client's data lives in one per-user application folder. On the desktop
// this runs on we follow the XDG base-directory conventions:
//   data:     $XDG_DATA_HOME/<company>/<product>/   (default ~/.local/share)
//   defaults: $XDG_CONFIG_HOME/<file name>           (default ~/.config)
#pragma once

#include <string>

namespace Platform {

// The home folder: $HOME, else the password database's entry of the user.
std::string homeFolder();

// The per-user application folder of a company and product pair, ending in
// the path separator. Creates nothing.
std::string appSupportFolder(const std::string& company, const std::string& product);

// The folder that holds the administrator's defaults property list, ending in
// the separator. Creates nothing.
std::string preferencesFolder();

// The login name: $USER, else the password database's name of the real user id.
// Empty only when neither is available.
std::string userName();

// The computer's network node name (host name).
std::string hostName();

// The first hardware (MAC) address as Poco's node id text "xx:xx:xx:xx:xx:xx".
// Returns false when the system gives none.
bool hardwareAddress(std::string& out);

}  // namespace Platform
