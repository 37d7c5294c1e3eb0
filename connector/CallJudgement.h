// The judgement of which calls the server answers: per kind of call, per
// folder, with probes and the calls let through in their place. Its code is
// CallJudgement.cpp (methods of the connection object, Network.h, whose
// state they keep); a call's own time limits are CallClock.h and the
// program call's shared budget CallBudget.h.
//
// The rule, whole:
// - Verdicts. A kind of call (CallKind) stops answering when a call of it
//   ends for no progress, its time-out or its rate (the session's silence
//   observer; `trickled` when the server sent, but too slowly), or when
//   connecting got no answer. It answers again when a reply head of it
//   arrives (a kind that went silent without a byte) or a reply of it comes
//   whole (any kind, also one that trickled). Only that kind is refused
//   meanwhile: a server may stall its listings or its uploads and answer
//   everything else at once.
// - Per folder. Listings, uploads, folder creation and removals are judged
//   per folder as well (the folder listed, or the folder the upload, the new
//   folder or the removed name is in): the call that failed marks its folder
//   and its kind; a call in another folder is not held to that folder's
//   verdict (it goes as its kind's probe, or as a call let through), and one
//   that comes whole brings its kind back while the failing folder stays
//   marked until a call of it comes whole. A folder whose call trickled
//   (the server sent, but too slowly) marks that folder only, never its
//   kind: the other folders are still asked.
// - Who is refused. Only a call made for a program waiting on the volume (a
//   request with an interrupt flag, platform/Interrupts.h) is ever refused;
//   the heartbeat, sign-in and the uploads at a file's close still go out
//   and find the server back.
// - Probes. A kind with a harmless probe (listings: the same folder's
//   listing; downloads: the first byte of the same file; the other calls:
//   the same GET, else the status) is asked with a short probe (at most
//   PROBE_SECONDS, firm, one per key at a time, begun at most every
//   PROBE_INTERVAL_MS) by the program's call that finds it not answering;
//   the call goes on when the probe came whole (or moved a good part of a
//   reply within its limit), else it fails at once. A call the cache can
//   answer never waits for a probe (CacheCanAnswer). The heartbeat probes
//   every kind and a few folders that do not answer. A key's probe turn is
//   kept only while it holds anything back: while its probe runs and for
//   the interval after it began, never once its subject answers again, and
//   at most MAX_PROBE_TURNS of them (beyond, the oldest go: that key may be
//   probed sooner).
// - Calls let through. A kind without a harmless probe (uploads, folder
//   creation, moves, removals, locks) lets one real call of a program
//   through at a time per key (its kind, or its kind and folder): with the
//   probe's short limit, so that the first call after the server is back
//   finds it at once and a call while it still stalls costs seconds; and,
//   once per pass period (passPeriod) since the end of the last call of the
//   key given the whole limit, with its whole limit, so that a server that
//   answers, but slowly, is found back too (counted from its end, a call
//   with the whole limit never follows another at once). Other calls of the
//   key while one is on the wire are refused at once, and so, once it has
//   failed, are those that waited behind it (the kernel makes a folder's
//   names one at a time): a call of the key whose program call's budget
//   (CallBudget::startNs, a folder's queue's when it waited in one) began
//   before the last one failed, or whose program began before that and that
//   comes within the chain's gap (CallBudget::chainGap) of that failure or
//   of the last call refused so, is refused without being let through; a
//   program begun later, or a call of a program running on that comes
//   later, has its turn.
// - Telling the user. The reachability handler hears "reachable" only while
//   every kind and every folder answers: the user is told once per outage.
// - Budgets. A listing is no transfer: it ends at its time-out, which within
//   a program call is the end of the call's budget (CallBudget.h), whatever
//   its rate; it is then judged as any call out of time (its folder
//   trickled, or silent). Downloads and uploads go on past their time-out
//   while they keep the minimum rate (CallClock.h).
//
// Threads: the verdicts are atomics plus the folders' table under
// m_silentMutex (a leaf); the probe turns and the calls let through are
// under m_probeMutex, which may take m_silentMutex, never the other way;
// neither is held while a request is on the wire.
#pragma once

#include <string>

namespace Quovan {

// The kinds of calls judged apart.
enum class CallKind { Listing = 0, Download = 1, Upload = 2, Other = 3, Folder = 4, Move = 5, Removal = 6, Lock = 7 };
constexpr int CALL_KINDS = 8;

namespace Judgement {

// Whether a call of the kind goes on past its time-out while it moves at the
// minimum rate (downloads, uploads); every other call ends at its time-out.
bool isTransfer(CallKind kind);
// Whether the kind has a harmless probe (else a real call is let through).
bool hasProbe(CallKind kind);
// Whether calls of the kind are judged per folder too.
bool judgedPerFolder(CallKind kind);
// The key of a kind's verdict, probe turn and call let through: the kind's
// own, or the kind's in one folder.
std::string key(CallKind kind, const std::string& folder = std::string());
// A folder whose calls of a kind judged per folder do not answer.
struct SilentFolder {
    CallKind kind = CallKind::Listing;
    std::string folder;
    bool trickled = false;  // the server sent, but too slowly
};
// The folder a path is in ("/a/b" -> "/a", "/a" -> "/"), for the calls
// judged per folder.
std::string folderOf(const std::string& path);
// Whether an error text says the call was refused without being sent (its
// kind or folder does not answer, or the program call's time was spent):
// it cost no wait and says nothing new of the server.
bool saysNotAsked(const std::string& errorText);

}  // namespace Judgement

}  // namespace Quovan
