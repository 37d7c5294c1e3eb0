// The settings merge over a real configuration file, database and defaults
// property list in temporary folders.
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "connector/DefaultCfg.h"

#include "SettingsTestEnv.h"
#include "support/Eventually.h"

#include <gmock/gmock.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quovan;
using SettingsTest::LogCapture;
using SettingsTest::ScopedEnv;
using SettingsTest::SettingsEnvTest;
using ::testing::HasSubstr;
using ::testing::Not;
using Opt = std::optional<std::string>;

namespace {

// Merges a config.xml in the working directory, rows of a real database and a defaults property
// list through Util::getAllSettings, and checks the records that come back. A test lays down its
// sources first with writeConfig, setConfigValue or writeDefaults and merges afterwards; field
// then reads one key of the first record, keeping absent and empty apart. PrecedenceTest drives a
// single key through a table of source combinations. The other tests cover stored secrets, refused
// or broken sources and the masking of dumps, with LogCapture watching what a merge writes to the
// log.
class MergeTest : public SettingsEnvTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: getDBPath depends on the environment (XDG_DATA_HOME), and
    // the database must land in the test's own folders.
    SettingsEnvTest::SetUp();
    m_db = std::make_shared<FsDB>();
    // A fatal failure here keeps the test body from running, so tests may use m_db without a
    // check.
    ASSERT_TRUE(m_db->openDB(Util::getDBPath(), ""));
  }

  // "config.xml" in the working directory, one or more `config` elements.
  void writeConfig(const std::vector<std::map<std::string, std::string>>& elements) {
    // Each map becomes one config element and so one record of the merge. `{{}}` gives a single
    // element without settings, which still yields a record for rows and defaults to fill.
    std::string xml = "<?xml version=\"1.0\"?>\n<settings>\n";
    for (const auto& element : elements) {
      xml += "  <config>\n";
      // Names and values go in unescaped, so a caller must not pass markup characters such as & or
      // <.
      for (const auto& kv : element) xml += "    <" + kv.first + ">" + kv.second + "</" + kv.first + ">\n";
      xml += "  </config>\n";
    }
    PxTest::writeWholeFile(m_work + "/" + QUOVAN_CONFIG, xml + "</settings>\n");
  }

  // Replaces the whole file, so values of an earlier call are gone. Placeholders such as ${USER}
  // are written as they stand; expanding them is the merge's work.
  void writeDefaults(const std::map<std::string, std::string>& values) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& kv : values) xml += "  <key>" + kv.first + "</key><string>" + kv.second + "</string>\n";
    PxTest::writeWholeFile(QuovanDefaultCfg::defaultsFilePath(), xml + "</dict>\n</plist>\n");
  }

  // Looks at the first record only. An empty list and a missing key both give nullopt, so a test
  // that expects nullopt should check the list's size as well.
  static Opt field(const RecordList& list, const std::string& key) {
    if (list.empty()) return std::nullopt;
    auto it = list[0]->find(key);
    if (it == list[0]->end()) return std::nullopt;
    return it->second;
  }

  // getAllSettings is not given this handle; it reaches the same data through the database path. A
  // test that overwrites the file resets the handle first.
  std::shared_ptr<FsDB> m_db;
};

// One key seen through the three sources: absent (nullopt), empty or set.
struct PrecedenceCase {
  const char* what;
  // Serves as the element name in config.xml, the row name in the database and the key in the
  // merged record.
  std::string key;
  std::string defaultsName;  // the key's name in the defaults file
  // For file and row, nullopt means the source does not mention the key and "" that it holds an
  // empty value. A dflt of nullopt means that no defaults file is written. An expected nullopt
  // means that the key is absent from the merged record.
  Opt file, row, dflt, expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrecedenceCase. Without it a failing case is printed as raw bytes.
void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.what; }

