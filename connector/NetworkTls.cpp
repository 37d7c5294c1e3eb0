// The process-wide TLS client set-up.
//
// One client context serves every HTTPS session. The protocol level text
// names the lowest TLS version accepted; the connection always negotiates the
// highest version both sides speak. A missing client certificate is the
// normal case and is simply not loaded; only when nothing at all stands at
// the CA file's name are the system's trusted authorities used. Whatever
// stands there is the only trust: a readable regular file of certificates (a
// link to one is followed), or else a failed set-up (a dangling link, a
// folder, a pipe, an unreadable file). A client certificate is used only
// together with its own private key, which follows it in the same file.
// Verification is strict unless the setting says exactly "VERIFY_NONE".
//
// The files are checked before the context is made, so a failure names the
// file's full path and what is wrong with it (no certificate in the CA file,
// no key beside the client certificate or the key of another certificate, a
// client key that is encrypted without a passphrase or with the wrong one).
// When the set-up fails no HTTPS session is opened at all until a set-up
// succeeds: every call fails at once with the reason, and the library's own
// default client context is replaced by one that trusts no authority.
//
// Each sign-in makes the set-up again when what stands at either file
// changed since it was made (refreshSSL): a CA file put beside the program
// after start is read then, with no restart. Sessions already open keep the
// context they were made with.
//
// No server name indication goes out for a server addressed by its IP
// address (the TLS standard allows only host names there; some servers refuse
// the handshake): the context's information callback drops the name before
// the first message of each handshake is written. The name stays the one the
// server's certificate is checked against.
//
// Certificate failures in words: the context's verification callback is
// wrapped so that each handshake leaves a per-thread record of the server
// certificate's names and of the first verification error; a failed call
// turns that record into a sentence (explainFailure). The record also notes
// a server that asked for a client certificate when none is set up: a
// refusal that follows (with TLS 1.3 it comes after the handshake, often as
// a closed connection at the first write or read) names the file the
// certificate goes in. A server that speaks only a TLS version older than
// the context's minimum is told as such (from the library's own text of
// the failure: it has no code of its own here).
//
// Lock order: g_contextMutex is a leaf lock (nothing else is taken under it).
#include "connector/Constants.h"
#include "connector/Sha256.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/TlsContext.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace Quovan {

// Shown as "<name>: <reason>"; both are translated.
POCO_IMPLEMENT_EXCEPTION(TlsSetUpException, Poco::Net::SSLContextException, PX_TR("TLS set-up failed"))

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
const char* const SYSTEM_AUTHORITIES = "the system's trusted authorities";

Platform::Mutex g_contextMutex;
Poco::Net::Context::Ptr g_context PX_GUARDED_BY(g_contextMutex);
std::string g_setUpFailure PX_GUARDED_BY(g_contextMutex);      // non-empty while HTTPS is refused
std::string g_trustSource PX_GUARDED_BY(g_contextMutex) = SYSTEM_AUTHORITIES;  // what server certificates must chain to
std::string g_clientCertFile PX_GUARDED_BY(g_contextMutex);    // where a client certificate goes (empty: no set-up yet)
std::string g_minimumVersion PX_GUARDED_BY(g_contextMutex) = "TLS 1.2";  // the oldest TLS version the context speaks

// The latest set-up asked for, so that a sign-in can make it again when the
// files it read have changed since (refreshSSL).
struct SetUpRequest {
    bool made = false;
    std::string level, verify, keyPassphrase, folder;
    std::string files;  // what stood at the two files when it was made (filesState)
};
SetUpRequest g_setUpRequest PX_GUARDED_BY(g_contextMutex);

// ---- What a handshake's certificate check found --------------------------------------

struct HandshakeNote {
    std::string host;                    // the name the connection asked for
    std::vector<std::string> peerNames;  // the server certificate's names
    int error = X509_V_OK;               // the first verification error
    int depth = 0;                       // where in the chain it was found
    std::string subject, notBefore, notAfter;  // of the certificate that failed
    bool certificateAsked = false;  // the server asked for a client certificate and none was set up
};
thread_local HandshakeNote t_note;

