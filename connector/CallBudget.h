// One time budget for the web calls of one program call on the volume.
//
// A volume operation may make several web calls one after the other (the
// folder's listing, the file's information, its download), each with its own
// limits (CallClock.h): against a server that answers none of them, a program
// would wait for each limit in turn. While a CallBudget lives on a thread,
// the calls that thread starts share one limit instead, and each call's
// deadline is the earlier of its own and the budget's end. The first call
// that starts when the budget is (nearly) spent opens its grace (the time of
// a probe), which the calls after it share, so an answer that comes at once
// is taken and a call that hangs ends soon; once the grace is over too, a
// call of the program is refused before it is sent (refuseWhileSilent,
// CallJudgement.cpp), as one of a kind that does not answer. As at any
// deadline,
// a download or an upload that is still moving at the minimum rate goes on:
// such a transfer is never cut for the budget, only one that stalls or
// trickles. A listing is no such transfer (CallJudgement.h): one still
// arriving at the budget's end ends there, whatever its rate.
//
// The rule: one program call, one budget, spent once. The budget runs from
// the moment the kernel hands the request over (a wait at a path lock or at
// the gate counts), and every web call of the program call shares it, in
// whatever mix and order they fail; once it is spent, the calls share the
// grace and no more. A wait of the program call behind another's work (an
// upload of the same file, its check, its retry) ends at the budget's end
// (waitOver): the calls after it have the grace, and the program an error.
// One call of a program may reach the volume as
// several requests (open(2) looks each name up, then opens), and the kernel
// holds a folder's name changes (create, mkdir, unlink, rename) one after
// the other, so a request may have waited there behind another. Hence a
// request goes on with the budget of the request before it when that one
// handed it on and
// - it comes from the same caller (a process id) within CHAIN_GAP of that
//   one's end, and, once the budget and its grace are spent, within
//   CHAIN_GAP of the first of the caller's requests that came after that
//   (the requests of one spent program call follow each other at once,
//   however long the first of them waited in the kernel; what comes later
//   is another program call).
// A request hands its budget on to its caller's next request unless the
// server answered it: its last web call came whole, or it made none, took
// over no budget and waited for nothing. So a program working through the
// files of a server that answers is never held to one limit for all of
// them, and one whose calls stall never waits more than one limit and its
// grace however many requests its call takes. A lookup is a step of the
// kernel's walk of one system call's path, and the steps after it and the
// call itself come at or below the path it looked up: it hands its budget
// on to its caller's next request there (within CHAIN_GAP, as above)
// whatever the server answered, so the lookups of one system call share its
// one limit also when each of them was answered, but slowly; the call at
// the looked-up path itself goes on, too, with the folder's budget that
// lookup waited behind (below). A look at a folder on that path in between
// (the kernel checks the permissions of the folder a name is made in) is a
// step of the same walk. A name change of a folder
// (shareWithFolder) that comes within CHAIN_GAP of the end of another one
// there that took long may have waited behind it in the kernel since that
// one's start, whatever the server answered: its budget runs from there.
// A lookup in the folder is held there the same way (the kernel lets one
// request of a folder's names in at a time), and it holds the name it looks
// up: another program's walk through that name waits for it, so the
// folder that name is hands on its budget as a folder's queue does. When
// that one had itself waited behind another and the server did not answer
// it, or answered it at once (it held the folder a moment only: a quick
// lookup of the name a create then makes), the next waited since the first
// of them: the folder hands on the budget and grace of the first,
// so that however many requests queue in a folder, each ends within one
// limit and one grace of the first one's start, and a grace is spent once.
// The queue goes on while its requests follow each other within CHAIN_GAP,
// up to one limit past the end of the budget (and grace) that the last of
// them was held to: behind a spent budget each is refused at once, so what
// comes later is new work.
// A request of a program that began later than that start waited at most
// since its program began (platform/ProcessAge.h; a worker the program
// forked of itself, as rsync's receiver, began with it): its budget runs
// from there, with a grace of its own; a program begun after the others gave up
// is not refused for their wait. It hands on the folder's budget, not its
// own, to the requests queued behind it.
//
// Threads: a budget belongs to the thread that opened it (thread-local) and
// to the calls that thread starts; scopes nest, and an inner one keeps to the
// outer one's end. The budgets handed from one request to the next wait in a
// table under its own mutex (a leaf lock). The limit new budgets take is
// process-wide (an atomic).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
    // process id; 0: a request that shares with no other) about `path` (the
    // request's first path; none: nullptr), running from now. Within an
    // open budget: nothing new.
    explicit CallBudget(std::int64_t caller = 0, const char* path = nullptr);
    ~CallBudget();
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;

    // The deadline of a call that the calling thread starts at `nowNs` with
    // its own deadline `ownNs` (in the call clocks' time): the earlier of its
    // own and the budget's end, or the end of its grace, which the first call
    // that starts within the grace of the budget's end opens. Without a
    // budget on the thread, its own.
    static std::int64_t deadlineFor(std::int64_t nowNs, std::int64_t ownNs);
    // Whether the calling thread's budget and its grace are spent: a call
    // started now would have no time at all. A grace no call opened is
    // spent one grace past the budget's end.
    static bool spent();
    // Whether a wait of the calling thread's program call behind another's
    // work is to end now: the budget is over (what follows has the grace),
    // or its grace is. Without a budget on the thread: never.
    static bool waitOver();

    // When the budget the calling thread's request is held to began (the
    // start of the first request it shares it with, a folder's queue's or
    // its program call's), in the call clocks' time; -1 without a budget.
    static std::int64_t startNs();
    // When the program the calling thread's request comes from began
    // (Platform::programAgeNs), in the call clocks' time; -1 when not known
    // (no budget on the thread, no caller, no such process).
    static std::int64_t programStartNs();

    // The calling thread's request changes or looks up the names of
    // `folder` (the kernel holds the folder's other such requests
    // meanwhile): it shares the budget of the one it may have waited behind,
    // and hands its own on to the next. Without a budget on the thread:
    // nothing.
    static void shareWithFolder(const std::string& folder);
    // The calling thread's request looks up its path (a step of the walk
    // of a system call's path): its budget goes on to its caller's next
    // request at or below that path, whatever the server answers. Without a
    // budget on the thread: nothing.
    static void lookingUp();
    // The last web call the calling thread started came whole (the server
    // answers): its budget is not handed on, and a call after it past the
    // budget's end gets a grace of its own.
    static void noteAnswered();

    // Forgets the budgets handed on (a new mount: none of its requests
    // waited behind an earlier one's).
    static void forgetHanded();

    // How soon requests must follow each other to share a budget, from now
    // on (CHAIN_GAP unless set: tests lengthen it for a build that runs its
    // requests slower).
    static void setChainGap(std::chrono::milliseconds gap);
    static std::chrono::milliseconds chainGap();
    // The limit budgets opened from now on take (tests shorten it).
    static void setLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds limit();

