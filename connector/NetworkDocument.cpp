// A document fetched by its whole address, outside the server's web API (the
// update description): the same bounded sessions as every web call, so a
// stalled or trickling host cannot hold the caller (the main thread) longer
// than the deadline, and a body larger than the cap is refused.
#include "connector/Network.h"
#include "connector/UiText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace Quovan {

bool QuovanConnector::fetchDocument(const std::string& address, std::size_t cap, std::string& body,
                                    std::string& error) {
    static const std::string op = "fetchDocument";
    return guardedCall(
        op,
        [&]() -> bool {
            Poco::URI uri(address);
            for (int hop = 0; hop <= 3; ++hop) {
                const std::string scheme = Poco::toLower(uri.getScheme());
                if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) {
                    error = fillText(PX_TR("the address %s is not an http or https address"), {uri.toString()});
                    return false;
                }
                auto session = openSessionTo(scheme + "://" + uri.getAuthority(), getTimeouts().document);
                const std::string target = uri.getPathEtc().empty() ? "/" : uri.getPathEtc();
                Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                               Poco::Net::HTTPMessage::HTTP_1_1);
                request.set("User-Agent", m_userAgent);
                Poco::Net::HTTPResponse response;
                std::istream& in = sendGet(*session, request, response);
                const int status = response.getStatus();
                if (status >= 300 && status < 400 && response.has("Location")) {
                    Poco::URI next(uri);
                    next.resolve(response.get("Location"));
                    if (scheme == "https" && Poco::toLower(next.getScheme()) != "https") {
                        error = fillText(PX_TR("a redirect from https to %s is refused"), {next.toString()});
                        return false;
                    }
                    uri = next;
                    continue;
                }
                if (status < 200 || status >= 300) {
                    error = fillText(PX_TR("the server answered with HTTP status %s"), {std::to_string(status)});
                    return false;
                }
                body = readReplyBody(in, cap);
                return true;
            }
            error = PX_TR("too many redirects");
            return false;
        },
        [&](const Failure& failure) { error = failure.displayText; });
}

}  // namespace Quovan
