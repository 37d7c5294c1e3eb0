// The connection object of the server's web API and the holder of one sign-in
// session.
//
// Design
// - Every web call is a method of QuovanConnector. A call is synchronous: it
//   opens its own HTTP or HTTPS session (openSession), prepares one request
//   (createPostMessage / createGetMessage), sends an encoded form or a query,
//   reads the reply body with a size cap (readReplyBody), flattens the XML
//   into records (parseRecords) and judges them (judgeCommandReply). All of
//   that runs inside guardedCall, so no exception ever leaves a web call: a
//   failure is logged and becomes the false result.
// - The calls are split by concern over several source files (request
//   conventions, TLS, sign-in, device access, second factor, status, remote
//   management, remote sign-in, LAN detection; the file and sharing calls add
//   their own files). They share the helpers declared in the "request helpers"
//   section below.
// - Every value a form or query carries goes through encodeValue, never raw.
// - Secrets (password, device code, second-factor code and token, cookie
//   values) never reach a log line; reply dumps mask them (logRecords).
//
// Threads and locks
// Lock order: m_stateMutex and m_uploadMutex are never held together, and no
// lock is held while a request is on the wire.
// - m_stateMutex guards the session state that several threads share: the
//   settings list, the cookies, every sign-in flag, the second-factor token,
//   the last error and its class, the redirect address, the user type and the
//   remote-management status pair. Getters return copies.
// - m_uploadMutex guards m_uploadList and m_uploadUsers (the upload table of
//   the file calls); it is held for one table update only.
// - m_timeoutsMutex (a leaf) guards the time-outs: a test may change them
//   while other threads make calls; each call reads a copy.
// - m_probeMutex guards the probe turns and the calls let through;
//   m_silentMutex (a leaf) the folders whose calls of a kind judged per
//   folder do not answer (CallJudgement.h). The
//   latter may be taken under the former, never the other way; neither is
//   held while a request is on the wire.
#pragma once

#include "platform/ThreadSafety.h"

#include "connector/CallJudgement.h"
#include "connector/Record.h"
#include "connector/UiText.h"

#include <Poco/Net/HTTPCookie.h>

#include <atomic>
#include <cstdint>

#include <cstddef>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Poco {
class DigestEngine;
class Event;
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
}  // namespace Net
}  // namespace Poco

namespace Quovan {

class Watched;

// Why a proxy's port cannot be used (the reason of a ProxySettingException,
// CallClock.h): the connection's refusal and the sign-in's say it alike.
inline const char PROXY_PORT_WORDS[] = PX_TR("the proxy port %s is not a number from 1 to 65535");

// How a chunked upload treats the server's file and the caller.
struct UploadOptions {
  // False: "&overwrite=0"; the server refuses the upload when it has a file
  // of that name, also one that another upload put there meanwhile.
  bool overwrite = true;
  // Called once the file is open for sending, before its first byte goes
  // out, with the size that will be sent; false abandons the upload.
  std::function<bool(std::int64_t size)> beforeSend;
  // >= 0: the bytes, size and time come from that open file (the caller
  // keeps and closes it; its offset is not used) and the local file's path
  // only names it; otherwise the file at that path is opened.
  int descriptor = -1;
  // When given: set true when the server read a request of this upload and
  // answered it with a refusal (a reply came, it did not accept), as opposed
  // to an upload whose answer was lost on the way.
  bool* answeredRefusal = nullptr;
  // The name the upload table shows for it (empty: the name it is sent
  // as): an upload sent under a temporary name shows the file it is for.
  std::string shownName;
  // When given: set to the SHA-256 digest (hex) of the bytes sent once all
  // of them went out, whether or not the answer came (empty otherwise).
  std::string* sentDigest = nullptr;
};

class QuovanConnector {
public:
    // Time-out of each kind of web call, in whole seconds. The defaults are the
    // protocol's; tests shorten them. 0 keeps the HTTP library's own default.
    struct Timeouts {
        int signIn = 20;          // sign-in, device access, second factor
        int authInfo = 20;        // authentication info and remote answer
        int lanProbe = 20;        // LAN address detection
        int serverStatus = 90;
        int rmc = 120;            // remote-management fetch and acknowledgement
        int lock = 90;            // lock and unlock
        int fileList = 300;
        int fileInfo = 120;
        int download = 120;
        int upload = 120;         // whole-file upload
        int uploadChunk = 300;    // each chunk of the chunked upload
        int explorer = 120;       // delete, rename-or-move, copy, create folder, exists
        int renameFile = 0;       // rename in a folder: library default
        int share = 90;           // the share calls
        int shareDetails = 120;   // random password, share update and password, access details, lists
        int applyAcl = 0;         // library default
        int document = 20;        // a whole document by address (the update description)
    };

    // How a command reply was judged.
    enum class CommandReply {
        Success,     // exactly one record, result "1"
        Refused,     // exactly one record, any other result
        Unexpected,  // no record or more than one
    };

    // What a caught library failure was; handed to guardedCall's observer.
    struct Failure {
        std::string displayText;  // the library's display text
        std::string className;    // the exception's class name
        bool xmlError = false;    // the reply was not well-formed XML
        bool tls = false;         // TLS failed: the set-up, the handshake or the server's certificate
        // The proxy refused to carry the call (its 407), or its setting
        // cannot be used: either way the proxy's own words say why.
        bool proxyRefused = false;
    };

    // A sign-in's failure as the user reads it: with a proxy set, the proxy
    // is named (a refused connection or an unknown name is the proxy's; no
    // answer is told as no answer through it), the library's words after it.
    std::string proxyNamed(const Failure& failure);

