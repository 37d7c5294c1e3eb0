// Property lists and the administrator's defaults file.
#include "connector/DefaultCfg.h"
#include "connector/XmlParser.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempEnv.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Map = std::map<std::string, std::string>;

// Checks how property lists are flattened into a string map and how the defaults file built on
// them is found, read, refused and expanded. Bodies are wrapped here into a complete document and
// either go straight through the parser into a map or are written to a temporary config folder,
// where a new defaults object picks them up. The file has to be in place before that object is
// constructed, since later changes do not reach it. Refusals are judged by the empty lookup
// together with the captured log.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist SYSTEM \"http://127.0.0.1:9/plist.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n" +
         body + "\n</dict></plist>\n";
}

// The handler fills the map it was given while the parser runs, so the map is declared first and
// outlives it.
Map parsePlist(const std::string& text) {
  Map m;
  Quovan::PLISTHandler h(m);
  Quovan::parseXmlText(h, text);
  return m;
}

struct PlistCase {
  const char* what;
  std::string body;
  Map expected;
};

// GoogleTest finds this by argument type and prints the label instead of its own dump of the
// struct.
void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.what; }

// Two rules explain most rows. A key stays current until the next key replaces it, so a value that
// is no string does not use it up: after true, the array's "x" still goes to "a". And the first
// string stored for a key stays, even an empty one, so "y" and "later" are dropped. In the nested
// row "outer" gets nothing, because "inner" replaces it before a string comes.
const PlistCase kPlistCases[] = {
    {"plain key and string", "<key>url</key><string>https://h</string>", {{"url", "https://h"}}},
    {"non-string values store nothing",
     "<key>a</key><true/><key>b</key><false/><key>c</key><integer>3</integer><key>d</key><real>1.5</real>"
     "<key>e</key><date>2020-01-01T00:00:00Z</date><key>f</key><data>AAAA</data>"
     "<key>g</key><array><integer>1</integer></array>",
     {}},
    {"array of strings keeps the first", "<key>a</key><array><string>one</string><string>two</string></array>",
     {{"a", "one"}}},
    {"true then array without a new key", "<key>a</key><true/><array><string>x</string><string>y</string></array>",
     {{"a", "x"}}},
    {"first value for a repeated key wins",
     "<key>a</key><string>first</string><key>a</key><string>second</string>", {{"a", "first"}}},
    {"string before any key and after an empty key is dropped",
     "<string>lost</string><key></key><string>lost too</string><key>b</key><string>kept</string>",
     {{"b", "kept"}}},
    {"empty string is a value that later ones lose to",
     "<key>a</key><string></string><key>a</key><string>later</string>", {{"a", ""}}},
    {"nested dictionaries land in the same map",
     "<key>outer</key><dict><key>inner</key><string>v</string><key>deep</key>"
     "<dict><key>x</key><string>y</string></dict></dict><key>top</key><string>t</string>",
     {{"inner", "v"}, {"x", "y"}, {"top", "t"}}},
    {"outer white space trimmed, inner kept",
     "<key>\n\t my key \r\n</key><string>  a  b \t</string>", {{"my key", "a  b"}}},
    {"entities and CDATA form the value", "<key>k</key><string>a &amp; <![CDATA[<b>]]></string>",
     {{"k", "a & <b>"}}},
};

class PlistTable : public ::testing::TestWithParam<PlistCase> {};

