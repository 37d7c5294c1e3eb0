// One time budget for the web calls of one program call on the volume.
//
// A volume operation may make several web calls one after the other (the
// folder's listing, the file's information, its download), each with its own
// limits (CallClock.h): against a server that answers none of them, a program
// would wait for each limit in turn. While a CallBudget lives on a thread,
// the calls that thread starts share one limit instead: the budget runs from
// the start of its first call, and each call's deadline is the earlier of its
// own and the budget's end. A call that starts when the budget is (nearly)
// spent still gets a short grace (the time of a probe), so an answer that
// comes at once is taken and a call that hangs ends soon. As at any deadline,
// a download or an upload that is still moving at the minimum rate goes on:
// such a transfer is never cut for the budget, only one that stalls or
// trickles. A listing is no such transfer (CallJudgement.h): one still
// arriving at the budget's end ends there, whatever its rate.
//
// One call of a program may reach the volume as several requests (open(2)
// looks the name up, then opens it). A request of a caller that follows,
// within CHAIN_GAP, a request of the same caller that itself waited half the
// limit or more for the server goes on with that request's budget; any other
// request starts a budget of its own (a program working through many files
// of a server that answers is never held to one limit for all of them).
//
// Threads: a budget belongs to the thread that opened it (thread-local) and
// to the calls that thread starts; scopes nest, and an inner one keeps to the
// outer one's end. The budgets handed from one request to the next wait in a
// table under its own mutex (a leaf lock). The limit new budgets take is
// process-wide (an atomic).
#pragma once

#include <chrono>
#include <cstdint>

namespace Quovan {

class CallBudget {
public:
    // The limit a program call's web calls share, unless changed.
    static constexpr std::chrono::milliseconds DEFAULT_LIMIT{30000};
    // What a call that starts with the budget spent still gets.
    static constexpr std::chrono::milliseconds GRACE{2000};
    // How soon the next request of a caller must come to share the budget.
    static constexpr std::chrono::milliseconds CHAIN_GAP{1000};

    // Opens the calling thread's budget for a request of `caller` (a
    // process id; 0: a request that shares with no other). Within an open
    // budget: nothing new.
    explicit CallBudget(std::int64_t caller = 0);
    ~CallBudget();
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;

    // The deadline of a call that the calling thread starts at `nowNs` with
    // its own deadline `ownNs` (in the call clocks' time): the earlier of its
    // own and the budget's end, though no earlier than the grace from now.
    // Without a budget on the thread, its own.
    static std::int64_t deadlineFor(std::int64_t nowNs, std::int64_t ownNs);

    // The limit budgets opened from now on take (tests shorten it).
    static void setLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds limit();

private:
    CallBudget* m_outer;
    std::int64_t m_caller;
    std::int64_t m_limitNs;
    std::int64_t m_endNs = 0;  // in the clocks' time; 0 until the first call
    std::chrono::steady_clock::time_point m_opened;   // this request's start
    std::chrono::steady_clock::time_point m_began{};  // the budget's first call
};

}  // namespace Quovan
