// One program call, one budget, on the mounted volume with its limits
// shortened to LIMIT (a call's silence, the rate window and a program call's
// budget; the ratio of the product's own):
// - with every call stalled and the listings older than their refresh, each
//   program call (cat of a file held and not held, of a file added after
//   the listing, >>, mkdir, stat, cp, mv, rm) ends within one limit and its
//   grace of its own start, however many requests it takes, also when all
//   of them wait on one folder, and when the folders above it aged too;
// - a mkdir that the kernel held behind a stalled create in its folder ends
//   within one limit and its grace of the create's start, also when the
//   folder's attributes aged meanwhile;
// - the lookups of one system call share its limit also when each of them
//   was answered, but slowly;
// - while uploads stall in a folder, twenty creates there at once each end
//   within one limit and its grace, and one after another a create has the
//   whole limit at most once per limit from the end of the last;
// - so do twenty programs at once that look a name up there first and then
//   make it (cp, mv into the folder, mkdir, ln, rsync), also below folders
//   whose listings aged;
// - a rename or a removal waiting for an upload of its file ends within one
//   limit and its grace, with an error, and changes nothing; a reading
//   handle's release that sends an unsent change runs beside the request,
//   where such a wait sees it;
// - a rename or a removal beside another folder's stalled uploads waits
//   only for its own file's send;
// - a folder whose listing trickles holds up no other folder's listing;
// - a folder whose listing trickled is listed at once when the server
//   answers again;
// - one stray 401 ends nothing: a create and a mkdir after it succeed, and
//   nobody is told the session ended; a session the server truly ended is
//   told once, and a name the listing lacks is still absent.
#include "HeldSends.h"
#include "MountedVolume.h"
#include "ShortCallLimits.h"
#include "ToldUser.h"

