// The mounted volume bounded for real, with its limits shortened to LIMIT (a
// call's silence, the rate window and a program call's budget; longer in a
// build that runs the volume slower) and the bounds scaled with them:
// - a listing that keeps coming (2 MB at about 6 KB/s; an endless one
//   through a relay passing 6 KiB/s) holds neither the `cat` whose lookup
//   meets it nor an `ls` past one limit and its grace;
// - eight endless listings at once stay within the listings' memory budget
//   and give the memory back;
// - uploads stalled in one folder stop no create in another, and a kind
//   judged not answering answers at once once the server does: the next
//   mkdir, create and removal and a copy of a small tree right after;
// - what a listing leaves out is logged summed up, one line per kind.
#include "MountedVolume.h"
#include "ShortCallLimits.h"
#include "ToldUser.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Memory.h"
#include "support/BadRelay.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace {

class BoundedCallsTest : public ShortLimitsVolumeTest<PxTest::slowBuildMs(8000)> {
 protected:
  void TearDown() override {
    ShortLimitsVolumeTest::TearDown();
    relay.reset();
  }
  // Every call's own time-out far above LIMIT: the limits decide.
  void longTimeOuts() { PxTest::ShortCallLimits::longTimeOuts(volume->engine()); }
  // Mounts again through a relay that passes the server's bytes at 6 KiB/s.
  void mountThroughSlowDownlink() {
    volume.reset();
    relay = std::make_unique<PxTest::BadRelay>(server.port("http"), PxTest::BadRelay::Mode::SlowDownlink);
    relay->setDownlinkRate(6 * 1024);
    volume = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw", PxTest::Fields{}, true,
                                                   "http://127.0.0.1:" + std::to_string(relay->port()));
    ASSERT_TRUE(volume->ok());
    longTimeOuts();
  }
  static double seconds(std::chrono::milliseconds span) { return std::chrono::duration<double>(span).count(); }
  // What one program call may take: one limit, the grace of the calls made
  // once it is spent, and room for the volume's threads on a busy machine
  // (the program's own wait for a processor is not in a figure, `timed`),
  // in a slower build as much longer as the limit.
  static double oneLimit() {
    return seconds(LIMIT) + 2 * seconds(Quovan::CallBudget::GRACE) + 3.0 * PxTest::slowBuildScale();
  }
  // What a call after the first may take: well under one limit (a probe's
  // or a call let through's short limit, and room for a busy machine).
  static double nextCall() { return seconds(LIMIT) * 0.75; }
  // A program call bounded from outside, so that a hang fails the test.
  std::vector<std::string> bounded(std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/timeout", "-s", "INT", std::to_string(static_cast<int>(4 * oneLimit()))});
    return command;
  }
  // A program call timed (MountedVolumeTest::timed: the program itself, run
  // directly, less its wait for a processor) and interrupted once past a
  // hang bound, so that a hang fails the test.
  int timedCall(const std::vector<std::string>& command, std::string& out, double& took) {
    return timed(command, out, took, std::chrono::seconds(60));
  }
  // The listing of "/anna/<folder>" (empty: "/anna") keeps coming so.
  void listingKeepsComing(PxTest::ServerFault fault, const std::string& folder) {
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, fault.onlyWhere("path", "/anna" + folder));
  }
  // A cat whose lookup meets the listing of "/anna", then an ls of a folder
  // whose own listing keeps coming: each within one limit.
  void neitherWaitsPastOneLimit(const PxTest::ServerFault& fault, const char* name) {
    listingKeepsComing(fault, "");
    listingKeepsComing(fault, "/big");
    SinkScope notices;
    std::string out;
    double took = 0;
    EXPECT_EQ(0, timedCall({"/bin/cat", mine("/sub/f.txt")}, out, took)) << out;
    EXPECT_EQ("eff", out);
    std::printf("[ figure ] %s: cat of a file in a folder never listed %.2f s\n", name, took);
    EXPECT_LT(took, oneLimit()) << "the lookup waited on the whole listing";
    EXPECT_NE(0, timedCall({"/bin/ls", mine("/big")}, out, took));
    EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
    std::printf("[ figure ] %s: ls of the folder %.2f s\n", name, took);
    EXPECT_LT(took, oneLimit()) << "the listing went on past the program call's limit";
    // The next ls fails within seconds.
    EXPECT_NE(0, timedCall({"/bin/ls", mine("/big")}, out, took));
    EXPECT_LT(took, nextCall());
    std::printf("[ figure ] %s: next ls %.2f s; told %d time(s) the server does not answer\n", name, took,
                notices->count(SERVER_NOT_ANSWERING));
    // Both asked, and both kept coming when the call gave up.
    EXPECT_GE(server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, fault.kind), 2u);
  }
  void putTree() {
    server.putFile("/anna/sub/f.txt", "eff");
    server.makeFolder("/anna/big");
    for (int i = 0; i < 5; ++i) server.putFile("/anna/n" + std::to_string(i) + ".txt", "n");
  }

  std::unique_ptr<PxTest::BadRelay> relay;
};

