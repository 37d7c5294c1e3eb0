// The forward proxy: plain requests in absolute form ("GET http://127.0.0.1:P/x")
// are forwarded and their answers streamed back; CONNECT opens a tunnel (for
// HTTPS through the proxy). Only loopback targets are served; anything else is
// refused with 403, so a test can never reach out of the machine through it.
// With --proxy-user/--proxy-password every request must carry those Basic
// credentials in Proxy-Authorization, else it gets 407 with a
// Proxy-Authenticate challenge (a CONNECT gets it at once, then the connection
// closes). Every request is recorded (listener "proxy",
// `note` saying where it went); "/__control/requests", "/__control/requests/clear"
// and "/__control/ping" read and reset the record.
#include "testserver/Proxy.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <unistd.h>

#include <iostream>
#include <sstream>

#include "testserver/Exchange.h"
#include "testserver/Lifecycle.h"
#include "testserver/Recorder.h"

namespace PxServer {

namespace {

// One instance lives in runProxy and is shared by reference with the factory and the handlers. The
// credentials and the verbose flag are set before the server starts and only read afterwards.
struct ProxyConfig {
    std::string expectedAuth;  // "Basic ..." or empty: none needed
    Recorder recorder;
    bool verbose = false;
};

bool isLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Headers that concern a single connection and must not be copied to the next one. Content-Length
// is among them because forward sets the body framing itself, and a copy would add it twice. Case
// is ignored.
bool isHopHeader(const std::string& name) {
    static const char* hop[] = {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive",
                                "Transfer-Encoding",   "TE",               "Upgrade",    "Content-Length"};
    for (const char* h : hop)
        if (Poco::icompare(name, h) == 0) return true;
    return false;
}

// sendBytes may accept only part of the data: if 4 of 10 bytes go out, the next round starts at
// byte 4 with 6 left.
void sendAll(Poco::Net::StreamSocket& s, const char* data, int n) {
    while (n > 0) {
        int sent = s.sendBytes(data, n);
        if (sent <= 0) throw Poco::IOException("send failed");
        data += sent;
        n -= sent;
    }
}

// The factory makes a new one for each request, so it holds no state beyond the shared
// configuration.
class ProxyHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ProxyHandler(ProxyConfig& cfg) : m_cfg(cfg) {}

    // Exceptions stop here, such as a refused upstream connection or a client that leaves in
    // mid-transfer. They end this one request and show up only with the verbose flag.
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        try {
            handle(req, resp);
        } catch (const std::exception& e) {
            if (m_cfg.verbose) std::cerr << "pxtestserver proxy: request ended: " << e.what() << "\n";
        } catch (...) {
        }
    }

private:
    // The order matters: control calls are answered before anything is recorded and need no
    // credentials. Other requests are recorded first and checked afterwards, so refused ones
    // appear in the record too.
    void handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
        const std::string& target = req.getURI();
        if (target.rfind("/__control/", 0) == 0) {
            Exchange ex(req, resp, m_cfg.recorder, nullptr);
            ex.drainBody();
            // 11 is the length of "/__control/". For "/__control/ping?x=1" the question mark is at
            // 15, so 4 characters remain: "ping".
            std::string cmd = target.substr(11, target.find('?') == std::string::npos ? std::string::npos
                                                                                       : target.find('?') - 11);
            if (cmd == "ping") return ex.replyText(200, "pong\n");
            if (cmd == "requests/clear") {
                m_cfg.recorder.clear();
                return ex.replyText(200, "ok\n");
            }
            if (cmd == "requests") {
                std::string out;
                for (const auto& r : m_cfg.recorder.snapshot(std::string(), 0)) out += Recorder::toLine(r) + "\n";
                return ex.replyText(200, out);
            }
            return ex.replyText(404, "error: unknown control command\n");
        }

        RecordedRequest head;
        head.listener = "proxy";
        head.remote = req.clientAddress().toString();
        head.method = req.getMethod();
        head.target = target;
        head.version = req.getVersion();
        for (const auto& h : req) head.headers.emplace_back(h.first, h.second);
        auto rec = m_cfg.recorder.open(std::move(head));
        Exchange ex(req, resp, m_cfg.recorder, rec);
        auto note = [&](const std::string& text) {
            m_cfg.recorder.update(rec, [&](RecordedRequest& r) { r.note = text; });
        };

