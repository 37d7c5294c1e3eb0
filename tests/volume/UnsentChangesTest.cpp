// The user's unsent changes on a real mount, with the server's faults
// injected: a change whose upload fails is kept, shown and sent later by
// itself; a clear of the cache sends it or keeps it in the recovery folder;
// overlapping saves end with the newest content; the change outlives the
// process in place and the next sign-in sends it; a journal entry never moves
// anything outside the cache; a change the journal cannot record is refused;
// links planted in the recovery folder are never followed; a damaged journal
// costs no change.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "client/model/CachePath.h"
#include "client/engine/Engine.h"
#include "client/model/PxPath.h"
#include "client/model/UnsentJournal.h"
#include "client/volume/ReleaseRunner.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Paths.h"
#include "support/LogCapture.h"
#include "support/OwnNamespace.h"
#include "support/TempEnv.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

using PxTest::ServerFault;

class UnsentChangesTest : public UnsentChangesFixture {
 protected:
  // Every activity row, one a line: what a failure shows of the volume's side.
  std::string activity() {
    std::map<int, std::string> rows;
    volume->engine().getActivityMessages(rows);
    std::string text;
    for (const auto& row : rows) text += row.second + "\n";
    return text;
  }
  // The last activity row that holds `part` ("" when none does).
  std::string lastActivity(const std::string& part) {
    std::map<int, std::string> rows;
    volume->engine().getActivityMessages(rows);
    std::string last;
    for (const auto& row : rows)
      if (row.second.find(part) != std::string::npos) last = row.second;
    return last;
  }
  std::string recoveredRoot() const { return Platform::appSupportFolder("Pexoria", "Wendrix") + "Recovered"; }
  std::vector<std::string> uploadQueue() {
    std::vector<std::string> lines;
    volume->engine().getUploadQueue(lines);
    return lines;
  }
};

// A save over a file goes up under a temporary name of the client's own;
// the upload queue shows the file's name all the same.
TEST_F(UnsentChangesTest, TheUploadQueueShowsTheFileAnUploadOverItIsFor) {
  server.putFile("/anna/shown.txt", "v1");
  browse();
  // Long enough to be seen on the way; the test waits for the line, not for time.
  server.injectFault("/upload", PxTest::ServerFault::delay(3000).times(1));
  ASSERT_EQ(0, sh("printf 'v2 here' > \"$1\"", {mine("/shown.txt")}));
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    seen = uploadQueue();
    return !seen.empty();
  }));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0u, seen[0].find("/anna/shown.txt#")) << seen[0];
  EXPECT_EQ("v2 here", serverFileBecomes("/anna/shown.txt", "v2 here"));
}

// Many files saved at once while uploads hang: every one of them is in
// the queue, once, whether its send runs or waits its turn behind those that
// run; none is left out, and the queue never says nothing waits.
TEST_F(UnsentChangesTest, TheUploadQueueListsEveryChangeNotSentYet) {
  // More than run at once: the rest wait their turn.
  const int files = PxVolume::ReleaseRunner::MAX_RUNNING + 4;
  for (int i = 1; i <= files; ++i) server.putFile("/anna/w" + std::to_string(i) + ".txt", "v1");
  browse();
  server.injectFault("/upload", PxTest::ServerFault::stall());
  ASSERT_EQ(0, sh("for i in $(seq 1 \"$2\"); do printf 'v2 %s' \"$i\" > \"$1/w$i.txt\" || exit 1; done",
                  {mine(""), std::to_string(files)}));
  std::vector<std::string> queue;
  // Seen while the sends hang, before any of them gave up (a failed one is
  // listed as failed whatever its turn was).
  const auto everyFileOnce = [&] {
    queue = uploadQueue();
    if (std::any_of(queue.begin(), queue.end(), [](const std::string& line) {
          return line.find("#Failed") != std::string::npos;
        }))
      return false;
    for (int i = 1; i <= files; ++i) {
      const std::string head = "/anna/w" + std::to_string(i) + ".txt#";
      if (std::count_if(queue.begin(), queue.end(), [&](const std::string& line) { return line.rfind(head, 0) == 0; }) != 1)
        return false;
    }
    return queue.size() == static_cast<size_t>(files);
  };
  EXPECT_TRUE(eventually(everyFileOnce)) << ::testing::PrintToString(queue);
  EXPECT_TRUE(std::any_of(queue.begin(), queue.end(), [](const std::string& line) {
    return line.find("#Waiting to be sent") != std::string::npos;
  })) << ::testing::PrintToString(queue);
  server.clearFaults();
}

