// The judgement of which calls the server answers (the rule: CallJudgement.h):
// verdicts per kind and per folder, the gate of every request, the probes
// and the calls let through in their place.
#include "connector/CallJudgement.h"
#include "connector/CallBudget.h"

#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"
#include "platform/Interrupts.h"
#include "platform/ThreadSafety.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quovan {

namespace Judgement {

bool isTransfer(CallKind kind) { return kind == CallKind::Download || kind == CallKind::Upload; }

bool hasProbe(CallKind kind) {
    return kind == CallKind::Listing || kind == CallKind::Download || kind == CallKind::Other;
}

bool judgedPerFolder(CallKind kind) {
    return kind == CallKind::Listing || kind == CallKind::Upload || kind == CallKind::Folder ||
           kind == CallKind::Removal;
}

std::string key(CallKind kind, const std::string& folder) {
    // A listing's folder keeps the key it always had (the probe turns).
    if (folder.empty()) return "kind " + std::to_string(static_cast<int>(kind));
    if (kind == CallKind::Listing) return "folder " + folder;
    return "folder " + std::to_string(static_cast<int>(kind)) + " " + folder;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {
// The words every refusal of a call not sent ends with.
const std::string NOT_ASKED_TEXT = "; not asked";
}  // namespace

bool saysNotAsked(const std::string& errorText) { return errorText.find(NOT_ASKED_TEXT) != std::string::npos; }

}  // namespace Judgement

namespace {
unsigned kindBit(CallKind kind) { return 1u << static_cast<unsigned>(kind); }
}  // namespace

QuovanConnector::CallKind QuovanConnector::kindOfTarget(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    if (path == QUOVAN_GETFILELIST_COMMAND) return CallKind::Listing;
    if (path == QUOVAN_DOWNLOADFILE_COMMAND) return CallKind::Download;
    if (path == QUOVAN_UPLOADFILE_COMMAND.substr(0, QUOVAN_UPLOADFILE_COMMAND.find('?'))) return CallKind::Upload;
    if (path == QUOVAN_CREATEFOLDER_COMMAND) return CallKind::Folder;
    if (path == QUOVAN_RENAME_COMMAND || path == QUOVAN_RENAME_FILE_COMMAND || path == QUOVAN_COPYFILE_COMMAND)
        return CallKind::Move;
    if (path == QUOVAN_DELETE_COMMAND) return CallKind::Removal;
    if (path == QUOVAN_LOCK_FILE_COMMAND || path == QUOVAN_UNLOCK_FILE_COMMAND) return CallKind::Lock;
    return CallKind::Other;
}

bool QuovanConnector::hasProbe(CallKind kind) { return Judgement::hasProbe(kind); }

std::chrono::milliseconds QuovanConnector::passPeriod() { return CallClock::noProgressLimit(); }

QuovanConnector::WholeLimitPass::~WholeLimitPass() { m_ended->store(steadyMs()); }

void QuovanConnector::noteReachability(CallKind kind, bool reachable) const {
    if (reachable) {
        // A reply head: a kind that went silent without a byte is back; one
        // that trickled is back only when a reply of it comes whole.
        if ((m_trickledKinds.load() & kindBit(kind)) == 0) clearSilence(kind, false);
        tellReachableWhenAllAnswer();
        return;
    }
    std::function<void(bool)> handler;
    {
        Platform::MutexLock lock(m_stateMutex);
        handler = m_reachabilityHandler;
    }
    if (handler) handler(false);
}

void QuovanConnector::noteAnsweredWhole(CallKind kind, const std::string& subject, bool forCall) const {
    // The program call whose request this is found the server answering.
    if (forCall) CallBudget::noteAnswered();
    m_lastWholeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    bool folderBack = false;
    if (Judgement::judgedPerFolder(kind) && !subject.empty() && m_silentFolderCount.load() != 0) {
        Platform::MutexLock lock(m_silentMutex);
        folderBack = m_silentFolders.erase(Judgement::key(kind, subject)) != 0;
        m_silentFolderCount = m_silentFolders.size();
    }
    const bool wasSilent = !isAnswering(kind);
    if (Judgement::hasProbe(kind) && (folderBack || wasSilent)) {
        // Answered again: its probe turns hold nothing back any longer (one
        // that runs gives its turn back itself).
        Platform::MutexLock lock(m_probeMutex);
        for (const std::string& key : {Judgement::key(kind, subject), Judgement::key(kind)})
            if (m_probing.count(key) == 0) m_probeStartMs.erase(key);
    }
    if (!Judgement::hasProbe(kind)) {
        // Answered: the next failure of the key is a first one again.
        Platform::MutexLock lock(m_probeMutex);
        m_wholeLimitMs.erase(Judgement::key(kind, subject));
        m_wholeLimitMs.erase(Judgement::key(kind));
        m_failedCalls.erase(Judgement::key(kind, subject));
        m_failedCalls.erase(Judgement::key(kind));
    }
    clearSilence(kind, true);
    if (folderBack && !wasSilent) {
        // The kind answered all along: its handler still hears that this
        // folder lists again.
        std::function<void(CallKind)> handler;
        {
            Platform::MutexLock lock(m_stateMutex);
            handler = m_kindBackHandler;
        }
        if (handler) handler(kind);
    }
    tellReachableWhenAllAnswer();
}

void QuovanConnector::clearSilence(CallKind kind, bool trickledToo) const {
    if (trickledToo) m_trickledKinds.fetch_and(~kindBit(kind));
    if ((m_silentKinds.fetch_and(~kindBit(kind)) & kindBit(kind)) == 0) return;
    std::function<void(CallKind)> handler;
    {
        Platform::MutexLock lock(m_stateMutex);
        handler = m_kindBackHandler;
    }
    if (handler) handler(kind);
}

void QuovanConnector::dropHandlers() {
    {
        Platform::MutexLock lock(m_stateMutex);
        m_sessionRejectedHandler = nullptr;
        m_reachabilityHandler = nullptr;
        m_silenceHandler = nullptr;
        m_kindBackHandler = nullptr;
    }
    std::thread prober;
    {
        Platform::MutexLock lock(m_probeMutex);
        prober.swap(m_prober);
    }
    if (prober.joinable()) prober.join();
}

void QuovanConnector::setKindAnswersAgainHandler(std::function<void(CallKind)> handler) {
    Platform::MutexLock lock(m_stateMutex);
    m_kindBackHandler = std::move(handler);
}

void QuovanConnector::tellReachableWhenAllAnswer() const {
    // While another kind (or a folder's listing) does not answer, the server
    // is not back for the user: telling it would be followed by "does not
    // answer" at its next call.
    if (!isAnswering()) return;
    std::function<void(bool)> handler;
    {
        Platform::MutexLock lock(m_stateMutex);
        handler = m_reachabilityHandler;
    }
    if (handler) handler(true);
}

bool QuovanConnector::isAnswering() const { return m_silentKinds.load() == 0 && m_silentFolderCount.load() == 0; }

std::chrono::steady_clock::time_point QuovanConnector::lastAnswered() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_lastWholeNs.load()));
}

