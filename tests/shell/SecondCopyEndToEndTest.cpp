// One program per user and data folder whatever its environment: while a
// first copy, started in a desktop session, holds an edit open on its drive,
// a second copy started without a session runtime folder (as from cron or
// ssh) and one started with another one are both refused before they touch
// anything, and the edit reaches the server when it is closed.
#include "RunningProgram.h"
#include "ShellEnv.h"
#include "support/EndChild.h"

#include "support/RunTool.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"
#include "support/VolumeMount.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ShellTest::listFolder;
using ShellTest::mounted;
using ShellTest::Program;
using ShellTest::waitFor;

TEST(SecondCopyEndToEndTest, ACopyInAnotherEnvironmentIsRefusedAndTheFirstCopysEditReachesTheServer) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/report.txt", "v1");
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  const std::string mnt = env.root() + "/mnt";
  const std::string file = mnt + "/My Files/report.txt";
  ShellTest::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  env.set("DISPLAY", display.name());  // for the X tool that looks for the refusal's box

  // 1. The first copy, in the desktop session (its runtime folder set).
  Program first(exe, env, display);
  ASSERT_TRUE(waitFor([&] {
    return mounted(mnt) && listFolder(mnt + "/My Files").find("report.txt") != std::string::npos;
  }));

  // 2. An edit held open: written, and closed only when the test says so.
  const std::string go = env.root() + "/go", written = env.root() + "/written";
  ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
  Poco::ProcessHandle editor = Poco::Process::launch(
      "timeout", {"120", "sh", "-c", "exec 3>\"$1\"; printf %s \"$2\" >&3; : > \"$3\"; read x < \"$4\"; exec 3>&-",
                  "sh", file, "edited in the first copy", written, go});
  ASSERT_TRUE(waitFor([&] { return Poco::File(written).exists(); }));

  // 3. Second copies: without a session runtime folder, and with another.
  const std::string otherRun = env.root() + "/other-run";
  ASSERT_EQ(0, ::mkdir(otherRun.c_str(), 0700));
  const std::optional<std::string> runs[] = {std::nullopt, otherRun};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.value_or("no runtime folder"));
    env.set("XDG_RUNTIME_DIR", run);
    Program second(exe, env, display);
    // Refused: its box is on the screen (it waits there for the user).
    const bool refused = waitFor([&] {
      return PxTest::runTool({"xdotool", "search", "--name", "Duplicate Instance running"}) == 0;
    });
    // Ended as a service manager ends it (a copy that ran would now unmount
    // and wipe the cache).
    second.signal(SIGTERM);
    std::string output;
    second.wait(output);
    EXPECT_LT(second.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
    EXPECT_TRUE(refused) << output;
    EXPECT_NE(std::string::npos, output.find("another copy holds")) << output;
    EXPECT_TRUE(mounted(mnt));
  }

  // 4. The edit is closed: the first copy sends it.
  {
    PxTest::runTool({"sh", "-c", "echo > \"$1\"", "sh", go});
    EXPECT_EQ(0, PxTest::awaitExit(editor.id(), "the edit held open", std::chrono::seconds(130)));
  }
  EXPECT_TRUE(waitFor([&] { return server.holds("/anna/report.txt", "edited in the first copy"); }))
      << server.readFile("/anna/report.txt");

  first.signal(SIGTERM);
  std::string output;
  EXPECT_EQ(0, first.wait(output)) << output;
  EXPECT_LT(first.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

}  // namespace
