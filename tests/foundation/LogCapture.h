// Collects the messages of one named logger while a test runs, so tests can
// check what the code reports without reading a log file.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace pxtest {

// Puts its own Sink into the logger for as long as the object lives, then hands the old channel
// and level back. Sink keeps a plain reference to this object, so the logger must let go of it
// before the members are destroyed. Both vectors grow under one lock, so entry i of each describes
// the same message.
class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName, int level = Poco::Message::PRIO_TRACE)
      : m_logger(Poco::Logger::get(loggerName)), m_oldLevel(m_logger.getLevel()) {
    m_oldChannel = m_logger.getChannel();
    m_channel = new Sink(*this);
    m_logger.setChannel(m_channel);
    m_logger.setLevel(level);
  }
  ~LogCapture() {
    m_logger.setChannel(m_oldChannel);
    m_logger.setLevel(m_oldLevel);
  }

  // Returns a copy made under the lock, so a test can walk it while other threads still log.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_texts;
  }
  std::vector<Poco::Message::Priority> priorities() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_prios;
  }

 private:
  class Sink : public Poco::Channel {
   public:
    explicit Sink(LogCapture& owner) : m_owner(owner) {}
    void log(const Poco::Message& msg) override {
      std::lock_guard<std::mutex> g(m_owner.m_mutex);
      m_owner.m_texts.push_back(msg.getText());
      m_owner.m_prios.push_back(msg.getPriority());
    }

   private:
    LogCapture& m_owner;
  };

  // Must stay declared before m_oldLevel: the old level is read through it, and members are
  // initialised in declaration order.
  Poco::Logger& m_logger;
  int m_oldLevel;
  Poco::AutoPtr<Poco::Channel> m_oldChannel;
  Poco::AutoPtr<Poco::Channel> m_channel;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_texts;
  std::vector<Poco::Message::Priority> m_prios;
};

}  // namespace pxtest
