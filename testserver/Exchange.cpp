/*
 * Reads one request's body and sends its one reply, with the means to spoil that reply on purpose.
 * Body bytes pass through TeeBuf, which counts them and keeps a capped copy; commitBody() puts
 * both into the shared record after a read and once more on destruction. Cuts and trails are armed
 * beforehand and take effect inside reply() and replyFile(), while the trickle and flood replies
 * do their own sending and end the connection. m_replied lets only the first reply through, and
 * m_dropped does the same for closing. The stall, sleep, trickle and flood loops watch g_stopping
 * so that they can end early.
 */
#include "testserver/Exchange.h"

#include <cstdio>

#include <Poco/DeflatingStream.h>
#include <Poco/String.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace PxServer {

// Atomic because connection threads poll it while another thread may set it. A new loop that can
// run for long should test it too.
std::atomic<bool> g_stopping{false};

static constexpr std::size_t TEE_BLOCK = 64 * 1024;

// No get area is set here, so the first read goes straight to underflow().
TeeBuf::TeeBuf(std::istream& in, std::size_t keep) : m_in(in), m_keep(keep), m_buf(TEE_BLOCK) {}

// Refills the buffer from the request stream and returns its first character without consuming it,
// as the streambuf contract asks. Counting and copying happen here, so the totals cover what was
// fetched from the client, even if the reader has not taken all of it yet.
TeeBuf::int_type TeeBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!m_in.good()) return traits_type::eof();
    // One read at a time, so a partial read never waits for bytes the client
    // has not sent.
    std::streamsize n = 0;
    try {
        // This one-byte read may block until the client sends something. What in_avail() then
        // reports is already buffered, so the second read takes it without waiting. It goes in
        // behind the first byte, hence the limit of m_buf.size() - 1.
        m_in.read(m_buf.data(), 1);
        n = m_in.gcount();
        if (n == 1) {
            std::streamsize more = m_in.rdbuf()->in_avail();
            if (more > 0) {
                more = std::min<std::streamsize>(more, static_cast<std::streamsize>(m_buf.size() - 1));
                m_in.read(m_buf.data() + 1, more);
                n += m_in.gcount();
            }
        }
    } catch (...) {
        // If the second read throws, n is still 1 and the byte already fetched is delivered; if
        // the first one throws, n is 0 and the stream ends.
        n = std::max<std::streamsize>(n, 0);
    }
    if (n <= 0) return traits_type::eof();
    m_total += static_cast<std::uint64_t>(n);
    // The copy stops at m_keep while the total goes on. With m_keep 10, 8 bytes kept and 5 new
    // ones, 2 are appended and the total becomes 13.
    if (m_kept.size() < m_keep) {
        std::size_t take = std::min<std::size_t>(m_keep - m_kept.size(), static_cast<std::size_t>(n));
        m_kept.append(m_buf.data(), take);
    }
    setg(m_buf.data(), m_buf.data(), m_buf.data() + n);
    return traits_type::to_int_type(*gptr());
}

Exchange::Exchange(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, Recorder& recorder,
                   std::shared_ptr<RecordedRequest> rec)
    : request(req),
      response(resp),
      m_recorder(recorder),
      m_rec(std::move(rec)),
      m_tee(req.stream(), Recorder::BODY_CAP),
      m_bodyStream(&m_tee) {
    m_method = req.getMethod();
    const std::string& target = req.getURI();
    // "/a?b=1" gives the path "/a" and the query text "b=1". Without a question mark q is npos, so
    // substr() takes the whole target and m_query stays as it was.
    std::size_t q = target.find('?');
    m_path = target.substr(0, q);
    if (q != std::string::npos) parseForm(target.substr(q + 1), m_query);
}

// Covers a body that was read directly from the stream, without one of the read methods below that
// commit by themselves.
Exchange::~Exchange() { commitBody(); }

// Overwrites the record's body and length with the tee's running state rather than adding to them,
// so it may be called after every partial read.
void Exchange::commitBody() {
    if (!m_rec) return;
    m_recorder.update(m_rec, [&](RecordedRequest& r) {
        r.body = m_tee.kept();
        r.bodyLength = m_tee.total();
    });
}

std::string Exchange::header(const std::string& name) const { return request.get(name, std::string()); }

