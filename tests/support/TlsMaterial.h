// TLS material made at test time with the `openssl` command (EC P-256 keys,
// valid two days), in a temp folder that lives as long as the object:
//   caCert/caKey                 the trusted CA
//   serverCert/serverKey         127.0.0.1 and localhost (subjectAltName
//                                IP:127.0.0.1, DNS:localhost), signed by the CA
//   untrustedCaCert              a second CA nobody trusts
//   untrustedServerCert/Key      127.0.0.1/localhost, signed by the second CA
//   wrongHostCert/Key            signed by the trusted CA for another host name
//   clientCert/clientKey         a client certificate signed by the trusted CA;
//   clientCombined               the client certificate followed by its key
//   clientEncryptedCombined      the same with the key encrypted under
//                                clientKeyPassphrase
//   expiredServerCert            like serverCert (same key), validity ended a
//                                day ago
//   selfSignedServerCert/Key     127.0.0.1/localhost, signed by itself
//
//   PxTest::TlsMaterial tls;
//   PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
#pragma once

#include <string>
#include <vector>

#include "support/TempEnv.h"

namespace PxTest {

class TlsMaterial {
public:
    TlsMaterial();  // throws std::runtime_error when openssl fails

    const std::string& dir() const { return m_dir.path(); }
    std::string caCert, caKey;
    std::string serverCert, serverKey;
    std::string untrustedCaCert;
    std::string untrustedServerCert, untrustedServerKey;
    std::string wrongHostCert, wrongHostKey;
    std::string clientCert, clientKey, clientCombined;
    const std::string clientKeyPassphrase = "pass phrase: 7&9";
    std::string clientEncryptedCombined;
    std::string expiredServerCert;
    std::string selfSignedServerCert, selfSignedServerKey;

private:
    TempDir m_dir;
};

}  // namespace PxTest
