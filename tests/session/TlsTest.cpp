// The process-wide TLS set-up against the test server's HTTPS listener:
// trusted and untrusted authorities, a wrong host name, verification off,
// missing files, whatever else stands at the files' names, a failed set-up, a
// client key with a passphrase or without its certificate, the server name
// sent, and the words of each certificate failure.
#include "SessionFixture.h"
#include "connector/TlsContext.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"

#include <Poco/Net/NetException.h>
#include <Poco/Stopwatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

using Quovan::QuovanConnector;
using namespace SessionTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// The system's trust store (as OpenSSL finds it) holds the untrusted test CA,
// standing in for an authority every machine trusts but "clientca.pem" does not.
TEST(Tls, FailedSetUpMakesNoHttpsConnectionAndSaysWhy) {
    const auto& tls = material();
    PxTest::ScopedEnv systemStore("SSL_CERT_FILE", tls.untrustedCaCert.c_str());
    PxTest::TestServer server(serving(tls.untrustedServerCert, tls.untrustedServerKey));
    server.addProfile("alice", "s3cret pass");
    const std::string ca = PxTest::readWholeFile(tls.caCert);
    const std::string encrypted = PxTest::readWholeFile(tls.clientEncryptedCombined);

    // Control: without "clientca.pem" the system store is used, and it
    // trusts this server.
    {
        PxTest::TempDir folder;
        ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
        ASSERT_TRUE(connectorFor(server.httpsUrl())->Authenticate(true));
        server.clearRequests();
    }

    const struct {
        const char* name;
        const char* ca;    // clientca.pem (nullptr: none)
        const char* cert;  // clientcert.pem (nullptr: none)
        std::string passphrase;
        std::vector<std::string> reason;
    } table[] = {
        {"junk CA file", "not a certificate\n", nullptr, "", {"clientca.pem", "holds no certificate"}},
        {"empty CA file", "", nullptr, "", {"clientca.pem", "holds no certificate"}},
        {"encrypted key, no passphrase", ca.c_str(), encrypted.c_str(), "",
         {"clientcert.pem", "is encrypted and no passphrase is set", "sslkeypassphrase"}},
        {"encrypted key, wrong passphrase", ca.c_str(), encrypted.c_str(), "not it",
         {"clientcert.pem", "does not open the private key"}},
        {"encrypted key, no passphrase, no CA file", nullptr, encrypted.c_str(), "",
         {"clientcert.pem", "no passphrase is set"}},
        {"certificate file without a certificate", ca.c_str(), "-----BEGIN CERTIFICATE-----\nAAAA\n", "",
         {"clientcert.pem", "holds no certificate"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        PxTest::TempDir folder;
        if (row.ca) PxTest::writeWholeFile(folder.file("clientca.pem"), row.ca);
        if (row.cert) PxTest::writeWholeFile(folder.file("clientcert.pem"), row.cert);
        std::string thrown;
        try {
            QuovanConnector::initSSL("", "VERIFY_STRICT", row.passphrase, folder.path());
        } catch (const Quovan::TlsSetUpException& e) {
            thrown = e.displayText();
        }
        for (const auto& words : row.reason) EXPECT_THAT(thrown, HasSubstr(words));

        // Every sign-in fails at once with the same words, for the user.
        auto password = connectorFor(server.httpsUrl());
        EXPECT_FALSE(password->Authenticate(true));
        const std::string told = password->getLastError();
        EXPECT_THAT(told, StartsWith("TLS set-up failed: "));
        for (const auto& words : row.reason) EXPECT_THAT(told, HasSubstr(words));
        auto device = connectorFor(server.httpsUrl(), {{Quovan::LOGINMODE_KEY, "1"}});
        EXPECT_FALSE(device->requestDeviceAccess());
        EXPECT_EQ(device->getLastError(), told);
        EXPECT_TRUE(server.requests().empty());
    }

    // A set-up that works again lifts the refusal.
    PxTest::TempDir folder;
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
    EXPECT_TRUE(connectorFor(server.httpsUrl())->Authenticate(true));
}

TEST(Tls, EncryptedClientKeyOpensWithItsPassphrase) {
    const auto& tls = material();
    PxTest::TestServerOptions options = PxTest::TestServerOptions::withTls(tls);
    options.clientCaFile = tls.caCert;
    options.requireClientCert = true;
    PxTest::TestServer server(options);
    server.addProfile("alice", "s3cret pass");

    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
    // Without a client certificate this server refuses the handshake.
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
    EXPECT_FALSE(connectorFor(server.httpsUrl())->Authenticate(true));

    PxTest::writeWholeFile(folder.file("clientcert.pem"), PxTest::readWholeFile(tls.clientEncryptedCombined));
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", tls.clientKeyPassphrase, folder.path()));
    auto c = connectorFor(server.httpsUrl());
    EXPECT_TRUE(c->Authenticate(true)) << c->getLastError();
    EXPECT_THAT(server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND).clientCert, HasSubstr("Px Test Client"));
}

TEST(Tls, CertificateFailuresSayWhich) {
    const auto& tls = material();
    const struct {
        const char* name;
        std::string cert, key;
        bool caFile;
        std::vector<std::string> words;  // the explanation, then the library's text
    } table[] = {
        {"not from the CA file", tls.untrustedServerCert, tls.untrustedServerKey, true,
         {"The server's certificate is not trusted: it is not issued by the CA file ", "clientca.pem",
          "SSL Exception: ", "certificate verify failed"}},
        {"not from the system's authorities", tls.untrustedServerCert, tls.untrustedServerKey, false,
         {"is not trusted: it is not issued by the system's trusted authorities", "certificate verify failed"}},
        {"self-signed", tls.selfSignedServerCert, tls.selfSignedServerKey, true,
         {"is not trusted", "(self-signed certificate)", "certificate verify failed"}},
        {"expired", tls.expiredServerCert, tls.serverKey, true,
         {"The server's certificate has expired or is not yet valid: it is valid from ", "(certificate has expired)",
          "certificate verify failed"}},
        {"another name", tls.wrongHostCert, tls.wrongHostKey, true,
         {"The server's certificate was issued for another name: expected 127.0.0.1, the certificate names "
          "wrong.host.invalid.",
          "Unacceptable certificate from 127.0.0.1"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        PxTest::TestServer server(serving(row.cert, row.key));
        server.addProfile("alice", "s3cret pass");
        PxTest::TempDir folder;
        if (row.caFile) PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
        ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
        auto c = connectorFor(server.httpsUrl());
        EXPECT_FALSE(c->Authenticate(true));
        const std::string told = c->getLastError();
        std::size_t at = 0;
        for (const auto& words : row.words) {
            const std::size_t found = told.find(words, at);
            EXPECT_NE(found, std::string::npos) << "\"" << words << "\" in order in: " << told;
            if (found != std::string::npos) at = found + words.size();
        }
        EXPECT_TRUE(server.requests().empty());
    }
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

// Whatever stands at the CA file's name is the only trust, also when the
// system's store would trust the server: anything but a readable file of
// certificates (a link to one counts) fails the set-up with the file's full
// path and the reason, the user is told at the sign-in, and no request reaches
// the server.
TEST(Tls, WhateverStandsAtTheCaFileNameIsTheOnlyTrust) {
    const auto& tls = material();
    PxTest::ScopedEnv systemStore("SSL_CERT_FILE", tls.untrustedCaCert.c_str());
    PxTest::TestServer server(serving(tls.untrustedServerCert, tls.untrustedServerKey));
    server.addProfile("alice", "s3cret pass");
    const struct {
        const char* name;
        std::function<void(const std::string& at, const PxTest::TempDir& folder)> plant;
        const char* reason;  // nullptr: the set-up works and the server is reached
    } table[] = {
        {"dangling link",
         [](const std::string& at, const PxTest::TempDir& folder) {
             ASSERT_EQ(0, ::symlink(folder.file("managed-ca.pem").c_str(), at.c_str()));
         },
         "is a symbolic link to nothing"},
        {"folder", [](const std::string& at, const PxTest::TempDir&) { ASSERT_EQ(0, ::mkdir(at.c_str(), 0700)); },
         "is a folder"},
        {"pipe", [](const std::string& at, const PxTest::TempDir&) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); },
         "is a pipe"},
        {"good file",
         [&](const std::string& at, const PxTest::TempDir&) {
             PxTest::writeWholeFile(at, PxTest::readWholeFile(tls.untrustedCaCert));
         },
         nullptr},
        {"link to a good file",
         [&](const std::string& at, const PxTest::TempDir& folder) {
             PxTest::writeWholeFile(folder.file("managed-ca.pem"), PxTest::readWholeFile(tls.untrustedCaCert));
             ASSERT_EQ(0, ::symlink(folder.file("managed-ca.pem").c_str(), at.c_str()));
         },
         nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        PxTest::TempDir folder;
        const std::string caFile = folder.file("clientca.pem");
        row.plant(caFile, folder);
        std::string thrown;
        try {
            QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path());
        } catch (const Quovan::TlsSetUpException& e) {
            thrown = e.displayText();
        }
        auto c = connectorFor(server.httpsUrl());
        const bool signedIn = c->Authenticate(true);
        if (!row.reason) {
            EXPECT_EQ(thrown, "");
            EXPECT_TRUE(signedIn) << c->getLastError();
            EXPECT_FALSE(server.requests().empty());
            continue;
        }
        EXPECT_THAT(thrown, HasSubstr("the CA file " + caFile + " " + row.reason));
        EXPECT_FALSE(signedIn);
        EXPECT_THAT(c->getLastError(), StartsWith("TLS set-up failed: the CA file " + caFile + " " + row.reason));
        EXPECT_TRUE(server.requests().empty());
    }
}

// A client certificate is presented only with its own key from the same
// file: a certificate alone (its key kept elsewhere), the key of another
// certificate or a link to nothing fails the set-up naming the file, before
// any request.
TEST(Tls, ClientCertificateNeedsItsOwnKey) {
    const auto& tls = material();
    PxTest::TestServerOptions options = PxTest::TestServerOptions::withTls(tls);
    options.clientCaFile = tls.caCert;
    options.requireClientCert = true;
    PxTest::TestServer server(options);
    server.addProfile("alice", "s3cret pass");
    const std::string cert = PxTest::readWholeFile(tls.clientCert);
    const struct {
        const char* name;
        std::string content;  // of clientcert.pem; empty: a link to nothing
        const char* reason;
    } table[] = {
        {"certificate only, key in a file of its own", cert, "holds no private key"},
        {"the key of another certificate", cert + PxTest::readWholeFile(tls.serverKey),
         "does not belong to its certificate"},
        {"dangling link", "", "is a symbolic link to nothing"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        PxTest::TempDir folder;
        PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
        const std::string certFile = folder.file("clientcert.pem");
        if (row.content.empty()) {
            ASSERT_EQ(0, ::symlink(folder.file("gone.pem").c_str(), certFile.c_str()));
        } else {
            PxTest::writeWholeFile(certFile, row.content);
            PxTest::writeWholeFile(folder.file("clientkey.pem"), PxTest::readWholeFile(tls.clientKey));
        }
        std::string thrown;
        try {
            QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path());
        } catch (const Quovan::TlsSetUpException& e) {
            thrown = e.displayText();
        }
        EXPECT_THAT(thrown, HasSubstr("the client certificate " + certFile + " " + row.reason));
        auto c = connectorFor(server.httpsUrl());
        EXPECT_FALSE(c->Authenticate(true));
        EXPECT_THAT(c->getLastError(), HasSubstr(certFile));
        EXPECT_TRUE(server.requests().empty());
    }
}

// The server name indication carries host names only: none for an IP
// address, the name for a host name.
TEST(Tls, ServerNameIsSentForHostNamesOnly) {
    const auto& tls = material();
    PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
    server.addProfile("alice", "s3cret pass");
    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));

    const std::string byAddress = server.httpsUrl();
    ASSERT_THAT(byAddress, StartsWith("https://127.0.0.1:"));
    std::string byName = byAddress;
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");
    for (const auto& [url, sent] : {std::pair<std::string, std::string>{byAddress, ""}, {byName, "localhost"}}) {
        SCOPED_TRACE(url);
        auto c = connectorFor(url);
        EXPECT_TRUE(c->Authenticate(true)) << c->getLastError();
        EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND).serverName, sent);
    }
}

