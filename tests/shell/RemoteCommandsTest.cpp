// Remote-management commands carried out by the shell against the test
// server, and the update prompt. Boxes, opening and the end of the process
// are recorded instead of shown or done.
#include "ShellEnv.h"

#include "client/model/CachePath.h"
#include "client/engine/Engine.h"
#include "client/volume/Volume.h"
#include "client/model/PxPath.h"
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/LogCapture.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <functional>

#include <Poco/File.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace {

class RemoteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_work = m_env.enterFolder("work");
    ShellTest::writeRecords(m_work + "/config.xml", {{}});
    Quovan::Util::setupLogging({}, "Wendrix");  // the log that "send logs" uploads
    m_engine = std::make_unique<Pexoria>();
    m_volume = &PxVolume::Volume::attach(*m_engine);
    m_server.addProfile("anna", "pw");
    auto record = std::make_shared<Quovan::Record>();
    (*record)[Quovan::URL_KEY] = m_server.url();
    (*record)[Quovan::PROFILE_KEY] = "anna";
    (*record)[Quovan::PASSWORD_KEY] = "pw";
    (*record)[Quovan::LOGINMODE_KEY] = "0";
    Quovan::RecordList list{record};
    m_engine->setServerSettings(list);
    std::string message;
    ASSERT_TRUE(m_engine->setupServerConnections(message)) << message;
    m_app.m_engine = m_engine.get();
    m_app.loadCustomData();
    m_title = "Wendrix";  // the server's address goes on the message's last line
  }

  // Runs the commands; true when the process would have ended (status 0).
  bool run() {
    try {
      m_app.processRmcCommands();
    } catch (const ShellTest::ProcessExit& e) {
      EXPECT_EQ(0, e.status);
      return true;
    }
    return false;
  }

  std::string cacheFile() {
    const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
    Poco::File(root + "host").createDirectories();
    std::ofstream(root + "host/cached.txt") << "x";
    return root + "host/cached.txt";
  }

  PxTest::TempEnv m_env;
  std::string m_work;
  PxTest::TestServer m_server;
  std::unique_ptr<Pexoria> m_engine;
  PxVolume::Volume* m_volume = nullptr;
  Quovan::MyApp m_app;
  ShellTest::Recorders m_rec;
  std::string m_title;
};

TEST_F(RemoteCommandsTest, NoCommandsDoNothing) {
  EXPECT_FALSE(run());
  EXPECT_TRUE(m_rec.boxes.empty());
}

TEST_F(RemoteCommandsTest, MessagesInListOrderAndUnknownIdsSkipped) {
  m_server.queueRmc("10000", "first <b>as sent</b>");
  m_server.queueRmc("10008");
  m_server.queueRmc(" 10000", "blank before");
  m_server.queueRmc("10000 ", "blank after");
  m_server.queueRmc("99999", "unknown");
  m_server.queueRmc("10000", "second");
  EXPECT_FALSE(run());
  ASSERT_EQ(2u, m_rec.boxes.size());
  EXPECT_EQ("first <b>as sent</b>\n\n" + m_server.url(), m_rec.boxes[0].message);
  EXPECT_EQ("second\n\n" + m_server.url(), m_rec.boxes[1].message);
  for (const auto& b : m_rec.boxes) {
    EXPECT_EQ(m_title, b.caption);
    EXPECT_EQ(wxOK | wxICON_INFORMATION, b.style);
  }
  EXPECT_TRUE(m_server.rmcQueue().empty()) << "acknowledged";
}

// An administrator's message of 300 KB reaches its box whole (the box that
// shows it scrolls: DialogsTest.ALongMessageScrollsInABoxThatFitsTheScreen).
TEST_F(RemoteCommandsTest, ALongMessageReachesItsBoxWhole) {
  std::string text;
  for (int line = 0; text.size() < 300 * 1024; ++line)
    text += "Line " + std::to_string(line) + " of the administrator's long notice, every word kept.\n";
  text += "The last line.";
  m_server.queueRmc("10000", text);
  EXPECT_FALSE(run());
  ASSERT_EQ(1u, m_rec.boxes.size());
  EXPECT_EQ(text + "\n\n" + m_server.url(), m_rec.boxes[0].message);
}

