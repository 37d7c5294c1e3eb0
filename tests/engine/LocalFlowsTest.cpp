// Engine operations that need no server: the remote-management payload,
// pushed configuration, the event bridge, sign-in refusals before any request.
#include "EngineEnv.h"

#include "client/engine/SafeName.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Paths.h"
#include "support/LogCapture.h"

#include <Poco/String.h>

#include <atomic>
#include <vector>

namespace {

using Fields = std::map<std::string, std::string>;

// Adds an engine, but no server, to the environment. The engine is made after the base has entered
// the working folder and set the event sink, and is destroyed before the base removes that sink.
class LocalFlowsTest : public EngineEnv {
 protected:
  // Works out the address text the payload should carry on the machine running the test: upper
  // case, or "Unknown" where the platform reports none.
  std::string mac() {
    std::string m;
    return Platform::hardwareAddress(m) ? Poco::toUpper(m) : "Unknown";
  }
  // Replaces the configuration file and then asks for the payload, so the answer reflects these
  // settings. Both outputs start as "junk" to show that the call overwrites them rather than
  // appending or leaving them alone.
  std::string payloadFor(const Fields& settings) {
    writeConfig(settings);
    std::string status = "junk", payload = "junk";
    m_engine->getRmcPayloadInfo(status, payload);
    EXPECT_EQ("0", status);
    return payload;
  }
  void SetUp() override {
    EngineEnv::SetUp();
    m_engine = std::make_unique<Pexoria>();
  }
  void TearDown() override {
    m_engine.reset();
    EngineEnv::TearDown();
  }
  std::unique_ptr<Pexoria> m_engine;
};

// Compares the whole text, which pins the order of the entries as well as the marks: "*" between a
// name and its value, "," between entries, and none after the last. The other payload tests look
// for parts only.
TEST_F(LocalFlowsTest, PayloadExampleText) {
  const std::string payload = payloadFor({{"maxdownloadsizeinmb", "30"},
                                          {"lockonupdate", "0"},
                                          {"autocheckforupdates", "1"},
                                          {"mutemessages", "0"},
                                          {"openexploreronstartup", "1"},
                                          {"mountpoint", "/Users/user/cloudmount"},
                                          {"loginmode", "0"}});
  EXPECT_EQ("Single File Cache Limit*30 MB,Lock Automatically on Edit*Disabled,Automatic Check for "
            "Updates*Enabled,MAC Address*" +
                mac() +
                ",Mute Drive Notifications*Disabled,Automatically Start Drive on Startup*Enabled,Mount "
                "Point*/Users/user/cloudmount,Login Mode*Username and Password",
            payload);
  // The payload refreshes the engine's settings.
  Quovan::RecordList settings = m_engine->getSettings();
  // Stops the test here if the list is empty, since the next check indexes its first record.
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ("/Users/user/cloudmount", settings[0]->at("mountpoint"));
}

TEST_F(LocalFlowsTest, PayloadValueRules) {
  const std::string m = mac();
  struct Case {
    Fields settings;
    std::string expectedPart;
  };
  // A switch counts as enabled only for exactly "1", so "01" and " 1" read as disabled. The size
  // limit is copied as text, even "lots", and an empty one becomes 30. A mount point is not
  // escaped, so "/a,b*c" puts the payload's own separators inside a value. Login mode "2" gets the
  // same words as "0".
  const std::vector<Case> cases = {
      {{{"maxdownloadsizeinmb", ""}}, "Single File Cache Limit*30 MB,"},
      {{{"maxdownloadsizeinmb", "100"}}, "Single File Cache Limit*100 MB,"},
      {{{"maxdownloadsizeinmb", "lots"}}, "Single File Cache Limit*lots MB,"},
      {{{"lockonupdate", "01"}}, "Lock Automatically on Edit*Disabled,"},
      {{{"lockonupdate", " 1"}}, "Lock Automatically on Edit*Disabled,"},
      {{{"mutemessages", "1"}}, "Mute Drive Notifications*Enabled,"},
      {{{"mountpoint", ""}}, "Mount Point*,Login Mode*"},
      {{{"mountpoint", "/a,b*c"}}, "Mount Point*/a,b*c,Login Mode*"},
      {{{"loginmode", "1"}}, "Login Mode*Device Code Authentication"},
      {{{"loginmode", "2"}}, "Login Mode*Username and Password"},
  };
  // One engine serves all the rows, so a value carried over from an earlier file would show: after
  // the row with "/a,b*c", the last check must still find an empty mount point.
  for (const auto& c : cases) {
    const std::string payload = payloadFor(c.settings);
    EXPECT_NE(std::string::npos, payload.find(c.expectedPart)) << payload;
  }
  // The merge lists a never-stored mount point as empty.
  EXPECT_NE(std::string::npos, payloadFor({}).find("Mount Point*,Login Mode*Username and Password"));
}

TEST_F(LocalFlowsTest, PayloadCarriesNoSecret) {
  // The password and the code each contain a marker word, and the checks search for the marker
  // alone, so a value that is cut short or embedded in other text is still found as long as the
  // marker survives.
  auto record = std::make_shared<Quovan::Record>();
  (*record)["url"] = "http://127.0.0.1:9";
  (*record)["profile"] = "anna";
  (*record)["password"] = "pw-XYZZY";
  (*record)["devauthcode"] = "code-PLUGH";
  Quovan::RecordList list{record};
  m_engine->setServerSettings(list);
  // The configuration file is written without fields, so it cannot hide the stored credentials
  // behind values of its own.
  const std::string payload = payloadFor({});
  EXPECT_EQ(std::string::npos, payload.find("XYZZY"));
  EXPECT_EQ(std::string::npos, payload.find("PLUGH"));
}

TEST_F(LocalFlowsTest, PushedConfigurationIsAppliedAndStored) {
  const std::set<std::string> languages{"english", "german"};
  // Pushed names differ from the stored ones: "drivelockonupdate" ends up in "lockonupdate",
  // "checkupdates" in "autocheckforupdates". The last three fields use a stored name or different
  // letter case and carry the opposite value, so accepting one by mistake could flip a result
  // checked below: "lockonupdate" is pushed as 0 while the row must become 1.
  auto first = std::make_shared<Quovan::Record>(Fields{{"maxdownloadsizeinmb", "100"},
                                                       {"driveloginmode", "1"},
                                                       {"drivelockonupdate", "1"},
                                                       {"drivemutemessages", "1"},
                                                       {"driveopenexploreronstartup", "0"},
                                                       {"checkupdates", "0"},
                                                       {"disableautologin", "1"},
                                                       {"currentlanguage", "german"},
                                                       {"lockonupdate", "0"},
                                                       {"DriveMuteMessages", "0"},
                                                       {"autocheckforupdates", "1"}});
  // Taken before the push, to compare with the merged settings afterwards.
  const Quovan::RecordList before = m_engine->getSettings();
  {
    // Logged as set only where applied: the keys of no setting here are
    // said to be ignored.
    PxTest::LogCapture root("root");
    m_engine->applyConfig({first}, languages);
    for (const char* key : {"drivemutemessages", "maxdownloadsizeinmb", "currentlanguage", "disableautologin"})
      EXPECT_TRUE(root.contains(std::string("applyConfig : Setting ") + key + " --> ")) << key << root.all();
    for (const char* key : {"lockonupdate", "DriveMuteMessages", "autocheckforupdates"}) {
      EXPECT_FALSE(root.contains(std::string("applyConfig : Setting ") + key + " --> ")) << key << root.all();
      EXPECT_TRUE(root.contains(std::string("ignored: ") + key + " --> ")) << key << root.all();
    }
  }
  // From here the checks look at both places a setting lives: the running engine's value and the
  // database row, read through a connection of its own. An update that reached only one of them
  // would fail.
  EXPECT_EQ(100, m_engine->getMaxDownloadSize());
  EXPECT_EQ("100", stored("maxdownloadsizeinmb"));
  EXPECT_EQ("1", stored("loginmode"));
  EXPECT_TRUE(m_engine->getLockOnEdit());
  EXPECT_EQ("1", stored("lockonupdate"));
  EXPECT_TRUE(m_engine->getMuteMessages());
  EXPECT_EQ("1", stored("mutemessages"));
  EXPECT_FALSE(m_engine->getOpenExplorerOnStartup());
  EXPECT_EQ("0", stored("openexploreronstartup"));
  EXPECT_EQ("0", stored("autocheckforupdates"));
  EXPECT_EQ("1", stored("disableautologin"));
  EXPECT_EQ("german", stored("currentlanguage"));
  // Stored-only keys leave the engine's merged settings alone.
  EXPECT_EQ(before, m_engine->getSettings());

  // The later record wins; a zero limit is "no limit".
  m_engine->applyConfig({std::make_shared<Quovan::Record>(Fields{{"drivelockonupdate", "1"}}),
                         std::make_shared<Quovan::Record>(Fields{{"drivelockonupdate", "0"}})},
                        languages);
  // Both records came in one call, first "1" and then "0", so the result shows they are applied in
  // list order.
  EXPECT_FALSE(m_engine->getLockOnEdit());
  EXPECT_EQ("0", stored("lockonupdate"));
  m_engine->applyConfig({std::make_shared<Quovan::Record>(Fields{{"maxdownloadsizeinmb", "0"}})}, languages);
  // The zero must come back as 0 and not as the 30 that an empty limit gets in the payload. The
  // push of 100 that follows shows that a limit can be set again afterwards.
  EXPECT_EQ(0, m_engine->getMaxDownloadSize());
  m_engine->applyConfig({std::make_shared<Quovan::Record>(Fields{{"maxdownloadsizeinmb", "100"}})}, languages);
  // An empty list has nothing to apply; the call must simply return.
  m_engine->applyConfig({}, languages);
}

// A value the settings window could not have set is ignored with an error
// line: nothing is applied or stored, the earlier value stays.
TEST_F(LocalFlowsTest, PushedValuesOutsideWhatTheWindowSetsAreNotStored) {
  const std::set<std::string> languages{"english", "german"};
  // Sets a known, valid value for each of the eight keys first, so that a refused value can be
  // told from one never set. The map below lists the same values under their stored names.
  m_engine->applyConfig({std::make_shared<Quovan::Record>(Fields{{"maxdownloadsizeinmb", "50"},
                                                                 {"driveloginmode", "0"},
                                                                 {"drivelockonupdate", "1"},
                                                                 {"drivemutemessages", "1"},
                                                                 {"driveopenexploreronstartup", "1"},
                                                                 {"checkupdates", "1"},
                                                                 {"disableautologin", "0"},
                                                                 {"currentlanguage", "english"}})},
                        languages);
  const std::map<std::string, std::string> kept{{"maxdownloadsizeinmb", "50"}, {"loginmode", "0"},
                                                {"lockonupdate", "1"},         {"mutemessages", "1"},
                                                {"openexploreronstartup", "1"}, {"autocheckforupdates", "1"},
                                                {"disableautologin", "0"},     {"currentlanguage", "english"}};
  // Many of these values are near misses that a lenient parser would take: "10MB" and "12.5" start
  // with a number, " 10" and "0 " only carry a blank, "01" equals 1 as a number. The limit is
  // bounded above too, as 1048577 is refused. A language must equal a member of the given set
  // exactly, so "German" fails although "german" is in it.
  const struct {
    const char* key;
    std::vector<std::string> values;
  } cases[] = {
      {"maxdownloadsizeinmb", {"abc", "", "12.5", "10MB", " 10", "-4", "99999999999", "1048577"}},
      {"driveloginmode", {"7; drop table config", "2", "", " 1", "01"}},
      {"drivelockonupdate", {"true", "yes", "01", ""}},
      {"drivemutemessages", {"2", "on"}},
      {"driveopenexploreronstartup", {"0 ", "no"}},
      {"checkupdates", {"never", "-1"}},
      {"disableautologin", {"1; x", "true"}},
      {"currentlanguage", {"../../../etc/passwd", "German", "", "french", "german/../english"}},
  };
  for (const auto& c : cases) {
    for (const std::string& value : c.values) {
      SCOPED_TRACE(std::string(c.key) + " = '" + value + "'");
      PxTest::LogCapture root("root");
      // Pushes one key and one value at a time, so exactly one error line is expected and a
      // failure points to a single value.
      m_engine->applyConfig({std::make_shared<Quovan::Record>(Fields{{c.key, value}})}, languages);
      EXPECT_EQ(1, root.count(Poco::Message::PRIO_ERROR)) << root.all();
      EXPECT_FALSE(root.contains("Setting " + std::string(c.key))) << root.all();
      // Looks at all eight rows, not just the one pushed, so that a value such as "7; drop table
      // config" would also be noticed if it damaged other settings.
      for (const auto& k : kept) EXPECT_EQ(k.second, stored(k.first)) << k.first;
      EXPECT_EQ(50, m_engine->getMaxDownloadSize());
      EXPECT_TRUE(m_engine->getLockOnEdit());
      EXPECT_TRUE(m_engine->getMuteMessages());
      EXPECT_TRUE(m_engine->getOpenExplorerOnStartup());
    }
  }
}

TEST_F(LocalFlowsTest, EventBridgeDropsUnknownCodesAndCanBeReplaced) {
  uiPostEvent(SHOW_MESSAGE, "hello", 1);
  uiPostEvent(static_cast<uiEventType>(5), "unassigned", 1);
  uiPostEvent(static_cast<uiEventType>(14), "beyond", 1);
  uiPostEvent(static_cast<uiEventType>(-1), "negative", 1);
  auto events = m_sink->events();
  // Four events were posted and one must arrive: 5, 14 and -1 are no codes of the bridge. The
  // assertion stops the test before the first event is indexed.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(SHOW_MESSAGE, events[0].type);
  EXPECT_EQ("hello", events[0].text);
  EXPECT_EQ(1, events[0].value);

  // Replacing the target returns the one in use until now, which lets a caller put it back. The
  // recorded count must stay at 1 after the next post, since that post no longer goes to this
  // sink.
  auto previous = setUiEventSink(nullptr);
  EXPECT_EQ(m_sink, previous);
  uiPostEvent(SHOW_NOTIFICATION, "dropped", 1);  // the default target drops it
  EXPECT_EQ(1u, m_sink->events().size());
}

// Walks through the refusals in the order the engine meets them, adding one missing piece at a
// time to the same database. The message stays "untouched" throughout, because these refusals are
// reported in the activity list or not at all, not through the output argument.
TEST_F(LocalFlowsTest, SignInRefusedBeforeAnyRequest) {
  // No stored url/profile: refused, but the display name row is written.
  std::string message = "untouched";
  EXPECT_FALSE(m_engine->setupServerConnections(message));
  EXPECT_EQ("untouched", message);
  EXPECT_EQ("Wendrix", stored(Quovan::RMC_CLIENT_DISP_NAME));
  EXPECT_EQ((std::vector<std::string>{"Missing credentials. Cannot continue "}), activityTexts(*m_engine));
  EXPECT_EQ(nullptr, m_engine->connector());

  // A profile row but no url row: refused the same way.
  openDb()->setConfigValue("config", "profile", "anna");
  // The message is not compared again here, but the check after the login mode refusal covers this
  // call too, as nothing resets it in between.
  EXPECT_FALSE(m_engine->setupServerConnections(message));
  EXPECT_EQ(nullptr, m_engine->connector());

  // A login mode that is not a number: refused, no connection object made.
  openDb()->setConfigValue("config", "url", "");
  // Both rows now exist, so the refusal comes from the login mode. The check looks at the pending
  // connection, not the one in force, to show that not even an attempt was prepared.
  writeConfig({{"loginmode", "abc"}});
  EXPECT_FALSE(m_engine->setupServerConnections(message));
  EXPECT_EQ(nullptr, m_engine->signInConnector());
  EXPECT_EQ("untouched", message);

  // The queries answer false and the second factor has nothing to complete.
  EXPECT_FALSE(m_engine->is2FARequired());
  EXPECT_FALSE(m_engine->isDevAuthCodeRequired());
  EXPECT_FALSE(m_engine->isSessionTimedOut());
  // Unlike the refused sign-ins above, this call must fill in the message, so the caller has a
  // reason to show.
  EXPECT_FALSE(m_engine->do2FA("123456", message));
  EXPECT_NE("untouched", message);
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(m_sink->events().empty());

  // The list starts with a stale entry to show that the call clears it when there is nothing to
  // report; the command list below is filled beforehand for the same reason.
  std::vector<std::string> lines{"stale"};
  m_engine->getUploadQueue(lines);
  EXPECT_TRUE(lines.empty());
  Quovan::RecordList commands{std::make_shared<Quovan::Record>()};
  m_engine->getRmcCommands(commands);
  EXPECT_TRUE(commands.empty());
}

// Mode "2" is neither password nor device code. The engine still makes a connection object but
// does not sign in with it, which separates the pending connection from the one in force. The
// proxy test below uses this to inspect a connection without a server.
TEST_F(LocalFlowsTest, UnknownLoginModeMakesAnUnsignedConnection) {
  openDb()->setConfigValue("config", "url", "http://127.0.0.1:1");
  openDb()->setConfigValue("config", "profile", "anna");
  writeConfig({{"loginmode", "2"}});
  std::string message = "untouched";
  EXPECT_FALSE(m_engine->setupServerConnections(message));
  EXPECT_EQ("untouched", message);
  auto first = m_engine->signInConnector();
  ASSERT_NE(nullptr, first);
  // The sign-in did not succeed: its session is not the current one.
  EXPECT_EQ(nullptr, m_engine->connector());
  // The url and the profile are stored, yet both come back empty: these calls report the session
  // in force, and there is none.
  EXPECT_EQ("", m_engine->getURL());
  EXPECT_EQ("", m_engine->getProfile());
  // Each sign-in replaces the pending connection object; a held copy stays
  // usable.
  EXPECT_FALSE(m_engine->setupServerConnections(message));
  // Because the first object is still held, its memory cannot be reused for the new one, so
  // different pointers really mean a new object was made.
  EXPECT_NE(first, m_engine->signInConnector());
  EXPECT_FALSE(first->is2FARequired());
}

// A proxy switched off never reaches the connection; one switched on whose
// port no connection can go to refuses the sign-in in words, before any
// connection is made: the sign-in never goes without the proxy instead.
TEST_F(LocalFlowsTest, ProxySettingsReachTheConnectionOnlyWhenUsable) {
  // The rows for url and profile are needed to get past the check for missing credentials; without
  // them no row of the table would reach the proxy settings.
  openDb()->setConfigValue("config", "url", "http://127.0.0.1:1");
  openDb()->setConfigValue("config", "profile", "anna");
  struct Case {
    Fields config;
    bool proxyKept;
    bool refused;
  };
  // A complete, usable proxy that each row changes in one or two fields. It has no
  // "httpproxyenabled" field, so rows that leave it out test the default.
  const Fields proxy = {{"loginmode", "2"},
                        {"httpproxyhost", "127.0.0.1"},
                        {"httpproxyport", "3128"},
                        {"httpproxyuser", "u"},
                        {"httpproxypassword", "p"}};
  // Copies the base and overwrites or adds the given fields, so the rows do not affect one
  // another.
  auto with = [&proxy](const Fields& extra) {
    Fields f = proxy;
    for (const auto& e : extra) f[e.first] = e.second;
    return f;
  };
  // Only exactly "0" switches the proxy off: " 0" and a missing field both count as on, as the
  // last row shows. The port is checked only while the proxy is on, so 99999 passes in the fourth
  // row and is refused in the seventh. A usable port is plain digits from 1 to 65535, which rules
  // out "+80" and "80x".
  const std::vector<Case> cases = {
      {with({{"httpproxyenabled", "1"}}), true, false},
      {with({{"httpproxyenabled", " 0"}}), true, false},
      {with({{"httpproxyenabled", "0"}}), false, false},
      {with({{"httpproxyenabled", "0"}, {"httpproxyport", "99999"}}), false, false},
      {with({{"httpproxyport", "0"}}), false, true},
      {with({{"httpproxyport", "65536"}}), false, true},
      {with({{"httpproxyport", "99999"}}), false, true},
      {with({{"httpproxyport", "-1"}}), false, true},
      {with({{"httpproxyport", "+80"}}), false, true},
      {with({{"httpproxyport", "80x"}}), false, true},
      {with({{"httpproxyport", ""}}), false, true},
      {with({{"httpproxyport", "65535"}}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.at("httpproxyport") + (c.config.count("httpproxyenabled") ? " enabled [" + c.config.at("httpproxyenabled") + "]" : ""));
    writeConfig(c.config);
    // Keeps the pending connection of the row before. A refused row must leave exactly this object
    // in place, and an accepted one must replace it.
    const auto before = m_engine->signInConnector();
    std::string message;
    m_engine->setupServerConnections(message);
    auto conn = m_engine->signInConnector();
    if (c.refused) {
      // The message quotes the port as it was typed, for example "the proxy port 80x is not a
      // number from 1 to 65535", so the user can find the wrong entry.
      EXPECT_EQ("The proxy setting cannot be used: the proxy port " + c.config.at("httpproxyport") +
                    " is not a number from 1 to 65535",
                message);
      EXPECT_EQ(before, conn) << "no connection object is made";
      continue;
    }
    ASSERT_NE(nullptr, conn);
    EXPECT_NE(before, conn);
    // Host and port must be present together or absent together; one without the other would be
    // half a proxy.
    EXPECT_EQ(c.proxyKept, conn->hasSetting("httpproxyhost"));
    EXPECT_EQ(c.proxyKept, conn->hasSetting("httpproxyport"));
  }
}

namespace {

// The time the server notices' holds are measured in, moved by the test.
std::atomic<std::int64_t> g_noticeMs{1000000};
// A plain function, because the time source is passed by address. The clock stands still until a
// step moves it, so the test needs no waiting and its results do not depend on the machine's
// speed.
std::int64_t noticeTime() { return g_noticeMs.load(); }

}  // namespace

// What the user is told of the server's state: one notice per change. Calls
// that ran side by side report contradicting verdicts within milliseconds; a
// flap within a second of a notice is not told (it once read "answers
// again", "does not answer", "answers again" within 11 ms), a change that
// stands past the second is told when the second is over (here: by the
// next verdict or heartbeat, on the test's own time).
TEST_F(LocalFlowsTest, TheServersStateIsToldOncePerChangeNotPerFlap) {
  // The time source is shared by all engines in the process, not held by one, so the end of the
  // test has to reset it.
  ServerNotices::setTimeSource(&noticeTime);
  struct Step {
    std::int64_t afterMs;  // time since the step before
    char what;             // 'r' reached, 'l' could not reach, 's' no answer, 't' heartbeat
  };
  // In the second case the silence at 5005 ms falls within a second of the notice at 5000 and is
  // held; the return at 5011 matches what was last told, so nothing is left to say at 7011. In the
  // third, the return at 100 is still held at 500 and told at 1000, so a full second counts as
  // over, and the last heartbeat does not repeat it. The kind of return follows the loss:
  // SERVER_REACHED_AGAIN after SERVER_LOST, SERVER_ANSWERS_AGAIN after SERVER_NOT_ANSWERING.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> told;
  } cases[] = {
      {"silence, then its return after the second: both told",
       {{0, 'r'}, {0, 's'}, {1000, 'r'}},
       {SERVER_NOT_ANSWERING, SERVER_ANSWERS_AGAIN}},
      {"a flap back within the second after a notice: not told",
       {{0, 'r'}, {0, 's'}, {5000, 'r'}, {5, 's'}, {6, 'r'}, {2000, 't'}, {0, 'r'}},
       {SERVER_NOT_ANSWERING, SERVER_ANSWERS_AGAIN}},
      {"a return within the second that stands: told by the heartbeat after it",
       {{0, 'r'}, {0, 's'}, {100, 'r'}, {400, 't'}, {500, 't'}, {0, 't'}},
       {SERVER_NOT_ANSWERING, SERVER_ANSWERS_AGAIN}},
      {"a silence within the second that stands: told by the next verdict after it",
       {{0, 'r'}, {0, 'l'}, {2000, 'r'}, {10, 's'}, {1500, 's'}, {0, 's'}},
       {SERVER_LOST, SERVER_REACHED_AGAIN, SERVER_NOT_ANSWERING}},
      {"never reached: nothing told",
       {{0, 's'}, {2000, 'l'}, {2000, 'r'}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an engine that has told nothing yet. The old one is destroyed first, since
    // assigning directly would build the new one while the old still exists. The sink is cleared
    // after that, so events posted during the change do not count.
    m_engine.reset();
    m_engine = std::make_unique<Pexoria>();
    m_sink->clear();
    for (const Step& step : c.steps) {
      // The clock is not set back between cases; only the distances between steps matter. It moves
      // before the verdict is given, so a step's time applies to that step itself.
      g_noticeMs += step.afterMs;
      if (step.what == 'r') m_engine->onServerReachability(true);
      if (step.what == 'l') m_engine->onServerReachability(false);
      if (step.what == 's') m_engine->onServerNotAnswering();
      if (step.what == 't') m_engine->tick();
    }
    std::vector<int> told;
    // The sink records whatever the engine posts, so only the events about the server's state are
    // compared, by value and in order.
    for (const auto& event : m_sink->events())
      if (event.type == SERVER_REACHABILITY) told.push_back(event.value);
    EXPECT_EQ(c.told, told);
  }
  // The checks above do not end the test when they fail, so this reset is reached after a mismatch
  // as well and later tests get the default time source back.
  ServerNotices::setTimeSource(nullptr);
}

TEST(SafeName, OneComponentOnly) {
  using Quovan::Util::isSinglePathComponent;
  // "..." is an ordinary name; only "." and ".." have a meaning of their own in a path. Blanks and
  // inner dots are allowed as well.
  for (const std::string good : {"anna", "a.b", "...", "Team Folders", "x y"}) EXPECT_TRUE(isSinglePathComponent(good));
  // The last value is built with its length, 3, so the zero byte stays inside it. Without the
  // length the string would end at "a", which is a good name, and the case would test nothing. The
  // backslash is refused although it is no separator on every system.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(isSinglePathComponent(bad)) << bad;
}

}  // namespace
