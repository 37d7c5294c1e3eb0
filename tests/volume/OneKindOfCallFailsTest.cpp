// The mounted volume against a server that stalls or trickles its listings
// while every other call answers at once: the program call that meets it
// waits one call limit (both limits shortened here), later calls answer
// within seconds (served from the last listings, or failing), downloads and
// folder creation still go to the server, and the user is told once that it
// does not answer and once that it answers again.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <chrono>

namespace {

class OneKindOfCallFailsTest : public MountedVolumeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MountedVolumeTest::SetUp();
    if (IsSkipped()) return;
    Quovan::CallClock::setNoProgressLimit(LIMIT);
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, LIMIT);
  }
  void TearDown() override {
    Quovan::CallClock::setNoProgressLimit(Quovan::CallClock::DEFAULT_NO_PROGRESS_LIMIT);
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, Quovan::CallClock::DEFAULT_RATE_WINDOW);
    MountedVolumeTest::TearDown();
  }
  bool trickled() const { return GetParam(); }
  static constexpr std::chrono::milliseconds LIMIT{2000};
};

}  // namespace

TEST_P(OneKindOfCallFailsTest, OneWaitThenEveryCallAnswersWithinSecondsAndOtherKindsGoOn) {
  server.makeFolder("/anna/x/y");
  server.putFile("/anna/x/y/f.txt", "f");
  server.putFile("/anna/x/g.txt", "gee");
  server.putFile("/anna/x/h.txt", "aitch");
  browse();
  ls(mine("/x"));
  SinkScope notices;
  // The listing's own time-out stays far above the shortened limits.
  auto connector = volume->engine().connector();
  Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
  t.fileList = 60;
  connector->setTimeouts(t);

  const std::string body = "<entries>" + std::string(400, ' ') + "</entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, trickled()
                                                             ? PxTest::ServerFault::trickleAfter(40, body, 1000)
                                                             : PxTest::ServerFault::stall());
  volume->engine().expireListings();

  // The first call meets the failing listing: one limit.
  const double limit = std::chrono::duration<double>(LIMIT).count();
  std::string out;
  double seconds = 0;
  EXPECT_EQ(0, timed({"/usr/bin/stat", "-c", "%s", mine("/x/g.txt")}, out, seconds)) << out;
  EXPECT_EQ("3\n", out);
  EXPECT_LT(seconds, limit + PxTest::hangBoundSeconds(8.0));
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING));

  // Every later call answers within seconds, whatever it needs: the last
  // listings, an error for a folder never listed (never "no such file"), a
  // download.
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool succeeds;
    const char* output;
  } cases[] = {
      {"stat in a folder never listed", {"/usr/bin/stat", mine("/x/y/f.txt")}, false, "Input/output error"},
      {"ls of a folder never listed", {"/bin/ls", mine("/x/y")}, false, "Input/output error"},
      {"ls of a folder listed before", {"/bin/ls", mine("/x")}, true, "g.txt\nh.txt\ny\n"},
      {"cat of a file not yet fetched", {"/bin/cat", mine("/x/h.txt")}, true, "aitch"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const int status = timed(c.command, out, seconds);
      EXPECT_EQ(c.succeeds, status == 0) << out;
      EXPECT_NE(std::string::npos, out.find(c.output)) << out;
      EXPECT_EQ(std::string::npos, out.find("No such file")) << out;
      EXPECT_LT(seconds, 5.0);
    }
  }
  EXPECT_TRUE(server.exists("/anna/x/h.txt"));
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING)) << "told once, not once per probe";
  EXPECT_EQ(0, notices->count(SERVER_ANSWERS_AGAIN)) << "the other calls answering do not bring listings back";

  // Listings come whole again: a program call's probe finds them, and the
  // user is told once.
  server.clearFaults();
  ASSERT_TRUE(eventually([&] {
    std::string listed;
    return run({"/bin/ls", mine("/x/y")}, &listed) == 0 && listed == "f.txt\n";
  }));
  EXPECT_EQ(1, notices->count(SERVER_ANSWERS_AGAIN));
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING));
}

INSTANTIATE_TEST_SUITE_P(Listings, OneKindOfCallFailsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Trickled" : "Stalled");
                         });