TEST_F(RemoteCommandsTest, SendLogsThenWipeEndsTheProcessBeforeTheMessage) {
  const std::string cached = cacheFile();
  m_server.queueRmc("10012", "", "/anna");
  m_server.queueRmc("10001");
  m_server.queueRmc("10000", "never shown");
  EXPECT_TRUE(run());
  ASSERT_EQ(1u, m_rec.boxes.size());
  EXPECT_EQ("Admin has blocked and issued remote wipe on this client. Removing cached data and exiting.\n\n" +
                m_server.url(),
            m_rec.boxes[0].message);
  EXPECT_EQ(m_title, m_rec.boxes[0].caption);
  EXPECT_FALSE(Poco::File(cached).exists()) << "the cache is wiped on the way out";
  // The log went up to the named folder.
  bool uploaded = false;
  for (const auto& r : m_server.requests("/upload")) uploaded |= r.queryValue("path") == "/anna";
  EXPECT_TRUE(uploaded);
}

// Sending the log reads only the log itself, as it is written: with a
// symbolic or a hard link to another file of the user's (a private key), or
// another file while the log is written elsewhere, at the log's name,
// nothing reaches the server and the reason is logged; a
// regular log goes up with its own lines.
TEST_F(RemoteCommandsTest, SendLogsSendsTheLogItselfOrNothing) {
  const std::string logPath = Quovan::Util::getLogFilePath("Wendrix");
  const std::string key = m_env.root() + "/id_secret";
  std::ofstream(key) << "-----BEGIN PRIVATE KEY----- XYZZY-KEY\n";
  const std::string own = m_env.root() + "/own.log";
  ASSERT_EQ(0, ::rename(logPath.c_str(), own.c_str()));  // the log as written so far
  struct Case {
    std::string name;
    std::function<void()> place;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&] { ASSERT_EQ(0, ::symlink(key.c_str(), logPath.c_str())); }, false},
      {"hard link", [&] { ASSERT_EQ(0, ::link(key.c_str(), logPath.c_str())); }, false},
      // The log moved away (still written there) and another file of the
      // user's put at its name.
      {"another file", [&] { std::ofstream(logPath) << "XYZZY-KEY\n"; }, false},
      {"regular log", [&] { ASSERT_EQ(0, ::rename(own.c_str(), logPath.c_str())); }, true},
  };
  const std::string folder = m_server.localPath("/anna");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(logPath.c_str());
    c.place();
    m_server.clearRequests();
    PxTest::LogCapture log("pxwendrix");
    m_server.queueRmc("10012", "", "/anna");
    EXPECT_FALSE(run());

    std::vector<std::string> uploaded;
    Poco::File(folder).list(uploaded);
    for (const std::string& name : uploaded)
      EXPECT_EQ(std::string::npos, ShellTest::readFile(folder + "/" + name).find("XYZZY-KEY")) << name;
    if (!c.sent) {
      EXPECT_TRUE(uploaded.empty());
      EXPECT_TRUE(m_server.requests("/upload").empty());
      EXPECT_TRUE(log.contains("sendLogs The log is not sent: " + logPath)) << log.all();
      continue;
    }
    ASSERT_EQ(1u, uploaded.size());
    EXPECT_EQ(0u, uploaded[0].find("Wendrix_")) << uploaded[0];
    EXPECT_NE(std::string::npos, ShellTest::readFile(folder + "/" + uploaded[0]).find("*********** Wendrix LOG"));
  }
  // The key itself is left as it was, and no copy of anything stays behind.
  EXPECT_EQ("-----BEGIN PRIVATE KEY----- XYZZY-KEY\n", ShellTest::readFile(key));
  std::vector<std::string> data;
  Poco::File(logPath.substr(0, logPath.rfind('/'))).list(data);
  for (const std::string& name : data) EXPECT_EQ(std::string::npos, name.find("Wendrix_")) << name;
}

