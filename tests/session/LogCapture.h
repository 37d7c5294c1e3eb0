// Captures every message of the "root" logger while in scope, so a test can
// check what the connection object writes (and that no secret is among it).
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

// Puts a recording Sink in place of the channel of the Poco logger named "root" and opens that
// logger to trace level; the destructor puts the saved channel and level back. Messages pass from
// the logger into the Sink's list, and the query methods work on copies of it, so a test can ask
// while logging goes on.
class LogCapture {
public:
    LogCapture() : m_channel(new Sink) {
        Poco::Logger& root = Poco::Logger::get("root");
        m_oldLevel = root.getLevel();
        m_oldChannel = root.getChannel();
        root.setChannel(m_channel);
        // The logger drops messages by level before it calls its channel, so a stricter level
        // would hide text from the Sink.
        root.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~LogCapture() {
        Poco::Logger& root = Poco::Logger::get("root");
        root.setChannel(m_oldChannel);
        root.setLevel(m_oldLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return m_channel->lines(); }
    std::string all() const {
        std::string text;
        for (const auto& line : lines()) text += line + "\n";
        return text;
    }
    bool contains(const std::string& part) const { return all().find(part) != std::string::npos; }

private:
    class Sink : public Poco::Channel {
    public:
        void log(const Poco::Message& msg) override {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(msg.getText());
        }
        std::vector<std::string> lines() const {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_lines;
    };

    Poco::AutoPtr<Sink> m_channel;
    Poco::Channel::Ptr m_oldChannel;
    int m_oldLevel = 0;
};
