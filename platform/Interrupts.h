// Interrupted requests and connections that must end now.
//
// A program blocked in a call of the volume (`cat`, `ls`) that gets Ctrl-C
// makes the kernel ask FUSE to interrupt its request; FUSE then sends a
// signal (SIGUSR1 unless configured otherwise) to the worker thread that
// serves the request, again every second until the request ends. The handler
// installed here only marks the receiving thread as interrupted, and only
// while that thread serves a request (an InterruptibleScope is open): the web
// call's watchdog sees the mark and ends the call, and the request answers
// EINTR.
//
// Each thread that opens a scope takes one slot of a fixed table for its
// life; the handler reaches the slot through a thread-local index, so it only
// reads and writes lock-free atomics (async-signal-safe). A thread that finds
// no free slot simply cannot be interrupted.
#pragma once

#include <atomic>

namespace Platform {

// Installs the marking handler for `signal` (whatever handled it before; the
// handler restarts interrupted system calls where the system allows).
void installInterruptHandler(int signal);

// Why a thread was interrupted, for what the log says of the calls it ends.
enum class InterruptWhy : int {
    Signal = 0,         // the request's program was interrupted (Ctrl-C)
    UserCancelled = 1,  // the user gave up the wait (Cancel)
    OutOfTime = 2,      // the wait's own budget ran out
    Exiting = 3,        // the program is ending
};

// The interruption mark of one thread, readable from any thread.
struct InterruptFlag {
    bool raised() const { return raisedCount.load(std::memory_order_acquire) != 0; }
    InterruptWhy reason() const { return static_cast<InterruptWhy>(why.load(std::memory_order_acquire)); }
    std::atomic<int> armed{0};        // the thread serves an interruptible request
    std::atomic<int> raisedCount{0};  // signals received while armed
    std::atomic<int> why{0};          // InterruptWhy of the first raise
};

// While it lives, the calling thread serves one request that may be
// interrupted: the mark is cleared when it opens and when it closes.
class InterruptibleScope {
public:
    InterruptibleScope();
    ~InterruptibleScope();
    InterruptibleScope(const InterruptibleScope&) = delete;
    InterruptibleScope& operator=(const InterruptibleScope&) = delete;
    // Whether the request was interrupted while the scope was open.
    bool interrupted() const;

private:
    InterruptFlag* m_flag;
};

// The mark of the calling thread, or null when it serves no interruptible
// request. The pointer stays valid for the life of the process.
const InterruptFlag* currentInterruptFlag();

// Marks the calling thread as interrupted when it is inside a scope (tests,
// and what the handler does).
void markCurrentThreadInterrupted();

// Marks the thread whose mark `flag` is (currentInterruptFlag on that thread)
// as interrupted, from any thread: a wait the user gave up (the sign-in's
// Cancel). The caller makes sure that thread's scope is still open.
void raiseInterrupt(const InterruptFlag* flag, InterruptWhy why);

// Ends a TCP connection at once from any thread, including send, receive,
// connect or a TLS handshake blocked on it in another thread: the blocked
// call and every later one on the socket fail with an error of their own
// (never a quiet end of data). `fd` is a descriptor of the socket (a
// duplicate will do). Safe on a socket that is already closed by the peer.
void abortConnection(int fd);

}  // namespace Platform