// Handshakes the server refuses are told in words: a server that requires a
// client certificate when none is set up (with TLS 1.3 its refusal comes
// after the handshake, at the first read) names the file it goes in; a
// server that speaks only TLS 1.0 or 1.1 says so. A server that asks for a
// certificate without requiring one still takes a client without it.
TEST(Tls, RefusedHandshakesAreToldInWords) {
    const auto& tls = material();
    PxTest::TempDir folder;
    PxTest::writeWholeFile(folder.file("clientca.pem"), PxTest::readWholeFile(tls.caCert));
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
    const std::string certificateWords =
        "The server requires a client certificate and none is set up: put the certificate, followed by its private "
        "key, in the file " + folder.file("clientcert.pem") + "; the next sign-in uses it.";
    const std::string versionWords =
        "The server offers only an older TLS version than TLS 1.2, the oldest this client accepts";
    const auto server = [&](bool asks, bool required, const char* maxTls) {
        PxTest::TestServerOptions o = PxTest::TestServerOptions::withTls(tls);
        if (asks) o.clientCaFile = tls.caCert;
        o.requireClientCert = required;
        o.maxTls = maxTls;
        return o;
    };
    const struct {
        const char* name;
        PxTest::TestServerOptions options;
        std::string words;  // empty: signed in
    } table[] = {
        {"client certificate required", server(true, true, ""), certificateWords},
        {"client certificate asked for, not required", server(true, false, ""), ""},
        {"TLS 1.1 only", server(false, false, "1.1"), versionWords},
        {"TLS 1.0 only", server(false, false, "1.0"), versionWords},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        PxTest::TestServer s(row.options);
        s.addProfile("alice", "s3cret pass");
        auto c = connectorFor(s.httpsUrl());
        const bool signedIn = c->Authenticate(true);
        if (row.words.empty()) {
            EXPECT_TRUE(signedIn) << c->getLastError();
            continue;
        }
        EXPECT_FALSE(signedIn);
        EXPECT_THAT(c->getLastError(), StartsWith(row.words));
        EXPECT_TRUE(s.requests().empty());
    }
}

