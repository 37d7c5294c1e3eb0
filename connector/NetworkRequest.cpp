// The request and reply helpers that every web call of the connection object
// shares: value encoding, session set-up with the proxy, sending a form,
// reading a capped reply, flattening it into records, judging a command
// reply, masked dumps and the catch-all guard of a call.
#include "connector/CallClock.h"
#include "platform/ThreadSafety.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/TlsContext.h"
#include "connector/TransferUtil.h"
#include "connector/UiText.h"
#include "connector/XmlParser.h"
#include "platform/Interrupts.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/Socket.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <Poco/XML/XMLException.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <iomanip>
#include <sstream>
#include <typeinfo>

namespace Quovan {

std::string QuovanConnector::encodeValue(const std::string& value) {
    std::string out;
    Poco::URI::encode(value, URL_SPECIAL_CHARS, out);
    return out;
}

void QuovanConnector::appendField(std::string& body, const std::string& name, const std::string& value) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += encodeValue(value);
}

std::string QuovanConnector::nodeName() { return Platform::hostName(); }

std::string QuovanConnector::formatSeconds(long long microseconds) {
    if (microseconds <= 0) microseconds = 1;
    std::ostringstream out;
    out << static_cast<float>(microseconds) / 1000000.0f;
    return out.str();
}

// ---- Sessions ------------------------------------------------------------------------

std::unique_ptr<Poco::Net::HTTPClientSession> QuovanConnector::openSession(int timeoutSeconds) const {
    std::unique_ptr<Poco::Net::HTTPClientSession> session = openSessionTo(getServerURI(), timeoutSeconds);
    if (Watched* watched = watchedOf(*session))
        watched->setRequestGate(
            [this, watched](Poco::Net::HTTPRequest& request) { return refuseWhileSilent(*watched, request); });
    return session;
}

std::unique_ptr<Poco::Net::HTTPClientSession> QuovanConnector::openSessionTo(const std::string& baseUri,
                                                                             int timeoutSeconds) const {
    Poco::URI uri(baseUri);
    // The session keeps to a deadline for the whole call (CallClock.h).
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https") {
        Tls::beginHandshake(uri.getHost());
        session.reset(new WatchedHTTPSSession(timeoutSeconds, uri.getHost(), uri.getPort(), Tls::clientContext()));
    } else {
        session.reset(new WatchedHTTPSession(timeoutSeconds, uri.getHost(), uri.getPort()));
    }

    // The presence of both keys is the switch; the engine drops them when the
    // proxy is disabled.
    if (hasSetting(HTTP_PROXY_HOST) && hasSetting(HTTP_PROXY_PORT)) {
        const std::string portText = getSetting(HTTP_PROXY_PORT);
        unsigned long port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) break;
            port = port * 10 + static_cast<unsigned long>(c - '0');
            if (port > 0xFFFFul) break;
        }
        Poco::Net::HTTPClientSession::ProxyConfig proxy;
        proxy.host = getSetting(HTTP_PROXY_HOST);
        // A proxy named with a port no connection can go to is refused in
        // words: never another port, never a connection without the proxy.
        if (!proxy.host.empty() && (port == 0 || port > 0xFFFFul))
            throw ProxySettingException(fillText(PROXY_PORT_WORDS, {portText}));
        proxy.port = static_cast<Poco::UInt16>(port);
        // Without both a user and a password no credentials at all go out
        // (the library would otherwise send empty Basic credentials).
        proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
        if (hasSetting(HTTP_PROXY_USER) && hasSetting(HTTP_PROXY_PASSWORD)) {
            const std::string user = getSetting(HTTP_PROXY_USER);
            const std::string password = getSetting(HTTP_PROXY_PASSWORD);
            if (!user.empty() && !password.empty()) {
                proxy.username = user;
                proxy.password = password;
                proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
            }
        }
        session->setProxyConfig(proxy);
    }
    if (timeoutSeconds > 0) session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
    if (Watched* watched = watchedOf(*session)) {
        watched->setStatusObserver([this](int status) { noteReplyStatus(status); });
        // A session's verdicts are about the kind of its request on the
        // wire (set by its gate; any other session's calls count as Other).
        watched->setKind(static_cast<int>(CallKind::Other));
        watched->setReachObserver([this, watched](bool reachable) {
            noteReachability(static_cast<CallKind>(watched->kind()), reachable);
        });
        watched->setSilenceObserver([this, watched](bool trickled) {
            noteSilence(static_cast<CallKind>(watched->kind()), trickled, watched->subject());
        });
        watched->setWholeObserver([this, watched] {
            noteAnsweredWhole(static_cast<CallKind>(watched->kind()), watched->subject());
        });
    }
    return session;
}

