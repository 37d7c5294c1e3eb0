// Collects the messages of one named Poco logger (by default "root") while in
// scope, so a test can check what the code reports, at which priority, and
// that no secret is among it. The logger's channel and level are restored at
// the end.
//
// Poco's logger swaps its channel without a lock: a capture put in place or
// taken away while other threads log (a mounted volume's) races with them
// (tests/tsan.supp names it), and a thread that read the channel just before
// it was put back may still be writing into the capture's sink: every sink
// stays alive until the program ends.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace PxTest {

class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName = "root", int level = Poco::Message::PRIO_TRACE)
        : m_logger(Poco::Logger::get(loggerName)), m_oldLevel(m_logger.getLevel()), m_sink(new Sink) {
        m_oldChannel = m_logger.getChannel();
        m_logger.setChannel(m_sink);
        m_logger.setLevel(level);
    }
    ~LogCapture() {
        m_logger.setChannel(m_oldChannel);
        m_logger.setLevel(m_oldLevel);
        static std::mutex keptMutex;
        static std::vector<Poco::AutoPtr<Sink>> kept;
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back(m_sink);
    }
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

private:
    struct Sink : Poco::Channel {
        void log(const Poco::Message& msg) override {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(msg.getText());
            prios.push_back(msg.getPriority());
        }
        mutable std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<Poco::Message::Priority> prios;
    };

    Poco::Logger& m_logger;
    int m_oldLevel;
    Poco::AutoPtr<Sink> m_sink;
    Poco::Channel::Ptr m_oldChannel;
};

}  // namespace PxTest
