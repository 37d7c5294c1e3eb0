/*
 * Relays TCP connections from a loopback port to a target port on the same host and disturbs the
 * traffic by mode: it stalls, trickles, limits the rate or slips in stray bytes. An acceptor
 * thread gives each client its own worker, whose serve() loop polls both ends until one leaves or
 * m_stop is set. m_mutex guards the socket list, the armed stray and the clients strayNow() writes
 * to. close() ends the threads but keeps the port, so open() can listen on the same one again.
 */
#include "support/BadRelay.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace PxTest {

namespace {
// Whether the connection on `fd` may still have its bytes acknowledged (one
// the peer reset never will).
bool stillOpen(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A failed query counts as ended, so the wait in strayNow() stops instead of running to its
    // time limit.
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_CLOSE;
}

}  // namespace

BadRelay::BadRelay(int targetPort, Mode mode, int trickleMs)
    : m_targetPort(targetPort), m_mode(mode), m_trickleMs(trickleMs) {
    listenOn(0);
}

BadRelay::~BadRelay() { close(); }

// Arms one stray for the next matching reply on a StrayBehindReply connection; arming again
// replaces one not yet taken. The text is searched for in the reply's head after that was
// lower-cased, so it must be given in lower case. With `late`, the stray is held until the client
// sends again.
void BadRelay::armStray(const std::string& bytes, const std::string& behindHeadWith, bool late) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = bytes;
    m_armedFor = behindHeadWith;
    m_strayArmed = true;
    m_strayLate = late;
}

int BadRelay::strayNow(const std::string& bytes) {
    std::vector<Poco::Net::StreamSocket> clients;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied so that the sends and waits below, up to 10 seconds for each client, run without
        // the lock that workers need to list and unlist themselves. The copies refer to the same
        // sockets.
        clients = m_strayClients;
    }
    int written = 0;
    for (auto& client : clients) {
        try {
            if (client.sendBytes(bytes.data(), static_cast<int>(bytes.size()), MSG_NOSIGNAL) !=
                static_cast<int>(bytes.size()))
                continue;
        } catch (const Poco::Exception&) {
            continue;  // the client left
        }
        // Counted once the bytes are written whole, even if the wait for their acknowledgement
        // then runs out.
        ++written;
        // On the client's side once acknowledged; a connection that ended
        // has nothing left to send.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int unacked = 0;
        while (::ioctl(client.impl()->sockfd(), SIOCOUTQ, &unacked) == 0 && unacked > 0 &&
               stillOpen(client.impl()->sockfd()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return written;
}

void BadRelay::listenOn(int port) {
    m_listener = Poco::Net::ServerSocket();
    // Port 0, as the constructor passes, lets the system choose; the number is read back below so
    // that open() can ask for the same one. On reopening, this bind comes before m_held is
    // released, so the port is not given up in between.
    m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), true, true);
    m_listener.listen(64);
    m_port = m_listener.address().port();
    m_held.reset();  // listening again: the port is the listener's
    // Must be cleared before the thread starts, or acceptLoop() would return at once.
    m_stop = false;
    m_acceptor = std::thread([this] { acceptLoop(); });
}

void BadRelay::open() {
    if (!m_stop) return;
    listenOn(m_port);
}

void BadRelay::close() {
    // The exchange lets one caller through, so the destructor does nothing after an explicit
    // close(). The flag is set before the wake-up connection, because the acceptor tests it as
    // soon as accept returns.
    if (m_stop.exchange(true)) return;
    try {
        // Wakes the acceptor.
        Poco::Net::StreamSocket wake;
        wake.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(m_port)));
    } catch (const Poco::Exception&) {
    }
    // Once the acceptor is gone no new worker can appear, so m_workers can be walked below without
    // the lock.
    m_acceptor.join();
    // The port stays ours while closed (refused, and given to no one else)
    // so that open() listens on it again.
    m_held = std::make_unique<HeldPort>(m_port);
    m_listener.close();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sockets) {
            try {
                s.shutdown();
            } catch (const Poco::Exception&) {
            }
        }
    }
    // Joined without the mutex: a worker may still need it to register its target or to leave the
    // stray list, and holding it here would deadlock. The shutdowns above end receives that would
    // otherwise block.
    for (auto& t : m_workers) t.join();
    m_workers.clear();
    m_sockets.clear();
}

