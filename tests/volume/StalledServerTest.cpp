// The mounted volume against a server that takes connections and never
// answers (its process stopped with SIGSTOP, or one call stalled): a program
// waiting behind another program's stalled download ends on Ctrl-C and on
// SIGKILL; a stopped server costs one bounded wait, after which the volume's
// calls fail at once with input/output errors (never "no such file") while
// what the cache holds is still served, and the user is told once; a large
// file written here reads back after its upload, whatever the download limit.
#include "MountedVolume.h"
#include "ToldUser.h"
#include "support/EndChild.h"
#include "support/Eventually.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether every thread of process `pid` is stopped (state T in its stat).
// kill() returns once SIGSTOP is sent; the threads stop only as the one that
// takes the signal runs and stops the others, which on a busy machine can
// leave a thread of the server at work long enough to answer the next call.
bool everyThreadStopped(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (!Poco::File(tasks).exists()) return false;
  size_t threads = 0;
  for (Poco::DirectoryIterator it(tasks), end; it != end; ++it) {
    std::ifstream in(it.path().toString() + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "tid (name) state ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread just ended
    if (stat[close + 2] != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

TEST_F(MountedVolumeTest, SecondOpenerOfADownloadingFileEndsOnInterruptAndOnKill) {
  server.putFile("/anna/a.txt", "A");
  browse();
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::stall());
  Poco::Pipe firstOut;
  Poco::ProcessHandle first = Poco::Process::launch("/bin/cat", {mine("/a.txt")}, nullptr, &firstOut, &firstOut);
  ASSERT_TRUE(eventually([&] { return count(Quovan::QUOVAN_DOWNLOADFILE_COMMAND) > 0; }));

  // The later openers wait for the first one's download (the copy's lock).
  for (const int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    Poco::Pipe out;
    Poco::ProcessHandle second = Poco::Process::launch("/bin/cat", {mine("/a.txt")}, nullptr, &out, &out);
    EXPECT_TRUE(eventually([&] { return volume->volume().pathLockWaiters() == 1; }))
        << "the second opener should wait for the download";
    EXPECT_TRUE(Poco::Process::isRunning(second));
    ::kill(static_cast<pid_t>(second.id()), signal);
    const int status = PxTest::awaitExit(second.id(), "the second opener");
    EXPECT_NE(0, status);
    // It ended while the download still stalls (the download itself would
    // hold the waiter for its 30 s no-progress limit and then end the first
    // reader too), and no longer waits.
    EXPECT_TRUE(Poco::Process::isRunning(first));
    EXPECT_TRUE(eventually([&] { return volume->volume().pathLockWaiters() == 0; }));
  }
  EXPECT_TRUE(Poco::Process::isRunning(first));
  Poco::Process::requestTermination(first.id());
  PxTest::awaitExit(first.id(), "the first reader");

  // Nothing is left held: the file opens and reads once the server answers.
  server.clearFaults();
  std::string content;
  EXPECT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &content));
  EXPECT_EQ("A", content);
}

// The first line of a file of /proc ("" when it cannot be read).
std::string procLine(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Where a program launched on the volume waits: the kernel function it sleeps
// in, once it sleeps in a file-system call of the volume (not while it starts).
std::string volumeWait(pid_t pid) {
  const std::string wchan = procLine(pid, "wchan");
  for (const char* part : {"fuse", "request_wait_answer", "mutex", "d_alloc_parallel", "d_wait_lookup", "rwsem"})
    if (wchan.find(part) != std::string::npos) return wchan;
  return std::string();
}

// Waits (up to `bound` seconds) for the process to end; whether it did.
bool endsWithin(Poco::ProcessHandle& process, double bound) {
  int status = 0;
  return PxTest::eventually([&] { return ::waitpid(static_cast<pid_t>(process.id()), &status, WNOHANG) != 0; },
                            std::chrono::milliseconds(static_cast<long>(bound * 1000)));
}

// Two programs on one folder whose listing hangs; the second is given SIGINT
// or SIGKILL. Where its request waits in the client (behind the first one's
// listing or download), the client answers the kernel's interrupt: it is gone
// within a second. Where the kernel holds it itself (its per-folder lock;
// libfuse 2 has no parallel folder operations, so a lookup or listing of a
// folder waits for the folder's request in flight), no signal reaches it
// until the first program's request ends: it is gone at once after that. The
// figures are printed, the bounds are generous.
TEST_F(MountedVolumeTest, SecondProgramOnAHungFolderEndsOnInterruptAndOnKill) {
  const std::vector<std::string> tools{"ls", "stat", "cat"};
  const auto command = [&](const std::string& tool, const std::string& folder) -> std::vector<std::string> {
    if (tool == "ls") return {"/bin/ls", mine(folder)};
    if (tool == "stat") return {"/usr/bin/stat", mine(folder + "/x.txt")};
    return {"/bin/cat", mine(folder + "/x.txt")};
  };
  int folders = 0;
  for (size_t i = 0; i < tools.size() * tools.size() * 2; ++i) server.putFile("/anna/h" + std::to_string(i) + "/x.txt", "x");
  browse();
  for (const auto& first : tools) {
    for (const auto& second : tools) {
      for (const int signal : {SIGINT, SIGKILL}) {
        const std::string folder = "/h" + std::to_string(folders++);
        SCOPED_TRACE(first + " then " + second + (signal == SIGINT ? ", SIGINT" : ", SIGKILL"));
        server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::stall());
        const size_t before = count(Quovan::QUOVAN_GETFILELIST_COMMAND);
        Poco::Pipe firstOut, secondOut;
        const auto firstArgs = command(first, folder), secondArgs = command(second, folder);
        Poco::ProcessHandle one = Poco::Process::launch(firstArgs[0], {firstArgs.begin() + 1, firstArgs.end()},
                                                        nullptr, &firstOut, &firstOut);
        ASSERT_TRUE(eventually([&] { return count(Quovan::QUOVAN_GETFILELIST_COMMAND) > before; }));
        Poco::ProcessHandle two = Poco::Process::launch(secondArgs[0], {secondArgs.begin() + 1, secondArgs.end()},
                                                        nullptr, &secondOut, &secondOut);
        const pid_t pid = static_cast<pid_t>(two.id());
        std::string where;
        ASSERT_TRUE(eventually([&] { return !(where = volumeWait(pid)).empty(); })) << procLine(pid, "wchan");
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid, signal);
        const bool gone = endsWithin(two, 2.0);
        const double afterSignal = secondsSince(signalled);
        std::string held;
        double afterFirst = 0;
        if (!gone) {
          // Only the kernel's own lock may hold it: never a request of ours.
          held = procLine(pid, "wchan");
          EXPECT_EQ(std::string::npos, held.find("request_wait_answer")) << "the client kept an interrupted request";
        }
        ::kill(static_cast<pid_t>(one.id()), SIGKILL);
        EXPECT_TRUE(endsWithin(one, 3.0)) << "the first program ignored SIGKILL";
        if (!gone) {
          const auto firstEnded = std::chrono::steady_clock::now();
          EXPECT_TRUE(endsWithin(two, 3.0)) << "held in " << held;
          afterFirst = secondsSince(firstEnded);
        }
        std::cout << "[ figure ] " << first << " then " << second << (signal == SIGINT ? " SIGINT" : " SIGKILL")
                  << ": waited in " << where << "; "
                  << (gone ? "gone " + std::to_string(afterSignal) + " s after its signal"
                           : "held by the kernel (" + held + ") until the first ended, gone " +
                                 std::to_string(afterFirst) + " s after that")
                  << "\n";
        server.clearFaults();
      }
    }
  }
  // Nothing is left held: the folders list once the server answers.
  volume->engine().expireListings();
  EXPECT_EQ(std::vector<std::string>{"x.txt"}, ls(mine("/h0")));
}