namespace {
// At most this many idle sessions are kept per connection object.
constexpr std::size_t MAX_KEPT_SESSIONS = 4;

// A kept connection the server closed (or wrote to unasked) while it was
// idle: readable with nothing asked, or bytes left in its buffers.
bool closedWhileIdle(Poco::Net::HTTPClientSession& session) {
    Watched* watched = watchedOf(session);
    try {
        return !watched || !session.connected() || !watched->quiet();
    } catch (...) {
        return true;
    }
}
}  // namespace

std::unique_ptr<Poco::Net::HTTPClientSession> QuovanConnector::openKeptSession(int timeoutSeconds) const {
    // What tells kept sessions apart: the server and the proxy with its
    // credentials (a session never changes either).
    std::string key = getServerURI();
    if (hasSetting(HTTP_PROXY_HOST) && hasSetting(HTTP_PROXY_PORT)) {
        key += '\n' + getSetting(HTTP_PROXY_HOST) + '\n' + getSetting(HTTP_PROXY_PORT);
        if (hasSetting(HTTP_PROXY_USER) && hasSetting(HTTP_PROXY_PASSWORD))
            key += '\n' + getSetting(HTTP_PROXY_USER) + '\n' + getSetting(HTTP_PROXY_PASSWORD);
    }
    for (;;) {
        std::unique_ptr<Poco::Net::HTTPClientSession> idle;
        {
            Platform::MutexLock lock(m_keptMutex);
            for (auto it = m_kept.end(); it != m_kept.begin();) {
                --it;
                if (it->first != key) continue;
                idle = std::move(it->second);
                m_kept.erase(it);
                break;
            }
        }
        if (!idle) break;
        if (closedWhileIdle(*idle)) continue;  // closed outside the lock
        Watched* watched = watchedOf(*idle);
        watched->clock().restart(timeoutSeconds);
        if (watched->clock().expired()) continue;
        if (timeoutSeconds > 0) idle->setTimeout(Poco::Timespan(timeoutSeconds, 0));
        watched->setReused(true);
        return idle;
    }
    auto session = openSession(timeoutSeconds);
    session->setKeepAlive(true);
    if (Watched* watched = watchedOf(*session)) watched->setPoolKey(key);
    return session;
}

void QuovanConnector::keepSession(std::unique_ptr<Poco::Net::HTTPClientSession> session, bool bodyRead) const {
    if (!session) return;
    try {
        Watched* watched = watchedOf(*session);
        if (!watched || !watched->replyWhole(bodyRead)) return;
        // Its reply came whole: its kind answers.
        watched->observeWhole(bodyRead);
        watched->dropPass();
        if (watched->poolKey().empty() || !watched->reusable(bodyRead)) return;
        watched->setReused(false);
        watched->clock().pause();
        std::unique_ptr<Poco::Net::HTTPClientSession> oldest;
        {
            Platform::MutexLock lock(m_keptMutex);
            if (m_kept.size() >= MAX_KEPT_SESSIONS) {
                oldest = std::move(m_kept.front().second);
                m_kept.erase(m_kept.begin());
            }
            const std::string key = watched->poolKey();
            m_kept.emplace_back(key, std::move(session));
        }
    } catch (...) {
        // The session closes with its pointer.
    }
}

void QuovanConnector::dropKeptSessions() const {
    std::vector<std::pair<std::string, std::unique_ptr<Poco::Net::HTTPClientSession>>> kept;
    {
        Platform::MutexLock lock(m_keptMutex);
        kept.swap(m_kept);
    }
}