// A cookie header that cannot be parsed counts as no cookie at all.
std::string Exchange::cookie(const std::string& name) const {
    Poco::Net::NameValueCollection cookies;
    try {
        request.getCookies(cookies);
    } catch (...) {
        return std::string();
    }
    return cookies.get(name, std::string());
}

// Derived from the listener's name, not from the socket: a name that does not begin with "https"
// gives "http".
std::string Exchange::scheme() const {
    std::string l = listener();
    return l.rfind("https", 0) == 0 ? "https" : "http";
}

std::string Exchange::hostPort() const {
    try {
        return request.serverAddress().toString();
    } catch (...) {
        return std::string();
    }
}

// Returns -1 for a missing header, which keeps "no length announced" apart from an announced
// length of 0.
std::int64_t Exchange::contentLength() const {
    if (!request.hasContentLength()) return -1;
    return static_cast<std::int64_t>(request.getContentLength64());
}

// Returns at most cap bytes; a body of exactly cap bytes is not too large. What lies beyond the
// cap is partly consumed and partly still on the stream, so a caller that wants to answer has to
// drain it.
std::string Exchange::readBody(std::size_t cap, bool& tooLarge) {
    tooLarge = false;
    std::string out;
    std::vector<char> buf(TEE_BLOCK);
    while (m_bodyStream.good()) {
        m_bodyStream.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = m_bodyStream.gcount();
        if (n <= 0) break;
        if (out.size() + static_cast<std::size_t>(n) > cap) {
            tooLarge = true;
            // Keeps the part that still fits. With a cap of 100000 and reads of 65536 and 40000
            // bytes, the second one adds only 34464.
            out.append(buf.data(), cap - out.size());
            break;
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    commitBody();
    return out;
}

// Appends the form's fields to those already in `into`, so query and body fields can share one
// Form. On false the 413 reply has been sent and the caller must not answer again.
bool Exchange::readFormBody(Form& into, std::size_t cap) {
    // The stream can be consumed only once, so later calls get the parsed fields from m_form. This
    // is what lets the dispatcher look at the fields before the call itself reads them.
    if (m_formRead) {
        into.fields.insert(into.fields.end(), m_form.fields.begin(), m_form.fields.end());
        return true;
    }
    bool tooLarge = false;
    std::string text = readBody(cap, tooLarge);
    if (tooLarge) {
        // Read (and drop) a bounded rest of the body first: answering while the
        // client is still sending makes it see a reset instead of the 413.
        drainBody(16u * 1024 * 1024);
        replyXml(commandXml("0", "Request body too large"), 413);
        return false;
    }
    parseForm(text, m_form);
    m_formRead = true;
    into.fields.insert(into.fields.end(), m_form.fields.begin(), m_form.fields.end());
    return true;
}

// The cap is tested before each block, so the last block may carry the count past it. Reading
// until the stream reports its end also sets the eof state that mayKeepAlive() needs for chunked
// requests.
void Exchange::drainBody(std::uint64_t cap) {
    std::vector<char> buf(TEE_BLOCK);
    std::uint64_t read = 0;
    while (m_bodyStream.good() && read < cap) {
        m_bodyStream.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = m_bodyStream.gcount();
        if (n <= 0) break;
        read += static_cast<std::uint64_t>(n);
    }
    commitBody();
}

// Stops after n bytes or at the end of the body, whichever comes first. The record may show a
// little more than n, because TeeBuf counts what it buffered.
void Exchange::readBodyBytes(std::uint64_t n) {
    std::vector<char> buf(TEE_BLOCK);
    while (n > 0 && m_bodyStream.good()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
        m_bodyStream.read(buf.data(), static_cast<std::streamsize>(want));
        std::streamsize got = m_bodyStream.gcount();
        if (got <= 0) break;
        n -= static_cast<std::uint64_t>(got);
    }
    commitBody();
}

// Announces the full size even when a cut is armed: with a Content-Length the client can only
// notice the cut because fewer bytes arrive than promised. Must run before response.send() writes
// the head.
void Exchange::announceLength(std::uint64_t size) {
    if (!m_cut || m_framing == Framing::Length) {
        response.setContentLength64(static_cast<Poco::Int64>(size));
        return;
    }
    // No length: the plain stream then ends the body by closing. The chunked
    // framing is written by hand so that the cut falls inside a chunk.
    response.setContentLength(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
    if (m_framing == Framing::Chunked) response.set("Transfer-Encoding", "chunked");
}

// Writes the size line of one chunk that covers the whole body, for example "3e8" for 1000 bytes.
// No closing chunk is written, so even a cut past the end leaves the chunked body unfinished.
void Exchange::beginBody(std::ostream& out, std::uint64_t size) {
    if (!m_cut || m_framing != Framing::Chunked) return;
    char head[32];
    std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(size));
    out << head;
}

// Call this only after response.send(), otherwise the hand-written chunk would go out ahead of the
// head. The raw stream belongs to m_rawBody, so the returned reference is good until that is
// replaced or the Exchange ends.
std::ostream& Exchange::bodyOut(std::ostream& sent) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!m_cut || m_framing != Framing::Chunked || !impl) return sent;
    // The head is on the wire once the library handed out its body stream.
    m_rawBody = std::make_unique<Poco::Net::SocketOutputStream>(impl->socket());
    return *m_rawBody;
}