bool QuovanConnector::isAnswering(CallKind kind) const { return (m_silentKinds.load() & kindBit(kind)) == 0; }

bool QuovanConnector::folderSilent(CallKind kind, const std::string& folder) const {
    if (m_silentFolderCount.load() == 0) return false;
    Platform::MutexLock lock(m_silentMutex);
    return m_silentFolders.count(Judgement::key(kind, folder)) != 0;
}

bool QuovanConnector::isListingAnswering(const std::string& folder) const {
    return isAnswering(CallKind::Listing) && !folderSilent(CallKind::Listing, folder);
}

bool QuovanConnector::subjectAnswers(CallKind kind, const std::string& folder) const {
    return isAnswering(kind) && (folder.empty() || !folderSilent(kind, folder));
}

void QuovanConnector::setSilenceHandler(std::function<void()> handler) {
    Platform::MutexLock lock(m_stateMutex);
    m_silenceHandler = std::move(handler);
}

void QuovanConnector::noteSilence(CallKind kind, bool trickled, const std::string& subject) const {
    const bool perFolder = Judgement::judgedPerFolder(kind) && !subject.empty();
    if (perFolder) {
        Platform::MutexLock lock(m_silentMutex);
        Judgement::SilentFolder& silent = m_silentFolders[Judgement::key(kind, subject)];
        silent.kind = kind;
        silent.folder = subject;
        silent.trickled = silent.trickled || trickled;
        m_silentFolderCount = m_silentFolders.size();
    }
    // A folder whose call trickled (the server sent, but too slowly: a
    // large listing, a slow folder) says nothing of the kind's other
    // folders: only that folder is judged.
    if (!(perFolder && trickled)) {
        if (trickled) m_trickledKinds.fetch_or(kindBit(kind));
        m_silentKinds.fetch_or(kindBit(kind));
    }
    if (!hasProbe(kind)) {
        // A first failure of the key: that call had its whole limit, and it
        // ends now; the next whole limit comes one period after it. A later
        // one (a call let through) keeps the record the call with the whole
        // limit left (emplace keeps it).
        Platform::MutexLock lock(m_probeMutex);
        const std::int64_t now = steadyMs();
        m_wholeLimitMs.emplace(Judgement::key(kind), std::make_shared<std::atomic<std::int64_t>>(now));
        if (perFolder)
            m_wholeLimitMs.emplace(Judgement::key(kind, subject), std::make_shared<std::atomic<std::int64_t>>(now));
        // The calls of the key that waited behind this one fail with it.
        const std::int64_t failedNs = CallClock::nowNs();
        m_failedCalls[Judgement::key(kind, perFolder ? subject : std::string())] = FailedCall{failedNs, failedNs};
    }
    std::function<void()> handler;
    {
        Platform::MutexLock lock(m_stateMutex);
        handler = m_silenceHandler;
    }
    if (handler) handler();
}

