// Start-up of the engine: defaults stored on a first start, values read back,
// custom data, switches written through, the activity log and the cache.
#include "EngineEnv.h"

#include "client/model/CachePath.h"
#include "client/settings/Database.h"
#include "client/settings/Settings.h"
#include "client/volume/Volume.h"
#include "connector/Constants.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <thread>

namespace {

using Fields = std::map<std::string, std::string>;

// Start-up happens in the Pexoria constructor, so tests that depend on a setting write the
// configuration file or the stored rows before they build the engine. Checks through stored() then
// look at the database and not at the engine's memory.
class StartupTest : public EngineEnv {};

TEST_F(StartupTest, FirstStartStoresDefaultsAndCreatesMountPoint) {
  Pexoria engine;
  const std::string id = stored(Quovan::RMC_CLIENT_ID);
  // The length and character set fit the text form of a UUID, 32 lower-case hex digits and four
  // hyphens. Where the hyphens stand is not checked.
  EXPECT_EQ(36u, id.size()) << id;
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef-")) << id;
  EXPECT_EQ("0", stored(Quovan::LOCK_ON_UPDATE));
  EXPECT_EQ("0", stored(Quovan::MUTE_MESSAGES));
  EXPECT_EQ("1", stored(Quovan::OPEN_EXPLORER_ON_STARTUP));
  EXPECT_EQ("30", stored(Quovan::MAX_DOWNLOAD_SIZE_IN_MB));
  EXPECT_FALSE(engine.getLockOnEdit());
  EXPECT_FALSE(engine.getMuteMessages());
  EXPECT_TRUE(engine.getOpenExplorerOnStartup());
  EXPECT_EQ(30, engine.getMaxDownloadSize());
  // The default mount point is not stored, but it is created.
  EXPECT_EQ(m_home + "cloudmount/", engine.getMountPoint());
  EXPECT_EQ("<missing>", stored(Quovan::MOUNTPOINT_KEY));
  EXPECT_TRUE(Poco::File(engine.getMountPoint()).isDirectory());
  EXPECT_FALSE(engine.isMounted());
  EXPECT_FALSE(engine.isAuthenticated());
  EXPECT_EQ(nullptr, engine.connector());
  EXPECT_EQ("Wendrix", engine.getProductName());
}

TEST_F(StartupTest, PresentSwitchesAreReadNotWrittenAndOnlyExactOneIsOn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("value [" + c.first + "]");
    writeConfig({{Quovan::LOCK_ON_UPDATE, c.first},
                 {Quovan::MUTE_MESSAGES, c.first},
                 {Quovan::OPEN_EXPLORER_ON_STARTUP, c.first}});
    auto db = openDb();
    // The marker is neither "0" nor "1", so a write by start-up would show, whatever value it
    // wrote. It also shows that the file wins over the database: with "1" in the file the switch
    // is on although the row says something else.
    db->setConfigValue("config", Quovan::LOCK_ON_UPDATE, "stored");
    Pexoria engine;
    EXPECT_EQ(c.second, engine.getLockOnEdit());
    EXPECT_EQ(c.second, engine.getMuteMessages());
    EXPECT_EQ(c.second, engine.getOpenExplorerOnStartup());
    // A key that is present is never written back by start-up.
    EXPECT_EQ("stored", stored(Quovan::LOCK_ON_UPDATE));
  }
}