// GoogleTest wants unique test names made of letters, digits and underscores. Many cases share a
// key, so the index in front keeps them apart: the first two URL cases become 0_url and 1_url.
std::string caseName(const ::testing::TestParamInfo<PrecedenceCase>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.key;
  // The cast matters because isalnum is undefined for negative char values.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

class PrecedenceTest : public MergeTest, public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(PrecedenceTest, SourceThatWins) {
  const PrecedenceCase& c = GetParam();
  // The file always holds loglevel, so even a case without a file value for its key has a setting
  // that must come through unchanged.
  std::map<std::string, std::string> element{{"loglevel", "debug"}};
  if (c.file) element[c.key] = *c.file;
  writeConfig({element});
  if (c.row) m_db->setConfigValue("config", c.key, *c.row);
  if (c.dflt) writeDefaults({{c.defaultsName, *c.dflt}});

  // Only sources the case names have been written by now; the others are left out rather than
  // written empty, since the two can lead to different results.
  RecordList merged = Util::getAllSettings(false);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(field(merged, c.key), c.expected) << c.what;
  EXPECT_EQ(field(merged, "loglevel"), Opt("debug"));  // other file settings pass through
}

// Typed as Opt, so it can stand in the table and be compared with what field returns.
const Opt none = std::nullopt;
// The rule behind the URL cases has two steps. A key present in the file, even empty, hides the
// row; then a default fills the result if it is still empty. With file "", row "R" and default "D"
// the first step gives "" and the second "D"; with no file value the row gives "R" and the default
// is not used. Keys differ in what is left without sources: a URL reads as "", while SSL_VERIFY
// and the key passphrase stay absent. The name "-" is a filler for cases that write no defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, PrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"file wins over row and default", URL_KEY, "url", Opt("F"), Opt("R"), Opt("D"), Opt("F")},
        PrecedenceCase{"empty file value beats row; default fills it", URL_KEY, "url", Opt(""), Opt("R"), Opt("D"),
                       Opt("D")},
        PrecedenceCase{"empty file value beats row, no default", URL_KEY, "url", Opt(""), Opt("R"), none, Opt("")},
        PrecedenceCase{"row when file lacks key", URL_KEY, "url", none, Opt("R"), Opt("D"), Opt("R")},
        PrecedenceCase{"default fills empty row", URL_KEY, "url", none, Opt(""), Opt("D"), Opt("D")},
        PrecedenceCase{"default fills missing row", URL_KEY, "url", none, none, Opt("D"), Opt("D")},
        PrecedenceCase{"empty default changes nothing", URL_KEY, "url", none, none, Opt(""), Opt("")},
        PrecedenceCase{"defaults use their own names", LOCK_ON_UPDATE, "drivelockonupdate", none, none, Opt("1"),
                       Opt("1")},
        PrecedenceCase{"a default under the key's own name is not used", LOCK_ON_UPDATE, "lockonupdate", none, none,
                       Opt("1"), Opt("")},
        PrecedenceCase{"stored switch counts on the next merge", LOCK_ON_UPDATE, "drivelockonupdate", none, Opt("1"),
                       Opt("0"), Opt("1")},
        PrecedenceCase{"keys outside the defaulted set are never filled", MOUNTPOINT_KEY, "mountpoint", none, Opt(""),
                       Opt("/mnt/x"), Opt("")},
        PrecedenceCase{"never-stored key from defaults", SSL_VERIFY, "sslverify", none, none, Opt("0"), Opt("0")},
        PrecedenceCase{"never-stored key absent without sources", SSL_VERIFY, "sslverify", none, none, none, none},
        PrecedenceCase{"computed value yields to the file", RMC_CLIENT_TYPE, "-", Opt("5"), none, none, Opt("5")},
        PrecedenceCase{"computed value", RMC_CLIENT_TYPE, "-", none, none, none, Opt("2")},
        PrecedenceCase{"empty login mode reads as password mode", LOGINMODE_KEY, "driveloginmode", Opt(""), none,
                       none, Opt("0")},
        PrecedenceCase{"login mode from defaults", LOGINMODE_KEY, "driveloginmode", none, Opt(""), Opt("1"),
                       Opt("1")},
        PrecedenceCase{"stored login mode", LOGINMODE_KEY, "driveloginmode", none, Opt("1"), none, Opt("1")},
        PrecedenceCase{"key passphrase from the file", SSL_KEY_PASSPHRASE, "sslkeypassphrase", Opt("F"), none,
                       Opt("D"), Opt("F")},
        PrecedenceCase{"key passphrase from defaults", SSL_KEY_PASSPHRASE, "sslkeypassphrase", none, none, Opt("D"),
                       Opt("D")},
        PrecedenceCase{"a plain key passphrase row is never read", SSL_KEY_PASSPHRASE, "sslkeypassphrase", none,
                       Opt("R"), none, none}),
    caseName);