bool QuovanConnector::failedBehind(const std::string& key) const {
    const std::int64_t budgetStartNs = CallBudget::startNs();
    const std::int64_t programStartNs = CallBudget::programStartNs();
    if (budgetStartNs < 0 && programStartNs < 0) return false;
    Platform::MutexLock lock(m_probeMutex);
    auto failed = m_failedCalls.find(key);
    if (failed == m_failedCalls.end()) return false;
    const std::int64_t now = CallClock::nowNs();
    const std::int64_t gapNs = std::chrono::nanoseconds(CallBudget::chainGap()).count();
    // Behind it: the program call's budget (a folder's queue's, taken over)
    // began before it failed; or its program did, and the call comes as the
    // queue behind it drains (each refused at once). A program begun after
    // it failed, or a call of a program running on that comes later, has
    // its own turn.
    const bool queued = budgetStartNs >= 0 && budgetStartNs < failed->second.failedNs;
    const bool draining = programStartNs >= 0 && programStartNs < failed->second.failedNs &&
                          now - failed->second.lastNs <= gapNs;
    if (!queued && !draining) return false;
    failed->second.lastNs = now;
    return true;
}

int QuovanConnector::takePass(CallKind kind, const std::string& folder, Watched& session) const {
    const std::string key = Judgement::key(kind, folder);
    Platform::MutexLock lock(m_probeMutex);
    for (auto it = m_passes.begin(); it != m_passes.end();) it = it->second.expired() ? m_passes.erase(it) : std::next(it);
    if (m_passes.count(key) != 0) return 0;
    // The end of the last call of the key with its whole limit; a folder
    // without one of its own goes by its kind's.
    auto whole = m_wholeLimitMs.find(key);
    if (whole == m_wholeLimitMs.end()) whole = m_wholeLimitMs.find(Judgement::key(kind));
    const std::int64_t now = steadyMs();
    const bool wholeLimit = whole == m_wholeLimitMs.end() || now - whole->second->load() >= passPeriod().count();
    std::shared_ptr<void> pass;
    if (wholeLimit) {
        // Its period counts from its end, which its pass records when the
        // session lets it go (until then, from now).
        auto ended = std::make_shared<std::atomic<std::int64_t>>(now);
        m_wholeLimitMs[key] = ended;
        pass = std::make_shared<WholeLimitPass>(std::move(ended));
    } else {
        pass = std::make_shared<int>(0);
    }
    m_passes[key] = pass;
    session.holdPass(std::move(pass));
    Poco::Logger::get("root").information(
        std::string("The server did not answer such calls; letting one through to find out") +
        (wholeLimit ? "" : " (with the probe's limit)"));
    return wholeLimit ? -1 : PROBE_SECONDS;
}

