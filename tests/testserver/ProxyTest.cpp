// The loopback forward proxy: forwarding plain requests, tunnelling HTTPS,
// and Basic credentials (407 when missing or wrong).
#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Stopwatch.h>

#include "HttpClient.h"
#include "connector/Constants.h"
#include "support/TestProxy.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"

using namespace PxTest;

namespace {

// Sends the same status call through a loopback proxy in three ways (plain, tunnelled and with
// credentials) and compares the client's result with what the proxy and the server recorded.
// statusCall builds the shared request with the proxy's port set; a test adds a TLS context or
// credentials before httpCall sends it. The proxy's record tells how a request travelled and the
// server's whether it arrived, so the records are read after the calls and indexed in the order
// the calls were made.
HttpCall statusCall(const std::string& base, int proxyPort) {
    HttpCall c;
    c.url = base + Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND;
    c.proxyPort = proxyPort;
    return c;
}

}  // namespace

TEST(TestServerProxy, ForwardsPlainRequestsAndTunnelsHttps) {
    TlsMaterial tls;
    TestServer server(TestServerOptions::withTls(tls));
    TestProxy proxy;

    EXPECT_EQ(httpCall(statusCall(server.url(), proxy.port())).status, 200);

    Poco::Net::initializeSSL();
    HttpCall secure = statusCall(server.httpsUrl(), proxy.port());
    // The final false leaves the default CAs out, so under VERIFY_STRICT the handshake passes only
    // if the server's certificate chains to tls.caCert.
    secure.context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", tls.caCert,
                                            Poco::Net::Context::VERIFY_STRICT, 9, false);
    EXPECT_EQ(httpCall(secure).status, 200);

    auto seen = proxy.requests();
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].note, "forwarded to 127.0.0.1:" + std::to_string(server.port("http")));
    EXPECT_EQ(seen[1].method, "CONNECT");
    EXPECT_EQ(seen[1].note, "tunnel to 127.0.0.1:" + std::to_string(server.port("https")));
    // Both reached the server, the second over TLS.
    auto atServer = server.requests(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND);
    ASSERT_EQ(atServer.size(), 2u);
    EXPECT_EQ(atServer[1].listener, "https");
    // Poco may send this header to the proxy even with no credentials set; its absence here shows
    // that the forwarded request went on without it.
    EXPECT_FALSE(atServer[0].hasHeader("Proxy-Authorization"));
}

TEST(TestServerProxy, BasicCredentials) {
    TestServer server;
    // Basic joins user and password with a colon, so "user:pa:ss" gives this pair back only when
    // split at the first colon.
    TestProxy proxy("user", "pa:ss");
    struct Case {
        std::string user, password;
        int status;
    } cases[] = {{"", "", 407}, {"user", "wrong", 407}, {"other", "pa:ss", 407}, {"user", "pa:ss", 200}};
    for (const auto& c : cases) {
        HttpCall call = statusCall(server.url(), proxy.port());
        call.proxyUser = c.user;
        call.proxyPassword = c.password;
        HttpReply r = httpCall(call);
        EXPECT_EQ(r.status, c.status) << c.user << ":" << c.password;
        if (c.status == 407) {
            EXPECT_EQ(r.header("Proxy-Authenticate"), "Basic realm=\"pxproxy\"");
        }
    }
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 4u);
    // (Poco sends "Basic Og==", empty credentials, even when none were set.)
    EXPECT_NE(seen[0].header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(seen[3].header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");
    // Of the four calls only the last may pass; the three answered with 407 must leave no trace at
    // the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TestServerProxy, ConnectWithoutTheCredentialsGets407AtOnce) {
    TlsMaterial tls;
    TestServer server(TestServerOptions::withTls(tls));
    TestProxy proxy("user", "pa:ss");
    Poco::Net::initializeSSL();
    for (const char* password : {"wrong", ""}) {
        HttpCall secure = statusCall(server.httpsUrl(), proxy.port());
        secure.proxyUser = "user";
        secure.proxyPassword = password;
        secure.timeoutSeconds = 15;
        secure.context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", tls.caCert,
                                                Poco::Net::Context::VERIFY_STRICT, 9, false);
        Poco::Stopwatch watch;
        watch.start();
        // The tunnel is refused: the client sees the proxy's answer, not a time-out.
        EXPECT_THROW(httpCall(secure), Poco::Net::HTTPException) << password;
        // elapsedSeconds counts whole seconds: 9.9 s reads as 9.
        EXPECT_LT(watch.elapsedSeconds(), PxTest::hangBoundSeconds(10)) << password;
    }
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "CONNECT");
        EXPECT_EQ(request.status, 407);
    }
    // A refused CONNECT opens no tunnel, so no request can have reached the server.
    EXPECT_TRUE(server.requests().empty());
}