using VerifyCallback = int (*)(int, X509_STORE_CTX*);
std::atomic<VerifyCallback> g_libraryVerify{nullptr};

// Printable ASCII only, bounded: names come from the server.
std::string printable(const char* data, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length && out.size() < 253; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string fromBio(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 && data ? printable(data, static_cast<std::size_t>(length)) : std::string();
}

std::string timeText(const ASN1_TIME* time) {
    if (!time) return std::string();
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    ASN1_TIME_print(bio, time);
    std::string text = fromBio(bio);
    BIO_free(bio);
    return text;
}

std::string subjectText(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    std::string text = fromBio(bio);
    BIO_free(bio);
    return text;
}

// The DNS names and addresses a certificate is issued for; its common name
// when it names none.
std::vector<std::string> namesOf(X509* cert) {
    std::vector<std::string> names;
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (alternatives) {
        const int count = sk_GENERAL_NAME_num(alternatives);
        for (int i = 0; i < count && names.size() < 16; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
            if (name->type == GEN_DNS) {
                const ASN1_STRING* text = name->d.dNSName;
                names.push_back(printable(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                          static_cast<std::size_t>(ASN1_STRING_length(text))));
            } else if (name->type == GEN_IPADD) {
                const ASN1_OCTET_STRING* address = name->d.iPAddress;
                const int length = ASN1_STRING_length(address);
                char text[INET6_ADDRSTRLEN] = {0};
                const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
                if (family && inet_ntop(family, ASN1_STRING_get0_data(address), text, sizeof text))
                    names.emplace_back(text);
            }
        }
        GENERAL_NAMES_free(alternatives);
    }
    if (names.empty()) {
        char common[256] = {0};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common, sizeof common) > 0)
            names.push_back(printable(common, std::strlen(common)));
    }
    return names;
}

// Runs for every certificate of the chain, from the top down to the
// server's own (depth 0), then hands over to the library's callback.
int noteAndVerify(int ok, X509_STORE_CTX* store) {
    try {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        const bool verifying = ssl && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        const int depth = X509_STORE_CTX_get_error_depth(store);
        if (cert && depth == 0) t_note.peerNames = namesOf(cert);
        if (!ok && verifying && t_note.error == X509_V_OK) {
            t_note.error = X509_STORE_CTX_get_error(store);
            t_note.depth = depth;
            if (cert) {
                t_note.subject = subjectText(cert);
                t_note.notBefore = timeText(X509_get0_notBefore(cert));
                t_note.notAfter = timeText(X509_get0_notAfter(cert));
            }
        }
    } catch (...) {
        // The record is only for the words; the check itself goes on.
    }
    VerifyCallback library = g_libraryVerify.load();
    return library ? library(ok, store) : ok;
}

// ---- No server name for an address ----------------------------------------------------

bool isAddressLiteral(const char* name) {
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, name, address) == 1 || ::inet_pton(AF_INET6, name, address) == 1;
}

using InfoCallback = void (*)(const SSL*, int, int);
std::atomic<InfoCallback> g_libraryInfo{nullptr};

// Runs before the first handshake message is written: the server's name
// stays for the certificate check, but an IP address is not sent as one.
void noServerNameForAddresses(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && ssl != nullptr) {
        SSL* own = const_cast<SSL*>(ssl);
        const char* name = SSL_get_servername(own, TLSEXT_NAMETYPE_host_name);
        if (name != nullptr && isAddressLiteral(name)) SSL_set_tlsext_host_name(own, nullptr);
    }
    InfoCallback library = g_libraryInfo.load();
    if (library) library(ssl, where, ret);
}

// Runs when the server asks for a client certificate and the context holds
// none: the handshake goes on without one (the server decides), and a
// refusal that follows can say what is missing.
int noteCertificateAsked(SSL*, X509**, EVP_PKEY**) {
    t_note.certificateAsked = true;
    return 0;
}

