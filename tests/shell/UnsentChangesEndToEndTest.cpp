// The whole program with the server refusing uploads: an edit saved on the
// volume survives SIGKILL and a new start in place (the volume shows it and
// nothing goes to the recovery folder); an exit while uploads are answered
// "401" keeps it too; the next start mounts the drive at once, also while
// uploads stall, and sends it in the background. A journal that
// cannot be read does not stop the program: it starts, says so and refuses
// changes.
#include "RunningProgram.h"
#include "ShellEnv.h"

#include "client/volume/MountThread.h"
#include "platform/Paths.h"
#include "support/RunTool.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"
#include "support/VolumeMount.h"

#include <gtest/gtest.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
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

bool usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && Poco::File(ShellTest::WENDRIX_PROGRAM).exists(); }

// Saves `text` into `file` through a shell (within runTool's hang bound);
// its status.
int save(const std::string& file, const std::string& text) {
  return PxTest::runTool({"sh", "-c", "printf %s \"$2\" > \"$1\"", "sh", file, text});
}

// The content of a file on the volume (read within runTool's hang bound).
std::string readOnVolume(const std::string& file) {
  std::string out;
  if (PxTest::runTool({"cat", file}, &out) != 0) return "<unreadable>";
  return out;
}

TEST(UnsentChangesEndToEndTest, EditSurvivesKillAndExitInPlaceAndIsSentAfterTheNextSignIn) {
  if (!usable()) GTEST_SKIP() << "no FUSE device or no program";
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
  auto journaled = [&] {
    return Poco::File(journal).exists() && ShellTest::readFile(journal).find("/anna/a.txt") != std::string::npos;
  };
  // Refused uploads as the log tells them: a server error, or (after the 401)
  // the session that ended before the change was sent.
  auto failures = [] {
    const std::string log = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
    return static_cast<size_t>(PxTest::occurrences(log, "Upload of /anna/a.txt failed") +
                               PxTest::occurrences(log, "The session ended before /anna/a.txt was uploaded"));
  };
  std::string output;

  // 1. Saved, refused, then the process is killed.
  {
    Program first(exe, env, display);
    ASSERT_TRUE(waitFor(ready));
    ASSERT_EQ(0, save(file, "edited before the kill"));
    ASSERT_TRUE(waitFor(journaled));
    ::kill(first.id(), SIGKILL);
    first.wait(output);
  }
  PxTest::runTool({"fusermount", "-u", "-z", mnt});
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));

  // 2. The next start shows the change where it was. The server now answers
  // uploads with "401" (the session ended), also the one of this sign-in.
  server.clearFaults();
  server.injectFault("/upload", PxTest::ServerFault::httpStatus(401));
  {
    Program second(exe, env, display);
    ASSERT_TRUE(waitFor(ready));
    EXPECT_EQ("edited before the kill", readOnVolume(file));
    EXPECT_TRUE(recovered("/anna/a.txt").empty());
    EXPECT_TRUE(journaled());

    // 3. Saved again, refused; the exit keeps the change.
    const size_t failedBefore = failures();
    ASSERT_EQ(0, save(file, "edited before the exit"));
    ASSERT_TRUE(waitFor([&] { return failures() > failedBefore; }));
    ::kill(second.id(), SIGTERM);
    EXPECT_EQ(0, second.wait(output)) << output;
  }
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_TRUE(journaled());
  EXPECT_TRUE(recovered("/anna/a.txt").empty());
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});

  // 4. The next start while the server takes uploads and never answers
  // them: the drive is there at once, the change served from its copy, while
  // its upload waits in the background (it has not failed yet).
  server.clearFaults();
  server.injectFault("/upload", PxTest::ServerFault::stall());
  {
    const size_t failedBefore = failures();
    const auto started = std::chrono::steady_clock::now();
    Program third(exe, env, display);
    ASSERT_TRUE(waitFor(ready));
    std::cout << "[ figure ] mounted and listed "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s after the start, uploads stalled\n";
    EXPECT_EQ("edited before the exit", readOnVolume(file));
    EXPECT_EQ(failedBefore, failures()) << "the mount waited for the upload to fail";
    EXPECT_TRUE(waitFor([&] { return server.faulted("/upload", "stall") > 0; }))
        << "the upload was not sent after the mount";
    EXPECT_EQ(failedBefore, failures());
    ::kill(third.id(), SIGTERM);
    EXPECT_EQ(0, third.wait(output)) << output;
  }
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_TRUE(journaled());
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});

  // 5. The server takes uploads again: sent in the background after the
  // mount of the next start.
  server.clearFaults();
  Program fourth(exe, env, display);
  ASSERT_TRUE(waitFor(ready));
  EXPECT_EQ("edited before the exit", readOnVolume(file));
  EXPECT_TRUE(waitFor([&] { return !journaled(); }));
  EXPECT_EQ("edited before the exit", server.readFile("/anna/a.txt"));
  EXPECT_TRUE(recovered("/anna/a.txt").empty());
  ::kill(fourth.id(), SIGTERM);
  EXPECT_EQ(0, fourth.wait(output)) << output;
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

