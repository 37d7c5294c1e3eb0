/*
 * Keeps the test server's accounts, sessions, tokens, status fields, queued commands, settings and
 * path locks in memory behind one mutex. Public methods take that mutex themselves and hand out
 * copies, so results stay usable after the lock is gone but do not follow later changes. The mutex
 * is not recursive: code that holds it must not call another public method. A session token moves
 * from the live map to the expired map, and a queued command stays until it is acknowledged or the
 * queue is cleared.
 */
#include "testserver/State.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

#include "connector/Constants.h"
#include "testserver/Wire.h"

namespace PxServer {

const std::string State::SESSION_COOKIE = "pxsession";

// The status document's field whose default follows the session.
static const std::string CURRENT_PROFILE = "currentprofile";
// Marks `currentprofile` as "the signed-in profile" until a test sets it.
static const std::string AUTO_VALUE = std::string("\x01", 1) + "session";

// No lock is needed here, as no other thread can reach the object during construction.
State::State() { resetLocked(); }

void State::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    resetLocked();
}

// Expects m_mutex to be held, except in the constructor. Expired tokens are forgotten too, so a
// token from before the reset is reported as Missing, not Expired.
void State::resetLocked() {
    m_profiles.clear();
    m_sessions.clear();
    m_expired.clear();
    m_twoFaTokens.clear();
    m_deviceRequests.clear();
    m_status = {
        {Quovan::OS_KEY, Quovan::QUOVAN_CLOUD_VALUE},
        {Quovan::API_LEVEL_KEY, "4"},
        {Quovan::RMC_LEVEL_KEY, "1"},
        {CURRENT_PROFILE, AUTO_VALUE},
        {Quovan::NETWORKFOLDER_NAME_KEY, "Network Shares"},
        {Quovan::TEAMFOLDER_NAME_KEY, "Team Folders"},
        {Quovan::TEAMFOLDER_ACCOUNT_KEY, "teams"},
    };
    m_rmc.clear();
    m_nextRid = 1;
    m_lastClientStatus.clear();
    m_settings.clear();
    m_locks.clear();
    m_downloadTokens.clear();
}

// Merges into the profile and creates it when absent. Fields not passed in keep their values: a=1,
// b=2 updated with b=3 gives a=1, b=3.
void State::setProfile(const std::string& name, const Fields& fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Fields& p = m_profiles[name];
    for (const auto& f : fields) p[f.first] = f.second;
}

// Unlike setProfile, this never creates a profile; an unknown name gives false.
bool State::setProfileField(const std::string& name, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_profiles.find(name);
    if (it == m_profiles.end()) return false;
    it->second[key] = value;
    return true;
}

bool State::removeProfile(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_profiles.erase(name) > 0;
}

std::optional<Fields> State::profile(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_profiles.find(name);
    if (it == m_profiles.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, Fields>> State::profiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_profiles.begin(), m_profiles.end()};
}

// Passwords are stored as plain text and hashed on every call, until one matches. digestToHex
// writes lowercase, so `sha1Hex` must be lowercase too. If two profiles share a password, the
// first one in iteration order is returned.
std::optional<std::string> State::profileBySha1(const std::string& sha1Hex) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& p : m_profiles) {
        auto pw = p.second.find("password");
        if (pw == p.second.end()) continue;
        Poco::SHA1Engine sha;
        sha.update(pw->second);
        if (Poco::DigestEngine::digestToHex(sha.digest()) == sha1Hex) return p.first;
    }
    return std::nullopt;
}

// A positive counter is used up one call at a time: "2" gives true, true, then false. A negative
// one is not decremented and gives true on every call.
bool State::consumeRemoteRepeat(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_profiles.find(name);
    if (it == m_profiles.end()) return false;
    // operator[] adds an empty "remoterepeat" field to a profile that lacks it.
    std::int64_t n = toInt(it->second["remoterepeat"], 0);
    if (n == 0) return false;
    if (n > 0) it->second["remoterepeat"] = std::to_string(n - 1);
    return true;
}

std::string State::openSession(const std::string& profile) {
    // The token is made before locking, which keeps the locked section short.
    std::string token = randomToken(16);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[token] = profile;
    return token;
}

// `profile` is written only for Valid; in the other two cases the caller's string keeps its old
// content.
State::SessionState State::checkSession(const std::string& token, std::string& profile) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(token);
    if (it != m_sessions.end()) {
        profile = it->second;
        return SessionState::Valid;
    }
    if (m_expired.count(token)) return SessionState::Expired;
    return SessionState::Missing;
}

// An empty name ends the sessions of all profiles. The result is the number of sessions ended.
int State::expireSessions(const std::string& profile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (profile.empty() || it->second == profile) {
            // Copy first, since erase destroys the entry. Keeping the token here is what lets
            // checkSession tell Expired from Missing.
            m_expired[it->first] = it->second;
            it = m_sessions.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

std::vector<std::pair<std::string, std::string>> State::sessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_sessions.begin(), m_sessions.end()};
}

std::string State::openTwoFaToken(const std::string& profile) {
    std::string token = randomToken(12);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_twoFaTokens[token] = profile;
    return token;
}