// One entry of a listing as the server writes it.
std::string entry(const std::string& name) {
  return "<entry><name>" + name + "</name><path>/anna/" + name + "</path><type>file</type><fullsize>1</fullsize>"
         "<modifiedepoch>1700000000</modifiedepoch></entry>";
}

}  // namespace

TEST_F(BoundedCallsTest, AListingTricklingAt6KBPerSecondHoldsNoProgramCallPastOneLimit) {
  putTree();
  ls(volume->mountPoint());
  std::string body = "<entries>";
  while (body.size() < 2 * 1000 * 1000) body += entry("t" + std::to_string(body.size()));
  body += "</entries>";
  // 600 bytes every 100 ms: about 6 KB/s, above the minimum rate.
  neitherWaitsPastOneLimit(PxTest::ServerFault::trickle(body, 100, 600), "2 MB listing at 6 KB/s");
}

TEST_F(BoundedCallsTest, AnEndlessListingThroughASlowRelayHoldsNoProgramCallPastOneLimit) {
  putTree();
  mountThroughSlowDownlink();
  ls(volume->mountPoint());
  neitherWaitsPastOneLimit(PxTest::ServerFault::flood("<entries>", entry("e"), -1, false), "endless listing at 6 KiB/s");
}

// Eight listings at once that never end (text without records, and records):
// what they cost stays within the listings' budget, and goes back when they
// end.
TEST_F(BoundedCallsTest, EightEndlessListingsAtOnceStayWithinTheBudgetAndGiveItBack) {
#ifdef PX_SLOW_BUILD
  // A sanitizer build keeps freed memory aside and runs eight floods too
  // slowly for the program calls' limit: what this measures is a normal
  // build's.
  GTEST_SKIP() << "eight endless listings are measured in a normal build";
#endif
  for (int i = 0; i < 8; ++i) server.makeFolder("/anna/d" + std::to_string(i));
  browse();
  for (int i = 0; i < 8; ++i) {
    const std::string folder = "/d" + std::to_string(i);
    // Text outside any record, or the same record again and again, both
    // compressed: each inflates faster than any link brings it.
    listingKeepsComing(i % 2 == 0 ? PxTest::ServerFault::flood("<entries>", std::string(4096, 'x'), -1, true)
                                  : PxTest::ServerFault::flood("<entries>", entry("e"), -1, true),
                       folder);
  }
  Platform::giveBackFreedMemory();
  const double mib = 1024.0 * 1024.0;
  const double before = static_cast<double>(Platform::residentBytes()) / mib;
  ASSERT_GT(before, 0.0);
  std::atomic<bool> running{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), Platform::residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::thread> programs;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    programs.emplace_back([&, i] {
      std::string out;
      if (run(bounded({"/bin/ls", mine("/d" + std::to_string(i))}), &out) != 0 &&
          out.find("Input/output error") != std::string::npos)
        ++failed;
    });
  for (auto& program : programs) program.join();
  running = false;
  sampler.join();
  const double during = static_cast<double>(peak.load()) / mib - before;
  EXPECT_EQ(8, failed.load()) << "each endless listing fails";
  EXPECT_GE(server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "flood"), 8u);
  // The budget of listings in flight, and what the allocator and eight
  // calls' buffers add to it.
  const double budget = static_cast<double>(Quovan::QuovanConnector::LISTINGS_IN_FLIGHT_CAP) / mib;
  EXPECT_LT(during, budget + 32.0) << "resident memory grew " << during << " MiB";
  double kept = 0;
  EXPECT_TRUE(eventually([&] {
    kept = static_cast<double>(Platform::residentBytes()) / mib - before;
    return kept < 24.0;
  })) << "kept " << kept << " MiB after the listings ended";
  std::printf("[ figure ] eight endless listings: resident memory +%.1f MiB at the peak, +%.1f MiB after\n", during,
              kept);
}