TEST_F(UnsentChangesTest, FailedUploadIsShownKeptAndSentByTheHeartbeat) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "v2 from the volume");
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_TRUE(hasActivity("Upload of /anna/a.txt failed: Upload refused with HTTP status 500; it will be retried"));
  const auto queue = uploadQueue();
  ASSERT_EQ(1u, queue.size());
  EXPECT_EQ(0u, queue[0].find("/anna/a.txt#Failed: ")) << queue[0];
  EXPECT_NE(std::string::npos, journal().find("/anna/a.txt"));

  // The server takes uploads again: the heartbeat sends the change, nobody
  // opens the file again.
  server.clearFaults();
  const size_t downloads = fetches();
  volume->engine().tick();
  EXPECT_EQ("v2 from the volume", serverFileBecomes("/anna/a.txt", "v2 from the volume"));
  // The retry clears the queue and the journal before it reports the
  // success, so the report is waited for too.
  EXPECT_TRUE(eventually([&] { return uploadQueue().empty() && journal().empty(); }));
  EXPECT_TRUE(eventually([&] { return hasActivity("Upload of /anna/a.txt succeeded"); }));
  EXPECT_EQ(downloads, fetches());
}

TEST_F(UnsentChangesTest, ClearCacheSendsWhatItCanAndKeepsTheRest) {
  server.putFile("/anna/a.txt", "a1");
  server.putFile("/anna/b.txt", "b1");
  browse();
  saveRefused("a.txt", "a2");
  saveRefused("b.txt", "b2");
  // The wipe tries in cache-path order: a.txt goes through, b.txt is refused.
  server.clearFaults();
  server.injectFault("/upload", ServerFault::httpStatus(500).after(1));

  const std::string kept = volume->engine().clearCacheContents();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ("a2", server.readFile("/anna/a.txt"));
  EXPECT_EQ("b1", server.readFile("/anna/b.txt"));
  EXPECT_EQ("b2", PxTest::readWholeFile(kept + "/anna/b.txt"));
  EXPECT_FALSE(Poco::File(kept + "/anna/a.txt").exists());
  EXPECT_EQ(0u, kept.find(Platform::appSupportFolder("Pexoria", "Wendrix") + "Recovered/"));
  EXPECT_TRUE(hasActivity("Changes that could not be uploaded were kept in " + kept));
  // The failure of this last try promises no retry: the change went elsewhere.
  const std::string failure = lastActivity("Upload of /anna/b.txt failed: ");
  EXPECT_NE(std::string::npos, failure.find("failed: Upload refused with HTTP status 500 #")) << failure;
  EXPECT_EQ(kept, volume->engine().lastRecoveredFolder());
  EXPECT_FALSE(Poco::File(Quovan::Util::getCachePath("Pexoria", "Wendrix")).exists());
  EXPECT_TRUE(journal().empty());
  struct stat st;
  ASSERT_EQ(0, ::stat((kept + "/anna/b.txt").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 077u);
}

TEST_F(UnsentChangesTest, SignInToAnotherServerKeepsTheChangeForItsOwnServer) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "unsent");
  server.clearFaults();

  // Another server, as a new sign-in followed by the mount's wipe.
  PxTest::TestServer other;
  other.addProfile("anna", "pw");
  volume->unmount();
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = other.url();
  (*record)[Quovan::PROFILE_KEY] = "anna";
  (*record)[Quovan::PASSWORD_KEY] = "pw";
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::RecordList settings{record};
  volume->engine().setServerSettings(settings);
  std::string message;
  ASSERT_TRUE(volume->engine().setupServerConnections(message)) << message;

  const std::string kept = volume->engine().clearCacheContents(Pexoria::CacheWipe::SessionStart);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ("unsent", PxTest::readWholeFile(kept + "/anna/a.txt"));
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(other.requests("/upload").empty());  // never sent to the wrong server
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
}

