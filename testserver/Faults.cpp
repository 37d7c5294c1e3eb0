/*
 * Turns control-interface fields into armed faults and hands them out to requests one use at a
 * time. fromForm builds and checks a fault, add queues it, and take picks the first one that fits
 * a request, counting skip and count down in the table itself. toLine writes a fault out under the
 * field names that fromForm reads. Each table method holds the mutex while it works on the list,
 * and callers get copies, so clearing the table does not disturb a request that already took its
 * fault.
 */
#include "testserver/Faults.h"

#include <algorithm>

namespace PxServer {

// Fills a local fault and copies it to `out` only at the end, so a refused form leaves `out` as it
// was.
bool Fault::fromForm(const Form& form, Fault& out, std::string& error) {
    Fault f;
    f.path = form.get("path");
    // Command constants may carry their query ("/core/getsystemstatus?nousage=0").
    std::size_t q = f.path.find('?');
    if (q != std::string::npos) f.path.erase(q);
    f.method = form.get("method");
    f.kind = form.get("kind");
    // Mapped before the check, since the list of kinds holds "reply" but neither alias.
    if (f.kind == "status" || f.kind == "body") f.kind = "reply";
    static const char* kinds[] = {"reply", "delay", "stall", "drop", "dropbody", "cut", "cutclose", "cutchunked",
                                  "trickle", "flood", "trail", "trailapart"};
    if (std::find(std::begin(kinds), std::end(kinds), f.kind) == std::end(kinds)) {
        error = "unknown fault kind '" + f.kind + "'";
        return false;
    }
    if (f.path.empty()) {
        error = "fault needs a path";
        return false;
    }
    f.status = static_cast<int>(toInt(form.get("status"), 200));
    if (f.status < 100 || f.status > 999) {
        error = "bad status";
        return false;
    }
    f.body = form.get("body");
    if (form.has("contenttype")) f.contentType = form.get("contenttype");
    f.headers = form.all("header");
    f.ms = std::max<std::int64_t>(0, toInt(form.get("ms"), 0));
    // Unlike ms and skip this is not raised to 0, because -1 has a meaning of its own. The same
    // goes for count, and take() treats any negative count as unlimited.
    f.bytes = toInt(form.get("bytes"), -1);
    f.skip = std::max<std::int64_t>(0, toInt(form.get("skip"), 0));
    f.count = toInt(form.get("count"), -1);
    // An absent field keeps the default "x"; one sent empty is refused below, as repeating an
    // empty text would never add a byte.
    if (form.has("repeat")) f.repeat = form.get("repeat");
    if (f.repeat.empty()) {
        error = "repeat must not be empty";
        return false;
    }
    f.gzip = form.get("gzip") == "1";
    f.fast = std::max<std::int64_t>(0, toInt(form.get("fast"), 0));
    f.where = form.get("where");
    if (!f.where.empty() && f.where.find('=') == std::string::npos) {
        error = "where must be NAME=VALUE";
        return false;
    }
    // An absent ms has already become 0 above, so only has() can tell it from an explicit 0.
    if (f.kind == "trickle" && !form.has("ms")) f.ms = 200;  // ms=0: the raw reply at once
    // take() counts down only from above 0, so a fault stored with 0 would be handed out without
    // end.
    if (f.count == 0) {
        error = "count 0 would never apply";
        return false;
    }
    out = f;
    return true;
}

std::string Fault::toLine() const {
    std::vector<std::pair<std::string, std::string>> f = {
        {"path", path},   {"method", method},           {"kind", kind},
        {"status", std::to_string(status)},             {"body", body},
        {"contenttype", contentType},                   {"ms", std::to_string(ms)},
        {"bytes", std::to_string(bytes)},               {"skip", std::to_string(skip)},
        {"count", std::to_string(count)},               {"repeat", repeat},
        {"gzip", gzip ? "1" : "0"},                    {"fast", std::to_string(fast)},
        {"where", where}};
    for (const auto& h : headers) f.emplace_back("header", h);
    return formLine(f);
}

void FaultTable::add(const Fault& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(f);
}

// Cuts the query as fromForm does, so the constant that armed a fault also clears it. "*" removes
// only the faults armed for "*".
void FaultTable::clear(const std::string& path) {
    std::string p = path;
    std::size_t q = p.find('?');
    if (q != std::string::npos) p.erase(q);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (p.empty()) {
        m_faults.clear();
        return;
    }
    m_faults.erase(std::remove_if(m_faults.begin(), m_faults.end(), [&](const Fault& f) { return f.path == p; }),
                   m_faults.end());
}

// Looks at the path alone: a fault for another method, or one still skipping, counts too.
bool FaultTable::needsFields(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Fault& f : m_faults)
        if ((f.path == path || f.path == "*") && !f.where.empty()) return true;
    return false;
}

// The first fault that fits decides. With skip=1 and count=2 the first request passes, the second
// and third get the fault, and the fourth reaches the next fault in the list.
std::optional<Fault> FaultTable::take(const std::string& path, const std::string& method, const Form* fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->path != path && it->path != "*") continue;
        if (!it->method.empty() && it->method != method) continue;
        if (!it->where.empty()) {
            // Split at the first '=', so the value may hold more of them: "a=b=c" asks for field a
            // with value "b=c".
            const std::size_t eq = it->where.find('=');
            const std::string name = it->where.substr(0, eq);
            const std::string value = it->where.substr(eq + 1);
            bool held = false;
            if (fields)
                for (const auto& field : fields->fields) held = held || (field.first == name && field.second == value);
            if (!held) continue;
        }
        if (it->skip > 0) {
            --it->skip;
            // A skipped request passes: later faults of the path do not see it.
            return std::nullopt;
        }
        // Copied before the erase, which makes `it` invalid; the loop is left right after.
        Fault f = *it;
        if (it->count > 0 && --it->count == 0) m_faults.erase(it);
        return f;
    }
    return std::nullopt;
}

std::vector<Fault> FaultTable::list() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

}  // namespace PxServer