void watchVerification(const Poco::Net::Context::Ptr& context) {
    SSL_CTX* ctx = context->sslContext();
    VerifyCallback library = SSL_CTX_get_verify_callback(ctx);
    if (library && library != &noteAndVerify) g_libraryVerify.store(library);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &noteAndVerify);
    InfoCallback info = SSL_CTX_get_info_callback(ctx);
    if (info && info != &noServerNameForAddresses) g_libraryInfo.store(info);
    SSL_CTX_set_info_callback(ctx, &noServerNameForAddresses);
    SSL_CTX_set_client_cert_cb(ctx, &noteCertificateAsked);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// ---- Contexts --------------------------------------------------------------------------

Poco::Net::Context::Ptr makeStrictContext(bool systemAuthorities) {
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = VERIFICATION_DEPTH;
    params.loadDefaultCAs = systemAuthorities;
    params.cipherList = CIPHER_LIST;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    watchVerification(context);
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

const char* versionName(Poco::Net::Context::Protocols minimum) {
    return minimum == Poco::Net::Context::PROTO_TLSV1_3 ? "TLS 1.3" : "TLS 1.2";
}

// The library's own text of a failure, for the failures it names only there.
bool says(const Poco::Exception& failure, const char* words) {
    return failure.displayText().find(words) != std::string::npos;
}

// The file's full path: a relative name resolves against the working
// directory (the folder of the executable).
std::string inFolder(const std::string& folder, const std::string& name) {
    Poco::Path path;
    if (!folder.empty()) {
        path = Poco::Path(folder);
        path.makeDirectory();
    }
    path.setFileName(name);
    try {
        path.makeAbsolute();
    } catch (const Poco::Exception&) {
        // The working directory is gone: the name as it is.
    }
    return path.toString();
}

// What stands at the CA file and the client certificate of `folder` (an
// absolute folder): for each, the entry itself and what it leads to (device,
// inode, size, change times), or that nothing is there. A file put, replaced
// or edited gives another text.
std::string filesState(const std::string& folder) {
    std::string out;
    for (const char* name : {"clientca.pem", "clientcert.pem"}) {
        const std::string path = inFolder(folder, name);
        out += name;
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) {
            out += ":none(" + std::to_string(errno) + ");";
            continue;
        }
        const auto describe = [&out](const struct stat& st) {
            out += ":" + std::to_string(st.st_dev) + "," + std::to_string(st.st_ino) + "," +
                   std::to_string(st.st_mode) + "," + std::to_string(st.st_size) + "," +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "," +
                   std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        };
        describe(entry);
        struct stat target {};
        if (S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &target) == 0) describe(target);
        out += ";";
    }
    return out;
}

