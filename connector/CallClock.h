// The deadline of one web call, and the HTTP sessions that keep to it.
//
// A time-out of the socket library applies to one socket operation: a server
// that trickles a byte now and then, or answers the head and then stalls,
// keeps such a call alive for as long as it likes. Here the time-out is a
// deadline for the whole call instead: connecting, sending, waiting for the
// reply and reading it.
//
// Design
// - Every session the connection object opens (openSession) is a
//   WatchedSession: it carries a CallClock. When the session connects, a
//   duplicate of its socket descriptor goes to the process-wide watchdog.
//   When the deadline passes, the watchdog shuts that socket down, which ends
//   any blocked send or receive at once; the session then reports the call as
//   timed out (Poco::TimeoutException), whatever the socket library made of
//   the closed connection.
// - Transfers are long by nature: every byte that moves earns the call more
//   time (one second per MIN_TRANSFER_RATE bytes), so a transfer that keeps
//   moving at a sane rate never runs out, while a stalled or trickling server
//   still meets the deadline.
// - cancelRunningCalls ends every call in flight at once (unmount and exit),
//   by the same shutdown.
// - A session kept open for a later call (keep-alive) pauses its clock when
//   its call ends (no deadline, no watched socket, not cancelled with the
//   calls in flight) and restarts it for the next call; its socket is watched
//   again when that call sends its request. A session whose clock fired has
//   had its connection shut down and must not be used again.
// - A body announced by Content-Length or chunked framing that ends with the
//   connection before its end is a failure, never a short success.
//
// Threads and locks: one registry mutex (a leaf lock) guards the set of
// clocks and their descriptors; the watchdog holds it while it shuts sockets
// down, and a clock's owner holds it while it adds or closes its descriptor,
// so the watchdog never touches a closed descriptor. Deadlines are atomics.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Quovan {

class CallClock {
public:
    // Bytes per second that a transfer must keep up, on average, to keep
    // earning time beyond its time-out.
    static constexpr std::int64_t MIN_TRANSFER_RATE = 4 * 1024;
    // The deadline of a call whose time-out is the library default (0).
    static constexpr int DEFAULT_SECONDS = 60;

    // Starts the clock: the call must end within `seconds` (0: the default).
    explicit CallClock(int seconds);
    ~CallClock();
    CallClock(const CallClock&) = delete;
    CallClock& operator=(const CallClock&) = delete;

    // Starts the clock afresh (each chunk of a chunked upload is a request of
    // its own; a kept session's next call). Does nothing once it fired.
    void restart(int seconds);
    // Between the calls of a kept session: no deadline, no watched socket.
    void pause();
    // The watchdog shuts this socket down when the deadline passes.
    void watchSocket(int fd);
    // Moved bytes earn time.
    void credit(std::int64_t bytes);
    bool expired() const;
    // Milliseconds left (at least 1 while not expired, 0 after).
    std::int64_t remainingMs() const;
    // Throws Poco::TimeoutException when the deadline has passed.
    void throwIfExpired() const;
    int seconds() const { return m_seconds.load(); }

