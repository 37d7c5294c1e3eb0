// The device-access request: asks the server to register this client as a
// device of the configured profile. Never signs in and keeps no cookies.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

namespace Quovan {

// True means the request was accepted and now waits for approval, not that the client is signed
// in: m_authenticated is cleared for every reply that holds exactly one record.
bool QuovanConnector::requestDeviceAccess() {
    Poco::Logger& log = Poco::Logger::get("root");
    return guardedCall("requestDeviceAccess", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().signIn);
        getLastError();

        std::string body;
        appendField(body, "userid", getSetting(PROFILE_KEY));
        // appendField writes the first field only, so the separator before the client block is
        // added by hand.
        body += '&';
        body += clientBlock();

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createPostMessage(request, QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendForm(*session, request, body, response);
        const RecordList records = parseRecords(COMMAND_RECORD, readReplyBody(in, MAX_WHOLE_REPLY_BYTES));

        // An empty reply ends here as well as one with several records. This return comes before
        // the lock, so the sign-in flags keep their earlier values.
        if (records.size() != 1) {
            log.error("Unexpected XML response for requestdeviceaccess. More than the expected records received!");
            logRecords(records);
            return false;
        }
        std::string result, message;
        // The returned verdict is ignored; the code below decides on the result text alone.
        judgeCommandReply(records, result, message);

        // Taken only after the network exchange, so a slow server does not hold up other users of
        // this mutex, and the error and flags change under one lock.
        Platform::MutexLock lock(m_stateMutex);
        m_lastError = message;
        m_authenticated = false;
        m_devAuthSessionTimeout = false;
        m_devAuthInvalidCode = false;
        // Both values require a device code; admin approval also sets m_adminApprovalRequired,
        // which user approval clears.
        if (result == DEVAUTH_ADMIN_APPROVAL_REQ_VALUE || result == DEVAUTH_USER_APPROVAL_REQ_VALUE) {
            const bool admin = result == DEVAUTH_ADMIN_APPROVAL_REQ_VALUE;
            m_badLogin = false;
            m_2faRequired = false;
            m_devAuthCodeRequired = true;
            m_adminApprovalRequired = admin;
            log.debug(admin ? "Authorization submitted. Admin Approval Required first"
                            : "Authorization submitted. Require User Auth code");
            return true;
        }
        // Any result other than the two approval values counts as a bad login.
        m_badLogin = true;
        log.error("Authorization  failed.  result=" + result + " message: " + message);
        return false;
    },
    // The user is told why TLS refused the server (or the set-up), or why
    // the proxy refused to carry the call.
    [this](const Failure& failure) {
        if (failure.tls || failure.proxyRefused) setLastError(failure.displayText, failure.className);
    });
}

}  // namespace Quovan