namespace {
// Runs one exchange; when the session carries its first call after it was
// kept idle and the exchange fails before any byte of the reply arrived (the
// server closed the idle connection as the request went out, so it never
// took it), the request goes once more on a new connection.
std::istream& exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPResponse& response,
                       const std::function<std::istream&()>& once) {
    Watched* watched = watchedOf(session);
    const bool reused = watched && watched->takeReused();
    try {
        return once();
    } catch (const Poco::TimeoutException&) {
        throw;
    } catch (const Poco::Exception& e) {
        if (!reused || !watched->mayResend()) throw;
        Poco::Logger::get("root").debug("A kept connection failed (" + e.displayText() +
                                        "); sending the request again on a new one");
        session.reset();
        response.clear();
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        return once();
    }
}
}  // namespace

// ---- Exchange -----------------------------------------------------------------------------

std::istream& QuovanConnector::sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                        const std::string& body, Poco::Net::HTTPResponse& response) const {
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    request.setContentType("application/x-www-form-urlencoded");
    return exchange(session, response, [&]() -> std::istream& {
        std::ostream& out = session.sendRequest(request);
        out << body;
        out.flush();
        return session.receiveResponse(response);
    });
}

std::istream& QuovanConnector::sendGet(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                       Poco::Net::HTTPResponse& response) const {
    return exchange(session, response, [&]() -> std::istream& {
        session.sendRequest(request);
        return session.receiveResponse(response);
    });
}

std::string QuovanConnector::readReplyBody(std::istream& in) const { return readReplyBody(in, m_replyCap); }

std::string QuovanConnector::readReplyBody(std::istream& in, std::size_t cap) {
    std::string body;
    char buffer[8192];
    while (in) {
        in.read(buffer, sizeof(buffer));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        if (body.size() + static_cast<std::size_t>(got) > cap) {
            throw Poco::DataException("reply body larger than " + std::to_string(cap) + " bytes");
        }
        body.append(buffer, static_cast<std::size_t>(got));
    }
    if (in.bad()) throw Poco::IOException("reply body could not be read");
    return body;
}

RecordList QuovanConnector::parseRecords(const std::string& recordName, const std::string& xml,
                                         RecordList* metaRecords) {
    QuovanXmlHandler handler(recordName);
    parseXmlText(handler, xml);
    if (metaRecords) *metaRecords = handler.getMetaData();
    return handler.getParsedData();
}

QuovanConnector::CommandReply QuovanConnector::judgeCommandReply(const RecordList& records, std::string& result,
                                                                 std::string& message) {
    result.clear();
    message.clear();
    if (records.size() != 1 || !records[0]) return CommandReply::Unexpected;
    const Record& record = *records[0];
    auto r = record.find(RESULT_KEY);
    if (r != record.end()) result = r->second;
    auto m = record.find(MESSAGE_KEY);
    if (m != record.end()) message = m->second;
    return result == SUCCESS_VALUE ? CommandReply::Success : CommandReply::Refused;
}

// ---- Logging -------------------------------------------------------------------------------

namespace {

// Fields whose values never reach a log line.
bool isSecretField(const std::string& name) {
    static const char* const names[] = {
        "password", "sha1password", "devauthcode", "dsc", "code", "token", "secretans",
        "remoteans", "httpproxypassword", "cookie", "set-cookie", "EE", "DD", "PP", "KK", "sharepassword",
        "sslkeypassphrase"};
    for (const char* secret : names) {
        if (name == secret) return true;
    }
    return false;
}

}  // namespace

namespace {
// An element name that reads like a secret: the known secret settings and
// whatever pushed configuration names a password, secret or token.
bool secretElementName(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const char* const words[] = {"password", "passwd", "devauthcode", "remoteans", "token",
                                        "secret", "passphrase", "credential", "authcode"};
    for (const char* word : words)
        if (name.find(word) != std::string::npos) return true;
    return false;
}
}  // namespace

