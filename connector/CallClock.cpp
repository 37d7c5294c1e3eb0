#include "connector/CallClock.h"
#include "platform/ThreadSafety.h"

#include "connector/CallBudget.h"

#include "platform/Interrupts.h"
#include "connector/UiText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace Quovan {

// Shown as "<name>: <reason>"; both are translated.
POCO_IMPLEMENT_EXCEPTION(ProxyRefusedException, Poco::Net::HTTPException, PX_TR("The proxy refused the connection"))
POCO_IMPLEMENT_EXCEPTION(ProxySettingException, Poco::Net::HTTPException, PX_TR("The proxy setting cannot be used"))

namespace {
// The words of the two ends that say the server sent, but too slowly.
const std::string DEADLINE_TEXT = "no complete reply within ";
const std::string TOO_SLOW_TEXT = " bytes/s over ";
// A time-out of a call that heard nothing at all (a stall, not a trickle).
const std::string NOTHING_HEARD_TEXT = ", nothing heard";

std::atomic<CallClock::TimeSource> g_timeSource{nullptr};

std::int64_t readNow() {
    if (const CallClock::TimeSource source = g_timeSource.load()) return source();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t nowNs() { return readNow(); }

constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t NS_PER_S = 1000000000;
// How often the watchdog looks at the interrupt marks of the threads whose
// calls it watches: an interrupted request ends well within a second.
constexpr std::int64_t INTERRUPT_CHECK_NS = 100 * NS_PER_MS;

std::atomic<std::int64_t> g_noProgressNs{CallClock::DEFAULT_NO_PROGRESS_LIMIT.count() * NS_PER_MS};
std::atomic<std::int64_t> g_rateWindowNs{CallClock::DEFAULT_RATE_WINDOW.count() * NS_PER_MS};
std::atomic<std::int64_t> g_minRate{CallClock::MIN_TRANSFER_RATE};
std::atomic<bool> g_exiting{false};
// The calling thread's innermost Landing, and how many are armed anywhere.
thread_local CallClock::Landing* t_landing = nullptr;
// The stop the calling thread's calls end at (Stop::Use).
thread_local CallClock::Stop* t_stop = nullptr;
std::atomic<int> g_armedLandings{0};

// "30 s", or "1500 ms" for a span that is no whole number of seconds.
std::string spanText(std::int64_t ns) {
    if (ns % NS_PER_S == 0) return std::to_string(ns / NS_PER_S) + " s";
    return std::to_string(ns / NS_PER_MS) + " ms";
}

// The limit a call was held to, as its words say it: "30 s", or "12.4 s"
// for what a program call's limit left it (tenths, rounded down: never more
// than it had).
std::string limitText(std::int64_t ns) {
    if (ns % NS_PER_S == 0) return std::to_string(ns / NS_PER_S) + " s";
    const std::int64_t tenths = std::max<std::int64_t>(ns / (NS_PER_S / 10), 0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string endText(CallClock::End end, std::int64_t minRate, std::int64_t windowNs) {
    switch (end) {
        case CallClock::End::Deadline: return "deadline passed";
        case CallClock::End::NoProgress: return "no data moved for " + spanText(g_noProgressNs.load());
        case CallClock::End::Cancelled: return "cancelled";
        case CallClock::End::Interrupted: return "interrupted";
        case CallClock::End::Exiting: return "cancelled, the program is ending";
        case CallClock::End::TooSlow:
            return "moved fewer than " + std::to_string(minRate) + " bytes/s over " + spanText(windowNs);
        case CallClock::End::None: break;
    }
    return "";
}

// Why the thread that owns a call was interrupted, as the log says it.
std::string interruptText(const Platform::InterruptFlag* owner) {
    if (owner == nullptr) return std::string();
    switch (owner->reason()) {
        case Platform::InterruptWhy::UserCancelled: return ": cancelled by the user";
        case Platform::InterruptWhy::OutOfTime: return ": the wait for it ran out of its time";
        case Platform::InterruptWhy::Exiting: return ": the program is ending";
        case Platform::InterruptWhy::Signal: break;
    }
    return ": the program that made the request was interrupted";
}

}  // namespace

// The clocks in flight and the one watchdog thread. Made once and never
// destroyed: the watchdog may still wait on it while the process ends.
struct ClockRegistry {
    Platform::Mutex mutex;
    std::condition_variable wake;
    std::set<CallClock*> clocks PX_GUARDED_BY(mutex);
    bool started PX_GUARDED_BY(mutex) = false;
    // When the watchdog looks next of its own accord (0: it is looking now,
    // or has not planned yet).
    std::int64_t plannedNs PX_GUARDED_BY(mutex) = 0;

    static ClockRegistry& get() {
        static ClockRegistry* registry = new ClockRegistry;
        return *registry;
    }

    void add(CallClock* clock) {
        Platform::MutexLock lock(mutex);
        clocks.insert(clock);
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();
        }
        wakeFor(*clock);
    }

    // Wakes the watchdog for a clock started or given a socket, unless its
    // planned look comes before anything the clock needs looked at: its
    // deadline, the end of its first rate window, its limit without
    // progress and its owner's interrupt check. (Woken at every call, the
    // watchdog took the lock and looked at every socket several times per
    // web call.)
    void wakeFor(const CallClock& clock) PX_REQUIRES(mutex) {
        if (plannedNs == 0 || clock.m_paused.load()) {
            if (plannedNs == 0) wake.notify_one();
            return;
        }
        const std::int64_t now = nowNs();
        std::int64_t need = std::min(clock.m_deadlineNs.load(), clock.m_startNs.load() + clock.m_windowNs.load());
        need = std::min(need, clock.m_lastProgressNs.load() + g_noProgressNs.load());
        if (clock.m_owner.load()) need = std::min(need, now + INTERRUPT_CHECK_NS);
        if (need < plannedNs) wake.notify_one();
    }

    void remove(CallClock* clock) {
        Platform::MutexLock lock(mutex);
        clocks.erase(clock);
        if (clock->m_fd >= 0) ::close(clock->m_fd);
        clock->m_fd = -1;
        clock->m_acked = -1;
    }

    // Resets the connection of every clock that ran out (under the lock, so
    // no descriptor is closed meanwhile).
    void run() {
        Platform::UniqueLock lock(mutex);
        for (;;) {
            const std::int64_t now = nowNs();
            std::int64_t next = now + std::int64_t(3600) * NS_PER_S;
            for (CallClock* clock : clocks) {
                if (clock->m_paused.load()) continue;
                // What left the send queue counts before any verdict.
                if (clock->creditSent(now)) next = std::min(next, now + CallClock::SEND_LOOK_MS * NS_PER_MS);
                // A clock its call's thread fired still has its connection
                // reset here.
                const CallClock::End end = clock->m_fired.load() ? static_cast<CallClock::End>(clock->m_end.load())
                                                                 : clock->endNow(now);
                if (end != CallClock::End::None) {
                    clock->fire(end);
                    if (clock->m_fd >= 0) {
                        Platform::abortConnection(clock->m_fd);
                        // Once is enough: the connection is gone.
                        ::close(clock->m_fd);
                        clock->m_fd = -1;
                    }
                    continue;
                }
                // Until a whole rate window has passed and before the
                // time-out, the next check is whichever comes first; after
                // either, the rate window is looked at once per part.
                const std::int64_t deadline = clock->m_deadlineNs.load();
                const std::int64_t rateFrom = clock->m_startNs.load() + clock->m_windowNs.load();
                next = std::min(next, now < deadline && now < rateFrom ? std::min(deadline, rateFrom)
                                                                       : now + clock->slotNs());
                next = std::min(next, clock->m_lastProgressNs.load() + g_noProgressNs.load());
                if (clock->m_owner.load()) next = std::min(next, now + INTERRUPT_CHECK_NS);
            }
            const std::int64_t sleepNs = std::max<std::int64_t>(next - now, NS_PER_MS);
            plannedNs = now + sleepNs;
            lock.waitFor(wake, std::chrono::nanoseconds(sleepNs));
            plannedNs = 0;
        }
    }
};

void CallClock::setTimeSource(TimeSource source) {
    g_timeSource = source;
    timeMoved();
}

std::int64_t CallClock::nowNs() { return readNow(); }

void CallClock::timeMoved() {
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    registry.wake.notify_one();
}

CallClock::CallClock(int seconds) {
    start(seconds);
    ClockRegistry::get().add(this);
}

CallClock::~CallClock() { ClockRegistry::get().remove(this); }

void CallClock::start(int seconds) {
    m_seconds = seconds > 0 ? seconds : DEFAULT_SECONDS;
    const std::int64_t now = nowNs();
    m_owner = Platform::currentInterruptFlag();
    m_stop = t_stop;
    m_windowNs = g_rateWindowNs.load();
    m_minRate = g_minRate.load();
    {
        // The watchdog adds to the parts of bytes sent under the registry
        // mutex; a clock not yet registered has no watchdog to race.
        ClockRegistry& registry = ClockRegistry::get();
        Platform::MutexLock lock(registry.mutex);
        for (RateSlot* slots : {m_slots, m_outSlots})
            for (int i = 0; i <= RATE_SLOTS; ++i) {
                slots[i].index = -1;
                slots[i].bytes = 0;
            }
        // Bytes acknowledged before this call are not its progress.
        m_acked = m_fd >= 0 ? Platform::socketBytesAcked(m_fd) : -1;
    }
    m_overtime = false;
    m_heard = false;
    bool landing = false;
    for (const Landing* l = t_landing; l && !landing; l = l->m_outer) landing = l->m_armed;
    m_landing = landing;
    m_startNs = now;
    m_lastProgressNs = now;
    // Within a program call's budget (CallBudget.h), whichever ends first.
    m_deadlineNs = CallBudget::deadlineFor(now, now + std::int64_t(m_seconds.load()) * NS_PER_S);
    m_limitNs = m_deadlineNs.load() - now;
    if (g_exiting.load()) {
        m_cancelled = true;
        m_deadlineNs = 0;
    }
}

void CallClock::restart(int seconds) {
    if (m_fired.load() || m_cancelled.load()) return;
    start(seconds);
    m_paused = false;
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    registry.wakeFor(*this);
}

void CallClock::pause() {
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    m_stop = nullptr;
    if (m_fired.load() || m_cancelled.load()) return;
    m_paused = true;
    m_awaitingUploadAnswer = false;
    m_landing = false;
    m_owner = nullptr;
    m_deadlineNs = std::numeric_limits<std::int64_t>::max();
    m_lastProgressNs = std::numeric_limits<std::int64_t>::max() / 2;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_acked = -1;
}

void CallClock::watchSocket(int fd) {
    if (fd < 0) return;
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    if (m_fd >= 0) ::close(m_fd);
    // A duplicate: the socket stays valid for the watchdog even when the
    // session closes its own descriptor first.
    m_fd = ::dup(fd);
    // What the peer acknowledged before now is not this call's progress.
    m_acked = m_fd >= 0 ? Platform::socketBytesAcked(m_fd) : -1;
    if (m_fd >= 0 && (m_fired.load() || m_cancelled.load())) {
        Platform::abortConnection(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }
    registry.wakeFor(*this);
}

std::int64_t CallClock::slotNs() const { return std::max<std::int64_t>(m_windowNs.load() / RATE_SLOTS, 1); }

void CallClock::credit(std::int64_t bytes, bool in) {
    if (bytes <= 0 || m_fired.load() || m_cancelled.load()) return;
    // Counted when the peer acknowledges them, where the watchdog can look.
    if (!in && m_acked.load() >= 0) return;
    if (in) m_heard = true;
    const std::int64_t now = nowNs();
    m_lastProgressNs = now;
    addToWindow(in ? m_slots : m_outSlots, bytes, now);
}

void CallClock::addToWindow(RateSlot* slots, std::int64_t bytes, std::int64_t now) {
    // Bytes count in the part of the window they moved in; a part reused for
    // a later stretch of time starts again from nothing. Each array has one
    // writer (see the header); the other side only reads.
    const std::int64_t index = std::max<std::int64_t>(now - m_startNs.load(), 0) / slotNs();
    RateSlot& slot = slots[index % (RATE_SLOTS + 1)];
    if (slot.index.load() != index) {
        slot.bytes = 0;
        slot.index = index;
    }
    slot.bytes.fetch_add(bytes);
}

bool CallClock::creditSent(std::int64_t now) {
    const std::int64_t seen = m_acked.load();
    if (m_fd < 0 || seen < 0) return false;
    const long long acked = Platform::socketBytesAcked(m_fd);
    if (acked > seen && !m_fired.load() && !m_cancelled.load()) {
        m_acked = acked;
        m_lastProgressNs = now;
        addToWindow(m_outSlots, acked - seen, now);
    }
    return true;
}

std::int64_t CallClock::windowBytes(std::int64_t now) const {
    const std::int64_t index = std::max<std::int64_t>(now - m_startNs.load(), 0) / slotNs();
    std::int64_t sum = 0;
    for (const RateSlot* slots : {m_slots, m_outSlots})
        for (int i = 0; i <= RATE_SLOTS; ++i) {
            const std::int64_t at = slots[i].index.load();
            if (at >= index - RATE_SLOTS && at <= index) sum += slots[i].bytes.load();
        }
    return sum;
}

std::int64_t CallClock::windowNeeds(std::int64_t now) const {
    const std::int64_t span = std::min(m_windowNs.load(), std::max<std::int64_t>(now - m_startNs.load(), 0));
    // Whole milliseconds keep the product far from overflowing.
    return m_minRate.load() * (span / NS_PER_MS) / 1000;
}

CallClock::End CallClock::endNow(std::int64_t now) const {
    if (m_cancelled.load()) return g_exiting.load() ? End::Exiting : End::Cancelled;
    if (m_paused.load()) return End::None;
    const Platform::InterruptFlag* owner = m_owner.load();
    if (owner && owner->raised()) return End::Interrupted;
    // What the call waited for came by another call: it ends as cancelled.
    if (const Stop* stop = m_stop.load(); stop && stop->pulled()) return End::Cancelled;
    if (now >= m_deadlineNs.load()) {
        if (m_firm.load() || windowBytes(now) < windowNeeds(now))
            return m_overtime.load() ? End::TooSlow : End::Deadline;
        // Moving at the minimum rate: the call goes on past its time-out.
        m_overtime = true;
    } else if (m_heard.load() && now - m_startNs.load() >= m_windowNs.load() && windowBytes(now) < windowNeeds(now)) {
        // A whole window into the call and the server's answer still
        // unfinished: it keeps the minimum rate or ends, whatever its
        // time-out.
        return End::TooSlow;
    }
    if (now - m_lastProgressNs.load() >= g_noProgressNs.load()) return End::NoProgress;
    return End::None;
}

void CallClock::fire(End end) const {
    int none = static_cast<int>(End::None);
    const bool first = m_end.compare_exchange_strong(none, static_cast<int>(end));
    m_fired = true;
    if (!first) return;
    // A call the user or the program ended is no time-out: what happened is
    // said, not the limit it had.
    const bool limit = end == End::Deadline || end == End::NoProgress || end == End::TooSlow;
    std::string what = endText(end, m_minRate.load(), m_windowNs.load());
    if (end == End::Interrupted) what += interruptText(m_owner.load());
    const std::string line =
        "Call " + what + (limit ? " (" + limitWords() + ")" : std::string()) + "; resetting its connection";
    if (limit)
        Poco::Logger::get("root").error(line);
    else
        Poco::Logger::get("root").information(line);
}

CallClock::End CallClock::end() const {
    if (m_fired.load()) return static_cast<End>(m_end.load());
    return endNow(nowNs());
}

bool CallClock::expired() const { return m_fired.load() || end() != End::None; }

std::string CallClock::limitWords() const {
    const std::int64_t applied = m_limitNs.load();
    const std::int64_t own = std::int64_t(m_seconds.load()) * NS_PER_S;
    // Held to less than its own time-out by the program call it serves: the
    // limit the user knows, that call's (what it left this call is in the
    // call's own words, "within 12.4 s").
    if (applied < own)
        return "the program call's limit of " + spanText(std::int64_t(CallBudget::limit().count()) * NS_PER_MS);
    return "time-out " + limitText(applied);
}

std::int64_t CallClock::remainingMs() const {
    if (expired()) return 0;
    const std::int64_t now = nowNs();
    std::int64_t left = m_lastProgressNs.load() + g_noProgressNs.load() - now;
    // Past its time-out a moving call has no fixed end: the no-progress
    // limit bounds it.
    const std::int64_t deadline = m_deadlineNs.load();
    if (now < deadline) left = std::min(left, deadline - now);
    return std::max<std::int64_t>(left / NS_PER_MS, 1);
}

bool CallClock::saysTrickled(const std::string& errorText) {
    return (errorText.find(DEADLINE_TEXT) != std::string::npos &&
            errorText.find(NOTHING_HEARD_TEXT) == std::string::npos) ||
           errorText.find(TOO_SLOW_TEXT) != std::string::npos;
}

void CallClock::throwIfExpired() const {
    const End why = end();
    if (why != End::None) fire(why);
    switch (why) {
        case End::None:
            if (!m_fired.load()) return;
            throw Poco::TimeoutException("call ended");
        case End::Deadline:
            throw Poco::TimeoutException(DEADLINE_TEXT + limitText(m_limitNs.load()) +
                                         (m_heard.load() ? std::string() : NOTHING_HEARD_TEXT));
        case End::NoProgress:
            throw Poco::TimeoutException("no data moved for " +
                                         std::to_string(g_noProgressNs.load() / NS_PER_MS) + " ms");
        case End::TooSlow:
            throw Poco::TimeoutException("fewer than " + std::to_string(m_minRate.load()) + TOO_SLOW_TEXT +
                                         spanText(m_windowNs.load()) +
                                         (m_overtime.load() ? " past the time-out of " : " within the time-out of ") +
                                         limitText(m_limitNs.load()));
        case End::Cancelled:
            throw Poco::TimeoutException("call cancelled");
        case End::Interrupted:
            throw Poco::TimeoutException("call interrupted");
        case End::Exiting:
            throw Poco::TimeoutException("call cancelled: the program is ending");
    }
}

void CallClock::Stop::pull() {
    m_pulled = true;
    // Under the registry's mutex, so that the watchdog, between its look at
    // the clocks and its wait, does not miss the wake.
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    registry.wake.notify_one();
}

CallClock::Stop::Use::Use(Stop& stop) : m_stop(&stop), m_outer(t_stop) { t_stop = &stop; }

CallClock::Stop::Use::~Use() {
    t_stop = m_outer;
    // A clock of this thread still registered (its session kept, or not yet
    // gone) no longer refers to the stop, which may end with this use.
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    for (CallClock* clock : registry.clocks)
        if (clock->m_stop.load() == m_stop) clock->m_stop = m_outer;
}

bool CallClock::stopPulled() { return t_stop && t_stop->pulled(); }

void CallClock::cancelRunningCalls(bool spareSentUploads) {
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    for (CallClock* clock : registry.clocks) {
        if (clock->m_paused.load()) continue;  // a kept session between calls
        if (spareSentUploads && (clock->m_awaitingUploadAnswer.load() || clock->m_landing.load())) continue;
        clock->m_cancelled = true;
        clock->m_deadlineNs = 0;
    }
    registry.wake.notify_one();
}

bool CallClock::waitForSentUploads(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        bool awaiting = g_armedLandings.load() > 0;
        {
            ClockRegistry& registry = ClockRegistry::get();
            Platform::MutexLock lock(registry.mutex);
            for (CallClock* clock : registry.clocks)
                if (!clock->m_paused.load() && !clock->expired() && clock->m_awaitingUploadAnswer.load()) awaiting = true;
        }
        if (!awaiting) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CallClock::setAwaitingUploadAnswer(bool awaiting) {
    if (awaiting && t_landing && !t_landing->m_armed) {
        t_landing->m_armed = true;
        ++g_armedLandings;
    }
    m_awaitingUploadAnswer = awaiting;
}

CallClock::Landing::Landing() : m_outer(t_landing) { t_landing = this; }

CallClock::Landing::~Landing() {
    t_landing = m_outer;
    if (m_armed) --g_armedLandings;
}

void CallClock::cancelCallsForExit() {
    g_exiting = true;
    cancelRunningCalls();
}

bool CallClock::exiting() { return g_exiting.load(); }

void CallClock::allowCallsAgain() { g_exiting = false; }

std::size_t CallClock::runningCalls() {
    ClockRegistry& registry = ClockRegistry::get();
    Platform::MutexLock lock(registry.mutex);
    return registry.clocks.size();
}

void CallClock::setNoProgressLimit(std::chrono::milliseconds limit) {
    g_noProgressNs = std::max<std::int64_t>(limit.count(), 1) * NS_PER_MS;
    ClockRegistry::get().wake.notify_one();
}

std::chrono::milliseconds CallClock::noProgressLimit() {
    return std::chrono::milliseconds(g_noProgressNs.load() / NS_PER_MS);
}

void CallClock::setMinimumRate(std::int64_t bytesPerSecond, std::chrono::milliseconds window) {
    g_minRate = std::max<std::int64_t>(bytesPerSecond, 0);
    g_rateWindowNs = std::max<std::int64_t>(window.count(), 1) * NS_PER_MS;
    ClockRegistry::get().wake.notify_one();
}

std::int64_t CallClock::minimumRate() { return g_minRate.load(); }

std::chrono::milliseconds CallClock::rateWindow() {
    return std::chrono::milliseconds(g_rateWindowNs.load() / NS_PER_MS);
}

// ---- The sockets of watched sessions ------------------------------------------------------

namespace Watching {

namespace {

// The connection closed: inside a chunked body that is a body cut short.
void closedInChunkedBody(const TransferMeter& meter) {
    if (meter.inChunkedBody.load())
        throw Poco::Net::MessageException("connection closed before the last chunk of the reply body");
}

class CountedSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    CountedSocketImpl(Poco::Net::SocketAddress::Family family, std::shared_ptr<TransferMeter> meter)
        : Poco::Net::StreamSocketImpl(family), m_meter(std::move(meter)) {}
    int sendBytes(const void* buffer, int length, int flags) override {
        const int n = Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
        m_meter->moved(n, false);
        return n;
    }
    int receiveBytes(void* buffer, int length, int flags) override {
        const int n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
        m_meter->moved(n, true);
        if (n == 0 && length > 0) closedInChunkedBody(*m_meter);
        return n;
    }

private:
    std::shared_ptr<TransferMeter> m_meter;
};

class CountedSecureImpl : public Poco::Net::SecureStreamSocketImpl {
public:
    CountedSecureImpl(Poco::Net::StreamSocketImpl* plain, Poco::Net::Context::Ptr context,
                      std::shared_ptr<TransferMeter> meter)
        : Poco::Net::SecureStreamSocketImpl(plain, context), m_meter(std::move(meter)) {}
    int sendBytes(const void* buffer, int length, int flags) override {
        const int n = Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, flags);
        m_meter->moved(n, false);
        return n;
    }
    int receiveBytes(void* buffer, int length, int flags) override {
        const int n = Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
        m_meter->moved(n, true);
        if (n == 0 && length > 0) closedInChunkedBody(*m_meter);
        return n;
    }
    void handshake() { connectSSL(); }

private:
    std::shared_ptr<TransferMeter> m_meter;
};

// A secure socket around an implementation made here.
class OwnSecureSocket : public Poco::Net::SecureStreamSocket {
public:
    explicit OwnSecureSocket(Poco::Net::SocketImpl* impl) : Poco::Net::SecureStreamSocket(impl) {}
};

// Socket's constructor from an implementation is protected.
class OwnSocket : public Poco::Net::StreamSocket {
public:
    explicit OwnSocket(Poco::Net::SocketImpl* impl) : Poco::Net::StreamSocket(impl) {}
};

// One name lookup on its helper thread, shared by every call that asks for
// the same name and port while it runs.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::unique_ptr<Poco::Net::SocketAddress> address;
    std::exception_ptr failure;
};

Poco::Net::SocketAddress systemLookup(const std::string& host, Poco::UInt16 port) {
    return Poco::Net::SocketAddress(host, port);
}

// The lookups in flight, by "host:port", and how many helper threads live
// (never more than MAX_LOOKUPS). Made once and never destroyed: a helper
// thread of a hung resolver may outlive everything else.
struct LookupTable {
    Platform::Mutex mutex;
    std::condition_variable freed;  // a helper thread ended
    std::map<std::string, std::shared_ptr<Lookup>> inFlight PX_GUARDED_BY(mutex);
    std::size_t threads PX_GUARDED_BY(mutex) = 0;
    std::atomic<LookupFunction> lookup{&systemLookup};

    static LookupTable& get() {
        static LookupTable* table = new LookupTable;
        return *table;
    }
};

// Runs on the helper thread: looks the name up, hands the result to every
// call that waits for it, and gives its place back.
void runLookup(const std::shared_ptr<Lookup>& lookup, const std::string& key, const std::string& host,
               Poco::UInt16 port, LookupFunction function) {
    std::unique_ptr<Poco::Net::SocketAddress> address;
    std::exception_ptr failure;
    try {
        address = std::make_unique<Poco::Net::SocketAddress>(function(host, port));
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->address = std::move(address);
        lookup->failure = failure;
        lookup->finished = true;
        lookup->done.notify_all();
    }
    LookupTable& table = LookupTable::get();
    Platform::MutexLock lock(table.mutex);
    auto it = table.inFlight.find(key);
    if (it != table.inFlight.end() && it->second == lookup) table.inFlight.erase(it);
    --table.threads;
    table.freed.notify_all();
}

// The lookup of `host`:`port` in flight, or a new one on a helper thread of
// its own once fewer than MAX_LOOKUPS run; waits for a free place within
// the clock (throws when it runs out).
std::shared_ptr<Lookup> lookupOf(CallClock& clock, const std::string& host, Poco::UInt16 port) {
    const std::string key = host + ":" + std::to_string(port);
    LookupTable& table = LookupTable::get();
    for (;;) {
        {
            Platform::UniqueLock lock(table.mutex);
            auto it = table.inFlight.find(key);
            if (it != table.inFlight.end()) return it->second;
            if (table.threads < MAX_LOOKUPS) {
                auto lookup = std::make_shared<Lookup>();
                const LookupFunction function = table.lookup.load();
                std::thread(runLookup, lookup, key, host, port, function).detach();
                table.inFlight[key] = lookup;
                ++table.threads;
                return lookup;
            }
            // Short waits: a cancel or an interrupt must not wait for a place.
            if (!clock.expired()) lock.waitFor(table.freed, std::chrono::milliseconds(50));
        }
        clock.throwIfExpired();
    }
}

}  // namespace

Poco::Net::SocketAddress resolve(CallClock& clock, const std::string& host, Poco::UInt16 port) {
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) return Poco::Net::SocketAddress(literal, port);
    clock.throwIfExpired();
    const std::shared_ptr<Lookup> lookup = lookupOf(clock, host, port);
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->finished) {
        if (clock.expired()) {
            lock.unlock();
            clock.throwIfExpired();
        }
        // Short waits: a cancel or an interrupt must not wait for the lookup.
        lookup->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (lookup->failure) std::rethrow_exception(lookup->failure);
    return *lookup->address;
}

void setLookup(LookupFunction lookup) { LookupTable::get().lookup = lookup ? lookup : &systemLookup; }

std::size_t lookupThreads() {
    LookupTable& table = LookupTable::get();
    Platform::MutexLock lock(table.mutex);
    return table.threads;
}

Poco::Net::StreamSocket countedSocket(Poco::Net::SocketAddress::Family family,
                                      const std::shared_ptr<TransferMeter>& meter) {
    return OwnSocket(new CountedSocketImpl(family, meter));
}

int plainDescriptor(const Poco::Net::StreamSocket& socket) { return static_cast<int>(socket.impl()->sockfd()); }

std::string proxyName(const Poco::Net::HTTPClientSession::ProxyConfig& proxy) {
    const std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
    return host + ":" + std::to_string(proxy.port);
}

void connectTunnel(Poco::Net::StreamSocket& socket, const std::string& host, Poco::UInt16 port,
                   const Poco::Net::HTTPClientSession::ProxyConfig& proxy, const Poco::Timespan& timeout) {
    // A session of its own on the connected socket: it speaks to the proxy.
    Poco::Net::HTTPClientSession tunnel(socket);
    tunnel.setKeepAlive(true);
    tunnel.setTimeout(timeout);
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, authority,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Proxy-Connection", "keep-alive");
    request.set("Host", authority);
    if (proxy.authMethod == Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC &&
        (!proxy.username.empty() || !proxy.password.empty())) {
        Poco::Net::HTTPBasicCredentials credentials(proxy.username, proxy.password);
        credentials.proxyAuthenticate(request);
    }
    tunnel.sendRequest(request);
    Poco::Net::HTTPResponse response;
    tunnel.receiveResponse(response);
    refuseProxyAnswer(response, proxy);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw ProxyRefusedException(fillText(PX_TR("the proxy %s did not open the way to the server (%s)"),
                                             {proxyName(proxy),
                                              std::to_string(static_cast<int>(response.getStatus())) + " " +
                                                  response.getReason()}));
    socket = tunnel.detachSocket();
}

void refuseProxyAnswer(const Poco::Net::HTTPResponse& response,
                       const Poco::Net::HTTPClientSession::ProxyConfig& proxy) {
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED) return;
    const std::string status = "(" + std::to_string(static_cast<int>(response.getStatus())) + " " +
                               response.getReason() + ")";
    const bool sent = proxy.authMethod == Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC &&
                      (!proxy.username.empty() || !proxy.password.empty());
    if (sent)
        throw ProxyRefusedException(fillText(
            PX_TR("the proxy %s did not accept the proxy user name and password %s; check them in the proxy settings"),
            {proxyName(proxy), status}));
    throw ProxyRefusedException(
        fillText(PX_TR("the proxy %s asks for a user name and password and none is set %s; enter them in the proxy settings"),
                 {proxyName(proxy), status}));
}

Poco::Net::StreamSocket secureOver(const Poco::Net::StreamSocket& plain, const std::string& host,
                                   const Poco::Net::StreamSocket& contextOf,
                                   const std::shared_ptr<TransferMeter>& meter) {
    const Poco::Net::Context::Ptr context = Poco::Net::SecureStreamSocket(contextOf).context();
    auto* impl = new CountedSecureImpl(static_cast<Poco::Net::StreamSocketImpl*>(plain.impl()), context, meter);
    OwnSecureSocket secure(impl);
    secure.setPeerHostName(host);
    impl->handshake();
    return secure;
}

}  // namespace Watching

}  // namespace Quovan