// The same words from the library's own texts of the refusals that other
// servers send as alerts: one that refuses every version offered, and one
// whose TLS 1.3 refusal of a missing certificate arrives as its alert.
TEST(Tls, RefusalAlertsAreToldInWords) {
    PxTest::TempDir folder;
    ASSERT_NO_THROW(QuovanConnector::initSSL("TLSV1_3_CLIENT_USE", "VERIFY_STRICT", "", folder.path()));
    const struct {
        const char* library;
        std::string words;
    } table[] = {
        {"error:0A00042E:SSL routines::tlsv1 alert protocol version",
         "The server offers only an older TLS version than TLS 1.3, the oldest this client accepts"},
        {"error:0A000102:SSL routines::unsupported protocol",
         "The server offers only an older TLS version than TLS 1.3"},
        {"error:0A00045C:SSL routines::tlsv13 alert certificate required",
         "The server requires a client certificate and none is set up: put the certificate, followed by its "
         "private key, in the file " + folder.file("clientcert.pem")},
        {"error:0A000086:SSL routines::certificate verify failed", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.library);
        Quovan::Tls::beginHandshake("files.example.org");
        const std::string told = Quovan::Tls::explainFailure(Poco::Net::SSLException(row.library));
        if (row.words.empty())
            EXPECT_EQ(told, "");
        else
            EXPECT_THAT(told, StartsWith(row.words));
    }
    // A connection closed by the server is no refusal of a certificate
    // unless the server asked for one.
    Quovan::Tls::beginHandshake("files.example.org");
    EXPECT_EQ(Quovan::Tls::explainFailure(Poco::Net::NoMessageException()), "");
    Quovan::Tls::beginHandshake("files.example.org");
    EXPECT_EQ(Quovan::Tls::explainFailure(Poco::IOException("Broken pipe")), "");
    ASSERT_NO_THROW(QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()));
}