#include "client/model/PathLocks.h"
#include "client/model/PxPath.h"
#include "client/volume/ListingTable.h"
#include "client/volume/Volume.h"
#include "connector/CallBudget.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class OneBudgetTest : public ShortLimitsVolumeTest<8000> {
 protected:
  static double seconds(std::chrono::milliseconds span) { return std::chrono::duration<double>(span).count(); }
  // One limit, the grace the calls made once it is spent share, and slack
  // for a busy machine: well under two limits. (A figure is the program's
  // own, from its start less its wait for a processor, `timed`: the slack
  // is for the volume's threads.)
  static double oneLimit() {
    return seconds(LIMIT) + seconds(Quovan::CallBudget::GRACE) + PxTest::hangBoundSeconds(3.0);
  }
  std::vector<std::string> bounded(std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/timeout", "-s", "INT", std::to_string(static_cast<int>(4 * oneLimit()))});
    return command;
  }
  void stallEverything() {
    const std::string upload = Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
    for (const std::string& command :
         {Quovan::QUOVAN_GETFILELIST_COMMAND, Quovan::QUOVAN_FILEINFO_COMMAND, Quovan::QUOVAN_DOWNLOADFILE_COMMAND,
          upload, Quovan::QUOVAN_CREATEFOLDER_COMMAND, Quovan::QUOVAN_DELETE_COMMAND, Quovan::QUOVAN_RENAME_COMMAND,
          Quovan::QUOVAN_RENAME_FILE_COMMAND, Quovan::QUOVAN_COPYFILE_COMMAND, Quovan::QUOVAN_PATHEXISTS_COMMAND,
          Quovan::QUOVAN_LOCK_FILE_COMMAND, Quovan::QUOVAN_UNLOCK_FILE_COMMAND})
      server.injectFault(command, PxTest::ServerFault::stall());
  }
  // Nine program calls started at once, every call stalled and every
  // listing (the volume's and the kernel's entries) older than its refresh:
  // each in a folder of its own, or all in one folder. Each must end within
  // one limit and its grace of its own start.
  // The gap between a queue's requests as this build hands them over (a
  // sanitizer's build takes longer than the product's), for one case.
  struct BuildsChainGap {
    BuildsChainGap() { Quovan::CallBudget::setChainGap(PxTest::hangBound(Quovan::CallBudget::CHAIN_GAP)); }
    ~BuildsChainGap() { Quovan::CallBudget::setChainGap(Quovan::CallBudget::CHAIN_GAP); }
  };
  // `agedAbove`: the folders above aged too, so that the programs' walks
  // meet in the kernel at the first of them.
  void nineAtOnceEachEndWithinOneLimit(bool oneFolder, bool agedAbove = false) {
    struct Case {
      const char* label;
      std::vector<std::string> command;
    };
    const std::string top = oneFolder ? "/one" : "/own";
    // The file of case i: /own/c<i>/f.txt, or /one/c/f<i>.txt.
    auto folder = [&](int i) { return top + (oneFolder ? std::string("/c") : "/c" + std::to_string(i)); };
    auto file = [&](int i) { return folder(i) + (oneFolder ? "/f" + std::to_string(i) + ".txt" : std::string("/f.txt")); };
    for (int i = 1; i <= 9; ++i) server.putFile("/anna" + file(i), "eff");
    browse();
    ls(mine(top));
    for (int i = 1; i <= 9; ++i) ls(mine(folder(i)));
    // Held: read once.
    for (int i : {1, 4, 7, 8}) {
      std::string out;
      ASSERT_EQ(0, run({"/bin/cat", mine(file(i))}, &out)) << out;
    }
    server.putFile("/anna" + folder(3) + "/added.txt", "new");
    const std::vector<Case> cases = {
        {"cat of a held file", {"/bin/cat", mine(file(1))}},
        {"cat of a file not held", {"/bin/cat", mine(file(2))}},
        {"cat of a file added after the listing", {"/bin/cat", mine(folder(3) + "/added.txt")}},
        {">> to a held file", {"/bin/sh", "-c", "echo more >> \"$1\"", "sh", mine(file(4))}},
        {"mkdir", {"/bin/mkdir", mine(folder(5) + "/new")}},
        {"stat", {"/usr/bin/stat", mine(file(6))}},
        {"cp", {"/bin/cp", mine(file(7)), mine(folder(7) + "/copy.txt")}},
        {"mv", {"/bin/mv", mine(file(8)), mine(folder(8) + "/moved.txt")}},
        {"rm", {"/bin/rm", mine(file(9))}},
    };
    // The kernel's entries age by time alone (its entry time-out is the
    // listings' freshness period): the listings are let age with them.
    std::this_thread::sleep_for(std::chrono::seconds(PxVolume::LISTING_FRESHNESS_SECONDS + 1));
    // The folders above fresh: the programs, run at once, do not queue in
    // the kernel behind one lookup of them.
    if (!agedAbove) {
      ls(mine(""));
      ls(mine(top));
    }
    SinkScope notices;
    stallEverything();
    std::vector<std::vector<std::string>> programs;
    for (const Case& c : cases) programs.push_back(c.command);
    const std::vector<double> times = atOnce(programs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::printf("[ figure ] every call stalled, %s%s: %s %.2f s\n", oneFolder ? "one folder" : "own folders",
                  agedAbove ? ", the folders above aged" : "", cases[i].label, times[i]);
      EXPECT_LT(times[i], oneLimit()) << cases[i].label << " waited past one limit and its grace";
    }
    std::printf("[ figure ] told %d time(s) the server does not answer\n", notices->count(SERVER_NOT_ANSWERING));
    EXPECT_GE(server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "stall"), 1u);
  }
  // A create in /a whose upload stalls, and a mkdir there started once the
  // upload is on the wire; `aged`: the folder's attributes in the kernel
  // are past their time-out by the create's end.
  void mkdirBehindAStalledCreate(bool aged) {
    server.makeFolder("/anna/a");
    browse();
    ls(mine("/a"));
    // The kernel's attributes age by time alone.
    if (aged) std::this_thread::sleep_for(std::chrono::seconds(PxVolume::LISTING_FRESHNESS_SECONDS + 1) - LIMIT);
    const std::string upload =
        Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
    server.injectFault(upload, PxTest::ServerFault::stall());
    server.injectFault(Quovan::QUOVAN_CREATEFOLDER_COMMAND, PxTest::ServerFault::stall());
    double created = 0, made = 0;
    std::thread create([&] {
      std::string ignored;
      timed({"/bin/sh", "-c", "printf one > \"$1\"", "sh", mine("/a/one.txt")}, ignored, created);
    });
    ASSERT_TRUE(eventually([&] { return server.faulted(upload, "stall") >= 1; }));
    std::string out;
    EXPECT_NE(0, timed({"/bin/mkdir", mine("/a/n")}, out, made));
    create.join();
    std::printf("[ figure ] a create whose upload stalls %.2f s; a mkdir behind it in its folder %.2f s\n", created,
                made);
    EXPECT_LT(created, oneLimit());
    EXPECT_LT(made, oneLimit()) << "the mkdir's wait behind the create did not count";
  }
  // The listing of /anna/slow trickles from now on: above the minimum rate,
  // and longer than the budget.
  void trickleListingOfSlow() {
    std::string body = "<entries>";
    while (body.size() < 400 * 1000)
      body += "<entry><name>t" + std::to_string(body.size()) +
              "</name><path>/anna/slow/t</path><type>file</type><fullsize>1</fullsize></entry>";
    body += "</entries>";
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                       PxTest::ServerFault::trickle(body, 100, 600).onlyWhere("path", "/anna/slow"));
  }
  // Twenty programs started at once that each look a name up in `folder`
  // (answered at once) and then make it there, while the folder's uploads
  // stall: the kernel makes one name of a folder at a time, so each
  // program's create or mkdir waits there behind the ones before it.
  // `mixed`: cp, mv into the folder, mkdir, ln and rsync in turn (else cp
  // alone); `agedAbove`: the folders above and their entries past their
  // refresh, so that every program's walk looks them up again. Each must
  // end within one limit and its grace of its own start.
  void twentyLookupsThenCreatesInAFolderWhoseUploadsStall(bool mixed, bool agedAbove) {
    const std::string folder = agedAbove ? "/deep/er/many" : "/many";
    server.makeFolder("/anna" + folder);
    server.putFile("/anna/s.txt", "source");
    for (int i = 0; i < 20; ++i) server.putFile("/anna/from/m" + std::to_string(i) + ".txt", "m");
    browse();
    ls(mine(folder));
    ls(mine("/from"));
    std::string out;
    ASSERT_EQ(0, run({"/bin/cat", mine("/s.txt")}, &out)) << out;
    if (agedAbove) std::this_thread::sleep_for(std::chrono::seconds(PxVolume::LISTING_FRESHNESS_SECONDS + 1));
    const std::string upload =
        Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
    server.injectFault(upload, PxTest::ServerFault::stall());
    std::vector<std::string> labels;
    std::vector<std::vector<std::string>> programs;
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      const std::string made = mine(folder + "/p" + n + ".txt");
      const std::vector<std::pair<const char*, std::vector<std::string>>> kinds = {
          {"cp", {"/bin/cp", mine("/s.txt"), made}},
          {"mv into the folder", {"/bin/mv", mine("/from/m" + n + ".txt"), made}},
          {"mkdir", {"/bin/mkdir", mine(folder + "/d" + n)}},
          {"ln", {"/bin/ln", mine("/s.txt"), made}},
          {"rsync", {"/usr/bin/rsync", mine("/s.txt"), made}},
      };
      const auto& kind = kinds[mixed ? i % kinds.size() : 0];
      labels.push_back(kind.first);
      programs.push_back(kind.second);
    }
    const std::vector<double> times = atOnce(programs);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      std::printf("[ figure ] twenty at once into a folder whose uploads stall%s: %s %.2f s\n",
                  agedAbove ? ", the folders above aged" : "", labels[i].c_str(), times[i]);
      EXPECT_LT(times[i], oneLimit()) << labels[i] << " " << i << " waited past one limit and its grace";
    }
    EXPECT_GE(server.faulted(upload, "stall"), 1u);
  }
  // Runs the programs at once, one thread each; their times.
  std::vector<double> atOnce(const std::vector<std::vector<std::string>>& programs) {
    std::vector<double> times(programs.size(), 0.0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < programs.size(); ++i)
      threads.emplace_back([&, i] {
        std::string ignored;
        timed(programs[i], ignored, times[i]);
      });
    for (auto& thread : threads) thread.join();
    return times;
  }
};

}  // namespace

