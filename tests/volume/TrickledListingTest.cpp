// The mounted volume against a server whose listings trickle (a byte a
// second, the reply's head at once) while every listing the volume holds has
// aged out: the program call that meets it waits one call limit (the minimum
// rate's window, here shortened) however many listings its path needs, the
// server then counts as not answering, and the next program call ends within
// a few seconds.
#include "MountedVolume.h"

#include "client/engine/UiEvents.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <chrono>
#include <mutex>

namespace {

class NoticeCount : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string&, int value) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == SERVER_REACHABILITY && value == SERVER_NOT_ANSWERING) ++notAnswering;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return notAnswering;
  }
  std::mutex mutex;
  int notAnswering = 0;
};

class TrickledListingTest : public MountedVolumeTest {
 protected:
  void SetUp() override {
    MountedVolumeTest::SetUp();
    if (IsSkipped()) return;
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, WINDOW);
  }
  void TearDown() override {
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, Quovan::CallClock::DEFAULT_RATE_WINDOW);
    MountedVolumeTest::TearDown();
  }
  // A program call's exit status (output in `out`) and its seconds.
  double timed(const std::vector<std::string>& args, std::string& out, int& status) {
    const auto start = std::chrono::steady_clock::now();
    status = run(args, &out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static constexpr std::chrono::milliseconds WINDOW{2000};
};

}  // namespace

TEST_F(TrickledListingTest, OneStatWaitsOneCallLimitAndTheNextEndsAtOnce) {
  server.makeFolder("/anna/a/b");
  server.putFile("/anna/a/b/deep.txt", "deep");
  server.putFile("/anna/top.txt", "top");
  browse();
  ls(mine("/a/b"));
  auto notices = std::make_shared<NoticeCount>();
  auto previous = setUiEventSink(notices);
  // A listing's own time-out stays far above the window: only the rate may
  // end the trickle early (the time-out would give 20 s).
  auto connector = volume->engine().connector();
  Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
  t.fileList = 20;
  connector->setTimeouts(t);

  // Every listing from now on trickles, and every listing held ages out.
  const std::string body = "<entries>" + std::string(400, ' ') + "</entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::trickleAfter(40, body, 1000));
  volume->engine().expireListings();

  // The path needs two listings ("/a", then "/a/b"): one call limit in all.
  std::string out;
  int status = 0;
  const double window = std::chrono::duration<double>(WINDOW).count();
  double seconds = timed({"/usr/bin/stat", "-c", "%s", mine("/a/b/deep.txt")}, out, status);
  EXPECT_LT(seconds, window + 4.0) << "one rate window, not the listing's time-out or two of them";
  EXPECT_GE(seconds, window * 0.9);
  EXPECT_EQ(std::string::npos, out.find("No such file")) << out;
  EXPECT_GE(count(Quovan::QUOVAN_GETFILELIST_COMMAND), 1u);
  EXPECT_EQ(1, notices->count()) << "a call ended for its rate: the server does not answer";

  // The next program call ends within a few seconds, served from the older
  // listing or failed, never "no such file".
  seconds = timed({"/usr/bin/stat", "-c", "%s", mine("/top.txt")}, out, status);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(std::string::npos, out.find("No such file")) << out;
  seconds = timed({"/bin/ls", mine("/a")}, out, status);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(1, notices->count());
  server.clearFaults();
  setUiEventSink(previous);
}
