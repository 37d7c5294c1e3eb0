// The per-user data folder and the database path.
#include "client/settings/Paths.h"

#include "SettingsTestEnv.h"

#include <Poco/Exception.h>

using namespace Quovan;
using SettingsTest::ScopedEnv;
using SettingsTest::SettingsEnvTest;
using SettingsTest::modeOf;

namespace {

class PathsTest : public SettingsEnvTest {};

TEST_F(PathsTest, FolderFollowsXdgDataHome) {
  EXPECT_EQ(Util::getAppSupportFolder("Pexoria", "Wendrix"), m_data + "/Pexoria/Wendrix/");
  ScopedEnv unset("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(Util::getAppSupportFolder("Pexoria", "Wendrix"), m_home + "/.local/share/Pexoria/Wendrix/");
  EXPECT_FALSE(Poco::File(m_home + "/.local").exists());  // composing creates nothing
}

TEST_F(PathsTest, DatabasePathCreatesOwnerOnlyFolders) {
  Poco::File(m_data).createDirectories();
  ASSERT_EQ(::chmod(m_data.c_str(), 0755), 0);

  EXPECT_EQ(Util::getDBPath(), m_data + "/Pexoria/Wendrix/data/pxwd");
  for (const char* sub : {"/Pexoria", "/Pexoria/Wendrix", "/Pexoria/Wendrix/data"})
    EXPECT_EQ(modeOf(m_data + sub), 0700u) << sub;
  EXPECT_EQ(modeOf(m_data), 0755u);  // an existing shared folder keeps its mode
  EXPECT_EQ(Util::getDBPath(), m_data + "/Pexoria/Wendrix/data/pxwd");  // idempotent
}

TEST_F(PathsTest, UncreatableFolderThrowsFileException) {
  PxTest::writeWholeFile(m_root + "/plainfile", "x");
  ScopedEnv blocked("XDG_DATA_HOME", (m_root + "/plainfile").c_str());
  EXPECT_THROW(Util::getDBPath(), Poco::CreateFileException);
}

}  // namespace
