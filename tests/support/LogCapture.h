// Collects the messages of one named Poco logger (by default "root") while in
// scope, so a test can check what the code reports, at which priority, and
// that no secret is among it.
//
// Poco's logger reads its channel and level without a lock, so neither may
// change while other threads (a mounted volume's) log. Each captured logger
// is therefore given a tap once, before any test runs: a channel that passes
// every message on to the channel the logger had, at the level it had, and
// hands it also to the captures standing at that moment. A capture only joins
// and leaves the tap's list, under the tap's lock. A test program that puts
// its own channel in the logger's place (the shell's log setup) gets a new
// tap around it at its next capture. A thread that took the list just before
// a capture left may still write into its sink: the sink is shared with it.
#pragma once

#include <Poco/Message.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PxTest {

class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName = "root", int level = Poco::Message::PRIO_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Message texts, oldest first.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->texts;
    }
    std::vector<Poco::Message::Priority> priorities() const {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->prios;
    }
    // Every text, each followed by a newline.
    std::string all() const {
        std::string text;
        for (const auto& line : lines()) text += line + "\n";
        return text;
    }
    bool contains(const std::string& part) const { return all().find(part) != std::string::npos; }
    int count(Poco::Message::Priority prio) const {
        int n = 0;
        for (auto p : priorities()) n += p == prio;
        return n;
    }

    // What one capture has collected; written by the logging threads.
    struct Sink {
        int level = Poco::Message::PRIO_TRACE;
        mutable std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<Poco::Message::Priority> prios;
    };

private:
    std::shared_ptr<Sink> m_sink;
    std::function<void()> m_leave;  // takes the sink off the tap it joined
};

}  // namespace PxTest
