/*
 * Carries out one HTTP or HTTPS request over a fresh Poco session and copies the whole reply into
 * plain values. Nothing is kept between calls: cookies from one reply reach the next request only
 * if the caller passes them on. Redirects are not followed and packed bodies not unpacked, so
 * tests see what the server sent.
 */
#include "HttpClient.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <memory>
#include <sstream>

namespace PxTest {

// A missing header and an empty one both give an empty string. The name must match the case the
// server sent, as the map compares exactly.
std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

HttpReply httpCall(const HttpCall& call) {
    Poco::URI uri(call.url);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https")
        session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), call.context);
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    // Bounds each wait on the connection, not the call as a whole.
    session->setTimeout(Poco::Timespan(call.timeoutSeconds, 0));
    if (call.proxyPort) {
        session->setProxy("127.0.0.1", static_cast<Poco::UInt16>(call.proxyPort));
        if (!call.proxyUser.empty()) session->setProxyCredentials(call.proxyUser, call.proxyPassword);
    }
    Poco::Net::HTTPRequest req(call.method, uri.getPathEtc(), Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& h : call.headers) req.add(h.first, h.second);
    if (!call.cookies.empty()) {
        Poco::Net::NameValueCollection c;
        for (const auto& kv : call.cookies) c.add(kv.first, kv.second);
        req.setCookies(c);
    }
    if (call.method == "POST") {
        // Set for an empty body too, so the server knows that none follows.
        req.setContentLength64(static_cast<Poco::Int64>(call.body.size()));
        req.setContentType(call.contentType);
    }
    std::ostream& out = session->sendRequest(req);
    out.write(call.body.data(), static_cast<std::streamsize>(call.body.size()));
    Poco::Net::HTTPResponse resp;
    std::istream& in = session->receiveResponse(resp);
    HttpReply r;
    r.status = resp.getStatus();
    // The multimap keeps headers that occur more than once.
    for (const auto& h : resp) r.headers.emplace(h.first, h.second);
    std::vector<Poco::Net::HTTPCookie> cookies;
    resp.getCookies(cookies);
    for (const auto& c : cookies) r.cookies.emplace_back(c.getName(), c.getValue());
    std::ostringstream body;
    Poco::StreamCopier::copyStream(in, body);
    r.body = body.str();
    return r;
}

}  // namespace PxTest
