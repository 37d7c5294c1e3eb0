// The deadline of one web call, and the HTTP sessions that keep to it.
//
// A time-out of the socket library applies to one socket operation: a server
// that trickles a byte now and then, or answers the head and then stalls,
// keeps such a call alive for as long as it likes. Here the time-out is a
// deadline for the whole call instead: looking the server's name up,
// connecting, a proxy's CONNECT, the TLS handshake, sending, waiting for the
// reply and reading it.
//
// Design
// - Every session the connection object opens (openSession) is a
//   WatchedSession: it carries a CallClock. The session makes its socket
//   itself before it connects, so a duplicate of the descriptor goes to the
//   process-wide watchdog before the first byte moves: the TCP connect, the
//   CONNECT through a proxy and the TLS handshake (done lazily, with the
//   first bytes sent) are all watched. When the clock runs out, the watchdog
//   resets the connection (Platform::abortConnection), which ends any blocked
//   connect, send, receive or handshake at once with an error; the session
//   then reports the call as timed out (Poco::TimeoutException), whatever the
//   socket library made of the reset. The watchdog sleeps until the earliest
//   look its calls need; a call started, restarted or given a socket wakes
//   it only when that call needs a look before then (its deadline, the end
//   of its first rate window, its limit without progress, its owner's
//   interrupt check).
// - The name lookup cannot be interrupted: it runs on a helper thread while
//   the call waits for it within its deadline (and gives up with the call).
//   The calls that look up the same name and port while its lookup runs
//   share it, and at most MAX_LOOKUPS lookups run at once: a call that finds
//   no free place waits for one within its deadline and fails with it like
//   any call out of time. A resolver that hangs holds at most that many
//   threads, however many calls give up on it.
// - These limits end a call: its time-out, unless it is then moving at the
//   minimum rate; the minimum rate, once the call has run one rate window;
//   no byte moving in either direction for noProgressLimit (30 s), whatever
//   the time-out; and a cancel (unmount, exit) or an interrupt of the request
//   its thread serves (platform/Interrupts.h: Ctrl-C on a program waiting on
//   the volume); and the stop its thread holds, pulled by another thread
//   once what the call waits for came otherwise (Stop: a folder's listing
//   that another program's request brought), which ends it as a cancel.
// - Every call that has run one window (rateWindow, 30 s), has heard from
//   the server and is not done must have moved at least minimumRate bytes
//   per second (4 KiB/s) over the sliding window, before its time-out as
//   after it (a server that sends nothing ends the call for no progress,
//   not as a trickle; past the time-out the rate counts either way): a reply that trickles
//   ends about one window into the call, not at its time-out (minutes for a
//   listing). Transfers are long by nature, so the time-out alone does not
//   end a call that is moving: past its time-out a call goes on for as long
//   as it keeps that rate (over the time since the call began while that is
//   shorter than the window). Nothing moved earlier counts later: a server
//   that sends most of a reply fast and then trickles ends within about one
//   window, while a transfer at a sane rate is never cut. The window is kept
//   in RATE_SLOTS parts, so it reaches back between one window and one part
//   more. Bytes are counted by the session's socket, so reply heads count
//   too; the TLS handshake's bytes do not.
// - Bytes sent count when they leave, not when a write returns: a send
//   buffer may take minutes' worth of a slow uplink at once and then block
//   the next write while it drains. While a call's socket is watched, the
//   watchdog looks every SEND_LOOK_MS how many bytes the peer acknowledged
//   (Platform::socketBytesAcked), and those count as progress and towards
//   the rate window then. An upload that moves at the minimum rate is never
//   cut, however large the send buffer; where the system cannot say, a
//   write counts as sent when it returns.
// - A firm clock (setFirm: the small replies of sign-in, status, file
//   information, remote management, locks and the other commands, listings,
//   and every probe) ends its call at the time-out whatever its rate: only
//   transfers (downloads, uploads) go on past it by their rate.
// - The log and the error say which limit ended a call, with the limit the
//   call was held to (a program call's budget may leave it less than its
//   own time-out): the time-out (End::Deadline, the
//   window fell short as the time-out came), the rate (End::TooSlow, it fell
//   short at any other time), no progress, a cancel or an interrupt. The
//   log says it once, from whichever thread saw the end first: the
//   watchdog, or the call's own (an interrupt wakes it at once).
// - cancelRunningCalls ends every call in flight at once (unmount). An
//   unmount first spares, for a short grace, the uploads that went out whole
//   and await their answer: the server may carry such a request out after
//   the client stopped waiting, and a newer upload of the same file sent
//   meanwhile would then be replaced by the older one.
//   cancelCallsForExit does the same and also makes every call started
//   afterwards fail at once, from any thread: once the program is ending, no
//   new call may hold it up.
// - A session kept open for a later call (keep-alive) pauses its clock when
//   its call ends (no deadline, no watched socket, not cancelled with the
//   calls in flight) and restarts it for the next call; its socket is watched
//   again when that call sends its request. A session whose clock fired has
//   had its connection reset and must not be used again.
// - A body announced by Content-Length or chunked framing that ends with the
//   connection before its end is a failure, never a short success: a chunked
//   body is whole only with its last (empty) chunk, also when the connection
//   closes right after a whole chunk.
// - Over plain HTTP a connection carries one request: every request says
//   "Connection: close" and goes over a new connection the session makes
//   itself. Anyone on the way can write on a plain connection, and an unasked
//   reply that arrives just after the next request went out could not be told
//   from that request's own; on a connection of its own it is never read.
// - Over TLS only the server can write on the connection (anything else
//   breaks the record layer and fails the call), and a connection carries
//   another call only when nothing of the last reply is left over: no byte
//   in the library's read buffer, none pending in the TLS layer, none on the
//   socket (quiet). Bytes behind a reply (a second reply, stray bytes) would
//   otherwise be read as the next call's reply; such a connection is closed
//   instead, and a new connection starts with an empty read buffer.
//
// Threads and locks: the lookups in flight and their helper threads are
// counted under a mutex of their own (a leaf; a call's wait for its lookup's
// result is under that lookup's own mutex, never both at once). One
// registry mutex (a leaf lock) guards the set of clocks and their
// descriptors; the watchdog holds it while it resets
// connections, and a clock's owner holds it while it adds or closes its
// descriptor, so the watchdog never touches a closed descriptor. Deadlines,
// progress times, flags and the rate window's parts are atomics: only the
// call's own thread adds to the parts of bytes received, only the watchdog
// (under the registry mutex) to those of bytes sent. A stop is an atomic
// flag; pulling it takes the registry mutex only to wake the watchdog, so
// it may be pulled under a lock of the caller's.
#pragma once

