// Remote-management fetch and acknowledgement against the test server.
#include "support/LogCapture.h"
#include "SessionFixture.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

using Quovan::QuovanConnector;
using Quovan::Record;
using Quovan::RecordList;
using namespace SessionTest;

namespace {

// Signs a connector in to a test server, lets the server queue commands or answer with a canned
// reply, and then checks both ends: the records handed to the caller and the request bodies the
// server recorded. A fetch posts the client's status and fills the list; the acknowledgement then
// names the fetched rids, which takes them off the server's queue. Each test has its own server
// and session, and the server must outlive the calls made through the returned connector.
std::unique_ptr<QuovanConnector> signedIn(PxTest::TestServer& server) {
    server.addProfile("alice", "s3cret pass");
    auto c = connectorFor(server.url());
    if (!c->Authenticate(true)) ADD_FAILURE() << "sign-in failed";
    return c;
}

}  // namespace

TEST(RemoteManagement, FetchAndAcknowledgeOnTheWire) {
    PxTest::TestServer server;
    auto c = signedIn(server);
    const std::string rid1 = server.queueRmc(Quovan::RMC_DISPLAY_MESSAGE_KEY, "Hello & welcome");
    const std::string rid2 = server.queueRmc(Quovan::RMC_SEND_LOGS, "", "/alice/logs");
    const std::string cookie = c->getCookies().at(0).getValue();

    RecordList commands;
    // Fetches and acknowledges in one call; the two requests are checked separately below.
    ASSERT_TRUE(c->getAndAckRmcCommands(commands));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]->at(Quovan::RMC_COMMAND_RID_KEY), rid1);
    EXPECT_EQ(commands[0]->at(Quovan::RMC_COMMAND_ID_KEY), Quovan::RMC_DISPLAY_MESSAGE_KEY);
    EXPECT_EQ(commands[0]->at(Quovan::MESSAGE_KEY), "Hello & welcome");
    EXPECT_EQ(commands[1]->at(Quovan::RMC_PAYLOAD_KEY), "/alice/logs");

    const auto fetch = server.lastRequest(Quovan::QUOVAN_GET_RMC_COMMANDS);
    EXPECT_EQ(fetch.method, "POST");
    EXPECT_EQ(fetch.header("Device-Info"), deviceInfo(true));
    // The header carries further cookies of the session, so the test searches for this pair
    // instead of comparing the whole value.
    EXPECT_NE(fetch.header("Cookie").find("pxsession=" + cookie), std::string::npos);
    // No status was set on this connector, so this is the default pair, 0 and "No Issues Found".
    // Spaces go as %20, not as "+".
    EXPECT_EQ(fetch.body, "remote_client_id=cid-1&remote_client_status=0&remote_client_status_message=No%20Issues%20Found");

    const auto ack = server.lastRequest(Quovan::QUOVAN_ACK_RMC_COMMANDS);
    // The "#" between the rids is itself encoded: rids 5 and 6 would go as "5%236", which the
    // server decodes to "5#6".
    EXPECT_EQ(ack.body, "command_rids=" + rid1 + "%23" + rid2 + "&remote_client_id=cid-1");
    EXPECT_EQ(ack.formValue("command_rids"), rid1 + "#" + rid2);
    EXPECT_TRUE(server.rmcQueue().empty());

    // Nothing queued: an empty list and no acknowledgement; the default status
    // pair is sent again.
    server.clearRequests();
    // The list still holds the two records of the first call, so finding it empty afterwards shows
    // that a successful fetch replaces the contents instead of adding to them.
    ASSERT_TRUE(c->getAndAckRmcCommands(commands));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(server.requests(Quovan::QUOVAN_ACK_RMC_COMMANDS).empty());
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_GET_RMC_COMMANDS).formValue("remote_client_status_message"),
              "No Issues Found");
}