// Covers a placeholder that is the whole value and two placeholders with plain text between them.
TEST_F(MergeTest, DefaultsExpandUserAndHome) {
  // Pins the name, so the expected values do not depend on the account that runs the tests.
  ScopedEnv user("USER", "tester");
  writeConfig({{}});
  writeDefaults({{"profile", "${USER}"}, {"url", "${HOME}/srv-${USER}"}});
  RecordList merged = Util::getAllSettings(false);
  EXPECT_EQ(field(merged, PROFILE_KEY), Opt("tester"));
  EXPECT_EQ(field(merged, URL_KEY), Opt(m_home + "/srv-tester"));
}

// The defaults file is read once per merge, whatever the number of keys it
// may fill: a file refused (here for its entity) costs one reading, and the
// merge goes on without it. Its refusal is one line saying why, said once
// however many merges read it (a start merges several times, each sign-in
// again) and said again only once the file changed.
TEST_F(MergeTest, TheDefaultsFileIsReadOncePerMergeAndItsRefusalSaidOnce) {
  writeConfig({{}});
  // No other source gives the URL, so finding it in each merge shows that a refused defaults file
  // does not stop the database from being read.
  m_db->setConfigValue("config", URL_KEY, "https://stored");
  // The entity's name goes into the file so that the error line can be matched to the version of
  // the file that was read.
  const auto refusedFile = [](const std::string& entity) {
    PxTest::writeWholeFile(QuovanDefaultCfg::defaultsFilePath(),
                           "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY " + entity +
                               " \"x\">]>\n<plist version=\"1.0\"><dict><key>profile</key><string>&" + entity +
                               ";</string></dict></plist>\n");
  };
  struct Merge {
    const char* what;
    // Runs before the log is captured, so errors logged by this step are not counted against the
    // merge under test.
    std::function<void()> before;
    const char* said;  // the entity named in the one error line; none when nothing is said
  };
  // The order is part of the test: each case builds on the file and on the refusals already
  // reported by the cases before it. The last one writes the same "q" text that was refused
  // earlier, yet expects the error again, because a good file was read in between.
  for (const Merge& merge : std::vector<Merge>{
           {"the first merge", [&] { refusedFile("p"); }, "p"},
           {"a second merge", [] {}, nullptr},
           {"a third merge", [] {}, nullptr},
           {"the file changed", [&] { refusedFile("q"); }, "q"},
           {"after the change", [] {}, nullptr},
           {"read whole, then refused again", [&] {
              writeDefaults({{"profile", "ok"}});
              Util::getAllSettings(false);
              refusedFile("q");
            }, "q"}}) {
    SCOPED_TRACE(merge.what);
    merge.before();
    LogCapture log("root");
    RecordList merged = Util::getAllSettings(false);
    EXPECT_EQ(field(merged, URL_KEY), Opt("https://stored"));
    // The refused file would have set the profile to "x", the entity's text. An empty value shows
    // that nothing was taken from it.
    EXPECT_EQ(field(merged, PROFILE_KEY), Opt(""));
    if (merge.said == nullptr) {
      EXPECT_EQ(0, log.count(Poco::Message::PRIO_ERROR)) << log.all();
      continue;
    }
    // Exactly one error: a reading for each key that defaults may fill could report the same
    // refusal several times.
    EXPECT_EQ(1, log.count(Poco::Message::PRIO_ERROR)) << log.all();
    EXPECT_THAT(log.all(), HasSubstr(std::string("declares the entity \"") + merge.said + "\"")) << log.all();
  }
}

TEST_F(MergeTest, UnsetUserStillMerges) {
  // A null value removes the variable instead of setting it to an empty string.
  ScopedEnv user("USER", nullptr);
  writeConfig({{}});
  writeDefaults({{"profile", "${USER}"}});
  RecordList merged;
  // The result is declared outside, because a variable declared within the macro would not outlive
  // it.
  ASSERT_NO_THROW(merged = Util::getAllSettings(false));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(field(merged, PROFILE_KEY), Opt(getCurrentUserName()));  // from the password database
}

