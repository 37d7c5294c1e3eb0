// pxtestserver: the project's stand-in for the server. It serves the web API's
// session and file calls over plain HTTP and HTTPS on 127.0.0.1, with real
// state, a request recorder, fault injection and a control interface for
// tests (README.md in this folder). With --proxy it runs the loopback forward
// proxy of the proxy tests instead.
//
// Listeners: "http" and "https" are the server's address; "http2" and
// "https2" are a second address of the same server (another origin), the
// target of redirected downloads. HTTPS listeners exist only when a
// certificate and key are given.
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <openssl/ssl.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "testserver/Dispatcher.h"
#include "testserver/Lifecycle.h"
#include "testserver/Options.h"
#include "testserver/Proxy.h"
#include "testserver/Server.h"
#include "testserver/ServerNames.h"

using namespace PxServer;

namespace {

bool makeRoot(std::string& root) {
    if (root.empty()) {
        const char* tmp = ::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pxtestserver.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) return false;
        root = buf.data();
    } else if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return false;
    root = real;
    ::free(real);
    return true;
}

int runServer(const Options& o) {
    Server srv;
    srv.verbose = o.verbose;
    srv.closeAfterReply = o.closeConnections;
    srv.dataRoot = o.root;
    if (!makeRoot(srv.dataRoot)) {
        std::cerr << "pxtestserver: cannot create data root '" << o.root << "'\n";
        return 1;
    }

    srv.stagingRoot = srv.dataRoot + ".staging";
    if (::mkdir(srv.stagingRoot.c_str(), 0700) != 0 && errno != EEXIST) {
        std::cerr << "pxtestserver: cannot create '" << srv.stagingRoot << "'\n";
        return 1;
    }

    Poco::ThreadPool pool(4, 256, 60, 0);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(64);
    params->setMaxQueued(256);
    // Connections stay open between requests where HTTP/1.1 allows it, as a
    // real server keeps them; each reply still decides (Exchange).
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(static_cast<Poco::Timestamp::TimeDiff>(o.keepAliveMs) * 1000));
    params->setMaxKeepAliveRequests(0);
    params->setTimeout(Poco::Timespan(120, 0));

    std::vector<std::unique_ptr<Poco::Net::HTTPServer>> servers;
    std::vector<std::pair<std::string, int>> announced;
    auto start = [&](const std::string& name, Poco::Net::ServerSocket socket) {
        int port = socket.address().port();
        srv.ports[name] = port;
        announced.emplace_back(name, port);
        servers.push_back(std::make_unique<Poco::Net::HTTPServer>(new DispatcherFactory(srv, name), pool, socket, params));
    };

    try {
        for (auto [name, port] : {std::pair<const char*, int>{"http", o.httpPort}, {"http2", o.http2Port}}) {
            Poco::Net::ServerSocket s;
            s.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), true);
            s.listen(128);
            start(name, s);
        }
        if (!o.certFile.empty()) {
            Poco::Net::initializeSSL();
            Poco::Net::Context::Ptr ctx = new Poco::Net::Context(
                Poco::Net::Context::TLS_SERVER_USE, o.keyFile, o.certFile, o.clientCaFile,
                o.clientCaFile.empty() ? Poco::Net::Context::VERIFY_NONE : Poco::Net::Context::VERIFY_RELAXED, 9,
                false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
            // Required: a handshake without a client certificate fails. (The
            // library's strict server mode would also match the certificate
            // against the client's address.)
            noteServerNames(ctx->sslContext());
            if (o.requireClientCert) {
                SSL_CTX* ssl = ctx->sslContext();
                SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                   SSL_CTX_get_verify_callback(ssl));
            }
            if (!o.maxTls.empty()) {
                // An outdated server: nothing newer than the version given.
                // The library speaks TLS 1.0 and 1.1 only at security level 0.
                SSL_CTX* ssl = ctx->sslContext();
                SSL_CTX_set_security_level(ssl, 0);
                SSL_CTX_set_min_proto_version(ssl, TLS1_VERSION);
                if (SSL_CTX_set_max_proto_version(ssl, o.maxTls == "1.0" ? TLS1_VERSION : TLS1_1_VERSION) != 1 ||
                    SSL_CTX_set_cipher_list(ssl, "ALL:@SECLEVEL=0") != 1) {
                    std::cerr << "pxtestserver: TLS " << o.maxTls << " cannot be offered\n";
                    return 1;
                }
            }
            for (auto [name, port] : {std::pair<const char*, int>{"https", o.httpsPort}, {"https2", o.https2Port}}) {
                Poco::Net::SecureServerSocket s(ctx);
                s.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), true);
                s.listen(128);
                start(name, s);
            }
        }
    } catch (const Poco::Exception& e) {
        std::cerr << "pxtestserver: cannot listen: " << e.displayText() << "\n";
        return 1;
    }
    // Every listener knows every port before the first request arrives.
    for (auto& s : servers) s->start();
    announced.emplace_back("pid", static_cast<int>(::getpid()));
    if (!announcePorts(announced, o.portFile, o.quiet)) {
        std::cerr << "pxtestserver: cannot write port file '" << o.portFile << "'\n";
        return 1;
    }
    if (o.verbose) std::cerr << "pxtestserver: data root " << srv.dataRoot << "\n";

    waitForStop(o.watchParent);
    g_stopping = true;
    // No new connection is taken; those in progress are left to their own
    // threads: the library's abort of them (stopAll) shut their sockets down
    // from this thread while their handlers still used them (a TLS stream is
    // no object two threads may use at once). The exit closes them all.
    for (auto& s : servers) s->stop();
    std::cout.flush();
    // Handlers still unwinding hold nothing worth waiting for.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parseOptions(argc, argv, o, error)) {
        std::cerr << "pxtestserver: " << error << "\n" << usageText();
        return 2;
    }
    if (o.help) {
        std::cout << usageText();
        return 0;
    }
    prepareSignals();
    if (o.proxy) return runProxy(o);
    return runServer(o);
}