    // Replies larger than this are refused (the call fails) rather than held.
    static constexpr std::size_t DEFAULT_REPLY_CAP = 64u * 1024u * 1024u;
    // A folder listing larger than this after decompression fails: it holds
    // the largest folder the client supports (100,000 entries, at most about
    // 600 bytes each as the server writes them).
    static constexpr std::size_t DEFAULT_LISTING_CAP = 64u * 1024u * 1024u;
    // The listings in flight at once (each FUSE thread may run one) together
    // cost at most this much: the bytes they pass on (after decompression)
    // and the records parsed from them (each listing's records at most its
    // cap too); one past it fails.
    static constexpr std::size_t LISTINGS_IN_FLIGHT_CAP = 2 * DEFAULT_LISTING_CAP;
    // The most remote-answer rounds one remote sign-in goes through.
    static constexpr int MAX_REMOTE_ANSWER_ROUNDS = 5;

    // settings: record 0 is the settings record. registerFactories: register
    // the HTTP and FTP URI stream factories once per process. userAgent: the
    // product name, sent as User-Agent and in Device-Info.
    QuovanConnector(RecordList settings, bool registerFactories, std::string userAgent);
    ~QuovanConnector();
    QuovanConnector(const QuovanConnector&) = delete;
    QuovanConnector& operator=(const QuovanConnector&) = delete;

    // ---- Process-wide TLS set-up --------------------------------------------
    // Builds the client context from the protocol level and verification
    // texts and installs it for every HTTPS session. The level names are
    // minimum versions; the default (and any text not named) negotiates TLS 1.2
    // or newer. Verification is strict unless verify is exactly "VERIFY_NONE".
    // "clientcert.pem" is loaded only when something stands at its name, and
    // then only with its own private key in the same file, opened with
    // keyPassphrase. Only with nothing at all at the name "clientca.pem" are
    // the system's trusted authorities used; otherwise it must be a readable
    // regular file of certificates (a link to one is followed), and only it is
    // trusted. folder (empty: the working directory) is where both files are
    // looked up. Throws TlsSetUpException (TlsContext.h) naming the file's full
    // path and the reason when the set-up fails; until a later set-up succeeds every
    // HTTPS call then fails at once with that text.
    static void initSSL(const std::string& level, const std::string& verify,
                        const std::string& keyPassphrase = std::string(),
                        const std::string& folder = std::string());

    // Makes the latest set-up (initSSL's arguments) again when what stands at
    // clientca.pem or clientcert.pem changed since it was made (a CA file put
    // beside the program after start, one replaced or removed): each sign-in
    // calls it, so no restart is needed. New HTTPS sessions use the new
    // set-up (or fail with its reason); sessions open keep theirs. True when
    // it was made again; false when nothing changed or no set-up was made.
    static bool refreshSSL();

    // ---- Accessors ----------------------------------------------------------
    std::string getServerURI() const;
    // Returns the last error and clears it together with its class.
    std::string getLastError();
    std::string getLastErrorClass();
    bool isAuthenticated() const;
    bool is2FARequired() const;
    bool isDevAuthCodeRequired() const;
    bool isAdminApprovalRequired() const;
    bool isBadLogin() const;
    bool isDevAuthSessionTimeout() const;
    bool isDevAuthInvalidCode() const;
    int getUserType() const;
    void overrideUserType(int userType);
    // A copy of the session cookies (names and values).
    std::vector<Poco::Net::HTTPCookie> getCookies() const;
    // A copy of the settings list (the records themselves are shared).
    RecordList getSettings() const;
    // The text of a setting of record 0; empty when absent. Never inserts.
    std::string getSetting(const std::string& key) const;
    bool hasSetting(const std::string& key) const;

    void setTimeouts(const Timeouts& timeouts);
    Timeouts getTimeouts() const;
    // The time-outs every new object starts with (tests shorten them).
    static void setDefaultTimeouts(const Timeouts& timeouts);
    static Timeouts getDefaultTimeouts();
    void setReplyCap(std::size_t bytes);
    void setListingCap(std::size_t bytes);
    std::size_t getListingCap() const;
    // A download whose size is not known beforehand stops and fails once
    // past this many bytes (0: no cap). Any thread may set it.
    void setDownloadCap(std::int64_t bytes);
    std::int64_t getDownloadCap() const;

    // Every web call has a deadline for the whole call (connector/CallClock.h).
    // Ends every call now in flight, of every connection object (unmount);
    // later calls are not affected. With `spareSentUploads`, calls awaiting
    // the answer to a request whose body went out whole (an upload) go on.
    static void cancelRunningCalls(bool spareSentUploads = false);
    // Waits up to `bound` until no call awaits the answer to a request whose
    // body went out whole; whether none does.
    static bool waitForSentUploads(std::chrono::milliseconds bound);
    // The program is ending: ends every call now in flight, of every
    // connection object and on every thread (the main thread's sign-in,
    // remote-management and status calls included), and makes every call
    // started afterwards fail at once. Any thread may call it (not a signal
    // handler), as often as it likes; there is no way back.
    static void cancelCallsForExit();
    // Whether cancelCallsForExit ran.
    static bool callsCancelledForExit();

    // The server said "not signed in" or "session expired" (HTTP 401) and
    // meant it: the session of this object is gone and only a new sign-in
    // helps. One 401 is taken for a doubt only (a server may refuse one
    // call so and keep the session): the next reply, or a status call asked
    // here while the doubt stands, settles it. A reply of another status
    // clears the doubt, and nothing is told; a second 401 ends the session.
    bool isSessionRejected() const;
    // Called once, on the thread of the call, when the session is found
    // ended.
    void setSessionRejectedHandler(std::function<void()> handler);
    // Records a reply's status (the sessions of this object report them).
    void noteReplyStatus(int status) const;

