#include "connector/CallClock.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

namespace Quovan {

namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The clocks in flight and the one watchdog thread. Made once and never
// destroyed: the watchdog may still wait on it while the process ends.
struct ClockRegistry {
    std::mutex mutex;
    std::condition_variable wake;
    std::set<CallClock*> clocks;  // guarded by mutex
    bool started = false;         // guarded by mutex

    static ClockRegistry& get() {
        static ClockRegistry* registry = new ClockRegistry;
        return *registry;
    }

    void add(CallClock* clock) {
        std::lock_guard<std::mutex> lock(mutex);
        clocks.insert(clock);
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();
        }
        wake.notify_one();
    }

    void remove(CallClock* clock) {
        std::lock_guard<std::mutex> lock(mutex);
        clocks.erase(clock);
        if (clock->m_fd >= 0) ::close(clock->m_fd);
        clock->m_fd = -1;
    }

    // Shuts the socket of every clock whose deadline has passed (under the
    // lock, so no descriptor is closed meanwhile).
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const std::int64_t now = nowNs();
            std::int64_t next = now + std::int64_t(3600) * 1000000000;
            for (CallClock* clock : clocks) {
                const std::int64_t deadline = clock->m_deadlineNs.load();
                if (deadline <= now) {
                    if (!clock->m_fired.exchange(true)) {
                        Poco::Logger::get("root").error(
                            "Call deadline of " + std::to_string(clock->m_seconds.load()) + " s passed" +
                            (clock->m_cancelled.load() ? " (cancelled)" : "") + "; closing its connection");
                    }
                    if (clock->m_fd >= 0) ::shutdown(clock->m_fd, SHUT_RDWR);
                } else if (deadline < next) {
                    next = deadline;
                }
            }
            wake.wait_for(lock, std::chrono::nanoseconds(next - now));
        }
    }
};

CallClock::CallClock(int seconds) {
    m_seconds = seconds > 0 ? seconds : DEFAULT_SECONDS;
    m_deadlineNs = nowNs() + std::int64_t(m_seconds) * 1000000000;
    ClockRegistry::get().add(this);
}

CallClock::~CallClock() { ClockRegistry::get().remove(this); }

void CallClock::restart(int seconds) {
    if (m_fired.load() || m_cancelled.load()) return;
    m_seconds = seconds > 0 ? seconds : DEFAULT_SECONDS;
    m_deadlineNs = nowNs() + std::int64_t(m_seconds.load()) * 1000000000;
    m_paused = false;
    ClockRegistry::get().wake.notify_one();
}

void CallClock::pause() {
    ClockRegistry& registry = ClockRegistry::get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (m_fired.load() || m_cancelled.load()) return;
    m_paused = true;
    m_deadlineNs = std::numeric_limits<std::int64_t>::max();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void CallClock::watchSocket(int fd) {
    if (fd < 0) return;
    ClockRegistry& registry = ClockRegistry::get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (m_fd >= 0) ::close(m_fd);
    // A duplicate: the socket stays valid for the watchdog even when the
    // session closes its own descriptor first.
    m_fd = ::dup(fd);
    if (m_fired.load() && m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    registry.wake.notify_one();
}

void CallClock::credit(std::int64_t bytes) {
    if (bytes <= 0 || m_fired.load() || m_cancelled.load()) return;
    m_deadlineNs.fetch_add(bytes * (1000000000 / MIN_TRANSFER_RATE));
}

bool CallClock::expired() const {
    return m_fired.load() || m_cancelled.load() || nowNs() >= m_deadlineNs.load();
}

std::int64_t CallClock::remainingMs() const {
    if (m_fired.load() || m_cancelled.load()) return 0;
    const std::int64_t left = m_deadlineNs.load() - nowNs();
    if (left <= 0) return 0;
    return left / 1000000 > 0 ? left / 1000000 : 1;
}

void CallClock::throwIfExpired() const {
    if (!expired()) return;
    if (m_cancelled.load()) throw Poco::TimeoutException("call cancelled");
    throw Poco::TimeoutException("no complete reply within " + std::to_string(m_seconds.load()) + " s");
}

void CallClock::cancelRunningCalls() {
    ClockRegistry& registry = ClockRegistry::get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (CallClock* clock : registry.clocks) {
        if (clock->m_paused.load()) continue;  // a kept session between calls
        clock->m_cancelled = true;
        clock->m_deadlineNs = 0;
    }
    registry.wake.notify_one();
}

std::size_t CallClock::runningCalls() {
    ClockRegistry& registry = ClockRegistry::get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.clocks.size();
}

}  // namespace Quovan