// Uploads that stall in one folder: a create there waits one limit, the
// next one seconds; creates in other folders go on at once.
TEST_F(BoundedCallsTest, UploadsStalledInOneFolderStopNoCreateInAnother) {
  server.makeFolder("/anna/a");
  server.makeFolder("/anna/b");
  server.makeFolder("/anna/c");
  browse();
  for (const char* folder : {"/a", "/b", "/c"}) ls(mine(folder));
  server.injectFault(Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?')),
                     PxTest::ServerFault::stall().onlyWhere("path", "/anna/a"));
  SinkScope notices;
  std::string out;
  double took = 0;
  EXPECT_NE(0, timedCall({"/bin/sh", "-c", "printf one > \"$1\"", "sh", mine("/a/one.txt")}, out, took));
  EXPECT_LT(took, oneLimit());
  std::printf("[ figure ] a create whose upload stalls: %.2f s\n", took);
  for (int i = 0; i < 2; ++i) {
    for (const char* folder : {"/b", "/c"}) {
      const std::string name = std::string(folder) + "/new" + std::to_string(i) + ".txt";
      SCOPED_TRACE(name);
      EXPECT_EQ(0, timedCall({"/bin/sh", "-c", "printf new > \"$1\"", "sh", mine(name)}, out, took)) << out;
      EXPECT_LT(took, nextCall());
      EXPECT_EQ("new", serverFileBecomes("/anna" + name, "new"));
    }
    // The failing folder: the next create costs seconds, not the limit.
    // Once per pass period a call there is given the whole limit again (a
    // slow server is found back so), and a slow machine may spend that long
    // on the creates above: after the first round only the bound holds.
    EXPECT_NE(0, timedCall({"/bin/sh", "-c", "printf two > \"$1\"", "sh", mine("/a/two" + std::to_string(i))}, out,
                           took));
    EXPECT_LT(took, i == 0 ? nextCall() : oneLimit()) << "a create in the failing folder waited the whole limit again";
    std::printf("[ figure ] next create in the failing folder %.2f s\n", took);
  }
  std::printf("[ figure ] told %d time(s) the server does not answer, %d time(s) it answers again\n",
              notices->count(SERVER_NOT_ANSWERING), notices->count(SERVER_ANSWERS_AGAIN));
}

// Folder creation, creates and removals stalled, then answering: the next
// call of each kind and a copy of a small tree right after succeed.
TEST_F(BoundedCallsTest, WhenTheServerAnswersAgainTheNextCallsAndACopyOfATreeSucceed) {
  // A folder each: calls in one folder wait for each other.
  server.makeFolder("/anna/x");
  server.makeFolder("/anna/y");
  server.putFile("/anna/z/r0.txt", "r");
  server.putFile("/anna/z/r1.txt", "r");
  browse();
  for (const char* folder : {"/x", "/y", "/z"}) ls(mine(folder));
  const std::string tree = volume->env().root() + "/tree";
  ASSERT_EQ(0, sh("mkdir -p \"$1/p/q\" \"$1/s\" && for i in 1 2 3 4; do printf $i > \"$1/f$i\"; "
                  "printf $i > \"$1/p/g$i\"; printf $i > \"$1/p/q/h$i\"; done",
                  {tree}));
  SinkScope notices;
  const std::string upload = Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
  for (const std::string& command : {Quovan::QUOVAN_CREATEFOLDER_COMMAND, upload, Quovan::QUOVAN_DELETE_COMMAND})
    server.injectFault(command, PxTest::ServerFault::stall());
  std::string out;
  double took = 0;
  // The three at once: each waits one limit and fails.
  const std::vector<std::vector<std::string>> firsts = {
      {"/bin/mkdir", mine("/x/n0")},
      {"/bin/sh", "-c", "printf c > \"$1\"", "sh", mine("/y/c0.txt")},
      {"/bin/rm", mine("/z/r0.txt")},
  };
  std::vector<std::thread> programs;
  std::vector<int> statuses(firsts.size(), 0);
  std::vector<double> times(firsts.size(), 0.0);
  for (std::size_t i = 0; i < firsts.size(); ++i)
    programs.emplace_back([&, i] {
      std::string ignored;
      statuses[i] = timedCall(firsts[i], ignored, times[i]);
    });
  for (auto& program : programs) program.join();
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    SCOPED_TRACE(firsts[i][0] + " " + firsts[i].back());
    EXPECT_NE(0, statuses[i]);
    EXPECT_LT(times[i], oneLimit());
  }
  // Still stalled: the next mkdir does not wait the whole limit again.
  EXPECT_NE(0, timedCall({"/bin/mkdir", mine("/x/n1")}, out, took));
  EXPECT_LT(took, nextCall()) << "the next call waited the whole limit again";
  std::printf("[ figure ] first calls %.2f, %.2f, %.2f s; the next mkdir, still stalled, %.2f s\n", times[0],
              times[1], times[2], took);

  server.clearFaults();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_EQ(0, run({"/bin/mkdir", mine("/x/n2")}, &out)) << out;
  EXPECT_EQ(0, sh("printf c > \"$1\"", {mine("/y/c1.txt")}, &out)) << out;
  EXPECT_EQ(0, run({"/bin/rm", mine("/z/r1.txt")}, &out)) << out;
  EXPECT_EQ(0, run({"/bin/cp", "-r", tree, mine("/x/tree")}, &out)) << out;
  const double afterBack = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("[ figure ] mkdir, create, rm and cp -r of 12 files right after the server answered: %.2f s\n",
              afterBack);
  EXPECT_TRUE(server.exists("/anna/x/n2"));
  EXPECT_FALSE(server.exists("/anna/z/r1.txt"));
  EXPECT_EQ("c", serverFileBecomes("/anna/y/c1.txt", "c"));
  for (const std::string file : {"f1", "f4", "p/g2", "p/q/h3", "p/q/h4"})
    EXPECT_EQ(file.substr(file.size() - 1), serverFileBecomes("/anna/x/tree/" + file, file.substr(file.size() - 1)));
  EXPECT_TRUE(server.exists("/anna/x/tree/s"));
  EXPECT_TRUE(eventually([&] {
    volume->engine().tick();
    return notices->count(SERVER_ANSWERS_AGAIN) == 1;
  }));
  std::printf("[ figure ] told %d time(s) the server does not answer, %d time(s) it answers again\n",
              notices->count(SERVER_NOT_ANSWERING), notices->count(SERVER_ANSWERS_AGAIN));
}

