/*
 * Answers questions the handlers share: where a listener can be reached, whether a connection
 * closes after its reply, and whether a request has a valid session.
 */
#include "testserver/Server.h"

namespace PxServer {

std::string Server::baseUrl(const std::string& listener) const {
    auto it = ports.find(listener);
    if (it == ports.end() || it->second <= 0) return std::string();
    // rfind at position 0 is a prefix test, so "https" and "https2" give https while "http" and
    // "http2" give http.
    std::string scheme = listener.rfind("https", 0) == 0 ? "https" : "http";
    return scheme + "://127.0.0.1:" + std::to_string(it->second);
}

bool Server::closesConnections() const { return closeAfterReply || state.setting("keepalive") == "0"; }

bool requireSession(Server& srv, Exchange& ex, std::string& profile) {
    State::SessionState st = srv.state.checkSession(ex.cookie(State::SESSION_COOKIE), profile);
    if (st == State::SessionState::Valid) return true;
    // The body is read off before the refusal, since on a connection that stays open its bytes
    // would stand where the next request begins.
    ex.drainBody();
    ex.replyXml(commandXml("0", st == State::SessionState::Expired ? "Session expired" : "Not signed in"), 401);
    return false;
}

}  // namespace PxServer
