// Authentication information and the remote-answer sign-in.
//
// During a profile sign-in the server may ask a question; the client answers
// with the stored answer and the SHA-1 digest of the password, and the server
// may ask again. The rounds are capped: a server that keeps asking ends the
// sign-in as a refusal instead of recursing without end.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

namespace Quovan {

// Compares the server's profile with the configured one, and signs a profile in by answering the
// server's questions. The two round methods call each other: one posts the answer on a new session
// and hands that session on, the other reads the reply and, on a further question, starts the next
// post with the count raised by one. Each exchange runs inside guardedCall, which turns an
// exception into a logged false. The outcome of a sign-in is left in members guarded by
// m_stateMutex, such as m_authenticated, m_badLogin and m_lastError.
bool QuovanConnector::getAuthenticationInfo(bool& otherProfile) {
    Poco::Logger& log = Poco::Logger::get("root");
    return guardedCall("getAuthenticationInfo", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().authInfo);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createGetMessage(request, QUOVAN_GETAUTHENTICATIONINFO_COMMAND);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendGet(*session, request, response);
        const RecordList records = parseRecords(AUTHENTICATIONINFO_RECORD, readReplyBody(in, MAX_WHOLE_REPLY_BYTES));
        if (records.size() != 1 || !records[0]) {
            log.error("Unexpected XML response for getauthenticationinfo. Record count other than 1!");
            logRecords(records);
            return false;
        }
        // A reply without the key counts as an empty profile, so it differs from any configured
        // name that is not empty. The out parameter is written only here: when the call returns
        // false, the caller's value is unchanged.
        auto it = records[0]->find(PROFILE_KEY);
        const std::string profile = it == records[0]->end() ? std::string() : it->second;
        otherProfile = profile != getSetting(PROFILE_KEY);
        return true;
    });
}

bool QuovanConnector::doRemoteLogin(const std::string& question) { return doRemoteLoginRound(question, 1); }

// The reply read here counts as round 1, so a question in it is answered as round 2.
bool QuovanConnector::parseLoginResponse(Poco::Net::HTTPClientSession* session) {
    return parseLoginResponseRound(session, 1);
}

bool QuovanConnector::doRemoteLoginRound(const std::string& question, int round) {
    Poco::Logger& log = Poco::Logger::get("root");
    if (getSettings().empty()) {
        log.error("doRemoteLogin : No configuration data loaded. Remote login cannot be performed");
        return false;
    }
    // The check comes before any session is opened. With a cap of 3, rounds 1 to 3 would each post
    // an answer, and a question in the third reply would arrive here as round 4 and end the
    // sign-in.
    if (round > MAX_REMOTE_ANSWER_ROUNDS) {
        log.error("doRemoteLogin : the server asked more than " + std::to_string(MAX_REMOTE_ANSWER_ROUNDS) +
                  " questions; sign-in refused");
        Platform::MutexLock lock(m_stateMutex);
        m_authenticated = false;
        m_badLogin = true;
        m_lastError = "Too many security questions from the server.";
        return false;
    }
    bool result = false;
    guardedCall("doRemoteLogin", [&] {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(getTimeouts().authInfo);
        {
            Platform::MutexLock lock(m_stateMutex);
            m_badLogin = false;
        }
        log.trace("doRemoteLogin");
        log.information("doRemoteLogin: Server requires remote answer for question " + question);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        createPostMessage(request, QUOVAN_AUTHENTICATEPROFILE_COMMAND);

        // A stored digest is used when it holds one; otherwise the password is
        // hashed, so an empty digest never goes out as the credential.
        std::string digest = getSetting(SHA1_PASSWORD_KEY);
        if (digest.empty()) digest = getSHA1Hash(getSetting(PASSWORD_KEY));
        std::string body, shown;
        appendField(body, "secretqn", question);
        // The loggable copy is taken while the body holds only the question; the answer and the
        // digest are then added to it as masks, so neither reaches the trace line.
        shown = body;
        appendField(body, "secretans", getSetting(REMOTEANS_KEY));
        appendField(body, "password", digest);
        shown += "&secretans=" + maskedText() + "&password=" + maskedText();
        log.trace(getServerURI() + QUOVAN_AUTHENTICATEPROFILE_COMMAND);
        log.trace(shown);
        if (round == 1 && Poco::URI(getServerURI()).getScheme() != "https") {
            log.warning("doRemoteLogin : the password digest goes to the server over plain HTTP, unencrypted");
        }

        // The length must be set before sendRequest, which writes the headers. It counts the
        // encoded bytes, not the raw values.
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        request.setContentType("application/x-www-form-urlencoded");
        std::ostream& out = session->sendRequest(request);
        out << body;
        out.flush();
        result = parseLoginResponseRound(session.get(), round);
        return result;
    });
    return result;
}

bool QuovanConnector::parseLoginResponseRound(Poco::Net::HTTPClientSession* session, int round) {
    Poco::Logger& log = Poco::Logger::get("root");
    {
        Platform::MutexLock lock(m_stateMutex);
        m_lastError.clear();
        m_lastErrorClass.clear();
        m_badLogin = false;
    }
    // True here means that a reply was read and judged, not that the sign-in succeeded: the
    // refusals below return true as well.
    const bool read = guardedCall("parseLoginResponse", [&] {
        // Thrown inside the guard, a null session ends as a logged failure like an unreadable
        // reply.
        if (!session) throw Poco::NullPointerException("no connection to read the sign-in reply from");
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        log.trace(std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason());
        const RecordList records = parseRecords(COMMAND_RECORD, readReplyBody(in, MAX_WHOLE_REPLY_BYTES));
        if (records.size() != 1) {
            log.error("parseLoginResponse : Unexpected XML response. More than the expected records received!");
            logRecords(records);
            Platform::MutexLock lock(m_stateMutex);
            m_authenticated = false;
            m_badLogin = true;
            return true;
        }
        std::string result, message;
        // The verdict is not needed, because the branches go by the result text. A null record or
        // one without a result leaves it empty and falls through to the failure at the end.
        judgeCommandReply(records, result, message);
        if (result == SUCCESS_VALUE) {
            log.trace("Login successful!");
            // The cookies are stored before the flag is raised, so whoever sees m_authenticated
            // set by this reply finds its cookies in place. The call takes m_stateMutex itself,
            // hence the lock only after it.
            storeReplyCookies(response);
            Platform::MutexLock lock(m_stateMutex);
            m_authenticated = true;
            return true;
        }
        if (result == REMOTE_LOGIN_REQ_VALUE) {
            // The message of this reply is the next question. This session stays open until the
            // nested round returns.
            doRemoteLoginRound(message, round + 1);
            return true;
        }
        if (result == TWO_FA_LOGIN_REQ_VALUE) {
            log.information("parseLoginResponse : 2FA response required");
            // The message is the second-factor token here, so it is kept out of the log line.
            // m_badLogin stays false, which tells this state from a refusal.
            Platform::MutexLock lock(m_stateMutex);
            m_2faToken = message;
            m_authenticated = false;
            m_2faRequired = true;
            return true;
        }
        log.error("parseLoginResponse: Login failed.  result=" + result + " message: " + message);
        Platform::MutexLock lock(m_stateMutex);
        m_lastError = message;
        m_authenticated = false;
        m_badLogin = true;
        return true;
    });
    // A reply that could not be read or parsed is a failure, whatever an
    // earlier sign-in left in the flag.
    return read && isAuthenticated();
}

}  // namespace Quovan
