// The checks after sign-in (server kind, API level, usable names), the
// remote-management exchange at sign-in, and the command collection.
#include "EngineServer.h"

#include "client/model/CachePath.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/LogCapture.h"

#include <Poco/File.h>

#include <chrono>

namespace {

const std::string KIND_TEXT = "This client can only be used with Pexoria server!. Aborting connection";
const std::string LEVEL_TEXT =
    "Server level is old and is not compatible with this client. Please update your server!. Aborting connection";
const std::string WIPE_TEXT = "Admin has blocked and issued remote cache wipe of this client. Login disallowed";
const std::string STATUS_TEXT =
    "The server accepted the sign-in, but its status could not be read. Try again in a while; if it keeps failing, "
    "the server's administrator can see why in the server's log.";
const std::string BLOCK_TEXT = "Admin has blocked this client from logging in. Login disallowed";

class PostAuthTest : public EngineServerTest {
 protected:
  std::vector<std::string> commandIds(const Quovan::RecordList& list) {
    std::vector<std::string> ids;
    for (const auto& r : list) ids.push_back(r->count("remote_command_id") ? r->at("remote_command_id") : "?");
    return ids;
  }
  std::vector<std::string> pendingIds() {
    return commandIds(m_engine->pendingRmcCommands());
  }
  std::string makeCacheFile() {
    const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
    Poco::File(root + "host/anna").createDirectories();
    return root;
  }
};

TEST_F(PostAuthTest, ServerKindAndApiLevelTable) {
  struct Case {
    std::string key;
    std::string value;  // "<absent>" removes the field
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"apilevel", "2", ""},
      {"apilevel", "10", ""},
      {"apilevel", "1", LEVEL_TEXT},
      {"apilevel", "", LEVEL_TEXT},
      {"apilevel", "2a", LEVEL_TEXT},
      {"apilevel", "<absent>", LEVEL_TEXT},
      {"OS", "quovan_cloud", KIND_TEXT},
      {"OS", "QUOVAN_PLUG", KIND_TEXT},
      {"OS", "OTHER", KIND_TEXT},
      {"OS", "<absent>", KIND_TEXT},
  };
  standardUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    m_server->reset();
    m_server->addProfile("anna", "pw");
    if (c.value == "<absent>") {
      m_server->removeStatus(c.key);
    } else {
      m_server->setStatus(c.key, c.value);
    }
    // A kind refusal does not look at the level, so make it fail too.
    if (c.key == "OS") m_server->setStatus("apilevel", "1");
    std::string message = "untouched";
    // A refusal leaves the session in force (here the last accepted one)
    // as it was, its status included.
    const Quovan::RecordList before = m_engine->getServerStatus();
    PxTest::LogCapture log("pxwendrix");
    const bool accepted = signIn(message);
    EXPECT_EQ(c.refusal.empty(), accepted);
    if (c.refusal.empty()) {
      EXPECT_EQ("untouched", message);
      EXPECT_FALSE(m_engine->getServerStatus().empty());
    } else {
      // The log says why at the error level too.
      EXPECT_LE(1, log.count(Poco::Message::PRIO_ERROR)) << log.all();
      if (c.key == "OS") EXPECT_TRUE(log.contains("Server kind is")) << log.all();
      EXPECT_EQ(c.refusal, message);
      EXPECT_TRUE(hasActivity(c.refusal));
      EXPECT_EQ(before, m_engine->getServerStatus());
      EXPECT_FALSE(m_engine->isAuthenticated());
    }
  }
}

TEST_F(PostAuthTest, ServerNamesThatWouldBecomePathsMustBeOneComponent) {
  struct Case {
    std::string key;
    std::string value;  // "<absent>" removes the field
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"currentprofile", "<absent>", false},
      {"currentprofile", "", false},
      {"currentprofile", "..", false},
      {"currentprofile", "a/b", false},
      {"currentprofile", "a\\b", false},
      {"teamfolderaccount", ".", false},
      {"teamfolderaccount", "../etc", false},
      {"networkfoldername", "x/y", false},
      {"teamfoldername", "..", false},
      {"teamfoldername", "", true},
      {"teamfolderaccount", "<absent>", true},
      {"currentprofile", "anna.b", true},
  };
  standardUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    m_server->reset();
    m_server->addProfile("anna", "pw");
    if (c.value == "<absent>") {
      m_server->removeStatus(c.key);
    } else {
      m_server->setStatus(c.key, c.value);
    }
    std::string message = "untouched";
    const Quovan::RecordList before = m_engine->getServerStatus();
    const std::string profileBefore = m_engine->getProfile();
    EXPECT_EQ(c.accepted, signIn(message));
    if (c.accepted) continue;
    EXPECT_NE("untouched", message);
    EXPECT_FALSE(message.empty());
    // Nothing of the refused server reaches the session in force.
    EXPECT_EQ(before, m_engine->getServerStatus());
    EXPECT_EQ(profileBefore, m_engine->getProfile());
  }
  // The server's name for the user replaces the stored one.
  m_server->setStatus("currentprofile", "Anna.Real");
  ASSERT_TRUE(signIn());
  EXPECT_EQ("Anna.Real", m_engine->getProfile());
}