// Every call stalled, every listing (the volume's and the kernel's entries)
// older than its refresh: each program call, whatever requests it takes,
// ends within one limit and its grace.
TEST_F(OneBudgetTest, EveryProgramCallWithEveryCallStalledEndsWithinOneLimit) {
  nineAtOnceEachEndWithinOneLimit(false);
}

// The same, all in one folder: the kernel holds each request behind the one
// before it there (a lookup or a name change of the folder), so the last of
// them reaches the volume once the first has spent its budget. What waits
// beside a call costs it no grace of its own.
TEST_F(OneBudgetTest, EveryProgramCallInOneFolderWithEveryCallStalledEndsWithinOneLimit) {
  BuildsChainGap gap;
  nineAtOnceEachEndWithinOneLimit(true);
}

// The same with the folders above aged too: each program's walk looks them
// up again, and the kernel holds the others' walks behind one program's
// lookup of a name, which the volume does not see.
TEST_F(OneBudgetTest, EveryProgramCallInOneFolderBelowAgedFoldersWithEveryCallStalledEndsWithinOneLimit) {
  BuildsChainGap gap;
  nineAtOnceEachEndWithinOneLimit(true, true);
}

// A create whose upload stalls holds its folder in the kernel: a mkdir
// there waits for it, and still ends within one limit and its grace of
// its own start.
TEST_F(OneBudgetTest, AMkdirBehindAStalledCreateInItsFolderEndsWithinOneLimit) { mkdirBehindAStalledCreate(false); }

