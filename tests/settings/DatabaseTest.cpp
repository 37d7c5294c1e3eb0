// The settings database on real SQLite files in a temporary folder.
#include "client/settings/Database.h"

#include "SettingsTestEnv.h"

#include <gmock/gmock.h>

#include <thread>
#include <vector>

using namespace Quovan;
using SettingsTest::SettingsEnvTest;

namespace {

// Tests here share one database path, so a second open() gives another connection to the same
// file. That lets a test tell what is stored on disk from what one FsDB object holds.
class DatabaseTest : public SettingsEnvTest {
 protected:
  std::string dbPath() const { return m_root + "/db/pxwd"; }
  void SetUp() override {
    SettingsEnvTest::SetUp();
    // openDB does not create missing parent folders but throws, so the folder has to exist before
    // a test opens the file.
    Poco::File(m_root + "/db").createDirectories();
  }
  // Each call makes a new connection. EXPECT is used because ASSERT cannot return from a function
  // with a result; a failed open is recorded and the test goes on.
  std::shared_ptr<FsDB> open() {
    auto db = std::make_shared<FsDB>();
    EXPECT_TRUE(db->openDB(dbPath(), ""));
    return db;
  }
  // Runs a raw statement on a separate connection (schema tweaks only tests need).
  void raw(const std::string& sql) {
    wxSQLite3Database d;
    d.Open(wxString::FromUTF8(dbPath().c_str()));
    d.ExecuteUpdate(sql.c_str());
    d.Close();
  }
  // A std::map iterates in ascending key order, so the result can be compared with a plain ordered
  // list of IDs.
  static std::vector<int> ids(const std::map<int, std::string>& m) {
    std::vector<int> out;
    for (const auto& kv : m) out.push_back(kv.first);
    return out;
  }
};

TEST_F(DatabaseTest, FreshFileGetsSchemaVersionAndOwnerOnlyMode) {
  auto db = open();
  // Filled with "x" first, so the checks prove that the call overwrites both strings, the empty
  // notes included.
  std::string status = "x", notes = "x";
  EXPECT_EQ(db->getVersionInfo(status, notes), 1);
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(notes, "");
  EXPECT_EQ(SettingsTest::modeOf(dbPath()), 0600u);

  std::map<int, std::string> acts{{7, "kept"}};
  EXPECT_TRUE(db->getActivities(acts));
  EXPECT_EQ(acts.size(), 1u);  // empty log leaves the map as it was
}

TEST_F(DatabaseTest, ExistingLooseFileIsTightenedOnOpen) {
  // SQLite takes an empty file for a new database, so the open succeeds and only the file mode is
  // under test.
  PxTest::writeWholeFile(dbPath(), "");
  ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
  open();
  EXPECT_EQ(SettingsTest::modeOf(dbPath()), 0600u);
}

TEST_F(DatabaseTest, SecondConnectionKeepsActivityLogAndSharesRows) {
  auto engine = open();
  engine->addActivityMessage("first", ACTIVITY_TYPE_DEFAULT);
  engine->addActivityMessage("second", ACTIVITY_TYPE_ERROR);
  engine->setConfigValue("config", "url", "https://a.example");

  {
    auto merge = open();  // what every settings merge does
    EXPECT_EQ(merge->getConfigValue("config", "url", "-"), "https://a.example");
    merge->setConfigValue("config", "profile", "joe");
    std::map<int, std::string> seen;
    EXPECT_TRUE(merge->getActivities(seen));
    EXPECT_EQ(seen.size(), 2u);
  }

  std::map<int, std::string> acts;
  EXPECT_TRUE(engine->getActivities(acts));
  ASSERT_EQ(ids(acts), (std::vector<int>{1, 2}));
  // An entry reads time stamp, " : ", message, " # ", type number; the default type is 0 and the
  // error type 2.
  EXPECT_THAT(acts[1], ::testing::EndsWith(" : first # 0"));
  EXPECT_THAT(acts[2], ::testing::EndsWith(" : second # 2"));
  EXPECT_EQ(engine->getConfigValue("config", "profile", "-"), "joe");

  // Only an explicit clear empties the log; the next ID starts over.
  EXPECT_TRUE(engine->clearActivities());
  // getActivities adds to the map without emptying it, so the two entries read earlier would
  // otherwise still be there.
  acts.clear();
  engine->getActivities(acts);
  EXPECT_TRUE(acts.empty());
  std::string status, notes;
  EXPECT_EQ(engine->getVersionInfo(status, notes), 1);
}

TEST_F(DatabaseTest, LogKeepsNewestHundred) {
  auto db = open();
  for (int i = 1; i <= 150; ++i) ASSERT_TRUE(db->addActivityMessage("m" + std::to_string(i), 0));
  std::map<int, std::string> acts;
  ASSERT_TRUE(db->getActivities(acts));
  ASSERT_EQ(acts.size(), 100u);
  // IDs are not renumbered when old rows go: of 1 to 150 the newest hundred are 51 to 150.
  EXPECT_EQ(acts.begin()->first, 51);
  EXPECT_EQ(acts.rbegin()->first, 150);
  EXPECT_THAT(acts[51], ::testing::EndsWith(" : m51 # 0"));
  // Time stamp: sortable UTC "YYYY-MM-DD HH:MM:SS".
  EXPECT_THAT(acts[150], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} : m150 # 0"));
}

TEST_F(DatabaseTest, ConcurrentWritersOnOneConnection) {
  auto db = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([db, t] {
      // Results are not checked in the threads. A lost message shows afterwards instead: 4 threads
      // with 40 messages each must bring the last ID to 160.
      for (int i = 0; i < 40; ++i) db->addActivityMessage("t" + std::to_string(t), 0);
    });
  for (auto& th : threads) th.join();
  std::map<int, std::string> acts;
  ASSERT_TRUE(db->getActivities(acts));
  EXPECT_EQ(acts.size(), 100u);
  EXPECT_EQ(acts.rbegin()->first, 160);
}

TEST_F(DatabaseTest, ConfigRowsStoreTextUnchanged) {
  auto db = open();
  const std::vector<std::string> values = {
      "plain", "it's 'quoted'", "", "a : b # c", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", std::string(5000, 'x'),
      std::string("\xFF\xFE not utf-8"), "line\nbreak; DROP TABLE CONFIG;--"};
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string name = "k" + std::to_string(i);
    // The first write inserts the row and the second replaces it, so both paths are covered for
    // each value.
    db->setConfigValue("config", name, "old");
    EXPECT_TRUE(db->setConfigValue("config", name, values[i]));
    // For the empty value this also shows that a stored empty string is returned as such and not
    // replaced by the default.
    EXPECT_EQ(db->getConfigValue("config", name, "default"), values[i]) << i;
    EXPECT_TRUE(db->doesConfigExist("config", name));
  }
  EXPECT_EQ(db->getConfigValue("config", "missing", "default"), "default");
  EXPECT_FALSE(db->doesConfigExist("config", "missing"));
  EXPECT_EQ(db->getConfigValue("other", "k0", "default"), "default");  // sections are separate

