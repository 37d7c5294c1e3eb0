// The per-user data folder and the database path.
#include "client/settings/Paths.h"

#include "SettingsTestEnv.h"
#include "support/OwnNamespace.h"

#include <Poco/Exception.h>

#include <sys/stat.h>
#include <unistd.h>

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

// The client's own data folder is made owner-only when found looser; one
// that another user owns is refused, never used.
TEST_F(PathsTest, LooseDataFolderIsTightenedAndAForeignOneRefused) {
  const std::string data = m_data + "/Pexoria/Wendrix/data";
  Poco::File(data).createDirectories();
  for (const std::string& folder : {m_data + "/Pexoria", m_data + "/Pexoria/Wendrix", data})
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
  EXPECT_EQ(Util::getDBPath(), data + "/pxwd");
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(m_data + "/Pexoria/Wendrix"), 0700u);
  EXPECT_EQ(modeOf(m_data + "/Pexoria"), 0777u);  // the company's folder may be shared

  // What went wrong when the folder is another user's ("" when it was
  // refused and left as it was).
  const auto refused = [&]() -> std::string {
    const mode_t before = modeOf(data);
    try {
      Util::getDBPath();
      return "a folder of another user was used";
    } catch (const Poco::CreateFileException& e) {
      if (e.displayText().find(data + " belongs to another user") == std::string::npos)
        return "refused for another reason: " + e.displayText();
    }
    if (modeOf(data) != before) return "its mode was changed";  // not ours to change
    if (Poco::File(data + "/pxwd").exists()) return "the database was made in it";
    return "";
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(data.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chmod(data.c_str(), 0777));
    EXPECT_EQ("", refused());
    EXPECT_EQ(modeOf(data), 0777u);
  } else {
    if (auto why = PxTest::ownNamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // Another user cannot give the folder away: a child shows a folder of
    // root's there, in a user namespace where root's files are "nobody's".
    EXPECT_EQ("", PxTest::inChild([&] {
      if (auto why = PxTest::enterOwnMountNamespace(); !why.empty()) return why;
      if (auto why = PxTest::bindOver("/usr/share", data); !why.empty()) return why;
      return refused();
    }));
  }
}

TEST_F(PathsTest, UncreatableFolderThrowsFileException) {
  PxTest::writeWholeFile(m_root + "/plainfile", "x");
  ScopedEnv blocked("XDG_DATA_HOME", (m_root + "/plainfile").c_str());
  EXPECT_THROW(Util::getDBPath(), Poco::CreateFileException);
}

}  // namespace