TEST_F(RemoteCommandsTest, BlockShowsItsNoticeAndEnds) {
  m_server.queueRmc("10002");
  m_server.queueRmc("10000", "never shown");
  EXPECT_TRUE(run());
  ASSERT_EQ(1u, m_rec.boxes.size());
  EXPECT_EQ("Admin has blocked client. Exiting.\n\n" + m_server.url(), m_rec.boxes[0].message);
}

// A command that cannot be read (a byte that is not UTF-8 in any field) is
// skipped, logged and acknowledged by its id; the commands behind it run,
// a block among them. One whose id cannot be read is skipped too and stays
// queued (it cannot be named in an acknowledgement).
TEST_F(RemoteCommandsTest, ACommandThatCannotBeReadIsSkippedAndTheBlockBehindItRuns) {
  const std::string skipped = m_server.queueRmc("10000", "caf\xE9");
  m_server.queueRmc("10013", "", "<cfg><wendrixcfg><drivemutemessages>1\xFF</drivemutemessages></wendrixcfg></cfg>");
  m_server.queueRmc("10000", "unnamed", "", {{"rid", "r\xFF"}});
  m_server.queueRmc("10000", "shown");
  m_server.queueRmc("10002");
  PxTest::LogCapture root("root");
  EXPECT_TRUE(run());
  ASSERT_EQ(2u, m_rec.boxes.size());
  EXPECT_EQ("shown\n\n" + m_server.url(), m_rec.boxes[0].message);
  EXPECT_EQ("Admin has blocked client. Exiting.\n\n" + m_server.url(), m_rec.boxes[1].message);
  EXPECT_FALSE(m_engine->getMuteMessages());
  EXPECT_TRUE(root.contains("getRmcCommands : Command rid " + skipped + " (10000) cannot be read (message: ")) << root.all();
  EXPECT_TRUE(root.contains("getRmcCommands : Command without a readable rid (10000) cannot be read (rid: "))
      << root.all();
  const auto left = m_server.rmcQueue();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ("r\xFF", left[0].at("rid"));
}

// Pushed configuration with one value that cannot be read (a reference to a
// control character) applies every other value, and says what it left out.
TEST_F(RemoteCommandsTest, PushedConfigurationAppliesEveryValueItCanRead) {
  m_server.queueRmc("10013", "",
                    "<cfg><wendrixcfg><checkupdates>&#x7;</checkupdates><drivemutemessages>1</drivemutemessages>"
                    "<drivelockonupdate>&#1;</drivelockonupdate></wendrixcfg></cfg>");
  PxTest::LogCapture root("root");
  EXPECT_FALSE(m_engine->getMuteMessages());
  EXPECT_FALSE(run());
  EXPECT_TRUE(m_engine->getMuteMessages());
  EXPECT_TRUE(root.contains("parseXml : 2 fields cannot be read")) << root.all();
  EXPECT_FALSE(root.contains("Setting checkupdates")) << root.all();
}