    // Whether the server could be reached, as this object's calls learn it:
    // a failed connection (or name look-up) says no, any reply says yes. The
    // handler is called on the thread of the call at every such finding
    // (not only at changes); it must be quick and thread-safe.
    void setReachabilityHandler(std::function<void(bool reachable)> handler);
    // Whether the server answers, as this object's calls learn it: no once a
    // call went without a byte for the no-progress limit (CallClock.h: a
    // stalled name lookup, connect, proxy or reply), yes again at the next
    // reply. While it does not, a call made for a program waiting on the
    // volume (one that serves an interruptible request, platform/
    // Interrupts.h) fails at once instead of waiting out the limit again
    // (but for a short probe every few seconds, see probeAnswers);
    // other calls (the heartbeat's probe, sign-in, uploads at a file's
    // close) still go out and find the server back. A refused connection
    // fails fast by itself and does not count here.
    //
    // Each kind of call (CallKind) is judged on its own, listings, uploads,
    // folder creation and removals per folder too; the whole rule (probes,
    // calls let through, telling the user) is CallJudgement.h.
    bool isAnswering() const;
    // Whether calls of this kind answer.
    using CallKind = Quovan::CallKind;
    static constexpr int CALL_KINDS = Quovan::CALL_KINDS;
    bool isAnswering(CallKind kind) const;
    // Whether listings answer, and this folder's listing in particular.
    bool isListingAnswering(const std::string& folder) const;
    // When a reply of any kind last came whole (a probe's too): what shows
    // the server answers. The epoch of the steady clock while none has.
    std::chrono::steady_clock::time_point lastAnswered() const;
    // The kind of a request by its target (the path and query it is sent to).
    static CallKind kindOfTarget(const std::string& target);
    // Whether a kind has a harmless probe (else a real call is let through).
    static bool hasProbe(CallKind kind);
    // How long after the last call of a kind without a probe that had its
    // whole limit (and failed) the next one gets its whole limit again: the
    // no-progress limit, so that at most one call per period waits it out
    // (the others let through get the probe's short limit).
    static std::chrono::milliseconds passPeriod();
    // While it lives, the calls the calling thread makes can be answered
    // from the cache when the server does not (a folder listed before, a
    // name its last listing holds): such a call of a kind that does not
    // answer never waits for a probe; it runs the kind's probe only when
    // the turn is free and its interval has passed, and is refused at once
    // otherwise. Any other call of a program waits for the verdict of the
    // next probe (at most the interval and the probe's limit).
    class CacheCanAnswer {
    public:
        CacheCanAnswer();
        ~CacheCanAnswer();
        CacheCanAnswer(const CacheCanAnswer&) = delete;
        CacheCanAnswer& operator=(const CacheCanAnswer&) = delete;

    private:
        bool m_previous;
    };
    // Runs the probe of each kind that does not answer, one after the other
    // (the heartbeat's look; each probe within PROBE_SECONDS, a kind whose
    // probe another call runs is left to it). Whether every kind answers.
    bool probeSilentKinds() const;
    // How many probe turns are kept (tests), and the most that are (each a
    // kind's, or a folder's; CallJudgement.h).
    std::size_t probeTurns() const;
    static constexpr std::size_t MAX_PROBE_TURNS = 256;
    // Called on the thread of the call each time a call went without a byte
    // for the no-progress limit; it must be quick and thread-safe.
    void setSilenceHandler(std::function<void()> handler);
    // Called when a kind of call that did not answer answers again (whatever
    // the other kinds do); it must be quick and thread-safe.
    void setKindAnswersAgainHandler(std::function<void(CallKind)> handler);
    // The owner of the handlers above is going: none of them is called once
    // this returns (the probe thread, which may be calling one, is joined;
    // it ends within its short limit).
    void dropHandlers();

    // ---- Request preparation -------------------------------------------------
    void createPostMessage(Poco::Net::HTTPRequest& request, const std::string& path) const;
    void createGetMessage(Poco::Net::HTTPRequest& request, const std::string& target) const;
    // Headers and cookies on a request the caller made, only when signed in.
    bool prepareHTTPRequest(Poco::Net::HTTPRequest& request) const;
    void resetSession();
    static std::string getSHA1Hash(const std::string& text);

    // ---- Sign-in --------------------------------------------------------------
    bool Authenticate(bool unused = true);
    bool doGuestLogin();
    bool requestDeviceAccess();
    // Sends the security code with the token of the sign-in that asked for
    // it; once accepted, is2FARequired() is false and the token is spent.
    bool do2FAVerification(const std::string& code);

    // ---- Server status ----------------------------------------------------------
    bool getServerStatus(RecordList& records, bool requireAuth);
    // The signed-in profile of a status reply: false when there is no status
    // record or it carries no non-empty "currentprofile" (a refusal for the
    // sign-in checks: the user's files must never map to the server root).
    static bool statusCurrentProfile(const RecordList& status, std::string& profile);

    // ---- Remote management --------------------------------------------------------
    void setRmcClientAckPayload(std::string status, std::string message);
    // A command with a field that cannot be read (not UTF-8, a character XML
    // does not allow) is not handed out: it is logged and, when its id could
    // be read, goes into `unreadable`; the commands behind it are handed out.
    bool getRmcCommands(RecordList& commands, RecordList* unreadable = nullptr);
    bool ackRmcCommands(const RecordList& commands);
    // Acknowledges the commands that could not be read too (by their ids), so
    // that they do not come back at every poll.
    bool getAndAckRmcCommands(RecordList& commands);

    // ---- Authentication info and remote sign-in ----------------------------------
    bool getAuthenticationInfo(bool& otherProfile);
    bool doRemoteLogin(const std::string& question);
    bool parseLoginResponse(Poco::Net::HTTPClientSession* session);

    // ---- A document by its address ------------------------------------------------------
    // GETs a whole address (the update description) within the deadline of
    // Timeouts::document, following at most three redirects to http or https
    // addresses (never from https to http); a 2xx reply's body of at most
    // `cap` bytes lands in `body`. No session cookie goes along. False with
    // `error` set otherwise; never throws.
    bool fetchDocument(const std::string& address, std::size_t cap, std::string& body, std::string& error);

