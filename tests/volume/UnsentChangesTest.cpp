// The user's unsent changes on a real mount, with the server's faults
// injected: a change whose upload fails is kept, shown and sent later by
// itself; every cache wipe sends it or keeps it in the recovery folder;
// overlapping saves end with the newest content; the journal outlives the
// process.
#include "MountedVolume.h"

#include "client/model/CachePath.h"
#include "client/engine/Engine.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Paths.h"
#include "support/TempEnv.h"

#include <Poco/File.h>

#include <map>
#include <sys/stat.h>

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
  std::vector<std::string> uploadQueue() {
    std::vector<std::string> lines;
    volume->engine().getUploadQueue(lines);
    return lines;
  }
};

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
  const size_t downloads = count(Quovan::QUOVAN_DOWNLOADFILE_COMMAND);
  volume->engine().tick();
  EXPECT_EQ("v2 from the volume", serverFileBecomes("/anna/a.txt", "v2 from the volume"));
  // The retry clears the queue and the journal before it reports the
  // success, so the report is waited for too.
  EXPECT_TRUE(eventually([&] { return uploadQueue().empty() && journal().empty(); }));
  EXPECT_TRUE(eventually([&] { return hasActivity("Upload of /anna/a.txt succeeded"); }));
  EXPECT_EQ(downloads, count(Quovan::QUOVAN_DOWNLOADFILE_COMMAND));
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

  const std::string kept = volume->engine().clearCacheContents();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ("unsent", PxTest::readWholeFile(kept + "/anna/a.txt"));
  EXPECT_TRUE(other.requests("/upload").empty());  // never sent to the wrong server
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
}

// What SIGKILL leaves: the journal on disk and the copy in the cache. The next
// process (a new engine on the same folders) knows the change at once and its
// start-up wipe keeps it.
TEST_F(UnsentChangesTest, JournalOutlivesTheProcess) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "written before the crash");
  volume->unmount();

  Pexoria restarted;
  EXPECT_EQ(1u, restarted._unsentWrites.count(volume->cachePath("/My Files/a.txt")));
  const std::string kept = restarted.clearCacheContents();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ("written before the crash", PxTest::readWholeFile(kept + "/anna/a.txt"));
  EXPECT_TRUE(journal().empty());
}

// When a change can be neither sent nor kept, the wipe leaves the cache alone.
TEST_F(UnsentChangesTest, WipeThatCannotKeepAChangeDeletesNothing) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  saveRefused("a.txt", "nowhere to go");
  PxTest::writeWholeFile(Platform::appSupportFolder("Pexoria", "Wendrix") + "Recovered", "a file in the way");
  EXPECT_EQ("", volume->engine().clearCacheContents());
  EXPECT_EQ("nowhere to go", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));
  EXPECT_NE(std::string::npos, journal().find("/anna/a.txt"));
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
  // The first save's upload is slow; the second save comes while it runs.
  server.injectFault("/upload", ServerFault::delay(1500).times(1));
  ASSERT_EQ(0, sh("printf first > \"$1\"", {mine("/f.txt")}));
  ASSERT_TRUE(eventually([&] { return Quovan::QuovanConnector::isUploadInProgress(); }));
  ASSERT_EQ(0, sh("printf 'second, newer' > \"$1\"", {mine("/f.txt")}));
  ASSERT_TRUE(eventually([&] {
    return count("/upload") >= 2 && journal().empty() && !Quovan::QuovanConnector::isUploadInProgress();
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
