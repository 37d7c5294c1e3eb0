#include "connector/CallBudget.h"
#include "platform/ThreadSafety.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace Quovan {

namespace {
constexpr std::int64_t NS_PER_MS = 1000000;

thread_local CallBudget* t_budget = nullptr;
std::atomic<std::int64_t> g_limitNs{CallBudget::DEFAULT_LIMIT.count() * NS_PER_MS};

// A budget handed on by a caller's request that waited long.
struct Handed {
    std::int64_t endNs;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
};

struct HandedTable {
    Platform::Mutex mutex;
    std::map<std::int64_t, Handed> byCaller PX_GUARDED_BY(mutex);

    static HandedTable& get() {
        static HandedTable* table = new HandedTable;  // never destroyed: FUSE threads may outlive statics
        return *table;
    }
};
}  // namespace

CallBudget::CallBudget(std::int64_t caller)
    : m_outer(t_budget), m_caller(caller), m_limitNs(g_limitNs.load()), m_opened(std::chrono::steady_clock::now()) {
    // Within an open budget the outer one stands.
    if (m_outer) return;
    t_budget = this;
    if (m_caller == 0) return;
    HandedTable& table = HandedTable::get();
    Platform::MutexLock lock(table.mutex);
    auto it = table.byCaller.find(m_caller);
    if (it == table.byCaller.end()) return;
    if (std::chrono::steady_clock::now() - it->second.ended <= CHAIN_GAP) {
        m_endNs = it->second.endNs;
        m_began = it->second.began;
    }
    table.byCaller.erase(it);
}

CallBudget::~CallBudget() {
    if (t_budget != this) return;
    t_budget = m_outer;
    if (m_caller == 0 || m_endNs == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // Only a request that itself waited long for the server hands its
    // budget on (once: the next request's own wait is short, or it fails).
    if (now - m_opened < std::chrono::nanoseconds(m_limitNs / 2)) return;
    HandedTable& table = HandedTable::get();
    Platform::MutexLock lock(table.mutex);
    for (auto it = table.byCaller.begin(); it != table.byCaller.end();)
        it = now - it->second.ended > CHAIN_GAP ? table.byCaller.erase(it) : std::next(it);
    table.byCaller[m_caller] = Handed{m_endNs, m_began, now};
}

std::int64_t CallBudget::deadlineFor(std::int64_t nowNs, std::int64_t ownNs) {
    CallBudget* budget = t_budget;
    if (!budget) return ownNs;
    if (budget->m_endNs == 0) {
        budget->m_endNs = nowNs + budget->m_limitNs;
        budget->m_began = std::chrono::steady_clock::now();
    }
    const std::int64_t end = std::max(budget->m_endNs, nowNs + GRACE.count() * NS_PER_MS);
    return std::min(ownNs, end);
}

void CallBudget::setLimit(std::chrono::milliseconds limit) {
    g_limitNs = std::max<std::int64_t>(limit.count(), 1) * NS_PER_MS;
}

std::chrono::milliseconds CallBudget::limit() { return std::chrono::milliseconds(g_limitNs.load() / NS_PER_MS); }

}  // namespace Quovan