// What SIGKILL (or an exit whose uploads were refused) leaves: the journal on
// disk and the copy in the cache. The next process (a new engine on the same
// folders) knows the change at once, its start-up wipe keeps it in place and
// sends nothing, and so does the wipe before the mount of the next sign-in to
// the same server and profile (the mount never waits on an upload): the
// heartbeat's background send sends it; while the server still refuses, it
// stays in place for the next beat.
TEST_F(UnsentChangesTest, RestartKeepsTheChangeInPlaceAndTheNextSignInSendsIt) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "written before the crash");
  volume->unmount();
  const std::string copy = volume->cachePath("/My Files/a.txt");
  const std::string stray = Quovan::Util::getCachePath("Pexoria", "Wendrix") + "other-host/stray.txt";
  Poco::File(stray.substr(0, stray.rfind('/'))).createDirectories();
  PxTest::writeWholeFile(stray, "an ordinary cached copy");

  Pexoria restarted;

  PxVolume::Volume& restartedVolume = PxVolume::Volume::attach(restarted);
  EXPECT_EQ(1u, (restartedVolume.holdsUnsentWrites(copy) ? 1u : 0u));
  const size_t uploads = count("/upload");
  EXPECT_EQ("", restarted.clearCacheContents(Pexoria::CacheWipe::KeepUnsent));
  EXPECT_EQ(uploads, count("/upload"));
  EXPECT_EQ("written before the crash", PxTest::readWholeFile(copy));
  EXPECT_FALSE(Poco::File(stray).exists());
  EXPECT_NE(std::string::npos, journal().find("/anna/a.txt"));

  std::string message;
  ASSERT_TRUE(restarted.setupServerConnections(message)) << message;
  // The wipe before the mount sends nothing, even to a server that takes
  // uploads; still refused at the heartbeat's send: kept in place, not in
  // the recovery folder.
  server.clearFaults();
  EXPECT_EQ("", restarted.clearCacheContents(Pexoria::CacheWipe::SessionStart));
  EXPECT_EQ(uploads, count("/upload"));
  server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
  restarted.tick();
  restarted.waitForUnsentRetry();
  EXPECT_GT(count("/upload"), uploads);
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_EQ("written before the crash", PxTest::readWholeFile(copy));
  EXPECT_EQ(1u, (restartedVolume.holdsUnsentWrites(copy) ? 1u : 0u));

  server.clearFaults();
  restarted.tick();
  restarted.waitForUnsentRetry();
  EXPECT_EQ("written before the crash", server.readFile("/anna/a.txt"));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(0u, (restartedVolume.holdsUnsentWrites(copy) ? 1u : 0u));
  EXPECT_FALSE(Poco::File(recoveredRoot()).exists());
}

// A change recorded after a process read the list of unsent changes (by a
// writer that process does not know of) is kept by that process's wipes all
// the same, whichever wipe: each reads the list afresh and leaves what it
// names in place.
TEST_F(UnsentChangesTest, AWipeKeepsAChangeRecordedAfterItsProcessReadTheList) {
  server.putFile("/anna/a.txt", "v1");
  Pexoria early;  // read the list while it was empty
  PxVolume::Volume::attach(early);
  browse();
  saveRefused("a.txt", "recorded by the other writer");
  const std::string copy = volume->cachePath("/My Files/a.txt");
  for (const auto how : {Pexoria::CacheWipe::KeepUnsent, Pexoria::CacheWipe::SessionStart,
                         Pexoria::CacheWipe::SendOrRecover}) {
    early.clearCacheContents(how);
    ASSERT_TRUE(Poco::File(copy).exists()) << static_cast<int>(how);
    EXPECT_EQ("recorded by the other writer", PxTest::readWholeFile(copy));
  }
  EXPECT_NE(std::string::npos, journal().find("/anna/a.txt"));
  EXPECT_FALSE(Poco::File(recoveredRoot()).exists());
}

