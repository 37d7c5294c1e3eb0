/*
 * Pairs a test server with an engine and hands credentials to that engine through its own settings
 * call. The base environment is set up before both, because the engine reads its files from the
 * folders made there. Storing credentials does not sign in; that is a separate step.
 */
#include "EngineServer.h"

#include "connector/Constants.h"

#include <algorithm>

void EngineServerTest::SetUp() {
  EngineEnv::SetUp();
  m_server = std::make_unique<PxTest::TestServer>();
  m_engine = std::make_unique<Pexoria>();
}

void EngineServerTest::TearDown() {
  // The engine goes first, while the server and the event sink it may still use exist.
  m_engine.reset();
  m_server.reset();
  EngineEnv::TearDown();
}

void EngineServerTest::storeCredentials(const std::string& profile, const std::string& password,
                                        const std::string& loginMode, const std::string& deviceCode,
                                        const std::string& url) {
  // An empty url stands for this test's own server, whose address is known only at run time.
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = url.empty() ? m_server->url() : url;
  (*record)[Quovan::PROFILE_KEY] = profile;
  (*record)[Quovan::PASSWORD_KEY] = password;
  (*record)[Quovan::LOGINMODE_KEY] = loginMode;
  (*record)[Quovan::DEV_AUTH_CODE_KEY] = deviceCode;
  Quovan::RecordList list{record};
  m_engine->setServerSettings(list);
}

void EngineServerTest::standardUser(const PxTest::Fields& extra) {
  m_server->addProfile("anna", "pw", extra);
  storeCredentials("anna", "pw");
}

bool EngineServerTest::signIn(std::string& message) { return m_engine->setupServerConnections(message); }

bool EngineServerTest::hasActivity(const std::string& text) {
  const auto texts = activityTexts(*m_engine);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}