// Saves through setSettings and reads back through the merge, so secrets must come out decrypted.
// The two bytes C3 A9 in the password are one UTF-8 character and must return unchanged.
TEST_F(MergeTest, StoredSecretsAndProxyRows) {
  writeConfig({{}});
  ASSERT_TRUE(Util::setSettings(m_db, RecordList{std::make_shared<Record>(Record{
                                          {URL_KEY, "https://s"},
                                          {PASSWORD_KEY, "pw \xC3\xA9"},
                                          {DEV_AUTH_CODE_KEY, "code"},
                                          {HTTP_PROXY_ENABLED, "0"},
                                          {HTTP_PROXY_HOST, "proxyhost"},
                                          {HTTP_PROXY_PASSWORD, "ppw"}})}));
  RecordList merged = Util::getAllSettings(false);
  EXPECT_EQ(field(merged, PASSWORD_KEY), Opt("pw \xC3\xA9"));
  EXPECT_EQ(field(merged, DEV_AUTH_CODE_KEY), Opt("code"));
  EXPECT_EQ(field(merged, HTTP_PROXY_ENABLED), Opt("0"));  // "0" is non-empty: proxy rows are read
  EXPECT_EQ(field(merged, HTTP_PROXY_HOST), Opt("proxyhost"));
  EXPECT_EQ(field(merged, HTTP_PROXY_PASSWORD), Opt("ppw"));

  // Proxy switched off by an empty row: all five proxy keys read empty.
  m_db->setConfigValue("config", HTTP_PROXY_ENABLED, "");
  // The host and password rows still hold what was saved; the empty switch alone makes the merge
  // hide them.
  merged = Util::getAllSettings(false);
  for (const std::string* key :
       {&HTTP_PROXY_ENABLED, &HTTP_PROXY_HOST, &HTTP_PROXY_PORT, &HTTP_PROXY_USER, &HTTP_PROXY_PASSWORD})
    EXPECT_EQ(field(merged, *key), Opt("")) << *key;

  // Secret without its seed: no password key, unless the file gives one.
  m_db->setConfigValue("config", "SS", "");
  merged = Util::getAllSettings(false);
  // The key is absent, not empty: the encrypted row is still there but cannot be read without the
  // seed in SS.
  EXPECT_EQ(field(merged, PASSWORD_KEY), none);
  writeConfig({{{PASSWORD_KEY, "from-file"}}});
  EXPECT_EQ(field(Util::getAllSettings(false), PASSWORD_KEY), Opt("from-file"));
}

