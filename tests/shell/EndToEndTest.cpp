// The whole program: `wendrix` started on a virtual display with a stored
// sign-in and a configuration file pointing at the test server signs in,
// mounts, shows the server's files at the mount point, and on SIGTERM
// unmounts and exits with status 0.
#include "RunningProgram.h"
#include "ShellEnv.h"
#include "support/EndChild.h"
#include "support/RunTool.h"

#include "client/settings/Database.h"
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Process.h>

#include <chrono>
#include <string>
#include <vector>
#include <fstream>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ShellTest::mounted;
using ShellTest::Program;
using ShellTest::VirtualDisplay;
using ShellTest::waitFor;

TEST(EndToEndTest, SignsInMountsListsAndUnmountsOnTerm) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/hello.txt", "hello");
  server.makeFolder("/anna/docs");

  // The program reads config.xml from its own folder: give it one of its own,
  // and a stored sign-in, as the sign-in window leaves it.
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  const std::string mnt = env.root() + "/mnt";

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  const std::string listing = ShellTest::waitForMyFiles(mnt, "hello.txt");
  EXPECT_NE(std::string::npos, listing.find("hello.txt")) << listing;
  EXPECT_NE(std::string::npos, listing.find("docs")) << listing;

  ::kill(wendrix.id(), SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_NE(std::string::npos, output.find("EXIT CLEANUP")) << output;
  EXPECT_TRUE(waitFor([&] { return !mounted(mnt); }));
  const std::string log = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  EXPECT_NE(std::string::npos, log.find("execSetupDrive : Mounting " + server.url() + " to " + mnt)) << log;
  EXPECT_NE(std::string::npos, log.find("unMountAndExit : Unmounting and Exiting")) << log;
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

// A damaged settings database stops the start with its box, and the log
// names it as that, not as a missing or malformed configuration file.
TEST(EndToEndTest, ADamagedSettingsDatabaseIsLoggedAsThat) {
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  const std::string db = Quovan::Util::getDBPath();
  std::ofstream(db, std::ios::trunc) << std::string(4096, 'x');

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  const std::string logPath = Quovan::Util::getLogFilePath("Wendrix");
  // The box holds the start; the log says why before it is shown.
  EXPECT_TRUE(waitFor([&] {
    return ShellTest::readFile(logPath).find("settingsDatabase : " + db + " cannot be read") != std::string::npos;
  })) << ShellTest::readFile(logPath);
  ::kill(wendrix.id(), SIGTERM);
  std::string output;
  wendrix.wait(output);
  const std::string log = ShellTest::readFile(logPath);
  EXPECT_EQ(std::string::npos, log.find("Missing or malformed config file")) << log;
  EXPECT_EQ(std::string(4096, 'x'), ShellTest::readFile(db));
}

// A settings file that is a pipe, or larger than the limit, never holds the
// start: the program refuses it at once, says so in its log, and ends as
// without a settings file.
TEST(EndToEndTest, ASettingsFileThatIsAPipeOrTooLargeIsRefusedInWordsAtOnce) {
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  struct Row {
    std::string what, said;
  };
  const std::vector<Row> rows = {{"a pipe", "it is not a regular file"},
                                 {"too large", "it holds more than 1048576 bytes"}};
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PxTest::TempEnv env;
    PxTest::TestServer server;
    server.addProfile("anna", "pw");
    const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
    const std::string config = Poco::Path(exe).parent().toString() + "config.xml";
    const std::string text = ShellTest::readFile(config);
    Poco::File(config).remove();
    if (row.what == "a pipe") {
      ASSERT_EQ(0, ::mkfifo(config.c_str(), 0600));
    } else {
      const std::size_t end = text.rfind("</");
      ASSERT_NE(std::string::npos, end);
      std::string pad;
      for (int i = 0; i < 512 * 1024; ++i) pad += "<p/>";  // 2 MiB of elements
      std::ofstream(config) << text.substr(0, end) << pad << text.substr(end);
    }
    Program wendrix(exe, env, display);
    std::string output;
    // Not held: it ends by itself (a pipe read as a file would hold it for
    // good).
    EXPECT_NE(-1, wendrix.wait(output)) << output;
    const std::string log = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
    EXPECT_NE(std::string::npos, log.find("The settings file config.xml is not read: " + row.said)) << log;
  }
}