void BadRelay::acceptLoop() {
    while (!m_stop) {
        try {
            Poco::Net::StreamSocket client = m_listener.acceptConnection();
            // The connection made by close() ends here, neither counted nor served.
            if (m_stop) break;
            ++m_accepted;
            std::lock_guard<std::mutex> lock(m_mutex);
            // The list and the worker share one socket, which is how close() can shut it down
            // under the worker. It also means the descriptor stays open until close() clears the
            // list, even if the worker has returned.
            m_sockets.push_back(client);
            m_workers.emplace_back([this, client] { serve(client); });
        } catch (const Poco::Exception&) {
        }
    }
}

namespace {
// Finds where the replies of one connection end, from their framing
// (Content-Length or chunked; a reply framed otherwise never ends).
class ReplyEnds {
public:
    // The offsets within `data` right after each reply that ends there,
    // each with that reply's head (lower case).
    std::vector<std::pair<std::size_t, std::string>> feed(const char* data, std::size_t n) {
        std::vector<std::pair<std::size_t, std::string>> ends;
        for (std::size_t i = 0; i < n; ++i) {
            if (step(data[i])) ends.emplace_back(i + 1, m_head);
        }
        return ends;
    }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

    // Takes one byte; true when it ends a reply.
    bool step(char c) {
        switch (m_state) {
            case State::Head:
                m_line += c;
                // In this state m_line gathers the whole head, not a single line, until the blank
                // line closes it.
                if (m_line.size() >= 4 && m_line.compare(m_line.size() - 4, 4, "\r\n\r\n") == 0) return headDone();
                return false;
            case State::Body:
                // Without a length m_left starts at -1 and counts away from zero, so the body runs
                // on until the connection ends.
                return --m_left == 0 && restart();
            case State::ChunkSize:
                if (c != '\n') {
                    m_line += c;
                    return false;
                }
                // The size is hexadecimal and parsing stops at the first other character, so
                // "1a\r" gives 26 and a chunk extension is ignored. Size 0 marks the last chunk,
                // after which trailer lines follow.
                m_left = static_cast<std::int64_t>(std::strtoll(m_line.c_str(), nullptr, 16));
                m_line.clear();
                m_state = m_left == 0 ? State::Trailer : State::ChunkData;
                return false;
            case State::ChunkData:
                if (--m_left == 0) m_state = State::ChunkDataEnd;
                return false;
            case State::ChunkDataEnd:
                if (c == '\n') m_state = State::ChunkSize;
                return false;
            case State::Trailer:
                m_line += c;
                if (c != '\n') return false;
                // An empty line ends the reply; other trailer lines are dropped. After "0\r\n" the
                // usual closing "\r\n" is thus enough.
                if (m_line == "\r\n" || m_line == "\n") return restart();
                m_line.clear();
                return false;
        }
        return false;
    }

    bool headDone() {
        std::string head;
        for (char ch : m_line) head += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        m_line.clear();
        // Kept until the next head is complete, as restart() leaves it alone, so feed() can still
        // pair it with the end of the body.
        m_head = head;
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
            m_state = State::ChunkSize;
            return false;
        }
        const std::size_t at = head.find("content-length:");
        // 15 is the length of "content-length:"; strtoll skips the blanks before the number.
        m_left = at == std::string::npos ? -1 : std::strtoll(head.c_str() + at + 15, nullptr, 10);
        // An empty body has to end here: Body counts down before it compares, so a 0 would become
        // -1 and the end would be missed.
        if (m_left == 0) return restart();
        m_state = State::Body;
        return false;
    }

    // Returns true so that callers can pass it on as "a reply ended here".
    bool restart() {
        m_state = State::Head;
        m_line.clear();
        return true;
    }

    State m_state = State::Head;
    std::string m_line;
    std::string m_head;
    std::int64_t m_left = 0;
};

// Reads a request head (up to the blank line); false when the peer left.
bool readHead(Poco::Net::StreamSocket& socket, const std::atomic<bool>& stop) {
    std::string head;
    char c = 0;
    while (!stop && head.find("\r\n\r\n") == std::string::npos) {
        // One byte at a time, so that nothing behind the blank line is consumed: those bytes
        // belong to the tunnel and are read by the relay loop.
        if (socket.receiveBytes(&c, 1) <= 0) return false;
        head += c;
    }
    return !stop;
}
}  // namespace

