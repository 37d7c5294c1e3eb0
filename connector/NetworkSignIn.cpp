// Sign-in by password or device code, and the client block that the sign-in,
// the device-access request and the second factor send after their fields.
//
// The request body carries the password or the device code: it is never
// logged. A password sent over plain HTTP is allowed (servers in the local
// network) but warned about once per sign-in.
#include "connector/Constants.h"
#include "platform/ThreadSafety.h"
#include "connector/Network.h"
#include "connector/WebPage.h"
#include "connector/TransferUtil.h"
#include "connector/UiText.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>
#include <Poco/URI.h>

#include <cctype>

namespace Quovan {

namespace {

// The login mode: absent or empty is the password mode; anything that is not
// a decimal integer is refused (false).
bool readLoginMode(const QuovanConnector& connector, long& mode) {
    mode = 0;
    if (!connector.hasSetting(LOGINMODE_KEY)) return true;
    const std::string text = connector.getSetting(LOGINMODE_KEY);
    if (text.empty()) return true;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return false;
    long value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        if (value > 100000000L) return false;
        value = value * 10 + (text[i] - '0');
    }
    mode = negative ? -value : value;
    return true;
}

}  // namespace

std::string QuovanConnector::clientBlock() const {
    std::string body;
    appendField(body, "remote_client_id", getSetting(RMC_CLIENT_ID));
    appendField(body, "remote_client_api_level", "4");
    appendField(body, "remote_client_disp_name", getSetting(RMC_CLIENT_DISP_NAME) + " (" + nodeName() + ")");
    appendField(body, "remote_client_app_version", getSetting(RMC_CLIENT_APP_VERSION));
    appendField(body, "remote_client_os_type", getSetting(RMC_CLIENT_OS_TYPE));
    appendField(body, "remote_client_os_version", getSetting(RMC_CLIENT_OS_VERSION));
    appendField(body, "remote_client_type", hasSetting(RMC_CLIENT_TYPE) ? getSetting(RMC_CLIENT_TYPE) : "0");
    return body;
}

bool QuovanConnector::Authenticate(bool) {
    Poco::Logger& log = Poco::Logger::get("root");
    log.trace("Authenticate");
    if (getSettings().empty()) {
        log.error("No configuration data loaded. Authentication cannot be performed");
        return false;
    }
    overrideUserType(1);
    return guardedCall("Authenticate", [this] { return doGuestLogin(); });
}

