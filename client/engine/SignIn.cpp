// The sign-in flows: by password or stored device code, the device-access
// request, and the second factor. Every sign-in builds a new connection object
// from freshly merged settings and works on it as its own pending session;
// only a sign-in that succeeds publishes it (postAuthFlow), so a volume still
// mounted from an earlier sign-in keeps its working session whatever a failed
// attempt met.
// Windows are reached only through uiPostEvent.
#include "client/engine/Engine.h"
#include "platform/ThreadSafety.h"

#include "client/settings/Settings.h"
#include "client/settings/SignInValidation.h"
#include "client/settings/StrictNumber.h"
#include "client/engine/UiEvents.h"
#include "client/settings/Database.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>

#include <boost/lexical_cast.hpp>

namespace {

Poco::Logger& engineLog() { return Poco::Logger::get("pxwendrix"); }

std::string field(const Quovan::Record& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

// The activity line of a refused sign-in, with the reason.
std::string authErrorActivity(const std::string& message) {
  return Quovan::fillText(PX_TR("Error Authenticating with server with message : %s"), {message});
}

}  // namespace

bool Pexoria::setupServerConnections(std::string& message) {
  _authenticated = false;
  _blockedAtSignIn = false;
  _wipeOrderedAtSignIn = false;
  _db->setConfigValue("config", Quovan::RMC_CLIENT_DISP_NAME, _productName);
  // A CA file or client certificate put beside the program (or changed)
  // since the TLS set-up was made counts from this sign-in on.
  Quovan::QuovanConnector::refreshSSL();

  // A row counts whatever its value, an empty one included.
  if (!_db->doesConfigExist("config", Quovan::URL_KEY) || !_db->doesConfigExist("config", Quovan::PROFILE_KEY)) {
    insertActivityMessage(PX_TR("Missing credentials. Cannot continue "), Quovan::ACTIVITY_TYPE_DEFAULT);
    engineLog().error("setupServerConnections Missing credentials. Corrupted DB?");
    return false;
  }

  Quovan::RecordList merged = Quovan::Util::getAllSettings(false);
  if (merged.empty() || !merged[0]) {
    {
      Platform::MutexLock lock(_sessionMutex);
      _settings = merged;
    }
    engineLog().error("setupServerConnections : Server configuration setting data is empty!");
    return false;
  }
  // The fresh merge is ours alone until it is published below, so record 0
  // may still be edited here.
  Quovan::Record& settings = *merged[0];
  const std::string url = field(settings, Quovan::URL_KEY);
  const std::string profile = field(settings, Quovan::PROFILE_KEY);

  const std::string proxyKeys[] = {Quovan::HTTP_PROXY_HOST, Quovan::HTTP_PROXY_PORT, Quovan::HTTP_PROXY_USER,
                                   Quovan::HTTP_PROXY_PASSWORD};
  auto dropProxy = [&settings, &proxyKeys]() {
    for (const auto& key : proxyKeys) settings.erase(key);
  };
  auto enabled = settings.find(Quovan::HTTP_PROXY_ENABLED);
  if (enabled != settings.end() && enabled->second == "0") dropProxy();

  // A proxy that is set must have a port the connection can use; anything
  // else is a configuration error, said in words: the sign-in goes neither
  // without the proxy nor to another port (the proxy may be the only way
  // out, or a rule that traffic takes it).
  const std::string proxyHost = field(settings, Quovan::HTTP_PROXY_HOST);
  const std::string proxyPort = field(settings, Quovan::HTTP_PROXY_PORT);
  if (!proxyHost.empty() || !proxyPort.empty()) {
    int64_t port = 0;
    if (!Quovan::Util::parseStrictInt64(proxyPort, port) || proxyPort[0] == '+' || port < 1 || port > 65535) {
      message = Quovan::ProxySettingException(Quovan::fillText(Quovan::PROXY_PORT_WORDS, {proxyPort})).displayText();
      engineLog().error("setupServerConnections : " + message + "; nothing is sent");
      insertActivityMessage(authErrorActivity(message), Quovan::ACTIVITY_TYPE_DEFAULT);
      return false;
    }
  }

  // Said only for a proxy that is used: one with a server's name.
  bool allProxyKeys = true;
  for (const auto& key : proxyKeys) allProxyKeys = allProxyKeys && settings.count(key) != 0;
  if (allProxyKeys && !field(settings, Quovan::HTTP_PROXY_HOST).empty()) {
    engineLog().information(" Using Proxy server [" + field(settings, Quovan::HTTP_PROXY_HOST) + "] Port [" +
                            field(settings, Quovan::HTTP_PROXY_PORT) + "] User [" +
                            field(settings, Quovan::HTTP_PROXY_USER) + "] to connect ");
  }

  int loginMode = 0;
  auto mode = settings.find(Quovan::LOGINMODE_KEY);
  if (mode != settings.end()) {
    try {
      loginMode = boost::lexical_cast<int>(mode->second);
    } catch (const boost::bad_lexical_cast&) {
      engineLog().error(" Unable to read login mode key!");
      return false;
    }
  }

  // An address the sign-in window would refuse (another scheme than http or
  // https, an account in it, a bad port) is refused in the window's words,
  // wherever it came from (config.xml, the administrator's defaults, the
  // database): nothing is sent to it.
  if (auto refusal = checkServerAddress(url)) {
    message = refusal->message + refusal->detail;
    engineLog().error("setupServerConnections : the server address " + url + " is refused: " + message);
    insertActivityMessage(authErrorActivity(message), Quovan::ACTIVITY_TYPE_DEFAULT);
    return false;
  }

  // A stored password that cannot be read would go out as an empty one and
  // come back as a refusal that blames the server or the credentials: it is
  // said as what it is, and nothing is sent.
  if (loginMode == 0 && field(settings, Quovan::PASSWORD_KEY).empty() && Quovan::Util::storedPasswordUnreadable(_db)) {
    message = PX_TR("The stored password cannot be read. Please sign in again with your password");
    engineLog().error("setupServerConnections : the stored password cannot be decrypted");
    insertActivityMessage(authErrorActivity(message), Quovan::ACTIVITY_TYPE_DEFAULT);
    return false;
  }

  // The new connection object is this sign-in's own until it succeeds; an
  // earlier pending sign-in (waiting for a code) is given up. The current
  // session stays in force meanwhile.
  auto conn = std::make_shared<Quovan::QuovanConnector>(merged, true, _productName);
  conn->setDownloadCap(_maxDownloadSize.load());
  startPendingSignIn(PendingSignIn{conn, merged, url, profile});

  if (loginMode == 0) {
    doLoginFlow(message);
  } else if (loginMode == 1) {
    if (!field(settings, Quovan::DEV_AUTH_CODE_KEY).empty()) {
      doLoginFlow(message);
    } else {
      doDeviceAuthFlow(message);
    }
  }
  return _authenticated;
}

void Pexoria::doLoginFlow(std::string& message) {
  engineLog().debug("doLoginFlow");
  std::shared_ptr<Quovan::QuovanConnector> conn = signInConnector();
  if (!conn) {
    engineLog().error("doLoginFlow : No connection to sign in with");
    return;
  }
  if (conn->Authenticate(true)) {
    postAuthFlow(message);
    return;
  }
  if (conn->is2FARequired()) {
    engineLog().information("doLoginFlow: 2FA Code required to proceed");
    uiPostEvent(SHOW_2FA_DIALOG, "", 1);
  } else if (conn->isDevAuthSessionTimeout()) {
    engineLog().information("doLoginFlow: Auth timed out. User relogin in browser required to proceed");
    std::string text = conn->getLastError();
    if (text.empty()) text = PX_TR("Authentication timed out. User relogin in browser required to proceed");
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    uiPostEvent(SHOW_DEV_SESSION_TIMEOUT_DIALOG, "", 1);
  } else if (conn->isDevAuthInvalidCode()) {
    engineLog().information("doLoginFlow: Auth code is invalid. Device reauthorization required");
    std::string text = conn->getLastError();
    if (text.empty()) text = PX_TR("Authentication code is invalid. Device re-authorization required");
    // A box, seen also without a notification service or with notifications
    // muted, and the notification.
    uiPostEvent(SHOW_NOTIFICATION, text, 1);
    uiPostEvent(SHOW_MESSAGE, text, 1);
    uiPostEvent(SHOW_SETTINGS_DIALOG, "", 1);
  } else {
    engineLog().error("doLoginFlow : Error authenticating with Pexoria server!");
    message = conn->getLastError();
    _authenticated = false;
    insertActivityMessage(authErrorActivity(message), Quovan::ACTIVITY_TYPE_DEFAULT);
  }
}

void Pexoria::doDeviceAuthFlow(std::string& message) {
  std::shared_ptr<Quovan::QuovanConnector> conn = signInConnector();
  if (!conn) {
    engineLog().error("doDeviceAuthFlow : No connection to sign in with");
    return;
  }
  if (conn->requestDeviceAccess()) {
    engineLog().information("doDeviceAuthFlow Device Authorization succeeded ");
    _authenticated = false;
    message = conn->getLastError();
    if (message.empty()) message = PX_TR("Authentication code is required to complete this process");
    engineLog().information("doDeviceAuthFlow: Dev auth Code required to proceed");
    uiPostEvent(SHOW_DEV_AUTH_DIALOG, message, 1);
  } else {
    engineLog().error("doDeviceAuthFlow :Error authenticating with  server!");
    message = conn->getLastError();
    if (message.empty()) message = PX_TR("Unable to authenticate with server");
    uiPostEvent(SHOW_NOTIFICATION, message, 1);
    _authenticated = false;
    insertActivityMessage(authErrorActivity(message), Quovan::ACTIVITY_TYPE_DEFAULT);
  }
}

bool Pexoria::do2FA(const std::string& code, std::string& message) {
  engineLog().debug("do2FA");
  _authenticated = false;
  _blockedAtSignIn = false;
  _wipeOrderedAtSignIn = false;
  // The code completes the sign-in that asked for it, on the same object,
  // and only while that sign-in is in progress and waits for it: the session
  // in force or a sign-in that replaced it has no token to send it with.
  std::shared_ptr<Quovan::QuovanConnector> conn = pendingSignIn().connector;
  if (!conn || !conn->is2FARequired()) {
    message = PX_TR("No sign-in is waiting for a security code. Please sign in again");
    engineLog().error("do2FA : " + message);
    return false;
  }
  if (conn->do2FAVerification(code)) {
    engineLog().information("do2FA 2FA Authentication succeed");
    postAuthFlow(message);
    return _authenticated;
  }
  message = conn->getLastError();
  engineLog().error("do2FA Failed authenticating with server : " + message);
  return false;
}

bool Pexoria::is2FARequired() {
  // Only a sign-in in progress waits for a code, and only until its code
  // was accepted (whatever the checks after it found).
  std::shared_ptr<Quovan::QuovanConnector> conn = pendingSignIn().connector;
  return conn && conn->is2FARequired();
}

bool Pexoria::isDevAuthCodeRequired() {
  std::shared_ptr<Quovan::QuovanConnector> conn = signInConnector();
  return conn && conn->isDevAuthCodeRequired();
}

bool Pexoria::isSessionTimedOut() {
  std::shared_ptr<Quovan::QuovanConnector> conn = signInConnector();
  return conn && conn->isDevAuthSessionTimeout();
}