// Whether anything at all stands at `path`: a file, a folder, a pipe, a link
// (also one that leads nowhere). Only "nothing" answers false.
bool anythingAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The refusal of what stands at a file of certificates that is none ("%s" is
// the file).
const char* notCertificates(mode_t mode) {
    if (S_ISDIR(mode)) return PX_TR("%s is a folder, not a file of certificates");
    if (S_ISFIFO(mode)) return PX_TR("%s is a pipe, not a file of certificates");
    if (S_ISSOCK(mode)) return PX_TR("%s is a socket, not a file of certificates");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return PX_TR("%s is a device, not a file of certificates");
    return PX_TR("%s is no regular file, not a file of certificates");
}

// A file of certificates is small; a system bundle is a few hundred KiB.
constexpr std::size_t MAX_PEM_BYTES = 16u << 20;

// The whole of a regular file (a link to one is followed); throws
// TlsSetUpException naming the file (`what`, filled with the path) when
// anything else stands there or it cannot be read. Never waits on a pipe.
std::string readFile(const std::string& path, const char* what) {
    const auto refuse = [&](const char* why, const std::string& value = std::string()) {
        throw TlsSetUpException(fillText(why, {fillText(what, {path}), value}));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(PX_TR("%s is a symbolic link to nothing"));
        refuse(PX_TR("%s cannot be read (%s)"), std::strerror(error));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse(PX_TR("%s cannot be read (%s)"), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(notCertificates(st.st_mode));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(PX_TR("%s cannot be read (%s)"), std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_PEM_BYTES) refuse(PX_TR("%s is too large for a file of certificates"));
    }
    return text;
}

std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code) {
        char buffer[256] = {0};
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

int certificatesIn(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return 0;
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as an error
    return count;
}

int passphraseFrom(char* buffer, int size, int, void* data) {
    const std::string& passphrase = *static_cast<const std::string*>(data);
    const int length = static_cast<int>(std::min<std::size_t>(passphrase.size(), static_cast<std::size_t>(size)));
    std::memcpy(buffer, passphrase.data(), static_cast<std::size_t>(length));
    return length;
}

// Throws TlsSetUpException when the file `pem` (read from `path`) holds no
// private key, when the key cannot be opened with the passphrase, or when it
// is not the key of the file's (first) certificate: a certificate without its
// own key can never be presented.
void checkPrivateKey(const std::string& pem, const std::string& path, const std::string& passphrase) {
    if (pem.find("PRIVATE KEY-----") == std::string::npos)
        throw TlsSetUpException(fillText(
            PX_TR("the client certificate %s holds no private key (its key must follow the certificate in the same file)"),
            {path}));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw TlsSetUpException("out of memory reading " + path);
    std::string copy = passphrase;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &passphraseFrom, &copy);
    BIO_free(bio);
    std::fill(copy.begin(), copy.end(), '\0');
    if (key) {
        ERR_clear_error();
        BIO* certBio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
        if (certBio) BIO_free(certBio);
        const bool matches = cert && X509_check_private_key(cert, key) == 1;
        if (cert) X509_free(cert);
        EVP_PKEY_free(key);
        ERR_clear_error();
        if (!matches)
            throw TlsSetUpException(fillText(
                PX_TR("the private key in the client certificate %s does not belong to its certificate"), {path}));
        return;
    }
    // The library's own words, when it has any, in brackets at the end.
    const std::string reason = openSslReason();
    const bool encrypted = pem.find("ENCRYPTED PRIVATE KEY") != std::string::npos ||
                           pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    const bool said = !reason.empty();
    if (encrypted && passphrase.empty())
        throw TlsSetUpException(
            said ? fillText(PX_TR("the private key in the client certificate %s is encrypted and no passphrase is set "
                                  "(setting %s) (%s)"),
                            {path, SSL_KEY_PASSPHRASE, reason})
                 : fillText(PX_TR("the private key in the client certificate %s is encrypted and no passphrase is set "
                                  "(setting %s)"),
                            {path, SSL_KEY_PASSPHRASE}));
    if (encrypted)
        throw TlsSetUpException(
            said ? fillText(PX_TR("the passphrase (setting %s) does not open the private key in the client "
                                  "certificate %s (%s)"),
                            {SSL_KEY_PASSPHRASE, path, reason})
                 : fillText(PX_TR("the passphrase (setting %s) does not open the private key in the client "
                                  "certificate %s"),
                            {SSL_KEY_PASSPHRASE, path}));
    throw TlsSetUpException(
        said ? fillText(PX_TR("the private key in the client certificate %s cannot be read (%s)"), {path, reason})
             : fillText(PX_TR("the private key in the client certificate %s cannot be read"), {path}));
}

std::string refusalText(const std::string& reason) {
    return fillText(PX_TR("%s. No HTTPS connection is made until this is corrected; the next sign-in reads it again"),
                    {reason});
}

}  // namespace

