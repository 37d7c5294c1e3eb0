// An engine in a hermetic environment with a test server of its own, and the
// helpers to store credentials the way the sign-in window does.
#pragma once

#include "EngineEnv.h"

#include "support/TestServer.h"

#include <memory>
#include <string>

class EngineServerTest : public EngineEnv {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Stores url, profile and password (login mode 0) or device code (mode 1)
  // through the engine, as the sign-in window does.
  void storeCredentials(const std::string& profile, const std::string& password, const std::string& loginMode = "0",
                        const std::string& deviceCode = "", const std::string& url = "");
  // Adds profile "anna"/"pw" to the server and stores it.
  void standardUser(const PxTest::Fields& extra = {});
  bool signIn(std::string& message);
  bool signIn() {
    std::string message;
    return signIn(message);
  }
  bool hasActivity(const std::string& text);

  std::unique_ptr<PxTest::TestServer> m_server;
  std::unique_ptr<Pexoria> m_engine;
};
