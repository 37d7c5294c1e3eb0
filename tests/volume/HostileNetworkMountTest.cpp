// The mounted volume against a server that stops answering or forgets the
// session: unmounting with a call stuck on a stalled server ends in bounded
// time, and a session the server expired gives errors (never empty folders),
// tells the user once and raises the sign-in window; signing in again brings
// the volume back.
#include "MountedVolume.h"

#include "client/engine/UiEvents.h"
#include "connector/Constants.h"
#include "support/EndChild.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

// Unmounting while a program holds a folder of the volume open (the stuck
// `ls` below) ends FUSE's loop before the kernel sends that folder's
// release, and the FUSE library does not free such a handle when it shuts
// down. The allocation is the library's own; the leak check of this test
// program ignores allocations made inside it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse.so.2\n"; }

namespace {

class RecordingSink : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(type, text);
  }
  int count(uiEventType type) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& e : events) n += e.first == type ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<std::pair<uiEventType, std::string>> events;
};

TEST_F(MountedVolumeTest, UnmountWithACallStuckOnAStalledServerEndsInBoundedTime) {
  server.makeFolder("/anna/slow");
  browse();
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::stall());
  int status = 0;
  std::atomic<bool> done{false};
  std::thread lister([&] {
    status = run({"/bin/ls", mine("/slow")});
    done = true;
  });
  // Wait until the listing is on the wire and the server stalls it.
  EXPECT_TRUE(eventually([&] { return server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "stall") > 0; }));
  EXPECT_FALSE(done.load()) << "the listing should be stuck on the stalled server";
  const auto start = std::chrono::steady_clock::now();
  volume->unmount();
  lister.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 15.0);
  EXPECT_NE(0, status) << "the stuck listing fails rather than showing an empty folder";
}

TEST_F(MountedVolumeTest, InterruptedCatAndLsEndWithinASecondOfSigint) {
  server.putFile("/anna/a.txt", "A");
  server.makeFolder("/anna/slow");
  browse();
  const struct {
    const char* name;
    std::vector<std::string> stalled;  // the calls that never get an answer
    std::vector<std::string> command;
  } cases[] = {
      {"cat", {Quovan::QUOVAN_DOWNLOADFILE_COMMAND, Quovan::QUOVAN_FILEINFO_COMMAND}, {"/bin/cat", mine("/a.txt")}},
      {"ls", {Quovan::QUOVAN_GETFILELIST_COMMAND}, {"/bin/ls", mine("/slow")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = 0;
    for (const auto& path : c.stalled) {
      before += server.faulted(path, "stall");
      server.injectFault(path, PxTest::ServerFault::stall());
    }
    Poco::Pipe out;
    Poco::ProcessHandle child = Poco::Process::launch(
        c.command[0], std::vector<std::string>(c.command.begin() + 1, c.command.end()), nullptr, &out, &out);
    // The call is on the wire and the server stalls it.
    ASSERT_TRUE(eventually([&] {
      size_t now = 0;
      for (const auto& path : c.stalled) now += server.faulted(path, "stall");
      return now > before;
    }));
    const auto start = std::chrono::steady_clock::now();
    Poco::Process::requestTermination(child.id());  // SIGINT, as Ctrl-C sends
    PxTest::awaitExit(child.id(), "the interrupted program");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Within a second on an idle machine; without the interrupt the call
    // would run into its 30 s no-progress limit, which this bound (only a
    // busy machine's slack) stays well below.
    EXPECT_LT(seconds, 15.0);
    server.clearFaults();
  }
  // Nothing is left half done: the volume goes on serving.
  EXPECT_EQ(std::vector<std::string>{}, ls(mine("/slow")));
  std::string content;
  EXPECT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &content));
  EXPECT_EQ("A", content);
}

TEST_F(MountedVolumeTest, ExpiredSessionGivesErrorsRaisesSignInAndSignInRestores) {
  server.putFile("/anna/a.txt", "A");
  server.makeFolder("/anna/docs");
  browse();
  auto sink = std::make_shared<RecordingSink>();
  auto previous = setUiEventSink(sink);

  server.expireSessions("anna");
  std::string out;
  EXPECT_NE(0, run({"/bin/ls", mine("/docs")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_NE(0, run({"/bin/cat", mine("/a.txt")}, &out));
  // Told once, however many calls failed.
  EXPECT_EQ(1, sink->count(SHOW_SETTINGS_DIALOG));
  EXPECT_EQ(1, sink->count(SHOW_NOTIFICATION));

  std::string message;
  ASSERT_TRUE(volume->engine().setupServerConnections(message)) << message;
  EXPECT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &out)) << out;
  EXPECT_EQ("A", out);
  EXPECT_EQ(0, run({"/bin/ls", mine("/docs")}, &out)) << out;
  EXPECT_EQ(1, sink->count(SHOW_SETTINGS_DIALOG));
  setUiEventSink(previous);
}

}  // namespace
