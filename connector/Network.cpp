// Construction, accessors and request preparation of the connection object.
//
// Every read of the shared session state takes m_stateMutex for the copy and
// lets go before any work is done with it; nothing here touches the network.
#include "connector/Network.h"
#include "platform/ThreadSafety.h"

#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "platform/Interrupts.h"

#include <Poco/DigestEngine.h>
#include <Poco/Logger.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/SHA1Engine.h>

#include <chrono>

namespace Quovan {

// Keeps the state of one server session and turns it into prepared HTTP requests. Settings,
// cookies, login flags, the last error and the handlers share one mutex, while time-outs, the
// upload list and the probe thread each have their own. Reply statuses feed a small state machine:
// a first 401 raises a doubt, and either a second one or a status query confirms it and fires the
// rejection handler. Requests take their headers and cookies from copies of this state, so a reset
// affects the requests prepared after it.
bool QuovanConnector::m_registered = false;

namespace {

Platform::Mutex g_defaultsMutex;
// Each connector copies these at construction, so a later setDefaultTimeouts reaches new
// connectors but leaves existing ones as they are.
QuovanConnector::Timeouts g_defaultTimeouts PX_GUARDED_BY(g_defaultsMutex);
Platform::Mutex g_registerMutex;                   // guards QuovanConnector::m_registered

}  // namespace

QuovanConnector::QuovanConnector(RecordList settings, bool registerFactories, std::string userAgent)
    : m_settings(std::move(settings)), m_userAgent(std::move(userAgent)), m_timeouts(getDefaultTimeouts()) {
    if (registerFactories) {
        Platform::MutexLock lock(g_registerMutex);
        // Poco's default stream opener throws ExistsException when a scheme is registered twice,
        // so the flag is tested and set under one lock for the whole process.
        if (!m_registered) {
            Poco::Net::HTTPStreamFactory::registerFactory();
            Poco::Net::FTPStreamFactory::registerFactory();
            m_registered = true;
        }
    }
}

QuovanConnector::~QuovanConnector() {
    // A probe still running for a call the cache answered ends within its
    // short limit.
    std::thread prober;
    {
        Platform::MutexLock lock(m_probeMutex);
        // The thread is moved out so that the wait below does not hold m_probeMutex.
        prober.swap(m_prober);
    }
    // Joining comes before the kept sessions are dropped and the members go away. A std::thread
    // destroyed while still joinable would terminate the process.
    if (prober.joinable()) prober.join();
    dropKeptSessions();
    Poco::Logger::get("root").trace("~QuovanConnector");
}

// ---- Settings -------------------------------------------------------------------

std::string QuovanConnector::getSetting(const std::string& key) const {
    Platform::MutexLock lock(m_stateMutex);
    // Only the first record is consulted. An absent list, a null record and an unknown key all
    // give the empty text, so a caller that must tell "unset" from "set to nothing" needs
    // hasSetting.
    if (m_settings.empty() || !m_settings[0]) return std::string();
    auto it = m_settings[0]->find(key);
    return it == m_settings[0]->end() ? std::string() : it->second;
}

// True also for a key stored with an empty value, where getSetting returns the same empty text as
// for a missing key.
bool QuovanConnector::hasSetting(const std::string& key) const {
    Platform::MutexLock lock(m_stateMutex);
    if (m_settings.empty() || !m_settings[0]) return false;
    return m_settings[0]->count(key) != 0;
}

RecordList QuovanConnector::getSettings() const {
    Platform::MutexLock lock(m_stateMutex);
    return m_settings;
}

std::string QuovanConnector::getServerURI() const {
    {
        Platform::MutexLock lock(m_stateMutex);
        // Flag and address are read under one lock, so they belong together. The block ends before
        // the fallback because getSetting takes m_stateMutex itself.
        if (m_useRedirectUrl) return m_redirectUrl;
    }
    return getSetting(URL_KEY);
}

// ---- Flags and last error ------------------------------------------------------------

std::string QuovanConnector::getLastError() {
    Platform::MutexLock lock(m_stateMutex);
    std::string text;
    // Reading consumes the error and drops its class too. After setLastError("no route", "Net"), a
    // caller wanting both must ask getLastErrorClass first, which leaves the text in place; in the
    // other order the class comes back empty.
    text.swap(m_lastError);
    m_lastErrorClass.clear();
    return text;
}

std::string QuovanConnector::getLastErrorClass() {
    Platform::MutexLock lock(m_stateMutex);
    std::string text;
    text.swap(m_lastErrorClass);
    return text;
}

void QuovanConnector::setLastError(const std::string& text, const std::string& errorClass) {
    Platform::MutexLock lock(m_stateMutex);
    m_lastError = text;
    m_lastErrorClass = errorClass;
}

// Each getter locks for its own flag only, so two calls in a row are not one snapshot: another
// thread may change the state between them.
#define PX_FLAG_GETTER(name, member)                      \
    bool QuovanConnector::name() const {                 \
        Platform::MutexLock lock(m_stateMutex);  \
        return member;                                   \
    }
PX_FLAG_GETTER(isAuthenticated, m_authenticated)
PX_FLAG_GETTER(is2FARequired, m_2faRequired)
PX_FLAG_GETTER(isDevAuthCodeRequired, m_devAuthCodeRequired)
PX_FLAG_GETTER(isAdminApprovalRequired, m_adminApprovalRequired)
PX_FLAG_GETTER(isBadLogin, m_badLogin)
PX_FLAG_GETTER(isDevAuthSessionTimeout, m_devAuthSessionTimeout)
PX_FLAG_GETTER(isDevAuthInvalidCode, m_devAuthInvalidCode)
#undef PX_FLAG_GETTER

int QuovanConnector::getUserType() const {
    Platform::MutexLock lock(m_stateMutex);
    return m_userType;
}

void QuovanConnector::overrideUserType(int userType) {
    Platform::MutexLock lock(m_stateMutex);
    m_userType = userType;
}

std::vector<Poco::Net::HTTPCookie> QuovanConnector::getCookies() const {
    Platform::MutexLock lock(m_stateMutex);
    return m_cookies;
}

std::map<std::string, int> QuovanConnector::getCurrentUploadList() const {
    Platform::MutexLock lock(m_uploadMutex);
    return m_uploadList;
}

// ---- Time-outs ---------------------------------------------------------------------------

void QuovanConnector::setTimeouts(const Timeouts& timeouts) {
    // The whole set is swapped under the lock, so getTimeouts never returns a mix of old and new
    // values.
    Platform::MutexLock lock(m_timeoutsMutex);
    m_timeouts = timeouts;
}

QuovanConnector::Timeouts QuovanConnector::getTimeouts() const {
    Platform::MutexLock lock(m_timeoutsMutex);
    return m_timeouts;
}

void QuovanConnector::setDefaultTimeouts(const Timeouts& timeouts) {
    Platform::MutexLock lock(g_defaultsMutex);
    g_defaultTimeouts = timeouts;
}

QuovanConnector::Timeouts QuovanConnector::getDefaultTimeouts() {
    Platform::MutexLock lock(g_defaultsMutex);
    return g_defaultTimeouts;
}

void QuovanConnector::setReplyCap(std::size_t bytes) { m_replyCap = bytes; }

void QuovanConnector::setListingCap(std::size_t bytes) { m_listingCap = bytes; }

std::size_t QuovanConnector::getListingCap() const { return m_listingCap.load(); }

// Negative values are stored as 0, so getDownloadCap never returns less than that: -5 becomes 0,
// 4096 stays 4096.
void QuovanConnector::setDownloadCap(std::int64_t bytes) { m_downloadCap = bytes > 0 ? bytes : 0; }

std::int64_t QuovanConnector::getDownloadCap() const { return m_downloadCap.load(); }

// These calls go to CallClock without naming this connector; no state of the object takes part.
void QuovanConnector::cancelRunningCalls(bool spareSentUploads) { CallClock::cancelRunningCalls(spareSentUploads); }
bool QuovanConnector::waitForSentUploads(std::chrono::milliseconds bound) { return CallClock::waitForSentUploads(bound); }

void QuovanConnector::cancelCallsForExit() { CallClock::cancelCallsForExit(); }

bool QuovanConnector::callsCancelledForExit() { return CallClock::exiting(); }

// ---- A session the server no longer knows ---------------------------------------------

bool QuovanConnector::isSessionRejected() const {
    // A confirmed rejection is answered at once. With a doubt pending, the call may instead wait
    // for a status request, so it is not always a cheap getter.
    if (m_sessionRejected.load()) return true;
    // A doubt is settled by a status call before it counts (one thread
    // asks; the others take the session for good meanwhile): a 401 to it
    // (noteReplyStatus), or a status that names no one signed in, ends the
    // session; any other answer clears the doubt.
    if (m_sessionDoubted.load() && !m_sessionChecking.exchange(true)) {
        Poco::Logger::get("root").information("A call was refused as not signed in; asking the server's status");
        RecordList status;
        std::string profile;
        // A status without the profile signed in: the server no longer
        // knows the session. No answer leaves the doubt as it is.
        if (const_cast<QuovanConnector*>(this)->getServerStatus(status, false) &&
            !statusCurrentProfile(status, profile))
            noteSessionRejected();
        // Lets a later doubt be checked again; while it is set, other callers skip the query and
        // return the current verdict.
        m_sessionChecking = false;
    }
    return m_sessionRejected.load();
}

// Two 401 replies with no other status between them end the session: 401, 200, 401 leaves only a
// doubt, while 401, 401 rejects. Any other status, even a 500, clears the doubt but does not undo
// a rejection.
void QuovanConnector::noteReplyStatus(int status) const {
    if (status != Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED) {
        // The server knows the session: a 401 before this was about that
        // call alone.
        m_sessionDoubted = false;
        return;
    }
    if (m_sessionRejected.load()) return;
    // The exchange makes raising the doubt atomic: of two threads bringing a 401 together, one
    // raises it and the other goes on to reject.
    if (!m_sessionDoubted.exchange(true)) {
        Poco::Logger::get("root").warning("A call was refused as not signed in (HTTP 401); the next reply tells "
                                          "whether the server still knows this session");
        return;
    }
    noteSessionRejected();
}

// Setting a handler after the session was rejected does not call it; it must be in place
// beforehand.
void QuovanConnector::setSessionRejectedHandler(std::function<void()> handler) {
    Platform::MutexLock lock(m_stateMutex);
    m_sessionRejectedHandler = std::move(handler);
}

void QuovanConnector::setReachabilityHandler(std::function<void(bool)> handler) {
    Platform::MutexLock lock(m_stateMutex);
    m_reachabilityHandler = std::move(handler);
}

void QuovanConnector::noteSessionRejected() const {
    // Only the caller that flips the flag goes on, so simultaneous refusals give one log line and
    // one handler call.
    if (m_sessionRejected.exchange(true)) return;
    Poco::Logger::get("root").error("The server no longer knows this session (HTTP 401)");
    std::function<void()> handler;
    {
        Platform::MutexLock lock(m_stateMutex);
        handler = m_sessionRejectedHandler;
    }
    // Runs on the thread that noticed the rejection, with m_stateMutex released, so the handler
    // may use this connector's getters or replace itself without deadlock.
    if (handler) handler();
}

// ---- Request preparation -------------------------------------------------------------------

namespace {

void attachHeadersAndCookies(Poco::Net::HTTPRequest& request, const std::string& userAgent,
                             bool post, const std::vector<Poco::Net::HTTPCookie>& cookies) {
    request.set("User-Agent", userAgent);
    std::string device = userAgent + "(" + QuovanConnector::nodeName() + ")";
    // The line break is added before encoding and so becomes part of the encoded value. Agent
    // "App/1" on node "mac" gives "App/1(mac)", followed by the break for a POST.
    if (post) device += "\n";
    request.set("Device-Info", QuovanConnector::encodeValue(device));
    if (!cookies.empty()) {
        Poco::Net::NameValueCollection jar;
        // Only names and values are passed on; Poco joins them into a single Cookie header such as
        // "a=1; b=2".
        for (const auto& cookie : cookies) jar.add(cookie.getName(), cookie.getValue());
        request.setCookies(jar);
    }
}

}  // namespace

void QuovanConnector::createPostMessage(Poco::Net::HTTPRequest& request, const std::string& path) const {
    request.setMethod(Poco::Net::HTTPRequest::HTTP_POST);
    attachHeadersAndCookies(request, m_userAgent, true, getCookies());
    request.setURI(path);
}

void QuovanConnector::createGetMessage(Poco::Net::HTTPRequest& request, const std::string& target) const {
    request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    attachHeadersAndCookies(request, m_userAgent, false, getCookies());
    request.setURI(target);
}

// Unlike the two methods above, this demands a signed-in session and leaves method and URI to the
// caller. On false the request is untouched.
bool QuovanConnector::prepareHTTPRequest(Poco::Net::HTTPRequest& request) const {
    if (!isAuthenticated()) return false;
    attachHeadersAndCookies(request, m_userAgent, false, getCookies());
    return true;
}

void QuovanConnector::resetSession() {
    // One lock spans the whole reset, so no reader sees cookies without their settings. Afterwards
    // getSetting and getServerURI give the empty text.
    Platform::MutexLock lock(m_stateMutex);
    m_authenticated = false;
    m_settings.clear();
    m_cookies.clear();
    m_useRedirectUrl = false;
    m_redirectUrl.clear();
    m_badLogin = false;
    m_2faRequired = false;
    m_devAuthCodeRequired = false;
    m_devAuthSessionTimeout = false;
    m_devAuthInvalidCode = false;
}

// Gives 40 lowercase hex digits over the raw bytes of the text; "abc" begins with a9993e36.
std::string QuovanConnector::getSHA1Hash(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace Quovan