TEST_F(StartupTest, CacheLimitAcceptsZeroToMaximumElseDefault) {
  struct Case {
    std::string text;
    int64_t megabytes;
    std::string storedAfter;  // "<missing>" when start-up stores nothing
  };
  // Both ends of the range are included: 1048576 passes and 1048577 does not. The whole text must
  // be a number, so " 50" and "12.5" fall back to 30. 99999999999999999999 does not fit in 64
  // bits, while 9223372036854775807 does and would only overflow once multiplied into bytes.
  const std::vector<Case> cases = {
      {"50", 50, "<missing>"},
      {"0", 0, "<missing>"},
      {"1048576", 1048576, "<missing>"},
      {"abc", 30, "30"},
      {"", 30, "30"},
      {"-5", 30, "30"},
      {"12.5", 30, "30"},
      {" 50", 30, "30"},
      {"1048577", 30, "30"},
      {"99999999999999999999", 30, "30"},
      {"9223372036854775807", 30, "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value [" + c.text + "]");
    Poco::File db(Quovan::Util::getDBPath());
    // Without this, the "30" stored for one rejected text would still be there for the next, and
    // the check would pass even if start-up had stored nothing.
    if (db.exists()) db.remove();
    writeConfig({{Quovan::MAX_DOWNLOAD_SIZE_IN_MB, c.text}});
    Pexoria engine;
    EXPECT_EQ(c.megabytes, engine.getMaxDownloadSize());
    // The product is computed in int64_t because megabytes has that type: 1048576 MB gives
    // 1099511627776 bytes, far beyond 32 bits.
    EXPECT_EQ(c.megabytes * 1024 * 1024, engine.maxDownloadBytes());
    EXPECT_EQ(c.storedAfter, stored(Quovan::MAX_DOWNLOAD_SIZE_IN_MB));
  }
}

TEST_F(StartupTest, ClientIdIsReplacedOnlyWhenEmpty) {
  openDb()->setConfigValue("config", Quovan::RMC_CLIENT_ID, "");
  { Pexoria engine; }
  // The engine above has already been destroyed here. The second start must find this id and keep
  // it, so that a client has the same id from run to run.
  const std::string generated = stored(Quovan::RMC_CLIENT_ID);
  EXPECT_EQ(36u, generated.size());
  { Pexoria engine; }
  EXPECT_EQ(generated, stored(Quovan::RMC_CLIENT_ID));
}

TEST_F(StartupTest, ProductNameFromCustomData) {
  // Each case is a list of records and the name expected from it. Two records that both carry a
  // name give the default, not the first or the last of them.
  const std::vector<std::pair<std::vector<Fields>, std::string>> cases = {
      {{{{Quovan::PRODUCTNAME, "Acme Drive"}}}, "Acme Drive"},
      {{{{Quovan::PRODUCTNAME, ""}}}, ""},
      {{{{"supporturl", "http://x"}}}, "Wendrix"},
      {{{{Quovan::PRODUCTNAME, "One"}}, {{Quovan::PRODUCTNAME, "Two"}}}, "Wendrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expect [" + c.second + "]");
    writeCustom(c.first);
    Pexoria engine;
    EXPECT_EQ(c.second, engine.getProductName());
  }
  Poco::File(m_work + "custom.xml").remove();
  Pexoria engine;
  EXPECT_EQ("Wendrix", engine.getProductName());
}

TEST_F(StartupTest, MountPointFromSettingsIsCreated) {
  const std::string mount = m_root + "mnt/deep/drive";
  writeConfig({{Quovan::MOUNTPOINT_KEY, mount}});
  Pexoria engine;
  // The path comes back as it was written, with no slash added, whereas the default mount point
  // ends in one.
  EXPECT_EQ(mount, engine.getMountPoint());
  EXPECT_TRUE(Poco::File(mount).isDirectory());
}

