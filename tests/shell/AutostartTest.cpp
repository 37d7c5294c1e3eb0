// Start at login: the autostart entry's presence is the setting; it is
// written (mode 0644, the program quoted as one argument) only for an
// installed program, and removed on request.
#include "ShellEnv.h"

#include "platform/Desktop.h"
#include "support/EndChild.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Process.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string entryFile() { return Platform::autostartFolder() + "/com.pexoria.wendrix.desktop"; }

TEST(AutostartTest, PresenceIsTheSettingAndDisablingRemovesIt) {
  PxTest::TempEnv env;
  EXPECT_EQ(env.root() + "/config/autostart", Platform::autostartFolder());
  EXPECT_FALSE(GetRunOnStartup());
  {
    // Disabling with nothing there: logged, nothing changes.
    PxTest::LogCapture log("pxwendrix");
    SetRunOnStartup(false);
    EXPECT_FALSE(log.contains("Exception")) << "no folder: nothing to remove";
    Poco::File(Platform::autostartFolder()).createDirectories();
    SetRunOnStartup(false);
    EXPECT_TRUE(log.contains("SetRunOnStartup Exception setting up auto start! ")) << log.all();
  }
  { std::ofstream(entryFile()) << "anything"; }
  EXPECT_TRUE(GetRunOnStartup());
  SetRunOnStartup(false);
  EXPECT_FALSE(GetRunOnStartup());
  EXPECT_FALSE(Poco::File(entryFile()).exists());
}

TEST(AutostartTest, AProgramOutsideAnInstallFolderWritesNothing) {
  PxTest::TempEnv env;
  ASSERT_FALSE(Platform::isInstalledProgram(Platform::executableFile()));
  PxTest::LogCapture log("pxwendrix");
  SetRunOnStartup(true);
  EXPECT_FALSE(GetRunOnStartup());
  EXPECT_TRUE(log.contains("Using fullAppPath \n")) << log.all();
}

// Installed is where an install put the program: its resources in
// <prefix>/share/<name> beside the program's folder, whatever that folder's
// name; a folder named "bin" alone is no install.
TEST(AutostartTest, InstalledProgramTable) {
  PxTest::TempDir dir;
  const std::string root = dir.path();
  const auto installed = [&](const std::string& prefix, const std::string& name) {
    Poco::File(root + prefix + "/share/" + name).createDirectories();
    std::ofstream(root + prefix + "/share/" + name + "/" + Platform::INSTALLED_RESOURCE_MARK) << "zip";
  };
  installed("/usr", "wendrix");
  installed("/opt/Wendrix", "wendrix");
  Poco::File(root + "/half/share/wendrix").createDirectories();  // no resources in it
  Poco::File(root + "/file/share").createDirectories();
  std::ofstream(root + "/file/share/wendrix") << "not a folder";
  const std::vector<std::pair<std::string, bool>> cases = {
      {root + "/usr/bin/wendrix", true},
      {root + "/usr/libexec/wendrix", true},  // the prefix's resources, another folder's name
      {root + "/opt/Wendrix/bin/wendrix", true},
      {root + "/home/a/bin/wendrix", false},  // a folder named bin, nothing installed
      {"/srv/bin/wendrix", false},
      {root + "/usr/bin/other", false},       // the prefix holds another program's resources
      {root + "/half/bin/wendrix", false},
      {root + "/file/bin/wendrix", false},
      {root + "/build/client/wendrix", false},
      {"/wendrix", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Platform::isInstalledProgram(c.first)) << c.first;
}

TEST(AutostartTest, EntryTextQuotesTheProgramAsOneArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/wendrix", "Exec=\"/usr/bin/wendrix\"\n"},
      {"/home/a b/bin/wendrix", "Exec=\"/home/a b/bin/wendrix\"\n"},
      {"/x/$HOME`id`/bin/w", "Exec=\"/x/\\\\$HOME\\\\`id\\\\`/bin/w\"\n"},
      {"/x/\"q\"/bin/w", "Exec=\"/x/\\\\\"q\\\\\"/bin/w\"\n"},
      {"/x/back\\slash/bin/w", "Exec=\"/x/back\\\\\\\\slash/bin/w\"\n"},
      {"/x/100%/bin/w", "Exec=\"/x/100%%/bin/w\"\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(Platform::autostartEntryText(c.first, "Wendrix", text)) << c.first;
    EXPECT_NE(std::string::npos, text.find("\n" + c.second)) << text;
    EXPECT_EQ(0u, text.find("[Desktop Entry]\nType=Application\nName=Wendrix\n")) << text;
  }
  std::string text;
  EXPECT_FALSE(Platform::autostartEntryText("/x/bin/a\nExec=evil", "Wendrix", text));
}

