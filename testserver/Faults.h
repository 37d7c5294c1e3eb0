// Fault injection: a test arms faults per request path (the target without
// its query, e.g. "/core/loginguest"; "*" matches every path outside the
// control interface). Each armed fault lets `skip` matching requests pass, then
// applies to the next `count` ones (-1: every one until cleared); faults of one
// path are consulted in the order they were armed, so a test can script a
// sequence (first request stalls, second is cut, ...).
//
// Kinds:
//   reply    answer with `status` (default 200), `body` and `contenttype`
//            instead of the real handler; `header` lines ("Name: value") are
//            added. "status" and "body" are aliases of "reply".
//   delay    wait `ms` milliseconds, then answer normally.
//   stall    read the request body, then answer nothing until the client
//            closes the connection (or the server stops).
//   drop     close the connection right after the request head, no answer.
//   dropbody read `bytes` of the request body (default: half of its announced
//            length), then close the connection without an answer.
//   cut      answer normally but close the connection after `bytes` bytes of
//            the reply body (default: half of it); the announced length stays.
//   cutclose like cut, but the reply announces no length: its body is meant
//            to end when the connection closes.
//   cutchunked like cut, but the body is sent chunked as one chunk whose
//            announced size is the whole body; the connection closes inside it.
//   trickle  answer `status` with `body` (announced by Content-Length), the
//            whole reply, head included, `bytes` bytes (default 1) every `ms`
//            milliseconds (default 200; 0: at once), until done or the client
//            closes the connection; `header` lines go along, a
//            Transfer-Encoding among them replacing the Content-Length. The
//            first `fast` bytes of the reply (default 0) go at once.
//   trail    answer normally, then write `body` unasked onto the connection
//            right behind the reply (in the same segment where the transport
//            allows) and keep the connection for the next request: a second
//            whole reply or stray bytes that no request asked for.
//   trailapart like trail, but the reply leaves first and `body` follows in
//            a write of its own; the request's record then notes "trail sent"
//            once the client's side acknowledged those bytes.
//   (any)    with `where` "NAME=VALUE" the fault applies only to requests
//            whose query or form body holds field NAME with that value (the
//            form body is then read before the fault or the call sees it).
//   flood    answer `status` with a chunked body: `body` once, then `repeat`
//            over and over for `bytes` bytes (-1: until the client closes the
//            connection); gzip-compressed (Content-Encoding: gzip) when
//            `gzip` is 1, so a small reply inflates to any size.
//
// Lock order: FaultTable::m_mutex is a leaf lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testserver/Wire.h"

namespace PxServer {

struct Fault {
    std::string path;
    std::string method;          // empty: any method
    std::string kind;
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::string> headers;  // "Name: value"
    std::int64_t ms = 0;
    std::int64_t bytes = -1;     // -1: half
    std::int64_t skip = 0;
    std::int64_t count = -1;     // -1: unlimited
    std::string repeat = "x";    // flood: the repeated text
    bool gzip = false;           // flood: compress the body
    std::int64_t fast = 0;       // trickle: bytes sent at once first
    std::string where;           // "NAME=VALUE": only requests with that field (empty: all)

    // Builds a fault from control-interface fields; false with `error` set
    // when the fields do not make one.
    static bool fromForm(const Form& form, Fault& out, std::string& error);
    std::string toLine() const;
};

class FaultTable {
public:
    void add(const Fault& f);
    void clear(const std::string& path);  // empty: all
    // The fault that applies to this request, consuming one use of it;
    // `fields` are the request's query and form fields (null: none known).
    std::optional<Fault> take(const std::string& path, const std::string& method, const Form* fields = nullptr);
    // Whether a fault armed for this path asks for a field value (`where`).
    bool needsFields(const std::string& path) const;
    std::vector<Fault> list() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;  // guarded by m_mutex
};

}  // namespace PxServer
