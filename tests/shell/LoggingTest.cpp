// The log file: its place and name, the banner, the level from the
// configuration file's first record, a log file that cannot be written or is
// not the user's alone, and entries that stay one line whatever the server
// sends.
#include "ShellEnv.h"

#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/Eventually.h"
#include "support/OwnNamespace.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Quovan::RecordList settingsWith(const std::map<std::string, std::string>& fields, bool withRecord = true) {
  Quovan::RecordList list;
  if (withRecord) list.push_back(std::make_shared<Quovan::Record>(fields.begin(), fields.end()));
  return list;
}

// One line per priority, through two named loggers (one used before the
// set-up too).
void logEveryLevel(const std::string& tag) {
  for (const char* name : {"pxwendrix", "quovancbfs"}) {
    Poco::Logger& l = Poco::Logger::get(name);
    l.trace(tag + " trace");
    l.debug(tag + " debug");
    l.information(tag + " information");
    l.error(tag + " error");
  }
}

TEST(LoggingTest, LevelTableFileNameAndBanner) {
  PxTest::TempEnv env;
  // A logger used before the set-up still ends up in the file.
  Poco::Logger::get("quovancbfs");
  struct Case {
    std::string product;
    bool hasKey;
    std::string level;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"Wendrix", false, "", {"trace", "debug", "information", "error"}, {}},
      {"Two Words", true, "trace", {"trace", "debug", "information"}, {}},
      {"Level Debug", true, "debug", {"debug", "information", "error"}, {"trace"}},
      {"Info", true, "information", {"information", "error"}, {"trace", "debug"}},
      {"Upper", true, "TRACE", {"information"}, {"trace", "debug"}},
      {"Blank", true, "trace ", {"information"}, {"trace", "debug"}},
      {"Empty", true, "", {"information"}, {"trace", "debug"}},
      {"Err", true, "error", {"information"}, {"trace", "debug"}},
  };
  const std::string folder = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix") + "data/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product + " / " + c.level);
    std::map<std::string, std::string> fields;
    if (c.hasKey) fields["loglevel"] = c.level;
    Quovan::Util::setupLogging(settingsWith(fields), c.product);
    std::string name;
    for (char ch : c.product)
      if (ch != ' ') name += ch;
    const std::string path = folder + name + ".log";
    EXPECT_EQ(path, Quovan::Util::getLogFilePath(c.product));
    logEveryLevel("tag-" + name);
    Poco::Logger::root().getChannel()->close();  // flush
    const std::string text = ShellTest::readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_NE(std::string::npos, text.find("*********** " + c.product + " LOG **********")) << text;
    EXPECT_NE(std::string::npos, text.find("Date :  20")) << text;
    for (const auto& lvl : c.present) {
      EXPECT_NE(std::string::npos, text.find("tag-" + name + " " + lvl)) << lvl << "\n" << text;
    }
    for (const auto& lvl : c.absent) EXPECT_EQ(std::string::npos, text.find("tag-" + name + " " + lvl)) << lvl;
  }
  // The folder is owner-only: it sits beside the settings database; so is
  // every log file.
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  ASSERT_EQ(0, ::stat(Quovan::Util::getLogFilePath("Wendrix").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST(LoggingTest, NoRecordMeansTraceAndLinesCarryThePattern) {
  PxTest::TempEnv env;
  Quovan::Util::setupLogging(settingsWith({}, false), "Wendrix");
  Poco::Logger::get("pxwendrix").trace("deep detail");
  Poco::Logger::root().getChannel()->close();
  const std::string text = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  // "HH:MM:SS:mmm [tid] [thread]:T: text"
  std::string::size_type at = text.find("]:T: deep detail");
  ASSERT_NE(std::string::npos, at) << text;
  std::string::size_type lineStart = text.rfind('\n', at) + 1;
  const std::string head = text.substr(lineStart, 13);
  EXPECT_EQ(':', head[2]);
  EXPECT_EQ(':', head[5]);
  EXPECT_EQ(':', head[8]);
  EXPECT_EQ(' ', head[12]);
}

// Read-only by its mode (root may write any file: as other users only) and
// on a read-only mount (refused to root too: in a child with a mount
// namespace of its own).
TEST(LoggingTest, ALogFileThatCannotBeWrittenLeavesNoLogOutput) {
  for (const bool readOnlyMount : {false, true}) {
    if (!readOnlyMount && ::geteuid() == 0) continue;
    SCOPED_TRACE(readOnlyMount ? "on a read-only mount" : "a file of mode 0444");
    PxTest::TempEnv env;
    const std::string path = Quovan::Util::getLogFilePath("Wendrix");
    Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
    { std::ofstream(path) << "old\n"; }
    // What went wrong ("" when the set-up said why there is no log).
    const auto setUpAndLog = [&] {
      const std::string problem = Quovan::Util::setupLogging(settingsWith({}), "Wendrix");
      Poco::Logger::get("pxwendrix").information("must not appear");
      return problem.find("going on without a log") == std::string::npos ? "the set-up said: " + problem
                                                                           : std::string();
    };
    if (readOnlyMount) {
      if (auto why = PxTest::ownNamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
      EXPECT_EQ("", PxTest::inChild([&] {
        if (auto why = PxTest::enterOwnMountNamespace(); !why.empty()) return why;
        if (auto why = PxTest::bindReadOnly(path.substr(0, path.rfind('/'))); !why.empty()) return why;
        return setUpAndLog();
      }));
    } else {
      ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
      EXPECT_EQ("", setUpAndLog());
    }
    EXPECT_EQ("old\n", ShellTest::readFile(path));
  }
}

// A symbolic link in the log file's place (to a file or to nowhere) is never
// followed: the set-up says why there is no log, and the file it points at is
// neither written nor created.
TEST(LoggingTest, ASymbolicLinkInPlaceOfTheLogIsNeverFollowed) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    PxTest::TempEnv env;
    const std::string path = Quovan::Util::getLogFilePath("Wendrix");
    Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
    const std::string target = env.root() + "/elsewhere.txt";
    if (!dangling) std::ofstream(target) << "theirs\n";
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));

    const std::string problem = Quovan::Util::setupLogging(settingsWith({}), "Wendrix");
    EXPECT_NE(std::string::npos, problem.find(path)) << problem;
    EXPECT_NE(std::string::npos, problem.find("symbolic link")) << problem;
    Poco::Logger::get("pxwendrix").information("must not appear");
    if (dangling)
      EXPECT_FALSE(Poco::File(target).exists());
    else
      EXPECT_EQ("theirs\n", ShellTest::readFile(target));
  }
}