TEST(UnsentChangesEndToEndTest, AFolderInPlaceOfTheJournalStartsTheProgramRefusingChanges) {
  if (!usable()) GTEST_SKIP() << "no FUSE device or no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/a.txt", "v1");
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  const std::string mnt = env.root() + "/mnt";
  const std::string journal = Platform::appSupportFolder("Pexoria", "Wendrix") + "data/unsent-changes";
  Poco::File(journal).createDirectories();
  ShellTest::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());

  Program program(exe, env, display);
  ASSERT_NE(std::string::npos, ShellTest::waitForMyFiles(mnt, "a.txt").find("a.txt"));
  EXPECT_NE(0, save(mnt + "/My Files/a.txt", "refused"));
  EXPECT_NE(0, save(mnt + "/My Files/new.txt", "refused"));
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_EQ("v1", readOnVolume(mnt + "/My Files/a.txt"));
  // The user is told once the program's event loop runs.
  const std::string told =
      "Notification Wendrix : The list of changes not yet uploaded (" + journal + ") cannot be read";
  EXPECT_TRUE(waitFor([&] {
    return ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix")).find(told) != std::string::npos;
  })) << ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  std::string output;
  ::kill(program.id(), SIGTERM);
  EXPECT_EQ(0, program.wait(output)) << output;
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

// How the user quits: SIGTERM, or the status-bar menu's Exit, chosen as a
// user does (a right click on the icon in the bar, a click on the menu's
// last item).
enum class Quit { Term, MenuExit };