bool QuovanConnector::refuseWhileSilent(Watched& session, Poco::Net::HTTPRequest& request) const {
    const CallKind kind = kindOfTarget(request.getURI());
    session.setKind(static_cast<int>(kind));
    session.clock().setFirm(!Judgement::isTransfer(kind));
    if (kind == CallKind::Download) {
        Platform::MutexLock lock(m_lastDownloadMutex);
        m_lastDownloadTarget = request.getURI();
    }
    const std::string folder = Judgement::judgedPerFolder(kind) ? session.subject() : std::string();
    const bool ownFolder = !folder.empty() && folderSilent(kind, folder);
    if (Platform::currentInterruptFlag() && CallBudget::spent()) {
        // The program call's time and its grace are spent (CallBudget.h):
        // nothing is asked, and nothing is judged of the server.
        session.setSilenceObserver(nullptr);
        throw Poco::Net::NetException("the program call's time is spent" + Judgement::NOT_ASKED_TEXT);
    }
    if ((isAnswering(kind) && !ownFolder) || !Platform::currentInterruptFlag()) return false;
    if (!hasProbe(kind)) {
        // A call let through answers for the calls of its key that waited
        // behind it (the kernel holds a folder's creates one after the
        // other): when it failed, they fail at once, each no probe of its
        // own.
        if (failedBehind(Judgement::key(kind, folder))) {
            session.setSilenceObserver(nullptr);
            throw Poco::Net::NetException("the server did not answer the call of this kind it waited behind" +
                                          Judgement::NOT_ASKED_TEXT);
        }
        const int limit = takePass(kind, folder, session);
        if (limit != 0) {
            // Let through with the probe's short limit: a server back answers
            // within it, one that still stalls costs seconds, not the limit.
            if (limit > 0) session.clock().restart(limit);
            return false;
        }
    } else {
        // A GET of the other calls (file information, status) is its own
        // harmless probe; anything else of them is probed by the status.
        const bool ownRequest = request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET;
        const std::string target =
            kind == CallKind::Listing ? (folder.empty() ? std::string("/") : folder)
            : kind == CallKind::Other && !ownRequest ? std::string() : request.getURI();
        if (probeAnswers(kind, target, false, ownFolder ? folder : std::string())) return true;
    }
    // The refused call's time waiting for the probe says nothing of the
    // server: its session must not report it as a silence.
    session.setSilenceObserver(nullptr);
    throw Poco::Net::NetException("the server does not answer such calls" + Judgement::NOT_ASKED_TEXT +
                                  " again until it does");
}


std::int64_t QuovanConnector::steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool QuovanConnector::probeSilentKinds() const {
    std::string download;
    {
        Platform::MutexLock lock(m_lastDownloadMutex);
        download = m_lastDownloadTarget;
    }
    for (int k = 0; k < CALL_KINDS; ++k) {
        const CallKind kind = static_cast<CallKind>(k);
        // Without a download asked for yet, the status stands for it. A kind
        // without a harmless probe comes back with its next call.
        if (!isAnswering(kind) && hasProbe(kind))
            probeAnswers(kind,
                         kind == CallKind::Listing    ? std::string("/")
                         : kind == CallKind::Download ? download
                                                      : std::string(),
                         true);
    }
    // Each folder whose listing does not answer, by its own listing (a few
    // per look).
    std::vector<std::string> folders;
    {
        Platform::MutexLock lock(m_silentMutex);
        for (const auto& f : m_silentFolders) {
            if (folders.size() >= MAX_FOLDER_PROBES) break;
            if (f.second.kind == CallKind::Listing) folders.push_back(f.second.folder);
        }
    }
    for (const std::string& folder : folders) probeAnswers(CallKind::Listing, folder, true, folder);
    return isAnswering();
}

namespace {
// Set while the thread's calls can be answered from the cache.
thread_local bool t_cacheCanAnswer = false;
}  // namespace

QuovanConnector::CacheCanAnswer::CacheCanAnswer() : m_previous(t_cacheCanAnswer) { t_cacheCanAnswer = true; }

QuovanConnector::CacheCanAnswer::~CacheCanAnswer() { t_cacheCanAnswer = m_previous; }

