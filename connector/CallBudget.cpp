#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "platform/ProcessAge.h"
#include "platform/ThreadSafety.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace Quovan {

namespace {
constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t GRACE_NS = CallBudget::GRACE.count() * NS_PER_MS;
std::atomic<std::int64_t> g_chainGapNs{CallBudget::CHAIN_GAP.count() * NS_PER_MS};

thread_local CallBudget* t_budget = nullptr;
std::atomic<std::int64_t> g_limitNs{CallBudget::DEFAULT_LIMIT.count() * NS_PER_MS};

// A budget handed on by a request that the server did not answer, under
// its caller's key and, for a folder's name change, the folder's.
struct Handed {
    std::int64_t endNs;       // the budget's end
    std::int64_t graceEndNs;  // the end of its grace (0: not opened)
    std::int64_t endedNs;     // when the request that handed it on ended
};

struct HandedTable {
    Platform::Mutex mutex;
    std::map<std::string, Handed> byKey PX_GUARDED_BY(mutex);

    static HandedTable& get() {
        static HandedTable* table = new HandedTable;  // never destroyed: FUSE threads may outlive statics
        return *table;
    }
};
}  // namespace

CallBudget::CallBudget(std::int64_t caller)
    : m_outer(t_budget),
      m_pid(caller),
      m_caller(caller != 0 ? "p" + std::to_string(caller) : std::string()),
      m_openedNs(CallClock::nowNs()),
      m_endNs(m_openedNs + g_limitNs.load()) {
    // Within an open budget the outer one stands.
    if (m_outer) return;
    t_budget = this;
    takeOver(m_caller);
}

void CallBudget::takeOver(const std::string& key) {
    if (key.empty()) return;
    Handed handed{};
    {
        HandedTable& table = HandedTable::get();
        Platform::MutexLock lock(table.mutex);
        auto it = table.byKey.find(key);
        if (it == table.byKey.end()) return;
        handed = it->second;
        // Past the gap, or past the gap after the budget and its grace
        // ended: another program call (the requests of one spent call follow
        // at once). Either way it is of no use to anyone any more.
        const std::int64_t gap = g_chainGapNs.load();
        if (m_openedNs - handed.endedNs > gap || m_openedNs - std::max(handed.endNs, handed.graceEndNs) > gap) {
            table.byKey.erase(it);
            return;
        }
    }
    std::int64_t endNs = handed.endNs;
    std::int64_t graceEndNs = handed.graceEndNs;
    if (key != m_caller) {
        // A request waited behind the folder's at most since its program
        // began: one begun after the folder's budget began has a limit from
        // its own beginning (and its grace from that limit's end).
        const std::int64_t age = Platform::processAgeNs(m_pid);
        if (age >= 0) {
            const std::int64_t ownEndNs = CallClock::nowNs() - age + g_limitNs.load();
            if (ownEndNs > endNs) {
                endNs = std::min(ownEndNs, m_endNs);
                graceEndNs = 0;
            }
        }
    }
    // A budget taken over already spent has its grace from its end, not a
    // new one from now: a grace is spent once per budget.
    const std::int64_t now = CallClock::nowNs();
    if (graceEndNs == 0 && endNs < now) graceEndNs = endNs + GRACE_NS;
    if (key != m_caller) {
        m_folderEndNs = endNs;
        m_folderGraceEndNs = graceEndNs;
    }
    if (endNs < m_endNs) {
        m_endNs = endNs;
        m_graceEndNs = graceEndNs;
        // A folder's: only the wait behind that request counts, not what it
        // took over itself.
        if (key == m_caller) m_tookOver = true;
    }
}

