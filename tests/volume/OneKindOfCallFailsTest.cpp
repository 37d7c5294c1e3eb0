// The mounted volume against a server that stalls or trickles one kind of
// call while every other call answers at once: the program call that meets
// it waits one call limit (both limits shortened here), later calls answer
// within seconds (served from the last listings, refused, or let through
// one per period where no harmless probe exists), the other kinds still go
// to the server, and the user is told once that it does not answer and
// once that it answers again. Listings first in detail, then every kind in
// a table: listings, one folder's listing, downloads, uploads, folder
// creation, renames, removals, locks, and all of them at once.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <tuple>

namespace {

// A mount whose calls give up after LIMIT without progress (and whose
// transfers are judged over LIMIT) once a kind of call fails, so that one that
// stalls or trickles is judged within seconds (LIMIT is longer in a build
// that runs the volume slower). What is made ready before it fails keeps the
// usual limits: on a busy machine a server that answers may well be silent
// for LIMIT.
class ShortLimitsTest : public MountedVolumeTest {
 protected:
  static double seconds(std::chrono::milliseconds span) { return std::chrono::duration<double>(span).count(); }
  // Room for the volume's threads and the server on a busy machine (a
  // figure is the program's own time less its wait for a processor,
  // `timed`), in a slower build as much longer as the limit.
  static double room() { return 3.0 * PxTest::slowBuildScale(); }
  // What the first program call that meets the failing kind may take: a
  // limit for a lookup's listing and one for the call's own, the grace of
  // the calls after them, and the room; well under the program call's
  // budget (left at its 30 s) and the calls' own time-outs.
  static double firstCall() {
    return 2 * seconds(LIMIT) + seconds(Quovan::CallBudget::GRACE) + room();
  }
  // What a later call may take: one short limit (a probe's, or a call let
  // through: the probe's limit, or once per pass period the whole limit,
  // LIMIT, which the probe's is not above) and the room.
  static double nextCall() { return seconds(LIMIT) + room(); }
  void shortenLimits() {
    Quovan::CallClock::setNoProgressLimit(LIMIT);
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, LIMIT);
  }
  void TearDown() override {
    Quovan::CallClock::setNoProgressLimit(Quovan::CallClock::DEFAULT_NO_PROGRESS_LIMIT);
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, Quovan::CallClock::DEFAULT_RATE_WINDOW);
    MountedVolumeTest::TearDown();
  }
  static constexpr std::chrono::milliseconds LIMIT{PxTest::slowBuildMs(2000)};

  // A call that stalls, or whose reply (a `root` element) trickles too
  // slowly to finish within the limits.
  static PxTest::ServerFault failing(bool trickled, const std::string& root) {
    const std::string body = "<" + root + ">" + std::string(400, ' ') + "</" + root + ">";
    return trickled ? PxTest::ServerFault::trickleAfter(40, body, 1000) : PxTest::ServerFault::stall();
  }
  // Every listing fails so (its own time-out far above the shortened
  // limits: the limits decide), and the cached listings age out.
  void listingsFail(bool trickled) {
    auto connector = volume->engine().connector();
    Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
    t.fileList = 60;
    connector->setTimeouts(t);
    shortenLimits();
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, failing(trickled, "entries"));
    volume->engine().expireListings();
  }
};

