// The request recorder: every request that reaches a listener (the control
// interface excepted) is recorded with its method, target, headers and body so
// that tests can check the exact wire form a client sent. A record is opened
// when the request head arrives and completed as its body is read and its reply
// sent, so a stalled request is visible while it stalls.
//
// Bounds: a body keeps its first `BODY_CAP` bytes plus the total length; the
// recorder keeps the newest `MAX_RECORDS` requests.
//
// Lock order: Recorder::m_mutex is a leaf lock (nothing else is taken under it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace PxServer {

struct RecordedRequest {
    std::uint64_t seq = 0;
    std::string listener;   // "http", "https", "http2", "https2", "proxy"
    std::string remote;     // client address
    std::string method;
    std::string target;     // request target as received
    std::string path;       // target without the query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // arrival order
    std::string body;             // first BODY_CAP bytes
    std::uint64_t bodyLength = 0; // bytes the server read of the body
    std::string clientCert;       // subject of a TLS client certificate
    std::string serverName;       // TLS server name indication ("": none)
    std::string fault;            // kind of injected fault applied, if any
    int status = 0;               // status of the reply sent (0: none)
    std::string note;             // free text (proxy: where it forwarded)
};

class Recorder {
public:
    static constexpr std::size_t BODY_CAP = 64 * 1024;
    static constexpr std::size_t MAX_RECORDS = 20000;

    std::shared_ptr<RecordedRequest> open(RecordedRequest head);
    // Runs `fn` on the record under the recorder's lock.
    template <class Fn>
    void update(const std::shared_ptr<RecordedRequest>& rec, Fn fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn(*rec);
    }
    // Copies of the records whose path equals `path` (all when empty) and
    // whose sequence number is greater than `since`.
    std::vector<RecordedRequest> snapshot(const std::string& path, std::uint64_t since) const;
    void clear();

    // The control interface's line form of one record.
    static std::string toLine(const RecordedRequest& r);

private:
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<RecordedRequest>> m_records;  // guarded by m_mutex
    std::uint64_t m_nextSeq = 1;                             // guarded by m_mutex
};

}  // namespace PxServer