bool QuovanConnector::doGuestLogin() {
    Poco::Logger& log = Poco::Logger::get("root");
    if (getSettings().empty()) {
        log.error("No configuration data loaded. Authentication cannot be performed");
        return false;
    }

    // Failures before the request leave the last error empty, except a TLS
    // set-up that refuses every HTTPS session: the user must learn why.
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    bool secure = false;
    if (!guardedCall(
            "doGuestLogin",
            [&] {
                secure = Poco::URI(getServerURI()).getScheme() == "https";
                session = openSession(getTimeouts().signIn);
                return true;
            },
            [this](const Failure& failure) {
                if (failure.tls || failure.proxyRefused) setLastError(failure.displayText, failure.className);
            })) {
        return false;
    }
    Poco::Stopwatch watch;
    watch.start();
    getLastError();

    long mode = 0;
    if (!readLoginMode(*this, mode)) {
        log.error("doGuestLogin : the login mode is not a number; sign-in not attempted");
        return false;
    }

    std::string body;
    appendField(body, "userid", getSetting(PROFILE_KEY));
    if (mode == 0) {
        const std::string password = getSetting(PASSWORD_KEY);
        if (password.empty()) {
            log.error("Cannot find plain text key for Guest Login");
            return false;
        }
        if (!secure) {
            log.warning("doGuestLogin : the password goes to the server over plain HTTP, unencrypted");
        }
        appendField(body, "password", password);
    } else {
        if (!hasSetting(DEV_AUTH_CODE_KEY)) {
            log.error("Cannot find plain text key for Guest Login");
            return false;
        }
        const std::string code = getSetting(DEV_AUTH_CODE_KEY);
        if (code.empty()) {
            log.error("No dev auth code available");
            return false;
        }
        appendField(body, "dsc", code);
    }
    body += '&';
    body += clientBlock();

    {
        Platform::MutexLock lock(m_stateMutex);
        m_authenticated = false;
        m_badLogin = false;
        m_2faRequired = false;
        m_devAuthCodeRequired = false;
        m_devAuthSessionTimeout = false;
        m_devAuthInvalidCode = false;
    }

    return guardedCall(
        "doGuestLogin",
        [&] {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
            createPostMessage(request, QUOVAN_LOGINGUEST_COMMAND);
            Poco::Net::HTTPResponse response;
            std::istream& in = sendForm(*session, request, body, response);
            const std::string reply = readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
            if (isWebPage(response.getStatus(), reply)) {
                // A portal, a gateway or a redirection answered, not the
                // server's sign-in: said as that, not in a parser's words.
                watch.stop();
                log.information("doGuestLogin : Elapsed time = " + formatSeconds(watch.elapsed()) + " secs");
                const std::string words = webPageText(response.getStatus());
                log.error("doGuestLogin : " + words +
                          (response.has("Location") ? "; it points to " + response.get("Location") : std::string()));
                setLastError(fillText(PX_TR("Invalid response, check Server. %s"), {words}), "");
                return false;
            }
            const RecordList records = parseRecords(COMMAND_RECORD, reply);
            watch.stop();
            log.information("doGuestLogin : Elapsed time = " + formatSeconds(watch.elapsed()) + " secs");

            if (records.size() != 1) {
                log.error("Unexpected XML response for loginguest. More than the expected records received!");
                logRecords(records);
                return false;
            }
            std::string result, message;
            judgeCommandReply(records, result, message);

            if (result == SUCCESS_VALUE) {
                log.trace("Account Login Success");
                storeReplyCookies(response);
                Platform::MutexLock lock(m_stateMutex);
                m_authenticated = true;
                return true;
            }
            if (result == TWO_FA_LOGIN_REQ_VALUE) {
                {
                    Platform::MutexLock lock(m_stateMutex);
                    m_2faRequired = true;
                    m_2faToken = message;
                }
                log.information("TWO FA Required");
                return false;
            }
            if (result == DEV_AUTH_SESSION_TIMEOUT_VALUE) {
                log.information("Authentication code timed out (Requires user to refresh login in browser)");
                Platform::MutexLock lock(m_stateMutex);
                m_devAuthSessionTimeout = true;
                return false;
            }
            if (result == DEV_AUTH_INVALID_VALUE && mode == 1) {
                log.information("Authorization code is invalid. Required re authorization flow");
                Platform::MutexLock lock(m_stateMutex);
                m_devAuthCodeRequired = true;
                m_devAuthInvalidCode = true;
                return false;
            }
            log.error("Guest Login failed.  result=" + result + " message: " + message);
            Platform::MutexLock lock(m_stateMutex);
            m_lastError = message;
            m_badLogin = true;
            return false;
        },
        [this](const Failure& failure) {
            setLastError(failure.xmlError ? "Invalid response, check Server." : proxyNamed(failure),
                         failure.className);
        });
}

std::string QuovanConnector::proxyNamed(const Failure& failure) {
    // What the user already reads the proxy's name in, or what is not the
    // network's: as it is.
    if (failure.tls || failure.proxyRefused || failure.xmlError || !hasSetting(HTTP_PROXY_HOST) ||
        getSetting(HTTP_PROXY_HOST).empty())
        return failure.displayText;
    const std::string proxy = getSetting(HTTP_PROXY_HOST) + ":" + getSetting(HTTP_PROXY_PORT);
    const std::string& kind = failure.className;
    // The connection goes to the proxy: a refused connection or a name that
    // does not resolve is the proxy's; no answer may be the proxy's or the
    // server's behind it.
    if (kind == "Poco::Net::ConnectionRefusedException" || kind == "Poco::Net::HostNotFoundException" ||
        kind == "Poco::Net::NoAddressFoundException")
        return fillText(PX_TR("The proxy %s cannot be reached: %s"), {proxy, failure.displayText});
    // A call this client ended itself (cancelled, the program ending) is no
    // answer of anybody's.
    const std::string& text = failure.displayText;
    if (kind == "Poco::TimeoutException" && (text.rfind("call ", 0) == 0 || text.find(": call ") != std::string::npos))
        return text;
    if (kind == "Poco::TimeoutException")
        return fillText(PX_TR("No answer through the proxy %s (the proxy or the server behind it): %s"),
                        {proxy, failure.displayText});
    return fillText(PX_TR("Through the proxy %s: %s"), {proxy, failure.displayText});
}

}  // namespace Quovan
