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
    // A caller's: the start of its first request that came once the budget
    // and its grace were spent (0: none did yet).
    std::int64_t lateSinceNs;
    // A folder's: the end (grace included) of the budget the request that
    // handed it on was held to (a program begun later has its own).
    std::int64_t heldEndNs;
    // A caller's handed on by a lookup: the path it looked up; only a
    // request at or below it takes it (empty: any).
    std::string below;
    // A lookup's: the folder's budget it waited behind, and its grace (0:
    // none), which goes on with the walk to the folder's next requests.
    std::int64_t chainEndNs = 0;
    std::int64_t chainGraceEndNs = 0;
};

// Whether `path` is `top` or a path below it.
bool atOrBelow(const std::string& path, const std::string& top) {
    if (path.compare(0, top.size(), top) != 0) return false;
    return path.size() == top.size() || top == "/" || path[top.size()] == '/';
}

struct HandedTable {
    Platform::Mutex mutex;
    std::map<std::string, Handed> byKey PX_GUARDED_BY(mutex);

    static HandedTable& get() {
        static HandedTable* table = new HandedTable;  // never destroyed: FUSE threads may outlive statics
        return *table;
    }
};
}  // namespace

CallBudget::CallBudget(std::int64_t caller, const char* path)
    : m_outer(t_budget),
      m_pid(caller),
      m_caller(caller != 0 ? "p" + std::to_string(caller) : std::string()),
      m_path(path ? path : ""),
      m_openedNs(CallClock::nowNs()),
      m_endNs(m_openedNs + g_limitNs.load()) {
    // Within an open budget the outer one stands.
    if (m_outer) return;
    t_budget = this;
    takeOver(m_caller);
}

