// A signed-in engine in a hermetic environment with a test server of its
// own, for calling the volume's operations directly (the cases a mounted
// volume cannot show: races of marks, server answers that are unknown, ...).
// Profile "demo": the volume folder "/My Files" is the server folder "/demo".
#pragma once

#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/volume/Volume.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NoticeSink : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (type == SHOW_NOTIFICATION) m_notices.push_back(text);
  }
  std::vector<std::string> notices() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notices;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_notices;
};

class DirectVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Open (as FUSE would, with these flags), and release.
  int open(const std::string& path, int flags);
  int release(const std::string& path);
  // Writes at an offset through the engine; the byte count or -errno.
  int write(const std::string& path, const std::string& data, off_t offset = 0);
  // Reads up to `size` bytes at `offset`; empty on an error (kept in `result`).
  std::string read(const std::string& path, size_t size = 1 << 20, off_t offset = 0, int* result = nullptr);
  int create(const std::string& path, int flags = 0);
  // Lists a volume folder through the engine (fills the listing cache).
  bool list(const std::string& folder);
  // The cache copy of a volume path.
  std::string cachePath(const std::string& volumePath);
  bool hasActivity(const std::string& text);
  size_t requestCount(const std::string& command);

  std::unique_ptr<PxTest::TempEnv> m_env;
  std::unique_ptr<PxTest::TestServer> m_server;
  std::unique_ptr<Pexoria> m_engine;
  PxVolume::Volume* m_volume = nullptr;
  std::shared_ptr<NoticeSink> m_sink;
  std::string m_previousDir;
};
