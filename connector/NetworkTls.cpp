// The process-wide TLS client set-up.
//
// One client context serves every HTTPS session. The protocol level text
// names the lowest TLS version accepted; the connection always negotiates the
// highest version both sides speak. A missing client certificate is the
// normal case and is simply not loaded; without a CA file of our own the
// system's trusted authorities are used. Verification is strict unless the
// setting says exactly "VERIFY_NONE". When the set-up fails, a strict default
// context stays in force, so HTTPS never silently stops verifying.
//
// Lock order: g_contextMutex is a leaf lock (nothing else is taken under it).
#include "connector/Network.h"
#include "connector/TlsContext.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace Quovan {

// Hands the configured passphrase of the client key to the TLS library.
class QuovanConnectorClientPrivateKeyResponseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    explicit QuovanConnectorClientPrivateKeyResponseHandler(std::string passphrase)
        : Poco::Net::PrivateKeyPassphraseHandler(false), m_passphrase(std::move(passphrase)) {}
    ~QuovanConnectorClientPrivateKeyResponseHandler() override = default;
    void onPrivateKeyRequested(const void*, std::string& privateKey) override { privateKey = m_passphrase; }

private:
    std::string m_passphrase;
};

// A certificate that failed verification stays refused.
class QuovanConnectorCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    QuovanConnectorCertificateHandler() : Poco::Net::InvalidCertificateHandler(false) {}
    ~QuovanConnectorCertificateHandler() override = default;
    void onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert) override {
        errorCert.setIgnoreError(false);
    }
};

namespace {

const char* const CIPHER_LIST = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
const int VERIFICATION_DEPTH = 9;

std::mutex g_contextMutex;
Poco::Net::Context::Ptr g_context;  // guarded by g_contextMutex

Poco::Net::Context::Ptr makeStrictDefault() {
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = VERIFICATION_DEPTH;
    params.loadDefaultCAs = true;
    params.cipherList = CIPHER_LIST;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    return context;
}

// The level names are minimum versions, floored at TLS 1.2: the shell's default
// level names TLS 1.0, which no current TLS library will still speak, and a
// client that offered it would only fail later and less clearly.
Poco::Net::Context::Protocols minimumProtocol(const std::string& level) {
    if (level == "TLSV1_2_CLIENT_USE") return Poco::Net::Context::PROTO_TLSV1_2;
    if (level == "TLSV1_3_CLIENT_USE") return Poco::Net::Context::PROTO_TLSV1_3;
    return Poco::Net::Context::PROTO_TLSV1_2;
}

std::string inFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    Poco::Path path(folder);
    path.makeDirectory();
    path.setFileName(name);
    return path.toString();
}

bool fileExists(const std::string& path) {
    try {
        Poco::File file(path);
        return file.exists() && file.isFile();
    } catch (...) {
        return false;
    }
}

bool holdsPrivateKey(const std::string& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("PRIVATE KEY-----") != std::string::npos;
    } catch (...) {
        return false;
    }
}

}  // namespace

namespace Tls {

Poco::Net::Context::Ptr clientContext() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    if (!g_context) {
        Poco::Net::initializeSSL();
        g_context = makeStrictDefault();
    }
    return g_context;
}

}  // namespace Tls

void QuovanConnector::initSSL(const std::string& level, const std::string& verify,
                              const std::string& keyPassphrase, const std::string& folder) {
    Poco::Net::initializeSSL();
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler =
        new QuovanConnectorClientPrivateKeyResponseHandler(keyPassphrase);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler =
        new QuovanConnectorCertificateHandler();

    Poco::Net::Context::Params params;
    const std::string certFile = inFolder(folder, "clientcert.pem");
    const std::string caFile = inFolder(folder, "clientca.pem");
    if (fileExists(certFile)) {
        params.certificateFile = certFile;
        // The certificate file may carry its key; without the key the
        // certificate could never be presented.
        if (holdsPrivateKey(certFile)) params.privateKeyFile = certFile;
    }
    if (fileExists(caFile)) {
        params.caLocation = caFile;
        params.loadDefaultCAs = false;
    } else {
        params.loadDefaultCAs = true;
    }
    params.verificationMode =
        verify == "VERIFY_NONE" ? Poco::Net::Context::VERIFY_NONE : Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = VERIFICATION_DEPTH;
    params.cipherList = CIPHER_LIST;

    Poco::Net::Context::Ptr context;
    try {
        context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
        context->requireMinimumProtocol(minimumProtocol(level));
    } catch (...) {
        // Never leave HTTPS with an unverifying (or no) context.
        Poco::Net::Context::Ptr fallback = makeStrictDefault();
        {
            std::lock_guard<std::mutex> lock(g_contextMutex);
            g_context = fallback;
        }
        Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, fallback);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(g_contextMutex);
        g_context = context;
    }
    Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, context);
    Poco::Logger::get("root").information(
        std::string("initSSL : client context ready, verification ") +
        (params.verificationMode == Poco::Net::Context::VERIFY_NONE ? "off" : "strict") +
        (params.loadDefaultCAs ? ", system authorities" : ", authorities from clientca.pem") +
        (params.certificateFile.empty() ? "" : ", client certificate loaded"));
}

}  // namespace Quovan