#include "platform/Sockets.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "connector/TlsContext.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <type_traits>

namespace Platform {
struct InterruptFlag;
}

namespace Quovan {

// A proxy refused to carry the request for want of (the right) credentials:
// its 407 answer, to a plain request or to the CONNECT of a tunnel.
POCO_DECLARE_EXCEPTION(, ProxyRefusedException, Poco::Net::HTTPException)
// The proxy of the settings cannot be used (a port no connection can go
// to): the call fails before any connection, never going without the proxy.
POCO_DECLARE_EXCEPTION(, ProxySettingException, Poco::Net::HTTPException)

class CallClock {
public:
    // Bytes per second that a call past its time-out must keep up over the
    // rate window to go on.
    static constexpr std::int64_t MIN_TRANSFER_RATE = 4 * 1024;
    static constexpr std::chrono::milliseconds DEFAULT_RATE_WINDOW{30000};
    // The parts the rate window is kept in.
    static constexpr int RATE_SLOTS = 16;
    // The deadline of a call whose time-out is the library default (0).
    static constexpr int DEFAULT_SECONDS = 60;
    // How long a call may go without moving a byte.
    static constexpr std::chrono::milliseconds DEFAULT_NO_PROGRESS_LIMIT{30000};
    // How often the watchdog looks how much of what was written has left.
    static constexpr std::int64_t SEND_LOOK_MS = 200;

    // Why a clock ran out.
    enum class End { None, Deadline, NoProgress, Cancelled, Interrupted, Exiting, TooSlow };

    // Starts the clock: the call must end within `seconds` (0: the default).
    // It belongs to the calling thread's request (an interrupt of it ends
    // the call). After cancelCallsForExit it starts out cancelled.
    explicit CallClock(int seconds);
    ~CallClock();
    CallClock(const CallClock&) = delete;
    CallClock& operator=(const CallClock&) = delete;

