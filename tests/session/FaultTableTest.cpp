// What the session calls do when the server misbehaves: each fault of the
// table is applied to the sign-in and to the remote-management fetch of a
// signed-in object; every call must end with false, no exception, and the
// state the conventions promise.
#include "SessionFixture.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

using Quovan::QuovanConnector;
using Quovan::Record;
using Quovan::RecordList;
using namespace SessionTest;

namespace {

struct FaultRow {
    const char* name;
    PxTest::ServerFault fault;
    const char* signInError;  // "*": the library's text, not empty
};

std::vector<FaultRow> faultTable() {
    return {
        {"non-XML body", PxTest::ServerFault::nonXml(htmlErrorPage()),
         "Invalid response, check Server. The server answered with a web page, not a reply (HTTP status 200)"},
        {"empty body", PxTest::ServerFault::reply(200, ""), "Invalid response, check Server."},
        {"two command records",
         PxTest::ServerFault::reply(200,
                                    "<r><command><result>1</result></command><command><result>1</result>"
                                    "</command></r>",
                                    "text/xml"),
         ""},
        {"dropped connection", PxTest::ServerFault::drop(), "*"},
        {"reply cut short", PxTest::ServerFault::cut(), "*"},
        {"stall past the time-out", PxTest::ServerFault::stall(), "*"},
    };
}

}  // namespace

TEST(FaultTable, SignInFailsCleanly) {
    PxTest::TestServer server;
    for (const FaultRow& row : faultTable()) {
        SCOPED_TRACE(row.name);
        server.reset();
        server.addProfile("alice", "s3cret pass");
        server.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND, row.fault);
        auto c = connectorFor(server.url());
        c->setTimeouts(shortTimeouts(1));
        bool result = true;
        EXPECT_NO_THROW(result = c->Authenticate(true));
        EXPECT_FALSE(result);
        EXPECT_FALSE(c->isAuthenticated());
        EXPECT_FALSE(c->isBadLogin());
        EXPECT_TRUE(c->getCookies().empty());
        const std::string error = c->getLastError();
        if (std::string(row.signInError) == "*") EXPECT_FALSE(error.empty());
        else EXPECT_EQ(error, row.signInError);
    }
}

TEST(FaultTable, SessionCallsFailCleanlyAndKeepTheirOutputs) {
    PxTest::TestServer server;
    for (const FaultRow& row : faultTable()) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        const bool twoRecords = name == "two command records";
        const bool stall = name == "stall past the time-out";  // each call waits out its time-out
        server.reset();
        server.addProfile("alice", "s3cret pass");
        auto c = connectorFor(server.url());
        ASSERT_TRUE(c->Authenticate(true));
        c->setTimeouts(shortTimeouts(1));
        server.injectFault("*", row.fault);

        RecordList kept{std::make_shared<Record>(Record{{"rid", "keep"}})};
        if (!twoRecords) {
            // (Two "command" records are a status reply without a status record.)
            EXPECT_FALSE(c->getServerStatus(kept, true));
            EXPECT_EQ(kept.at(0)->at("rid"), "keep");
            EXPECT_FALSE(c->getRmcCommands(kept));
            EXPECT_EQ(kept.at(0)->at("rid"), "keep");
        }
        if (stall) continue;
        EXPECT_FALSE(c->ackRmcCommands(kept));
        EXPECT_FALSE(c->requestDeviceAccess());
        EXPECT_FALSE(c->do2FAVerification("1"));
        bool other = false;
        EXPECT_FALSE(c->getAuthenticationInfo(other));
        c->detectLan();
        EXPECT_EQ(c->getServerURI(), server.url());
        // The object stays signed in with its cookies through all of it.
        EXPECT_TRUE(c->isAuthenticated());
        EXPECT_EQ(c->getCookies().size(), 2u);
        // A remote sign-in whose reply cannot be read fails even on a
        // signed-in object.
        EXPECT_FALSE(c->doRemoteLogin("q"));
    }
}