// A program that renames or removes a file (or the folder above it) while
// the file's upload at release waits for the server's answer waits for that
// upload, and ends on Ctrl-C before the upload's answer came. Nothing is
// lost: the upload goes on and the server ends with the content, under the
// name the interrupted program left.
TEST_F(MountedVolumeTest, RenameAndRemovalWaitingOnAnUploadEndOnInterrupt) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // run on the volume; "$D" is the case's folder
    const char* file;                  // what stays on the server
  };
  const std::vector<Case> cases{
      {"mv", {"/bin/mv", "$D/a.txt", "$D/b.txt"}, "a.txt"},
      {"rm", {"/bin/rm", "$D/a.txt"}, "a.txt"},
      {"mv of the folder above", {"/bin/mv", "$D", "$D-moved"}, "a.txt"},
      {"rm -r of the folder above", {"/bin/rm", "-r", "$D"}, "a.txt"},
  };
  for (size_t i = 0; i < cases.size(); ++i) server.putFile("/anna/c" + std::to_string(i) + "/a.txt", "old");
  browse();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string folder = "/c" + std::to_string(i);
    ls(mine(folder));
    // The upload's answer comes long after the program's interrupt.
    server.injectFault("/upload", PxTest::ServerFault::delay(8000).times(1));
    const size_t before = count("/upload");
    ASSERT_EQ(0, sh("printf changed > \"$1\"", {mine(folder + "/a.txt")}));
    ASSERT_TRUE(eventually([&] { return count("/upload") > before; }));
    std::vector<std::string> args;
    for (const auto& arg : c.command) args.push_back(arg == "$D" || arg.rfind("$D", 0) == 0 ? mine(folder) + arg.substr(2) : arg);
    Poco::Pipe out;
    Poco::ProcessHandle program =
        Poco::Process::launch(args[0], std::vector<std::string>(args.begin() + 1, args.end()), nullptr, &out, &out);
    const pid_t pid = static_cast<pid_t>(program.id());
    std::string where;
    ASSERT_TRUE(eventually([&] { return !(where = volumeWait(pid)).empty(); })) << procLine(pid, "wchan");
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0 || server.requests("/upload").back().status != 0; }));
    // It ended while the upload's answer was still to come.
    EXPECT_EQ(0, server.requests("/upload").back().status) << "waited in " << where << " until the upload ended";
    EXPECT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }));
    std::cout << "[ figure ] " << c.name << ": waited in " << where << ", gone " << secondsSince(signalled)
              << " s after Ctrl-C\n";
    // The upload lands: the change is on the server, nothing lost.
    EXPECT_EQ("changed", serverFileBecomes("/anna" + folder + "/" + c.file, "changed"));
    server.clearFaults();
  }
}

