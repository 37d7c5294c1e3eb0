/*
 * Takes a request from its listener to an answer. A control target gets an Exchange without a
 * record; any other request is copied into a RecordedRequest, which the Exchange goes on filling
 * while it reads and replies. A fault taken for the path either finishes the request itself or
 * lets it go on, possibly after a wait or with the Exchange armed to cut or extend the later
 * reply. The session, file and share calls are then tried in that order, and a 404 answers what
 * none of them took.
 */
#include "testserver/Dispatcher.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/X509Certificate.h>

#include <iostream>

#include "testserver/Control.h"
#include "testserver/FileCalls.h"
#include "testserver/ServerNames.h"
#include "testserver/SessionCalls.h"
#include "testserver/ShareCalls.h"

namespace PxServer {

namespace {

// A plain connection has no SecureStreamSocketImpl, so the cast yields null and the name is empty.
// A client without a certificate and a certificate read that throws give the same result.
std::string clientCertificate(Poco::Net::HTTPServerRequest& req) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req);
    if (!impl) return std::string();
    try {
        auto* secure = dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl->socket().impl());
        if (secure && secure->havePeerCertificate()) return secure->peerCertificate().subjectName();
    } catch (...) {
    }
    return std::string();
}

// The name is looked up by descriptor number, so it must be asked for while this connection still
// holds its socket. Plain connections give an empty string.
std::string serverName(Poco::Net::HTTPServerRequest& req) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req);
    if (!impl) return std::string();
    auto* secure = dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl->socket().impl());
    return secure ? serverNameOf(static_cast<int>(secure->sockfd())) : std::string();
}

// Applies an armed fault; true when the request is done with.
bool applyFault(Exchange& ex, const Fault& f) {
    ex.noteFault(f.kind);
    if (f.kind == "delay") {
        Exchange::sleepMs(f.ms);
        return false;
    }
    // The three cuts differ only in how the end of the reply is announced. Nothing is cut here:
    // that happens when writeBody() or replyFile() sends the body.
    if (f.kind == "cut" || f.kind == "cutclose" || f.kind == "cutchunked") {
        const Exchange::Framing framing = f.kind == "cutclose"     ? Exchange::Framing::Close
                                          : f.kind == "cutchunked" ? Exchange::Framing::Chunked
                                                                   : Exchange::Framing::Length;
        ex.armCut(f.bytes, framing);
        return false;
    }
    if (f.kind == "trail" || f.kind == "trailapart") {
        ex.armTrail(f.body, f.kind == "trailapart");
        return false;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : f.headers) {
        // Splits at the first colon and skips the spaces after it: "X-A:  b:c" gives "X-A" and
        // "b:c", "X-A:" gives an empty value, and a line without a colon is left out.
        std::size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::size_t start = h.find_first_not_of(' ', colon + 1);
        headers.emplace_back(h.substr(0, colon), start == std::string::npos ? std::string() : h.substr(start));
    }
    if (f.kind == "reply") {
        // Consuming the body first lets mayKeepAlive() find nothing left over, and completes the
        // recorded body.
        ex.drainBody();
        ex.reply(f.status, f.contentType, f.body, headers);
        return true;
    }
    if (f.kind == "stall") {
        ex.drainBody();
        ex.stallUntilClosed();
        return true;
    }
    if (f.kind == "trickle") {
        ex.drainBody();
        ex.replyTrickle(f.status, f.contentType, f.body, f.ms, headers, f.bytes, f.fast);
        return true;
    }
    if (f.kind == "flood") {
        ex.drainBody();
        ex.replyFlood(f.status, f.contentType, f.body, f.repeat, f.bytes, f.gzip);
        return true;
    }
    if (f.kind == "drop") {
        ex.dropConnection(true);
        return true;
    }
    if (f.kind == "dropbody") {
        std::int64_t n = f.bytes;
        // A negative count means half the announced body: a length of 1001 reads 500 bytes. With
        // no length (-1) or a zero one, nothing is read before the reset.
        if (n < 0) n = ex.contentLength() > 0 ? ex.contentLength() / 2 : 0;
        ex.readBodyBytes(static_cast<std::uint64_t>(n));
        ex.dropConnection(true);
        return true;
    }
    // An unknown kind stays noted in the record, but the request goes on as usual.
    return false;
}

class Dispatcher : public Poco::Net::HTTPRequestHandler {
public:
    Dispatcher(Server& srv, std::string listener) : m_srv(srv), m_listener(std::move(listener)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        try {
            const std::string& target = req.getURI();
            if (target.rfind(CONTROL_PREFIX, 0) == 0) {
                // The null record makes the Exchange skip its recorder updates.
                Exchange ex(req, resp, m_srv.recorder, nullptr);
                ex.setCloseAfterReply(m_srv.closesConnections());
                handleControl(m_srv, ex);
                return;
            }
            RecordedRequest head;
            head.listener = m_listener;
            head.remote = req.clientAddress().toString();
            head.method = req.getMethod();
            head.target = target;
            head.path = target.substr(0, target.find('?'));
            head.version = req.getVersion();
            for (const auto& h : req) head.headers.emplace_back(h.first, h.second);
            head.clientCert = clientCertificate(req);
            head.serverName = serverName(req);
            auto rec = m_srv.recorder.open(std::move(head));
            Exchange ex(req, resp, m_srv.recorder, rec);
            ex.setCloseAfterReply(m_srv.closesConnections());
            if (m_srv.verbose) std::cerr << "pxtestserver: " << m_listener << " " << ex.method() << " " << target << "\n";
            // A fault armed for one value of a field looks at the query and
            // the form body (read here, handed to the call again); an
            // upload's multipart body is left to the call (its query only).
            Form fields = ex.query();
            const bool multipart = req.getContentType().rfind("multipart/", 0) == 0;
            // A false result means readFormBody() has already answered 413, so the request is done
            // with.
            if (m_srv.faults.needsFields(ex.path()) && !multipart && !ex.readFormBody(fields)) return;
            if (auto fault = m_srv.faults.take(ex.path(), ex.method(), &fields)) {
                if (applyFault(ex, *fault)) return;
            }
            if (handleSessionCall(m_srv, ex)) return;
            if (handleFileCall(m_srv, ex)) return;
            if (handleShareCall(m_srv, ex)) return;
            ex.drainBody();
            ex.replyXml(commandXml("0", "Unknown command"), 404);
        } catch (const std::exception& e) {
            // A client that went away mid-reply, a broken TLS stream: this
            // connection ends, the server goes on.
            if (m_srv.verbose) std::cerr << "pxtestserver: request ended: " << e.what() << "\n";
        } catch (...) {
        }
    }

private:
    Server& m_srv;
    std::string m_listener;
};

}  // namespace

// Poco's server connection deletes the handler after the request, so each call must return a new
// heap object.
Poco::Net::HTTPRequestHandler* DispatcherFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&) {
    return new Dispatcher(m_srv, m_listener);
}

}  // namespace PxServer
