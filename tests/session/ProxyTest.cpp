// The HTTP proxy of the settings, against the project's loopback proxy: with
// and without Basic credentials, the presence of the keys as the switch, the
// port read from its leading digits, and HTTPS through a CONNECT tunnel.
#include "SessionFixture.h"
#include "support/TempEnv.h"
#include "support/TestProxy.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"
#include "support/Eventually.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Stopwatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <utility>
#include <vector>

using Quovan::QuovanConnector;
using Quovan::RecordList;
using namespace SessionTest;

namespace {

std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << user << ":" << password;
    encoder.close();
    return "Basic " + out.str();
}

}  // namespace

TEST(Proxy, WithoutCredentials) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    PxTest::TestProxy proxy;
    const std::string port = std::to_string(proxy.port());

    // Port text with trailing letters: its leading digits count.
    auto c = connectorFor(server.url(), {{"httpproxyhost", proxy.host()}, {"httpproxyport", port + "x"},
                                         {"httpproxyuser", "bob"}, {"httpproxypassword", ""}});
    ASSERT_TRUE(c->Authenticate(true));
    RecordList status;
    ASSERT_TRUE(c->getServerStatus(status, true));

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, server.url() + Quovan::QUOVAN_LOGINGUEST_COMMAND);
    EXPECT_EQ(seen[1].target, server.url() + Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND);
    // A user with an empty password sends no credentials.
    EXPECT_FALSE(seen[0].hasHeader("Proxy-Authorization")) << seen[0].header("Proxy-Authorization");
    // The server got the requests through the proxy, with the session cookie.
    EXPECT_TRUE(server.lastRequest(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND).hasHeader("Cookie"));

    // Host without port: no proxy at all.
    proxy.clearRequests();
    auto direct = connectorFor(server.url(), {{"httpproxyhost", proxy.host()}});
    ASSERT_TRUE(direct->Authenticate(true));
    EXPECT_TRUE(proxy.requests().empty());
    // Empty host: direct as well.
    auto empty = connectorFor(server.url(), {{"httpproxyhost", ""}, {"httpproxyport", port}});
    ASSERT_TRUE(empty->Authenticate(true));
    EXPECT_TRUE(proxy.requests().empty());
}

// A proxy named with a port no connection can go to is refused in words:
// nothing goes out, neither to another port of the proxy (99999 once went to
// 34463) nor around the proxy straight to the server.
TEST(Proxy, APortNoConnectionCanGoToIsRefusedInWords) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    PxTest::TestProxy proxy;
    const std::vector<std::string> ports = {"99999", "-1", "0", "", std::to_string(65536 + proxy.port())};
    for (const std::string& port : ports) {
        SCOPED_TRACE("port [" + port + "]");
        proxy.clearRequests();
        server.clearRequests();
        auto c = connectorFor(server.url(), {{"httpproxyhost", proxy.host()}, {"httpproxyport", port}});
        EXPECT_FALSE(c->Authenticate(true));
        EXPECT_EQ(c->getLastError(), "The proxy setting cannot be used: the proxy port " + port +
                                         " is not a number from 1 to 65535");
        EXPECT_TRUE(proxy.requests().empty());
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(Proxy, WithCredentials) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    PxTest::TestProxy proxy("proxy user", "pa:ss&w");
    const std::string port = std::to_string(proxy.port());

    auto c = connectorFor(server.url(), {{"httpproxyhost", proxy.host()}, {"httpproxyport", port},
                                         {"httpproxyuser", "proxy user"}, {"httpproxypassword", "pa:ss&w"}});
    ASSERT_TRUE(c->Authenticate(true));
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header("Proxy-Authorization"), basic("proxy user", "pa:ss&w"));

    // Without the credentials the proxy refuses, and the sign-in fails cleanly.
    auto refused = connectorFor(server.url(), {{"httpproxyhost", proxy.host()}, {"httpproxyport", port}});
    EXPECT_FALSE(refused->Authenticate(true));
    EXPECT_FALSE(refused->isAuthenticated());
    EXPECT_EQ(server.requests(Quovan::QUOVAN_LOGINGUEST_COMMAND).size(), 1u);
}

