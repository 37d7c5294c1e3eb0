// A signed-in connection object against a fresh test server, with a profile
// folder on the server and a temp folder for local files. Shared by the file
// call tests.
#pragma once

#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace PxFilesTest {

inline const std::string PROFILE = "alice";
inline const std::string PASSWORD = "alice-secret";

inline std::unique_ptr<Quovan::QuovanConnector> signedIn(const std::string& url,
                                                          const std::string& profile = PROFILE,
                                                          const std::string& password = PASSWORD) {
  Quovan::RecordList settings{std::make_shared<Quovan::Record>(
      Quovan::Record{{Quovan::URL_KEY, url}, {Quovan::PROFILE_KEY, profile}, {Quovan::PASSWORD_KEY, password}})};
  auto conn = std::make_unique<Quovan::QuovanConnector>(settings, false, "Wendrix");
  EXPECT_TRUE(conn->Authenticate()) << conn->getLastError();
  return conn;
}

inline std::unique_ptr<Quovan::QuovanConnector> notSignedIn(const std::string& url) {
  Quovan::RecordList settings{std::make_shared<Quovan::Record>(Quovan::Record{{Quovan::URL_KEY, url}})};
  return std::make_unique<Quovan::QuovanConnector>(settings, false, "Wendrix");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.addProfile(PROFILE, PASSWORD);
    server.makeFolder("/" + PROFILE);
    conn = signedIn(server.url());
  }

  // The Cookie header that carries the session the server set at sign-in.
  std::string cookieHeader() const {
    std::string header;
    for (const auto& c : conn->getCookies()) header += (header.empty() ? "" : "; ") + c.getName() + "=" + c.getValue();
    return header;
  }

  std::string local(const std::string& name) const { return tmp.file(name); }

  PxTest::TempEnv env;
  PxTest::TestServer server;
  PxTest::TempDir tmp;
  std::unique_ptr<Quovan::QuovanConnector> conn;
};

// Trusts the authority `caCert` alone, as the client's CA file in `folder`.
inline void trustOnly(const std::string& caCert, const PxTest::TempDir& folder) {
  PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(caCert));
  Quovan::QuovanConnector::initSSL("", "", "", folder.path());
}

// The TLS material a secure server is made with; a base of SecureServer so
// that it is made before the server and outlives it.
struct SecureServerMaterial {
  PxTest::TlsMaterial tls;
};

// A second test server that speaks HTTPS with fresh TLS material, holding
// the profile and its folder, and the client set to trust its authority alone
// (a process-wide setting: the last one made wins).
// `keepAliveMs` > 0: idle kept connections close after this long.
struct SecureServer : SecureServerMaterial, PxTest::TestServer {
  explicit SecureServer(int keepAliveMs = 0) : PxTest::TestServer(options(tls, keepAliveMs)) {
    addProfile(PROFILE, PASSWORD);
    makeFolder("/" + PROFILE);
    trustOnly(tls.caCert, folder);
  }
  PxTest::TempDir folder;  // the client's CA file

 private:
  static PxTest::TestServerOptions options(const PxTest::TlsMaterial& tls, int keepAliveMs) {
    PxTest::TestServerOptions o = PxTest::TestServerOptions::withTls(tls);
    o.keepAliveMs = keepAliveMs;
    return o;
  }
};

}  // namespace PxFilesTest
