// The mounted volume against a server whose listings trickle (a byte a
// second, the reply's head at once) while every listing the volume holds has
// aged out: the program call that meets it waits one call limit (the minimum
// rate's window, here shortened) however many listings its path needs, the
// server then counts as not answering, and the next program calls are served
// from the last listings without asking the trickling server again.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <chrono>

namespace {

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
  static constexpr std::chrono::milliseconds WINDOW{2000};
};

}  // namespace

TEST_F(TrickledListingTest, OneStatWaitsOneCallLimitAndTheNextEndsAtOnce) {
  server.makeFolder("/anna/a/b");
  server.putFile("/anna/a/b/deep.txt", "deep");
  server.putFile("/anna/top.txt", "top");
  browse();
  ls(mine("/a/b"));
  SinkScope notices;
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

  // The path needs two listings ("/a", then "/a/b"): the first one trickles
  // to the end of the rate window, the server counts as not answering, and
  // the second is not asked.
  std::string out;
  double seconds = 0;
  const size_t listedBefore = count(Quovan::QUOVAN_GETFILELIST_COMMAND);
  const double window = std::chrono::duration<double>(WINDOW).count();
  timed({"/usr/bin/stat", "-c", "%s", mine("/a/b/deep.txt")}, out, seconds);
  EXPECT_GE(seconds, window * 0.9);
  EXPECT_LT(seconds, 20.0) << "ended by the rate window, not by the listing's time-out";
  EXPECT_EQ(std::string::npos, out.find("No such file")) << out;
  EXPECT_EQ(listedBefore + 1, count(Quovan::QUOVAN_GETFILELIST_COMMAND)) << "one trickled listing per program call";
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING)) << "a call ended for its rate: the server does not answer";

  // The next program calls are served from the last listings: the server
  // answers other requests at once, but the short probe that would find it
  // back is a listing, which trickles too, so no program call is handed to
  // the trickling listings again (each would cost a rate window and tell
  // the user "answers again", then "does not answer"). A name no listing
  // held is asked of the server by itself: one it does not have is absent.
  EXPECT_EQ(0, run({"/usr/bin/stat", "-c", "%s", mine("/top.txt")}, &out)) << out;
  EXPECT_EQ("3\n", out);
  EXPECT_EQ(0, run({"/bin/ls", mine("")}, &out)) << out;
  EXPECT_EQ("a\ntop.txt\n", out);
  EXPECT_NE(0, run({"/usr/bin/stat", mine("/never.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("No such file")) << out;
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING));
  EXPECT_EQ(0, notices->count(SERVER_ANSWERS_AGAIN));

  // Once listings come whole again, the file reads (downloads never stopped
  // answering), and the heartbeat's listing probe finds listings back.
  server.clearFaults();
  EXPECT_TRUE(eventually([&] { return run({"/bin/cat", mine("/a/b/deep.txt")}, &out) == 0 && out == "deep"; }));
  EXPECT_EQ(0, notices->count(SERVER_ANSWERS_AGAIN)) << "a download says nothing of how listings come";
  // (A beat while a program call's own probe, handed to a thread of its
  // own, still trickles finds nothing to do: the next beat probes.)
  EXPECT_TRUE(eventually([&] {
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    return notices->count(SERVER_ANSWERS_AGAIN) == 1;
  }));
  EXPECT_EQ(1, notices->count(SERVER_ANSWERS_AGAIN));
}

// Right after one trickled listing, on a server that answers everything
// else: the folder's last listing is served, and what this client does in it
// works and shows at once: a new file, a removal, a rename.
TEST_F(TrickledListingTest, CreateRemoveAndRenameInTheFolderWorkRightAfterATrickle) {
  server.putFile("/anna/t/old.txt", "old");
  server.putFile("/anna/t/gone.txt", "gone");
  browse();
  ls(mine("/t"));
  auto connector = volume->engine().connector();
  Quovan::QuovanConnector::Timeouts timeouts = connector->getTimeouts();
  timeouts.fileList = 20;
  connector->setTimeouts(timeouts);
  const std::string body = "<entries>" + std::string(400, ' ') + "</entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::trickleAfter(40, body, 1000).times(1));
  volume->engine().expireListings();
  std::string out;
  EXPECT_EQ(0, run({"/bin/ls", mine("/t")}, &out)) << out;  // trickles, then lists what it held
  EXPECT_EQ("gone.txt\nold.txt\n", out);
  ASSERT_EQ(1u, server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "trickle"));

  EXPECT_EQ(0, sh("printf new > \"$1\"", {mine("/t/new.txt")}, &out)) << out;
  EXPECT_EQ(0, run({"/bin/rm", mine("/t/gone.txt")}, &out)) << out;
  EXPECT_EQ(0, run({"/bin/mv", mine("/t/old.txt"), mine("/t/renamed.txt")}, &out)) << out;
  EXPECT_EQ("new", serverFileBecomes("/anna/t/new.txt", "new"));
  EXPECT_FALSE(server.exists("/anna/t/gone.txt"));
  EXPECT_FALSE(server.exists("/anna/t/old.txt"));
  EXPECT_TRUE(server.exists("/anna/t/renamed.txt"));
  EXPECT_EQ((std::vector<std::string>{"new.txt", "renamed.txt"}), ls(mine("/t")));
  EXPECT_NE(0, run({"/usr/bin/stat", mine("/t/gone.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("No such file")) << out;
  EXPECT_EQ(0, run({"/bin/cat", mine("/t/renamed.txt")}, &out)) << out;
  EXPECT_EQ("old", out);
}
