// Test fixture for the settings store: every case gets its own temporary
// home, XDG data and config folders and working directory (where the
// configuration file "config.xml" is looked up), restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <Poco/File.h>

namespace SettingsTest {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had)
      ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

inline std::string makeTempDir() {
  std::string tmpl = "/tmp/pxsettings-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  return p;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SettingsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = makeTempDir();
    m_home = m_root + "/home";
    m_data = m_root + "/xdgdata";
    m_config = m_root + "/xdgconfig";
    m_work = m_root + "/work";
    for (const std::string& d : {m_home, m_config, m_work}) Poco::File(d).createDirectories();
    m_envHome = std::make_unique<ScopedEnv>("HOME", m_home.c_str());
    m_envData = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_data.c_str());
    m_envConfig = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", m_config.c_str());
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) m_oldCwd = buf;
    ASSERT_EQ(::chdir(m_work.c_str()), 0);
  }
  void TearDown() override {
    if (!m_oldCwd.empty()) (void)::chdir(m_oldCwd.c_str());
    m_envConfig.reset();
    m_envData.reset();
    m_envHome.reset();
    // Make folders writable again before removal (some tests lock them).
    (void)::chmod(m_root.c_str(), 0700);
    try {
      Poco::File(m_root).remove(true);
    } catch (...) {
    }
  }

  std::string m_root, m_home, m_data, m_config, m_work, m_oldCwd;
  std::unique_ptr<ScopedEnv> m_envHome, m_envData, m_envConfig;
};

}  // namespace SettingsTest

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <vector>

namespace SettingsTest {

// Collects the messages of one logger for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger) : m_logger(Poco::Logger::get(logger)) {
    m_oldChannel = m_logger.getChannel();
    m_oldLevel = m_logger.getLevel();
    m_channel = new Collector;
    m_logger.setChannel(m_channel);
    m_logger.setLevel(Poco::Message::PRIO_TRACE);
  }
  ~LogCapture() {
    m_logger.setChannel(m_oldChannel);
    m_logger.setLevel(m_oldLevel);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(m_channel->mutex);
    return m_channel->texts;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  int count(Poco::Message::Priority prio) const {
    std::lock_guard<std::mutex> g(m_channel->mutex);
    int n = 0;
    for (auto p : m_channel->prios) n += p == prio;
    return n;
  }

 private:
  struct Collector : Poco::Channel {
    void log(const Poco::Message& msg) override {
      std::lock_guard<std::mutex> g(mutex);
      texts.push_back(msg.getText());
      prios.push_back(msg.getPriority());
    }
    mutable std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<Poco::Message::Priority> prios;
  };
  Poco::Logger& m_logger;
  Poco::AutoPtr<Collector> m_channel;
  Poco::Channel::Ptr m_oldChannel;
  int m_oldLevel;
};

}  // namespace SettingsTest