// The passphrase rests encrypted in the row KK, with the seed in SS that the other stored secrets
// share. Every save changes that seed, so a passphrase the new record leaves out has to be carried
// over.
TEST_F(MergeTest, StoredKeyPassphraseIsEncryptedAndOutlivesSignInSaves) {
  writeConfig({{}});
  auto save = [this](Record r) { return Util::setSettings(m_db, RecordList{std::make_shared<Record>(std::move(r))}); };
  // The fallback text keeps a missing row apart from one that is stored empty.
  auto row = [this](const char* name) { return m_db->getConfigValue("config", name, "<missing>"); };
  // Reads the raw database file, so a plain copy left anywhere in it would be found, not just one
  // in a known row.
  auto fileBytes = [] {
    std::ifstream file(Util::getDBPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };

  ASSERT_TRUE(save({{URL_KEY, "https://s"}, {SSL_KEY_PASSPHRASE, "kp \xC3\xA9 secret"}}));
  EXPECT_EQ(Util::decryptAES(row("KK"), row("SS")), "kp \xC3\xA9 secret");
  EXPECT_EQ(fileBytes().find("kp \xC3\xA9 secret"), std::string::npos);
  EXPECT_EQ(field(Util::getAllSettings(false), SSL_KEY_PASSPHRASE), Opt("kp \xC3\xA9 secret"));

  // The sign-in window's record does not carry it: it stays, under the new seed.
  const std::string firstSeed = row("SS");
  // The record has no passphrase, so the save must read the old one with the old seed and encrypt
  // it again. Leaving KK untouched would make it unreadable once SS changes.
  ASSERT_TRUE(save({{URL_KEY, "https://s"}, {PASSWORD_KEY, "pw"}}));
  // Without a changed seed, the next check would also pass if KK had merely been left alone.
  EXPECT_NE(row("SS"), firstSeed);
  EXPECT_EQ(field(Util::getAllSettings(false), SSL_KEY_PASSPHRASE), Opt("kp \xC3\xA9 secret"));
  EXPECT_EQ(field(Util::getAllSettings(false), PASSWORD_KEY), Opt("pw"));

  // A stored one that no longer decrypts is dropped at the next save.
  m_db->setConfigValue("config", "KK", "bm90IGEgY2lwaGVyIHRleHQ=");
  ASSERT_TRUE(save({{URL_KEY, "https://s"}}));
  // The row stays in the table with an empty value; a deleted one would give "<missing>".
  EXPECT_EQ(row("KK"), "");
  EXPECT_EQ(field(Util::getAllSettings(false), SSL_KEY_PASSPHRASE), none);

  // An empty value clears it; the configuration file still wins.
  ASSERT_TRUE(save({{SSL_KEY_PASSPHRASE, "again"}}));
  // Leaving the key out keeps the stored passphrase, while giving it as "" removes it. Callers
  // must not mix up the two.
  ASSERT_TRUE(save({{SSL_KEY_PASSPHRASE, ""}}));
  EXPECT_EQ(row("KK"), "");
  writeConfig({{{SSL_KEY_PASSPHRASE, "from-file"}}});
  EXPECT_EQ(field(Util::getAllSettings(false), SSL_KEY_PASSPHRASE), Opt("from-file"));
}

TEST_F(MergeTest, OnlyFirstConfigElementIsMerged) {
  writeConfig({{{"a", "1"}}, {{"b", "2"}}});
  m_db->setConfigValue("config", URL_KEY, "stored");
  RecordList merged = Util::getAllSettings(false);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(field(merged, URL_KEY), Opt("stored"));
  // Compares the whole record, so a stored, default or computed key slipping into the second
  // element would fail here.
  EXPECT_EQ(*merged[1], (Record{{"b", "2"}}));
}

// The activity log shares the database with the settings, so a merge must neither clear it nor add
// to it.
TEST_F(MergeTest, MergeKeepsTheEnginesActivityLog) {
  writeConfig({{}});
  m_db->addActivityMessage("before merge", ACTIVITY_TYPE_DEFAULT);
  ASSERT_EQ(Util::getAllSettings(false).size(), 1u);
  std::map<int, std::string> acts;
  m_db->getActivities(acts);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_THAT(acts[1], HasSubstr("before merge"));
}

// A merge that cannot get its sources returns an empty list instead of throwing. Each case has its
// own scope, so its capture counts only its own errors.
TEST_F(MergeTest, FailingSourcesGiveEmptyListAndLog) {
  {
    LogCapture log("root");
    EXPECT_TRUE(Util::getAllSettings(false).empty());  // no config.xml: silent
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR), 0);
  }
  {
    // The text breaks off inside a closing tag, which makes the parser fail.
    PxTest::writeWholeFile(m_work + "/" + QUOVAN_CONFIG, "<settings><config><url>x</url></conf");
    LogCapture log("root");
    EXPECT_TRUE(Util::getAllSettings(false).empty());  // not well-formed
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR), 1);
  }
  // A valid settings file is back in place, so the failures below come from the database alone.
  writeConfig({{{URL_KEY, "x"}}});
  {
    // Lets go of the open database before its file is overwritten underneath it.
    m_db.reset();
    PxTest::writeWholeFile(Util::getDBPath(), std::string(8192, 'Z'));  // not a database
    LogCapture log("root");
    EXPECT_TRUE(Util::getAllSettings(false).empty());
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR), 1);
  }
  {
    PxTest::writeWholeFile(m_root + "/plainfile", "x");
    // No folder can be made below a plain file, so the database path cannot be created; the merge
    // has to turn that exception into an empty list and one error.
    ScopedEnv blocked("XDG_DATA_HOME", (m_root + "/plainfile").c_str());  // data folder impossible
    LogCapture log("root");
    EXPECT_TRUE(Util::getAllSettings(false).empty());
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR), 1);
  }
}