namespace Tls {

Poco::Net::Context::Ptr clientContext() {
    Platform::MutexLock lock(g_contextMutex);
    if (!g_setUpFailure.empty()) throw TlsSetUpException(g_setUpFailure);
    if (!g_context) {
        keepCryptoStateToTheEnd();
        Poco::Net::initializeSSL();
        g_context = makeStrictContext(true);
    }
    return g_context;
}

void beginHandshake(const std::string& host) {
    t_note = HandshakeNote();
    t_note.host = printable(host.data(), host.size());
}

void replyArrived() { t_note.certificateAsked = false; }

std::string explainFailure(const Poco::Exception& failure) {
    HandshakeNote note = std::move(t_note);
    t_note = HandshakeNote();
    const bool tlsFailure = dynamic_cast<const Poco::Net::SSLException*>(&failure) != nullptr;
    if (dynamic_cast<const TlsSetUpException*>(&failure)) return std::string();  // says it itself
    std::string trust, certFile, minimum;
    {
        Platform::MutexLock lock(g_contextMutex);
        trust = g_trustSource;
        certFile = g_clientCertFile;
        minimum = g_minimumVersion;
    }

    // A server that requires a client certificate refuses a client without
    // one: in the handshake (up to TLS 1.2), or with TLS 1.3 only after it,
    // so the refusal may come at the first write or read as a closed
    // connection ("Broken pipe", "No message received") rather than as its
    // alert.
    const bool connectionFailure = tlsFailure || dynamic_cast<const Poco::IOException*>(&failure) != nullptr;
    if ((note.certificateAsked && connectionFailure) || (tlsFailure && says(failure, "alert certificate required")))
        return certFile.empty()
                   ? PX_TR("The server requires a client certificate and none is set up: put the certificate, followed "
                           "by its private key, in the file clientcert.pem beside the program; the next sign-in uses "
                           "it.")
                   : fillText(PX_TR("The server requires a client certificate and none is set up: put the certificate, "
                                    "followed by its private key, in the file %s; the next sign-in uses it."),
                              {certFile});
    if (!tlsFailure) return std::string();
    // The server answered with a version older than ours, or refused every
    // version we offered.
    if (says(failure, "unsupported protocol") || says(failure, "alert protocol version"))
        return fillText(PX_TR("The server offers only an older TLS version than %s, the oldest this client accepts "
                              "(TLS 1.0 and 1.1 are no longer safe): the server's TLS set-up has to be updated."),
                        {minimum});

    // The server's own certificate, or one above it in its chain.
    const bool own = note.depth == 0;
    const std::string detail = note.error != X509_V_OK ? X509_verify_cert_error_string(note.error) : "";
    const auto otherName = [&] {
        return fillText(
            PX_TR("The server's certificate was issued for another name: expected %s, the certificate names %s."),
            {note.host, joined(note.peerNames)});
    };
    switch (note.error) {
        case X509_V_OK:
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            if (trust == SYSTEM_AUTHORITIES)
                return fillText(PX_TR("The server's certificate is not trusted: it is not issued by the system's "
                                      "trusted authorities (%s)."),
                                {detail});
            return fillText(PX_TR("The server's certificate is not trusted: it is not issued by %s (%s)."),
                            {trust, detail});
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            if (own)
                return fillText(PX_TR("The server's certificate has expired or is not yet valid: it is valid from %s "
                                      "to %s (%s)."),
                                {note.notBefore, note.notAfter, detail});
            return fillText(PX_TR("A certificate in the server's chain (%s) has expired or is not yet valid: it is "
                                  "valid from %s to %s (%s)."),
                            {note.subject, note.notBefore, note.notAfter, detail});
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return otherName();
        default:
            if (own) return fillText(PX_TR("The server's certificate failed verification (%s)."), {detail});
            return fillText(PX_TR("A certificate in the server's chain (%s) failed verification (%s)."),
                            {note.subject, detail});
    }
    // The chain verified; the library's own name check refused it.
    if (dynamic_cast<const Poco::Net::CertificateValidationException*>(&failure) && !note.peerNames.empty())
        return otherName();
    return std::string();
}

}  // namespace Tls

bool QuovanConnector::refreshSSL() {
    SetUpRequest last;
    {
        Platform::MutexLock lock(g_contextMutex);
        last = g_setUpRequest;
    }
    if (!last.made || filesState(last.folder) == last.files) return false;
    Poco::Logger::get("root").information("refreshSSL : clientca.pem or clientcert.pem in " + last.folder +
                                          " changed since the TLS set-up was made; it is made again");
    try {
        initSSL(last.level, last.verify, last.keyPassphrase, last.folder);
    } catch (const TlsSetUpException&) {
        // In force now: every HTTPS call fails with the reason (logged).
    }
    return true;
}