// The program is told to quit while the server holds the answer to an upload
// that went out whole. The quit waits for that answer (within its grace), so
// the change counts as sent: nothing is left in the journal, and the next
// start sends it no second time (a resend could land before the first upload
// was carried out, which would then put the older content back). The grace
// is wall time: a machine busy enough to hold the answer's handling past it
// makes the quit give up, say so and keep the change, which the next start
// sends again; the test takes that outcome too, as it loses nothing, but only
// after the quit waited the whole grace.
void quitDuringAnUploadSentWholeWaitsForItsAnswer(Quit how) {
  if (!usable()) GTEST_SKIP() << "no FUSE device or no program";
  if (how == Quit::MenuExit && !ShellTest::StatusBar::usable())
    GTEST_SKIP() << "no status bar (trayer) or no X input tool (xdotool)";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/late.txt", "v0");
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw");
  // The icon beside the program, as in the build folder.
  if (how == Quit::MenuExit) Poco::File(PX_BINARY_DIR "/client/NetworkDrive-64.png").copyTo(env.root() + "/app");
  const std::string mnt = env.root() + "/mnt";
  const std::string file = mnt + "/My Files/late.txt";
  const std::string journal = Platform::appSupportFolder("Pexoria", "Wendrix") + "data/unsent-changes";
  const std::string logFile = Quovan::Util::getLogFilePath("Wendrix");
  ShellTest::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  auto ready = [&] {
    return mounted(mnt) && listFolder(mnt).find("My Files") != std::string::npos &&
           listFolder(mnt + "/My Files").find("late.txt") != std::string::npos;
  };
  auto sentWhole = [&] { return PxTest::occurrences(ShellTest::readFile(logFile), "Sent whole, awaiting the answer"); };
  std::string output;
  double quitTook = 0;  // seconds
  {
    std::unique_ptr<ShellTest::StatusBar> bar;
    if (how == Quit::MenuExit) bar = std::make_unique<ShellTest::StatusBar>(display);
    Program first(exe, env, display);
    ASSERT_TRUE(waitFor(ready));
    // The menu is open before the save, so the click on Exit follows the
    // upload's last byte closely.
    if (bar) {
      ASSERT_TRUE(bar->openMenu()) << ShellTest::readFile(logFile);
    }
    // Together well within the grace, far beyond what a quit takes without
    // it: the upload's answer, then the move that puts it over the file.
    server.injectFault("/upload", PxTest::ServerFault::delay(1000).times(1));
    server.injectFault("/app/explorer/renameormove", PxTest::ServerFault::delay(500).times(1));
    const int before = sentWhole();
    ASSERT_EQ(0, save(file, "v1 first"));
    ASSERT_TRUE(waitFor([&] { return sentWhole() > before; }));
    const auto told = std::chrono::steady_clock::now();
    if (bar) {
      first.toldToEnd();
      ASSERT_TRUE(bar->clickLastMenuItem());
      EXPECT_EQ(0, first.wait(output)) << output;
      EXPECT_LT(first.exitSeconds(), ShellTest::EXIT_SECONDS) << output;
      EXPECT_EQ(1, PxTest::occurrences(ShellTest::readFile(logFile), ">>>> onMenuExit"));
    } else {
      ::kill(first.id(), SIGTERM);
      EXPECT_EQ(0, first.wait(output)) << output;
    }
    quitTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - told).count();
  }
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
  const bool graceRanOut =
      ShellTest::readFile(logFile).find("upload's answer did not come in time") != std::string::npos;
  const auto unsent = [&] { return ShellTest::readFile(journal).find("/anna/late.txt") != std::string::npos; };
  if (!graceRanOut) {
    // A save over a file goes up under a temporary name and is then moved
    // over the file: the quit spares the check and the move that put it in
    // place as it spares the upload's answer, so the file is in place when
    // it ends.
    EXPECT_EQ("v1 first", server.readFile("/anna/late.txt"));
    EXPECT_FALSE(unsent()) << ShellTest::readFile(journal);
  } else {
    std::cout << "[ figure ] the upload's answer was not handled within the quit's grace (a busy machine); the "
                 "quit took "
              << quitTook << " s\n";
    EXPECT_GE(quitTook, Quovan::FuseThread::UPLOAD_ANSWER_GRACE_MS / 1000.0)
        << "the quit gave up on the upload's answer before its grace had passed";
    // The change is kept for the next start, unless the answer came in just
    // after the wait gave up and put it in place.
    const std::string there = server.readFile("/anna/late.txt");
    EXPECT_TRUE(unsent() ? there == "v0" || there == "v1 first" : there == "v1 first") << there;
  }

  Program second(exe, env, display);
  ASSERT_TRUE(waitFor(ready));
  EXPECT_EQ("v1 first", readOnVolume(file));
  if (!graceRanOut) {
    EXPECT_EQ(1u, server.requests("/upload").size());
  } else {
    // Kept, it is sent again, once.
    EXPECT_TRUE(waitFor([&] { return !unsent(); })) << ShellTest::readFile(journal);
    EXPECT_EQ("v1 first", server.readFile("/anna/late.txt"));
    EXPECT_LE(server.requests("/upload").size(), 2u);
  }
  ::kill(second.id(), SIGTERM);
  EXPECT_EQ(0, second.wait(output)) << output;
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

}  // namespace

TEST(UnsentChangesEndToEndTest, TermDuringAnUploadSentWholeWaitsForItsAnswer) {
  quitDuringAnUploadSentWholeWaitsForItsAnswer(Quit::Term);
}

TEST(UnsentChangesEndToEndTest, ExitFromTheMenuDuringAnUploadSentWholeWaitsForItsAnswer) {
  quitDuringAnUploadSentWholeWaitsForItsAnswer(Quit::MenuExit);
}