    // Starts the clock afresh for the calling thread (each chunk of a chunked
    // upload is a request of its own; a kept session's next call). Does
    // nothing once it fired; cancels it after cancelCallsForExit.
    void restart(int seconds);
    // Between the calls of a kept session: no deadline, no watched socket.
    void pause();
    // The watchdog resets this socket's connection when the clock runs out.
    void watchSocket(int fd);
    // Moved bytes count as progress and towards the rate window; `in`: bytes
    // from the server. Bytes written (not `in`) count here only where the
    // system cannot say when they leave (the watchdog looks otherwise).
    void credit(std::int64_t bytes, bool in);
    bool expired() const;
    // Why the clock ran out (None while it has not).
    End end() const;
    // Whether the server sent any byte since the call started: a call that
    // ran out of time without one stalled, it did not trickle.
    bool heard() const { return m_heard.load(); }
    // Milliseconds left (at least 1 while not expired, 0 after).
    std::int64_t remainingMs() const;
    // Throws Poco::TimeoutException, saying why, when the clock ran out.
    void throwIfExpired() const;
    int seconds() const { return m_seconds.load(); }
    // The limit the call is held to, in words ("time-out 30 s"; "the
    // program call's limit of 30 s" when that limit cut it shorter than its
    // own time-out).
    std::string limitWords() const;
    // Firm: the time-out ends the call whatever its rate (kept over restarts).
    void setFirm(bool firm) { m_firm = firm; }

    // The call's upload went out whole and its answer is awaited: the server
    // may carry it out whether or not the answer is read (false again at the
    // session's next request). Set on the call's own thread, it arms that
    // thread's Landing, if any.
    void setAwaitingUploadAnswer(bool awaiting);

    // The calls that put an upload in place once its bytes went out (the
    // target checked again, the upload moved over it) belong to that upload:
    // cut between them, the upload is neither in place nor known to have
    // failed. While a Landing lives on a thread whose upload went out whole
    // (it is armed then), the calls that thread starts are spared by
    // cancelRunningCalls(true) as an upload's answer is, and
    // waitForSentUploads waits for the landing to end as well, within the
    // same bound. Landings nest; one on another thread changes nothing here.
    class Landing {
    public:
        Landing();
        ~Landing();
        Landing(const Landing&) = delete;
        Landing& operator=(const Landing&) = delete;

    private:
        friend class CallClock;
        Landing* m_outer;
        bool m_armed = false;
    };

    // A stop that another thread pulls for the calls of one thread: while a
    // Stop::Use of it lives on a thread, the call that thread has in flight
    // and every one it starts end at once when the stop is pulled, as a
    // cancelled call ends (End::Cancelled: nothing is judged of the server
    // for it). The volume pulls it when what a call waits for came by
    // another call (a folder's listing asked for by another program).
    class Stop {
    public:
        Stop() = default;
        Stop(const Stop&) = delete;
        Stop& operator=(const Stop&) = delete;
        // Any thread, any number of times; the watchdog looks at once.
        void pull();
        bool pulled() const { return m_pulled.load(); }

        // Holds the stop for the calling thread's calls while it lives (the
        // innermost one counts); no clock refers to it after it ends.
        class Use {
        public:
            explicit Use(Stop& stop);
            ~Use();
            Use(const Use&) = delete;
            Use& operator=(const Use&) = delete;

        private:
            Stop* m_stop;
            Stop* m_outer;
        };

    private:
        std::atomic<bool> m_pulled{false};
    };
    // Whether the stop the calling thread holds, if any, was pulled.
    static bool stopPulled();