private:
    // Takes over the budget handed on under `key` when it applies.
    void takeOver(const std::string& key);

    CallBudget* m_outer;
    std::int64_t m_pid;    // the caller (0: none)
    std::string m_caller;  // the key of the caller's handed budget (empty: none)
    std::string m_path;    // the request's path (empty: none)
    // A lookup of a folder on the path of the walk it took over: the path
    // that walk had reached, and the folder's budget it waited behind
    // there (0: none), which it hands on (empty: its own path's).
    std::string m_walkPath;
    std::int64_t m_walkChainEndNs = 0;
    std::int64_t m_walkChainGraceEndNs = 0;
    std::string m_folder;  // the key of the folder's (empty: none)
    std::int64_t m_openedNs;  // in the clocks' time: this request's start
    std::int64_t m_endNs;     // the budget's end, in the clocks' time
    std::int64_t m_graceEndNs = 0;  // the end of its grace once opened
    // The end of the folder's budget this request waited behind (0: none).
    std::int64_t m_chainEndNs = 0;
    std::int64_t m_chainGraceEndNs = 0;  // and the end of its grace (0: not opened)
    // This request, or its caller's earlier one, came once the budget and
    // its grace were spent: the start of the first that did (0: none).
    std::int64_t m_lateSinceNs = 0;
    bool m_tookOver = false;  // the budget came from the caller's earlier request
    bool m_called = false;    // a web call was started
    bool m_answered = false;  // the last one came whole
    bool m_lookup = false;    // the request looks up its path
};

}  // namespace Quovan
