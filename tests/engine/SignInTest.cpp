// The sign-in flows against the test server: password, device code, device
// access request, second factor, expired device session, and the events the
// engine raises for each.
#include "EngineServer.h"

#include "client/settings/Rows.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/LogCapture.h"
#include "support/TestProxy.h"

#include <functional>

namespace {

class SignInTest : public EngineServerTest {};

TEST_F(SignInTest, PasswordSignInCompletes) {
  standardUser();
  std::string message = "untouched";
  ASSERT_TRUE(signIn(message));
  EXPECT_EQ("untouched", message);
  EXPECT_TRUE(m_engine->isAuthenticated());
  EXPECT_EQ("anna", m_engine->getProfile());
  EXPECT_EQ(m_server->url(), m_engine->getURL());
  EXPECT_FALSE(m_engine->getServerStatus().empty());

  // The user is told once the drive is mounted (the shell), not here.
  const std::string loggedIn = "Logged into " + m_server->url() + " (anna)";
  EXPECT_TRUE(m_sink->events().empty());
  EXPECT_EQ((std::vector<std::string>{loggedIn, "Authentication succeeded"}), activityTexts(*m_engine));
  EXPECT_EQ("Wendrix", stored(Quovan::RMC_CLIENT_DISP_NAME));

  // The client status went to the server with the command fetch.
  const PxTest::Fields status = m_server->lastClientStatus();
  EXPECT_EQ("0", status.at("remote_client_status"));
  EXPECT_EQ(0u, status.at("remote_client_status_message").find("Single File Cache Limit*30 MB,"));
  EXPECT_EQ(stored(Quovan::RMC_CLIENT_ID), status.at("remote_client_id"));
}

TEST_F(SignInTest, WrongPasswordLeavesTheServerText) {
  m_server->addProfile("anna", "pw");
  storeCredentials("anna", "wrong");
  std::string message;
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ("Invalid username or password", message);
  EXPECT_FALSE(m_engine->is2FARequired());
  EXPECT_FALSE(m_engine->isDevAuthCodeRequired());
  EXPECT_FALSE(m_engine->isSessionTimedOut());
  EXPECT_TRUE(m_sink->events().empty());
  EXPECT_TRUE(hasActivity("Error Authenticating with server with message : Invalid username or password"));
}

TEST_F(SignInTest, DeviceCodeSignIn) {
  m_server->addProfile("anna", "pw", {{"devicecode", "DC-42"}});
  storeCredentials("anna", "", "1", "DC-42");
  ASSERT_TRUE(signIn());
  // The device code went in place of a password.
  const auto login = m_server->lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND);
  EXPECT_FALSE(login.hasFormValue("password"));
}

TEST_F(SignInTest, RefusedDeviceCodeRaisesTheSignInWindow) {
  m_server->addProfile("anna", "pw", {{"devicecode", "DC-42"}});
  storeCredentials("anna", "", "1", "DC-41");
  std::string message = "untouched";
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ("untouched", message);
  EXPECT_TRUE(m_engine->isDevAuthCodeRequired());
  // A notification and a box (seen also without a notification service or
  // with notifications muted), then the sign-in window.
  const auto events = m_sink->events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(SHOW_NOTIFICATION, events[0].type);
  // The server's text when it sends one, else the client's own.
  EXPECT_EQ("Authentication code is invalid. Device re-authorization required", events[0].text);
  EXPECT_EQ(SHOW_MESSAGE, events[1].type);
  EXPECT_EQ(events[0].text, events[1].text);
  EXPECT_EQ(SHOW_SETTINGS_DIALOG, events[2].type);
}

TEST_F(SignInTest, ExpiredDeviceSessionRaisesItsDialog) {
  m_server->addProfile("anna", "pw", {{"devicecode", "DC-42"}, {"devicecodeexpired", "1"}});
  storeCredentials("anna", "", "1", "DC-42");
  std::string message = "untouched";
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ("untouched", message);
  EXPECT_TRUE(m_engine->isSessionTimedOut());
  EXPECT_FALSE(m_engine->isAuthenticated());
  const auto events = m_sink->events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(SHOW_NOTIFICATION, events[0].type);
  EXPECT_EQ("Authentication timed out. User relogin in browser required to proceed", events[0].text);
  EXPECT_EQ(SHOW_DEV_SESSION_TIMEOUT_DIALOG, events[1].type);
  EXPECT_EQ("", events[1].text);
}

