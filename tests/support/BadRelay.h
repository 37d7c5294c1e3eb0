// A misbehaving middleman on loopback, for the deadline tests: it accepts
// connections and relays them to a target, misbehaving as told.
//
//   PxTest::BadRelay relay(server.port("https"), BadRelay::Mode::TrickleReplies);
//   url: "https://127.0.0.1:" + relay.port()
//
// Modes:
// - Relay: passes bytes both ways unchanged.
// - TrickleReplies: passes what the client sends at once, but what comes back
//   one byte every `trickleMs` (a TLS handshake trickled byte by byte).
// - StallReplies: passes what the client sends, never anything back.
// - StallConnect: acts as an HTTP proxy that reads the CONNECT request and
//   never answers it.
// - ProxyTrickle: an HTTP proxy that answers CONNECT at once and then relays
//   the tunnel as TrickleReplies does.
// - StrayWhenAsked: relays both ways unchanged; strayNow writes bytes to the
//   client unasked on every open connection (while they sit idle between
//   calls).
// - StrayBehindReply: relays both ways unchanged; once armStray was called,
//   right behind the next reply that ends (framed by Content-Length or
//   chunked) it writes the armed bytes in a write of its own; strays() counts
//   those writes, so a test can wait for one. Armed `late`, the bytes are
//   held until the client sends again on that connection and written just
//   before its request goes on: bytes still on their way when the client's
//   next request left.
// - SlowUplink: passes what comes back at once, but what the client sends at
//   no more than setUplinkRate bytes per second (a slow uplink; the relay's
//   receive buffer is kept small, so the client's own send buffer holds
//   what waits).
// - SlowDownlink: passes what the client sends at once, but what comes back
//   at no more than setDownlinkRate bytes per second (a slow downlink, or a
//   server that sends an endless reply slowly).
// close() cuts every connection and refuses new ones (the server is gone);
// open() listens again on the same port.
#pragma once

#include "support/HeldPort.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace PxTest {

class BadRelay {
public:
    enum class Mode {
        Relay,
        TrickleReplies,
        StallReplies,
        StallConnect,
        ProxyTrickle,
        StrayWhenAsked,
        StrayBehindReply,
        SlowUplink,
        SlowDownlink
    };

    BadRelay(int targetPort, Mode mode, int trickleMs = 1500);
    ~BadRelay();
    BadRelay(const BadRelay&) = delete;
    BadRelay& operator=(const BadRelay&) = delete;

    int port() const { return m_port; }
    void close();
    void open();
    // Connections accepted from now on misbehave this way.
    void setMode(Mode mode) { m_mode = mode; }
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }
    // StrayWhenAsked: writes `bytes` unasked, in a write of its own, on every
    // connection open now, and returns once the client's side acknowledged
    // them (or the connection ended); how many connections got them.
    int strayNow(const std::string& bytes);
    // What StrayBehindReply writes behind the next reply that ends (whose
    // head holds `behindHeadWith`, lower case, when given).
    void armStray(const std::string& bytes, const std::string& behindHeadWith = "", bool late = false);
    // Strays written so far.
    int strays() const { return m_strays.load(); }
    // The rate SlowUplink passes the client's bytes at; set before
    // connections come.
    void setUplinkRate(int bytesPerSecond) { m_uplinkRate = bytesPerSecond; }
    // The rate SlowDownlink passes the target's bytes at.
    void setDownlinkRate(int bytesPerSecond) { m_downlinkRate = bytesPerSecond; }
    // Bytes of the client's that SlowUplink has passed on so far.
    long long uplinkPassed() const { return m_uplinkPassed.load(); }

private:
    void listenOn(int port);
    void acceptLoop();
    void serve(Poco::Net::StreamSocket client);

    int m_targetPort;
    std::atomic<Mode> m_mode;
    int m_trickleMs;
    std::string m_armed;         // guarded by m_mutex
    std::string m_armedFor;      // guarded by m_mutex
    bool m_strayArmed = false;   // guarded by m_mutex
    bool m_strayLate = false;    // guarded by m_mutex
    std::atomic<int> m_strays{0};
    std::atomic<int> m_uplinkRate{40 * 1024};
    std::atomic<int> m_downlinkRate{6 * 1024};
    std::atomic<long long> m_uplinkPassed{0};
    Poco::Net::ServerSocket m_listener;
    std::unique_ptr<HeldPort> m_held;  // the port while closed
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<Poco::Net::StreamSocket> m_strayClients;  // guarded by m_mutex
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;                 // guarded by m_mutex
    std::vector<Poco::Net::StreamSocket> m_sockets;     // guarded by m_mutex
};

}  // namespace PxTest
