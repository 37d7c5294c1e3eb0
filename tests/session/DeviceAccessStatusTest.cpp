// Device-access requests and the server status against the test server.
#include "SessionFixture.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

using Quovan::QuovanConnector;
using Quovan::Record;
using Quovan::RecordList;
using namespace SessionTest;

// Answers "1" and "2" both accept the request; "2" additionally asks for an administrator's
// approval.
TEST(DeviceAccess, UserAndAdministratorApprovalAreAcceptedWithoutSignIn) {
    const struct {
        const char* answer;
        bool admin;
    } table[] = {{"1", false}, {"2", true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.answer);
        // A fresh server for each row keeps the request log separate, so the count of one below
        // holds for both rows.
        PxTest::TestServer server;
        // The plus sign checks the encoding: it must travel as %2B, because a bare "+" in a form
        // body is read as a space.
        server.addProfile("a+b", "", {{"deviceaccess", row.answer}});
        auto c = connectorFor(server.url(), {{"profile", "a+b"}});
        ASSERT_TRUE(c->requestDeviceAccess());
        // Acceptance is not a sign-in. The object now waits for a device code and has no session
        // yet.
        EXPECT_FALSE(c->isAuthenticated());
        EXPECT_TRUE(c->isDevAuthCodeRequired());
        EXPECT_EQ(c->isAdminApprovalRequired(), row.admin);
        EXPECT_FALSE(c->isBadLogin());
        // A message is left even though the call succeeded. This first read clears it, so the next
        // one returns an empty string.
        EXPECT_FALSE(c->getLastError().empty());
        EXPECT_EQ(c->getLastError(), "");

        const auto req = server.lastRequest(Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND);
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.header("User-Agent"), "Wendrix");
        EXPECT_EQ(req.header("Device-Info"), deviceInfo(true));
        // The whole body is compared, so the order of the fields matters too: the user id first,
        // then the client block.
        EXPECT_EQ(req.body, "userid=a%2Bb&" + clientBlockWire());
        const auto requests = server.deviceRequests();
        ASSERT_EQ(requests.size(), 1u);
        // The server sees the original name again after decoding, which proves the round trip.
        EXPECT_EQ(requests[0].at("userid"), "a+b");
    }
}

TEST(DeviceAccess, RefusalAndRepliesThatSetCookies) {
    PxTest::TestServer server;
    server.addProfile("alice", "", {{"deviceaccess", "0"}});
    auto c = connectorFor(server.url());
    EXPECT_FALSE(c->requestDeviceAccess());
    // A refusal is marked as a bad login, unlike the broken replies in the fault table, which
    // leave that mark unset.
    EXPECT_TRUE(c->isBadLogin());
    EXPECT_FALSE(c->isDevAuthCodeRequired());
    EXPECT_EQ(c->getLastError(), "Device access refused");

    // An accepting reply that sets a cookie (status 500 is not looked at).
    server.injectFault(Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND,
                       PxTest::ServerFault::reply(500, commandReply("2", "wait"), "text/xml")
                           .header("Set-Cookie: sneaky=1"));
    EXPECT_TRUE(c->requestDeviceAccess());
    // The cookie of this reply must not be stored, since asking for access does not open a
    // session.
    EXPECT_TRUE(c->getCookies().empty());
    EXPECT_TRUE(c->isAdminApprovalRequired());
    // A later refusal keeps what the acceptance set.
    server.clearFaults();
    // With the fault gone, the profile's own answer "0" applies again.
    EXPECT_FALSE(c->requestDeviceAccess());
    EXPECT_TRUE(c->isDevAuthCodeRequired());
    EXPECT_TRUE(c->isAdminApprovalRequired());

    // " 2" is not "2": values are compared exactly.
    server.injectFault(Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND,
                       PxTest::ServerFault::reply(200, commandReply(" 2", "x"), "text/xml"));
    EXPECT_FALSE(c->requestDeviceAccess());
}

TEST(ServerStatus, ReadsTheStatusRecordOnlyWhenAnsweredWith200) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    auto c = connectorFor(server.url());

    // The old record makes it visible whether a call replaced the list or left it alone.
    RecordList status{std::make_shared<Record>(Record{{"old", "1"}})};
    // The second argument says whether a session is required: true stops the call before sign-in,
    // false below lets it go out without cookies.
    EXPECT_FALSE(c->getServerStatus(status, true));  // not signed in: nothing sent
    EXPECT_TRUE(server.requests(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND).empty());
    EXPECT_EQ(status.size(), 1u);

    ASSERT_TRUE(c->getServerStatus(status, false));  // asked without a session
    EXPECT_FALSE(server.lastRequest(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND).hasHeader("Cookie"));

    ASSERT_TRUE(c->Authenticate(true));
    ASSERT_TRUE(c->getServerStatus(status, true));
    // Still one record after two successful calls: each call replaces the list instead of adding
    // to it.
    ASSERT_EQ(status.size(), 1u);
    const Record& s = *status[0];
    EXPECT_EQ(s.at(Quovan::OS_KEY), Quovan::QUOVAN_CLOUD_VALUE);
    EXPECT_EQ(s.at("currentprofile"), "alice");
    EXPECT_TRUE(s.count(Quovan::RMC_LEVEL_KEY));
    EXPECT_EQ(s.at(Quovan::NETWORKFOLDER_NAME_KEY), "Network Shares");

    // A valid document under status 500 is refused and the old list stays.
    server.injectFault(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND,
                       PxTest::ServerFault::reply(500, "<s><status><OS>QUOVAN_CLOUD</OS></status></s>", "text/xml"));
    // The status code decides here, whereas a device-access reply is accepted under 500. The body
    // alone would parse and would have replaced the record.
    EXPECT_FALSE(c->getServerStatus(status, true));
    EXPECT_EQ(status[0]->at("currentprofile"), "alice");
    // An HTML page under 200 fails too.
    server.clearFaults();
    server.injectFault(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND, PxTest::ServerFault::nonXml(htmlErrorPage()));
    EXPECT_FALSE(c->getServerStatus(status, true));
    // The count shows that the list was not emptied before the page failed to parse.
    EXPECT_EQ(status.size(), 1u);
    // The last error is never touched by the status call.
    c->setLastError("before");
    server.clearFaults();
    // Even a successful call must not clear an error that the caller has not read yet.
    EXPECT_TRUE(c->getServerStatus(status, true));
    EXPECT_EQ(c->getLastError(), "before");
}

TEST(ServerStatus, MissingCurrentProfileIsARefusalForTheSignInChecks) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    server.removeStatus("currentprofile");
    // An empty value and a removed one are different cases: this key is still sent, while
    // currentprofile is missing altogether.
    server.setStatus(Quovan::RMC_LEVEL_KEY, "");
    auto c = connectorFor(server.url());
    ASSERT_TRUE(c->Authenticate(true));
    RecordList status;
    // The fetch itself succeeds without currentprofile. The refusal comes only from
    // statusCurrentProfile, so code that signs in has to call both.
    ASSERT_TRUE(c->getServerStatus(status, true));
    ASSERT_EQ(status.size(), 1u);
    std::string profile;
    EXPECT_FALSE(QuovanConnector::statusCurrentProfile(status, profile));
    EXPECT_TRUE(status[0]->count(Quovan::RMC_LEVEL_KEY));  // empty rmclevel still present
}