// The same once the folder's attributes have aged by the create's end: the
// kernel looks at the folder again between the lookup of the new name and
// the mkdir, and the listing that asks for is answered.
TEST_F(OneBudgetTest, AMkdirBehindAStalledCreateInAFolderWhoseAttributesAgedEndsWithinOneLimit) {
  mkdirBehindAStalledCreate(true);
}

// Every listing answered within its own limit, but slowly: the lookups of
// one system call (each a listing of the folder above) and the call itself
// share one limit, answered or not.
TEST_F(OneBudgetTest, TheLookupsOfOneSystemCallShareItsLimitWhenEachIsAnsweredSlowly) {
  server.putFile("/anna/w/x/y/z/f.txt", "eff");
  browse();
  // Each listing well within the limit; the walk's four of them past it.
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::delay(LIMIT.count() / 2));
  std::string out;
  double took = 0;
  timed({"/usr/bin/stat", mine("/w/x/y/z/f.txt")}, out, took);
  std::printf("[ figure ] stat through four folders, each listing answered in half a limit: %.2f s\n", took);
  EXPECT_LT(took, oneLimit()) << "each lookup began a limit of its own";
  EXPECT_GE(server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "delay"), 2u);
}

// Uploads stall in a folder: twenty creates there at once (the kernel hands
// them over one after the other) each end within one limit and its grace;
// then creates one after another: one of them at most has the whole limit,
// and not again until a limit has passed from its end.
TEST_F(OneBudgetTest, CreatesInAFolderWhoseUploadsStallEndWithinOneLimitAndTakeTheWholeLimitOncePerLimit) {
  server.makeFolder("/anna/s");
  browse();
  ls(mine("/s"));
  const std::string upload = Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
  server.injectFault(upload, PxTest::ServerFault::stall());
  std::vector<std::vector<std::string>> creates;
  for (int i = 0; i < 20; ++i)
    creates.push_back({"/bin/sh", "-c", "printf x > \"$1\"", "sh", mine("/s/at" + std::to_string(i) + ".txt")});
  const std::vector<double> times = atOnce(creates);
  const double slowest = *std::max_element(times.begin(), times.end());
  std::printf("[ figure ] twenty creates at once, uploads stalled: the slowest %.2f s\n", slowest);
  EXPECT_LT(slowest, oneLimit()) << "a create waited behind the others' calls";
  // One after another: a create given the whole limit is not followed by
  // another at once.
  std::vector<double> row;
  for (int i = 0; i < 6; ++i) {
    std::string out;
    double took = 0;
    timed({"/bin/sh", "-c", "printf x > \"$1\"", "sh", mine("/s/row" + std::to_string(i) + ".txt")}, out,
          took);
    row.push_back(took);
    std::printf("[ figure ] create %d in a row: %.2f s\n", i + 1, took);
  }
  const double whole = seconds(LIMIT) * 0.9;
  for (std::size_t i = 1; i < row.size(); ++i)
    EXPECT_FALSE(row[i - 1] >= whole && row[i] >= whole) << "creates " << i << " and " << i + 1 << " both had the whole limit";
  EXPECT_GE(server.faulted(upload, "stall"), 2u);
}

// Twenty cp at once into a folder whose uploads stall: each looks its name
// up (answered at once), then the kernel holds its create behind the one
// before it in the folder. The call let through to find out whether the
// server answers such calls again answers for the creates waiting behind
// it: each program ends within one limit and its grace of its start.
TEST_F(OneBudgetTest, TwentyCopiesAtOnceIntoAFolderWhoseUploadsStallEachEndWithinOneLimit) {
  BuildsChainGap gap;
  twentyLookupsThenCreatesInAFolderWhoseUploadsStall(false, false);
}

