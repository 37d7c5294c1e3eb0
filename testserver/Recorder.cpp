/*
 * Keeps a bounded, numbered history of requests in memory and renders single records as text.
 * Opening a request stores a shared record and hands the same object back, so what a handler later
 * changes through update shows up in the next snapshot. One mutex covers both the list and the
 * contents of the stored records. Snapshots are copies, so a caller can format them with toLine
 * after the lock is released.
 */
#include "testserver/Recorder.h"

#include "testserver/Wire.h"

namespace PxServer {

std::shared_ptr<RecordedRequest> Recorder::open(RecordedRequest head) {
    auto rec = std::make_shared<RecordedRequest>(std::move(head));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Numbering under the same lock as the push keeps the deque sorted by seq, so dropping from
    // the front removes the oldest record. A dropped record lives on while its handler still holds
    // the pointer.
    rec->seq = m_nextSeq++;
    m_records.push_back(rec);
    while (m_records.size() > MAX_RECORDS) m_records.pop_front();
    return rec;
}

std::vector<RecordedRequest> Recorder::snapshot(const std::string& path, std::uint64_t since) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : m_records) {
        // The comparison is strict: a caller that passes the last seq it saw gets newer records
        // only. Numbers start at 1, so 0 leaves nothing out.
        if (r->seq <= since) continue;
        if (!path.empty() && r->path != path) continue;
        out.push_back(*r);
    }
    return out;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_nextSeq is not reset, so a since value taken before the clear still separates old from
    // new.
    m_records.clear();
}

std::string Recorder::toLine(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"seq", std::to_string(r.seq)},
        {"listener", r.listener},
        {"remote", r.remote},
        {"method", r.method},
        {"target", r.target},
        {"path", r.path},
        {"version", r.version},
        {"status", std::to_string(r.status)},
        {"fault", r.fault},
        {"clientcert", r.clientCert},
        {"servername", r.serverName},
        {"note", r.note},
        {"bodylength", std::to_string(r.bodyLength)},
    };
    // One field per header, all with the same name, so repeated headers and their arrival order
    // survive.
    for (const auto& h : r.headers) f.emplace_back("header", h.first + ": " + h.second);
    f.emplace_back("body", r.body);
    return formLine(f);
}

}  // namespace PxServer
