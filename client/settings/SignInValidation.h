// The checks of the sign-in window's two submit buttons and the settings
// record they build, kept apart from the window so the rules read (and are
// tested) as one table.
//
// Entries are the 8-bit UTF-8 texts of the window's fields, taken byte by
// byte: nothing is trimmed. The first failing check wins; its message and
// title are English ids that the window translates when it shows the box
// (`detail` is appended untranslated).
#pragma once

#include "connector/Record.h"
#include "connector/UiText.h"

#include <optional>
#include <string>

struct SignInEntries {
  bool passwordPage = true;  // false: the device-code page
  std::string url;
  std::string account;
  std::string password;  // password page only
  std::string mountPoint;
  bool proxyOn = false;
  std::string proxyServer;
  std::string proxyPort;
  std::string proxyUser;
  std::string proxyPassword;
};

struct SignInRefusal {
  std::string message;  // translated when shown
  std::string detail;   // appended to the translated message as it stands
  std::string title;    // translated when shown
};

// The address as scheme "://" host [":" port], the port left out when it is
// the scheme's own; nullopt when the address cannot be parsed.
std::optional<std::string> suggestServerAddress(const std::string& url);

// An address field's text with the offered scheme taken back when a whole
// address was pasted or typed after it: "https://" followed by "http://" or
// "https://" (any case) loses the first "https://". Any other text is
// returned as it is.
std::string dropOfferedScheme(const std::string& text);

// The window's checks of the server's address alone (as for its field; one
// "/" or "\" at the end allowed): nullopt when it passes.
std::optional<SignInRefusal> checkServerAddress(const std::string& url);

// Whether a proxy port text is a whole decimal number from 1 to 65535.
bool isProxyPort(const std::string& text);
// What a port that is given but no such number is told (translated when shown).
inline const char PROXY_PORT_RANGE_MESSAGE[] = PX_TR("The proxy port must be a number from 1 to 65535.");

// ASCII capitals to small letters; every other byte stays.

std::string lowerAscii(const std::string& text);

// Runs the page's checks; on success fills `record` with the eleven keys the
// page stores and returns nullopt.
std::optional<SignInRefusal> checkSignInEntries(const SignInEntries& entries, Quovan::Record& record);