// A journal damaged while the program was stopped never costs the change:
// emptied, garbage, its line cut short, NUL bytes over part of it. At the
// next start the copy it no longer names goes to the recovery folder, and
// the user is told (activity and notification); the journal is whole again
// after. A line of a later format (more fields than today's) is read: the
// volume shows the change in place, and the line keeps its fields when the
// journal is written again.
TEST_F(UnsentChangesTest, ADamagedJournalCostsNoChange) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    bool inPlace;
  };
  // `list`: the journal as written, one entry line and its end line.
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) { return std::string(); }, false},
      {"garbage", [](const std::string&) { return std::string("\x89PNG\r\n\x1a\n%zz\tnot\ta\tlist\n\xff\xfe"); },
       false},
      {"torn", [](const std::string& list) { return list.substr(0, list.find('\n') / 2); }, false},
      {"NUL bytes",
       [](const std::string& list) { return list.substr(0, 12) + std::string(10, '\0') + list.substr(22); }, false},
      {"a line of a later format",
       [](const std::string& list) {
         std::string line = list.substr(0, list.find('\n'));
         const auto fields = std::count(line.begin(), line.end(), '\t') + 1;
         line += std::string(static_cast<size_t>(fields < 8 ? 8 - fields : 0), '\t') + "\tlater field\tand another";
         return line + "\n#end\t1\n";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("precious, ") + c.name;
    server.putFile("/anna/a.txt", "v1");
    browse();
    saveRefused("a.txt", content);
    volume->unmount();
    const std::string list = PxTest::readWholeFile(journalFile());
    ASSERT_NE(std::string::npos, list.find("/anna/a.txt")) << list;
    PxTest::writeWholeFile(journalFile(), c.damage(list));

    // The next start, as the program makes it: the wipe before the mount.
    SinkScope told;
    volume->restart();
    ASSERT_TRUE(volume->ok()) << volume->skipReason();
    const std::string kept = volume->engine().clearCacheContents(Pexoria::CacheWipe::KeepUnsent);
    const std::string damaged = "The list of changes not yet uploaded was damaged";
    EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
    EXPECT_TRUE(volume->volume().journal().damage().empty()) << volume->volume().journal().damage();
    if (c.inPlace) {
      EXPECT_EQ("", kept);
      EXPECT_EQ(content, PxTest::readWholeFile(mine("/a.txt")));
      EXPECT_NE(std::string::npos, journal().find("\tlater field\tand another\n")) << journal();
      EXPECT_TRUE(told->noticesWith(damaged).empty());
    } else {
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(content, PxTest::readWholeFile(kept + "/anna/a.txt"));
      EXPECT_TRUE(hasActivity(damaged + ": "));
      EXPECT_TRUE(hasActivity("which may hold your changes, were kept in " + kept));
      EXPECT_EQ(1u, told->noticesWith(kept).size());
      EXPECT_EQ("v1", PxTest::readWholeFile(mine("/a.txt")));
      // Whole again: nothing more is moved at the next start.
      EXPECT_EQ(std::string::npos, journal().find("/anna/a.txt")) << journal();
      EXPECT_NE(std::string::npos, PxTest::readWholeFile(journalFile()).find("#end\t0\n"));
    }
    // Sent, for the next case to begin from the server's version. The read
    // above may still hold its handle (the kernel releases it after close
    // returns): a beat leaves an open file to its release, which sends it.
    server.clearFaults();
    EXPECT_TRUE(eventually([&] {
      volume->engine().tick();
      volume->engine().waitForUnsentRetry();
      return journal().empty();
    })) << journal();
  }
}