// The settings file is read only when it is a regular file of at most
// SETTINGS_FILE_LIMIT bytes: a pipe (which would hold the start until
// someone writes into it), a folder or a larger file is refused at once and
// said in words; a file of exactly the limit is read.
TEST_F(MergeTest, ASettingsFileThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
  const std::string path = m_work + "/" + QUOVAN_CONFIG;
  const std::string head = "<settings><config><url>x</url></config>";
  const std::string tail = "</settings>";
  // Builds a well-formed document of exactly `size` bytes: as many 4-byte elements as fit, then
  // spaces. Head and tail take 39 and 11 bytes, so for 60 the loop adds two elements (47 bytes),
  // and 2 spaces and the tail make 60. A size below 50 would make the unsigned subtraction wrap.
  const auto padded = [&](std::size_t size) {
    std::string text = head;
    while (text.size() + 4 + tail.size() <= size) text += "<p/>";
    return text + std::string(size - text.size() - tail.size(), ' ') + tail;
  };
  struct Row {
    std::string what;
    std::function<void()> make;
    std::string said;  // empty: read
  };
  const std::vector<Row> rows = {
      {"a pipe", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, "it is not a regular file"},
      {"a folder", [&] { Poco::File(path).createDirectories(); }, "it is not a regular file"},
      {"one byte over the limit", [&] { PxTest::writeWholeFile(path, padded(Util::SETTINGS_FILE_LIMIT + 1)); },
       "it holds more than 1048576 bytes"},
      {"at the limit", [&] { PxTest::writeWholeFile(path, padded(Util::SETTINGS_FILE_LIMIT)); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The cases put different kinds of things at one path, so the last one must go first. The
    // recursive form also removes the folder.
    if (Poco::File(path).exists()) Poco::File(path).remove(true);
    row.make();
    // A writer held open, so that a reader that waits on the pipe waits for
    // data, and the test can release it by closing.
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    LogCapture log("root");
    // The merge runs on its own thread, so this one can time it and still release it if it hangs.
    auto merged = std::async(std::launch::async, [] { return Util::getAllSettings(false); });
    const bool atOnce = merged.wait_for(PxTest::hangBound(std::chrono::seconds(10))) == std::future_status::ready;
    // Must come before get: closing the last writer gives a waiting reader its end of file.
    // Otherwise a hanging merge would block the test for good instead of failing it.
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(atOnce);
    const RecordList settings = merged.get();
    if (row.said.empty()) {
      // Stops here on an empty list, since the next line reads its first record.
      ASSERT_FALSE(settings.empty());
      EXPECT_EQ("x", settings[0]->at(URL_KEY));
      continue;
    }
    EXPECT_TRUE(settings.empty());
    EXPECT_THAT(log.all(), HasSubstr("The settings file config.xml is not read: " + row.said));
  }
}

TEST_F(MergeTest, DumpsMaskSecrets) {
  {
    LogCapture log("root");
    Util::printXmlData({});
    // An empty list still writes the closing line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string(35, '=')}));
  }
  // The profile is the counterexample: it must stay readable, so masking everything would fail
  // too.
  Record secrets{{"password", "s1"},    {"sha1password", "s2"}, {"devauthcode", "s3"},
                 {"httpproxypassword", "s4"}, {"remoteans", "s5"},  {"RMC_CLIENT_ID", "s6"},
                 {"profile", "joe"}};
  LogCapture log("root");
  Util::printXmlData({std::make_shared<Record>(secrets), std::make_shared<Record>()});
  // Keys come in the map's byte order, which puts RMC_CLIENT_ID before the lower-case names. Each
  // mask is nine asterisks, whatever the value's length, and a record without keys still gets its
  // heading.
  const std::vector<std::string> expected = {
      "==== RECORD 0 ====",          "RMC_CLIENT_ID : *********", "devauthcode : *********",
      "httpproxypassword : *********", "password : *********",     "profile : joe",
      "remoteans : *********",        "sha1password : *********",  "==== RECORD 1 ====",
      std::string(35, '=')};
  EXPECT_EQ(log.lines(), expected);

  // A verbose merge of stored secrets writes its dumps without them.
  writeConfig({{{"sha1password", "file-sha1"}}});
  Util::setSettings(m_db, RecordList{std::make_shared<Record>(Record{
                              {PASSWORD_KEY, "stored-pw"},
                              {DEV_AUTH_CODE_KEY, "stored-code"},
                              {SSL_KEY_PASSPHRASE, "stored-kp"}})});
  // Starts after the save, so the text below comes from the verbose merge alone.
  LogCapture merged("root");
  EXPECT_EQ(Util::getAllSettings(true).size(), 1u);
  const std::string text = merged.all();
  // Shows that the dumps were written at all; on an empty log the checks for absent secrets would
  // pass without proving anything.
  EXPECT_THAT(text, HasSubstr("AFTER DEFAULTS"));
  EXPECT_THAT(text, HasSubstr("password : *********"));
  EXPECT_THAT(text, HasSubstr("sslkeypassphrase : *********"));
  for (const char* secret : {"stored-pw", "stored-code", "stored-kp", "file-sha1"})
    EXPECT_THAT(text, Not(HasSubstr(secret)));
}

}  // namespace