    // Ends every call now in flight; calls started later are not affected.
    // With `spareSentUploads`, calls awaiting the answer to an upload sent
    // whole go on.
    static void cancelRunningCalls(bool spareSentUploads = false);
    // Waits up to `bound` until no call awaits the answer to an upload sent
    // whole and no armed Landing lives; whether none does.
    static bool waitForSentUploads(std::chrono::milliseconds bound);
    // Ends every call now in flight and makes every later call fail at once
    // (the program is ending). Any thread may call it, any number of times.
    static void cancelCallsForExit();
    // Whether cancelCallsForExit ran.
    static bool exiting();
    // Lets calls run again after cancelCallsForExit (tests only).
    static void allowCallsAgain();
    // How many calls are in flight (tests).
    static std::size_t runningCalls();
    // How long a call may go without moving a byte (tests shorten it).
    static void setNoProgressLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds noProgressLimit();
    // The rate a call past its time-out must keep over the window (tests
    // shorten the window); calls started afterwards keep to it.
    static void setMinimumRate(std::int64_t bytesPerSecond, std::chrono::milliseconds window);
    static std::int64_t minimumRate();
    static std::chrono::milliseconds rateWindow();
    // The time every clock reads, in nanoseconds of a steady clock; null
    // (the default) is the system's steady clock. Tests that are about time
    // (deadlines, limits, rates) drive one of their own; after they move it,
    // timeMoved has the watchdog look at the clocks at once.
    using TimeSource = std::int64_t (*)();
    static void setTimeSource(TimeSource source);
    static void timeMoved();
    // The time the clocks read now.
    static std::int64_t nowNs();
    // Whether an error text says a call ended by its time-out or its rate:
    // the server sent, but too slowly (a trickle), as opposed to sending
    // nothing at all.
    static bool saysTrickled(const std::string& errorText);

private:
    friend struct ClockRegistry;
    void start(int seconds);
    End endNow(std::int64_t now) const;
    // Marks the clock run out for `end` and logs why, once, whichever
    // thread sees it first: the watchdog, or the call's own thread when it
    // looks before the watchdog does (an interrupt wakes it at once).
    void fire(End end) const;
    // Bytes moved in the rate window that ends at `now`, and the least it
    // must hold.
    std::int64_t windowBytes(std::int64_t now) const;
    std::int64_t windowNeeds(std::int64_t now) const;
    std::int64_t slotNs() const;
    struct RateSlot {
        std::atomic<std::int64_t> index{-1};  // which part of the call's time
        std::atomic<std::int64_t> bytes{0};
    };
    // Counts `bytes` as moved at `now` in the parts `slots`.
    void addToWindow(RateSlot* slots, std::int64_t bytes, std::int64_t now);
    // The watchdog's look at the watched socket (registry mutex held): the
    // bytes acknowledged since the last look count. Whether it is to look
    // again.
    bool creditSent(std::int64_t now);
    RateSlot m_slots[RATE_SLOTS + 1];     // received; the call's thread adds
    RateSlot m_outSlots[RATE_SLOTS + 1];  // sent; the watchdog adds
    // The watched socket's acknowledged bytes at the last look; -1: the
    // system cannot say, and a write counts as sent when it returns.
    std::atomic<std::int64_t> m_acked{-1};  // written under the registry mutex
    std::atomic<std::int64_t> m_startNs{0};    // steady clock
    std::atomic<std::int64_t> m_windowNs{0};   // taken at start
    std::atomic<std::int64_t> m_minRate{0};    // taken at start
    // Set once the call went on past its time-out by its rate.
    mutable std::atomic<bool> m_overtime{false};
    std::atomic<std::int64_t> m_deadlineNs{0};      // steady clock
    std::atomic<std::int64_t> m_lastProgressNs{0};  // steady clock
    mutable std::atomic<bool> m_fired{false};  // set after m_end
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_awaitingUploadAnswer{false};
    std::atomic<bool> m_firm{false};
    // The call was started by a thread with an armed Landing.
    std::atomic<bool> m_landing{false};
    // A byte came from the server in this call: only then is a slow call a
    // trickle (one the server never answered ends for no progress).
    std::atomic<bool> m_heard{false};
    std::atomic<int> m_seconds{0};
    // The span from the start to the deadline the call was given: its own
    // time-out, or less within a program call's budget (CallBudget.h).
    std::atomic<std::int64_t> m_limitNs{0};
    mutable std::atomic<int> m_end{0};  // End, set once when the clock fired
    std::atomic<const Platform::InterruptFlag*> m_owner{nullptr};
    // The stop of the thread that started the call (Stop::Use), if any.
    std::atomic<const Stop*> m_stop{nullptr};
    int m_fd = -1;  // duplicate descriptor; guarded by the registry mutex
};

// Counts the bytes a session's socket moves and credits them to its clock.
// Shared by the session and its socket (a socket may outlive its session).
struct TransferMeter {
    std::atomic<CallClock*> clock{nullptr};
    std::atomic<std::int64_t> received{0};
    // A chunked reply body is being read: the connection closing now is a
    // body without its last chunk, never its end (the socket says so).
    std::atomic<bool> inChunkedBody{false};
    void moved(int bytes, bool in) {
        if (bytes <= 0) return;
        if (in) received.fetch_add(bytes);
        if (CallClock* c = clock.load()) c->credit(bytes, in);
    }
};

// What the connection object's calls see of a watched session.
class Watched {
public:
    virtual ~Watched() = default;
    virtual CallClock& clock() = 0;
    // Reads body bytes (buffered ones first, then from the socket), keeping
    // to the deadline; 0 only at the legitimate end of an unframed body.
    virtual int readBody(char* buffer, int length) = 0;
    // Asked before each request goes out, with the request; may throw to
    // refuse it (the connection object's gate for a kind of call that does
    // not answer). Returns whether it held the call (a probe ran or was
    // waited for): the call's clock then starts afresh.
    void setRequestGate(std::function<bool(Poco::Net::HTTPRequest&)> gate) { m_requestGate = std::move(gate); }
    // What the request on the wire is about, where its kind is judged per
    // subject (a listing's folder); empty otherwise. Set before it is sent.
    void setSubject(std::string subject) { m_subject = std::move(subject); }
    const std::string& subject() const { return m_subject; }
    // Held while the request that the gate let through in place of a probe
    // is on the wire: dropped at the session's next request and when the
    // session ends.
    void holdPass(std::shared_ptr<void> pass) { m_pass = std::move(pass); }
    // Told when the session ends after a reply that came whole (the server
    // answers that kind of call, also at a rate that ended no call).
    void setWholeObserver(std::function<void()> observer) { m_wholeObserver = std::move(observer); }
    // Tells the whole observer, once per request, when the last reply came
    // whole (`bodyRead` as for replyWhole).
    void observeWhole(bool bodyRead = false) noexcept {
        try {
            if (!m_wholeTold && m_wholeObserver && replyWhole(bodyRead)) {
                m_wholeTold = true;
                m_wholeObserver();
            }
        } catch (...) {
        }
    }
    // The call let through is over (its reply came, or the session ends).
    void dropPass() { m_pass.reset(); }
    // Bytes of reply received since the last request went out.
    virtual std::int64_t receivedSinceRequest() const = 0;
    // The kind of call (the connection object's own number) of the request
    // on the wire; the observers' verdicts are about it.
    void setKind(int kind) { m_kind = kind; }
    int kind() const { return m_kind; }
    // Sees the status of every reply head.
    void setStatusObserver(std::function<void(int)> observer) { m_statusObserver = std::move(observer); }
    // Told false when the server cannot be reached (its name does not
    // resolve, or connecting is refused or fails before the call's
    // deadline), true when a reply head arrives. Not told when the call was
    // cancelled or ran out of time, connecting or after: that says nothing
    // about the connection.
    void setReachObserver(std::function<void(bool)> observer) { m_reachObserver = std::move(observer); }
    // Told when a call on the session ended because no byte moved for the
    // no-progress limit (the name lookup and the connect included), because
    // its time-out passed, because it fell below the minimum rate, or because
    // connecting got no answer within its time (the socket's time-out): the
    // server does not answer (in time). Not told for a cancel or an
    // interrupt.
    void setSilenceObserver(std::function<void(bool trickled)> observer) { m_silenceObserver = std::move(observer); }
    // Whether the last reply came whole: it was framed and read to its end
    // (its stream says so, or `bodyRead`: the caller read exactly the
    // announced length past the stream), and the clock neither fired nor was
    // cancelled.
    virtual bool replyWhole(bool bodyRead) = 0;
    // Whether the connection may carry another call: a TLS connection whose
    // last reply came whole, with nothing left behind it (quiet), that the
    // server did not ask to close. Never a plain one.
    virtual bool reusable(bool bodyRead) = 0;
    // Whether the connection holds no byte nobody asked for: none in the
    // read buffer, none pending in the TLS layer, none (nor its end) waiting
    // on the socket. Never waits.
    virtual bool quiet() = 0;
    // Set while the session carries its first call after it was kept idle: a
    // failure before any byte of the reply may then be the server having
    // closed the idle connection.
    void setReused(bool reused) { m_reused = reused; }
    // Takes that mark for the call about to run (the session's later calls
    // are not its first after the idle time).
    bool takeReused() { return std::exchange(m_reused, false); }
    // Whether any byte of a reply arrived since the last request was sent.
    virtual bool replyStarted() const = 0;
    // A call that failed on a reused connection goes once more, on a new
    // one, when no byte of its reply arrived and its clock has time left.
    bool mayResend() { return !replyStarted() && !clock().expired(); }
    // The idle-session pool this session goes back to (empty: none).
    const std::string& poolKey() const { return m_poolKey; }
    void setPoolKey(std::string key) { m_poolKey = std::move(key); }

protected:
    bool passGate(Poco::Net::HTTPRequest& request) { return m_requestGate && m_requestGate(request); }
    void observeStatus(int status) {
        if (m_statusObserver) m_statusObserver(status);
    }
    void observeReach(bool reachable) {
        if (m_reachObserver) m_reachObserver(reachable);
    }
    // Tells the silence observer when the clock ran out for no progress, its
    // time-out or its rate (unless a connect that got no answer told it).
    void observeClockEnd() noexcept {
        try {
            const CallClock::End end = clock().end();
            if (m_silenceObserver && !m_unansweredTold &&
                (end == CallClock::End::NoProgress || end == CallClock::End::Deadline ||
                 end == CallClock::End::TooSlow))
                m_silenceObserver(end != CallClock::End::NoProgress && clock().heard());
        } catch (...) {
        }
    }
    // Tells the silence observer that connecting got no answer before its
    // own time-out, while the clock had not (yet) run out.
    void observeUnanswered() {
        m_unansweredTold = true;
        if (m_silenceObserver) m_silenceObserver(false);
    }
    // A new request: what the last one told is behind it.
    void clearUnanswered() {
        m_unansweredTold = false;
        m_wholeTold = false;
    }

private:
    std::function<bool(Poco::Net::HTTPRequest&)> m_requestGate;
    int m_kind = 0;
    std::function<void(int)> m_statusObserver;
    std::function<void(bool)> m_reachObserver;
    std::function<void(bool)> m_silenceObserver;
    std::function<void()> m_wholeObserver;
    std::string m_subject;
    std::shared_ptr<void> m_pass;
    bool m_reused = false;
    bool m_unansweredTold = false;
    bool m_wholeTold = false;
    std::string m_poolKey;
};

namespace Watching {
// The most name lookups that run at once (each on a helper thread).
constexpr std::size_t MAX_LOOKUPS = 4;
// The address of `host` looked up within the clock (a helper thread does the
// lookup; the call stops waiting when the clock runs out). A lookup of the
// same name and port in flight is shared; a new one waits, within the
// clock, until fewer than MAX_LOOKUPS run.
Poco::Net::SocketAddress resolve(CallClock& clock, const std::string& host, Poco::UInt16 port);
// What looks a name up (null: the system's resolver; tests put in one that
// hangs). Lookups begun later use it.
using LookupFunction = Poco::Net::SocketAddress (*)(const std::string& host, Poco::UInt16 port);
void setLookup(LookupFunction lookup);
// How many lookup helper threads live (tests).
std::size_t lookupThreads();
// A socket whose bytes the meter counts, not yet connected.
Poco::Net::StreamSocket countedSocket(Poco::Net::SocketAddress::Family family,
                                      const std::shared_ptr<TransferMeter>& meter);
// The descriptor of the plain socket under a socket made above.
int plainDescriptor(const Poco::Net::StreamSocket& socket);
// Opens a tunnel through the proxy on `socket` (connected to the proxy):
// sends CONNECT for host:port with the given proxy credentials and
// returns when the proxy answered 200 (another answer: ProxyRefusedException
// naming the proxy and its answer).
void connectTunnel(Poco::Net::StreamSocket& socket, const std::string& host, Poco::UInt16 port,
                   const Poco::Net::HTTPClientSession::ProxyConfig& proxy, const Poco::Timespan& timeout);
// The proxy as its reasons name it: host and port.
std::string proxyName(const Poco::Net::HTTPClientSession::ProxyConfig& proxy);
// Throws ProxyRefusedException, in words that tell whether credentials went
// out, when `response` is a proxy's 407; returns otherwise.
void refuseProxyAnswer(const Poco::Net::HTTPResponse& response,
                       const Poco::Net::HTTPClientSession::ProxyConfig& proxy);
// The TLS connection over a connected socket (or an open tunnel): the
// handshake and the check of the server's certificate against `host`, in the
// context of the session socket `contextOf`; its bytes count on the meter.
Poco::Net::StreamSocket secureOver(const Poco::Net::StreamSocket& tunnel, const std::string& host,
                                   const Poco::Net::StreamSocket& contextOf,
                                   const std::shared_ptr<TransferMeter>& meter);
}  // namespace Watching

template <class Base>
class WatchedSession : public Base, public Watched {
public:
    static constexpr bool SECURE = std::is_base_of<Poco::Net::HTTPSClientSession, Base>::value;

