// HTTPS with the TLS material made at test time: the generated CA is trusted,
// the untrusted CA and a wrong host name are refused, a client certificate
// reaches the server, and a server that requires one refuses a client
// without it.
#include <gtest/gtest.h>

#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>

#include "HttpClient.h"
#include "connector/Constants.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"

using namespace PxTest;

namespace {

// Makes HTTPS calls to test servers that use generated certificates and checks which handshakes go
// through. clientContext fixes the CA the client trusts and, optionally, the certificate it
// presents; statusOver sends the status call with that context. A refusal reaches the test as a
// Poco exception, while the server's record shows what arrived in the accepted calls.
Poco::Net::Context::Ptr clientContext(const std::string& ca, const std::string& certFile = "",
                                      const std::string& keyFile = "") {
    Poco::Net::initializeSSL();
    // Poco takes the key file before the certificate file, the reverse of this function's own
    // parameters.
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, keyFile, certFile, ca,
                                  Poco::Net::Context::VERIFY_STRICT, 9, false);
}

HttpReply statusOver(const std::string& base, Poco::Net::Context::Ptr ctx) {
    HttpCall c;
    c.url = base + Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND;
    c.context = ctx;
    return httpCall(c);
}

}  // namespace

TEST(TestServerTls, GeneratedCaIsTrustedOthersAreNot) {
    TlsMaterial tls;
    TestServer server(TestServerOptions::withTls(tls));
    ASSERT_FALSE(server.httpsUrl().empty());

    HttpReply r = statusOver(server.httpsUrl(), clientContext(tls.caCert));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND).listener, "https");

    // Any Poco::Exception would satisfy this check; the call that succeeded above on the same
    // server leaves the trusted CA as the one difference.
    EXPECT_THROW(statusOver(server.httpsUrl(), clientContext(tls.untrustedCaCert)), Poco::Exception);
}

TEST(TestServerTls, WrongHostNameIsRefusedAndClientCertificateArrives) {
    TlsMaterial tls;
    TestServerOptions wrong;
    wrong.certFile = tls.wrongHostCert;
    wrong.keyFile = tls.wrongHostKey;
    TestServer wrongHost(wrong);
    // The client trusts the same CA as in the accepted calls; what differs is the certificate the
    // server shows.
    EXPECT_THROW(statusOver(wrongHost.httpsUrl(), clientContext(tls.caCert)), Poco::Exception);

    TestServerOptions withClientCa = TestServerOptions::withTls(tls);
    // requireClientCert keeps its default here; the next test sets it.
    withClientCa.clientCaFile = tls.caCert;
    TestServer server(withClientCa);
    EXPECT_EQ(statusOver(server.httpsUrl(), clientContext(tls.caCert, tls.clientCert, tls.clientKey)).status, 200);
    EXPECT_NE(server.lastRequest().clientCert.find("Px Test Client"), std::string::npos);
}

TEST(TestServerTls, RequiredClientCertificate) {
    TlsMaterial tls;
    TestServerOptions options = TestServerOptions::withTls(tls);
    options.clientCaFile = tls.caCert;
    options.requireClientCert = true;
    TestServer server(options);
    EXPECT_THROW(statusOver(server.httpsUrl(), clientContext(tls.caCert)), Poco::Exception);
    // Must come before the accepted call below, which adds a request to the record.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(statusOver(server.httpsUrl(), clientContext(tls.caCert, tls.clientCert, tls.clientKey)).status, 200);
    EXPECT_NE(server.lastRequest().clientCert.find("Px Test Client"), std::string::npos);
}