// The same for every program that looks a name up and then makes it there:
// cp, mv into the folder, mkdir, ln and rsync, all at once.
TEST_F(OneBudgetTest, EveryLookupThenCreateAtOnceIntoAFolderWhoseUploadsStallEndsWithinOneLimit) {
  BuildsChainGap gap;
  twentyLookupsThenCreatesInAFolderWhoseUploadsStall(true, false);
}

// The same below folders whose listings and entries aged: each program's
// walk looks them up again first.
TEST_F(OneBudgetTest, EveryLookupThenCreateAtOnceBelowAgedFoldersWhoseUploadsStallEndsWithinOneLimit) {
  BuildsChainGap gap;
  twentyLookupsThenCreatesInAFolderWhoseUploadsStall(true, true);
}

// A rename or a removal waits for the upload of its file (a release still
// uploading it, or the heartbeat's send of an unsent change, which holds the
// file's upload lock): the wait counts in the program call's budget. Spent,
// the call ends with an error and changes nothing; once the upload has
// ended, the same call succeeds.
TEST_F(OneBudgetTest, ARenameOrARemovalWaitingForAnUploadEndsWithinOneLimit) {
  PxVolume::Volume& fs = PxVolume::Volume::of(volume->engine());
  // The path of a volume path as the kernel names it, and its cache copy's.
  auto kernelPath = [](const std::string& name) { return "/My Files" + name; };
  auto cachePath = [&](const std::string& name) {
    return PxPath(kernelPath(name), volume->engine().getProfile(), volume->engine().getURL()).getCachePath();
  };
  struct Case {
    const char* label;
    bool release;       // a release runs (else the upload lock is held)
    const char* held;   // the name whose upload the call waits for
    std::vector<std::string> command;
    const char* gone;   // what the call takes away once it may
    const char* there;  // what it makes
  };
  server.makeFolder("/anna/u");
  const std::vector<Case> cases = {
      {"rm behind the file's release", true, "/u/a.txt", {"/bin/rm", mine("/u/a.txt")}, "/anna/u/a.txt", nullptr},
      {"mv behind the destination's release", true, "/u/b2.txt", {"/bin/mv", mine("/u/b.txt"), mine("/u/b2.txt")},
       "/anna/u/b.txt", "/anna/u/b2.txt"},
      {"rm behind the unsent change's send", false, "/u/c.txt", {"/bin/rm", mine("/u/c.txt")}, "/anna/u/c.txt", nullptr},
      {"mv behind the unsent change's send", false, "/u/d.txt", {"/bin/mv", mine("/u/d.txt"), mine("/u/d2.txt")},
       "/anna/u/d.txt", "/anna/u/d2.txt"},
  };
  for (const Case& c : cases) server.putFile(c.gone, "eff");
  browse();
  ls(mine("/u"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The release's upload runs until the test lets it end.
    HeldSends go;
    PathLockTable::Guard upload;
    if (c.release)
      ASSERT_TRUE(fs.releases().start(kernelPath(c.held), go.send()));
    else
      upload = fs.uploadLocks().lock(cachePath(c.held));
    std::string out;
    double took = 0;
    EXPECT_NE(0, timed(c.command, out, took));
    std::printf("[ figure ] %s, the upload going on: %.2f s\n", c.label, took);
    EXPECT_LT(took, oneLimit()) << "the wait for the upload did not count";
    EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
    // Nothing done: the name is where it was.
    EXPECT_TRUE(server.exists(c.gone));
    if (c.there) {
      EXPECT_FALSE(server.exists(c.there));
    }
    // The upload ends: the same call goes through.
    go.give();
    upload = PathLockTable::Guard();
    ASSERT_TRUE(eventually([&] { return fs.releases().running() == 0; }));
    EXPECT_EQ(0, run(bounded(c.command), &out)) << out;
    EXPECT_FALSE(server.exists(c.gone));
    if (c.there) {
      EXPECT_TRUE(server.exists(c.there));
    }
  }
}

// A change an upload did not send is sent again at the file's next release,
// a reading handle's too, also when the change was written through another
// spelling of the name (the reading path itself is not marked): that release
// runs beside the request as any release that uploads, so a removal of the
// file waits for it within its budget (the library would otherwise hold the
// path for the upload's own limits, before the removal's budget even began).
TEST_F(OneBudgetTest, AReadingHandlesReleaseThatSendsAnUnsentChangeRunsBesideTheRequest) {
  PxVolume::Volume& fs = PxVolume::Volume::of(volume->engine());
  const std::string upload = Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
  struct Case {
    const char* label;
    std::string written, read;  // the names a program writes and reads ("Naïve.txt" decomposed, composed)
  };
  const std::vector<Case> cases = {
      {"the name written", "/r1/f.txt", "/r1/f.txt"},
      {"another spelling of it", "/r2/Nai\xcc\x88ve.txt", "/r2/Na\xc3\xafve.txt"},
  };
  for (const Case& c : cases) server.putFile("/anna" + c.written, "eff");
  browse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string copy =
        PxPath("/My Files" + c.read, volume->engine().getProfile(), volume->engine().getURL()).getCachePath();
    ls(mine(c.read.substr(0, c.read.rfind('/'))));
    server.injectFault(upload, PxTest::ServerFault::httpStatus(500));
    std::string out;
    run(bounded({"/bin/sh", "-c", "echo more >> \"$1\"", "sh", mine(c.written)}), &out);
    ASSERT_TRUE(eventually([&] { return fs.releases().running() == 0 && fs.holdsUnsentWrites(copy); }));
    server.clearFaults();
    server.injectFault(upload, PxTest::ServerFault::stall());
    ASSERT_EQ(0, run(bounded({"/bin/cat", mine(c.read)}), &out)) << out;
    EXPECT_TRUE(eventually([&] { return fs.releases().running() == 1; })) << "the release ran on the request's worker";
    double took = 0;
    timed({"/bin/rm", mine(c.read)}, out, took);
    std::printf("[ figure ] rm of a file whose unsent change a reading handle's release sends (%s): %.2f s\n",
                c.label, took);
    EXPECT_LT(took, oneLimit());
    server.clearFaults();
    EXPECT_TRUE(eventually([&] { return fs.releases().running() == 0; }));
  }
}