TEST_F(SignInTest, DeviceAccessRequestResults) {
  struct Case {
    std::string answer;
    uiEventType event;
    std::string text;
    bool activity;
  };
  const std::vector<Case> cases = {
      {"1", SHOW_DEV_AUTH_DIALOG, "Device access requested. Approve it and enter the authorization code", false},
      {"2", SHOW_DEV_AUTH_DIALOG, "Device access requested. An administrator must approve it first", false},
      {"0", SHOW_NOTIFICATION, "Device access refused", true},
  };
  m_server->addProfile("anna", "pw");
  storeCredentials("anna", "", "1", "");
  for (const auto& c : cases) {
    SCOPED_TRACE("answer " + c.answer);
    m_server->setProfileField("anna", "deviceaccess", c.answer);
    m_sink->clear();
    std::string message;
    EXPECT_FALSE(signIn(message));
    EXPECT_EQ(c.text, message);
    const auto events = m_sink->events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.event, events[0].type);
    EXPECT_EQ(c.text, events[0].text);
    EXPECT_EQ(c.activity, hasActivity("Error Authenticating with server with message : " + c.text));
    EXPECT_FALSE(m_engine->is2FARequired());
    EXPECT_FALSE(m_engine->isSessionTimedOut());
  }
  EXPECT_EQ(3u, m_server->deviceRequests().size());
}

TEST_F(SignInTest, SecondFactorWrongThenRightCode) {
  standardUser({{"twofa", "123456"}});
  std::string message = "untouched";
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ("untouched", message);
  EXPECT_TRUE(m_engine->is2FARequired());
  ASSERT_EQ(1u, m_sink->events().size());
  EXPECT_EQ(SHOW_2FA_DIALOG, m_sink->events()[0].type);
  const auto connection = m_engine->signInConnector();

  EXPECT_FALSE(m_engine->do2FA("000000", message));
  EXPECT_EQ("Invalid security code", message);
  EXPECT_FALSE(hasActivity("Error Authenticating with server with message : Invalid security code"));
  EXPECT_EQ(connection, m_engine->signInConnector());

  EXPECT_TRUE(m_engine->do2FA("123456", message));
  EXPECT_TRUE(m_engine->isAuthenticated());
  EXPECT_TRUE(hasActivity("Authentication succeeded"));

  // A new sign-in that the server again holds for a second factor starts
  // from false and forgets the completed one.
  m_sink->clear();
  EXPECT_FALSE(signIn(message));
  EXPECT_FALSE(m_engine->isAuthenticated());
  EXPECT_EQ((std::vector<uiEventType>{SHOW_2FA_DIALOG}), m_sink->types());
  EXPECT_NE(connection, m_engine->signInConnector());
}