bool QuovanConnector::probeAnswers(CallKind kind, const std::string& target, bool heartbeat,
                                   const std::string& folder) const {
    // A probe begins when its turn is free and the interval since its last
    // probe began has passed. A call the cache can answer never waits: it
    // hands the probe, when due, to a thread of its own and is refused at
    // once. Any other call runs the due probe itself while its program
    // call's budget and grace are not spent, or waits for the verdict of a
    // probe that begins after it came: the rest of the running probe and one
    // more at most, and never past its program call's budget
    // (CallBudget::waitOver).
    const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
    const std::string key = Judgement::key(kind, folder);
    const bool fromCache = !heartbeat && t_cacheCanAnswer;
    const std::int64_t came = steadyMs();
    {
        Platform::UniqueLock lock(m_probeMutex);
        for (;;) {
            if (subjectAnswers(kind, folder)) return true;
            if ((interrupt && interrupt->raised()) || CallClock::stopPulled()) return false;
            const bool probing = m_probing.count(key) != 0;
            auto started = m_probeStartMs.find(key);
            const std::int64_t startMs = started == m_probeStartMs.end() ? INT64_MIN / 2 : started->second;
            if (!probing && (heartbeat || steadyMs() - startMs >= PROBE_INTERVAL_MS)) {
                // A probe the program's call runs is one of its calls: none
                // once its budget and grace are spent (CallBudget::spent).
                if (!heartbeat && !fromCache && CallBudget::spent()) return false;
                break;
            }
            if (fromCache || heartbeat) return false;
            if (!probing && startMs >= came) return subjectAnswers(kind, folder);
            // The wait counts in the program call's budget: once that and
            // its grace are spent, the call is refused.
            if (CallBudget::waitOver()) return false;
            // Woken when a probe ends; the interrupt and the thread's stop
            // (CallClock::Stop) are looked at in between.
            lock.waitFor(m_probeEnded, std::chrono::milliseconds(50));
        }
        // One probe thread at a time, whatever its kind: while it runs, the
        // cache answers without a probe.
        if (fromCache && m_proberRunning) return false;
        const std::int64_t now = steadyMs();
        dropProbeTurns(now);
        m_probing[key] = true;
        m_probeStartMs[key] = now;
        if (fromCache) {
            // The last probe thread has left the lock for good (it cleared
            // its mark under it): joining it waits for nothing held here.
            if (m_prober.joinable()) m_prober.join();
            m_proberRunning = true;
            m_prober = std::thread([this, kind, target, key] { runProbe(kind, target, key, true); });
            return false;
        }
    }
    runProbe(kind, target, key, false);
    return subjectAnswers(kind, folder);
}

void QuovanConnector::dropProbeTurns(std::int64_t nowMs) const {
    // A turn whose probe is not running and whose interval has passed
    // holds nothing back: the next call of its key probes at once either way.
    for (auto it = m_probeStartMs.begin(); it != m_probeStartMs.end();)
        it = m_probing.count(it->first) == 0 && nowMs - it->second >= PROBE_INTERVAL_MS ? m_probeStartMs.erase(it)
                                                                                       : std::next(it);
    while (m_probeStartMs.size() >= MAX_PROBE_TURNS) {
        auto oldest = m_probeStartMs.end();
        for (auto it = m_probeStartMs.begin(); it != m_probeStartMs.end(); ++it)
            if (m_probing.count(it->first) == 0 && (oldest == m_probeStartMs.end() || it->second < oldest->second))
                oldest = it;
        if (oldest == m_probeStartMs.end()) break;  // every one runs (one per thread)
        m_probeStartMs.erase(oldest);
    }
}

std::size_t QuovanConnector::probeTurns() const {
    Platform::MutexLock lock(m_probeMutex);
    return m_probeStartMs.size();
}

void QuovanConnector::runProbe(CallKind kind, const std::string& target, const std::string& key,
                               bool ownThread) const {
    try {
        switch (kind) {
            case CallKind::Listing:
                probeListing(target.empty() ? std::string("/") : target);
                break;
            case CallKind::Download:
                if (!target.empty()) {
                    probeDownload(target);
                    break;
                }
                [[fallthrough]];
            default: {
                // The same GET (file information, status), else the status,
                // read whole within the probe's firm limit.
                std::unique_ptr<Poco::Net::HTTPClientSession> session = openSessionTo(getServerURI(), PROBE_SECONDS);
                if (Watched* watched = watchedOf(*session)) {
                    watched->setStatusObserver(nullptr);
                    watched->setReachObserver(nullptr);
                    watched->setSilenceObserver(nullptr);
                    watched->setWholeObserver(nullptr);
                    watched->clock().setFirm(true);
                }
                const bool own = kind == CallKind::Other && !target.empty();
                Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
                if (own) {
                    request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
                    request.setURI(target);
                    createGetMessage(request, target);
                } else {
                    createGetMessage(request, QUOVAN_GETSYSTEMSTATUS_COMMAND);
                }
                session->sendRequest(request);
                Poco::Net::HTTPResponse response;
                readReplyBody(session->receiveResponse(response), MAX_WHOLE_REPLY_BYTES);
                if (Watched* watched = watchedOf(*session)) {
                    watched->clock().throwIfExpired();
                    if (!watched->replyWhole(false)) throw Poco::IOException("the probe's reply did not come whole");
                }
                break;
            }
        }
        noteAnsweredWhole(kind, kind == CallKind::Listing ? target : std::string(), false);
    } catch (const std::exception& e) {
        Poco::Logger::get("root").information(std::string("The server still does not answer such calls: ") +
                                              e.what());
    } catch (...) {
    }
    {
        Platform::MutexLock lock(m_probeMutex);
        m_probing.erase(key);
        if (ownThread) m_proberRunning = false;
    }
    m_probeEnded.notify_all();
}

}  // namespace Quovan