    // ---- LAN address detection ------------------------------------------------------
    void detectLan();

    // ---- Request helpers shared by every web call ----------------------------------
    // Percent-encodes a form or query value with the extra reserved characters.
    static std::string encodeValue(const std::string& value);
    // Appends "name=encoded value" to a form body or query, with "&" between.
    static void appendField(std::string& body, const std::string& name, const std::string& value);
    // A new HTTP or HTTPS session to the server address (getServerURI), with
    // the configured proxy and the given time-out (0: library default).
    std::unique_ptr<Poco::Net::HTTPClientSession> openSession(int timeoutSeconds) const;
    // The same for an explicit base address.
    std::unique_ptr<Poco::Net::HTTPClientSession> openSessionTo(const std::string& baseUri,
                                                                int timeoutSeconds) const;
    // A session to the server address like openSession, but one that may
    // carry several calls: an idle kept session to the same server and proxy
    // when there is one, else a new one that asks the server to keep the
    // connection. Hand it back with keepSession after a complete call. Over
    // plain HTTP no connection is kept (each request has its own), so such a
    // session is always new.
    std::unique_ptr<Poco::Net::HTTPClientSession> openKeptSession(int timeoutSeconds) const;
    // Notes that its kind answers when its reply came whole, and gives a
    // session of openKeptSession back for the next call, but only when its
    // connection can carry one (Watched::reusable); otherwise it is closed.
    // Never throws.
    // `bodyRead`: the caller read exactly the announced body length itself.
    void keepSession(std::unique_ptr<Poco::Net::HTTPClientSession> session, bool bodyRead = false) const;
    // Closes every idle kept session (sign-out, address change, tests).
    void dropKeptSessions() const;
    // Sends a form body (content length and form content type set here) and
    // receives the reply head. Returns the reply body stream. When the
    // session carries its first call after it was kept idle and the exchange
    // fails before any byte of the reply arrived, the server had closed the
    // idle connection and never took the request: it goes once more, on a
    // new connection.
    std::istream& sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                           const std::string& body, Poco::Net::HTTPResponse& response) const;
    // Sends a request without body and receives the reply head (sent once
    // more as sendForm says).
    std::istream& sendGet(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                          Poco::Net::HTTPResponse& response) const;
    // Reads a reply body to its end; throws Poco::DataException past the cap.
    std::string readReplyBody(std::istream& in) const;
    static std::string readReplyBody(std::istream& in, std::size_t cap);
    // Flattens an XML reply into the records of the given name (and the meta
    // records when asked). Throws the XML library's exception on a document
    // that is not well-formed.
    static RecordList parseRecords(const std::string& recordName, const std::string& xml,
                                   RecordList* metaRecords = nullptr);
    // Judges a command reply; result and message are those of the one record.
    static CommandReply judgeCommandReply(const RecordList& records, std::string& result,
                                          std::string& message);
    // Dumps records at debug priority with secret values masked.
    static void logRecords(const RecordList& records);
    // How guardedCall words its error line.
    enum class FailureLine {
        Labelled,  // "<operation> : Caught Exception <text>"
        Plain,     // "<operation><text>"
        TextOnly,  // "<text>"
    };
    // Runs the body of a web call; every exception is caught, logged at error
    // priority (by default as "<operation> : Caught Exception <text>"), handed
    // to onFailure when given, and turned into false.
    static bool guardedCall(const std::string& operation, const std::function<bool()>& body,
                            const std::function<void(const Failure&)>& onFailure = nullptr,
                            FailureLine line = FailureLine::Labelled);
    // The computer's host name as used in Device-Info and the client block.
    static std::string nodeName();
    // Elapsed microseconds as the seconds text of the timing lines (at least
    // one microsecond, six significant digits).
    static std::string formatSeconds(long long microseconds);
    // What a log line shows in place of a secret value.
    static const std::string& maskedText();
    // A reply text with the contents of secret elements (password, device
    // code, token, ...) masked, also where they are escaped inside the text.
    static std::string maskSecretsInText(const std::string& text);
    // Replaces the cookies by those a reply sets (names and values only).
    void storeReplyCookies(const Poco::Net::HTTPResponse& response);
    // Sets the last error (and optionally its class) under the state guard.
    void setLastError(const std::string& text, const std::string& errorClass = std::string());

