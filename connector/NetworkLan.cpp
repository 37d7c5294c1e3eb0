// LAN address detection: asks the configured server where its web interface
// lives and, when the root page redirects to the interface page, uses the
// address part of that redirect for every later call of this object.
//
// A redirect is taken only when it is an absolute address with a host and the
// same scheme as the configured one: a server must not move the session to a
// relative target or downgrade HTTPS to plain HTTP.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace Quovan {

namespace {
const char* const INTERFACE_PAGE = "/ui/core/index.html";
}

void QuovanConnector::detectLan() {
    Poco::Logger& log = Poco::Logger::get("root");
    {
        Platform::MutexLock lock(m_stateMutex);
        m_useRedirectUrl = false;
    }
    guardedCall("detectLan", [&] {
        const std::string base = getSetting(URL_KEY);
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSessionTo(base, getTimeouts().lanProbe);
        // A bare probe: no product headers, no cookies.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendGet(*session, request, response);
        readReplyBody(in);  // read to the end and dropped

        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND) return true;
        if (!response.has("Location")) return true;
        std::string location = response.get("Location");
        log.trace("detectLan : Got Redirect Location " + location);
        const std::size_t cut = location.find(INTERFACE_PAGE);
        if (cut != std::string::npos) location.erase(cut);
        if (location.empty()) return true;

        Poco::URI target(location);
        const std::string baseScheme = Poco::toLower(Poco::URI(base).getScheme());
        if (target.isRelative() || target.getHost().empty() || Poco::toLower(target.getScheme()) != baseScheme) {
            log.information("detectLan : redirect " + location + " ignored (not an absolute " + baseScheme +
                            " address)");
            return true;
        }
        log.trace("detectLan : using Redirect Location " + location);
        Platform::MutexLock lock(m_stateMutex);
        m_useRedirectUrl = true;
        m_redirectUrl = location;
        return true;
    });
}

}  // namespace Quovan