TEST_P(PlistTable, Flattens) {
  const PlistCase& c = GetParam();
  EXPECT_EQ(parsePlist(plist(c.body)), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlistTable, ::testing::ValuesIn(kPlistCases));

// The first value wins over the parse's own start too: "a" is already in the map, so "new" is
// dropped, while "b" is added and "z" stays.
TEST(PlistHandler, AddsToTheCallersMapWithoutClearingIt) {
  Map m{{"a", "old"}, {"z", "keep"}};
  Quovan::PLISTHandler h(m);
  Quovan::parseXmlText(h, plist("<key>a</key><string>new</string><key>b</key><string>2</string>"));
  EXPECT_EQ(m, (Map{{"a", "old"}, {"b", "2"}, {"z", "keep"}}));
}

class Defaults : public ::testing::Test {
 protected:
  void writeDefaults(const std::string& text) {
    env.write("config/" + Quovan::DEFAULT_CFG_FILE_NAME, text);
  }
  PxTest::TempEnv env;
};

TEST_F(Defaults, FileLivesInTheConfigFolder) {
  EXPECT_EQ(Quovan::QuovanDefaultCfg::defaultsFilePath(), env.file("config/") + Quovan::DEFAULT_CFG_FILE_NAME);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(Quovan::QuovanDefaultCfg::defaultsFilePath(),
            env.file("home/.config/") + Quovan::DEFAULT_CFG_FILE_NAME);
}

TEST_F(Defaults, LookupsExpandUserAndHome) {
  env.set("USER", "alice");
  writeDefaults(plist("<key>mountpoint</key><string>${HOME}/cloud</string>"
                      "<key>profile</key><string>${USER}-${USER}</string>"
                      "<key>lower</key><string>${home}/${user}</string>"
                      "<key>url</key><string>https://h</string>"));
  Quovan::QuovanDefaultCfg cfg;
  EXPECT_EQ(cfg.getExpandedString("mountpoint"), env.home() + "/cloud");
  EXPECT_EQ(cfg.getExpandedString("profile"), "alice-alice");
  // The variable names are case-sensitive, so the lower-case forms stay as written.
  EXPECT_EQ(cfg.getExpandedString("lower"), "${home}/${user}");
  EXPECT_EQ(cfg.getString("mountpoint"), "${HOME}/cloud");
  EXPECT_EQ(cfg.getExpandedString("missing"), "");
  // Starts non-empty to show that keys are appended. They come in sorted order, not in the file's,
  // where mountpoint is first.
  std::vector<std::string> keys{"pre"};
  cfg.getAllKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"pre", "lower", "mountpoint", "profile", "url"}));
}

// The user name is put in first and the home folder second, each once. "${USER}" becomes
// "${HOME}", which becomes the home path without its trailing slash; the "${USER}" inside that
// path comes too late to be replaced.
TEST_F(Defaults, HomeBroughtInByTheUserNameIsExpandedButNotTheReverse) {
  env.set("USER", "${HOME}");
  env.set("HOME", env.home() + "/${USER}/");
  Quovan::QuovanDefaultCfg cfg;
  EXPECT_EQ(cfg.expandString("${USER}"), env.home() + "/${USER}");
}

TEST_F(Defaults, UnsetUserFallsBackToThePasswordDatabase) {
  env.set("USER", std::nullopt);
  struct passwd* pw = getpwuid(getuid());
  // A container may run under a uid without a passwd entry; there is then no name to compare with.
  if (pw == nullptr) GTEST_SKIP() << "no password database entry for this uid";
  Quovan::QuovanDefaultCfg cfg;
  EXPECT_EQ(cfg.expandString("u=${USER}"), std::string("u=") + pw->pw_name);
  EXPECT_EQ(Quovan::getCurrentUserName(), pw->pw_name);
}

TEST_F(Defaults, HomeHasNoTrailingSeparator) {
  env.set("HOME", env.home() + "/");
  EXPECT_EQ(Quovan::getCurrentHomePath(), env.home());
}

TEST_F(Defaults, MissingBrokenOrFolderFileGivesNoDefaults) {
  {
    Quovan::QuovanDefaultCfg cfg;  // no file at all
    EXPECT_EQ(cfg.getString("url"), "");
  }
  Poco::File(env.file("config/" + Quovan::DEFAULT_CFG_FILE_NAME)).createDirectories();  // a folder in its place
  {
    Quovan::QuovanDefaultCfg cfg;
    EXPECT_EQ(cfg.getString("url"), "");
  }
}