    // ---- Remote files: listing, information, transfers, locks, explorer -------------
    // Every call is synchronous, opens its own session and never throws.
    bool getFileList(const std::string& path, RecordList& entries, RecordList& meta, std::string& error,
                     int showHidden = 0, bool px = false, bool fileState = false);
    // The same, handing each entry record to `onEntry` as it arrives instead
    // of keeping them all (a folder of many entries is never held whole).
    // On failure the records handed over so far are to be discarded.
    bool getFileListEach(const std::string& path, const std::function<void(Record&)>& onEntry, RecordList& meta,
                         std::string& error, int showHidden = 0, bool px = false, bool fileState = false);
    bool getFileListStr(const std::string& path, std::string& reply, std::string& error, int showHidden = 0,
                        bool px = false);
    bool getFileInfo(const std::string& path, RecordPtr& record);
    // Downloads into `localFile` through a temporary file beside it; the
    // target changes only when the whole body arrived. rangeStart/rangeEnd:
    // -1 for none. expectedSize: the file's size on the server when the caller
    // knows it (-1: unknown); a body of another size fails. `digest`, when
    // given: the SHA-256 (hex) of the bytes written, taken as they came in,
    // when the call replaced the target with the whole file; empty otherwise
    // (a failure, a part).
    bool downloadFile(const std::string& serverPath, const std::string& fileName, const std::string& localFile,
                      std::string& error, const std::string& app = std::string(), std::int64_t rangeStart = -1,
                      std::int64_t rangeEnd = -1, std::int64_t expectedSize = -1, std::string* digest = nullptr);
    bool downloadToFile(const std::string& target, const std::string& localFile, std::string& error);
    // Reads the server file whole as it streams and gives the SHA-256 digest
    // (hex) of its bytes; nothing is written locally. `expectedSize` as for
    // downloadFile (a body of another size fails). False (error set) when no
    // whole body came: the server could not be read.
    bool digestRemoteFile(const std::string& serverPath, std::int64_t expectedSize, std::string& digest,
                          std::string& error);
    static std::string getPrintableSpeedValue(std::uint64_t bytes, std::uint64_t microseconds);
    // chunkSize > 0; date: the upload date text (empty: the file's time).
    // `sentSize` (when given) gets the number of bytes the server stored: the
    // file's size when the upload began (a size that changes fails it).
    // `options`: whether a file the server has may be replaced, and what the
    // caller does with the size about to be sent (see UploadOptions).
    bool chunkedUploadFile(const std::string& folder, const std::string& localFile, std::string& error,
                           Poco::Event& cancel, std::string app, std::int64_t chunkSize, std::string date,
                           std::int64_t* sentSize = nullptr, const UploadOptions& options = UploadOptions());
    bool uploadFile(const std::string& folder, const std::string& localFile, std::string& error, std::string app,
                    std::int64_t unused = -1, int descriptor = -1);
    // True while any upload call runs (a count of running uploads).
    static bool isUploadInProgress();
    bool lockFile(const std::string& path, int lockFlag);
    bool unlockFile(const std::string& path);
    bool deleteRemoteFile(const std::string& folder, const std::string& name);
    // Done: the server deleted it; Refused: the server said no; Failed: no
    // usable answer (not signed in, session expired, transport, non-2xx).
    enum class ChangeResult { Done, Refused, Failed };
    ChangeResult deleteRemoteEntry(const std::string& folder, const std::string& name);
    // lockFile and unlockFile with what the answer was: Done, the server holds
    // (gave back) the lock; Refused, it said no in its own form (one record,
    // a 2xx status, not a missing session), its reason in the last error;
    // Failed, no such answer came (not signed in, transport, a reply cut
    // short, a web page): a lock asked for may have been taken all the same.
    ChangeResult lockRemoteFile(const std::string& path, int lockFlag);
    ChangeResult unlockRemoteFile(const std::string& path);
    // False: the last error is the server's reason when it said no (in its
    // own form), begins with "Failed" (or is empty) when no such answer came.
    bool renameOrMoveRemoteFile(const std::string& oldPath, const std::string& newPath, bool overwrite);
    bool copyRemoteFile(const std::string& folder, const std::string& name, const std::string& destination);
    // `refused`, when given: whether the server answered with a refusal
    // (rather than the call failing for the network or the connection).
    bool createRemoteFolder(const std::string& name, const std::string& parent, bool* refused = nullptr);
    // Exists: the server said so; Absent: the server said it does not;
    // Failed: no usable answer (not signed in, transport, malformed reply).
    enum class PathState { Exists, Absent, Failed };
    PathState remotePathState(const std::string& path);
    // Whether an upload's error says that the server forbade it (HTTP 403):
    // a refusal of the change, not a failure on the way.
    static bool saysForbidden(const std::string& uploadError);
    // Whether the server's message says that the call had no valid session
    // ("not signed in", "session expired"): no answer about the call itself.
    static bool saysSessionRefused(const std::string& message);
    bool remoteFileExists(const std::string& path);  // remotePathState == Exists
    bool renameRemoteFile(const std::string& folder, const std::string& name, const std::string& newName);

    // ---- Sharing and collaboration ---------------------------------------------------
    // Every call is synchronous, opens its own session and never throws. True:
    // a 2xx reply of the expected shape was read; the records (or the text)
    // replace the out-parameters, unjudged: the caller reads "result" and
    // "message" of command records itself (applyACL excepted, which judges).
    // False: not signed in, transport or TLS failure, a status other than 2xx,
    // a reply that is not well-formed XML, a reply of another shape (an HTML
    // page, the server's command record in place of the asked records, a
    // command reply without a command record); the out-parameters keep what
    // they held. None of them sets the last error; applyACL empties it.
    bool quickShare(const std::string& path, RecordList& shares, RecordList& meta);
    bool deleteShare(const std::string& shareId, RecordList& commands);
    bool getShareForId(const std::string& shareId, RecordList& shares);
    bool getShareForPath(const std::string& path, RecordList& shares);
    bool getShares(RecordList& shares);
    bool leaveShare(const std::string& path, RecordList& commands);
    bool getUserAccessForShare(const std::string& shareId, RecordList& users, RecordList& meta);
    bool getGroupAccessForShare(const std::string& shareId, RecordList& groups);
    bool searchGroups(RecordList& groups);
    bool searchProfile(const std::string& filter, RecordList& profiles);
    bool setAllowPublicAccess(const std::string& shareId, const int& allowPublicAccess, const int& allowPublicUpload,
                              const int& allowPublicViewOnly, const int& allowPublicUploadOnly,
                              RecordList& commands);
    bool getRandomPassword(RecordList& commands);
    bool updateShare(const std::string& shareId, const std::string& sharePassword, RecordList& commands);
    bool getSharePassword(const std::string& shareId, RecordList& commands);
    bool addUserToShare(const std::string& shareId, const std::string& userId, RecordList& commands);
    bool addGroupToShare(const std::string& shareId, const std::string& groupId, RecordList& commands);
    bool deleteUserFromShare(const std::string& shareId, const std::string& userId, RecordList& commands);
    bool deleteGroupFromShare(const std::string& shareId, const std::string& groupId, RecordList& commands);
    bool removeUserFromShare(const std::string& shareId, const std::string& userId, RecordList& commands);
    // `unused` is accepted for the callers' sake and not sent.
    bool setUserAccessForShare(const std::string& shareId, const std::string& userId, const std::string& unused,
                               const std::string& write, const std::string& share, const std::string& sync,
                               const std::string& download, RecordList& commands);
    bool setGroupAccessForShare(const std::string& shareId, const std::string& groupId, const std::string& unused,
                                const std::string& write, const std::string& share, const std::string& sync,
                                const std::string& download, RecordList& commands);
    bool getAccessDetailsForPath(const std::string& path, RecordList& permissions);
    bool getInstalledPluginList(RecordList& plugins);
    bool getAllFavoriteLists(const std::string& listType, RecordList& lists);
    bool getFavoritesInList(const std::string& listId, RecordList& entries);
    bool getACLSForPath(const std::string& path, RecordList& meta, RecordList& acls);
    // Posts `body` unchanged (no content type) and judges the one command record.
    bool applyACL(const std::string& path, const std::string& body);
    bool getPrivateURLForEmail(const std::string& shareId, std::string& reply);
    bool getUploadForm(const std::string& shareId, std::string& reply);
    bool getUrlForEmail(const std::string& shareId, const std::string& shareName, std::string& reply);

