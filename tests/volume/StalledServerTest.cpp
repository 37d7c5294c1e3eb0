// The mounted volume against a server that takes connections and never
// answers (its process stopped with SIGSTOP, or one call stalled): a program
// waiting behind another program's stalled download ends on Ctrl-C and on
// SIGKILL; a stopped server costs one bounded wait, after which the volume's
// calls fail at once with input/output errors (never "no such file") while
// what the cache holds is still served, and the user is told once; a large
// file written here reads back after its upload, whatever the download limit.
#include "MountedVolume.h"

#include "client/engine/UiEvents.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <csignal>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

class ValueSink : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string&, int value) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == SERVER_REACHABILITY) values.push_back(value);
  }
  int count(int value) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (int v : values) n += v == value ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<int> values;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    EXPECT_TRUE(eventually([&] { return volume->engine()._cacheLocks.waiting() == 1; }))
        << "the second opener should wait for the download";
    EXPECT_TRUE(Poco::Process::isRunning(second));
    ::kill(static_cast<pid_t>(second.id()), signal);
    const int status = second.wait();
    EXPECT_NE(0, status);
    // It ended while the download still stalls (the download itself would
    // hold the waiter for its 30 s no-progress limit and then end the first
    // reader too), and no longer waits.
    EXPECT_TRUE(Poco::Process::isRunning(first));
    EXPECT_TRUE(eventually([&] { return volume->engine()._cacheLocks.waiting() == 0; }));
  }
  EXPECT_TRUE(Poco::Process::isRunning(first));
  Poco::Process::requestTermination(first.id());
  first.wait();

  // Nothing is left held: the file opens and reads once the server answers.
  server.clearFaults();
  std::string content;
  EXPECT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &content));
  EXPECT_EQ("A", content);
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
  // A program call on the volume: its exit status, output in `out`, and how
  // long it took in `seconds`.
  int timed(const std::vector<std::string>& args, std::string& out, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    const int status = run(args, &out);
    seconds = secondsSince(start);
    return status;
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
  auto sink = std::make_shared<ValueSink>();
  auto previous = setUiEventSink(sink);

  // The server stops; every listing and server version the volume holds
  // ages out.
  ASSERT_EQ(0, ::kill(server.pid(), SIGSTOP));
  stopped = true;
  volume->engine().expireListings();
  volume->engine().tick();

  // The first call waits out the no-progress limit once (35 s with the
  // real limit of 30 s; scaled here), and fails: an error, not a folder.
  double seconds = 0;
  const double limit = std::chrono::duration<double>(LIMIT).count();
  EXPECT_NE(0, timed({"/bin/ls", mine("/a/b/c/d")}, out, seconds)) << out;
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_LT(seconds, limit + 8.0);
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
    EXPECT_LT(seconds, 5.0);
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
  setUiEventSink(previous);
}

TEST_F(MountedVolumeTest, FileWrittenHereOverTheDownloadLimitReadsBackAfterItsUpload) {
  const int64_t size = 40LL * 1024 * 1024;
  // The default limit (in megabytes), below the file's size.
  ASSERT_EQ(DEFAULT_MAX_DOWNLOAD_SIZE_MB, volume->engine().getMaxDownloadSize());
  ASSERT_LT(volume->engine().getMaxDownloadSize() * 1024 * 1024, size);
  browse();
  const std::string local = volume->env().root() + "/big.bin";
  ASSERT_EQ(0, run({"/bin/dd", "if=/dev/urandom", "of=" + local, "bs=1M", "count=40", "status=none"}));
  ASSERT_EQ(0, run({"/bin/cp", local, mine("/big.bin")}));
  // The upload at the close ends, and the client knows it did.
  ASSERT_TRUE(eventually([&] {
    if (!server.exists("/anna/big.bin") ||
        static_cast<int64_t>(Poco::File(server.localPath("/anna/big.bin")).getSize()) != size)
      return false;
    Platform::MutexLock lock(volume->engine()._fileStateMutex);
    return volume->engine()._unsentWrites.empty() && volume->engine()._modifiedFiles.empty();
  }));
  std::string out;
  EXPECT_EQ(0, run({"/usr/bin/cmp", local, mine("/big.bin")}, &out)) << out;
  // Also once the listing and the server's version were asked again.
  volume->engine().expireListings();
  volume->engine().tick();
  EXPECT_EQ(0, run({"/usr/bin/cmp", local, mine("/big.bin")}, &out)) << out;
}

}  // namespace