// The journal is input: entries whose copy lies outside the cache (by its
// path, by ".." in its server path, or behind a link that replaced a cache
// folder) move and send nothing, whatever the wipe. So do entries of this
// server and profile whose copy is a link planted in the cache, or lies
// behind a cache folder replaced by a link: nothing is uploaded, and the
// refusal is logged.
TEST_F(UnsentChangesTest, JournalEntriesLeadingOutsideTheCacheMoveNothing) {
  const std::string plantedCopy = volume->cachePath("/My Files/planted.txt");
  const std::string behindFolder = volume->cachePath("/My Files/folder/linked.txt");
  volume->unmount();
  const std::string home = volume->env().home();
  const std::string cacheRoot = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  const std::string host = Quovan::Util::stripScheme(server.url());
  const std::string documents = home + "/Documents/";
  const std::string oldRecovered = recoveredRoot() + "/2026-01-01_00-00-00/anna/kept.txt";
  Poco::File(documents + "linked").createDirectories();
  Poco::File(oldRecovered.substr(0, oldRecovered.rfind('/'))).createDirectories();
  PxTest::writeWholeFile(documents + "private.txt", "private");
  PxTest::writeWholeFile(documents + "linked/linked.txt", "behind a link");
  PxTest::writeWholeFile(oldRecovered, "recovered earlier");
  Poco::File(cacheRoot + "other:1").createDirectories();
  ASSERT_EQ(0, ::symlink((documents + "linked").c_str(), (cacheRoot + "other:1/anna").c_str()));

  const std::vector<UnsentEntry> entries = {
      {server.url(), "anna", "/anna/private.txt", documents + "private.txt", "/My Files/private.txt"},
      {server.url(), "anna", "/../../Recovered/2026-01-01_00-00-00/anna/kept.txt",
       cacheRoot + host + "/../../Recovered/2026-01-01_00-00-00/anna/kept.txt", "/My Files/kept.txt"},
      {"http://other:1", "anna", "/anna/linked.txt", cacheRoot + "other:1/anna/linked.txt",
       "/My Files/linked.txt"},
      {server.url(), "anna", "/anna/planted.txt", plantedCopy, "/My Files/planted.txt"},
      {server.url(), "anna", "/anna/folder/linked.txt", behindFolder, "/My Files/folder/linked.txt"},
  };
  // The links in the cache are planted again before each wipe (a wipe
  // removes them, never what they lead to).
  const auto plantLinks = [&] {
    Poco::File(plantedCopy.substr(0, plantedCopy.rfind('/'))).createDirectories();
    ::unlink(plantedCopy.c_str());
    ::unlink(behindFolder.substr(0, behindFolder.rfind('/')).c_str());
    ASSERT_EQ(0, ::symlink((documents + "private.txt").c_str(), plantedCopy.c_str()));
    ASSERT_EQ(0, ::symlink((documents + "linked").c_str(), behindFolder.substr(0, behindFolder.rfind('/')).c_str()));
  };
  PxTest::LogCapture log("pxwendrix");
  for (const UnsentEntry& e : entries) {
    SCOPED_TRACE(e.cachePath);
    PxTest::writeWholeFile(journalFile(), UnsentJournal::encodeLine(e) + "\n");
    for (const auto how : {Pexoria::CacheWipe::KeepUnsent, Pexoria::CacheWipe::SendOrRecover}) {
      plantLinks();
      Pexoria restarted;
      PxVolume::Volume::attach(restarted);
      std::string message;
      ASSERT_TRUE(restarted.setupServerConnections(message)) << message;
      restarted.clearCacheContents(how);
      EXPECT_EQ("private", PxTest::readWholeFile(documents + "private.txt"));
      EXPECT_EQ("behind a link", PxTest::readWholeFile(documents + "linked/linked.txt"));
      EXPECT_EQ("recovered earlier", PxTest::readWholeFile(oldRecovered));
    }
  }
  EXPECT_TRUE(server.requests("/upload").empty());
  EXPECT_TRUE(server.requests(Quovan::QUOVAN_FILEINFO_COMMAND).empty());
  for (const char* path : {"/anna/planted.txt", "/anna/folder/linked.txt"})
    EXPECT_TRUE(log.contains("sendCopy Not sending " + std::string(path))) << path << "\n" << log.all();
}

// A change kept under a local-only name (an editor's dot-named backup) is
// listed once: its name is both in the folder's cache and among the
// journaled copies the listing keeps, also after a restart.
TEST_F(UnsentChangesTest, AJournaledLocalOnlyCopyIsListedOnce) {
  server.putFile("/anna/d.txt", "v1");
  browse();
  saveRefused("d.txt", "kept aside");
  ASSERT_EQ(0, run({"/bin/mv", mine("/d.txt"), mine("/.d.txt.bak")}));
  server.clearFaults();
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before");
    if (restarted) {
      volume->restart();
      ASSERT_TRUE(volume->ok()) << volume->skipReason();
    }
    volume->engine().expireListings();
    const auto names = ls(mine(""));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), ".d.txt.bak")) << ::testing::PrintToString(names);
    EXPECT_EQ("kept aside", PxTest::readWholeFile(mine("/.d.txt.bak")));
  }
  EXPECT_NE(std::string::npos, journal().find(".d.txt.bak")) << journal();
}