    template <class... Args>
    explicit WatchedSession(int seconds, Args&&... args)
        : Base(std::forward<Args>(args)...), m_clock(seconds), m_meter(std::make_shared<TransferMeter>()) {
        m_meter->clock = &m_clock;
    }
    ~WatchedSession() override {
        m_meter->clock = nullptr;
        // A session whose clock ran out is never kept: it ends with the call
        // that ran out of time, on that call's thread.
        observeClockEnd();
        observeWhole();
        dropPass();
    }

    CallClock& clock() override { return m_clock; }

    int readBody(char* buffer, int length) override { return this->read(buffer, length); }

    bool replyStarted() const override { return m_meter->received.load() > m_receivedAtRequest; }

    std::int64_t receivedSinceRequest() const override { return m_meter->received.load() - m_receivedAtRequest; }

    bool replyWhole(bool bodyRead) override {
        if (m_clock.expired() || !m_framedBody || !m_body) return false;
        // Never a peek to find the end: bytes read past the stream would make
        // it wait for more.
        if (m_body->bad()) return false;
        return bodyRead || m_body->eof();
    }

    bool reusable(bool bodyRead) override {
        if constexpr (!SECURE) return false;
        if (!this->connected() || Base::mustReconnect()) return false;
        return replyWhole(bodyRead) && quiet();
    }

