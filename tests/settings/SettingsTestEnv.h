// Test fixture for the settings store: every case gets its own temporary
// home, XDG data and config folders and working directory (where the
// configuration file "config.xml" is looked up), restored afterwards.
#pragma once

#include "support/LogCapture.h"
#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include <Poco/File.h>

namespace SettingsTest {

using PxTest::LogCapture;
using PxTest::ScopedEnv;

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SettingsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { m_work = m_env.enterFolder("work"); }

  PxTest::TempEnv m_env;
  const std::string m_root = m_env.root();
  const std::string m_home = m_env.home();
  const std::string m_data = m_env.dataHome();
  const std::string m_config = m_env.configHome();
  std::string m_work;
};

}  // namespace SettingsTest