// One folder's uploads stall (its files' sends take their runs and wait in
// the queue): a new file of another folder, saved and at once renamed or
// removed, waits only for its own send, also when two folders' stalled sends
// take every run. The stalled sends are still going when it ends.
TEST_F(OneBudgetTest, ARenameOrRemovalBesideAnotherFoldersStalledUploadsWaitsOnlyForItsOwn) {
  PxVolume::Volume& fs = PxVolume::Volume::of(volume->engine());
  struct Case {
    const char* label;
    std::vector<std::string> stalled;  // folders whose sends stall
    const char* script;                // saves $1, then renames it to $2 or removes it
  };
  const std::vector<Case> cases = {
      {"mv beside one folder's stalled sends", {"/slow"}, "echo new > \"$1\" && mv \"$1\" \"$2\""},
      {"rm beside two folders' stalled sends", {"/slow", "/slower"}, "echo new > \"$1\" && rm \"$1\""},
  };
  browse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeldSends go;
    for (const std::string& folder : c.stalled)
      for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(fs.releases().start("/My Files" + folder + "/f" + std::to_string(i) + ".txt", go.send()));
    const int stalled = fs.releases().running();
    std::string out;
    double took = 0;
    EXPECT_EQ(0, timed({"/bin/sh", "-c", c.script, "sh", mine("/new.txt"), mine("/new2.txt")}, out, took))
        << out;
    std::printf("[ figure ] %s: %.2f s\n", c.label, took);
    EXPECT_EQ(stalled, fs.releases().running()) << "a stalled send ended first";
    run(bounded({"/bin/rm", "-f", mine("/new2.txt")}), &out);
    go.give();
    ASSERT_TRUE(fs.releases().drain(PxTest::hangBound(std::chrono::seconds(30))));
  }
}