// At start the recovery folder is made the user's alone like the data and
// cache folders, also when no recovery follows; a link in place of the cache
// or of the recovery folder is refused, not followed, and said, and what it
// leads to keeps its mode and its files.
TEST(EndToEndTest, StartMakesTheClientsFoldersPrivateAndRefusesLinks) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  struct Case {
    std::string name, linked, said;  // linked: the folder a link stands in place of ("": none)
  };
  const std::vector<Case> cases = {
      {"a loose recovery folder", "", ""},
      {"a link in place of the cache", "Cache", "OnInit The cache cannot be used: a symbolic link stands in place"},
      {"a link in place of the recovery folder", "Recovered",
       "OnInit The recovery folder cannot be used: a symbolic link stands in place"},
  };
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PxTest::TempEnv env;
    PxTest::TestServer server;
    server.addProfile("anna", "pw");
    server.putFile("/anna/hello.txt", "hello");
    const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
    const std::string product = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix");
    const std::string theirs = env.root() + "/theirs";
    const std::string recovered = product + "Recovered";
    if (c.linked.empty()) {
      Poco::File(recovered + "/2020-01-01_00-00-00").createDirectories();
      ASSERT_EQ(0, ::chmod(recovered.c_str(), 0777));
    } else {
      Poco::File(theirs).createDirectories();
      ASSERT_EQ(0, ::chmod(theirs.c_str(), 0755));
      std::ofstream(theirs + "/kept.txt") << "theirs";
      ASSERT_EQ(0, ::symlink(theirs.c_str(), (product + c.linked).c_str()));
    }

    Program wendrix(exe, env, display);
    const std::string logPath = Quovan::Util::getLogFilePath("Wendrix");
    EXPECT_TRUE(waitFor([&] {
      return ShellTest::readFile(logPath).find("execSetupDrive : the drive is mounted at") != std::string::npos;
    })) << ShellTest::readFile(logPath);
    const std::string log = ShellTest::readFile(logPath);
    struct stat st {};
    if (c.linked.empty()) {
      ASSERT_EQ(0, ::stat(recovered.c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 0777u);
    } else {
      EXPECT_NE(std::string::npos, log.find(c.said)) << log;
      ASSERT_EQ(0, ::stat(theirs.c_str(), &st));
      EXPECT_EQ(0755u, st.st_mode & 0777u);
      EXPECT_EQ("theirs", ShellTest::readFile(theirs + "/kept.txt"));
    }

    ::kill(wendrix.id(), SIGTERM);
    std::string output;
    EXPECT_EQ(0, wendrix.wait(output)) << output;
    const std::string mnt = env.root() + "/mnt";
    EXPECT_TRUE(waitFor([&] { return !mounted(mnt); }));
    if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
  }
}

// SIGTERM while a listing and a download hang on a stalled server, a file is
// held open and an Office lock file holds its document: the program still
// ends within 5 s, with every lock given back and the volume unmounted
// exactly once.
TEST(EndToEndTest, TermWithAStalledCallAndLocksEndsSoonAndCleanly) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/doc.docx", "document");
  server.putFile("/anna/big.bin", std::string(100000, 'b'));
  server.makeFolder("/anna/slow");
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  {
    auto db = std::make_shared<Quovan::FsDB>();
    db->openDB(Quovan::Util::getDBPath(), "");
    db->setConfigValue("config", Quovan::LOCK_ON_UPDATE, "1");
  }
  const std::string mnt = env.root() + "/mnt";

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  const std::string listing = ShellTest::waitForMyFiles(mnt, "doc.docx");
  ASSERT_NE(std::string::npos, listing.find("doc.docx")) << listing;

  // The editor's lock file locks the document on the server.
  { std::ofstream lockFile(mnt + "/My Files/~$doc.docx"); }
  waitFor([&] { return !server.locks().empty(); });
  ASSERT_EQ(1u, server.locks().size());

  // A listing and a download stuck on a server that never answers, each in
  // a child of its own.
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::stall().after(0));
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::stall());
  Poco::ProcessHandle stuck = Poco::Process::launch("/bin/ls", {mnt + "/My Files/slow"});
  Poco::ProcessHandle stuckRead = Poco::Process::launch("/bin/cat", {mnt + "/My Files/big.bin"});
  // Both are stuck once the server has applied the stall to them (the faults
  // are swapped below).
  EXPECT_TRUE(waitFor([&] {
    return server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "stall") > 0 &&
           server.faulted(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, "stall") > 0;
  }));

  server.clearFaults();  // the unlocks at exit may go through
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::stall());
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::stall());
  wendrix.signal(SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_LT(wendrix.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  PxTest::awaitExit(stuck.id(), "the listing stuck on the volume");
  PxTest::awaitExit(stuckRead.id(), "the read stuck on the volume");
  EXPECT_EQ(std::string::npos, output.find("failed to unmount")) << output;
  EXPECT_TRUE(server.locks().empty());
  EXPECT_TRUE(waitFor([&] { return !mounted(mnt); }));
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

}  // namespace