// A pipe in place of the log (nothing reading it) is refused at once: the
// start never waits on it.
TEST(LoggingTest, APipeInPlaceOfTheLogIsRefusedWithoutWaiting) {
  PxTest::TempEnv env;
  const std::string path = Quovan::Util::getLogFilePath("Wendrix");
  Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  const std::string problem = Quovan::Util::setupLogging(settingsWith({}), "Wendrix");
  EXPECT_NE(std::string::npos, problem.find(path)) << problem;
  // Said as what stands there, not as the system's "No such device or address".
  EXPECT_NE(std::string::npos, problem.find("named pipe")) << problem;
}

// A link in place of one of the client's folders (the product's folder with
// everything in it, or its "data" folder) is refused before the first write:
// the log is not made or written wherever the link leads.
TEST(LoggingTest, AFolderOfTheClientReplacedByALinkGetsNoLog) {
  for (const char* linked : {"Pexoria/Wendrix", "Pexoria/Wendrix/data"}) {
    SCOPED_TRACE(linked);
    PxTest::TempEnv env;
    const std::string path = Quovan::Util::getLogFilePath("Wendrix");
    const std::string product = path.substr(0, path.rfind("/Pexoria/Wendrix/data/"));
    const std::string link = product + "/" + linked;
    const std::string target = env.root() + "/elsewhere";
    Poco::File(target + "/data").createDirectories();
    Poco::File(link.substr(0, link.rfind('/'))).createDirectories();
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

    const std::string problem = Quovan::Util::setupLogging(settingsWith({}), "Wendrix");
    EXPECT_NE(std::string::npos, problem.find("symbolic link")) << problem;
    Poco::Logger::get("pxwendrix").information("must not appear");
    EXPECT_FALSE(Poco::File(target + "/data/Wendrix.log").exists());
    EXPECT_FALSE(Poco::File(target + "/Wendrix.log").exists());
  }
}