  // The message contains both separators and is stored unescaped, so an entry can only be split at
  // its first " : " and its last " # ".
  db->addActivityMessage("it's a : b # c", 0);
  std::map<int, std::string> acts;
  db->getActivities(acts);
  EXPECT_THAT(acts[1], ::testing::EndsWith(" : it's a : b # c # 0"));
}

TEST_F(DatabaseTest, BatchIsAllOrNothing) {
  auto db = open();
  db->setConfigValues("config", {{"url", "old-url"}, {"EE", "old-ee"}});
  ASSERT_EQ(db->getConfigValue("config", "url", ""), "old-url");

  // A row the database refuses in the middle of the batch.
  raw("CREATE TRIGGER refuse BEFORE INSERT ON CONFIG WHEN NEW.NAME='DD' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // RAISE(ABORT) undoes only the statement that failed. The old values of the other rows come back
  // only if the whole batch is rolled back.
  EXPECT_FALSE(db->setConfigValues("config", {{"url", "new-url"}, {"EE", "new-ee"}, {"DD", "x"}}));
  EXPECT_EQ(db->getConfigValue("config", "url", ""), "old-url");
  EXPECT_EQ(db->getConfigValue("config", "EE", ""), "old-ee");
  EXPECT_FALSE(db->doesConfigExist("config", "DD"));

  // The connection is usable afterwards (no transaction left open).
  EXPECT_TRUE(db->setConfigValues("config", {{"url", "new-url"}}));
  // Another connection sees committed data only, so this read proves the batch was committed.
  auto other = open();
  EXPECT_EQ(other->getConfigValue("config", "url", ""), "new-url");
}

TEST_F(DatabaseTest, OtherSchemaVersionFailsOpenButStaysUsable) {
  // The temporary connection is released at the end of this statement, before raw() changes the
  // version.
  open()->setConfigValue("config", "url", "u");
  raw("UPDATE VERSION SET VERSIONID=2;");
  // Opened by hand because open() expects success, while here openDB returns false and yet leaves
  // a connection that can read.
  auto db = std::make_shared<FsDB>();
  EXPECT_FALSE(db->openDB(dbPath(), ""));
  EXPECT_EQ(db->getConfigValue("config", "url", ""), "u");
  std::string status, notes;
  EXPECT_EQ(db->getVersionInfo(status, notes), 2);  // nothing repaired
}

TEST_F(DatabaseTest, UnusableFileThrowsAndLaterCallsFailSoftly) {
  // The content must not be empty, as an empty file would pass for a new database; these bytes
  // lack the SQLite header.
  PxTest::writeWholeFile(dbPath(), std::string(4096, 'G'));
  auto db = std::make_shared<FsDB>();
  EXPECT_THROW(db->openDB(dbPath(), ""), wxSQLite3Exception);
  EXPECT_EQ(db->getConfigValue("config", "url", "dflt"), "dflt");
  EXPECT_FALSE(db->doesConfigExist("config", "url"));
  EXPECT_FALSE(db->setConfigValue("config", "url", "x"));
  EXPECT_FALSE(db->addActivityMessage("x", 0));
  std::map<int, std::string> acts;
  EXPECT_FALSE(db->getActivities(acts));

  auto missingFolder = std::make_shared<FsDB>();
  EXPECT_THROW(missingFolder->openDB(m_root + "/nope/pxwd", ""), wxSQLite3Exception);

  FsDB never;  // never opened, then closed
  never.closeDB();
  EXPECT_FALSE(never.clearActivities());
  EXPECT_FALSE(never.reKey("k"));
}

}  // namespace