// A sign-in whose status call fails is not the session in force: the
// earlier sign-in's session (and its status) goes on. The credentials were
// right: the message says the status could not be read (it was left empty,
// and the box then said to check the credentials).
TEST_F(PostAuthTest, FailedStatusCallKeepsTheSessionInForce) {
  standardUser();
  ASSERT_TRUE(signIn());
  const Quovan::RecordList before = m_engine->getServerStatus();
  ASSERT_FALSE(before.empty());
  const auto current = m_engine->connector();
  m_server->injectFault(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND, PxTest::ServerFault::httpStatus(500));
  std::string message = "untouched";
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ(STATUS_TEXT, message);
  EXPECT_EQ(before, m_engine->getServerStatus());
  EXPECT_EQ(current, m_engine->connector());
  EXPECT_TRUE(m_engine->isRmcAwareServer());
  EXPECT_TRUE(hasActivity("Error getting server status"));
}

TEST_F(PostAuthTest, CommandsAtSignInAreKeptInOrder) {
  standardUser();
  m_server->queueRmc("10000", "Hello from the admin");
  m_server->queueRmc("10013", "", "<x><wendrixcfg><drivemutemessages>1</drivemutemessages></wendrixcfg></x>");
  ASSERT_TRUE(signIn());
  EXPECT_EQ((std::vector<std::string>{"10000", "10013"}), pendingIds());
  // They were acknowledged.
  EXPECT_TRUE(m_server->rmcQueue().empty());
}

// The wipe itself is the shell's, which unmounts a drive still mounted first
// (MountedDriveTest.AWipeAtSignInUnmountsFirstAndNamesWhatItDiscarded).
TEST_F(PostAuthTest, WipeCommandRefusesKeepingEarlierCommandsAndLeavesTheWipeToTheShell) {
  standardUser();
  const std::string cache = makeCacheFile();
  m_server->queueRmc("10000", "first");
  m_server->queueRmc("10001");
  m_server->queueRmc("10012", "", "/anna");
  std::string message;
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ(WIPE_TEXT, message);
  EXPECT_TRUE(hasActivity(WIPE_TEXT));
  EXPECT_TRUE(m_engine->wipeOrderedAtSignIn());
  EXPECT_TRUE(m_engine->blockedAtSignIn());
  EXPECT_TRUE(Poco::File(cache).exists());
  EXPECT_EQ((std::vector<std::string>{"10000"}), pendingIds());
  EXPECT_TRUE(m_engine->getServerStatus().empty());
}

TEST_F(PostAuthTest, BlockCommandRefusesWithoutWipe) {
  standardUser();
  const std::string cache = makeCacheFile();
  m_server->queueRmc("10002");
  std::string message;
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ(BLOCK_TEXT, message);
  EXPECT_TRUE(hasActivity(BLOCK_TEXT));
  EXPECT_FALSE(m_engine->wipeOrderedAtSignIn());
  EXPECT_TRUE(Poco::File(cache).exists());
  EXPECT_FALSE(m_engine->isAuthenticated());
}

// A command exchange that fails at sign-in refuses the sign-in, the fetch as
// much as the acknowledgement: a block queued for this client is never
// passed by because one call failed, and the next sign-in, whose exchange
// works, is refused by the block itself. The message is the connection's
// reason, or, where it has none, says in words what could not be done.
TEST_F(PostAuthTest, AFailedCommandExchangeRefusesTheSignIn) {
  const std::string refusedAck =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commands><command><result>0</result>"
      "<message>The server keeps the commands for later</message></command></commands>\n";
  struct Case {
    std::string name;
    std::string call;
    PxTest::ServerFault fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fetch answered 500", Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::httpStatus(500),
       "The administrator's commands for this client could not be fetched. Please try again"},
      {"acknowledgement answered 500", Quovan::QUOVAN_ACK_RMC_COMMANDS, PxTest::ServerFault::httpStatus(500),
       "The administrator's commands for this client could not be acknowledged. Please try again"},
      {"acknowledgement refused in words", Quovan::QUOVAN_ACK_RMC_COMMANDS,
       PxTest::ServerFault::reply(200, refusedAck, "text/xml"), "The server keeps the commands for later"},
  };
  standardUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server->clearRmc();
    m_server->queueRmc("10002");
    PxTest::ServerFault once = c.fault;
    m_server->injectFault(c.call, once.times(1));
    std::string message = "untouched";
    PxTest::LogCapture log("pxwendrix");
    EXPECT_FALSE(signIn(message));
    EXPECT_EQ(c.message, message);
    EXPECT_FALSE(m_engine->isAuthenticated());
    EXPECT_TRUE(hasActivity("Error getting Rmc Commands. Aborting"));
    EXPECT_TRUE(log.contains("postAuthFlow : Error getting Rmc Commands!")) << log.all();
    EXPECT_TRUE(m_engine->getServerStatus().empty());

    message.clear();
    EXPECT_FALSE(signIn(message));
    EXPECT_EQ(BLOCK_TEXT, message);
    EXPECT_TRUE(m_engine->blockedAtSignIn());
  }
}