    // Ends every call now in flight; calls started later are not affected.
    static void cancelRunningCalls();
    // How many calls are in flight (tests).
    static std::size_t runningCalls();

private:
    friend struct ClockRegistry;
    std::atomic<std::int64_t> m_deadlineNs{0};  // steady clock
    std::atomic<bool> m_fired{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_paused{false};
    std::atomic<int> m_seconds{0};
    int m_fd = -1;  // duplicate descriptor; guarded by the registry mutex
};

// What the connection object's calls see of a watched session.
class Watched {
public:
    virtual ~Watched() = default;
    virtual CallClock& clock() = 0;
    // Reads body bytes (buffered ones first, then from the socket), keeping
    // to the deadline; 0 only at the legitimate end of an unframed body.
    virtual int readBody(char* buffer, int length) = 0;
    // Sees the status of every reply head.
    void setStatusObserver(std::function<void(int)> observer) { m_statusObserver = std::move(observer); }
    // Whether the connection may carry another call: the last reply was
    // framed and read to its end (its stream says so, or `bodyRead`: the
    // caller read exactly the announced length past the stream), the server
    // did not ask to close, and the clock neither fired nor was cancelled.
    virtual bool reusable(bool bodyRead) = 0;
    // Set while the session carries its first call after it was kept idle: a
    // failure before the reply head may then be the server having closed the
    // idle connection.
    bool reused() const { return m_reused; }
    void setReused(bool reused) { m_reused = reused; }
    // The idle-session pool this session goes back to (empty: none).
    const std::string& poolKey() const { return m_poolKey; }
    void setPoolKey(std::string key) { m_poolKey = std::move(key); }

protected:
    void observeStatus(int status) {
        if (m_statusObserver) m_statusObserver(status);
    }

private:
    std::function<void(int)> m_statusObserver;
    bool m_reused = false;
    std::string m_poolKey;
};

template <class Base>
class WatchedSession : public Base, public Watched {
public:
    template <class... Args>
    explicit WatchedSession(int seconds, Args&&... args)
        : Base(std::forward<Args>(args)...), m_clock(seconds) {}

    CallClock& clock() override { return m_clock; }

    int readBody(char* buffer, int length) override { return this->read(buffer, length); }

    bool reusable(bool bodyRead) override {
        if (m_clock.expired() || !this->connected() || this->mustReconnect() || !m_framedBody || !m_body) return false;
        // Never a peek to find the end: bytes read past the stream would make
        // it wait for more.
        if (m_body->bad()) return false;
        return bodyRead || m_body->eof();
    }

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override {
        m_framedBody = false;
        m_body = nullptr;
        m_clock.throwIfExpired();
        if (this->connected()) m_clock.watchSocket(static_cast<int>(this->socket().impl()->sockfd()));
        try {
            return Base::sendRequest(request);
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
    }

    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override {
        try {
            std::istream& in = Base::receiveResponse(response);
            m_clock.throwIfExpired();
            observeStatus(static_cast<int>(response.getStatus()));
            m_framedBody = response.getChunkedTransferEncoding() || response.hasContentLength();
            m_body = &in;
            return in;
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        m_clock.throwIfExpired();
        const Poco::Timespan perOperation = this->getTimeout();
        const Poco::Timespan left(m_clock.remainingMs() * 1000);
        this->setTimeout(left < perOperation ? left : perOperation, perOperation, perOperation);
        try {
            Base::connect(address);
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
        m_clock.watchSocket(static_cast<int>(this->socket().impl()->sockfd()));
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
        if (n > 0) {
            m_clock.credit(n);
            return n;
        }
        m_clock.throwIfExpired();
        // The library reads the body only while its framing expects more, so
        // an end here is a connection that closed in the middle of the body.
        if (m_framedBody) throw Poco::Net::MessageException("connection closed before the end of the reply body");
        return n;
    }

    int write(const char* buffer, std::streamsize length) override {
        m_clock.throwIfExpired();
        try {
            const int n = Base::write(buffer, length);
            if (n > 0) m_clock.credit(n);
            return n;
        } catch (const Poco::Exception&) {
            m_clock.throwIfExpired();
            throw;
        }
    }

private:
    CallClock m_clock;
    bool m_framedBody = false;
    std::istream* m_body = nullptr;  // the last reply's body stream
};

using WatchedHTTPSession = WatchedSession<Poco::Net::HTTPClientSession>;
using WatchedHTTPSSession = WatchedSession<Poco::Net::HTTPSClientSession>;

// The watched part of a session the connection object opened (null for any
// other session).
inline Watched* watchedOf(Poco::Net::HTTPClientSession& session) { return dynamic_cast<Watched*>(&session); }

}  // namespace Quovan