class StoppedServerTest : public MountedVolumeTest {
 protected:
  void SetUp() override {
    MountedVolumeTest::SetUp();
    previousLimit = Quovan::CallClock::noProgressLimit();
    Quovan::CallClock::setNoProgressLimit(LIMIT);
  }
  void TearDown() override {
    if (stopped) ::kill(server.pid(), SIGCONT);
    Quovan::CallClock::setNoProgressLimit(previousLimit);
    MountedVolumeTest::TearDown();
  }
  // The server stops; every listing and server version the volume holds
  // ages out.
  void stopServerAndAgeTheCache() {
    ASSERT_EQ(0, ::kill(server.pid(), SIGSTOP));
    stopped = true;
    ASSERT_TRUE(eventually([&] { return everyThreadStopped(server.pid()); })) << "the server did not stop";
    volume->engine().expireListings();
    volume->engine().tick();
  }
  static constexpr std::chrono::milliseconds LIMIT{2000};
  std::chrono::milliseconds previousLimit{0};
  bool stopped = false;
};

TEST_F(StoppedServerTest, OneBoundedWaitThenErrorsAtOnceServingTheCacheAndTheUserToldOnce) {
  server.makeFolder("/anna/a/b/c/d");
  server.putFile("/anna/a/b/c/d/deep.txt", "deep");
  server.putFile("/anna/held.txt", "held");
  server.putFile("/anna/listed.txt", "listed");
  server.makeFolder("/anna/unlisted");
  server.putFile("/anna/unlisted/u.txt", "u");
  browse();
  ls(mine("/a/b/c"));
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/held.txt")}, &out));
  SinkScope sink;

  ASSERT_NO_FATAL_FAILURE(stopServerAndAgeTheCache());

  // The first call waits out the no-progress limit once (35 s with the
  // real limit of 30 s; scaled here), and fails: an error, not a folder.
  // Its listings cannot come from the cache (the folder was never listed,
  // the one above aged out), so it is the call that finds the server
  // silent: the user is told during it.
  double seconds = 0;
  const double limit = std::chrono::duration<double>(LIMIT).count();
  ASSERT_EQ(0, sink->count(SERVER_NOT_ANSWERING));
  EXPECT_NE(0, timed({"/bin/ls", mine("/a/b/c/d")}, out, seconds)) << out;
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_EQ(1, sink->count(SERVER_NOT_ANSWERING)) << "the first call is the one that waits";
  EXPECT_LT(seconds, limit + PxTest::hangBoundSeconds(8.0));
  EXPECT_GE(seconds, limit * 0.9) << "the first call is the one that waits";

  // Each later call fails, or is served from the cache, at once.
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool succeeds;
    const char* output;
  } cases[] = {
      {"ls again", {"/bin/ls", mine("/a/b/c/d")}, false, "Input/output error"},
      {"stat of a name in the older listing", {"/usr/bin/stat", "-c", "%s", mine("/listed.txt")}, true, "6"},
      {"stat in a folder never listed", {"/usr/bin/stat", mine("/unlisted/u.txt")}, false, "Input/output error"},
      {"stat of a name no listing holds", {"/usr/bin/stat", mine("/new.txt")}, false, "Input/output error"},
      {"cat of the copy held", {"/bin/cat", mine("/held.txt")}, true, "held"},
      {"cat of a file never fetched", {"/bin/cat", mine("/listed.txt")}, false, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = timed(c.command, out, seconds);
    EXPECT_EQ(c.succeeds, status == 0) << out;
    EXPECT_NE(std::string::npos, out.find(c.output)) << out;
    EXPECT_EQ(std::string::npos, out.find("No such file")) << out;
    EXPECT_LT(seconds, PxTest::hangBoundSeconds(5.0));
  }
  EXPECT_EQ(1, sink->count(SERVER_NOT_ANSWERING));
  EXPECT_EQ(0, sink->count(SERVER_LOST));

  // The server answers again: the heartbeat finds it, the user is told once
  // more, and the volume asks it again.
  ::kill(server.pid(), SIGCONT);
  stopped = false;
  volume->engine().tick();
  ASSERT_TRUE(eventually([&] { return sink->count(SERVER_ANSWERS_AGAIN) == 1; }));
  volume->engine().waitForUnsentRetry();
  EXPECT_EQ(0, run({"/bin/cat", mine("/listed.txt")}, &out)) << out;
  EXPECT_EQ("listed", out);
  EXPECT_EQ(std::vector<std::string>{"deep.txt"}, ls(mine("/a/b/c/d")));
  EXPECT_EQ(1, sink->count(SERVER_NOT_ANSWERING));
  EXPECT_EQ(1, sink->count(SERVER_ANSWERS_AGAIN));
}