void BadRelay::serve(Poco::Net::StreamSocket client) {
    // Read once, so a connection keeps the mode it started with even if m_mode changes.
    const Mode mode = m_mode.load();
    try {
        client.setReceiveTimeout(Poco::Timespan(0, 200000));
        const bool proxy = mode == Mode::StallConnect || mode == Mode::ProxyTrickle;
        if (proxy) {
            // A zero timeout means no limit: the client may take its time over the head, and the
            // shutdown in close() ends the wait.
            client.setReceiveTimeout(Poco::Timespan());
            if (!readHead(client, m_stop)) return;
            if (mode == Mode::StallConnect) {
                char c;
                // The request stays unanswered. What the client sends is read and dropped just to
                // notice that it left or that close() shut the socket down.
                while (!m_stop) {
                    try {
                        if (client.receiveBytes(&c, 1) <= 0) return;
                    } catch (const Poco::TimeoutException&) {
                    }
                }
                return;
            }
            // Whatever host the client asked for, the tunnel leads to m_targetPort.
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            client.sendBytes(ok.data(), static_cast<int>(ok.size()));
            client.setReceiveTimeout(Poco::Timespan(0, 200000));
        }
        Poco::Net::StreamSocket target;
        target.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(m_targetPort)));
        target.setReceiveTimeout(Poco::Timespan(0, 50000));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Listed so that close() can shut down this side too.
            m_sockets.push_back(target);
        }
        const bool trickle = mode == Mode::TrickleReplies || mode == Mode::ProxyTrickle;
        const bool slowUplink = mode == Mode::SlowUplink;
        // A small buffer keeps the system from taking in much of an upload ahead of the relay, so
        // the client feels the limited rate.
        if (slowUplink) client.setReceiveBufferSize(32 * 1024);
        // SlowUplink: bytes passed so far, counted from the client's first.
        long long upPassed = 0;
        std::chrono::steady_clock::time_point upStart{};
        const bool stall = mode == Mode::StallReplies;
        // SlowDownlink: bytes passed back so far, counted from the first.
        const bool slowDownlink = mode == Mode::SlowDownlink;
        long long downPassed = 0;
        std::chrono::steady_clock::time_point downStart{};
        // StrayWhenAsked: the client is on the list strayNow writes to for
        // as long as it is relayed.
        struct StrayListing {
            BadRelay& relay;
            Poco::Net::StreamSocket socket;
            bool listed;
            StrayListing(BadRelay& r, const Poco::Net::StreamSocket& s, bool l) : relay(r), socket(s), listed(l) {
                if (!listed) return;
                std::lock_guard<std::mutex> lock(relay.m_mutex);
                relay.m_strayClients.push_back(socket);
            }
            // Runs on each way out of the loop, exceptions included, so strayNow() finds no client
            // whose relaying has ended.
            ~StrayListing() {
                if (!listed) return;
                std::lock_guard<std::mutex> lock(relay.m_mutex);
                auto& list = relay.m_strayClients;
                list.erase(std::remove(list.begin(), list.end(), socket), list.end());
            }
        } strayListing(*this, client, mode == Mode::StrayWhenAsked);
        ReplyEnds replyEnds;
        // Lets a stray leave at once instead of waiting for the reply before it to be
        // acknowledged.
        if (mode == Mode::StrayBehindReply) client.setNoDelay(true);
        std::string held;     // StrayBehindReply, late: the stray held back
        std::string pending;  // bytes from the target not yet passed on
        auto lastTrickle = std::chrono::steady_clock::now();
        char buffer[16384];
        while (!m_stop) {
            // Client to target, at once (SlowUplink: within the rate).
            int upBudget = static_cast<int>(sizeof buffer);
            // An unset upStart means nothing has passed yet, so the first read may fill the whole
            // buffer. The budget then stays at or below zero, and the client unread, until the
            // rate has caught up.
            if (slowUplink && upStart != std::chrono::steady_clock::time_point{}) {
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - upStart).count();
                // The rate is an average since the first bytes, so a pause saves up allowance. At
                // 10000 bytes a second, half a second in, 5000 + 1024 = 6024 bytes are allowed; if
                // 4000 have passed, 2024 more may be read.
                const long long allowed = static_cast<long long>(seconds * m_uplinkRate.load()) + 1024;
                upBudget = static_cast<int>(std::min<long long>(allowed - upPassed, sizeof buffer));
            }
            if (upBudget > 0 && client.poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ)) {
                const int n = client.receiveBytes(buffer, upBudget);
                if (n <= 0) return;
                if (slowUplink && upStart == std::chrono::steady_clock::time_point{})
                    upStart = std::chrono::steady_clock::now();
                upPassed += n;
                if (slowUplink) m_uplinkPassed += n;
                // A late stray goes out when the client next sends, before those bytes reach the
                // target, so it arrives ahead of the reply to them. It belongs to this connection
                // and is lost if that ends first.
                if (!held.empty()) {
                    client.sendBytes(held.data(), static_cast<int>(held.size()));
                    held.clear();
                    ++m_strays;
                }
                target.sendBytes(buffer, n);
            }
            // A slow downlink holds back what it cannot pass yet (the
            // target then waits, as on a real slow link).
            const bool readTarget = !slowDownlink || pending.size() < 64 * 1024;
            if (readTarget && target.poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ)) {
                const int n = target.receiveBytes(buffer, sizeof buffer);
                // If the target has closed but bytes are still queued, the loop goes on so that
                // they can be passed on.
                if (n <= 0 && pending.empty()) return;
                if (n > 0 && mode == Mode::StrayBehindReply) {
                    // Up to each reply's end, then the stray on its own.
                    std::size_t from = 0;
                    // If 300 bytes arrive and a matching reply ends at 120, the client gets bytes
                    // 0 to 119, then the stray, and the other 180 after the loop. A reply that
                    // does not match is passed on unchanged.
                    for (const auto& reply : replyEnds.feed(buffer, static_cast<std::size_t>(n))) {
                        const std::size_t end = reply.first;
                        client.sendBytes(buffer + from, static_cast<int>(end - from));
                        from = end;
                        std::string stray;
                        {
                            std::lock_guard<std::mutex> lock(m_mutex);
                            if (!m_strayArmed) continue;
                            if (reply.second.find(m_armedFor) == std::string::npos) continue;
                            // Disarmed under the same lock as the test, so that one connection
                            // alone takes the stray.
                            m_strayArmed = false;
                            stray.swap(m_armed);
                            if (m_strayLate) {
                                held.swap(stray);
                                continue;
                            }
                        }
                        client.sendBytes(stray.data(), static_cast<int>(stray.size()));
                        ++m_strays;
                    }
                    if (from < static_cast<std::size_t>(n))
                        client.sendBytes(buffer + from, static_cast<int>(static_cast<std::size_t>(n) - from));
                    continue;
                }
                if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
            }
            // A stalled reply is still read from the target and piles up in `pending`, so it is
            // the client that sees the silence.
            if (stall || pending.empty()) continue;
            if (slowDownlink) {
                const auto now = std::chrono::steady_clock::now();
                if (downStart == std::chrono::steady_clock::time_point{}) downStart = now;
                const double seconds = std::chrono::duration<double>(now - downStart).count();
                // With 5000 bytes pending and a rate of 2000 a second, the first pass sends 1024;
                // half a second later 1000 + 1024 - 1024 = 1000 more may go. At zero or less the
                // loop sleeps briefly instead of spinning.
                const long long allowed =
                    static_cast<long long>(seconds * m_downlinkRate.load()) + 1024 - downPassed;
                const int n = static_cast<int>(std::min<long long>(allowed, static_cast<long long>(pending.size())));
                if (n > 0) {
                    client.sendBytes(pending.data(), n);
                    pending.erase(0, static_cast<std::size_t>(n));
                    downPassed += n;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                continue;
            }
            if (!trickle) {
                client.sendBytes(pending.data(), static_cast<int>(pending.size()));
                pending.clear();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            // One byte for each interval at most: with 100 ms, a 20-byte reply takes at least 1.9
            // seconds from its first byte to its last.
            if (now - lastTrickle >= std::chrono::milliseconds(m_trickleMs)) {
                client.sendBytes(pending.data(), 1);
                pending.erase(0, 1);
                lastTrickle = now;
            }
        }
    } catch (const Poco::Exception&) {
        // The client or the target left.
    }
}

}  // namespace PxTest