TEST(RemoteManagement, StatusPayloadIsEncodedAndRefusedAckSetsTheLastError) {
    PxTest::TestServer server;
    auto c = signedIn(server);
    // The text holds characters with a meaning in a form body: sent raw, "&x=y" would arrive as a
    // second field named x and cut the message short.
    c->setRmcClientAckPayload("0", "Cache*50,Lock*1&x=y");
    RecordList commands;
    ASSERT_TRUE(c->getRmcCommands(commands));
    const auto fetch = server.lastRequest(Quovan::QUOVAN_GET_RMC_COMMANDS);
    EXPECT_EQ(fetch.body, "remote_client_id=cid-1&remote_client_status=0"
                          "&remote_client_status_message=Cache%2A50%2CLock%2A1%26x%3Dy");
    // The server's decoded view shows that the encoding loses nothing.
    EXPECT_EQ(server.lastClientStatus().at("remote_client_status_message"), "Cache*50,Lock*1&x=y");

    // An empty message replaces the earlier one and does not bring back the default text.
    c->setRmcClientAckPayload("0", "");
    ASSERT_TRUE(c->getRmcCommands(commands));
    const std::string body = server.lastRequest(Quovan::QUOVAN_GET_RMC_COMMANDS).body;
    // The last 30 characters are exactly the length of the field name with its "&" and "=", so the
    // match proves that the field is sent and that nothing follows it.
    EXPECT_EQ(body.substr(body.size() - 30), "&remote_client_status_message=");

    // This rid was not queued, so the server refuses it and its own message becomes the last
    // error.
    RecordList unknown{std::make_shared<Record>(Record{{"rid", "999"}})};
    EXPECT_FALSE(c->ackRmcCommands(unknown));
    EXPECT_EQ(c->getLastError(), "Unknown command id: 999");

    // Two records in the acknowledgement reply: false, last error untouched.
    server.injectFault(Quovan::QUOVAN_ACK_RMC_COMMANDS,
                       PxTest::ServerFault::reply(200,
                                                  "<r><command><result>1</result></command>"
                                                  "<command><result>1</result></command></r>",
                                                  "text/xml"));
    EXPECT_FALSE(c->ackRmcCommands(unknown));
    // The earlier getLastError() has already taken the "Unknown command id" text, since reading
    // clears it; an empty string here shows that this failure sets no text of its own.
    EXPECT_EQ(c->getLastError(), "");
}

TEST(RemoteManagement, FailedFetchKeepsTheListAndSkipsTheAck) {
    PxTest::TestServer server;
    auto c = signedIn(server);
    server.queueRmc(Quovan::RMC_DISPLAY_MESSAGE_KEY, "m");
    server.injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::nonXml(htmlErrorPage()));
    // The list starts with a marker record, so a fetch that cleared it before failing would be
    // noticed.
    RecordList commands{std::make_shared<Record>(Record{{"rid", "keep"}})};
    EXPECT_FALSE(c->getAndAckRmcCommands(commands));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->at("rid"), "keep");
    EXPECT_TRUE(server.requests(Quovan::QUOVAN_ACK_RMC_COMMANDS).empty());
    // The command stays queued because no acknowledgement went out, so a later fetch can still
    // deliver it.
    EXPECT_EQ(server.rmcQueue().size(), 1u);
}

TEST(RemoteManagement, PushedConfigurationIsKeptWholeButLoggedMasked) {
    PxTest::TestServer server;
    auto c = signedIn(server);
    const std::string payload = "<wendrixcfg><httpproxypassword>hunter2</httpproxypassword></wendrixcfg>";
    server.queueRmc(Quovan::RMC_APPLY_CONFIG, "", payload);
    // Capture starts after the sign-in, so the log checked below belongs to the fetch and its
    // acknowledgement.
    PxTest::LogCapture log;
    RecordList commands;
    ASSERT_TRUE(c->getAndAckRmcCommands(commands));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->at(Quovan::RMC_PAYLOAD_KEY), payload);
    // Proves that the fetch was logged at all; without it, the missing password below could just
    // mean an empty log.
    EXPECT_TRUE(log.contains("getRmcCommands : "));
    EXPECT_FALSE(log.contains("hunter2"));
}