        // The whole header value must match, including the word "Basic" as written. A missing
        // header reads as an empty string, which cannot equal the non-empty expected value.
        if (!m_cfg.expectedAuth.empty() && req.get("Proxy-Authorization", "") != m_cfg.expectedAuth) {
            // A CONNECT has no body: its request stream would only end when
            // the client closes, so the refusal goes out at once.
            if (req.getMethod() != "CONNECT") ex.drainBody();
            note("refused: proxy credentials");
            ex.reply(407, "text/plain; charset=utf-8", "Proxy authentication required\n",
                     {{"Proxy-Authenticate", "Basic realm=\"pxproxy\""}});
            return;
        }

        if (req.getMethod() == "CONNECT") {
            std::string host = target;
            Poco::UInt16 port = 443;
            std::size_t colon = target.rfind(':');
            if (colon != std::string::npos) {
                host = target.substr(0, colon);
                port = static_cast<Poco::UInt16>(toInt(target.substr(colon + 1), 443));
            }
            m_cfg.recorder.update(rec, [&](RecordedRequest& r) { r.path = target; });
            if (!isLoopback(host)) {
                note("refused: not loopback");
                ex.replyText(403, "only loopback targets\n");
                return;
            }
            note("tunnel to " + target);
            // Set by hand because runTunnel writes its 200 line straight to the socket, not
            // through the reply calls of `ex`.
            m_cfg.recorder.update(rec, [&](RecordedRequest& r) { r.status = 200; });
            runTunnel(ex, host, port);
            return;
        }

        // A target that cannot be parsed leaves `uri` empty, so it fails the scheme test below and
        // gets the same 400 as a plain "/x".
        Poco::URI uri;
        try {
            uri = Poco::URI(target);
        } catch (const Poco::Exception&) {
        }
        m_cfg.recorder.update(rec, [&](RecordedRequest& r) { r.path = uri.getPath(); });
        if (uri.getScheme() != "http" || uri.getHost().empty()) {
            ex.drainBody();
            note("refused: not an absolute http target");
            ex.replyText(400, "a proxy request needs an absolute http target\n");
            return;
        }
        if (!isLoopback(uri.getHost())) {
            ex.drainBody();
            note("refused: not loopback");
            ex.replyText(403, "only loopback targets\n");
            return;
        }
        note("forwarded to " + uri.getHost() + ":" + std::to_string(uri.getPort()));
        forward(ex, req, resp, uri, rec);
    }

    // Sends the complete request upstream before it reads the answer. Both bodies are copied in
    // blocks of 64 KiB, so neither is held in memory as a whole.
    void forward(Exchange& ex, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                 const Poco::URI& uri, const std::shared_ptr<RecordedRequest>& rec) {
        // The name is replaced by the IPv4 address, so the result does not depend on how the
        // machine resolves "localhost".
        Poco::Net::HTTPClientSession up(uri.getHost() == "localhost" ? "127.0.0.1" : uri.getHost(), uri.getPort());
        up.setTimeout(Poco::Timespan(300, 0));
        Poco::Net::HTTPRequest out(req.getMethod(), uri.getPathEtc(), Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& h : req)
            if (!isHopHeader(h.first)) out.add(h.first, h.second);
        // Rebuilds the framing that the header filter removed: a known length stays, a chunked
        // body is chunked anew, and a request with neither gets none.
        if (req.hasContentLength())
            out.setContentLength64(req.getContentLength64());
        else if (req.getChunkedTransferEncoding())
            out.setChunkedTransferEncoding(true);
        out.setKeepAlive(false);
        std::ostream& body = up.sendRequest(out);
        Poco::StreamCopier::copyStream64(ex.body(), body, 64 * 1024);
        ex.commitBody();
        Poco::Net::HTTPResponse answer;
        std::istream& in = up.receiveResponse(answer);
        resp.setStatusAndReason(answer.getStatus(), answer.getReason());
        for (const auto& h : answer)
            if (!isHopHeader(h.first)) resp.add(h.first, h.second);
        // An answer without a length goes out chunked, so the client can tell where it ends.
        if (answer.hasContentLength())
            resp.setContentLength64(answer.getContentLength64());
        else
            resp.setChunkedTransferEncoding(true);
        resp.setKeepAlive(false);
        m_cfg.recorder.update(rec, [&](RecordedRequest& r) { r.status = static_cast<int>(answer.getStatus()); });
        std::ostream& back = resp.send();
        Poco::StreamCopier::copyStream64(in, back, 64 * 1024);
        back.flush();
    }

    // Connects upstream before it answers, because a failure can then still be reported as an
    // ordinary 502. Once the 200 line is out, the connection carries raw bytes and no HTTP reply
    // may follow.
    void runTunnel(Exchange& ex, const std::string& host, Poco::UInt16 port) {
        // The raw client socket is reachable only through Poco's implementation class, not through
        // the HTTPServerRequest interface.
        auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&ex.request);
        if (!impl) return;
        Poco::Net::StreamSocket upstream;
        try {
            upstream.connect(Poco::Net::SocketAddress(host == "localhost" ? "127.0.0.1" : host, port),
                             Poco::Timespan(10, 0));
        } catch (const Poco::Exception&) {
            ex.replyText(502, "cannot reach " + host + "\n");
            return;
        }
        ex.response.setKeepAlive(false);
        Poco::Net::StreamSocket& client = impl->socket();
        // The empty line ends the answer; whatever follows on this socket belongs to the tunnel.
        std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        sendAll(client, established.data(), static_cast<int>(established.size()));
        char buf[64 * 1024];
        for (;;) {
            if (g_stopping) break;
            // Rebuilt in each round because select cuts the lists down to the sockets that are
            // ready. Its 200 ms timeout lets the loop notice `g_stopping` even when both sides are
            // silent.
            Poco::Net::Socket::SocketList readable = {client, upstream}, writable, failed;
            if (Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(0, 200 * 1000)) == 0) continue;
            bool closed = false;
            for (auto& s : readable) {
                bool fromClient = s == client;
                // Poco sockets are handles, so this copy reads from the same connection as `s`.
                Poco::Net::StreamSocket from(s);
                int n = from.receiveBytes(buf, sizeof buf);
                // Zero means that the peer has finished sending. Either side ending closes the
                // tunnel in both directions.
                if (n <= 0) {
                    closed = true;
                    break;
                }
                Poco::Net::StreamSocket& to = fromClient ? upstream : client;
                sendAll(to, buf, n);
            }
            if (closed) break;
        }
        try {
            upstream.close();
        } catch (...) {
        }
        ex.dropConnection(false);
    }

    ProxyConfig& m_cfg;
};