TEST_F(StartupTest, SettersWriteThrough) {
  Pexoria engine;
  engine.setLockOnEdit(true);
  EXPECT_TRUE(engine.getLockOnEdit());
  EXPECT_EQ("1", stored(Quovan::LOCK_ON_UPDATE));
  engine.setMuteMessages(true);
  EXPECT_EQ("1", stored(Quovan::MUTE_MESSAGES));
  engine.setOpenExplorerOnStartup(false);
  EXPECT_FALSE(engine.getOpenExplorerOnStartup());
  EXPECT_EQ("0", stored(Quovan::OPEN_EXPLORER_ON_STARTUP));
  engine.setLanguage("de");
  EXPECT_EQ("de", stored(Quovan::CURRENT_LANGUAGE));
  EXPECT_EQ("de", engine.getLanguage());

  engine.setMaxDownloadSize(4096);
  // 4096 MB is exactly 2^32 bytes, the first size that would wrap to 0 in unsigned 32-bit
  // arithmetic.
  EXPECT_EQ(4294967296LL, engine.maxDownloadBytes());
  EXPECT_EQ(4096, engine.getMaxDownloadSize());
  EXPECT_EQ("4096", stored(Quovan::MAX_DOWNLOAD_SIZE_IN_MB));
  engine.setMaxDownloadSize(0);
  EXPECT_EQ(0, engine.getMaxDownloadSize());
  EXPECT_EQ("0", stored(Quovan::MAX_DOWNLOAD_SIZE_IN_MB));
  // Out of range: the default, in memory and stored.
  for (int32_t bad : {-1, INT32_MIN, INT32_MAX}) {
    // The first bad value follows a stored "0", so it proves that the row is rewritten to the
    // default. For the later ones the row already holds "30", and they show that the bad value
    // does not replace it.
    engine.setMaxDownloadSize(bad);
    EXPECT_EQ(30, engine.getMaxDownloadSize()) << bad;
    EXPECT_EQ("30", stored(Quovan::MAX_DOWNLOAD_SIZE_IN_MB)) << bad;
  }
}

TEST_F(StartupTest, FixedAnswers) {
  writeConfig({{Quovan::AUTO_CHECK_FOR_UPDATES, "1"}});
  Pexoria engine;
  // The file switches this on and the answer is still false, so the setting has no effect on it.
  EXPECT_FALSE(engine.isAutoCheckForUpdatesEnabled());
  EXPECT_TRUE(engine.doesAutoStartConfigExist());
  EXPECT_EQ("", engine.getLanguage());
  engine.setIsMounted(true);
  EXPECT_TRUE(engine.isMounted());
}

TEST_F(StartupTest, ConfigIsEmptyUntilAllFourRowsAreStored) {
  // The configuration file's url and profile do not count.
  writeConfig({{Quovan::URL_KEY, "http://127.0.0.1:1"}, {Quovan::PROFILE_KEY, "anna"}});
  // One engine is asked throughout while the rows change through another database handle, so the
  // answer has to follow the database and cannot be fixed at start-up.
  Pexoria engine;
  EXPECT_TRUE(engine.isConfigEmpty());
  auto db = openDb();
  db->setConfigValue("config", "url", "http://127.0.0.1:1");
  db->setConfigValue("config", "profile", "anna");
  db->setConfigValue("config", "SS", "seed");
  EXPECT_TRUE(engine.isConfigEmpty());
  db->setConfigValue("config", "EE", "");
  EXPECT_FALSE(engine.isConfigEmpty());
}

TEST_F(StartupTest, StoredServerSettingsAreEncryptedAndMergeBack) {
  Pexoria engine;
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = "http://127.0.0.1:9";
  (*record)[Quovan::PROFILE_KEY] = "anna";
  (*record)["password"] = "s3cret-pw";
  Quovan::RecordList list{record};
  engine.setServerSettings(list);
  EXPECT_FALSE(engine.isConfigEmpty());
  // Only a difference from the plain text is checked here; that the value can be recovered is
  // shown by reading it back through getServerSettings.
  EXPECT_NE("s3cret-pw", stored("EE"));
  Quovan::RecordList merged = engine.getServerSettings();
  ASSERT_FALSE(merged.empty());
  EXPECT_EQ("anna", (*merged[0])[Quovan::PROFILE_KEY]);
  EXPECT_EQ("s3cret-pw", (*merged[0])["password"]);
}

TEST_F(StartupTest, ActivityLogStartsEmptyEachRun) {
  {
    Pexoria engine;
    for (const char* text : {"one", "two", "three"}) engine.insertActivityMessage(text, Quovan::ACTIVITY_TYPE_DEFAULT);
    // The entry already in the map shows that getActivityMessages adds to what the caller passes
    // in and does not clear it: one kept entry and three lines make four.
    std::map<int, std::string> rows{{-7, "kept"}};
    engine.getActivityMessages(rows);
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ("kept", rows[-7]);
    for (const auto& row : rows) {
      if (row.first == -7) continue;
      // substr throws if a line has fewer than four characters, because size() - 4 then wraps
      // round to a huge position.
      EXPECT_EQ(" # 0", row.second.substr(row.second.size() - 4)) << row.second;
    }
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), activityTexts(engine));
  }
  Pexoria again;
  EXPECT_TRUE(activityTexts(again).empty());
}

