/*
 * Puts a forwarding channel in front of a logger's own and copies messages from it into the sinks
 * of the captures that joined. The logger itself is opened to trace level, so the level it had is
 * applied in the tap instead, and each sink filters by its own. Taps stay in a static map and are
 * reused by later captures.
 */
#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <map>

namespace PxTest {
namespace {

// Stands in a logger's channel for the whole program (see LogCapture.h).
class LogTap : public Poco::Channel {
public:
    LogTap(Poco::Channel::Ptr inner, int innerLevel) : m_inner(std::move(inner)), m_innerLevel(innerLevel) {}

    void join(const std::shared_ptr<LogCapture::Sink>& sink) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sinks.push_back(sink);
    }
    void setInnerLevel(int level) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_innerLevel = level;
    }
    void leave(const std::shared_ptr<LogCapture::Sink>& sink) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
    }

    // Copies the channel, level and sink list under the lock and works on the copies, so no
    // channel or sink is written to while the tap's lock is held; the shared pointers keep a sink
    // alive if its capture leaves meanwhile.
    void log(const Poco::Message& msg) override {
        Poco::Channel::Ptr inner;
        int innerLevel;
        std::vector<std::shared_ptr<LogCapture::Sink>> sinks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            inner = m_inner;
            innerLevel = m_innerLevel;
            sinks = m_sinks;
        }
        // Poco's numbers grow as messages matter less: with an inner level of 6 (information), a
        // debug message (7) stops here but still reaches a sink at 8 (trace).
        if (inner && msg.getPriority() <= innerLevel) inner->log(msg);
        for (const auto& sink : sinks) {
            if (msg.getPriority() > sink->level) continue;
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->texts.push_back(msg.getText());
            sink->prios.push_back(msg.getPriority());
        }
    }

private:
    std::mutex m_mutex;
    Poco::Channel::Ptr m_inner;
    int m_innerLevel;
    std::vector<std::shared_ptr<LogCapture::Sink>> m_sinks;
};

// The tap standing in the named logger, put there if the logger has none (at
// the program's start, or after the program put its own channel there).
Poco::AutoPtr<LogTap> tapOf(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, Poco::AutoPtr<LogTap>> taps;
    std::lock_guard<std::mutex> lock(mutex);
    Poco::Logger& logger = Poco::Logger::get(name);
    auto& tap = taps[name];
    if (!tap || logger.getChannel().get() != tap.get()) {
        tap = new LogTap(logger.getChannel(), logger.getLevel());
        logger.setChannel(tap);
    }
    // A level set on the logger since the last capture moves into the tap, and the logger goes
    // back to trace; otherwise it would drop messages before the tap saw them.
    if (logger.getLevel() != Poco::Message::PRIO_TRACE) {
        tap->setInnerLevel(logger.getLevel());
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }
    return tap;
}

// The loggers the client writes to, tapped before any test starts a thread.
const bool tappedAtStart = [] {
    for (const char* name : {"root", "pxwendrix", "PoManager", "VirtualFS", "quovancbfs"}) tapOf(name);
    return true;
}();

}  // namespace

LogCapture::LogCapture(const std::string& loggerName, int level)
    : m_sink(std::make_shared<Sink>()) {
    m_sink->level = level;
    Poco::AutoPtr<LogTap> tap = tapOf(loggerName);
    tap->join(m_sink);
    // Holds the tap that was joined, since the map may have a newer one for this name by the time
    // the capture ends.
    m_leave = [tap, sink = m_sink]() mutable { tap->leave(sink); };
}

LogCapture::~LogCapture() { m_leave(); }

}  // namespace PxTest