    // ---- Upload table (used by the file calls) ---------------------------------------
    // A copy of the upload table.
    std::map<std::string, int> getCurrentUploadList() const;

    // Process-wide: the URI stream factories are registered.
    static bool m_registered;
    // Process-wide: how many upload calls are running (the file calls own it).
    static std::atomic<int> m_UploadInProgress;

private:
    // A download of the whole file or a range into `localFile`, or, when
    // `digestOnly` is given, of the whole file into that digest engine alone.
    // `storedDigest`: as downloadFile's `digest`.
    bool fetchFile(const std::string& op, const std::string& serverPath, const std::string& fileName,
                   const std::string& localFile, Poco::DigestEngine* digestOnly, std::string& error,
                   const std::string& app, std::int64_t rangeStart, std::int64_t rangeEnd, std::int64_t expectedSize,
                   std::string* storedDigest = nullptr);
    // The client block of the sign-in, device-access and second-factor bodies,
    // without a leading "&".
    std::string clientBlock() const;
    bool doRemoteLoginRound(const std::string& question, int round);
    bool parseLoginResponseRound(Poco::Net::HTTPClientSession* session, int round);

    mutable Platform::Mutex m_stateMutex;

    bool m_authenticated PX_GUARDED_BY(m_stateMutex) = false;
    RecordList m_settings PX_GUARDED_BY(m_stateMutex);
    std::vector<Poco::Net::HTTPCookie> m_cookies PX_GUARDED_BY(m_stateMutex);
    bool m_useRedirectUrl PX_GUARDED_BY(m_stateMutex) = false;
    std::string m_redirectUrl PX_GUARDED_BY(m_stateMutex);
    bool m_badLogin PX_GUARDED_BY(m_stateMutex) = false;
    int m_userType PX_GUARDED_BY(m_stateMutex) = 0;
    std::string m_lastError PX_GUARDED_BY(m_stateMutex);
    std::string m_lastErrorClass PX_GUARDED_BY(m_stateMutex);
    std::string m_userAgent;                 // set once by the constructor
    bool m_2faRequired PX_GUARDED_BY(m_stateMutex) = false;
    std::string m_2faToken PX_GUARDED_BY(m_stateMutex);
    bool m_devAuthCodeRequired PX_GUARDED_BY(m_stateMutex) = false;
    bool m_devAuthSessionTimeout PX_GUARDED_BY(m_stateMutex) = false;
    bool m_devAuthInvalidCode PX_GUARDED_BY(m_stateMutex) = false;
    bool m_adminApprovalRequired PX_GUARDED_BY(m_stateMutex) = false;

public:
    // The upload table of the file calls.
    mutable Platform::Mutex m_uploadMutex;
    std::map<std::string, int> m_uploadList PX_GUARDED_BY(m_uploadMutex);
    // Uploads running per table key: the entry goes when the last one ends.
    std::map<std::string, int> m_uploadUsers PX_GUARDED_BY(m_uploadMutex);

private:
    // ---- File-call internals ----
    enum class CommandOutcome { Done, Refused, Failed };
    struct ExplorerCall {
        std::string op, command, body, notSignedIn, successLine, refusalHead;
        int timeout = 0;
        bool http10 = false;          // sent without a protocol version
        bool messageDecides = false;  // success read from "message", not "result"
        bool refusalIsError = true;   // refusal line at error (else trace) priority
        bool setsLastError = true;    // a refusal leaves the server's message
        std::string folder;           // the folder the call is judged in (CallJudgement.h); empty: none
    };
    CommandOutcome explorerCommand(const ExplorerCall& call);
    ChangeResult lockCommand(const std::string& op, const std::string& command, const std::string& body,
                             const std::string& successLine);
    // Posts the folder listing command (gzip accepted) on the session.
    std::istream& sendFileListRequest(Poco::Net::HTTPClientSession& session, const std::string& path, int showHidden,
                                      bool px, bool fileState, Poco::Net::HTTPResponse& response) const;
    void setUploadProgress(const std::string& key, int percent, bool first);
    void endUploadProgress(const std::string& key);