// The block ends the client, not the user's work: an unsent change is sent,
// or, when the server refuses it, kept in the recovery folder and the user is
// told where. Only the wipe command discards.
TEST_F(RemoteCommandsTest, BlockKeepsUnsentChanges) {
  const std::string copy = Quovan::Util::getFileCachePath(m_server.url(), "/anna/a.txt");
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "uploads refused" : "uploads accepted");
    m_rec.boxes.clear();
    m_rec.opened.clear();
    m_server.putFile("/anna/a.txt", "server version");
    Poco::File(copy.substr(0, copy.rfind('/'))).createDirectories();
    std::ofstream(copy) << "unsent change";
    // The change was made on the server's present version.
    struct stat st;
    ASSERT_EQ(0, ::stat(m_server.localPath("/anna/a.txt").c_str(), &st));
    ASSERT_TRUE(m_volume->journal().add(UnsentEntry{m_engine->getURL(), m_engine->getProfile(), "/anna/a.txt", copy,
                                                    "/My Files/a.txt", static_cast<int64_t>(st.st_size),
                                                    static_cast<int64_t>(st.st_mtim.tv_sec)}));
    if (refused) m_server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
    m_server.queueRmc("10002");
    EXPECT_TRUE(run());
    m_server.clearFaults();

    EXPECT_TRUE(m_volume->journal().empty());
    EXPECT_FALSE(Poco::File(copy).exists());
    ASSERT_FALSE(m_rec.boxes.empty());
    EXPECT_EQ(0u, m_rec.boxes[0].message.find("Admin has blocked client. Exiting.")) << m_rec.boxes[0].message;
    if (!refused) {
      EXPECT_EQ("unsent change", m_server.readFile("/anna/a.txt"));
      EXPECT_EQ(1u, m_rec.boxes.size());
      continue;
    }
    EXPECT_EQ("server version", m_server.readFile("/anna/a.txt"));
    const std::string kept = m_engine->lastRecoveredFolder();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ("unsent change", ShellTest::readFile(kept + "/anna/a.txt"));
    ASSERT_EQ(2u, m_rec.boxes.size());
    EXPECT_EQ("Changes that could not be uploaded were kept in " + kept, m_rec.boxes[1].message);
    EXPECT_EQ((std::vector<std::string>{kept}), m_rec.opened);
  }
}