// Looking a token up does not use it up; it stays valid until closeTwoFaToken or a reset.
std::optional<std::string> State::twoFaTokenProfile(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_twoFaTokens.find(token);
    if (it == m_twoFaTokens.end()) return std::nullopt;
    return it->second;
}

void State::closeTwoFaToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_twoFaTokens.erase(token);
}

void State::addDeviceRequest(const FieldList& fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceRequests.push_back(fields);
}

std::vector<FieldList> State::deviceRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceRequests;
}

void State::setStatus(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status[key] = value;
}

void State::removeStatus(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status.erase(key);
}

// While `currentprofile` still holds the marker, each caller sees its own session's profile there.
// Once setStatus stores another value, every caller sees that value.
FieldList State::status(const std::string& sessionProfile) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    FieldList out;
    for (const auto& f : m_status) {
        if (f.first == CURRENT_PROFILE && f.second == AUTO_VALUE)
            out.emplace_back(f.first, sessionProfile);
        else
            out.emplace_back(f.first, f.second);
    }
    return out;
}

// A rid given by the caller is queued unchanged. Otherwise numbers are drawn until one is not in
// the queue: with "1" queued by hand and the counter at 1, "1" is rejected and "2" is used.
std::string State::queueRmc(RmcCommand cmd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cmd.rid.empty()) {
        do {
            cmd.rid = std::to_string(m_nextRid++);
        } while ([&] {
            for (const auto& c : m_rmc)
                if (c.rid == cmd.rid) return true;
            return false;
        }());
    }
    m_rmc.push_back(cmd);
    return cmd.rid;
}

// A command with an empty clientId goes to every client. Nothing is removed here, so the same
// commands come back on each call until ackRmc takes them out.
std::vector<RmcCommand> State::rmcFor(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RmcCommand> out;
    for (const auto& c : m_rmc)
        if (c.clientId.empty() || c.clientId == clientId) out.push_back(c);
    return out;
}

std::vector<RmcCommand> State::rmcQueue() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rmc;
}

// Each rid removes at most one command. With a single command "3" queued, acknowledging "3" twice
// removes it once and returns the second "3" as unknown.
std::vector<std::string> State::ackRmc(const std::vector<std::string>& rids) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> unknown;
    for (const auto& rid : rids) {
        bool found = false;
        for (auto it = m_rmc.begin(); it != m_rmc.end(); ++it) {
            if (it->rid == rid) {
                m_rmc.erase(it);
                found = true;
                // The loop must stop here, because erase has invalidated the iterator.
                break;
            }
        }
        if (!found) unknown.push_back(rid);
    }
    return unknown;
}

void State::clearRmc() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rmc.clear();
}

void State::noteClientStatus(const FieldList& report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastClientStatus = report;
}

FieldList State::lastClientStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastClientStatus;
}

void State::setSetting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings[key] = value;
}

// A key that was never set and one set to an empty value give the same result.
std::string State::setting(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_settings.find(key);
    return it == m_settings.end() ? std::string() : it->second;
}

Fields State::settings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

// Locking again as the same profile succeeds and is not counted, so one unlock releases the path.
// `holder` is written only on refusal.
bool State::lock(const std::string& path, const std::string& profile, std::string& holder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_locks.find(path);
    if (it != m_locks.end() && it->second != profile) {
        holder = it->second;
        return false;
    }
    m_locks[path] = profile;
    return true;
}

bool State::unlock(const std::string& path, const std::string& profile, std::string& holder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_locks.find(path);
    // Unlocking a path that has no lock counts as success.
    if (it == m_locks.end()) return true;
    if (it->second != profile) {
        holder = it->second;
        return false;
    }
    m_locks.erase(it);
    return true;
}

// Looks at the path itself and everything below it, but not at its parents: a lock on "/a/b" is
// found for "/a", while a lock on "/a" is not found for "/a/b".
std::optional<std::string> State::lockedByOther(const std::string& path, const std::string& profile) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& l : m_locks) {
        if (l.second == profile) continue;
        if (l.first == path) return l.second;
        // The slash test stops "/ab" from counting as below "/a". The root needs its own case
        // because its slash is already part of the prefix. The size test comes first, so the index
        // stays in range.
        if (l.first.size() > path.size() && l.first.compare(0, path.size(), path) == 0 &&
            (path == "/" || l.first[path.size()] == '/'))
            return l.second;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> State::locks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_locks.begin(), m_locks.end()};
}

std::string State::openDownloadToken(const DownloadToken& t) {
    std::string token = randomToken(16);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bounds the map by dropping all tokens at once. The check precedes the insert, so the map can
    // reach 10001 entries; the next call clears it and leaves just the new token.
    if (m_downloadTokens.size() > 10000) m_downloadTokens.clear();
    m_downloadTokens[token] = t;
    return token;
}

// The token is not consumed, so it can be looked up repeatedly until the map is cleared.
std::optional<DownloadToken> State::downloadToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_downloadTokens.find(token);
    if (it == m_downloadTokens.end()) return std::nullopt;
    return it->second;
}

}  // namespace PxServer