    // ---- Sharing-call internals ----
    // One sharing request: what differs between the calls.
    struct ShareCall {
        std::string op;           // name at the head of the failure line
        std::string notSignedIn;  // error line when not signed in
        std::string target;       // command path, with the query of a GET
        bool get = false;         // GET (no body) rather than a form POST
        bool http10 = false;      // request line HTTP/1.0
        bool formBody = true;     // POST: form content type (else none)
        std::string body;         // POST body as sent
        std::string logBody;      // what the trace line shows after a blank (empty: nothing)
        std::string traceBase;    // address at the head of the trace line (empty: the server's)
        int timeout = 0;          // seconds; 0: library default
        bool statusLog = false;   // trace line with the reply status
        FailureLine failureLine = FailureLine::Plain;
    };
    // Sends the request and hands a 2xx reply body (read whole, capped) to
    // onReply, whose result is the call's; all inside guardedCall.
    bool shareExchange(const ShareCall& call, const std::function<bool(const std::string& reply)>& onReply);
    // shareExchange with the reply flattened into records of `recordName`
    // and checked for shape; `meta` receives the meta records when given.
    bool shareRecords(const ShareCall& call, const std::string& recordName, RecordList& records,
                      RecordList* meta = nullptr, bool countLog = false, bool dumpReply = false);
    // shareExchange with the reply handed back as text (non-empty).
    bool shareText(const ShareCall& call, std::string& reply);
    // The common request of a POST form call of the share family.
    ShareCall sharePost(const std::string& op, const std::string& notSignedIn, const std::string& command,
                        const std::string& body, int timeout) const;
    // The common request of a GET call of the share family (status line logged).
    ShareCall shareGet(const std::string& op, const std::string& notSignedIn, const std::string& target,
                       int timeout) const;

    std::string m_rmcClientStatus PX_GUARDED_BY(m_stateMutex);
    std::string m_rmcClientStatusMessage PX_GUARDED_BY(m_stateMutex);