// A command whose rid cannot be named alone in the acknowledgement (it holds
// the "#" that joins them) is skipped at sign-in and at every poll, never
// acknowledged; the others are acknowledged and acted on: a block behind it
// refuses the sign-in as a block, and the commands a poll brings behind it
// are handed out.
TEST_F(PostAuthTest, ACommandWhoseRidCannotBeAcknowledgedIsSkippedAtSignInAndPoll) {
  standardUser();
  m_server->queueRmc("10013", "", "<x><wendrixcfg><drivemutemessages>1</drivemutemessages></wendrixcfg></x>",
                     {{"rid", "5#6"}});
  m_server->queueRmc("10002");
  std::string message;
  EXPECT_FALSE(signIn(message));
  EXPECT_EQ(BLOCK_TEXT, message);
  EXPECT_TRUE(m_engine->blockedAtSignIn());
  EXPECT_FALSE(hasActivity("Error getting Rmc Commands. Aborting"));

  m_server->queueRmc("10000", "behind it");
  ASSERT_TRUE(signIn());
  EXPECT_EQ((std::vector<std::string>{"10000"}), pendingIds());

  Quovan::RecordList commands;
  m_engine->getRmcCommands(commands);  // the collection after the sign-in
  EXPECT_EQ((std::vector<std::string>{"10000"}), commandIds(commands));
  m_server->queueRmc("10012", "", "/anna");
  m_engine->getRmcCommands(commands);  // a poll
  EXPECT_EQ((std::vector<std::string>{"10012"}), commandIds(commands));
  const auto left = m_server->rmcQueue();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ("5#6", left[0].at("rid"));
}

// The sign-in's command fetch is one bounded wait: a fetch that trickles past
// its time-out ends the exchange once and refuses the sign-in (nothing is
// asked a second time); once the server answers, the next sign-in gets the
// commands.
TEST_F(PostAuthTest, TrickledCommandFetchIsWaitedForOnce) {
  struct ShortRmcTimeout {
    Quovan::QuovanConnector::Timeouts defaults = Quovan::QuovanConnector::getDefaultTimeouts();
    ShortRmcTimeout() {
      Quovan::QuovanConnector::Timeouts shortened = defaults;
      shortened.rmc = 2;
      Quovan::QuovanConnector::setDefaultTimeouts(shortened);
    }
    ~ShortRmcTimeout() { Quovan::QuovanConnector::setDefaultTimeouts(defaults); }
  } shortRmc;
  standardUser();
  m_server->queueRmc("10000", "with the next sign-in");
  // Every fetch trickles one byte every 300 ms until the fault is cleared.
  m_server->injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::trickle("<commands/>", 300));
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signIn(message));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(hasActivity("Error getting Rmc Commands. Aborting"));
  EXPECT_EQ(1u, m_server->requests(Quovan::QUOVAN_GET_RMC_COMMANDS).size());

  m_server->clearFaults();
  ASSERT_TRUE(signIn());
  Quovan::RecordList commands;
  m_engine->getRmcCommands(commands);  // the collection after the sign-in
  EXPECT_EQ((std::vector<std::string>{"10000"}), commandIds(commands));
}

TEST_F(PostAuthTest, ServerWithoutRemoteManagement) {
  standardUser();
  m_server->removeStatus(Quovan::RMC_LEVEL_KEY);
  m_server->queueRmc("10000", "never fetched");
  ASSERT_TRUE(signIn());
  EXPECT_FALSE(m_engine->isRmcAwareServer());
  EXPECT_TRUE(m_server->requests(Quovan::QUOVAN_GET_RMC_COMMANDS).empty());
  Quovan::RecordList commands;
  m_engine->getRmcCommands(commands);
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(m_server->requests(Quovan::QUOVAN_GET_RMC_COMMANDS).empty());
}

TEST_F(PostAuthTest, CommandCollectionKeepsCommandsAcrossAFailedExchange) {
  standardUser();
  m_server->queueRmc("10000", "A");
  m_server->queueRmc("10013", "", "<x/>");
  ASSERT_TRUE(signIn());
  m_server->queueRmc("10012", "", "/anna");

  m_server->injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::httpStatus(500).times(1));
  Quovan::RecordList commands{std::make_shared<Quovan::Record>()};
  m_engine->getRmcCommands(commands);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ((std::vector<std::string>{"10000", "10013"}), pendingIds());

  m_engine->getRmcCommands(commands);
  EXPECT_EQ((std::vector<std::string>{"10000", "10013", "10012"}), commandIds(commands));
  EXPECT_TRUE(pendingIds().empty());

  m_server->queueRmc("10000", "B");
  m_engine->getRmcCommands(commands);
  EXPECT_EQ((std::vector<std::string>{"10000"}), commandIds(commands));
}

}  // namespace
