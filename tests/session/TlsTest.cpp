// The process-wide TLS set-up against the test server's HTTPS listener:
// trusted and untrusted authorities, a wrong host name, verification off,
// missing files and a failed set-up.
#include "SessionFixture.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"

#include <gtest/gtest.h>

using Quovan::QuovanConnector;
using namespace SessionTest;

namespace {

// One shared set of certificates per test program run (openssl is slow-ish).
const PxTest::TlsMaterial& material() {
    static PxTest::TlsMaterial tls;
    return tls;
}

PxTest::TestServerOptions serving(const std::string& cert, const std::string& key) {
    PxTest::TestServerOptions o = PxTest::TestServerOptions::withTls(material());
    o.certFile = cert;
    o.keyFile = key;
    return o;
}

// Signs in over HTTPS; true when the TLS handshake and the sign-in succeed.
bool signInOverTls(PxTest::TestServer& server) {
    server.addProfile("alice", "s3cret pass");
    auto c = connectorFor(server.httpsUrl());
    return c->Authenticate(true) && c->isAuthenticated();
}

}  // namespace

TEST(Tls, VerificationTable) {
    const auto& tls = material();
    PxTest::TestServer trusted(serving(tls.serverCert, tls.serverKey));
    PxTest::TestServer untrusted(serving(tls.untrustedServerCert, tls.untrustedServerKey));
    PxTest::TestServer wrongHost(serving(tls.wrongHostCert, tls.wrongHostKey));
    const struct {
        const char* name;
        PxTest::TestServer& server;
        bool caFile;  // put the trusted CA into clientca.pem
        const char* level;
        const char* verify;
        bool ok;
    } table[] = {
        {"trusted CA", trusted, true, "TLSV1_CLIENT_USE", "VERIFY_STRICT", true},
        {"trusted CA, TLS 1.2 minimum", trusted, true, "TLSV1_2_CLIENT_USE", "", true},
        {"lower-case level is the default", trusted, true, "tlsv1_2_client_use", "x", true},
        {"untrusted CA", untrusted, true, "", "VERIFY_STRICT", false},
        {"wrong host name", wrongHost, true, "", "VERIFY_STRICT", false},
        {"relaxed is still strict", untrusted, true, "", "VERIFY_RELAXED",
         false},
        {"verification off", untrusted, true, "", "VERIFY_NONE", true},
        {"verification off, wrong host", wrongHost, true, "", "VERIFY_NONE", true},
        {"no clientca.pem: system authorities only", trusted, false, "", "VERIFY_STRICT",
         false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        PxTest::TempDir folder;
        if (row.caFile) PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
        ASSERT_NO_THROW(QuovanConnector::initSSL(row.level, row.verify, "", folder.path()));
        EXPECT_EQ(signInOverTls(row.server), row.ok);
    }
}

TEST(Tls, FailedSetUpLeavesAStrictContext) {
    const auto& tls = material();
    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), "not a certificate\n");
    EXPECT_ANY_THROW(QuovanConnector::initSSL("", "VERIFY_NONE", "", folder.path()));
    // Verification was asked off, but the set-up failed: nothing unverified
    // gets through.
    PxTest::TestServer untrusted(serving(tls.untrustedServerCert, tls.untrustedServerKey));
    EXPECT_FALSE(signInOverTls(untrusted));
}

TEST(Tls, WithoutSetUpHttpsIsVerified) {
    // No initSSL in this process run before: the built-in strict context.
    const auto& tls = material();
    PxTest::TestServer untrusted(serving(tls.untrustedServerCert, tls.untrustedServerKey));
    EXPECT_FALSE(signInOverTls(untrusted));
}

TEST(Tls, ClientCertificateIsLoadedWhenPresent) {
    const auto& tls = material();
    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
    PxTest::writeWholeFile(folder.file("clientcert.pem"), PxTest::readWholeFile(tls.clientCombined));
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
    PxTest::TestServerOptions options = PxTest::TestServerOptions::withTls(tls);
    options.clientCaFile = tls.caCert;  // the server asks for a client certificate
    PxTest::TestServer server(options);
    EXPECT_TRUE(signInOverTls(server));
    EXPECT_FALSE(server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND).clientCert.empty());
}