class OneKindOfCallFailsTest : public ShortLimitsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool trickled() const { return GetParam(); }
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
  listingsFail(trickled());

  // The first call meets the failing listing: one limit.
  std::string out;
  double seconds = 0;
  EXPECT_EQ(0, timed({"/usr/bin/stat", "-c", "%s", mine("/x/g.txt")}, out, seconds)) << out;
  EXPECT_EQ("3\n", out);
  EXPECT_LT(seconds, firstCall());
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING));

  // Every later call answers within seconds, whatever it needs: the last
  // listings, an error for a folder never listed (never "no such file"), a
  // download. A trickle is judged for its folder alone: a name in a folder
  // never listed is then asked of the server by itself, and found.
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool succeeds;
    const char* output;
  } cases[] = {
      {"stat in a folder never listed", {"/usr/bin/stat", mine("/x/y/f.txt")}, trickled(),
       trickled() ? "Size: 1" : "Input/output error"},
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
      EXPECT_LT(seconds, nextCall());
    }
  }
  EXPECT_TRUE(server.exists("/anna/x/h.txt"));
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING)) << "told once, not once per probe";
  EXPECT_EQ(0, notices->count(SERVER_ANSWERS_AGAIN)) << "the other calls answering do not bring listings back";

  // Listings come whole again: a program call's probe finds them (each
  // folder whose listing failed by its own listing: a lookup in "/x" probes
  // it, or the heartbeat's look does, for a folder served from its last
  // listing), and the user is told once.
  server.clearFaults();
  ASSERT_TRUE(eventually([&] {
    std::string listed;
    volume->engine().tick();
    return run({"/bin/ls", mine("/x/y")}, &listed) == 0 && listed == "f.txt\n" &&
           notices->count(SERVER_ANSWERS_AGAIN) == 1;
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
  listingsFail(trickled());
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
    EXPECT_LT(seconds, nextCall());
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

// Each kind of call failing in turn (a table): the first program call that
// meets it waits one call limit at most, the next ones answer within seconds
// (refused, or let through one per period where no harmless probe exists),
// the user is told once each way, and calls of other kinds go on.
namespace {

struct KindCase {
  const char* name;
  std::vector<std::string> commands;  // the calls that fail
  std::string folder;                 // only this folder's listing fails (empty: every request)
  bool expireListings;                // listings are asked again first
  bool lockOnEdit;
  // The program call of that kind in round `i` (a fresh name each round).
  std::function<std::vector<std::string>(const std::function<std::string(const std::string&)>&, int)> call;
  // A call of another kind that must go on meanwhile (empty: none).
  std::vector<std::string> otherCall;
};

const std::vector<KindCase>& kindCases() {
  using Mine = std::function<std::string(const std::string&)>;
  static const std::vector<KindCase> cases = {
      {"Listings", {Quovan::QUOVAN_GETFILELIST_COMMAND}, "", true, false,
       [](const Mine& mine, int) { return std::vector<std::string>{"/bin/ls", mine("/x/y")}; }, {}},
      {"OneFoldersListing", {Quovan::QUOVAN_GETFILELIST_COMMAND}, "/anna/x/y", true, false,
       [](const Mine& mine, int) { return std::vector<std::string>{"/bin/ls", mine("/x/y")}; }, {"/bin/ls", "/w"}},
      {"Downloads", {Quovan::QUOVAN_DOWNLOADFILE_COMMAND}, "", false, false,
       [](const Mine& mine, int) { return std::vector<std::string>{"/bin/cat", mine("/x/h.txt")}; }, {"/bin/ls", "/w"}},
      {"Uploads", {Quovan::QUOVAN_UPLOADFILE_COMMAND}, "", false, false,
       [](const Mine& mine, int i) {
         return std::vector<std::string>{"/bin/cp", mine("/x/g.txt"), mine("/x/u" + std::to_string(i) + ".txt")};
       },
       {"/bin/ls", "/w"}},
      {"FolderCreation", {Quovan::QUOVAN_CREATEFOLDER_COMMAND}, "", false, false,
       [](const Mine& mine, int i) { return std::vector<std::string>{"/bin/mkdir", mine("/x/n" + std::to_string(i))}; },
       {"/bin/ls", "/w"}},
      {"Renames", {Quovan::QUOVAN_RENAME_COMMAND, Quovan::QUOVAN_RENAME_FILE_COMMAND}, "", false, false,
       [](const Mine& mine, int i) {
         const std::string n = std::to_string(i);
         return std::vector<std::string>{"/bin/mv", mine("/x/m" + n + ".txt"), mine("/x/m" + n + "b.txt")};
       },
       {"/bin/ls", "/w"}},
      {"Removals", {Quovan::QUOVAN_DELETE_COMMAND}, "", false, false,
       [](const Mine& mine, int i) { return std::vector<std::string>{"/bin/rm", mine("/x/r" + std::to_string(i) + ".txt")}; },
       {"/bin/ls", "/w"}},
      {"Locks", {Quovan::QUOVAN_LOCK_FILE_COMMAND}, "", false, true,
       [](const Mine& mine, int i) {
         return std::vector<std::string>{"/usr/bin/touch", mine("/x/~$L" + std::to_string(i) + ".docx")};
       },
       {"/bin/ls", "/w"}},
      {"AllAtOnce", {"*"}, "", true, false,
       [](const Mine& mine, int) { return std::vector<std::string>{"/bin/ls", mine("/x/y")}; }, {}},
  };
  return cases;
}

class EachKindOfCallFailsTest : public ShortLimitsTest,
                                public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {
 protected:
  const KindCase& kind() const { return kindCases()[std::get<0>(GetParam())]; }
  bool trickled() const { return std::get<1>(GetParam()); }
  void arm() {
    shortenLimits();
    for (const std::string& command : kind().commands) {
      PxTest::ServerFault fault = failing(trickled(), "commands");
      if (!kind().folder.empty()) fault.onlyWhere("path", kind().folder);
      server.injectFault(command, fault);
    }
  }
};

}  // namespace

TEST_P(EachKindOfCallFailsTest, OneWaitThenSecondsToldOnceEachWayOtherKindsGoOn) {
  server.makeFolder("/anna/x/y");
  server.makeFolder("/anna/w");
  server.putFile("/anna/x/y/f.txt", "f");
  server.putFile("/anna/x/g.txt", "gee");
  server.putFile("/anna/x/h.txt", "aitch");
  server.putFile("/anna/w/k.txt", "kay");
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    server.putFile("/anna/x/m" + n + ".txt", "m");
    server.putFile("/anna/x/r" + n + ".txt", "r");
    server.putFile("/anna/x/L" + n + ".docx", "doc");
  }
  volume->engine().setLockOnEdit(kind().lockOnEdit);
  browse();
  ls(mine("/x"));
  catVolume("x/g.txt");
  auto connector = volume->engine().connector();
  // Every time-out stays far above the shortened limits: the limits decide.
  Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
  t.fileList = t.download = t.upload = t.uploadChunk = t.explorer = t.lock = t.fileInfo = t.serverStatus = 60;
  connector->setTimeouts(t);
  const auto mineOf = [this](const std::string& name) { return mine(name); };
  std::vector<std::string> other = kind().otherCall;
  if (!other.empty()) other[1] = mine(other[1]);

  SinkScope notices;
  arm();
  if (kind().expireListings) volume->engine().expireListings();

  std::string out;
  double seconds = 0;
  timed(kind().call(mineOf, 0), out, seconds);
  std::printf("[ %s %s ] first call %.2f s\n", kind().name, trickled() ? "trickled" : "stalled", seconds);
  EXPECT_LT(seconds, firstCall()) << out;
  // An upload runs after the program's close: its failure is told later.
  ASSERT_TRUE(eventually([&] { return notices->count(SERVER_NOT_ANSWERING) == 1; }));

  double slowest = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    timed(kind().call(mineOf, round), out, seconds);
    slowest = std::max(slowest, seconds);
    EXPECT_LT(seconds, nextCall()) << out;
    EXPECT_EQ(std::string::npos, out.find("No such file")) << out;
    if (!other.empty()) {
      EXPECT_EQ(0, timed(other, out, seconds)) << out;
      EXPECT_LT(seconds, nextCall()) << out;
    }
  }
  std::printf("[ %s %s ] next calls at most %.2f s\n", kind().name, trickled() ? "trickled" : "stalled", slowest);
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING)) << "told once, not once per call";
  EXPECT_EQ(0, notices->count(SERVER_ANSWERS_AGAIN));

  // The server answers again: a program's call (or the heartbeat's look, for
  // what no program asks) finds it, and the user is told once.
  server.clearFaults();
  int round = 5;
  ASSERT_TRUE(eventually([&] {
    std::string ignored;
    run(kind().call(mineOf, round++), &ignored);
    run({"/bin/ls", mine("/x")}, &ignored);
    run({"/bin/ls", mine("/x/y")}, &ignored);
    volume->engine().tick();
    return notices->count(SERVER_ANSWERS_AGAIN) == 1;
  }));
  EXPECT_EQ(1, notices->count(SERVER_NOT_ANSWERING));
  EXPECT_TRUE(connector->isAnswering());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKindOfCallFailsTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 9), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                           return std::string(kindCases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "Trickled" : "Stalled");
                         });