// A rename or a delete of a file with an unsent change while the data folder's
// disk is full (its journal update cannot be saved) fails and changes
// nothing: not the server, not the copy, not the journal. Once there is room
// again, the rename holds and the journal names the new path.
TEST_F(UnsentChangesTest, RenameAndDeleteOnAFullDataDiskChangeNothing) {
  if (::geteuid() != 0) {
    if (auto why = PxTest::ownNamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ("", PxTest::rerunAsRootOfOwnNamespace()) << "a small tmpfs for the data folder needs root";
    return;
  }
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "unsent");
  server.clearFaults();
  const std::string data = Platform::appSupportFolder("Pexoria", "Wendrix") + "data";
  const std::string saved = PxTest::readWholeFile(journalFile());
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    if (PxTest::inOwnUserNamespace()) FAIL() << "cannot mount a tmpfs here: " << std::strerror(errno);
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmountLater{data};
  PxTest::writeWholeFile(journalFile(), saved);
  // Fill the disk.
  ASSERT_NE(0, sh("dd if=/dev/zero of=\"$1\" bs=4k 2>/dev/null", {data + "/filler"}));

  const std::string copy = volume->cachePath("/My Files/a.txt");
  EXPECT_NE(0, run({"/bin/mv", mine("/a.txt"), mine("/b.txt")}));
  EXPECT_NE(0, run({"/bin/rm", mine("/a.txt")}));
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_FALSE(server.exists("/anna/b.txt"));
  EXPECT_EQ("unsent", PxTest::readWholeFile(copy));
  EXPECT_EQ(saved, PxTest::readWholeFile(journalFile()));
  {
    // A start on the full disk: the engine starts and knows why changes
    // cannot be recorded (the shell tells the user).
    Pexoria restarted;
    PxVolume::Volume& restartedVolume = PxVolume::Volume::attach(restarted);
    EXPECT_NE(std::string::npos, restarted.journalProblem().find("cannot be written")) << restarted.journalProblem();
    EXPECT_EQ(1u, restartedVolume.journal().entries().size());
  }

  ::unlink((data + "/filler").c_str());
  ASSERT_EQ(0, run({"/bin/mv", mine("/a.txt"), mine("/b.txt")}));
  EXPECT_NE(std::string::npos, journal().find("/anna/b.txt")) << journal();
  EXPECT_EQ(std::string::npos, journal().find("/anna/a.txt")) << journal();
  EXPECT_EQ("unsent", PxTest::readWholeFile(volume->cachePath("/My Files/b.txt")));
}

