// One request and its reply, as every handler sees it: the decoded query, the
// request body read through a counting tee (the recorder keeps its first bytes
// and its length), and the ways of answering: a whole reply, a streamed file
// range, a dropped connection or a stall. An armed "cut" fault is carried here,
// so every reply path honours it without the handlers knowing.
//
// Every reply closes the connection afterwards ("Connection: close"): the
// client opens a new connection per call anyway, and a reply that did not read
// the whole request body must never leave the rest to be taken for the next
// request.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "testserver/Recorder.h"
#include "testserver/Wire.h"

namespace PxServer {

// Set when the server is stopping: stalls and delays end early.
extern std::atomic<bool> g_stopping;

// Reads the request body through, counting bytes and keeping the first ones.
class TeeBuf : public std::streambuf {
public:
    TeeBuf(std::istream& in, std::size_t keep);
    std::uint64_t total() const { return m_total; }
    const std::string& kept() const { return m_kept; }

protected:
    int_type underflow() override;

private:
    std::istream& m_in;
    std::size_t m_keep;
    std::vector<char> m_buf;
    std::string m_kept;
    std::uint64_t m_total = 0;
};

class Exchange {
public:
    Exchange(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, Recorder& recorder,
             std::shared_ptr<RecordedRequest> rec);
    ~Exchange();

    Poco::Net::HTTPServerRequest& request;
    Poco::Net::HTTPServerResponse& response;

    const std::string& method() const { return m_method; }
    const std::string& path() const { return m_path; }  // target without query, not decoded
    const Form& query() const { return m_query; }
    std::string header(const std::string& name) const;
    // The value of a request cookie, empty when absent.
    std::string cookie(const std::string& name) const;
    std::string listener() const { return m_rec ? m_rec->listener : std::string(); }
    // "http" or "https": the scheme the request came in on.
    std::string scheme() const;
    // "127.0.0.1:port" of the listener the request came in on.
    std::string hostPort() const;

    // The request body stream (reading it feeds the recorder).
    std::istream& body() { return m_bodyStream; }
    // Bytes of body read so far.
    std::uint64_t bodyRead() const { return m_tee.total(); }
    // The announced body length, -1 when not announced.
    std::int64_t contentLength() const;
    // Reads the whole body as a form (with the query fields first is NOT
    // implied: the body alone). False after answering 413 when the body is
    // larger than `cap`.
    // A form read once (a fault that looked at it) is handed out again.
    bool readFormBody(Form& into, std::size_t cap = 1024 * 1024);
    // Reads up to `cap` bytes of body; sets `tooLarge` when more was left.
    std::string readBody(std::size_t cap, bool& tooLarge);
    // Reads and drops the rest of the body, at most `cap` bytes.
    void drainBody(std::uint64_t cap = 64ull * 1024 * 1024);
    // Reads exactly `n` bytes of body (fewer when it ends).
    void readBodyBytes(std::uint64_t n);

    // How a cut reply frames its body: with its whole length announced, with
    // no length (ended by closing the connection), or as one chunk.
    enum class Framing { Length, Close, Chunked };
    // Arms the cut of the reply body after `bytes` bytes (-1: half).
    void armCut(std::int64_t bytes, Framing framing = Framing::Length) {
        m_cut = true;
        m_cutBytes = bytes;
        m_framing = framing;
    }

    // Writes `bytes` unasked onto the connection right behind the reply
    // (held back with the reply so that both leave together; `apart`: in a
    // write of its own once the reply left), which stays open for the next
    // request.
    void armTrail(const std::string& bytes, bool apart);

    // Answers with a whole body.
    void reply(int status, const std::string& contentType, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
    void replyXml(const std::string& xml, int status = 200) { reply(status, "text/xml; charset=utf-8", xml); }
    void replyText(int status, const std::string& text) { reply(status, "text/plain; charset=utf-8", text); }
    // Streams `length` bytes of a file from `offset`.
    void replyFile(int status, const std::string& file, std::uint64_t offset, std::uint64_t length,
                   const std::vector<std::pair<std::string, std::string>>& headers);
    // Writes a whole reply (status line, headers, body) straight to the
    // connection, `step` bytes every `ms` milliseconds, until done or the client
    // goes away.
    // A "Transfer-Encoding" among `headers` replaces the Content-Length, and
    // the body goes exactly as given (raw chunk framing). The first `fast`
    // bytes go at once.
    void replyTrickle(int status, const std::string& contentType, const std::string& body, std::int64_t ms,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}, std::int64_t step = 1,
                      std::int64_t fast = 0);
    // A chunked body: `head`, then `repeat` again and again for `bytes` bytes
    // (-1: until the client goes away), gzip-compressed when asked.
    void replyFlood(int status, const std::string& contentType, const std::string& head, const std::string& repeat,
                    std::int64_t bytes, bool gzip);
    bool replied() const { return m_replied; }
    // Closes the connection after the reply even where HTTP/1.1 would keep it.
    void setCloseAfterReply(bool close) { m_closeAfterReply = close; }

    // Closes the connection without (further) answer. `reset` discards unsent
    // data and resets the connection instead of a graceful close.
    void dropConnection(bool reset);
    // Waits until the client closes the connection (or the server stops, or
    // `maxSeconds` pass). The body should have been read first.
    void stallUntilClosed(int maxSeconds = 600);
    // Sleeps, ending early when the server stops.
    static void sleepMs(std::int64_t ms);

    void noteFault(const std::string& kind);
    // Stores the body bytes read so far in the record.
    void commitBody();

private:
    void writeBody(std::ostream& out, const char* data, std::size_t size);
    // Sets the length header of a body of `size` bytes by the armed framing.
    void announceLength(std::uint64_t size);
    // The chunk head of a chunked cut reply (nothing otherwise).
    void beginBody(std::ostream& out, std::uint64_t size);
    // Where the body of a reply whose head went out by `sent` is written: a
    // chunked cut reply frames its body by hand, so it goes to the
    // connection as it stands (the library would frame it once more).
    std::ostream& bodyOut(std::ostream& sent);
    // Sends the armed trail behind the reply just written.
    void sendTrail();
    // Whether the connection may carry another request after this reply: the
    // client and the server's switch allow it, and the request body was read
    // to its end (unread body bytes would be taken for the next request).
    bool mayKeepAlive();

    Recorder& m_recorder;
    std::shared_ptr<RecordedRequest> m_rec;
    std::string m_method;
    std::string m_path;
    Form m_query;
    bool m_formRead = false;
    Form m_form;  // the form body, once read
    TeeBuf m_tee;
    std::istream m_bodyStream;
    bool m_cut = false;
    std::int64_t m_cutBytes = -1;
    Framing m_framing = Framing::Length;
    std::unique_ptr<std::ostream> m_rawBody;  // bodyOut's stream, when it made one
    bool m_replied = false;
    bool m_dropped = false;
    bool m_closeAfterReply = false;
    std::string m_trail;
    bool m_trailArmed = false;
    bool m_trailApart = false;
};

}  // namespace PxServer