// A folder whose listing trickled: once the server answers again (another
// call comes whole), the folder is listed at once.
TEST_F(OneBudgetTest, AFolderWhoseListingTrickledIsListedAtOnceWhenTheServerAnswers) {
  server.putFile("/anna/slow/in.txt", "in");
  server.putFile("/anna/other/o.txt", "o");
  browse();
  trickleListingOfSlow();
  std::string out;
  EXPECT_NE(0, run(bounded({"/bin/ls", mine("/slow")}), &out)) << out;
  ASSERT_GE(server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "trickle"), 1u);
  server.clearFaults();
  // Anything that shows the server answers.
  EXPECT_EQ((std::vector<std::string>{"o.txt"}), ls(mine("/other")));
  double took = 0;
  EXPECT_EQ(0, timed({"/bin/ls", mine("/slow")}, out, took)) << out;
  EXPECT_EQ("in.txt\n", out);
  std::printf("[ figure ] ls of the folder that trickled, right after the server answered: %.2f s\n", took);
}

// Folders listed before, their listings aged: one folder's listing
// trickles. That folder alone is judged: the volume's top, "My Files" and
// another folder are still listed from the server meanwhile, and the folder
// lists its last listing. A call of it refused without being sent leaves no
// record: right after the server lists it whole again it still lists (its
// last listing while the probe that met the trickle runs out), and once a
// reply of it came whole it is listed anew.
TEST_F(OneBudgetTest, AFolderThatTrickledHoldsUpNoOtherFolder) {
  server.putFile("/anna/slow/in.txt", "in");
  server.putFile("/anna/other/o.txt", "o");
  browse();
  ls(mine("/slow"));
  ls(mine("/other"));
  volume->engine().expireListings();
  trickleListingOfSlow();
  std::string out;
  EXPECT_EQ(0, run(bounded({"/bin/ls", mine("/slow")}), &out)) << out;
  EXPECT_EQ("in.txt\n", out) << "its last listing";
  ASSERT_GE(server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "trickle"), 1u);

  // Still trickling there: the other folders are asked, and show what the
  // server holds now.
  const auto listingsOf = [&](const std::string& folder, std::uint64_t since) {
    std::size_t n = 0;
    for (const auto& request : server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND, since)) {
      const std::string field = request.body.substr(0, request.body.find('&'));
      std::string path;
      Poco::URI::decode(field.substr(field.find('=') + 1), path);
      if (field.rfind("path=", 0) == 0 && path == folder) ++n;
    }
    return n;
  };
  const auto requests = server.requests();
  const std::uint64_t since = requests.empty() ? 0 : requests.back().seq;
  server.putFile("/anna/other/o2.txt", "o");
  server.putFile("/anna/top.txt", "t");
  volume->engine().expireListings();
  EXPECT_FALSE(ls(volume->mountPoint()).empty());
  EXPECT_GE(listingsOf("", since), 1u) << "the volume's top";
  const std::vector<std::string> mineNow = ls(mine(""));
  EXPECT_NE(mineNow.end(), std::find(mineNow.begin(), mineNow.end(), "top.txt"));
  EXPECT_EQ((std::vector<std::string>{"o.txt", "o2.txt"}), ls(mine("/other")));
  // The folder itself lists its last listing at once; the probe its call
  // hands on meets the trickle.
  const std::size_t trickles = server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "trickle");
  EXPECT_EQ((std::vector<std::string>{"in.txt"}), ls(mine("/slow")));
  ASSERT_TRUE(eventually([&] { return server.faulted(Quovan::QUOVAN_GETFILELIST_COMMAND, "trickle") > trickles; }));

  // The server lists that folder whole again: no refusal for a failure a
  // moment ago.
  server.clearFaults();
  server.putFile("/anna/slow/new.txt", "new");
  EXPECT_EQ(0, run(bounded({"/bin/ls", mine("/slow")}), &out)) << out;
  // Once a reply of it came whole (the heartbeat's probe), it is listed
  // anew.
  const auto connector = volume->engine().connector();
  ASSERT_TRUE(eventually([&] {
    volume->engine().tick();
    return connector->isListingAnswering("/anna/slow");
  }));
  EXPECT_EQ((std::vector<std::string>{"in.txt", "new.txt"}), ls(mine("/slow")));
}