// Once the server counts as not answering, the cache answers: a folder listed
// before lists its last listing (its freshness long passed), its entries keep
// their attributes, a copy held reads; only what needs the server fails. The
// calls' short probe finds the server back: the first call made after it
// answers again succeeds within seconds, without the heartbeat, and the user
// is told once.
TEST_F(StoppedServerTest, TheCacheAnswersWhileTheServerIsStoppedAndTheFirstCallAfterItsReturnSucceeds) {
  server.putFile("/anna/f/a.txt", "A");
  server.putFile("/anna/f/b.txt", "BB");
  browse();
  ASSERT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), ls(mine("/f")));
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/f/a.txt")}, &out));
  SinkScope sink;

  ASSERT_NO_FATAL_FAILURE(stopServerAndAgeTheCache());
  // The first call waits once (the no-progress limit), then lists what the
  // folder held.
  double seconds = 0;
  EXPECT_EQ(0, timed({"/bin/ls", "-1", mine("/f")}, out, seconds)) << out;
  EXPECT_EQ("a.txt\nb.txt\n", out);
  ASSERT_EQ(1, sink->count(SERVER_NOT_ANSWERING));

  const struct {
    const char* name;
    std::vector<std::string> command;
    bool succeeds;
    const char* output;
  } cases[] = {
      {"ls of the folder listed before", {"/bin/ls", "-1", mine("/f")}, true, "a.txt\nb.txt\n"},
      {"stat of an entry", {"/usr/bin/stat", "-c", "%s", mine("/f/b.txt")}, true, "2\n"},
      {"cat of the copy held", {"/bin/cat", mine("/f/a.txt")}, true, "A"},
      {"cat of a file never fetched", {"/bin/cat", mine("/f/b.txt")}, false, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = timed(c.command, out, seconds);
    EXPECT_EQ(c.succeeds, status == 0) << out;
    if (c.succeeds)
      EXPECT_EQ(c.output, out);
    else
      EXPECT_NE(std::string::npos, out.find(c.output)) << out;
    EXPECT_LT(seconds, PxTest::hangBoundSeconds(5.0));
  }

  // Calls the cache answers never wait for a probe (which takes its whole
  // limit, 2 s, while the server is stopped): over several probe intervals
  // none of them comes near that limit.
  const auto cachedFrom = std::chrono::steady_clock::now();
  while (secondsSince(cachedFrom) < 6.0) {
    for (const auto& c : {cases[0], cases[1], cases[2]}) {
      SCOPED_TRACE(std::string("again: ") + c.name);
      EXPECT_EQ(0, timed(c.command, out, seconds)) << out;
      EXPECT_LT(seconds, 1.5) << "a call the cache answers waited for a probe";
    }
  }

  // Back: the next call finds it (no heartbeat here).
  ::kill(server.pid(), SIGCONT);
  stopped = false;
  const auto back = std::chrono::steady_clock::now();
  EXPECT_EQ(0, run({"/bin/cat", mine("/f/b.txt")}, &out)) << out;
  const double firstCall = secondsSince(back);
  EXPECT_EQ("BB", out);
  EXPECT_LT(firstCall, PxTest::hangBoundSeconds(5.0));
  std::cout << "[ figure ] first call after the server's return succeeded after " << firstCall << " s\n";
  EXPECT_EQ(0, run({"/bin/mkdir", mine("/f/new")}, &out)) << out;
  EXPECT_TRUE(server.exists("/anna/f/new"));
  // Told once, when every kind of call and every folder whose listing
  // failed answers again: what no program asks (the file information the
  // cache stood in for) the heartbeat's look finds.
  EXPECT_TRUE(eventually([&] {
    run({"/bin/ls", mine("/f")}, &out);
    volume->engine().tick();
    return sink->count(SERVER_ANSWERS_AGAIN) >= 1;
  }));
  EXPECT_EQ(1, sink->count(SERVER_ANSWERS_AGAIN));
  EXPECT_EQ(1, sink->count(SERVER_NOT_ANSWERING));
}

