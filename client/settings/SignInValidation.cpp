#include "client/settings/SignInValidation.h"

#include "client/settings/Merge.h"
#include "client/settings/StrictNumber.h"
#include "connector/Constants.h"
#include "connector/UiText.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace {

// Each box titled for what it refuses: the account, the server's address or
// the proxy.
const char kCredentialsTitle[] = PX_TR("Invalid Credentials");
const char kAddressTitle[] = PX_TR("Invalid Server URL");
const char kProxyTitle[] = PX_TR("Invalid Proxy Settings");
const char kSchemeMessage[] = PX_TR("Invalid Server URL specified! URL must be of the form http://xyz or https://xyz");
const char kUserInfoMessage[] =
    PX_TR("Invalid Server URL specified! Enter the account and password in their own fields, not in the URL");
const char kPortMessage[] =
    PX_TR("Invalid Server URL specified! The port after the server name must be a number from 1 to 65535");

// A stored name or address is one line: the settings dump, the log, the
// mount table and the server's records give each line an entry of its own.
bool breaksLines(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// One "/" or "\" at the end: the normalisation strips it when the address
// is stored, so it is no path.
std::string withoutTrailingSlash(const std::string& url) {
  if (!url.empty() && (url.back() == '/' || url.back() == '\\')) return url.substr(0, url.size() - 1);
  return url;
}

SignInRefusal refuse(const std::string& message, const std::string& title, const std::string& detail = "") {
  return SignInRefusal{message, detail, title};
}

// Whether the address's authority (between "://" and the first "/", "?" or
// "#") writes a port that is no number from 1 to 65535: an empty one
// ("http://h:") would otherwise pass as the scheme's own port, and one out
// of range would be refused as an address of the wrong form.
bool writesBadPort(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const std::size_t end = url.find_first_of("/?#\\", start + 3);
  std::string authority = url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::size_t colon = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;  // the parser refuses it
    if (close + 1 < authority.size() && authority[close + 1] == ':') colon = close + 1;
  } else {
    colon = authority.find(':');
  }
  if (colon == std::string::npos) return false;
  const std::string port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return true;
  for (char c : port)
    if (c < '0' || c > '9') return true;
  const long value = std::stol(port);
  return value < 1 || value > 65535;
}

std::optional<SignInRefusal> checkAddress(const std::string& typed) {
  if (breaksLines(typed)) return refuse(PX_TR("Invalid Server URL specified! It must not hold a line break"), kAddressTitle);
  const std::string url = withoutTrailingSlash(typed);
  if (!startsWith(url, "http://") && !startsWith(url, "https://")) return refuse(kSchemeMessage, kAddressTitle);
  if (writesBadPort(url)) return refuse(kPortMessage, kAddressTitle);
  try {
    Poco::URI uri(url);
    // "https://" alone, or an address whose host is empty, names no server.
    if (uri.getHost().empty()) return refuse(kSchemeMessage, kAddressTitle);
    // Credentials in the address would be stored, logged and shown with it;
    // the account and password have fields of their own.
    if (!uri.getUserInfo().empty() || url.find('@') != std::string::npos)
      return refuse(kUserInfoMessage, kAddressTitle);
    std::string pathAndQuery = uri.getPath();
    if (!uri.getRawQuery().empty()) pathAndQuery += "?" + uri.getRawQuery();
    if (pathAndQuery.empty()) return std::nullopt;
  } catch (const Poco::Exception&) {
    // An address the parser cannot read has no form to suggest: refuse it
    // with the message that names the accepted form.
    return refuse(kSchemeMessage, kAddressTitle);
  }
  auto suggestion = suggestServerAddress(url);
  return refuse(PX_TR("Invalid Server URL specified, please specify URL like "), kAddressTitle, suggestion.value_or(""));
}

}  // namespace

std::optional<SignInRefusal> checkServerAddress(const std::string& url) { return checkAddress(url); }