// Only a regular file of at most DEFAULT_CFG_FILE_LIMIT bytes is read: a pipe
// (which would hold the start until someone writes into it), a folder or a
// larger file gives no defaults at once; a file of exactly the limit is read.
// So is a file that declares an entity refused, before any is expanded (a
// few nested ones make gigabytes of a file of a kilobyte). Each refusal is
// one error line with its reason.
TEST_F(Defaults, AFileThatIsNoRegularFileOrTooLargeGivesNoDefaultsAtOnce) {
  const std::string path = env.file("config/" + Quovan::DEFAULT_CFG_FILE_NAME);
  // White space inside the document (the parser reports it as it goes).
  const auto padded = [](std::size_t size) {
    // The unpadded document is measured and the difference filled with newlines, which gives
    // exactly `size` bytes. A size below the unpadded length would wrap around in the unsigned
    // subtraction.
    const std::string pair = "<key>url</key><string>https://h</string>";
    return plist(pair + std::string(size - plist(pair).size(), '\n'));
  };
  // Each entity ten of the one before: the last is 10^9 characters.
  std::string laughs = "<!ENTITY e0 \"lol\">";
  // Each level refers ten times to the one below: e1 stands for 10 copies of e0, e2 for 100, and
  // so on up to e9.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&e" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // The url pair stands before the entity's use and needs no entity itself, so an empty url shows
  // that the whole file was refused, not just the value with the entity.
  const auto withEntities = [](const std::string& declarations, const std::string& use) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [" + declarations +
           "]>\n<plist version=\"1.0\"><dict><key>url</key><string>https://h</string>"
           "<key>profile</key><string>" + use + "</string></dict></plist>\n";
  };
  struct Row {
    const char* what;
    std::function<void()> make;
    const char* url;     // what the defaults give
    const char* reason;  // in the one error line; none when read
  };
  const std::vector<Row> rows = {
      {"a pipe", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, "", "not a regular file"},
      {"a folder", [&] { Poco::File(path).createDirectories(); }, "", "not a regular file"},
      {"one byte over the limit", [&] { PxTest::writeWholeFile(path, padded(Quovan::DEFAULT_CFG_FILE_LIMIT + 1)); },
       "", "more than"},
      {"at the limit", [&] { PxTest::writeWholeFile(path, padded(Quovan::DEFAULT_CFG_FILE_LIMIT)); }, "https://h",
       nullptr},
      {"an entity", [&] { PxTest::writeWholeFile(path, withEntities("<!ENTITY who \"bob\">", "&who;")); }, "",
       "declares the entity \"who\""},
      {"nested entities", [&] { PxTest::writeWholeFile(path, withEntities(laughs, "&e9;")); }, "",
       "declares the entity \"e0\""},
      {"an external entity",
       [&] { PxTest::writeWholeFile(path, withEntities("<!ENTITY ext SYSTEM \"/etc/hostname\">", "&ext;")); }, "",
       "declares the entity \"ext\""},
  };
  Poco::File(env.configHome()).createDirectories();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The recursive remove also takes away the folder of an earlier row; mkfifo would fail on a
    // path that exists.
    if (Poco::File(path).exists()) Poco::File(path).remove(true);
    row.make();
    // A writer held open, so that a reader that waits on the pipe waits for
    // data, and the test can release it by closing.
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    PxTest::LogCapture log;
    // Runs on a thread of its own so that the wait can be bounded; a deferred task would not start
    // until get().
    auto read = std::async(std::launch::async, [] { return Quovan::QuovanDefaultCfg().getString("url"); });
    const bool atOnce = read.wait_for(PxTest::hangBound(std::chrono::seconds(10))) == std::future_status::ready;
    // Closing comes before get(): a reader stuck on the pipe then sees its end and returns, where
    // get() would otherwise block for good. For the folder row the open for writing fails, hence
    // the check.
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(read.get(), row.url);
    if (row.reason == nullptr) {
      EXPECT_EQ(0, log.count(Poco::Message::PRIO_ERROR)) << log.all();
      continue;
    }
    // One line in total and one error line together mean that nothing else was logged beside the
    // refusal.
    ASSERT_EQ(1u, log.lines().size()) << log.all();
    EXPECT_EQ(1, log.count(Poco::Message::PRIO_ERROR));
    EXPECT_THAT(log.all(), ::testing::HasSubstr(path + " is not read: ")) << log.all();
    EXPECT_THAT(log.all(), ::testing::HasSubstr(row.reason)) << log.all();
  }
}

TEST_F(Defaults, TruncatedFileKeepsPairsBeforeTheCut) {
  const std::string full = plist("<key>url</key><string>https://h</string><key>profile</key><string>bob</string>");
  // Ends the document inside the value of "profile". The parse fails there, but the finished "url"
  // pair stays, and the half value "b" is not stored.
  writeDefaults(full.substr(0, full.find("<string>bob")) + "<string>b");
  Quovan::QuovanDefaultCfg cfg;
  EXPECT_EQ(cfg.getString("url"), "https://h");
  EXPECT_EQ(cfg.getString("profile"), "");
}

TEST_F(Defaults, EachObjectRereadsTheFile) {
  writeDefaults(plist("<key>url</key><string>one</string>"));
  Quovan::QuovanDefaultCfg first;
  writeDefaults(plist("<key>url</key><string>two</string>"));
  Quovan::QuovanDefaultCfg second;
  // The first object still answers "one" after the rewrite, so the file is read at construction
  // and not at lookup.
  EXPECT_EQ(first.getString("url"), "one");
  EXPECT_EQ(second.getString("url"), "two");
}

}  // namespace