    bool quiet() override {
        try {
            if (this->buffered() > 0) return false;
            if (!this->connected()) return true;
            Poco::Net::StreamSocket& s = this->socket();
            // A TLS socket counts the bytes it decrypted and holds.
            if constexpr (SECURE) {
                if (s.available() > 0) return false;
            }
            // One look at the socket itself (no poll set made for it).
            return !Platform::socketHoldsInput(Watching::plainDescriptor(s));
        } catch (...) {
            return false;
        }
    }

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override {
        m_framedBody = false;
        m_body = nullptr;
        m_meter->inChunkedBody = false;
        m_receivedAtRequest = m_meter->received.load();
        clearUnanswered();
        dropPass();
        m_clock.setAwaitingUploadAnswer(false);
        if (passGate(request)) m_clock.restart(m_clock.seconds());
        m_clock.throwIfExpired();
        const bool keepAlive = this->getKeepAlive();
        try {
            // Never a request on a connection that holds bytes nobody asked
            // for: they would be read as this request's reply. A plain one
            // carries no second request at all.
            if (this->connected() && (!SECURE || !quiet())) this->reset();
            // Connecting here rather than in the library keeps the name
            // lookup within the deadline. A session the library would close
            // first (the server asked to) is left to it.
            if (!this->connected() && !this->mustReconnect() && !this->getHost().empty()) {
                const bool proxied = !this->getProxyHost().empty() && !this->bypassProxy();
                connect(Watching::resolve(m_clock, proxied ? this->getProxyHost() : this->getHost(),
                                          proxied ? this->getProxyPort() : this->getPort()));
            } else if (this->connected()) {
                // A kept connection: watched again for this call (connect
                // watches a new one itself).
                m_clock.watchSocket(Watching::plainDescriptor(this->socket()));
            }
            // The library closes a connection it did not open itself when the
            // session does not keep connections: say so on the request instead.
            if (!keepAlive || !SECURE) {
                request.setKeepAlive(false);
                this->setKeepAlive(true);
            }
            std::ostream& out = Base::sendRequest(request);
            this->setKeepAlive(keepAlive);
            return out;
        } catch (const Poco::Net::DNSException&) {
            this->setKeepAlive(keepAlive);
            m_clock.throwIfExpired();
            observeReach(false);
            throw;
        } catch (const Poco::Exception&) {
            this->setKeepAlive(keepAlive);
            m_clock.throwIfExpired();
            throw;
        }
    }

    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override {
        try {
            std::istream& in = Base::receiveResponse(response);
            m_clock.throwIfExpired();
            Tls::replyArrived();
            // A plain request through a proxy: a 407 is the proxy's answer,
            // not the server's (a tunnel's CONNECT is answered in connect).
            if constexpr (!SECURE) {
                if (!this->getProxyHost().empty() && !this->bypassProxy())
                    Watching::refuseProxyAnswer(response, this->getProxyConfig());
            }
            observeReach(true);
            observeStatus(static_cast<int>(response.getStatus()));
            m_framedBody = response.getChunkedTransferEncoding() || response.hasContentLength();
            // The library reads a chunk's size line past its own read(): a
            // close there would end the body as if its last chunk had come.
            m_meter->inChunkedBody = response.getChunkedTransferEncoding();
            m_body = &in;
            return in;
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
    }

protected:
    // A plain session makes a new connection for every request itself (in
    // sendRequest, within the deadline): the library is never to reconnect
    // it on its own because the last reply said close.
    bool mustReconnect() const override {
        if constexpr (!SECURE) return false;
        return Base::mustReconnect();
    }

    void connect(const Poco::Net::SocketAddress& address) override {
        m_clock.throwIfExpired();
        // Whatever an earlier connection left in the read buffer is not this
        // one's (the library clears it only on its own plain connect).
        discardBuffered();
        const Poco::Timespan perOperation = this->getTimeout();
        const Poco::Timespan left(m_clock.remainingMs() * 1000);
        const Poco::Timespan connectTime = left < perOperation ? left : perOperation;
        try {
            if constexpr (SECURE) {
                // The plain socket is watched from its first byte; a tunnel
                // through the proxy and the handshake run over it.
                const bool proxied = !this->getProxyHost().empty() && !this->bypassProxy();
                Poco::Net::StreamSocket plain = Watching::countedSocket(address.family(), m_meter);
                m_clock.watchSocket(Watching::plainDescriptor(plain));
                m_clock.throwIfExpired();
                plain.connect(address, connectTime);
                plain.setReceiveTimeout(perOperation);
                plain.setSendTimeout(perOperation);
                plain.setNoDelay(true);
                if (proxied)
                    Watching::connectTunnel(plain, this->getHost(), this->getPort(), this->getProxyConfig(),
                                            perOperation);
                this->attachSocket(Watching::secureOver(plain, this->getHost(), this->socket(), m_meter));
                m_clock.throwIfExpired();
                return;
            }
            this->attachSocket(Watching::countedSocket(address.family(), m_meter));
            m_clock.watchSocket(Watching::plainDescriptor(this->socket()));
            m_clock.throwIfExpired();
            this->setTimeout(connectTime, perOperation, perOperation);
            Base::connect(address);
            this->setTimeout(perOperation, perOperation, perOperation);
        } catch (const Poco::Net::SSLException&) {
            // Reached, but the secure connection failed: not a question of
            // reaching the server.
            this->setTimeout(perOperation, perOperation, perOperation);
            m_clock.throwIfExpired();
            throw;
        } catch (const Poco::TimeoutException&) {
            // Nothing answered in time: the connect (a server whose process
            // stands still takes connections only until its queue of them is
            // full, then leaves them unanswered; the kernel may also be slow
            // to complete one), the proxy's CONNECT or the handshake. That is
            // a server that does not answer, as when the clock runs out, not
            // one that cannot be reached. The socket's time-out is the rest
            // of the clock rounded down (or the session's shorter one), so it
            // may end the wait just before the clock counts as run out.
            this->setTimeout(perOperation, perOperation, perOperation);
            m_clock.throwIfExpired();
            observeUnanswered();
            throw;
        } catch (const Poco::Exception&) {
            this->setTimeout(perOperation, perOperation, perOperation);
            m_clock.throwIfExpired();
            observeReach(false);
            throw;
        }
        m_clock.throwIfExpired();
    }

    int read(char* buffer, std::streamsize length) override {
        m_clock.throwIfExpired();
        int n = 0;
        try {
            n = Base::read(buffer, length);
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
        if (n > 0) return n;
        m_clock.throwIfExpired();
        // The library reads the body only while its framing expects more, so
        // an end here is a connection that closed in the middle of the body.
        if (m_framedBody) throw Poco::Net::MessageException("connection closed before the end of the reply body");
        return n;
    }

    int write(const char* buffer, std::streamsize length) override {
        m_clock.throwIfExpired();
        try {
            // Straight to the connection: the library's own quiet reconnect
            // and second write would look the name up again, unwatched.
            return Poco::Net::HTTPSession::write(buffer, length);
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
    }

private:
    void discardBuffered() {
        char sink[1024];
        // Reads from the buffer alone while it holds bytes.
        while (this->buffered() > 0)
            Poco::Net::HTTPSession::read(sink, std::min<std::streamsize>(this->buffered(), sizeof sink));
    }

    CallClock m_clock;
    std::shared_ptr<TransferMeter> m_meter;
    std::int64_t m_receivedAtRequest = 0;
    bool m_framedBody = false;
    std::istream* m_body = nullptr;  // the last reply's body stream
};

using WatchedHTTPSession = WatchedSession<Poco::Net::HTTPClientSession>;
using WatchedHTTPSSession = WatchedSession<Poco::Net::HTTPSClientSession>;

// The watched part of a session the connection object opened (null for any
// other session).
inline Watched* watchedOf(Poco::Net::HTTPClientSession& session) { return dynamic_cast<Watched*>(&session); }

}  // namespace Quovan
