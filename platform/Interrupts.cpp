#include "platform/Interrupts.h"

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

namespace Platform {

namespace {

constexpr int SLOTS = 512;
InterruptFlag g_slots[SLOTS];
std::atomic<int> g_taken[SLOTS];

// Initial-exec: reading it is a plain memory access, safe in a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local int t_slot = -1;

// Gives the thread's slot back when the thread ends.
struct SlotOwner {
    ~SlotOwner() {
        if (t_slot < 0) return;
        const int slot = t_slot;
        t_slot = -1;
        g_slots[slot].armed.store(0);
        g_slots[slot].raisedCount.store(0);
        g_taken[slot].store(0, std::memory_order_release);
    }
};

InterruptFlag* ownSlot() {
    if (t_slot >= 0) return &g_slots[t_slot];
    for (int i = 0; i < SLOTS; ++i) {
        int expected = 0;
        if (g_taken[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            thread_local SlotOwner owner;
            (void)owner;
            t_slot = i;
            return &g_slots[i];
        }
    }
    return nullptr;
}

extern "C" void onInterruptSignal(int) {
    const int saved = errno;
    markCurrentThreadInterrupted();
    errno = saved;
}

}  // namespace

void installInterruptHandler(int signal) {
    struct sigaction action {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void markCurrentThreadInterrupted() {
    const int slot = t_slot;
    if (slot < 0) return;
    InterruptFlag& flag = g_slots[slot];
    if (flag.armed.load(std::memory_order_acquire)) flag.raisedCount.fetch_add(1, std::memory_order_acq_rel);
}

void raiseInterrupt(const InterruptFlag* flag, InterruptWhy why) {
  for (InterruptFlag& own : g_slots) {
    if (&own != flag) continue;
    if (!own.armed.load(std::memory_order_acquire)) return;
    // The first reason counts (a Cancel after the budget ran out changes
    // nothing): it is set before the mark is raised, so whoever sees the
    // mark reads it.
    int none = static_cast<int>(InterruptWhy::Signal);
    if (!own.raised()) own.why.compare_exchange_strong(none, static_cast<int>(why), std::memory_order_acq_rel);
    own.raisedCount.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
}

InterruptibleScope::InterruptibleScope() : m_flag(ownSlot()) {
    if (!m_flag) return;
    m_flag->raisedCount.store(0);
    m_flag->why.store(static_cast<int>(InterruptWhy::Signal));
    m_flag->armed.store(1, std::memory_order_release);
}

InterruptibleScope::~InterruptibleScope() {
    if (!m_flag) return;
    m_flag->armed.store(0, std::memory_order_release);
    m_flag->raisedCount.store(0);
    m_flag->why.store(static_cast<int>(InterruptWhy::Signal));
}

bool InterruptibleScope::interrupted() const { return m_flag && m_flag->raised(); }

const InterruptFlag* currentInterruptFlag() {
    const int slot = t_slot;
    if (slot < 0 || !g_slots[slot].armed.load(std::memory_order_acquire)) return nullptr;
    return &g_slots[slot];
}

void abortConnection(int fd) {
    if (fd < 0) return;
    // Dissolving the connection (connect to AF_UNSPEC) resets it and wakes
    // every call blocked on it with an error; calls that follow fail with
    // one too. A shut-down socket instead reads as a quiet end of data, which
    // retry loops that look at a stale errno may never leave.
    struct sockaddr_storage none {};
    none.ss_family = AF_UNSPEC;
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&none), sizeof(none)) == 0) return;
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace Platform