    mutable Platform::Mutex m_timeoutsMutex;
    Timeouts m_timeouts PX_GUARDED_BY(m_timeoutsMutex);
    std::size_t m_replyCap = DEFAULT_REPLY_CAP;
    std::atomic<std::size_t> m_listingCap{DEFAULT_LISTING_CAP};
    std::atomic<std::int64_t> m_downloadCap{0};
    mutable std::atomic<bool> m_sessionRejected{false};
    // A 401 came and no reply since: the session is in doubt; one thread
    // at a time asks the status to settle it.
    mutable std::atomic<bool> m_sessionDoubted{false};
    mutable std::atomic<bool> m_sessionChecking{false};
    // The session is found ended: tells the handler (once).
    void noteSessionRejected() const;
    // When a reply last came whole (steady clock, ns since its epoch).
    mutable std::atomic<std::int64_t> m_lastWholeNs{0};
    std::function<void()> m_sessionRejectedHandler PX_GUARDED_BY(m_stateMutex);
    std::function<void(bool)> m_reachabilityHandler PX_GUARDED_BY(m_stateMutex);
    // A call of `kind` reached the server (a reply head) or failed to (its
    // name or connection). A reply head brings back a kind that went silent
    // without a byte; one that trickled needs a reply read whole
    // (noteAnsweredWhole).
    void noteReachability(CallKind kind, bool reachable) const;
    // A reply of `kind` came whole: that kind answers again (and the folder
    // `subject`, for a listing). `forCall`: the reply of the calling
    // thread's own call, which then counts as answered in its budget
    // (CallBudget::noteAnswered); a probe's reply does not (the program's
    // call is still to be made, within the grace the probe began in).
    void noteAnsweredWhole(CallKind kind, const std::string& subject = std::string(), bool forCall = true) const;
    // Tells the reachability handler "reachable" when no kind (and no
    // folder's listing) is silent.
    void tellReachableWhenAllAnswer() const;
    // One bit per kind that does not answer, and per kind whose last verdict
    // came from a trickle.
    mutable std::atomic<unsigned> m_silentKinds{0};
    mutable std::atomic<unsigned> m_trickledKinds{0};
    std::function<void()> m_silenceHandler PX_GUARDED_BY(m_stateMutex);
    std::function<void(CallKind)> m_kindBackHandler PX_GUARDED_BY(m_stateMutex);
    // Clears the kind's bits; tells the kind's return when it was silent.
    void clearSilence(CallKind kind, bool trickledToo) const;
    // `trickled`: the call ended by its time-out or its rate (the server
    // sent, but too slowly), not for sending nothing.
    // `subject`: the folder of a kind judged per folder, judged on its own
    // too.
    void noteSilence(CallKind kind, bool trickled = false, const std::string& subject = std::string()) const;
    // The folders whose calls of a kind judged per folder do not answer, by
    // Judgement::key (the value: it trickled); a leaf lock.
    mutable Platform::Mutex m_silentMutex;
    mutable std::map<std::string, Judgement::SilentFolder> m_silentFolders PX_GUARDED_BY(m_silentMutex);
    mutable std::atomic<std::size_t> m_silentFolderCount{0};
    bool folderSilent(CallKind kind, const std::string& folder) const;
    // Whether the probe's subject answers: its kind, and its folder when set.
    bool subjectAnswers(CallKind kind, const std::string& folder) const;
    // The let-through turn of a kind without a probe, for a call in `folder`
    // (empty: a kind not judged per folder): 0 when refused (one of the key
    // is on the wire); else the session holds the pass and the result is
    // the limit the call gets, in seconds (-1: its own, the whole limit;
    // else the probe's short one).
    int takePass(CallKind kind, const std::string& folder, Watched& session) const;
    // The gate of every request of a session opened by openSession: marks
    // the session with the request's kind (its clock firm unless it is a
    // transfer) and throws at once while that kind (or that listing's
    // folder) does not answer, for a call of the volume (see isAnswering),
    // unless the kind's probe turn is free and the probe finds it answering
    // again, or it is the kind's call let through (takePass).
    // Whether the call was held for a probe (its clock then starts afresh).
    bool refuseWhileSilent(Watched& session, Poco::Net::HTTPRequest& request) const;
    // While a kind does not answer, a program's call of it asks the server
    // with a short probe of that kind (at most PROBE_SECONDS, one at a time,
    // begun at most every PROBE_INTERVAL_MS): the first call after the server is back
    // finds it within seconds, without waiting for the heartbeat. A call
    // the cache can answer (CacheCanAnswer) that finds the kind's probe
    // running or its interval not yet passed does not wait: it is refused
    // at once and answered from the cache; any other waits for the verdict
    // of the next probe. A probe catches what failed: the probe of a listing
    // is the same folder's listing, of a download the first byte of the same
    // file, of any other call the same request when it is a GET (file
    // information, status), else the server status; each must come whole
    // (or move a good part of a reply) within the probe's firm limit, so a
    // trickle is never taken for an answer. Whether the kind (and the
    // folder) answers now (false at once when the call is interrupted).
    // `heartbeat`: the heartbeat's look, which keeps no interval (it comes
    // every half minute) but leaves a running probe to its call.
    // `folder`: a listing probe of that silent folder (its own turn).
    bool probeAnswers(CallKind kind, const std::string& target, bool heartbeat = false,
                      const std::string& folder = std::string()) const;
    // Runs the probe of `key` (its turn taken) and gives the turn back;
    // `ownThread`: on the probe thread (m_prober).
    void runProbe(CallKind kind, const std::string& target, const std::string& key, bool ownThread) const;
    // The target of the last download asked for: what the heartbeat's
    // download probe asks the first byte of.
    mutable Platform::Mutex m_lastDownloadMutex;
    mutable std::string m_lastDownloadTarget PX_GUARDED_BY(m_lastDownloadMutex);
    // The listing probe: the folder's listing, read whole (or its first
    // PROBE_ENOUGH_BYTES) within PROBE_SECONDS; throws when it does not come
    // so. Neither its reply head nor its end is a verdict of its own.
    void probeListing(const std::string& folder) const;
    // The probe of a download: the first byte of the requested file, its
    // reply read whole (or PROBE_ENOUGH_BYTES of a server that ignores the
    // range) within PROBE_SECONDS.
    void probeDownload(const std::string& target) const;
    // A probe whose reply brought this much within its limit moves at a sane
    // rate, whether or not it is whole.
    static constexpr std::int64_t PROBE_ENOUGH_BYTES = 64 * 1024;
    static constexpr int PROBE_SECONDS = 2;
    // The most silent folders the heartbeat's look probes at once.
    static constexpr std::size_t MAX_FOLDER_PROBES = 4;
    static constexpr std::int64_t PROBE_INTERVAL_MS = 2000;
    // The probe turns (only m_silentMutex is taken under it). Never held
    // while a probe is on the wire.
    mutable Platform::Mutex m_probeMutex;
    mutable std::condition_variable m_probeEnded;
    // The thread of the last probe run for a call the cache answered;
    // joined before the next one starts and when this object ends.
    mutable std::thread m_prober PX_GUARDED_BY(m_probeMutex);
    mutable bool m_proberRunning PX_GUARDED_BY(m_probeMutex) = false;
    // Per probe key (a kind, or a listing's folder): whether its probe runs
    // (only those that run are kept) and when the last one began (steady
    // ms; kept while its probe runs and until PROBE_INTERVAL_MS later, and
    // dropped when its subject answers again).
    mutable std::map<std::string, bool> m_probing PX_GUARDED_BY(m_probeMutex);
    mutable std::map<std::string, std::int64_t> m_probeStartMs PX_GUARDED_BY(m_probeMutex);
    // Drops the probe turns that no longer hold anything back (their probe
    // is not running and their interval has passed), and, beyond
    // MAX_PROBE_TURNS, the oldest that are not running.
    void dropProbeTurns(std::int64_t nowMs) const PX_REQUIRES(m_probeMutex);
    // Per key (Judgement::key) of a kind without a probe: the call let
    // through that is on the wire, and when the last call of the key that
    // had its whole limit ended (steady ms; its start while it is on the
    // wire; set when it failed).
    mutable std::map<std::string, std::weak_ptr<void>> m_passes PX_GUARDED_BY(m_probeMutex);
    mutable std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>> m_wholeLimitMs
        PX_GUARDED_BY(m_probeMutex);
    // Per key of a kind without a probe: when its last call failed, and
    // when the last call refused for it since came (call clocks' ns). That
    // call answers for the calls of the key that waited behind it
    // (failedBehind).
    struct FailedCall {
        std::int64_t failedNs = 0;
        std::int64_t lastNs = 0;
    };
    mutable std::map<std::string, FailedCall> m_failedCalls PX_GUARDED_BY(m_probeMutex);
    // Whether the calling thread's call of the key waited behind the key's
    // last failed call: its program call's budget began before that call
    // failed, or its program did and it comes at once after it (within the
    // chain's gap of it, or of the last call refused for it); it is then
    // counted as the last such call.
    bool failedBehind(const std::string& key) const;
    // The pass of a call let through with its whole limit: records the
    // call's end when its session lets it go.
    class WholeLimitPass {
    public:
        explicit WholeLimitPass(std::shared_ptr<std::atomic<std::int64_t>> ended) : m_ended(std::move(ended)) {}
        ~WholeLimitPass();
        WholeLimitPass(const WholeLimitPass&) = delete;
        WholeLimitPass& operator=(const WholeLimitPass&) = delete;

    private:
        std::shared_ptr<std::atomic<std::int64_t>> m_ended;
    };
    // The steady clock in milliseconds (the probes' and passes' times).
    static std::int64_t steadyMs();
    // Idle kept sessions, oldest first, each with the key of its server and
    // proxy; a leaf lock, never held while a request is on the wire.
    mutable Platform::Mutex m_keptMutex;
    mutable std::vector<std::pair<std::string, std::unique_ptr<Poco::Net::HTTPClientSession>>> m_kept
        PX_GUARDED_BY(m_keptMutex);
};

using QuovanConnectorPtr = std::shared_ptr<QuovanConnector>;

}  // namespace Quovan