std::string QuovanConnector::maskSecretsInText(const std::string& text) {
    // Element contents of secret-like elements, written plainly or escaped
    // inside a text (pushed configuration travels as character data).
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const bool plain = text[pos] == '<';
        const bool escaped = !plain && text.compare(pos, 4, "&lt;") == 0;
        if (!plain && !escaped) {
            out += text[pos++];
            continue;
        }
        const std::size_t nameStart = pos + (plain ? 1 : 4);
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && (std::isalnum(static_cast<unsigned char>(text[nameEnd])) ||
                                         text[nameEnd] == '_' || text[nameEnd] == '-' || text[nameEnd] == ':'))
            ++nameEnd;
        const std::string closeOfTag = plain ? ">" : "&gt;";
        const std::size_t tagEnd = text.find(closeOfTag, nameEnd);
        if (nameEnd == nameStart || tagEnd == std::string::npos ||
            !secretElementName(text.substr(nameStart, nameEnd - nameStart)) ||
            (tagEnd > nameStart && text[tagEnd - 1] == '/')) {
            out += text[pos++];
            continue;
        }
        const std::size_t contentStart = tagEnd + closeOfTag.size();
        std::size_t contentEnd = text.find(plain ? "<" : "&lt;", contentStart);
        if (contentEnd == std::string::npos) contentEnd = text.size();
        out.append(text, pos, contentStart - pos);
        if (contentEnd > contentStart) out += maskedText();
        pos = contentEnd;
    }
    return out;
}

const std::string& QuovanConnector::maskedText() {
    static const std::string mask = "*********";
    return mask;
}

void QuovanConnector::logRecords(const RecordList& records) {
    Poco::Logger& log = Poco::Logger::get("root");
    if (!log.debug()) return;
    log.debug(" === RECORD DATA  ===");
    for (const auto& record : records) {
        if (!record) continue;
        // The message of a second-factor answer is the token.
        auto result = record->find(RESULT_KEY);
        const bool tokenMessage = result != record->end() && result->second == TWO_FA_LOGIN_REQ_VALUE;
        for (const auto& field : *record) {
            const bool secret = isSecretField(field.first) || (tokenMessage && field.first == MESSAGE_KEY);
            log.debug(field.first + " : " + (secret ? maskedText() : maskSecretsInText(field.second)));
        }
        log.debug(" ********************************** ");
    }
}

// ---- The guard of every web call ---------------------------------------------------------

namespace {

// The readable class name of an exception ("Poco::TimeoutException").
std::string demangledName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && name) ? name : type.name();
    std::free(name);
    return text;
}

}  // namespace

bool QuovanConnector::guardedCall(const std::string& operation, const std::function<bool()>& body,
                                  const std::function<void(const Failure&)>& onFailure, FailureLine line) {
    Failure failure;
    try {
        return body();
    } catch (const Poco::Exception& e) {
        failure.displayText = e.displayText();
        // A refused certificate says why, the library's own words after it
        // in brackets.
        const std::string why = Tls::explainFailure(e);
        if (!why.empty()) failure.displayText = why + " (" + failure.displayText + ")";
        failure.className = demangledName(typeid(e));
        failure.xmlError = dynamic_cast<const Poco::XML::XMLException*>(&e) != nullptr;
        failure.tls = dynamic_cast<const Poco::Net::SSLException*>(&e) != nullptr;
        failure.proxyRefused = dynamic_cast<const ProxyRefusedException*>(&e) != nullptr ||
                               dynamic_cast<const ProxySettingException*>(&e) != nullptr;
    } catch (const std::exception& e) {
        failure.displayText = e.what();
        failure.className = demangledName(typeid(e));
    } catch (...) {
        failure.displayText = "unknown exception";
        failure.className = "unknown";
    }
    try {
        switch (line) {
            case FailureLine::Labelled:
                Poco::Logger::get("root").error(operation + " : Caught Exception " + failure.displayText);
                break;
            case FailureLine::Plain:
                Poco::Logger::get("root").error(operation + failure.displayText);
                break;
            case FailureLine::TextOnly:
                Poco::Logger::get("root").error(failure.displayText);
                break;
        }
        if (onFailure) onFailure(failure);
    } catch (...) {
        // Logging must not turn a handled failure into an escaping one.
    }
    return false;
}

// ---- Session cookies -------------------------------------------------------------------------

void QuovanConnector::storeReplyCookies(const Poco::Net::HTTPResponse& response) {
    std::vector<Poco::Net::HTTPCookie> replyCookies;
    response.getCookies(replyCookies);
    std::vector<Poco::Net::HTTPCookie> kept;
    kept.reserve(replyCookies.size());
    for (const auto& cookie : replyCookies) kept.emplace_back(cookie.getName(), cookie.getValue());
    Platform::MutexLock lock(m_stateMutex);
    m_cookies.swap(kept);
}

}  // namespace Quovan
