// The whole program with the server refusing uploads: an edit saved on the
// volume survives SIGKILL and a new start (kept in the recovery folder, the
// user told), and at SIGTERM the exit sends it once the server takes uploads
// again.
#include "RunningProgram.h"
#include "ShellEnv.h"

#include "platform/Paths.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <unistd.h>

namespace {

using ShellTest::listFolder;
using ShellTest::mounted;
using ShellTest::Program;
using ShellTest::waitFor;

// The content of every file named `name` below the recovery folder.
std::vector<std::string> recovered(const std::string& relative) {
  std::vector<std::string> found;
  const std::string root = Platform::appSupportFolder("Pexoria", "Wendrix") + "Recovered";
  if (!Poco::File(root).exists()) return found;
  for (Poco::DirectoryIterator it(root), end; it != end; ++it) {
    const std::string file = it.path().toString() + relative;
    if (Poco::File(file).exists()) found.push_back(ShellTest::readFile(file));
  }
  return found;
}

TEST(UnsentChangesEndToEndTest, EditSurvivesKillAndIsSentAtTerm) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/a.txt", "v1");
  server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  const std::string mnt = env.root() + "/mnt";
  const std::string file = mnt + "/My Files/a.txt";
  const std::string journal = Platform::appSupportFolder("Pexoria", "Wendrix") + "data/unsent-changes";
  ShellTest::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  auto ready = [&] {
    return mounted(mnt) && listFolder(mnt).find("My Files") != std::string::npos &&
           listFolder(mnt + "/My Files").find("a.txt") != std::string::npos;
  };
  auto save = [&](const std::string& text) {
    return Poco::Process::launch("timeout", {"10", "sh", "-c", "printf %s \"$2\" > \"$1\"", "sh", file, text})
        .wait();
  };
  auto journaled = [&] {
    return Poco::File(journal).exists() && ShellTest::readFile(journal).find("/anna/a.txt") != std::string::npos;
  };
  std::string output;

  // 1. Saved, refused, then the process is killed.
  {
    Program first(exe, env, display);
    ASSERT_TRUE(waitFor(ready));
    ASSERT_EQ(0, save("edited before the kill"));
    ASSERT_TRUE(waitFor(journaled));
    ::kill(first.id(), SIGKILL);
    first.wait(output);
  }
  Poco::Process::launch("fusermount", {"-u", "-z", mnt}).wait();
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));

  // 2. The next start keeps it in the recovery folder and says so.
  Program second(exe, env, display);
  ASSERT_TRUE(waitFor(ready));
  EXPECT_EQ((std::vector<std::string>{"edited before the kill"}), recovered("/anna/a.txt"));
  const std::string log = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  EXPECT_NE(std::string::npos, log.find("Kept the unsent change of /anna/a.txt")) << log;

  // 3. Saved again and refused; the server takes uploads again before the
  // exit, which sends the change instead of keeping it.
  auto failures = [] {
    const std::string text = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
    size_t n = 0;
    for (size_t at = text.find("Upload of /anna/a.txt failed"); at != std::string::npos;
         at = text.find("Upload of /anna/a.txt failed", at + 1))
      ++n;
    return n;
  };
  const size_t failedBefore = failures();
  ASSERT_EQ(0, save("edited before the term"));
  ASSERT_TRUE(waitFor([&] { return failures() > failedBefore; }));
  ASSERT_TRUE(journaled());
  server.clearFaults();
  ::kill(second.id(), SIGTERM);
  EXPECT_EQ(0, second.wait(output)) << output;
  EXPECT_EQ("edited before the term", server.readFile("/anna/a.txt"));
  EXPECT_EQ(1u, recovered("/anna/a.txt").size());
  EXPECT_FALSE(journaled());
  if (mounted(mnt)) Poco::Process::launch("fusermount", {"-u", "-z", mnt}).wait();
}

}  // namespace
