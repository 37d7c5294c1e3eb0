// The second step of a sign-in that asked for a second factor: sends the code
// the user typed with the token of the first step. Neither is ever logged.
// An accepted code spends the token: the object no longer waits for a code
// and holds no token to send another with. A refused code keeps both, for
// another try.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

namespace Quovan {

bool QuovanConnector::do2FAVerification(const std::string& code) {
    Poco::Logger& log = Poco::Logger::get("root");
    return guardedCall("do2FAVerification", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().signIn);
        getLastError();

        std::string token;
        {
            Platform::MutexLock lock(m_stateMutex);
            token = m_2faToken;
        }
        std::string body;
        appendField(body, "userid", getSetting(PROFILE_KEY));
        appendField(body, "code", code);
        appendField(body, "token", token);
        log.debug(" RMC Display Name = " + getSetting(RMC_CLIENT_DISP_NAME) + " (" + nodeName() + ")");
        body += '&';
        body += clientBlock();

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createPostMessage(request, QUOVAN_2FALOGIN_COMMAND);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendForm(*session, request, body, response);
        log.trace(std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason());
        const RecordList records = parseRecords(COMMAND_RECORD, readReplyBody(in, MAX_WHOLE_REPLY_BYTES));

        if (records.size() != 1) {
            log.error("Unexpected XML response for 2falogin. More than the expected records received!");
            logRecords(records);
            return false;
        }
        std::string result, message;
        if (judgeCommandReply(records, result, message) == CommandReply::Success) {
            log.trace("2FA Login successful!");
            storeReplyCookies(response);
            Platform::MutexLock lock(m_stateMutex);
            m_authenticated = true;
            m_2faRequired = false;
            m_2faToken.clear();
            return true;
        }
        log.error("2FA login failed.  result=" + result + " message: " + message);
        Platform::MutexLock lock(m_stateMutex);
        m_lastError = message;
        m_authenticated = false;
        m_badLogin = true;
        return false;
    },
    // The user is told why TLS refused the server (or the set-up), or why
    // the proxy refused to carry the call.
    [this](const Failure& failure) {
        if (failure.tls || failure.proxyRefused) setLastError(failure.displayText, failure.className);
    });
}

}  // namespace Quovan