// Every call stalled (the server takes each request and never answers):
// one program call, whatever web calls it makes (the folder's listing, the
// download, the file's information), waits one call limit in all, not one
// per call, and fails with an I/O error. Here the limit is shortened to
// LIMIT for both a call's silence and the program call's budget (longer in
// a build that runs the volume slower, so that one limit and the room for
// the machine stay well apart from two limits).
TEST_F(MountedVolumeTest, EveryCallStalledOneProgramCallWaitsOneCallLimit) {
  constexpr std::chrono::milliseconds LIMIT{PxTest::slowBuildMs(10000)};
  server.putFile("/anna/s/never.txt", "never fetched");
  browse();
  ls(mine("/s"));
  const auto previousSilence = Quovan::CallClock::noProgressLimit();
  const auto previousBudget = Quovan::CallBudget::limit();
  Quovan::CallClock::setNoProgressLimit(LIMIT);
  Quovan::CallBudget::setLimit(LIMIT);
  const std::uint64_t since = server.requests().empty() ? 0 : server.requests().back().seq;
  server.injectFault("*", PxTest::ServerFault::stall());
  volume->engine().expireListings();

  std::string out;
  double seconds = 0;
  const double limit = std::chrono::duration<double>(LIMIT).count();
  EXPECT_NE(0, timed({"/bin/cat", mine("/s/never.txt")}, out, seconds));
  std::cout << "[ figure ] cat of a file not held, every call stalled: " << seconds << " s\n";
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  // The stalled requests the program call made: a request the volume gave
  // up on may reach the server's count only after the program ended (the
  // server reads it when a busy machine lets it), so the count is awaited.
  const auto stalledRequests = [&] {
    size_t stalled = 0;
    for (const auto& request : server.requests("", since))
      if (request.fault == "stall") ++stalled;
    return stalled;
  };
  size_t stalled = 0;
  EXPECT_TRUE(eventually([&] { return (stalled = stalledRequests()) >= 2; }))
      << "the listing and the download were asked: " << stalled << " stalled request(s)";
  // One limit for the program call, and the short grace each further call
  // gets once it is spent (by design, not the machine's load), and room for
  // the volume's threads on a busy machine (the program's own wait for a
  // processor is not in the figure), in a slower build as much longer.
  const double grace = std::chrono::duration<double>(Quovan::CallBudget::GRACE).count();
  const double designed = limit + grace * static_cast<double>(std::max<size_t>(stalled, 1) - 1);
  EXPECT_LT(seconds, designed + 4.0 * PxTest::slowBuildScale()) << "more than one call limit";

  server.clearFaults();
  Quovan::CallClock::setNoProgressLimit(previousSilence);
  Quovan::CallBudget::setLimit(previousBudget);
  EXPECT_TRUE(eventually([&] { return run({"/bin/cat", mine("/s/never.txt")}, &out) == 0 && out == "never fetched"; }));
}

