// The server status: what kind of server this is, its API level, whether it
// offers remote management, the signed-in profile and the top folder names.
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>

namespace Quovan {

// Fetches the server's status over a single GET and picks the current profile out of the parsed
// records. The caller passes the records filled by the first method to the second, which makes no
// request itself. With requireAuth false the request goes out without a sign-in check.
bool QuovanConnector::getServerStatus(RecordList& records, bool requireAuth) {
    Poco::Logger& log = Poco::Logger::get("root");
    Poco::Stopwatch watch;
    watch.start();
    if (requireAuth && !isAuthenticated()) {
        log.error("getServerStatus : Not authenticated. Cannot get server status");
        return false;
    }
    // Tells a non-200 reply apart from other failures, since both make ok false; only the others
    // still reach the timing line below.
    bool answered = true;
    const bool ok = guardedCall("getServerStatus", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().serverStatus);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createGetMessage(request, QUOVAN_GETSYSTEMSTATUS_COMMAND);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendGet(*session, request, response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            answered = false;
            return false;
        }
        // Assigned only after a 200, so an earlier failure leaves the caller's list as it was.
        records = parseRecords(STATUS_RECORD, readReplyBody(in, MAX_WHOLE_REPLY_BYTES));
        return true;
    });
    if (!answered) return false;  // a status other than 200: silent, no timing line
    watch.stop();
    log.information("getServerStatus : Elapsed time = " + formatSeconds(watch.elapsed()) + " secs");
    return ok;
}

bool QuovanConnector::statusCurrentProfile(const RecordList& status, std::string& profile) {
    // The emptiness test must come first, as status[0] on an empty list is undefined.
    if (status.empty() || !status[0]) return false;
    auto it = status[0]->find("currentprofile");
    // An empty value counts as missing, and profile is then left unchanged.
    if (it == status[0]->end() || it->second.empty()) return false;
    profile = it->second;
    return true;
}

}  // namespace Quovan