// A hard link in the log's place would hand the log to whoever owns the other
// name, and a file another user owns is theirs: refused, the set-up says why,
// and the file is neither written nor changed.
TEST(LoggingTest, ALogFileNotTheUsersAloneIsRefused) {
  for (const bool hardLink : {true, false}) {
    SCOPED_TRACE(hardLink ? "hard link" : "another user's file");
    if (!hardLink && ::geteuid() != 0) continue;  // giving a file away needs root
    PxTest::TempEnv env;
    const std::string path = Quovan::Util::getLogFilePath("Wendrix");
    Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
    const std::string theirs = hardLink ? env.root() + "/theirs.log" : path;
    std::ofstream(theirs) << "theirs\n";
    ASSERT_EQ(0, ::chmod(theirs.c_str(), 0644));
    if (hardLink)
      ASSERT_EQ(0, ::link(theirs.c_str(), path.c_str()));
    else
      ASSERT_EQ(0, ::chown(theirs.c_str(), 65534, 65534));

    const std::string problem = Quovan::Util::setupLogging(settingsWith({}), "Wendrix");
    EXPECT_NE(std::string::npos, problem.find(path)) << problem;
    EXPECT_NE(std::string::npos, problem.find(hardLink ? "hard link" : "belongs to another user")) << problem;
    Poco::Logger::get("pxwendrix").information("must not appear");
    EXPECT_EQ("theirs\n", ShellTest::readFile(theirs));
    struct stat st {};
    ASSERT_EQ(0, ::stat(theirs.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
  }
}

// A folder name the server sends with a line feed cannot start an entry of
// its own: the entry that names it stays one line, the line feed escaped.
TEST(LoggingTest, AListingNameWithALineFeedIsLoggedAsOneLine) {
  PxTest::TempEnv env;
  ASSERT_EQ("", Quovan::Util::setupLogging(settingsWith({}), "Wendrix"));
  PxTest::TestServer server;
  server.addProfile("alice", "pw");
  const std::string forged = "21:00:00:000 [0] []:E: initSSL : FORGED LINE";
  server.makeFolder("/alice/x\n" + forged);

  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = server.url();
  (*record)[Quovan::PROFILE_KEY] = "alice";
  (*record)[Quovan::PASSWORD_KEY] = "pw";
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::QuovanConnector connector(Quovan::RecordList{record}, true, "Wendrix");
  ASSERT_TRUE(connector.Authenticate(true));
  Quovan::RecordList entries, meta;
  std::string error;
  ASSERT_TRUE(connector.getFileList("/alice", entries, meta, error)) << error;
  std::string name;  // as the server sent it
  for (const auto& entry : entries)
    if (entry && (*entry)["name"].find("FORGED") != std::string::npos) name = (*entry)["name"];
  ASSERT_EQ("x\n" + forged, name);
  ASSERT_TRUE(connector.getFileList("/alice/" + name, entries, meta, error)) << error;
  Poco::Logger::root().getChannel()->close();  // flush

  const std::string text = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  EXPECT_EQ(std::string::npos, text.find("\n" + forged)) << text;
  EXPECT_NE(std::string::npos, text.find("getFileList : [/alice/x\\n" + forged + "]")) << text;
}

TEST(LoggingTest, WideTextHasOneCharacterPerCodePoint) {
  EXPECT_EQ(std::wstring(), Quovan::Util::toUTF16String(""));
  EXPECT_EQ(std::wstring(L"\u00e9"), Quovan::Util::toUTF16String("\xC3\xA9"));
  EXPECT_EQ(std::wstring(L"W\U0001F600"), Quovan::Util::toUTF16String("W\xF0\x9F\x98\x80"));
}

}  // namespace

// A reply that repeats one line or floods the log (an endless listing) is
// summed up: the history written before it stays in the file, the repeats
// are one counted line, and the lines left out are counted.
TEST(LoggingTest, AFloodOfLinesIsSummedUpAndTheHistoryStays) {
  PxTest::TempEnv env;
  Quovan::Util::setupLogging(settingsWith({}, false), "Wendrix");
  const std::string path = Quovan::Util::getLogFilePath("Wendrix");
  Poco::Logger& log = Poco::Logger::get("pxwendrix");
  log.information("history before the flood");
  for (int i = 0; i < 20000; ++i) log.information("getFileList /anna holds [a] and [a]");
  log.information("after the repeats");
  const std::string padding(200, 'n');
  for (int i = 0; i < 50000; ++i) log.trace("getFileList : " + std::to_string(i) + padding);
  // The count of what was left out goes out once the log takes lines again.
  ASSERT_TRUE(PxTest::eventually([&] {
    log.information("after the flood");
    return ShellTest::readFile(path).find("log lines left out") != std::string::npos;
  }));
  Poco::Logger::root().getChannel()->close();
  const std::string text = ShellTest::readFile(path);
  EXPECT_NE(std::string::npos, text.find("history before the flood"));
  EXPECT_NE(std::string::npos, text.find("The line before repeated 19999 more times"));
  std::size_t repeats = 0;
  for (auto at = text.find("holds [a] and [a]"); at != std::string::npos; at = text.find("holds [a] and [a]", at + 1))
    ++repeats;
  EXPECT_EQ(2u, repeats) << "the line once, and once in its count";
  EXPECT_LT(text.size(), 1024u * 1024u);
  EXPECT_FALSE(Poco::File(path + ".0").exists()) << "the log rotated";
}
