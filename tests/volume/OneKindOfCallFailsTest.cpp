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
#include <iostream>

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

// What needs no listing goes on while every listing fails: a new file is an
// upload without overwrite, a new folder a folder creation, a move to a new
// name a move without overwrite; a name is asked of the server by itself.
// Each is done on the server and shown at once, laid over the last listing.
TEST_P(OneKindOfCallFailsTest, CreateMkdirAndMoveToANewNameAreDoneAndShownWhileListingsFail) {
  server.putFile("/anna/x/g.txt", "gee");
  server.putFile("/anna/x/h.txt", "aitch");
  browse();
  ls(mine("/x"));
  auto connector = volume->engine().connector();
  Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
  t.fileList = 60;
  connector->setTimeouts(t);
  const std::string body = "<entries>" + std::string(400, ' ') + "</entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, trickled()
                                                             ? PxTest::ServerFault::trickleAfter(40, body, 1000)
                                                             : PxTest::ServerFault::stall());
  volume->engine().expireListings();
  std::string out;
  ASSERT_EQ(0, run({"/bin/ls", mine("/x")}, &out)) << out;  // waits once, then lists what it held
  ASSERT_EQ("g.txt\nh.txt\n", out);

  const struct {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"a new file", {"/bin/sh", "-c", "printf new > \"$1\"", "sh", mine("/x/new.txt")}},
      {"a new folder", {"/bin/mkdir", mine("/x/made")}},
      {"a move to a new name", {"/bin/mv", mine("/x/g.txt"), mine("/x/moved.txt")}},
      {"a file in the new folder", {"/usr/bin/touch", mine("/x/made/inside.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double seconds = 0;
    EXPECT_EQ(0, timed(c.command, out, seconds)) << out;
    EXPECT_LT(seconds, 5.0);
    std::cout << "[ figure ] " << c.name << (trickled() ? ", listings trickling: " : ", listings stalled: ") << seconds
              << " s\n";
  }
  EXPECT_EQ("new", serverFileBecomes("/anna/x/new.txt", "new"));
  EXPECT_TRUE(server.exists("/anna/x/made/inside.txt"));
  EXPECT_TRUE(server.exists("/anna/x/moved.txt"));
  EXPECT_FALSE(server.exists("/anna/x/g.txt"));
  EXPECT_EQ((std::vector<std::string>{"h.txt", "made", "moved.txt", "new.txt"}), ls(mine("/x")));
  EXPECT_EQ("gee", catVolume("x/moved.txt"));
  EXPECT_EQ("new", catVolume("x/new.txt"));
  // A name the server has not is absent, asked by itself; one it has (put
  // there by someone else) is found.
  server.putFile("/anna/x/theirs.txt", "theirs");
  EXPECT_NE(0, run({"/usr/bin/stat", mine("/x/never.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("No such file")) << out;
  EXPECT_EQ(0, run({"/usr/bin/stat", "-c", "%s", mine("/x/theirs.txt")}, &out)) << out;
  EXPECT_EQ("6\n", out);
}

INSTANTIATE_TEST_SUITE_P(Listings, OneKindOfCallFailsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Trickled" : "Stalled");
                         });