// Lines are written off the adding thread: a reader still sees every line
// added before it, each thread's in its order, and an engine's end writes
// what is still queued.
TEST_F(StartupTest, ActivityLinesFromManyThreadsAreAllKeptInOrderAndTheEndWritesWhatIsQueued) {
  // The log keeps its last 100 lines: these add 90.
  constexpr int THREADS = 4, LINES = 20;
  {
    Pexoria engine;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&engine, t] {
        for (int i = 0; i < LINES; ++i)
          engine.insertActivityMessage("t" + std::to_string(t) + " " + std::to_string(i), Quovan::ACTIVITY_TYPE_DEFAULT);
      });
    // Joining first means that all 80 lines were added before the read below, which must return
    // them even if some were still queued.
    for (auto& thread : threads) thread.join();
    // next[t] is the number expected next from thread t. Threads may interleave freely, but each
    // one's numbers must run from 0 to 19: "t2 7" is right only when next[2] is 7.
    std::vector<int> next(THREADS, 0);
    const std::vector<std::string> texts = activityTexts(engine);
    ASSERT_EQ(size_t{THREADS * LINES}, texts.size());
    for (const std::string& text : texts) {
      // Reads a single digit, so THREADS must not exceed 10.
      const int t = text[1] - '0';
      ASSERT_EQ("t" + std::to_string(t) + " " + std::to_string(next[t]), text);
      ++next[t];
    }
    // Nothing reads the log after these ten lines, so it is left to the engine's destructor, at
    // the closing brace, to write those still queued.
    for (int i = 0; i < 10; ++i) engine.insertActivityMessage("last " + std::to_string(i), Quovan::ACTIVITY_TYPE_DEFAULT);
  }
  // The database is opened directly because building another Pexoria would empty the log before it
  // could be checked.
  auto db = std::make_shared<Quovan::FsDB>();
  ASSERT_TRUE(db->openDB(Quovan::Util::getDBPath(), ""));
  std::map<int, std::string> rows;
  ASSERT_TRUE(db->getActivities(rows));
  EXPECT_EQ(size_t{THREADS * LINES + 10}, rows.size());
  ASSERT_FALSE(rows.empty());
  // The map is ordered by key, so rbegin() is the row with the highest key, which must be the line
  // added last.
  EXPECT_NE(std::string::npos, rows.rbegin()->second.find("last 9"));
}

TEST_F(StartupTest, ClearCacheRemovesTheWholeCacheFolder) {
  Pexoria engine;
  PxVolume::Volume::attach(engine);
  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  EXPECT_EQ(m_root + "data/Pexoria/Wendrix/Cache/", root);
  engine.clearCacheContents();  // nothing there: nothing happens
  EXPECT_FALSE(Poco::File(root).exists());
  Poco::File(root + "127.0.0.1/anna/docs").createDirectories();
  // The temporary stream is closed at the end of this statement, so the file is complete and no
  // longer open when the cache is cleared.
  Poco::FileOutputStream(root + "127.0.0.1/anna/docs/a.txt") << "x";
  engine.clearCacheContents();
  EXPECT_FALSE(Poco::File(root).exists());
  // The settings database must survive the clearing.
  EXPECT_TRUE(Poco::File(Quovan::Util::getDBPath()).exists());
}

TEST_F(StartupTest, InstanceIsCreatedOnceForTheProcess) {
  Pexoria* first = Pexoria::Instance();
  ASSERT_NE(nullptr, first);
  // The first engine is still alive here, so a second one would have a different address.
  EXPECT_EQ(first, Pexoria::Instance());
}

}  // namespace
