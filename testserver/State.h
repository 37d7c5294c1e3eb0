// The server's state: profiles with their credentials, sessions, pending
// second-factor tokens, device-access requests, the status document, the
// remote-management queue, file locks, one-time download tokens and the
// behaviour switches. Everything a test can set through the control interface
// lives here; handlers read and change it only through these methods.
//
// Profile fields (all text; a missing field is empty):
//   password          the password of a password sign-in
//   devicecode        the device-authorisation code a device-code sign-in must send
//   devicecodeexpired "1": a right device code is answered "10" (session expired)
//   twofa             a second-factor code; when set, a right sign-in answers "3"
//                     with a token and the code must follow on the second step
//   deviceaccess      the answer to a device-access request: "1" (user approval,
//                     the default), "2" (administrator approval) or anything else
//                     (a refusal carrying that result)
//   remotequestion, remoteanswer, remoterepeat   the profile sign-in by remote
//                     answer: the answer must equal `remoteanswer`; the server
//                     first asks `remotequestion` again `remoterepeat` times
//                     (-1: for ever)
//
// Sessions: a sign-in that succeeds sets the cookie "pxsession" (a random
// token) and "pxlang". A call that needs a session and has none, an unknown one
// or an expired one gets HTTP 401 with one command record, result "0" and the
// message "Session expired" (expired) or "Not signed in" (missing or unknown).
//
// Lock order: State::m_mutex is a leaf lock; nothing else is taken under it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PxServer {

using Fields = std::map<std::string, std::string>;
using FieldList = std::vector<std::pair<std::string, std::string>>;

struct RmcCommand {
    std::string rid;
    std::string clientId;  // empty: for every client
    FieldList fields;      // remote_command_id, message, payload, ...
};

struct DownloadToken {
    std::string profile;
    std::string serverPath;
};

class State {
public:
    State();

    static const std::string SESSION_COOKIE;

    // Everything back to the start-up state (files on disk stay).
    void reset();

    // Profiles
    void setProfile(const std::string& name, const Fields& fields);  // creates or merges
    bool setProfileField(const std::string& name, const std::string& key, const std::string& value);
    bool removeProfile(const std::string& name);
    std::optional<Fields> profile(const std::string& name) const;
    std::vector<std::pair<std::string, Fields>> profiles() const;
    // The first profile whose SHA-1 password digest equals `sha1Hex`.
    std::optional<std::string> profileBySha1(const std::string& sha1Hex) const;
    // Counts down `remoterepeat`; true when the server should ask again.
    bool consumeRemoteRepeat(const std::string& name);

    // Sessions
    std::string openSession(const std::string& profile);
    enum class SessionState { Valid, Missing, Expired };
    SessionState checkSession(const std::string& token, std::string& profile) const;
    int expireSessions(const std::string& profile);  // empty: all; returns count
    std::vector<std::pair<std::string, std::string>> sessions() const;  // token, profile

    // Second factor
    std::string openTwoFaToken(const std::string& profile);
    std::optional<std::string> twoFaTokenProfile(const std::string& token) const;
    void closeTwoFaToken(const std::string& token);

    // Device access
    void addDeviceRequest(const FieldList& fields);
    std::vector<FieldList> deviceRequests() const;

    // Status document
    void setStatus(const std::string& key, const std::string& value);
    void removeStatus(const std::string& key);
    FieldList status(const std::string& sessionProfile) const;

    // Remote management
    std::string queueRmc(RmcCommand cmd);
    std::vector<RmcCommand> rmcFor(const std::string& clientId) const;
    std::vector<RmcCommand> rmcQueue() const;
    // Removes the given rids; returns the rids that were not queued.
    std::vector<std::string> ackRmc(const std::vector<std::string>& rids);
    void clearRmc();
    void noteClientStatus(const FieldList& report);
    FieldList lastClientStatus() const;

    // Behaviour switches
    void setSetting(const std::string& key, const std::string& value);
    std::string setting(const std::string& key) const;
    Fields settings() const;

    // File locks, keyed by server path
    // Locks `path` for `profile`; false with the holder when another holds it.
    bool lock(const std::string& path, const std::string& profile, std::string& holder);
    bool unlock(const std::string& path, const std::string& profile, std::string& holder);
    // The other profile that holds a lock on `path` or on anything below it.
    std::optional<std::string> lockedByOther(const std::string& path, const std::string& profile) const;
    std::vector<std::pair<std::string, std::string>> locks() const;

    // One-time addresses of redirected downloads
    std::string openDownloadToken(const DownloadToken& t);
    std::optional<DownloadToken> downloadToken(const std::string& token) const;

private:
    void resetLocked();

    mutable std::mutex m_mutex;
    std::map<std::string, Fields> m_profiles;            // guarded by m_mutex
    std::map<std::string, std::string> m_sessions;       // token -> profile; guarded
    std::map<std::string, std::string> m_expired;        // token -> profile; guarded
    std::map<std::string, std::string> m_twoFaTokens;    // token -> profile; guarded
    std::vector<FieldList> m_deviceRequests;             // guarded
    Fields m_status;                                     // guarded
    std::vector<RmcCommand> m_rmc;                       // guarded
    std::uint64_t m_nextRid = 1;                         // guarded
    FieldList m_lastClientStatus;                        // guarded
    Fields m_settings;                                   // guarded
    std::map<std::string, std::string> m_locks;          // path -> profile; guarded
    std::map<std::string, DownloadToken> m_downloadTokens;  // guarded
};

}  // namespace PxServer