// A code the server accepted ends the wait for a code, also when the checks
// after it refuse the sign-in (the status call fails once, a block command
// is queued): no sign-in waits for a code, and a code given then is not
// sent with the spent token.
TEST_F(SignInTest, AnAcceptedCodeEndsTheWaitWhateverFollowsIt) {
  standardUser({{"twofa", "123456"}});
  const struct {
    const char* what;
    std::function<void()> arm;
  } cases[] = {
      {"status answered 500 once",
       [this] {
         m_server->injectFault(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND, PxTest::ServerFault::httpStatus(500).times(1));
       }},
      {"a block command queued", [this] { m_server->queueRmc("10002"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_server->clearFaults();
    m_server->clearRmc();
    std::string message;
    EXPECT_FALSE(signIn(message));
    ASSERT_TRUE(m_engine->is2FARequired());
    c.arm();
    EXPECT_FALSE(m_engine->do2FA("123456", message));
    EXPECT_FALSE(m_engine->is2FARequired());
    const std::size_t sent = m_server->requests(Quovan::QUOVAN_2FALOGIN_COMMAND).size();
    EXPECT_FALSE(m_engine->do2FA("123456", message));
    EXPECT_EQ("No sign-in is waiting for a security code. Please sign in again", message);
    EXPECT_EQ(sent, m_server->requests(Quovan::QUOVAN_2FALOGIN_COMMAND).size());
    EXPECT_FALSE(m_engine->isAuthenticated());
  }
}

// A sign-in that fails (a wrong password, an unreachable address) leaves the
// session in force as it was: its connection object, address, profile and
// server status, and calls on it still work. The next successful sign-in
// replaces it.
TEST_F(SignInTest, FailedSignInKeepsTheCurrentSession) {
  standardUser();
  m_server->putFile("/anna/a.txt", "a");
  ASSERT_TRUE(signIn());
  const auto current = m_engine->connector();
  const std::string url = m_engine->getURL();
  for (const auto& attempt : std::vector<std::pair<std::string, std::string>>{
           {"wrong", ""}, {"pw", "http://127.0.0.1:1"}}) {
    SCOPED_TRACE(attempt.first + " " + attempt.second);
    storeCredentials("anna", attempt.first, "0", "", attempt.second);
    std::string message;
    EXPECT_FALSE(signIn(message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(current, m_engine->connector());
    EXPECT_EQ(url, m_engine->getURL());
    EXPECT_EQ("anna", m_engine->getProfile());
    EXPECT_FALSE(m_engine->getServerStatus().empty());
    Quovan::RecordPtr info;
    EXPECT_TRUE(m_engine->connector()->getFileInfo("/anna/a.txt", info));
  }
  storeCredentials("anna", "pw");
  ASSERT_TRUE(signIn());
  EXPECT_NE(current, m_engine->connector());
  EXPECT_EQ(m_engine->signInConnector(), m_engine->connector());
}

// A proxy that refuses the credentials it is given is named in what the user
// is told, by the password sign-in as by the device-access request ("Request
// Access"), never a bare "Unable to authenticate".
TEST_F(SignInTest, ARefusingProxyIsToldInItsOwnWordsOnEverySignInPath) {
  m_server->addProfile("anna", "pw");
  PxTest::TestProxy proxy("proxy user", "right");
  const struct {
    const char* name;
    const char* password;
    const char* loginMode;
  } paths[] = {{"password", "pw", "0"}, {"device access request", "", "1"}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    storeCredentials("anna", path.password, path.loginMode, "");
    auto db = openDb();
    db->setConfigValue("config", Quovan::HTTP_PROXY_ENABLED, "1");
    db->setConfigValue("config", Quovan::HTTP_PROXY_HOST, proxy.host());
    db->setConfigValue("config", Quovan::HTTP_PROXY_PORT, std::to_string(proxy.port()));
    db->setConfigValue("config", Quovan::HTTP_PROXY_USER, "proxy user");
    db->setConfigValue("config", Quovan::HTTP_PROXY_PASSWORD, "wrong");
    db.reset();
    m_sink->clear();
    proxy.clearRequests();
    std::string message;
    EXPECT_FALSE(signIn(message));
    EXPECT_NE(std::string::npos, message.find("The proxy refused the connection: the proxy " + proxy.host() + ":" +
                                              std::to_string(proxy.port()) + " "))
        << message;
    EXPECT_NE(std::string::npos, message.find("(407 Proxy Authentication Required)")) << message;
    EXPECT_TRUE(hasActivity("Error Authenticating with server with message : " + message)) << message;
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(407, proxy.requests()[0].status);
  }
  EXPECT_TRUE(m_server->requests().empty()) << "nothing reached the server";
}

// The log names a proxy only when one is used: a proxy switched on with
// nothing filled in gives no "Using Proxy server [] ..." line.
TEST_F(SignInTest, TheLogNamesAProxyOnlyWhenOneIsUsed) {
  standardUser();
  PxTest::TestProxy proxy;
  const struct {
    std::string host, port;
    bool named;
  } rows[] = {{"", "", false}, {proxy.host(), std::to_string(proxy.port()), true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    auto db = openDb();
    db->setConfigValue("config", Quovan::HTTP_PROXY_ENABLED, "1");
    db->setConfigValue("config", Quovan::HTTP_PROXY_HOST, row.host);
    db->setConfigValue("config", Quovan::HTTP_PROXY_PORT, row.port);
    db->setConfigValue("config", Quovan::HTTP_PROXY_USER, "");
    db->setConfigValue("config", Quovan::HTTP_PROXY_PASSWORD, "");
    db.reset();
    PxTest::LogCapture log("pxwendrix");
    ASSERT_TRUE(signIn());
    EXPECT_EQ(row.named, log.contains("Using Proxy server [" + row.host + "] Port [" + row.port + "]")) << log.all();
    EXPECT_FALSE(log.contains("Using Proxy server []")) << log.all();
  }
}

TEST_F(SignInTest, DisabledProxyNeverReachesTheConnection) {
  standardUser();
  auto db = openDb();
  db->setConfigValue("config", Quovan::HTTP_PROXY_ENABLED, "0");
  db->setConfigValue("config", Quovan::HTTP_PROXY_HOST, "127.0.0.1");
  db->setConfigValue("config", Quovan::HTTP_PROXY_PORT, "1");
  ASSERT_TRUE(signIn());
  EXPECT_FALSE(m_engine->connector()->hasSetting(Quovan::HTTP_PROXY_HOST));
  EXPECT_EQ("127.0.0.1", stored(Quovan::HTTP_PROXY_HOST));
}

}  // namespace

// An address the sign-in window refuses is refused in its words wherever it
// comes from (here config.xml, which wins over the stored one), and nothing
// is sent.
TEST_F(SignInTest, AServerAddressTheWindowRefusesIsRefusedInItsWords) {
  standardUser();
  const std::string hostPort = m_server->url().substr(m_server->url().find("://") + 3);
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"ftp://" + hostPort, "Invalid Server URL specified! URL must be of the form http://xyz or https://xyz"},
      {"file:///etc/passwd", "Invalid Server URL specified! URL must be of the form http://xyz or https://xyz"},
      {"http://anna:pw@" + hostPort,
       "Invalid Server URL specified! Enter the account and password in their own fields, not in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    writeConfig({{Quovan::URL_KEY, c.url}});
    m_server->clearRequests();
    std::string message;
    EXPECT_FALSE(signIn(message));
    EXPECT_EQ(c.message, message);
    EXPECT_TRUE(m_server->requests().empty());
    EXPECT_TRUE(hasActivity("Error Authenticating with server with message : " + c.message));
  }
  writeConfig({});
  EXPECT_TRUE(signIn());
}

// A stored password that cannot be read back (its row damaged, or the
// per-save value it was encrypted with gone) is said as that, asking for a
// new sign-in; nothing goes to the server, whose refusal would blame the
// credentials or the server.
TEST_F(SignInTest, UnreadableStoredPasswordAsksToSignInAgainAndSendsNothing) {
  namespace Rows = Quovan::Util::SettingsRows;
  struct Case {
    const char* name;
    const char* row;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"cipher text not Base64", Rows::PASSWORD_ROW, "%%% not a cipher text %%%"},
      {"cipher text cut short of a block", Rows::PASSWORD_ROW, "QUJD"},
      {"per-save value gone", Rows::SEED_ROW, ""},
  };
  m_server->addProfile("anna", "pw");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeCredentials("anna", "pw");
    ASSERT_TRUE(openDb()->setConfigValue(Rows::SECTION, c.row, c.value));
    m_server->clearRequests();
    std::string message;
    EXPECT_FALSE(signIn(message));
    EXPECT_NE(std::string::npos, message.find("stored password cannot be read")) << message;
    EXPECT_NE(std::string::npos, message.find("sign in again")) << message;
    EXPECT_TRUE(m_server->requests().empty());
    EXPECT_TRUE(hasActivity("Error Authenticating with server with message : " + message));
  }
  // Stored again, it reads and signs in.
  storeCredentials("anna", "pw");
  EXPECT_TRUE(signIn());
}