TEST(Proxy, HttpsThroughATunnelIsStillVerified) {
    PxTest::TlsMaterial tls;
    PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
    server.addProfile("alice", "s3cret pass");
    PxTest::TestProxy proxy;
    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
    QuovanConnector::initSSL("TLSV1_2_CLIENT_USE", "VERIFY_STRICT", "", folder.path());

    auto c = connectorFor(server.httpsUrl(),
                          {{"httpproxyhost", proxy.host()}, {"httpproxyport", std::to_string(proxy.port())}});
    ASSERT_TRUE(c->Authenticate(true));
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND).listener, "https");
}

// A proxy that will not open the tunnel to the server (here: not a loopback
// target) is told as the proxy's refusal, named by host and port, with its
// answer.
TEST(Proxy, ATunnelTheProxyRefusesNamesTheProxyAndItsAnswer) {
    PxTest::TestProxy proxy;
    PxTest::TempDir folder;
    QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path());
    auto c = connectorFor("https://192.0.2.1",
                          {{"httpproxyhost", proxy.host()}, {"httpproxyport", std::to_string(proxy.port())}});
    EXPECT_FALSE(c->Authenticate(true));
    EXPECT_THAT(c->getLastError(),
                ::testing::StartsWith("The proxy refused the connection: the proxy " + proxy.host() + ":" +
                                      std::to_string(proxy.port()) + " did not open the way to the server (403"));
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
}

// A proxy that refuses its credentials (407) is told as the proxy's refusal
// at once, over HTTP (where its answer stands in place of the server's) as
// over HTTPS (where it answers the tunnel's CONNECT); the server never sees
// the request.
TEST(Proxy, RefusedProxyCredentialsAreToldInWords) {
    PxTest::TlsMaterial tls;
    PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
    server.addProfile("alice", "s3cret pass");
    PxTest::TestProxy proxy("proxy user", "right");
    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
    QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path());

    const struct {
        const char* password;
        const char* words;
    } passwords[] = {
        {"wrong", "did not accept the proxy user name and password (407 Proxy Authentication Required); check them "
                  "in the proxy settings"},
        // An empty password sends no credentials at all.
        {"", "asks for a user name and password and none is set (407 Proxy Authentication Required)"},
    };
    for (const bool https : {false, true}) {
        for (const auto& row : passwords) {
            SCOPED_TRACE(std::string(https ? "https, " : "http, ") + "password \"" + row.password + "\"");
            proxy.clearRequests();
            // The sign-in's own deadline (20 s), not the tests' short ones.
            QuovanConnector c(settingsFor(https ? server.httpsUrl() : server.url(),
                                          {{"httpproxyhost", proxy.host()},
                                           {"httpproxyport", std::to_string(proxy.port())},
                                           {"httpproxyuser", "proxy user"},
                                           {"httpproxypassword", row.password}}),
                              true, "Wendrix");
            Poco::Stopwatch watch;
            watch.start();
            // Every sign-in call: the password, the device-access request
            // and the second factor.
            const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
                {"password", [&] { return c.Authenticate(true); }},
                {"device access", [&] { return c.requestDeviceAccess(); }},
                {"second factor", [&] { return c.do2FAVerification("123456"); }},
            };
            for (const auto& call : calls) {
                SCOPED_TRACE(call.first);
                proxy.clearRequests();
                EXPECT_FALSE(call.second());
                EXPECT_LT(watch.elapsedSeconds(), PxTest::hangBoundSeconds(10));
                EXPECT_FALSE(c.isBadLogin());
                const std::string told = c.getLastError();  // (taken once: reading it clears it)
                EXPECT_THAT(told,
                            ::testing::StartsWith("The proxy refused the connection: the proxy " + proxy.host() + ":" +
                                                  std::to_string(proxy.port()) + " "));
                EXPECT_THAT(told, ::testing::HasSubstr(row.words));
                const auto seen = proxy.requests();
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].method, https ? "CONNECT" : "POST");
                EXPECT_EQ(seen[0].status, 407);
            }
        }
    }
    EXPECT_TRUE(server.requests().empty());
}