void CallBudget::takeOver(const std::string& key) {
    if (key.empty()) return;
    const bool folder = key != m_caller;
    Handed handed{};
    {
        HandedTable& table = HandedTable::get();
        Platform::MutexLock lock(table.mutex);
        auto it = table.byKey.find(key);
        if (it == table.byKey.end()) return;
        handed = it->second;
        // A lookup's: only for the rest of the same walk, below its path,
        // or a look at a folder on it (the kernel checks the permissions of
        // the folder a name is made in once it looked the name up).
        if (!folder && !handed.below.empty() && !atOrBelow(m_path, handed.below) &&
            !atOrBelow(handed.below, m_path))
            return;
        // Past the gap after the request before: another program call, or
        // a folder nobody waited on.
        const std::int64_t gap = g_chainGapNs.load();
        bool over = m_openedNs - handed.endedNs > gap;
        if (folder) {
            // The queue behind a spent budget drains within a limit (each
            // request in it is refused at once, or held to the limit of a
            // program begun later): what comes later is new work.
            const std::int64_t spentNs = std::max({handed.endNs, handed.graceEndNs, handed.heldEndNs});
            over = over || m_openedNs - spentNs > g_limitNs.load();
        } else if (handed.lateSinceNs != 0) {
            // The requests of one spent program call follow each other at
            // once from the first of them that came late (it may have waited
            // in the kernel's queue long past the budget's end): what comes
            // later is another program call.
            over = over || m_openedNs - handed.lateSinceNs > gap;
        }
        if (over) {
            table.byKey.erase(it);
            return;
        }
    }
    // A budget taken over already spent has its grace from its end, not a
    // new one from now: a grace is spent once per budget.
    const std::int64_t now = CallClock::nowNs();
    std::int64_t endNs = handed.endNs;
    std::int64_t graceEndNs = handed.graceEndNs;
    if (graceEndNs == 0 && endNs < now) graceEndNs = endNs + GRACE_NS;
    if (folder) {
        m_chainEndNs = endNs;
        m_chainGraceEndNs = graceEndNs;
        // A request waited behind the folder's at most since its program
        // began: one begun after the folder's budget began has a limit from
        // its own beginning (and its grace from that limit's end). The
        // folder's budget goes on unchanged to the requests behind it.
        const std::int64_t age = Platform::programAgeNs(m_pid);
        if (age >= 0) {
            const std::int64_t ownEndNs = now - age + g_limitNs.load();
            if (ownEndNs > endNs) {
                endNs = std::min(ownEndNs, m_endNs);
                graceEndNs = endNs < now ? endNs + GRACE_NS : 0;
            }
        }
    } else {
        m_lateSinceNs = handed.lateSinceNs;
        if (m_path == handed.below) {
            // The lookup of this request's own name waited behind its
            // folder's queue: so did the system call.
            if (m_chainEndNs == 0) {
                m_chainEndNs = handed.chainEndNs;
                m_chainGraceEndNs = handed.chainGraceEndNs;
            }
        } else if (!handed.below.empty() && atOrBelow(handed.below, m_path)) {
            // A look at a folder on the walk's path: the walk goes on below
            // where it was, with what it waited behind.
            m_walkPath = handed.below;
            m_walkChainEndNs = handed.chainEndNs;
            m_walkChainGraceEndNs = handed.chainGraceEndNs;
        }
    }
    if (endNs < m_endNs) {
        m_endNs = endNs;
        m_graceEndNs = graceEndNs;
        // A folder's: only the wait behind that request counts, not what it
        // took over itself; a lookup's goes on only as the walk goes on.
        if (!folder && handed.below.empty()) m_tookOver = true;
    }
    // Come once the budget and its grace were spent: the first late
    // request of the program call.
    if (m_lateSinceNs == 0 && m_graceEndNs != 0 && m_openedNs >= std::max(m_endNs, m_graceEndNs))
        m_lateSinceNs = m_openedNs;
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
            table.byKey[m_caller] = Handed{m_endNs, m_graceEndNs, now, m_lateSinceNs, 0, std::string()};
        else if (m_lookup)
            // Answered or not, a lookup is a step of the walk of one system
            // call's path: the steps after it and the call itself share its
            // budget.
            table.byKey[m_caller] =
                m_walkPath.empty()
                    ? Handed{m_endNs, m_graceEndNs, now, m_lateSinceNs, 0, m_path, m_chainEndNs, m_chainGraceEndNs}
                    : Handed{m_endNs, m_graceEndNs, now, m_lateSinceNs, 0, m_walkPath, m_walkChainEndNs,
                             m_walkChainGraceEndNs};
        else
            table.byKey.erase(m_caller);
    }
    // The folder's next request, whatever the server answered, when this
    // one held the folder long: that one may have waited behind it since
    // its start, and its budget runs from there. When the server did not
    // answer this one, or answered it at once, the next may have waited as
    // long as this one did, behind the requests before it: the budget (and
    // grace) this one took over from the folder goes on unchanged, so no
    // request in the queue is given a limit, or a grace, of its own, nor one
    // of a program begun later.
    if (!m_folder.empty()) {
        std::int64_t endNs = m_openedNs + g_limitNs.load();
        std::int64_t graceEndNs = 0;
        // Not answered: its last call did not come whole, or it made none
        // (it waited for something else).
        const bool unanswered = !m_answered;
        // Answered at once, it held the folder for a moment only: what
        // queued behind it waited behind the same requests it did (a quick
        // lookup of a name before its create, while the creates of the
        // programs around it wait for the folder), so the queue goes on with
        // the budget it took over.
        const bool chained = m_chainEndNs != 0 && (unanswered || !tookLong);
        if (chained && m_chainEndNs <= endNs) {
            endNs = m_chainEndNs;
            graceEndNs = m_chainGraceEndNs;
            // Held to the folder's budget, the grace this request opened is
            // that budget's.
            if (graceEndNs == 0 && m_endNs == m_chainEndNs) graceEndNs = m_graceEndNs;
        } else if (unanswered && m_graceEndNs != 0 && m_graceEndNs >= endNs) {
            // The grace of a budget that ran from this request's start.
            graceEndNs = m_graceEndNs;
        }
        if (tookLong || chained) {
            const Handed handed{endNs, graceEndNs, now, 0, std::max(m_endNs, m_graceEndNs), std::string()};
            table.byKey[m_folder] = handed;
            // A lookup holds its name in the kernel too: another program's
            // walk through that name waited for it, and goes on in the folder
            // it names as a request queued there would.
            if (m_lookup) table.byKey["f" + m_path] = handed;
        } else if (m_called) {
            table.byKey.erase(m_folder);
        }
    }
}

std::int64_t CallBudget::startNs() {
    const CallBudget* budget = t_budget;
    return budget ? budget->m_endNs - g_limitNs.load() : -1;
}

std::int64_t CallBudget::programStartNs() {
    const CallBudget* budget = t_budget;
    if (!budget) return -1;
    const std::int64_t age = Platform::programAgeNs(budget->m_pid);
    return age < 0 ? -1 : CallClock::nowNs() - age;
}

void CallBudget::shareWithFolder(const std::string& folder) {
    CallBudget* budget = t_budget;
    if (!budget || !budget->m_folder.empty()) return;
    budget->m_folder = "f" + folder;
    budget->takeOver(budget->m_folder);
}

void CallBudget::lookingUp() {
    if (CallBudget* budget = t_budget) budget->m_lookup = true;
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
    // A grace not begun yet is one from the budget's end on: the first
    // call within it opens it, none after it.
    const std::int64_t graceEndNs = budget->m_graceEndNs != 0 ? budget->m_graceEndNs : budget->m_endNs + GRACE_NS;
    return now >= budget->m_endNs && now >= graceEndNs;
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

std::chrono::milliseconds CallBudget::chainGap() {
    return std::chrono::milliseconds(g_chainGapNs.load() / NS_PER_MS);
}

void CallBudget::setLimit(std::chrono::milliseconds limit) {
    g_limitNs = std::max<std::int64_t>(limit.count(), 1) * NS_PER_MS;
}

std::chrono::milliseconds CallBudget::limit() { return std::chrono::milliseconds(g_limitNs.load() / NS_PER_MS); }

}  // namespace Quovan