void QuovanConnector::initSSL(const std::string& level, const std::string& verify,
                              const std::string& keyPassphrase, const std::string& folder) {
    keepCryptoStateToTheEnd();
    Poco::Net::initializeSSL();
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler =
        new QuovanConnectorClientPrivateKeyResponseHandler(keyPassphrase);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler =
        new QuovanConnectorCertificateHandler();

    Poco::Net::Context::Params params;
    const std::string certFile = inFolder(folder, "clientcert.pem");
    const std::string caFile = inFolder(folder, "clientca.pem");
    // The folder as it resolves now (the working directory for none), and
    // the files' state before they are read: a change while they are read
    // is seen by the next sign-in.
    const std::string absoluteFolder = Poco::Path(caFile).parent().toString();
    {
        SetUpRequest request{true, level, verify, keyPassphrase, absoluteFolder, filesState(absoluteFolder)};
        Platform::MutexLock lock(g_contextMutex);
        g_setUpRequest = std::move(request);
    }
    params.verificationMode =
        verify == "VERIFY_NONE" ? Poco::Net::Context::VERIFY_NONE : Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = VERIFICATION_DEPTH;
    params.cipherList = CIPHER_LIST;

    Poco::Net::Context::Ptr context;
    try {
        // Only no entry at all at the CA file's name means the system's
        // authorities: anything else there is the trust, or a failure.
        if (anythingAt(caFile)) {
            if (certificatesIn(readFile(caFile, PX_TR("the CA file %s"))) == 0)
                throw TlsSetUpException(fillText(PX_TR("the CA file %s holds no certificate"), {caFile}));
            params.caLocation = caFile;
            params.loadDefaultCAs = false;
        } else {
            params.loadDefaultCAs = true;
        }
        if (anythingAt(certFile)) {
            const std::string pem = readFile(certFile, PX_TR("the client certificate %s"));
            if (certificatesIn(pem) == 0)
                throw TlsSetUpException(fillText(PX_TR("the client certificate %s holds no certificate"), {certFile}));
            checkPrivateKey(pem, certFile, keyPassphrase);
            params.certificateFile = certFile;
            params.privateKeyFile = certFile;
        }
        try {
            context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
            context->requireMinimumProtocol(minimumProtocol(level));
            watchVerification(context);
        } catch (const Poco::Exception& e) {
            std::string files = params.caLocation.empty() ? std::string() : params.caLocation;
            if (!params.certificateFile.empty()) files += (files.empty() ? "" : " and ") + params.certificateFile;
            throw TlsSetUpException(
                files.empty()
                    ? fillText(PX_TR("the TLS context cannot be made (%s)"), {e.displayText()})
                    : fillText(PX_TR("the TLS context cannot be made from %s (%s)"), {files, e.displayText()}));
        }
    } catch (const TlsSetUpException& e) {
        // No HTTPS with other authorities (or without the client certificate):
        // our sessions are refused with the reason, and the library's default
        // client context trusts nobody.
        const std::string reason = refusalText(e.message());
        Poco::Net::Context::Ptr refuseAll = makeStrictContext(false);
        {
            Platform::MutexLock lock(g_contextMutex);
            g_context = nullptr;
            g_setUpFailure = reason;
        }
        Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, refuseAll);
        Poco::Logger::get("root").error("initSSL : " + reason);
        throw TlsSetUpException(reason);
    }
    {
        Platform::MutexLock lock(g_contextMutex);
        g_context = context;
        g_setUpFailure.clear();
        g_trustSource = params.loadDefaultCAs ? SYSTEM_AUTHORITIES : fillText(PX_TR("the CA file %s"), {caFile});
        g_clientCertFile = certFile;
        g_minimumVersion = versionName(minimumProtocol(level));
    }
    Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, context);
    Poco::Logger::get("root").information(
        std::string("initSSL : client context ready, verification ") +
        (params.verificationMode == Poco::Net::Context::VERIFY_NONE ? "off" : "strict") +
        (params.loadDefaultCAs ? ", system authorities" : ", authorities from clientca.pem") +
        (params.certificateFile.empty() ? "" : ", client certificate loaded"));
}

}  // namespace Quovan