// The wipe discards unsent changes by the administrator's order, and says
// which: a notice after the wipe names them (ten by name, then how many
// more), as the activity log does; the log names each one.
TEST_F(RemoteCommandsTest, WipeNamesTheUnsentChangesItDiscarded) {
  struct Case {
    size_t changes;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {1, "The remote wipe discarded your unsent change of /My Files/f0.txt"},
      {3, "The remote wipe discarded your unsent changes of 3 files: /My Files/f0.txt, /My Files/f1.txt, "
          "/My Files/f2.txt"},
      {12, "The remote wipe discarded your unsent changes of 12 files (the log names each), among them: "
           "/My Files/f0.txt, /My Files/f1.txt, /My Files/f10.txt, /My Files/f11.txt, /My Files/f2.txt, "
           "/My Files/f3.txt, /My Files/f4.txt, /My Files/f5.txt, /My Files/f6.txt, /My Files/f7.txt and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    m_rec.boxes.clear();
    for (size_t i = 0; i < c.changes; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      const std::string copy = Quovan::Util::getFileCachePath(m_server.url(), "/anna/" + name);
      Poco::File(copy.substr(0, copy.rfind('/'))).createDirectories();
      std::ofstream(copy) << "unsent change " << i;
      ASSERT_TRUE(m_volume->journal().add(
          UnsentEntry{m_engine->getURL(), m_engine->getProfile(), "/anna/" + name, copy, "/My Files/" + name}));
    }
    PxTest::LogCapture log("pxwendrix");
    m_server.queueRmc("10001");
    EXPECT_TRUE(run());
    EXPECT_TRUE(m_volume->journal().empty());
    ASSERT_EQ(2u, m_rec.boxes.size());
    EXPECT_EQ(0u, m_rec.boxes[0].message.find("Admin has blocked and issued remote wipe on this client."));
    EXPECT_EQ(c.notice, m_rec.boxes[1].message);
    EXPECT_EQ(wxOK | wxICON_WARNING, m_rec.boxes[1].style);
    for (size_t i = 0; i < c.changes; ++i)
      EXPECT_TRUE(log.contains("discarding the unsent change of /anna/f" + std::to_string(i) + ".txt")) << i;
    std::map<int, std::string> activity;
    m_engine->getActivityMessages(activity);
    ASSERT_FALSE(activity.empty());
    EXPECT_NE(std::string::npos, activity.rbegin()->second.find(c.notice)) << activity.rbegin()->second;
  }
}

// The block's clear and the wipe that find the cache not theirs to empty
// (a link in its place, another user's folder) say so; nothing is told done
// that was not, and what the link leads to is left alone.
TEST_F(RemoteCommandsTest, ARefusedClearIsToldAsRefused) {
  const std::string cache = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  const std::string root = cache.substr(0, cache.size() - 1);
  const std::string theirs = m_env.root() + "/theirs";
  struct Case {
    std::string command, place, told;
  };
  const std::vector<Case> cases = {
      {"10002", "link", "The cached data was not cleared: a symbolic link stands in place of the folder " + root},
      {"10001", "link", "The cached data was not removed: a symbolic link stands in place of the folder " + root},
      {"10002", "other user", "The cached data was not cleared: the folder " + root + " belongs to another user"},
      {"10001", "other user", "The cached data was not removed: the folder " + root + " belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.place);
    if (c.place == "other user" && ::geteuid() != 0) continue;  // giving a folder away needs root
    m_rec.boxes.clear();
    Poco::File(theirs).createDirectories();
    ASSERT_EQ(0, ::chmod(theirs.c_str(), 0755));
    std::ofstream(theirs + "/kept.txt") << "theirs";
    if (Poco::File(root).exists()) Poco::File(root).remove(true);
    if (c.place == "link") {
      ASSERT_EQ(0, ::symlink(theirs.c_str(), root.c_str()));
    } else {
      Poco::File(root).createDirectories();
      std::ofstream(root + "/kept.txt") << "theirs";
      ASSERT_EQ(0, ::chown(root.c_str(), 65534, 65534));
    }
    m_server.queueRmc(c.command);
    EXPECT_TRUE(run());
    ASSERT_EQ(2u, m_rec.boxes.size());
    EXPECT_EQ(0u, m_rec.boxes[1].message.find(c.told)) << m_rec.boxes[1].message;
    EXPECT_EQ(wxOK | wxICON_ERROR, m_rec.boxes[1].style);
    const std::string left = c.place == "link" ? theirs : root;
    EXPECT_EQ("theirs", ShellTest::readFile(left + "/kept.txt"));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(c.place == "link" ? theirs.c_str() : root.c_str(), &st));
    if (c.place == "link") {
      EXPECT_EQ(0755u, st.st_mode & 0777u);
    }
    ::unlink(root.c_str());
  }
}

TEST_F(RemoteCommandsTest, PushedConfigurationIsApplied) {
  m_server.queueRmc("10013", "", "<cfg><wendrixcfg><drivemutemessages>1</drivemutemessages></wendrixcfg></cfg>");
  PxTest::LogCapture log("pxwendrix");
  EXPECT_FALSE(m_engine->getMuteMessages());
  EXPECT_FALSE(run());
  EXPECT_TRUE(m_engine->getMuteMessages());
  EXPECT_TRUE(log.contains("processRmcCommands :  Received Config Data from Server ")) << log.all();
  EXPECT_TRUE(log.contains(std::string(47, '-')));
}

// The log can be sent to the server: pushed values named like secrets are
// masked in every line that shows the configuration.
TEST_F(RemoteCommandsTest, PushedConfigurationIsLoggedWithSecretsMasked) {
  m_server.queueRmc("10013", "",
                    "<cfg><wendrixcfg><httpproxypassword>XYZZY-1</httpproxypassword>"
                    "<ServerPassword>XYZZY-2</ServerPassword><apitoken>XYZZY-3</apitoken>"
                    "<drivemutemessages>1</drivemutemessages></wendrixcfg></cfg>");
  PxTest::LogCapture root("root");
  EXPECT_FALSE(run());
  EXPECT_TRUE(m_engine->getMuteMessages());
  EXPECT_TRUE(root.contains("drivemutemessages")) << root.all();
  EXPECT_TRUE(root.contains("apitoken : *********")) << root.all();
  EXPECT_FALSE(root.contains("XYZZY")) << root.all();
}

// A pushed value with a line feed stays inside its own entry of the log
// file: the dump of the configuration writes it escaped, so it can never
// pass for an entry of the client's.
TEST_F(RemoteCommandsTest, PushedValueWithALineFeedIsOneLogLine) {
  const std::string forged = "12:00:00:000 [1] [main]:I: FORGED-ENTRY";
  m_server.queueRmc("10013", "",
                    "<cfg><wendrixcfg><drivemutemessages>1</drivemutemessages><note>first\n" + forged +
                        "&#13;&#10;" + forged + "</note></wendrixcfg></cfg>");
  EXPECT_FALSE(run());
  ASSERT_TRUE(m_engine->getMuteMessages());
  const std::string text = ShellTest::readFile(Quovan::Util::getLogFilePath("Wendrix"));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Every line that shows the value is an entry about the note, whole.
  bool dumped = false;
  for (const std::string& line : lines) {
    if (line.find("FORGED-ENTRY") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, line.find("note")) << line;
    dumped = dumped || line.find("note : first\\n" + forged + "\\r\\n" + forged) != std::string::npos;
  }
  EXPECT_TRUE(dumped) << text;
}

TEST_F(RemoteCommandsTest, MalformedOrForeignConfigurationChangesNothing) {
  m_server.queueRmc("10013", "", "<cfg><wendrixcfg><drivemutemessages>1</drivemutemessages>");
  m_server.queueRmc("10013", "", "<cfg><other><drivemutemessages>1</drivemutemessages></other></cfg>");
  PxTest::LogCapture root("root");
  EXPECT_FALSE(run());
  EXPECT_FALSE(m_engine->getMuteMessages());
  EXPECT_EQ(1, root.count(Poco::Message::PRIO_ERROR)) << root.all();
  EXPECT_TRUE(Quovan::Util::parseXml("not xml", "wendrixcfg").empty());
  auto records = Quovan::Util::parseXml("<a><wendrixcfg><k>v</k></wendrixcfg><wendrixcfg/></a>", "wendrixcfg");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("v", records[0]->at("k"));
}

// A cut payload is told as unread: its parse error and the command's
// failure are logged, nothing is applied, and nothing is logged as processed.
TEST_F(RemoteCommandsTest, ACutConfigurationIsToldUnreadAndNotProcessed) {
  m_server.queueRmc("10013", "", "<cfg><wendrixcfg><drivemutemessages>1</drivemutemessages><checkupd");
  PxTest::LogCapture root("root");
  PxTest::LogCapture shell("pxwendrix");
  EXPECT_FALSE(run());
  EXPECT_FALSE(m_engine->getMuteMessages());
  EXPECT_EQ(1, root.count(Poco::Message::PRIO_ERROR)) << root.all();
  EXPECT_FALSE(root.contains("Processed config from server")) << root.all();
  EXPECT_FALSE(shell.contains("Received Config Data")) << shell.all();
  EXPECT_TRUE(shell.contains("The configuration from the server could not be read; nothing of it is applied"))
      << shell.all();
}

TEST_F(RemoteCommandsTest, UpdatePrompt) {
  const std::string newer =
      "<versions><info><version>99.0.0.1</version><osxurl>https://downloads.example/wendrix.pkg</osxurl></info>"
      "</versions>";
  const std::string same = "<versions><info><version>17.3.0.37689</version><osxurl>https://x/y</osxurl></info></versions>";
  m_app.m_updateUrl = m_server.url() + "/update.xml";
  gAppName = L"Wendrix";

  // Newer, answered No: nothing more happens.
  m_server.injectFault("/update.xml", PxTest::ServerFault::reply(200, newer, "text/xml").times(1));
  m_rec.answers = {wxNO};
  EXPECT_TRUE(m_app.checkForUpdates(true));
  ASSERT_EQ(1u, m_rec.boxes.size());
  EXPECT_EQ("Wendrix", m_rec.boxes[0].caption);
  EXPECT_EQ(wxYES_NO | wxICON_QUESTION, m_rec.boxes[0].style);
  EXPECT_TRUE(m_rec.opened.empty());

  // Same version: told only when asked.
  m_server.injectFault("/update.xml", PxTest::ServerFault::reply(200, same, "text/xml").times(2));
  m_rec.boxes.clear();
  EXPECT_TRUE(m_app.checkForUpdates(false));
  EXPECT_TRUE(m_rec.boxes.empty());
  EXPECT_TRUE(m_app.checkForUpdates(true));
  ASSERT_EQ(1u, m_rec.boxes.size());
  EXPECT_EQ("No Updates Available", m_rec.boxes[0].caption);
  EXPECT_EQ("You are already running the latest version", m_rec.boxes[0].message);

  // No answer (a failing or unreachable update host, a description without a
  // version) is not "up to date": the box says the check failed and why; the
  // automatic check shows nothing.
  // In German the reason is German too (nothing in front of it keeps the
  // catalogue from finding it); the network's own words only in brackets.
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string german;
  } failures[] = {
      {"status 500", [&] { m_server.injectFault("/update.xml", PxTest::ServerFault::httpStatus(500).times(2)); },
       "der Server hat mit dem HTTP-Status 500 geantwortet"},
      {"no version",
       [&] {
         m_server.injectFault("/update.xml", PxTest::ServerFault::reply(200, "<versions/>", "text/xml").times(2));
       },
       "die Beschreibung der Aktualisierung nennt keine Version"},
      {"unreachable", [&] { m_app.m_updateUrl = "http://127.0.0.1:1/update.xml"; },
       "Der Server hat die Verbindung abgelehnt ("},
  };
  if (gs_pomanager.getTranslationLanguageList().empty())
    gs_pomanager.addMasterPoVfs(std::string(PX_BINARY_DIR) + "/client/translationsdc.zip", "core");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    m_rec.boxes.clear();
    f.fault();
    EXPECT_TRUE(m_app.checkForUpdates(true));
    ASSERT_EQ(1u, m_rec.boxes.size());
    EXPECT_EQ("Check for Updates", m_rec.boxes[0].caption);
    EXPECT_EQ(0u, m_rec.boxes[0].message.find("Could not check for updates: ")) << m_rec.boxes[0].message;
    EXPECT_GT(m_rec.boxes[0].message.size(), std::string("Could not check for updates: ").size());
    gs_pomanager.setLanguage("german");
    EXPECT_TRUE(m_app.checkForUpdates(true));
    gs_pomanager.setLanguage("english");
    ASSERT_EQ(2u, m_rec.boxes.size());
    EXPECT_EQ(0u, m_rec.boxes[1].message.find("Die Suche nach Aktualisierungen ist fehlgeschlagen: " + f.german))
        << m_rec.boxes[1].message;
    EXPECT_EQ(std::string::npos, m_rec.boxes[1].message.find("I/O error")) << m_rec.boxes[1].message;
  }
  m_rec.boxes.clear();
  EXPECT_TRUE(m_app.checkForUpdates(false));
  EXPECT_TRUE(m_rec.boxes.empty());
  m_app.m_updateUrl = m_server.url() + "/update.xml";

  // Newer, answered Yes: the download opens and the process ends.
  m_server.injectFault("/update.xml", PxTest::ServerFault::reply(200, newer, "text/xml").times(1));
  m_rec.answers = {wxYES};
  EXPECT_THROW(m_app.checkForUpdates(true), ShellTest::ProcessExit);
  ASSERT_EQ(1u, m_rec.opened.size());
  EXPECT_EQ("https://downloads.example/wendrix.pkg", m_rec.opened[0]);
}

}  // namespace