// Poco asks it for a handler per request and deletes that handler after use.
class ProxyFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit ProxyFactory(ProxyConfig& cfg) : m_cfg(cfg) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new ProxyHandler(m_cfg);
    }

private:
    ProxyConfig& m_cfg;
};

// Builds the exact header value a client must send: user "u" with password "p" gives "Basic dTpw".
// Line length 0 turns off the encoder's line breaks, which would not fit in a header, and close
// writes the last group with its padding.
std::string basicCredentials(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc.rdbuf()->setLineLength(0);
    enc << user << ":" << password;
    enc.close();
    return "Basic " + out.str();
}

}  // namespace

// Returns 1 if the port cannot be opened or the port file cannot be written; a normal stop leaves
// through _Exit and does not return.
int runProxy(const Options& o) {
    ProxyConfig cfg;
    cfg.verbose = o.verbose;
    // Either value alone turns the check on; a user without a password is expected as "user:".
    if (!o.proxyUser.empty() || !o.proxyPassword.empty()) cfg.expectedAuth = basicCredentials(o.proxyUser, o.proxyPassword);

    Poco::ThreadPool pool(2, 128, 60, 0);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(64);
    params->setKeepAlive(false);
    params->setTimeout(Poco::Timespan(120, 0));
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int port = 0;
    try {
        Poco::Net::ServerSocket s;
        // Bound to loopback, so other machines cannot connect. With port 0 the system picks a free
        // one, which is why the real number is read back from the socket.
        s.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(o.httpPort)), true);
        s.listen(128);
        port = s.address().port();
        server = std::make_unique<Poco::Net::HTTPServer>(new ProxyFactory(cfg), pool, s, params);
    } catch (const Poco::Exception& e) {
        std::cerr << "pxtestserver: proxy cannot listen: " << e.displayText() << "\n";
        return 1;
    }
    server->start();
    if (!announcePorts({{"proxy", port}, {"pid", static_cast<int>(::getpid())}}, o.portFile, o.quiet)) {
        std::cerr << "pxtestserver: cannot write port file '" << o.portFile << "'\n";
        return 1;
    }
    waitForStop(o.watchParent);
    // Must come before stop: open tunnels test this flag between their waits and leave their
    // loops.
    g_stopping = true;
    // As the server's (main.cpp): connections in progress stay their own
    // threads' until the exit closes them.
    server->stop();
    std::cout.flush();
    // Skips the destructors of `cfg`, `pool` and `server`, which handler threads may still be
    // using. It does not promise to flush streams either, hence the flush just before.
    std::_Exit(0);
}

}  // namespace PxServer