void Exchange::writeBody(std::ostream& sent, const char* data, std::size_t size) {
    std::ostream& out = bodyOut(sent);
    beginBody(out, size);
    std::size_t limit = size;
    // For a body of 1000 bytes, a cut of -1 sends 500, 200 sends 200, and 5000 is held to 1000.
    // The connection is dropped in all three cases.
    if (m_cut) limit = m_cutBytes < 0 ? size / 2 : std::min<std::size_t>(size, static_cast<std::size_t>(m_cutBytes));
    out.write(data, static_cast<std::streamsize>(limit));
    out.flush();
    if (m_cut) dropConnection(false);
    sendTrail();
}

namespace {
// Whether the connection on `fd` may still have its bytes acknowledged (one
// the peer reset never will).
bool stillOpen(int fd) {
    // A failing getsockopt() counts as closed, so that awaitAcknowledged() does not go on waiting
    // for a dead socket.
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_CLOSE;
}

// Waits until the peer acknowledged every byte written on `fd` (it holds
// them, read or not), the connection ended, or `bound` passed.
void awaitAcknowledged(int fd, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int unacked = 0;
    // SIOCOUTQ reports the bytes still in the send queue, including those sent but not
    // acknowledged; 0 means that the peer's TCP has all of them. The steady clock keeps the bound
    // unaffected by changes of the system time.
    while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 && stillOpen(fd) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Holds back (true) or lets go the connection's outgoing segments.
void cork(Poco::Net::HTTPServerRequest& request, bool on) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl) return;
    const int value = on ? 1 : 0;
    ::setsockopt(impl->socket().impl()->sockfd(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}
}  // namespace

// Has to be called before the reply is sent, since corking cannot hold back segments that have
// already left. The trail goes out through sendTrail() at the end of reply() or replyFile().
void Exchange::armTrail(const std::string& bytes, bool apart) {
    m_trail = bytes;
    m_trailArmed = true;
    m_trailApart = apart;
    // The reply and the trail leave as one segment: the client finds the
    // trail in the same read as the reply's end. Apart, the reply leaves
    // first and the trail follows in a write of its own.
    if (!apart) cork(request, true);
}

void Exchange::sendTrail() {
    if (!m_trailArmed) return;
    // Cleared first, so a trail is sent at most once. After a dropped connection nothing is sent,
    // but the cork is still released below.
    m_trailArmed = false;
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    try {
        if (impl && !m_dropped) {
            Poco::Net::StreamSocket& s = impl->socket();
            std::size_t sent = 0;
            while (sent < m_trail.size()) {
                // sendBytes() may take only part of the data, hence the loop. MSG_NOSIGNAL asks
                // for an error instead of a SIGPIPE when the peer is gone.
                const int n =
                    s.sendBytes(m_trail.data() + sent, static_cast<int>(m_trail.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            // Tests wait for this before their next call: by then the
            // bytes are on the client's side.
            if (m_trailApart && sent == m_trail.size() && m_rec) {
                awaitAcknowledged(s.impl()->sockfd(), std::chrono::seconds(10));
                m_recorder.update(m_rec, [&](RecordedRequest& r) { r.note = "trail sent"; });
            }
        }
    } catch (...) {
    }
    // Stands outside the try block so that a failed send cannot leave the connection corked, with
    // the end of the reply held back.
    if (!m_trailApart) cork(request, false);
}

// The connection may be reused only when the request body was fully read; leftover bytes would be
// parsed as the next request. A chunked body must have reached its end. Otherwise the count
// decides: 300 bytes read of an announced 500 means close, while a length of 0 or none leaves
// nothing to wait for.
bool Exchange::mayKeepAlive() {
    if (m_closeAfterReply || !response.getKeepAlive()) return false;
    if (request.getChunkedTransferEncoding()) return m_bodyStream.eof();
    const std::int64_t length = contentLength();
    return length <= 0 || m_tee.total() >= static_cast<std::uint64_t>(length);
}

void Exchange::reply(int status, const std::string& contentType, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    if (m_replied) return;
    m_replied = true;
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    // Decided before send(), because the answer goes into the head. An armed cut rules out reuse,
    // as writeBody() closes the connection.
    response.setKeepAlive(mayKeepAlive() && !m_cut);
    if (!contentType.empty()) response.setContentType(contentType);
    for (const auto& h : headers) response.add(h.first, h.second);
    announceLength(body.size());
    // Stored before anything is sent, so a client that has seen the reply finds its status already
    // in the record.
    if (m_rec) m_recorder.update(m_rec, [&](RecordedRequest& r) { r.status = status; });
    std::ostream& out = response.send();
    writeBody(out, body.data(), body.size());
}

void Exchange::replyFile(int status, const std::string& file, std::uint64_t offset, std::uint64_t length,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    if (m_replied) return;
    // Opened before m_replied is set, so the 500 answer can still go out when the file cannot be
    // read.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        replyXml(commandXml("0", "File not readable"), 500);
        return;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    m_replied = true;
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setKeepAlive(mayKeepAlive() && !m_cut);
    response.setContentType("application/octet-stream");
    for (const auto& h : headers) response.add(h.first, h.second);
    announceLength(length);
    if (m_rec) m_recorder.update(m_rec, [&](RecordedRequest& r) { r.status = status; });
    std::ostream& out = bodyOut(response.send());
    beginBody(out, length);
    std::uint64_t limit = length;
    if (m_cut) limit = m_cutBytes < 0 ? length / 2 : std::min<std::uint64_t>(length, static_cast<std::uint64_t>(m_cutBytes));
    std::vector<char> buf(256 * 1024);
    // Counts down from the cut limit, not from the announced length, so what remains after the
    // loop means that the file or the output gave out early.
    std::uint64_t left = limit;
    while (left > 0 && in && out) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        in.read(buf.data(), static_cast<std::streamsize>(want));
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        out.write(buf.data(), got);
        left -= static_cast<std::uint64_t>(got);
    }
    out.flush();
    // A file that shrank while it was sent leaves the reply short: close the
    // connection so the client sees the short body as a failure.
    if (m_cut || left > 0) dropConnection(false);
    sendTrail();
}

// Builds head and body as one text and writes it to the socket itself, past the response object,
// so that the head is slowed down along with the body. Reuse is ruled out, and the connection is
// closed at the end.
void Exchange::replyTrickle(int status, const std::string& contentType, const std::string& body, std::int64_t ms,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t step,
                            std::int64_t fast) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl || m_replied) return;
    m_replied = true;
    response.setKeepAlive(false);
    if (m_rec) m_recorder.update(m_rec, [&](RecordedRequest& r) { r.status = status; });
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                       Poco::Net::HTTPResponse::getReasonForStatus(
                           static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status)) +
                       "\r\nContent-Type: " + contentType + "\r\n";
    bool framed = false;
    for (const auto& h : headers) {
        text += h.first + ": " + h.second + "\r\n";
        if (Poco::icompare(h.first, "Transfer-Encoding") == 0) framed = true;
    }
    // A Transfer-Encoding among the given headers suppresses the length; the body must then
    // already carry its own framing.
    if (!framed) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    try {
        Poco::Net::StreamSocket& s = impl->socket();
        if (ms <= 0) {
            std::size_t sent = 0;
            while (sent < text.size()) {
                const int n = s.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        } else {
            // The first `fast` bytes go out at once, the rest in steps with a pause after each. A
            // text of 100 bytes with fast 40 and step 25 leaves as 40, 25, 25 and 10. A step of 0
            // or less means single bytes, and a negative fast means none.
            const std::size_t each = step > 0 ? static_cast<std::size_t>(step) : 1;
            std::size_t at = 0;
            const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(fast, 0)),
                                                            text.size());
            while (at < first) {
                const int n = s.sendBytes(text.data() + at, static_cast<int>(first - at), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            for (; at < text.size() && !g_stopping; at += each) {
                const int n = static_cast<int>(std::min(each, text.size() - at));
                // A short send ends the trickle, because `at` moves on by a full step and would
                // skip the unsent bytes.
                if (s.sendBytes(text.data() + at, n, MSG_NOSIGNAL) != n) break;
                sleepMs(ms);
            }
        }
    } catch (...) {
        // The client went away: the trickle ends.
    }
    dropConnection(false);
}

// Sends head once and then the repeated text until `bytes` of it are written. The count leaves out
// head and is taken before compression; a negative value goes on until the client leaves or
// g_stopping is set.
void Exchange::replyFlood(int status, const std::string& contentType, const std::string& head,
                          const std::string& repeat, std::int64_t bytes, bool gzip) {
    if (m_replied) return;
    m_replied = true;
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setKeepAlive(false);
    response.setContentType(contentType);
    response.setChunkedTransferEncoding(true);
    if (gzip) response.set("Content-Encoding", "gzip");
    if (m_rec) m_recorder.update(m_rec, [&](RecordedRequest& r) { r.status = status; });
    try {
        std::ostream& raw = response.send();
        std::unique_ptr<Poco::DeflatingOutputStream> zipped;
        if (gzip) zipped.reset(new Poco::DeflatingOutputStream(raw, Poco::DeflatingStreamBuf::STREAM_GZIP));
        std::ostream& out = zipped ? static_cast<std::ostream&>(*zipped) : raw;
        out << head;
        std::string block;
        while (block.size() < 64 * 1024) block += repeat;
        std::int64_t left = bytes;
        while (!g_stopping && out.good() && raw.good() && (bytes < 0 || left > 0)) {
            // With 100000 bytes wanted and a block of 65536, the writes are 65536 and 34464, so
            // the last one may end in the middle of a repeat.
            const std::size_t n =
                bytes < 0 ? block.size() : static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= static_cast<std::int64_t>(n);
        }
        // Closing finishes the gzip data and pushes it into raw, so it has to come before raw is
        // flushed.
        if (zipped) zipped->close();
        raw.flush();
    } catch (...) {
        // The client went away: the flood ends.
    }
    dropConnection(false);
}

// Ends the connection once; later calls return early. Setting m_replied also turns any later
// reply() into a no-op, so this is final even if nothing has been answered.
void Exchange::dropConnection(bool reset) {
    m_replied = true;
    if (m_dropped) return;
    m_dropped = true;
    response.setKeepAlive(false);
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl) return;
    try {
        Poco::Net::StreamSocket& s = impl->socket();
        if (reset) {
            // Lingering with a zero timeout makes the close abort the connection instead of
            // finishing it in order.
            s.setLinger(true, 0);
        } else {
            // Has a try block of its own so that the raw shutdown below still runs when the TLS
            // goodbye throws.
            try {
                s.shutdown();  // TLS: close_notify first; plain: FIN
            } catch (...) {
            }
        }
        ::shutdown(s.impl()->sockfd(), SHUT_RDWR);
    } catch (...) {
    }
}

// Sends nothing and discards what arrives until the client closes, maxSeconds pass or g_stopping
// is set.
void Exchange::stallUntilClosed(int maxSeconds) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl) return;
    m_replied = true;
    response.setKeepAlive(false);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    char buf[4096];
    try {
        Poco::Net::StreamSocket& s = impl->socket();
        while (!g_stopping && std::chrono::steady_clock::now() < until) {
            // The poll lasts at most 100 ms, which bounds how late the loop notices the deadline
            // or a stop. Bytes received here bypass m_tee and so do not reach the record.
            if (s.poll(Poco::Timespan(0, 100 * 1000), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
                int n = s.receiveBytes(buf, sizeof buf);
                if (n <= 0) break;
            }
        }
    } catch (...) {
    }
    dropConnection(false);
}

// Sleeps in slices of at most 50 ms so that a stop is noticed soon: 120 ms become about 50, 50 and
// 20. Zero or a negative value returns at once.
void Exchange::sleepMs(std::int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stopping && std::chrono::steady_clock::now() < until) {
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

void Exchange::noteFault(const std::string& kind) {
    if (m_rec) m_recorder.update(m_rec, [&](RecordedRequest& r) { r.fault = kind; });
}

}  // namespace PxServer