// Run as an installed program: this test program linked into a "bin" folder
// runs the writing half below in a process of its own.
TEST(AutostartTest, AnInstalledProgramWritesTheEntryReadableByAllWritableByItsOwner) {
  PxTest::TempEnv env;
  const std::string bin = env.root() + "/inst/bin";
  Poco::File(bin).createDirectories();
  const std::string exe = bin + "/shelltest";
  Poco::File(env.root() + "/inst/share/shelltest").createDirectories();
  std::ofstream(env.root() + "/inst/share/shelltest/" + Platform::INSTALLED_RESOURCE_MARK) << "zip";
  if (::link(Platform::executableFile().c_str(), exe.c_str()) != 0) {
    Poco::File(Platform::executableFile()).copyTo(exe);
  }
  const mode_t oldMask = ::umask(0);  // the mode does not depend on the file-creation mask
  Poco::Process::Env childEnv{{"PX_AUTOSTART_CHILD", "1"}};
  Poco::ProcessHandle h = Poco::Process::launch(
      exe, {"--gtest_filter=AutostartTest.DISABLED_WriteTwiceAsInstalled", "--gtest_also_run_disabled_tests"}, env.root(),
      nullptr, nullptr, nullptr, childEnv);
  EXPECT_EQ(0, PxTest::awaitExit(h.id(), "the test program run as installed"));
  ::umask(oldMask);
  ASSERT_TRUE(GetRunOnStartup());
  const std::string text = ShellTest::readFile(entryFile());
  EXPECT_NE(std::string::npos, text.find("Exec=\"" + exe + "\"\n")) << text;
  struct stat st {};
  ASSERT_EQ(0, ::stat(entryFile().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);
}

TEST(AutostartTest, DISABLED_WriteTwiceAsInstalled) {
  if (!std::getenv("PX_AUTOSTART_CHILD")) GTEST_SKIP();
  SetRunOnStartup(true);
  const std::string first = ShellTest::readFile(entryFile());
  SetRunOnStartup(true);
  EXPECT_EQ(first, ShellTest::readFile(entryFile()));
  EXPECT_TRUE(GetRunOnStartup());
}

}  // namespace

TEST(AutostartTest, ResourceFolderOfInstalledAndBuiltPrograms) {
  PxTest::TempEnv env;
  const std::string root = env.root();
  Poco::File(root + "/prefix/bin").createDirectories();
  Poco::File(root + "/prefix/share/wendrix").createDirectories();
  std::ofstream(root + "/prefix/share/wendrix/" + Platform::INSTALLED_RESOURCE_MARK) << "zip";
  Poco::File(root + "/bare/bin").createDirectories();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root + "/prefix/bin/wendrix", root + "/prefix/share/wendrix"},  // installed: share/<name>
      {root + "/bare/bin/wendrix", root + "/bare/bin"},                // bin without share: beside it
      {root + "/build/client/wendrix", root + "/build/client"},        // a build folder
      {root + "/prefix/bin/other", root + "/prefix/bin"},              // share/ holds another program's
      {"wendrix", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Platform::resourceFolder(c.first)) << c.first;
}