// A download refused for its size tells the user once per file what to
// change and where; raised there, the file reads.
TEST_F(MountedVolumeTest, ADownloadOverTheSizeLimitIsToldOncePerFileWithTheSetting) {
  const uint64_t size = 40ULL * 1024 * 1024;
  server.putSparseFile("/anna/big.bin", size);
  server.putSparseFile("/anna/big2.bin", size);
  browse();
  SinkScope sink;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(0, run({"/bin/cat", mine("/big.bin")}, &out));
    EXPECT_NE(std::string::npos, out.find("File too large")) << out;
  }
  const auto told = sink->noticesWith("/anna/big.bin");
  ASSERT_EQ(1u, told.size());
  for (const char* part : {"30 MB", "Advanced > Max Single File Limit"})
    EXPECT_NE(std::string::npos, told[0].find(part)) << told[0];
  EXPECT_NE(0, run({"/bin/cat", mine("/big2.bin")}, &out));
  EXPECT_EQ(1u, sink->noticesWith("/anna/big2.bin").size());

  volume->engine().setMaxDownloadSize(50);
  EXPECT_EQ(0, run({"/usr/bin/wc", "-c", mine("/big.bin")}, &out)) << out;
  EXPECT_EQ(std::to_string(size), out.substr(0, out.find(' ')));
}

// A change whose upload stalls is announced once, however many attempts it
// costs (every later release of the file tries again once the attempt before
// it ended); a further change is announced again, and so is one made after it
// was sent.
TEST_F(StoppedServerTest, OneNoticePerChangeOverSeveralStalledAttempts) {
  PxVolume::Volume& fs = PxVolume::Volume::of(volume->engine());
  server.putFile("/anna/n.txt", "old");
  browse();
  SinkScope sink;
  const std::string notice = "Uploading changed file /anna/n.txt";
  server.injectFault("/upload", PxTest::ServerFault::stall());
  ASSERT_EQ(0, sh("printf one > \"$1\"", {mine("/n.txt")}));
  ASSERT_TRUE(eventually([&] { return count("/upload") >= 1; }));
  // Each read's release once the attempt before it ended sends the change
  // again.
  for (size_t attempts = 2; attempts <= 3; ++attempts) {
    ASSERT_TRUE(eventually([&] { return fs.releases().running() == 0; }));
    std::string out;
    EXPECT_EQ(0, run({"/bin/cat", mine("/n.txt")}, &out));
    EXPECT_EQ("one", out);
    ASSERT_TRUE(eventually([&] { return count("/upload") >= attempts; }));
  }
  EXPECT_EQ(1u, sink->noticesWith(notice).size());

  server.clearFaults();
  ASSERT_EQ(0, sh("printf two > \"$1\"", {mine("/n.txt")}));
  EXPECT_EQ("two", serverFileBecomes("/anna/n.txt", "two"));
  ASSERT_EQ(0, sh("printf three > \"$1\"", {mine("/n.txt")}));
  EXPECT_EQ("three", serverFileBecomes("/anna/n.txt", "three"));
  EXPECT_EQ(3u, sink->noticesWith(notice).size());
}

