// The whole program: `wendrix` started on a virtual display with a stored
// sign-in and a configuration file pointing at the test server signs in,
// mounts, shows the server's files at the mount point, and on SIGTERM
// unmounts and exits with status 0.
#include "ShellEnv.h"

#include "client/settings/Settings.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Thread.h>

#include <fstream>
#include <sstream>
#include <csignal>
#include <unistd.h>

namespace {

const std::string WENDRIX = PX_BINARY_DIR "/client/wendrix";

bool mounted(const std::string& mountPoint) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
  return false;
}

// `ls` of a folder in a separate process with a time limit, so a stuck
// volume cannot hang the test.
std::string listFolder(const std::string& folder) {
  Poco::Pipe out;
  Poco::ProcessHandle h = Poco::Process::launch("timeout", {"10", "ls", "-1", folder}, nullptr, &out, nullptr);
  Poco::PipeInputStream in(out);
  std::stringstream s;
  s << in.rdbuf();
  h.wait();
  return s.str();
}

// A virtual display of our own on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    Poco::Pipe out;
    m_handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
        "Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, nullptr, &out, nullptr));
    Poco::PipeInputStream in(out);
    std::string number;
    std::getline(in, number);
    m_display = number.empty() ? std::string() : ":" + number;
  }
  ~VirtualDisplay() {
    if (m_handle) {
      Poco::Process::kill(*m_handle);
      m_handle->wait();
    }
  }
  const std::string& name() const { return m_display; }

 private:
  std::unique_ptr<Poco::ProcessHandle> m_handle;
  std::string m_display;
};

TEST(EndToEndTest, SignsInMountsListsAndUnmountsOnTerm) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(WENDRIX).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/hello.txt", "hello");
  server.makeFolder("/anna/docs");

  // The program reads config.xml from its own folder: give it one of its own.
  const std::string app = env.root() + "/app";
  Poco::File(app).createDirectories();
  const std::string exe = app + "/wendrix";
  if (::link(WENDRIX.c_str(), exe.c_str()) != 0) Poco::File(WENDRIX).copyTo(exe);
  const std::string mnt = env.root() + "/mnt";
  Poco::File(mnt).createDirectories();
  ShellTest::writeRecords(app + "/config.xml", {{{"mountpoint", mnt}, {"loglevel", "debug"}}});

  // A stored sign-in, as the sign-in window leaves it.
  {
    auto db = std::make_shared<Quovan::FsDB>();
    db->openDB(Quovan::Util::getDBPath(), "");
    auto record = std::make_shared<Quovan::Record>();
    (*record)[Quovan::URL_KEY] = server.url();
    (*record)[Quovan::PROFILE_KEY] = "anna";
    (*record)[Quovan::PASSWORD_KEY] = "pw";
    (*record)[Quovan::LOGINMODE_KEY] = "0";
    ASSERT_TRUE(Quovan::Util::setSettings(db, Quovan::RecordList{record}));
  }

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  // Under the leak checker the GUI libraries' process-lifetime objects are
  // suppressed (third-party only).
  Poco::Process::Env childEnv{{"DISPLAY", display.name()},
                              {"TMPDIR", env.root()},
                              {"LSAN_OPTIONS", "suppressions=" PX_SOURCE_DIR "/tests/lsan-gui.supp:print_suppressions=0"}};
  Poco::Pipe out;
  Poco::ProcessHandle wendrix = Poco::Process::launch(exe, {"--silent"}, env.root(), nullptr, &out, &out, childEnv);
  std::string listing;
  // A folder's entries exist once the folder above was listed: the top
  // first, then "My Files".
  for (int i = 0; i < 100 && listing.find("hello.txt") == std::string::npos; ++i) {
    Poco::Thread::sleep(200);
    if (mounted(mnt) && listFolder(mnt).find("My Files") != std::string::npos) listing = listFolder(mnt + "/My Files");
  }
  EXPECT_NE(std::string::npos, listing.find("hello.txt")) << listing;
  EXPECT_NE(std::string::npos, listing.find("docs")) << listing;

  ::kill(wendrix.id(), SIGTERM);
  Poco::PipeInputStream in(out);
  std::stringstream output;
  output << in.rdbuf();
  EXPECT_EQ(0, wendrix.wait()) << output.str();
  EXPECT_NE(std::string::npos, output.str().find("EXIT CLEANUP")) << output.str();
  for (int i = 0; i < 50 && mounted(mnt); ++i) Poco::Thread::sleep(100);
  EXPECT_FALSE(mounted(mnt));
  const std::string log = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  EXPECT_NE(std::string::npos, log.find("execSetupDrive : Mounting " + server.url() + " to " + mnt)) << log;
  EXPECT_NE(std::string::npos, log.find("unMountAndExit : Unmounting and Exiting")) << log;
  if (mounted(mnt)) Poco::Process::launch("fusermount", {"-u", "-z", mnt}).wait();
}

}  // namespace
