// The whole program ends promptly and unmounted whatever it is waiting on:
// SIGTERM while the sign-in waits on a server that does not answer, and the
// display going away under a mounted volume, and a log upload the server
// never answers. A start-up that meets a log file it cannot open goes on and
// mounts; one whose command fetch fails while a block waits is refused and
// mounts nothing.
#include "RunningProgram.h"
#include "ShellEnv.h"
#include "support/RunTool.h"

#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Process.h>

#include <csignal>
#include <unistd.h>

namespace {

using ShellTest::mounted;
using ShellTest::Program;
using ShellTest::VirtualDisplay;
using ShellTest::waitFor;

using PxTest::occurrences;

class PromptExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
    if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
    server.addProfile("anna", "pw");
    server.putFile("/anna/hello.txt", "hello");
    exe = ShellTest::installProgram(env, server, "anna", "pw");
    mnt = env.root() + "/mnt";
  }
  void TearDown() override {
    if (!mnt.empty() && mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
  }

  PxTest::TempEnv env;
  PxTest::TestServer server;
  std::string exe;
  std::string mnt;
};

// The main thread waits on the command fetch of the sign-in, which the
// server never answers: SIGTERM still ends the program within its exit bound, and
// nothing is left mounted.
TEST_F(PromptExitTest, TermWhileTheSignInWaitsOnAStalledServerEndsSoon) {
  server.injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::stall());
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  ASSERT_TRUE(waitFor([&] { return server.faulted(Quovan::QUOVAN_GET_RMC_COMMANDS, "stall") > 0; }));

  wendrix.signal(SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_LT(wendrix.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  EXPECT_FALSE(mounted(mnt));
}

// The server orders the log at sign-in and never answers its upload: the
// upload runs beside the windows, so the drive mounts meanwhile, and SIGTERM
// ends the program within its exit bound, unmounted, the upload's task ended
// by the exit and not left behind. (Whether the rest of the orderly end fits
// before the last-resort watch ends the process is a matter of the
// machine's speed: a sanitizer build on a busy machine may not, and that
// watch is the program's bound doing its work.)
TEST_F(PromptExitTest, AStalledLogUploadHoldsNeitherTheMountNorTheEnd) {
  server.setStatus(Quovan::RMC_LEVEL_KEY, "1");
  server.queueRmc("10012", "", "/anna");
  server.injectFault("/upload", PxTest::ServerFault::stall());
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  ASSERT_TRUE(waitFor([&] { return server.faulted("/upload", "stall") > 0; }));
  const std::string listing = ShellTest::waitForMyFiles(mnt, "hello.txt");
  EXPECT_NE(std::string::npos, listing.find("hello.txt")) << listing;
  // Mounted while the upload still waits (its end is not in the log yet).
  const std::string log = Quovan::Util::getLogFilePath("Wendrix");
  EXPECT_EQ(std::string::npos, ShellTest::readFile(log).find("sendLogs The log could not be sent"));

  wendrix.signal(SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_LT(wendrix.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  const std::string ended = ShellTest::readFile(log);
  EXPECT_NE(std::string::npos, ended.find("sendLogs The log could not be sent")) << ended;
  EXPECT_EQ(std::string::npos, ended.find("did not end in time")) << ended;
  EXPECT_EQ(std::string::npos, output.find("did not end in time")) << output;
  EXPECT_FALSE(mounted(mnt));
}

// The desktop session ends under a mounted volume: the program unmounts and
// ends instead of leaving a dead mount behind.
TEST_F(PromptExitTest, DisplayClosingUnmountsAndEnds) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  const std::string listing = ShellTest::waitForMyFiles(mnt, "hello.txt");
  ASSERT_NE(std::string::npos, listing.find("hello.txt")) << listing;

  display.close();
  wendrix.toldToEnd();
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_LT(wendrix.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  EXPECT_TRUE(waitFor([&] { return !mounted(mnt); })) << output;
}

// A log file that cannot be opened (a symbolic link in its place) stops
// nothing: the volume mounts, and the log problem is said once on standard
// error.
TEST_F(PromptExitTest, StartGoesOnPastAnUnopenableLog) {
  const std::string log = Quovan::Util::getLogFilePath("Wendrix");
  Poco::File(log.substr(0, log.rfind('/'))).createDirectories();
  if (Poco::File(log).exists()) Poco::File(log).remove();
  const std::string elsewhere = env.root() + "/elsewhere.log";
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), log.c_str()));

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  const std::string listing = ShellTest::waitForMyFiles(mnt, "hello.txt");
  EXPECT_NE(std::string::npos, listing.find("hello.txt")) << listing;

  wendrix.signal(SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_LT(wendrix.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  EXPECT_EQ(1, occurrences(output, "The log file " + log + " cannot be opened")) << output;
  EXPECT_FALSE(Poco::File(elsewhere).exists());
}

// The start's sign-in meets one failed command fetch (a passing server
// error) while the administrator's block waits for this client: the sign-in
// is refused and nothing is mounted (the block is not passed by because one
// call failed; it stays queued for the next sign-in). SIGTERM ends the
// program with its box still open.
TEST_F(PromptExitTest, AStartWhoseCommandFetchFailsIsRefusedAndMountsNothing) {
  server.queueRmc("10002");
  server.injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::httpStatus(500).times(1));
  const std::string log = Quovan::Util::getLogFilePath("Wendrix");
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  Program wendrix(exe, env, display);
  // The sign-in's end, either way: refused (the time it took is logged) or
  // mounted.
  const std::string refused = "setupDrive Time to setup server connection";
  const std::string mountedThere = "execSetupDrive : the drive is mounted at";
  ASSERT_TRUE(waitFor([&] {
    const std::string text = ShellTest::readFile(log);
    return text.find(refused) != std::string::npos || text.find(mountedThere) != std::string::npos;
  })) << ShellTest::readFile(log);
  const std::string text = ShellTest::readFile(log);
  EXPECT_NE(std::string::npos, text.find("postAuthFlow : Error getting Rmc Commands! The fetch failed")) << text;
  EXPECT_EQ(std::string::npos, text.find(mountedThere)) << text;
  EXPECT_FALSE(mounted(mnt));
  EXPECT_EQ(1u, server.rmcQueue().size());

  wendrix.signal(SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  EXPECT_LT(wendrix.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
  EXPECT_FALSE(mounted(mnt));
  EXPECT_EQ(server.requests(Quovan::QUOVAN_GET_RMC_COMMANDS).size(), 1u);
}

}  // namespace