std::string dropOfferedScheme(const std::string& text) {
  const std::string offered = "https://";
  if (!startsWithNoCase(text, offered)) return text;
  const std::string rest = text.substr(offered.size());
  if (startsWithNoCase(rest, "http://") || startsWithNoCase(rest, "https://")) return rest;
  return text;
}

std::optional<std::string> suggestServerAddress(const std::string& url) {
  try {
    Poco::URI uri(url);
    const std::string& scheme = uri.getScheme();
    std::string host = uri.getHost();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string out = scheme + "://" + host;
    const unsigned port = uri.getPort();
    const bool wellKnown = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!wellKnown && port != 0) out += ":" + std::to_string(port);
    return out;
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
}

bool isProxyPort(const std::string& text) {
  int64_t port = 0;
  return Quovan::Util::parseStrictInt64(text, port) && text[0] != '+' && text[0] != '-' && port >= 1 &&
         port <= 65535;
}

std::string lowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<SignInRefusal> checkSignInEntries(const SignInEntries& entries, Quovan::Record& record) {
  if (entries.passwordPage && entries.mountPoint.find(' ') != std::string::npos)
    return refuse(PX_TR("Mount point cannot contain any spaces"), PX_TR("Invalid Mount point"));
  if (breaksLines(entries.mountPoint))
    return refuse(PX_TR("Mount point cannot contain a line break"), PX_TR("Invalid Mount point"));
  if (auto refusal = checkAddress(entries.url)) return refusal;
  const std::string account = lowerAscii(entries.account);
  if (account.empty()) return refuse(PX_TR("Invalid account specified"), kCredentialsTitle);
  if (breaksLines(account))
    return refuse(PX_TR("Invalid account specified! It must not hold a line break"), kCredentialsTitle);
  if (entries.passwordPage && entries.password.empty())
    return refuse(PX_TR("Enter account password to connect!"), kCredentialsTitle);
  if (entries.proxyOn) {
    if (entries.proxyServer.empty()) return refuse(PX_TR("Enter proxy url to connect!"), kProxyTitle);
    if (entries.proxyPort.empty()) return refuse(PX_TR("Enter proxy port to connect!"), kProxyTitle);
    if (!isProxyPort(entries.proxyPort)) return refuse(PROXY_PORT_RANGE_MESSAGE, kProxyTitle);
    if (entries.proxyUser.empty()) return refuse(PX_TR("Enter proxy user account name to connect!"), kProxyTitle);
    if (breaksLines(entries.proxyServer) || breaksLines(entries.proxyUser))
      return refuse(PX_TR("The proxy server and user cannot contain a line break"), kProxyTitle);
    if (entries.proxyPassword.empty())
      return refuse(PX_TR("Enter proxy user account password to connect!"), kProxyTitle);
  }

  const std::string url = withoutTrailingSlash(entries.url);

  record.clear();
  record[Quovan::URL_KEY] = url;
  record[Quovan::PROFILE_KEY] = account;
  record[Quovan::PASSWORD_KEY] = entries.passwordPage ? entries.password : std::string();
  record[Quovan::LOGINMODE_KEY] = entries.passwordPage ? Quovan::LOGINMODE_PASSWORD_VALUE : Quovan::LOGINMODE_DEVICE_CODE_VALUE;
  record[Quovan::DEV_AUTH_CODE_KEY] = "";
  record[Quovan::MOUNTPOINT_KEY] = entries.mountPoint;
  record[Quovan::HTTP_PROXY_ENABLED] = entries.proxyOn ? "1" : "0";
  record[Quovan::HTTP_PROXY_HOST] = entries.proxyOn ? entries.proxyServer : std::string();
  record[Quovan::HTTP_PROXY_PORT] = entries.proxyOn ? entries.proxyPort : std::string();
  record[Quovan::HTTP_PROXY_USER] = entries.proxyOn ? entries.proxyUser : std::string();
  record[Quovan::HTTP_PROXY_PASSWORD] = entries.proxyOn ? entries.proxyPassword : std::string();
  return std::nullopt;
}
