/*
 * Builds a small set of certificates and keys by running openssl in a temp folder, then publishes
 * their paths in the object's string fields. The constructor writes one config file, then hands
 * batches of argument lists to runAll, which runs a batch in parallel and returns once it is done.
 * Batches run in sequence because later ones read files that earlier ones wrote. A failed command
 * ends construction with an exception.
 */
#include "support/TlsMaterial.h"

#include "support/RunTool.h"

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

namespace PxTest {

namespace {

// The *_ext sections are picked by name through -extensions. The placeholder CN is replaced by
// -subj in each req call, and prompt = no keeps openssl from asking for the name.
const char* CONFIG =
    "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = placeholder\n"
    "[ca_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\n"
    "[server_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nauthorityKeyIdentifier=keyid\n"
    "[wronghost_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:wrong.host.invalid\nauthorityKeyIdentifier=keyid\n"
    "[client_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=clientAuth\nauthorityKeyIdentifier=keyid\n";

// One certificate and its new key per openssl run; the CA signs when named.
std::vector<std::string> certArgs(const std::string& dir, const std::string& name, const std::string& cn,
                                  const std::string& extensions, const std::string& ca) {
    // With name "server" and ca "ca" this writes server.key and server.pem, signed with ca.pem and
    // ca.key. -nodes leaves the new key unencrypted, so openssl asks for no passphrase.
    std::vector<std::string> a = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
                                  "-days", "2", "-config", dir + "/openssl.cnf", "-extensions", extensions,
                                  "-subj", "/CN=" + cn};
    // Without -CA, req -x509 signs the certificate with its own new key, which is how both CAs and
    // "selfsigned" come about.
    if (!ca.empty()) a.insert(a.end(), {"-CA", dir + "/" + ca + ".pem", "-CAkey", dir + "/" + ca + ".key"});
    return a;
}

// Runs the openssl commands side by side (each bounded, support/RunTool.h)
// and waits for all of them.
void runAll(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::future<std::pair<int, std::string>>> running;
    for (const auto& args : commands) {
        running.push_back(std::async(std::launch::async, [args] {
            std::vector<std::string> line{"openssl"};
            line.insert(line.end(), args.begin(), args.end());
            std::string output;
            const int rc = runTool(line, &output);
            return std::make_pair(rc, output);
        }));
    }
    std::string failed;
    // Results are collected in command order and the error is thrown only after the loop, so the
    // message names the first failed command of the list, even if a later one failed sooner.
    for (std::size_t i = 0; i < running.size(); ++i) {
        const auto [rc, output] = running[i].get();
        if (rc != 0 && failed.empty()) {
            failed = "openssl failed (" + std::to_string(rc) + "):";
            for (const auto& a : commands[i]) failed += " " + a;
            failed += "\n" + output;
        }
    }
    if (!failed.empty()) throw std::runtime_error(failed);
}

}  // namespace

TlsMaterial::TlsMaterial() : m_dir("pxtls") {
    const std::string d = m_dir.path();
    writeWholeFile(d + "/openssl.cnf", CONFIG);
    // Both CAs must be complete before the next batch signs with them. Commands within one batch
    // may not read each other's output.
    runAll({certArgs(d, "ca", "Px Test CA", "ca_ext", ""), certArgs(d, "otherca", "Px Untrusted CA", "ca_ext", "")});
    runAll({certArgs(d, "server", "127.0.0.1", "server_ext", "ca"),
            certArgs(d, "untrusted", "127.0.0.1", "server_ext", "otherca"),
            certArgs(d, "wronghost", "wrong.host.invalid", "wronghost_ext", "ca"),
            certArgs(d, "client", "Px Test Client", "client_ext", "ca"),
            certArgs(d, "selfsigned", "127.0.0.1", "server_ext", "")});
    // The server's key once more, in a certificate whose validity ended a day
    // ago; and the client key encrypted with a passphrase.
    runAll({{"req", "-new", "-key", d + "/server.key", "-out", d + "/server.csr", "-config", d + "/openssl.cnf",
             "-subj", "/CN=127.0.0.1"},
            {"pkey", "-in", d + "/client.key", "-aes256", "-passout", "pass:" + clientKeyPassphrase, "-out",
             d + "/client-encrypted.key"}});
    // A separate batch, since it needs server.csr from the one before. -days -1 puts the end of
    // validity before the present. x509 takes its extensions from -extfile.
    runAll({{"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-days", "-1",
             "-extfile", d + "/openssl.cnf", "-extensions", "server_ext", "-out", d + "/expired.pem"}});

    caCert = d + "/ca.pem";
    caKey = d + "/ca.key";
    serverCert = d + "/server.pem";
    serverKey = d + "/server.key";
    untrustedCaCert = d + "/otherca.pem";
    untrustedServerCert = d + "/untrusted.pem";
    untrustedServerKey = d + "/untrusted.key";
    wrongHostCert = d + "/wronghost.pem";
    wrongHostKey = d + "/wronghost.key";
    clientCert = d + "/client.pem";
    clientKey = d + "/client.key";
    clientCombined = d + "/client-combined.pem";
    writeWholeFile(clientCombined, readWholeFile(clientCert) + readWholeFile(clientKey));
    // Has no key field of its own: pair it with serverKey.
    expiredServerCert = d + "/expired.pem";
    selfSignedServerCert = d + "/selfsigned.pem";
    selfSignedServerKey = d + "/selfsigned.key";
    clientEncryptedCombined = d + "/client-encrypted-combined.pem";
    writeWholeFile(clientEncryptedCombined, readWholeFile(clientCert) + readWholeFile(d + "/client-encrypted.key"));
}

}  // namespace PxTest
