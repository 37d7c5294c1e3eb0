// A hermetic place for one engine: HOME and the XDG folders point into a
// fresh temp folder, the working directory is a folder of its own there (the
// engine reads "config.xml" and "custom.xml" from it), and the event bridge
// records what the engine posts.
#pragma once

#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/settings/Database.h"
#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct PostedEvent {
  uiEventType type;
  std::string text;
  int value;
};

class RecordingSink : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({type, text, value});
  }
  std::vector<PostedEvent> events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::vector<uiEventType> types() const {
    std::vector<uiEventType> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<PostedEvent> m_events;
};

class EngineEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "config.xml" in the working directory: one `config` record with
  // these fields (the file's values win over stored settings).
  void writeConfig(const std::map<std::string, std::string>& fields);
  // Writes "custom.xml" with one `config` record per map.
  void writeCustom(const std::vector<std::map<std::string, std::string>>& records);
  // A second connection to the engine's settings database.
  std::shared_ptr<Quovan::FsDB> openDb();
  // The stored value of a row of section "config", or "<missing>".
  std::string stored(const std::string& name);
  // Every activity message text (without time stamp and type), oldest first.
  std::vector<std::string> activityTexts(Pexoria& engine);

  PxTest::TempEnv m_env;
  std::string m_root;   // the temp folder, ending in "/"
  std::string m_home;   // HOME, ending in "/"
  std::string m_work;   // working directory, ending in "/"
  std::shared_ptr<RecordingSink> m_sink;
};