// The acknowledgement joins the rids with "#": a command whose rid is not a
// plain number (the "#" in it, empty, absent, any other character) cannot
// be named in it alone. It is skipped, logged and never acknowledged; the
// commands around it are handed out and acknowledged, and the server takes
// that acknowledgement.
TEST(RemoteManagement, ACommandWhoseRidIsNoPlainNumberIsSkippedAndNeverAcknowledged) {
    PxTest::TestServer server;
    auto c = signedIn(server);
    // A marker compared by value further down: it leaves the rid element out altogether, which is
    // a different case from the empty rid "".
    const std::string absent = "<absent>";
    // Several of these would pass a lenient number parser: "12a" by its leading digits, "+7" and
    // "-7" by their sign, "0x1f" as hexadecimal. "7%2358" contains the encoded form of the
    // separator.
    const std::vector<std::string> rids = {"5#6", "", absent, "abc", "12a", "-7", "+7", "7.0", "0x1f", "7%2358"};
    for (const std::string& rid : rids) {
        SCOPED_TRACE("rid " + rid);
        server.clearRmc();
        server.clearRequests();
        // Rids 41 and 42 are really queued, so that the server can accept their acknowledgement
        // although the fetch itself is answered with a canned reply.
        server.queueRmc(Quovan::RMC_DISPLAY_MESSAGE_KEY, "before", "", {{"rid", "41"}});
        server.queueRmc(Quovan::RMC_DISPLAY_MESSAGE_KEY, "after", "", {{"rid", "42"}});
        const std::string odd = "<rmc_command>" + (rid == absent ? std::string() : "<rid>" + rid + "</rid>") +
                                "<remote_command_id>10002</remote_command_id></rmc_command>";
        // The odd command stands between two good ones, which shows that skipping it does not end
        // the reading of the reply. One use per round keeps the canned reply away from the fetches
        // after the loop, which need the real queue.
        server.injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS,
                           PxTest::ServerFault::reply(200,
                                                      "<rmc><rmc_command><rid>41</rid><remote_command_id>10000"
                                                      "</remote_command_id><message>before</message></rmc_command>" +
                                                          odd +
                                                          "<rmc_command><rid>42</rid><remote_command_id>10000"
                                                          "</remote_command_id><message>after</message></rmc_command>"
                                                          "</rmc>",
                                                      "text/xml")
                               .times(1));
        PxTest::LogCapture log;
        RecordList commands;
        ASSERT_TRUE(c->getAndAckRmcCommands(commands)) << c->getLastError();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->at(Quovan::MESSAGE_KEY), "before");
        EXPECT_EQ(commands[1]->at(Quovan::MESSAGE_KEY), "after");
        EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_ACK_RMC_COMMANDS).formValue("command_rids"), "41#42");
        EXPECT_TRUE(server.rmcQueue().empty());
        // With no rid to quote, the log line names the command by its id alone; an empty rid is
        // still quoted as "".
        EXPECT_TRUE(log.contains(rid == absent ? "getRmcCommands : Command without a rid (10002) cannot be acknowledged"
                                               : "getRmcCommands : Command rid \"" + rid +
                                                     "\" (10002) cannot be acknowledged (its rid is not a plain "
                                                     "number); it is skipped and not acknowledged"))
            << log.all();
    }

    // Queued so on the server, it stays queued, and every fetch skips it
    // again while the commands behind it are acknowledged.
    server.clearRmc();
    server.queueRmc(Quovan::RMC_APPLY_CONFIG, "", "<x/>", {{"rid", "5#6"}});
    for (const char* message : {"first fetch", "second fetch"}) {
        SCOPED_TRACE(message);
        // Queued behind the odd command, so it is delivered just when the skipping works again on
        // this fetch.
        server.queueRmc(Quovan::RMC_DISPLAY_MESSAGE_KEY, message);
        RecordList commands;
        ASSERT_TRUE(c->getAndAckRmcCommands(commands)) << c->getLastError();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->at(Quovan::MESSAGE_KEY), message);
        const auto left = server.rmcQueue();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].at("rid"), "5#6");
    }
}