TEST_F(MountedVolumeTest, FileWrittenHereOverTheDownloadLimitReadsBackAfterItsUpload) {
  const int64_t size = 40LL * 1024 * 1024;
  // The default limit (in megabytes), below the file's size.
  ASSERT_EQ(DEFAULT_MAX_DOWNLOAD_SIZE_MB, volume->engine().getMaxDownloadSize());
  ASSERT_LT(volume->engine().getMaxDownloadSize() * 1024 * 1024, size);
  browse();
  const std::string local = volume->env().root() + "/big.bin";
  ASSERT_EQ(0, run({"/bin/dd", "if=/dev/urandom", "of=" + local, "bs=1M", "count=40", "status=none"}));
  // The file is closed, and so sent, in a later second than its last write
  // (seconds as the system's file times count them, read from a file of the
  // test's own): the copy's own time is not the time the upload is given.
  ASSERT_EQ(0, sh("exec 3>\"$2\"; cat \"$1\" >&3 || exit 1; t=$(stat -c %Y \"$3\") || exit 1\n"
                  "until touch \"$4\" && [ \"$(stat -c %Y \"$4\")\" -gt \"$t\" ]; do :; done; exec 3>&-",
                  {local, mine("/big.bin"), volume->cachePath("/My Files/big.bin"), local + ".clock"}));
  // The upload at the close ends, and the client knows it did.
  // (The name is briefly absent while the landing moves what it held aside.)
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    if (::stat(server.localPath("/anna/big.bin").c_str(), &st) != 0 || static_cast<int64_t>(st.st_size) != size)
      return false;
    return volume->volume().holdsNoUnsentChange();
  }));
  std::string out;
  EXPECT_EQ(0, run({"/usr/bin/cmp", local, mine("/big.bin")}, &out)) << out;
  // Also once the listing and the server's version were asked again.
  volume->engine().expireListings();
  volume->engine().tick();
  EXPECT_EQ(0, run({"/usr/bin/cmp", local, mine("/big.bin")}, &out)) << out;
  // And after a restart: the copy kept is current for the server's version,
  // so it reads, never "File too large".
  volume->restart();
  ASSERT_TRUE(volume->ok());
  browse();
  EXPECT_EQ(0, run({"/usr/bin/cmp", local, mine("/big.bin")}, &out)) << out;
}

}  // namespace

// Three program calls need one folder's listing at once and only the first
// one's request stalls: the listing the second one's request brings answers
// all three, so the first does not wait out its own request (its call's
// limit). The first lists the folder (`ls`); the others ask for the
// attributes of a name in it with the kernel's cache bypassed, so that the
// kernel, which lets one listing or lookup of a folder in at a time, sends
// theirs beside the first's. What each program waits for is an event (the
// first one's request stalled at the server before the others start); the
// figure is the first program's own time, held against the call's limit.
TEST_F(MountedVolumeTest, ProgramsNeedingOneFolderAtOnceAreAnsweredByTheFirstListingThatComes) {
  server.putFile("/anna/shared/a.txt", "A");
  server.putFile("/anna/shared/b.txt", "B");
  browse();
  ls(mine("/shared"));
  const std::vector<std::string> stat{"/usr/bin/stat", "--cached=never", "--format=%s", mine("/shared/a.txt")};
  std::string out;
  ASSERT_EQ(0, run(stat, &out)) << out;  // the kernel knows the name
  volume->engine().expireListings();
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     PxTest::ServerFault::stall().times(1).onlyWhere("path", "/anna/shared"));
  struct Program {
    std::vector<std::string> args;
    std::string out;
    double seconds = 0;
    int status = -1;
    std::thread thread;
  };
  Program programs[3];
  programs[0].args = {"/bin/ls", "-1", mine("/shared")};
  programs[1].args = programs[2].args = stat;
  const auto start = [&](Program& program) {
    program.thread = std::thread([&] { program.status = timed(program.args, program.out, program.seconds); });
  };
  start(programs[0]);
  ASSERT_TRUE(eventually([&] { return server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "stall") == 1; }));
  start(programs[1]);
  start(programs[2]);
  for (Program& program : programs) program.thread.join();

  const std::string expected[] = {"a.txt\nb.txt\n", "1\n", "1\n"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(programs[i].args[0]);
    EXPECT_EQ(0, programs[i].status) << programs[i].out;
    EXPECT_EQ(expected[i], programs[i].out);
  }
  std::cout << "[ figure ] one folder's listing needed by three programs, the first one's request stalled: "
            << programs[0].seconds << " s, " << programs[1].seconds << " s, " << programs[2].seconds << " s\n";
  const double limit = std::chrono::duration<double>(Quovan::CallBudget::limit()).count();
  EXPECT_LT(programs[0].seconds, limit * 0.9) << "the first program waited for its own stalled request";
}