// With the disks of the cache and of the journal full, a program's call
// that would need room fails as a full disk (ENOSPC), never as an I/O
// error, and changes nothing: the open of a file whose copy does not fit,
// the first write into a new file and a truncate (their change cannot be
// recorded).
TEST_F(UnsentChangesTest, CallsThatNeedRoomOnAFullDiskSayNoSpaceLeft) {
  if (::geteuid() != 0) {
    if (auto why = PxTest::ownNamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ("", PxTest::rerunAsRootOfOwnNamespace()) << "a small tmpfs for the cache and the journal needs root";
    return;
  }
  const std::string big(256 * 1024, 'b');
  server.putFile("/anna/big.bin", big);
  server.putFile("/anna/a.txt", "v1");
  browse();
  struct Unmount {
    std::vector<std::string> at;
    ~Unmount() {
      for (auto it = at.rbegin(); it != at.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
  } unmountLater;
  const std::string data = Platform::appSupportFolder("Pexoria", "Wendrix") + "data";
  const std::string copies = volume->cachePath("/My Files");
  Poco::File(copies).createDirectories();
  const std::string saved = Poco::File(journalFile()).exists() ? PxTest::readWholeFile(journalFile()) : std::string();
  for (const std::string& folder : {data, copies}) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      if (PxTest::inOwnUserNamespace()) FAIL() << "cannot mount a tmpfs here: " << std::strerror(errno);
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    unmountLater.at.push_back(folder);
  }
  if (!saved.empty()) PxTest::writeWholeFile(journalFile(), saved);
  for (const std::string& folder : {data, copies})
    ASSERT_NE(0, sh("dd if=/dev/zero of=\"$1\" bs=4k 2>/dev/null", {folder + "/filler"}));

  const auto errnoOf = [](int result) { return result < 0 ? errno : 0; };
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"open of a file whose copy does not fit", [&] {
         const int fd = ::open(mine("/big.bin").c_str(), O_RDONLY);
         return fd < 0 ? errno : (::close(fd), 0);
       }},
      {"first write into a new file", [&] {
         const int fd = ::open(mine("/new.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         if (fd < 0) return errno;
         const int error = errnoOf(static_cast<int>(::write(fd, "new", 3)));
         ::close(fd);
         return error;
       }},
      {"truncate of a server file", [&] { return errnoOf(::truncate(mine("/a.txt").c_str(), 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ENOSPC, c.call()) << std::strerror(ENOSPC);
  }
  EXPECT_EQ(big, server.readFile("/anna/big.bin"));
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_EQ("", server.exists("/anna/new.txt") ? server.readFile("/anna/new.txt") : std::string());
  EXPECT_EQ(saved, Poco::File(journalFile()).exists() ? PxTest::readWholeFile(journalFile()) : std::string());
  // No copy stands for a change that was refused: an empty one would pass
  // for the server's version.
  EXPECT_FALSE(Poco::File(volume->cachePath("/My Files/a.txt")).exists());
}

// A refused upload shows what the server said, in words: the message of an
// XML reply, never its markup.
TEST_F(UnsentChangesTest, UploadFailureShowsTheServersMessage) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commands><command><result>0</result>"
      "<message>Quota of anna exceeded</message></command></commands>";
  const std::vector<std::pair<PxTest::ServerFault, std::string>> cases = {
      {ServerFault::reply(500, xml, "text/xml"), "Quota of anna exceeded"},
      {ServerFault::reply(200, xml, "text/xml"), "Quota of anna exceeded"},
      {ServerFault::nonXml(), "The server answered with a web page, not a reply (HTTP status 200)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(cases[i].second);
    server.putFile("/anna/" + name, "v1");
    browse();
    server.injectFault("/upload", cases[i].first);
    ASSERT_EQ(0, sh("printf changed > \"$1\"", {mine("/" + name)}));
    ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/" + name + " failed: "); }));
    const std::string row = lastActivity("Upload of /anna/" + name + " failed: ");
    EXPECT_NE(std::string::npos, row.find("failed: " + cases[i].second + "; it will be retried")) << row;
    EXPECT_EQ(std::string::npos, row.find('<')) << row;
    server.clearFaults();
  }
}

// When a change can be neither sent nor kept, the wipe leaves the cache
// alone: a file in the recovery folder's place, or a recovery folder that
// another user owns (never written into).
TEST_F(UnsentChangesTest, WipeThatCannotKeepAChangeDeletesNothing) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "nowhere to go");
  PxTest::writeWholeFile(recoveredRoot(), "a file in the way");
  EXPECT_EQ("", volume->engine().clearCacheContents());
  EXPECT_EQ("nowhere to go", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));
  EXPECT_NE(std::string::npos, journal().find("/anna/a.txt"));

  if (::geteuid() != 0) {
    if (auto why = PxTest::ownNamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ("", PxTest::rerunAsRootOfOwnNamespace()) << "giving a folder to another user needs root";
    return;
  }
  ASSERT_EQ(0, ::unlink(recoveredRoot().c_str()));
  ASSERT_EQ(0, ::mkdir(recoveredRoot().c_str(), 0777));
  struct Unmount {
    std::string at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmountLater;
  if (PxTest::inOwnUserNamespace()) {
    // No other id can be given here: a folder of root's (shown as
    // "nobody's", none of it the user's to change) stands in its place.
    ASSERT_EQ("", PxTest::bindOver("/usr/share", recoveredRoot()));
    unmountLater.at = recoveredRoot();
  } else {
    ASSERT_EQ(0, ::chown(recoveredRoot().c_str(), 65534, 65534));
  }
  std::vector<std::string> before;
  Poco::File(recoveredRoot()).list(before);
  EXPECT_EQ("", volume->engine().clearCacheContents());
  EXPECT_EQ("nowhere to go", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));
  EXPECT_NE(std::string::npos, journal().find("/anna/a.txt"));
  std::vector<std::string> inside;
  Poco::File(recoveredRoot()).list(inside);
  EXPECT_EQ(before, inside);  // nothing written into it
}

// Links planted at the names the next run folders would take lead elsewhere:
// the change lands in a run folder made new inside "Recovered" (which is made
// owner-only again), and nothing reaches the links' target.
TEST_F(UnsentChangesTest, LinksPlantedInTheRecoveryFolderAreNeverFollowed) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "mine alone");
  const std::string elsewhere = Platform::appSupportFolder("Pexoria", "Wendrix") + "../elsewhere";
  Poco::File(elsewhere).createDirectories();
  Poco::File(recoveredRoot()).createDirectories();
  ASSERT_EQ(0, ::chmod(recoveredRoot().c_str(), 0777));
  const Poco::Timestamp now;
  for (int s = -2; s <= 120; ++s) {
    const std::string stamp =
        Poco::DateTimeFormatter::format(now + Poco::Timespan(s, 0), "%Y-%m-%d_%H-%M-%S");
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (recoveredRoot() + "/" + stamp).c_str()));
  }

  const std::string kept = volume->engine().clearCacheContents();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(0u, kept.find(recoveredRoot() + "/"));
  struct stat st;
  ASSERT_EQ(0, ::lstat(kept.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  EXPECT_EQ("mine alone", PxTest::readWholeFile(kept + "/anna/a.txt"));
  EXPECT_TRUE(hasActivity("Changes that could not be uploaded were kept in " + kept));
  EXPECT_FALSE(Poco::File(elsewhere + "/anna").exists());
  ASSERT_EQ(0, ::stat(recoveredRoot().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
}

// The administrator's remote wipe is the one wipe that discards on purpose.
TEST_F(UnsentChangesTest, RemoteWipeDiscardsOnPurpose) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "discarded by order");
  volume->engine().discardCacheContents("Remote wipe command");
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(Poco::File(Platform::appSupportFolder("Pexoria", "Wendrix") + "Recovered").exists());
  EXPECT_FALSE(Poco::File(Quovan::Util::getCachePath("Pexoria", "Wendrix")).exists());
  EXPECT_TRUE(uploadQueue().empty());
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
}

TEST_F(UnsentChangesTest, OverlappingSavesEndWithTheNewestContent) {
  server.putFile("/anna/f.txt", "v0");
  browse();
  // The first save's upload is held at the server; the second save comes
  // while it is held there.
  server.injectFault("/upload", ServerFault::delay(1500).times(1));
  const size_t uploads = count("/upload");
  ASSERT_EQ(0, sh("printf first > \"$1\"", {mine("/f.txt")}));
  ASSERT_TRUE(eventually([&] { return count("/upload") > uploads; }));
  ASSERT_EQ(0, sh("printf 'second, newer' > \"$1\"", {mine("/f.txt")}));
  ASSERT_TRUE(eventually([&] {
    return count("/upload") >= uploads + 2 && journal().empty() && !Quovan::QuovanConnector::isUploadInProgress();
  })) << "uploads: " << count("/upload") << ", journal: [" << journal()
      << "], upload running: " << Quovan::QuovanConnector::isUploadInProgress() << ", activity:\n"
      << activity();
  EXPECT_EQ("second, newer", server.readFile("/anna/f.txt"));
  volume->engine().tick();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/f.txt")}, &out));
  EXPECT_EQ("second, newer", out);
}

}  // namespace

// The drive is unmounted while an upload whose request went out whole waits
// for its answer, and a newer save of the same file is released at that
// moment. The server still carries out the first upload; the unmount gives
// it its answer before the newer one goes, so the server ends with the newer
// content, not the older one landing after it.
TEST_F(UnsentChangesTest, AnUnmountLetsAnUploadSentWholeEndBeforeANewerOne) {
  server.putFile("/anna/late.txt", "v0");
  browse();
  server.injectFault("/upload", ServerFault::delay(800).times(1));
  ASSERT_EQ(0, sh("printf first > \"$1\"", {mine("/late.txt")}));
  ASSERT_TRUE(eventually([&] { return count("/upload") >= 1; }));
  ASSERT_EQ(0, sh("printf 'second, newer' >> \"$1\"", {mine("/late.txt")}));
  volume->restart();
  // Every upload the server received has been answered (carried out).
  ASSERT_TRUE(eventually([&] {
    volume->engine().tick();
    const auto uploads = server.requests("/upload");
    return journal().empty() && std::all_of(uploads.begin(), uploads.end(),
                                            [](const PxTest::RecordedRequest& r) { return r.status != 0; });
  })) << journal();
  EXPECT_EQ("firstsecond, newer", server.readFile("/anna/late.txt"));
}