// A listing full of names the volume leaves out: one line per kind of note,
// with the count and a few names, not one line per entry.
TEST_F(BoundedCallsTest, WhatAListingLeavesOutIsLoggedSummedUp) {
  server.makeFolder("/anna/odd");
  browse();
  std::string body = "<entries>";
  for (int i = 0; i < 500; ++i) body += entry("bad\\" + std::to_string(i));
  for (int i = 0; i < 500; ++i)
    body += "<entry><name>nosize" + std::to_string(i) + "</name><path>/anna/odd/nosize" + std::to_string(i) +
            "</path><type>file</type><fullsize>-3</fullsize></entry>";
  body += entry("fine.txt") + "</entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     PxTest::ServerFault::reply(200, body, "text/xml").onlyWhere("path", "/anna/odd"));
  PxTest::LogCapture log("pxwendrix");
  EXPECT_EQ(std::vector<std::string>{"fine.txt"}, ls(mine("/odd")));
  int lines = 0;
  for (const std::string& line : log.lines())
    if (line.find("bad\\") != std::string::npos || line.find("nosize") != std::string::npos) ++lines;
  EXPECT_EQ(2, lines) << log.all();
  EXPECT_TRUE(log.contains("500 entries")) << log.all();
  EXPECT_FALSE(log.contains("bad\\499")) << log.all();
}

// The cached listings keep to their bound: past it the folders used longest
// ago are dropped and listed again at their next use; the one used last
// stays.
TEST_F(BoundedCallsTest, TheListingCacheDropsTheFoldersUsedLongestAgo) {
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) server.putFile("/anna/k" + std::to_string(i) + "/f" + std::to_string(j), "f");
  browse();
  volume->volume().listings().setBound(12, 3);
  for (int i = 0; i < 5; ++i) ls(mine("/k" + std::to_string(i)));
  const auto listed = [&](int i) {
    std::size_t n = 0;
    for (const auto& request : server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND))
      if (request.body.find("k" + std::to_string(i)) != std::string::npos) ++n;
    return n;
  };
  // Within the freshness period: the last one is answered from the cache,
  // the first was dropped and is asked again.
  const std::size_t last = listed(4), first = listed(0);
  EXPECT_EQ((std::vector<std::string>{"f0", "f1", "f2", "f3"}), ls(mine("/k4")));
  EXPECT_EQ(last, listed(4)) << "the folder used last was dropped";
  EXPECT_EQ((std::vector<std::string>{"f0", "f1", "f2", "f3"}), ls(mine("/k0")));
  EXPECT_EQ(first + 1, listed(0)) << "the folder used longest ago is still held";
}