// One call refused with 401 while the server still knows the session: the
// next calls go on, a create and a mkdir succeed, and nobody is told the
// session ended.
TEST_F(OneBudgetTest, OneStray401EndsNothing) {
  server.putFile("/anna/d/f.txt", "eff");
  browse();
  ls(mine("/d"));
  SinkScope notices;
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::httpStatus(401).times(1));
  std::string out;
  EXPECT_NE(0, run(bounded({"/bin/cat", mine("/d/f.txt")}), &out));
  ASSERT_EQ(1u, server.faulted(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, "reply"));
  EXPECT_EQ(0, sh("printf new > \"$1\"", {mine("/d/new.txt")}, &out)) << out;
  EXPECT_EQ(0, run(bounded({"/bin/mkdir", mine("/d/sub")}), &out)) << out;
  EXPECT_EQ("new", serverFileBecomes("/anna/d/new.txt", "new"));
  EXPECT_TRUE(server.exists("/anna/d/sub"));
  EXPECT_EQ(0, run({"/bin/cat", mine("/d/f.txt")}, &out));
  EXPECT_EQ("eff", out);
  EXPECT_FALSE(volume->engine().connector()->isSessionRejected());
  EXPECT_TRUE(notices->noticesWith("ended the session").empty());
}

// A session the server truly ended: the second refusal ends it, the user is
// told once, a new file fails as an I/O error, and a name the listing does
// not hold is still absent.
TEST_F(OneBudgetTest, ASessionTheServerEndedIsToldOnceAndANewNameIsStillAbsent) {
  server.putFile("/anna/e/f.txt", "eff");
  browse();
  ls(mine("/e"));
  SinkScope notices;
  server.expireSessions("anna");
  std::string out;
  EXPECT_NE(0, run(bounded({"/bin/cat", mine("/e/f.txt")}), &out));
  EXPECT_NE(0, run({"/usr/bin/stat", mine("/e/never.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("No such file")) << out;
  EXPECT_NE(0, sh("printf new > \"$1\"", {mine("/e/new.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_TRUE(volume->engine().connector()->isSessionRejected());
  EXPECT_EQ(1u, notices->noticesWith("ended the session").size());
  EXPECT_FALSE(server.exists("/anna/e/new.txt"));
}

// Uploads stall in a folder: a create from a subshell of a bash fails at
// the limit; the server answers again, and a `bash -c` that bash starts
// right after (within the gap in which the calls queued behind the failed
// one are refused) is asked, and its create done. The bash it came from
// began before the failure; the `bash -c` did not, and is a program of its
// own (another command line).
TEST_F(OneBudgetTest, AProgramBegunAfterAFailedCallIsAskedNeverRefusedForIt) {
  // The calls behind the failure are refused for a gap far longer than
  // what the test takes between the failure and the next program's start.
  struct LongGap {
    LongGap() { Quovan::CallBudget::setChainGap(PxTest::hangBound(std::chrono::seconds(20))); }
    ~LongGap() { Quovan::CallBudget::setChainGap(Quovan::CallBudget::CHAIN_GAP); }
  } gap;
  server.makeFolder("/anna/f");
  browse();
  ls(mine("/f"));
  PxTest::TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.file("go").c_str(), 0600));
  const std::string upload = Quovan::QUOVAN_UPLOADFILE_COMMAND.substr(0, Quovan::QUOVAN_UPLOADFILE_COMMAND.find('?'));
  server.injectFault(upload, PxTest::ServerFault::stall().onlyWhere("path", "/anna/f"));
  // What the bash wrote there ("" while nothing).
  auto written = [&](const char* name) {
    std::ifstream in(dir.file(name));
    std::string text;
    std::getline(in, text);
    return text;
  };
  int status = -1;
  double took = 0;
  std::string out;
  std::thread script([&] {
    status = timed({"/bin/bash", "-c",
                    "( printf a > \"$1/a\" ); echo \"$?\" > \"$2/first\"; read go < \"$2/go\"; "
                    "/bin/bash -c 'printf b > \"$1/b\"' inner \"$1\"; echo \"inner $?\"; true",
                    "outer", mine("/f"), dir.path()},
                   out, took);
  });
  // The subshell's create failed; the server answers again; the bash goes
  // on (its read of the pipe ends once it is written).
  const bool failed = eventually([&] { return !written("first").empty(); });
  server.clearFaults();
  int go = -1;
  EXPECT_TRUE(eventually([&] { return (go = ::open(dir.file("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  if (go >= 0) {
    EXPECT_EQ(3, ::write(go, "go\n", 3));
    ::close(go);
  }
  script.join();
  ASSERT_TRUE(failed);
  EXPECT_NE("0", written("first")) << "the stalled create succeeded";
  EXPECT_GE(server.faulted(upload, "stall"), 1u);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("inner 0")) << "the program begun after the failure was refused: " << out;
  EXPECT_EQ("b", serverFileBecomes("/anna/f/b", "b"));
}