CallBudget::~CallBudget() {
    if (t_budget != this) return;
    t_budget = m_outer;
    if (m_caller.empty() && m_folder.empty()) return;
    const std::int64_t now = CallClock::nowNs();
    const std::int64_t gap = g_chainGapNs.load();
    const bool tookLong = now - m_openedNs >= gap;
    // The caller's next request: unless the server answered this one (then
    // what follows starts afresh).
    const bool toCaller = m_called ? !m_answered : m_tookOver || tookLong;
    HandedTable& table = HandedTable::get();
    Platform::MutexLock lock(table.mutex);
    for (auto it = table.byKey.begin(); it != table.byKey.end();)
        it = now - it->second.endedNs > gap ? table.byKey.erase(it) : std::next(it);
    if (!m_caller.empty()) {
        if (toCaller)
            table.byKey[m_caller] = Handed{m_endNs, m_graceEndNs, now};
        else
            table.byKey.erase(m_caller);
    }
    // The folder's next request, whatever the server answered, when this
    // one held the folder long: that one may have waited behind it since
    // its start, and its budget runs from there. When the server did not
    // answer this one, the next may have waited as long as this one did,
    // behind the requests before it: the budget (and grace) this one took
    // over from the folder goes on, so no request in the queue is given a
    // limit, or a grace, of its own.
    if (!m_folder.empty()) {
        std::int64_t endNs = m_openedNs + g_limitNs.load();
        std::int64_t graceEndNs = 0;
        // Not answered: its last call did not come whole, or it made none
        // (it waited for something else).
        const bool unanswered = !m_answered;
        if (unanswered && m_folderEndNs != 0 && m_folderEndNs <= endNs) {
            endNs = m_folderEndNs;
            graceEndNs = m_folderGraceEndNs;
        }
        // The grace this request opened is the folder budget's when it
        // ran from that budget's end.
        if (unanswered && m_graceEndNs != 0 && m_graceEndNs >= endNs) graceEndNs = m_graceEndNs;
        if (tookLong || (unanswered && m_folderEndNs != 0))
            table.byKey[m_folder] = Handed{endNs, graceEndNs, now};
        else if (m_called)
            table.byKey.erase(m_folder);
    }
}

void CallBudget::shareWithFolder(const std::string& folder) {
    CallBudget* budget = t_budget;
    if (!budget || !budget->m_folder.empty()) return;
    budget->m_folder = "f" + folder;
    budget->takeOver(budget->m_folder);
}

void CallBudget::noteAnswered() {
    CallBudget* budget = t_budget;
    if (!budget) return;
    budget->m_answered = true;
    // A call that came whole (a transfer that kept moving past the end, an
    // answer in the grace): the next call gets a grace of its own.
    budget->m_graceEndNs = 0;
}

std::int64_t CallBudget::deadlineFor(std::int64_t nowNs, std::int64_t ownNs) {
    CallBudget* budget = t_budget;
    if (!budget) return ownNs;
    budget->m_called = true;
    budget->m_answered = false;
    if (budget->m_graceEndNs == 0 && nowNs + GRACE_NS > budget->m_endNs) budget->m_graceEndNs = nowNs + GRACE_NS;
    return std::min(ownNs, std::max(budget->m_endNs, budget->m_graceEndNs));
}

bool CallBudget::spent() {
    const CallBudget* budget = t_budget;
    if (!budget) return false;
    const std::int64_t now = CallClock::nowNs();
    return now >= budget->m_endNs && budget->m_graceEndNs != 0 && now >= budget->m_graceEndNs;
}

bool CallBudget::waitOver() {
    const CallBudget* budget = t_budget;
    if (!budget) return false;
    return CallClock::nowNs() >= std::max(budget->m_endNs, budget->m_graceEndNs);
}

void CallBudget::forgetHanded() {
    HandedTable& table = HandedTable::get();
    Platform::MutexLock lock(table.mutex);
    table.byKey.clear();
}

void CallBudget::setChainGap(std::chrono::milliseconds gap) {
    g_chainGapNs = std::max<std::int64_t>(gap.count(), 1) * NS_PER_MS;
}

void CallBudget::setLimit(std::chrono::milliseconds limit) {
    g_limitNs = std::max<std::int64_t>(limit.count(), 1) * NS_PER_MS;
}

std::chrono::milliseconds CallBudget::limit() { return std::chrono::milliseconds(g_limitNs.load() / NS_PER_MS); }

}  // namespace Quovan
