// The exact request of every sharing call (method, path and query, body,
// content type, protocol version, cookie, trace line), and what each call does
// when it is not signed in: nothing sent, false, out-parameters kept, its own
// error line, and the last error as the call's rule says.
#include "SharingFixture.h"

#include "support/LogCapture.h"

using namespace SharingTest;

TEST_F(SharingTest, EveryCallSendsItsExactRequest) {
    for (const CallRow& row : callTable()) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        PxTest::LogCapture log;
        Outs outs;
        EXPECT_NO_THROW(row.run(*conn, outs));

        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const PxTest::RecordedRequest& r = reqs[0];
        EXPECT_EQ(r.method, row.method);
        EXPECT_EQ(r.target, row.target);
        EXPECT_EQ(r.version, row.version);
        EXPECT_EQ(r.body, row.body);
        EXPECT_EQ(r.bodyLength, row.body.size());
        if (row.formType) {
            EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        } else {
            EXPECT_FALSE(r.hasHeader("Content-Type"));
        }
        if (std::string(row.method) == "GET") EXPECT_FALSE(r.hasHeader("Content-Length"));
        else EXPECT_EQ(r.header("Content-Length"), std::to_string(row.body.size()));
        EXPECT_EQ(r.header("User-Agent"), "Wendrix");
        EXPECT_NE(r.header("Cookie").find("pxsession="), std::string::npos);

        const std::string trace = server.url() + row.traceSuffix;
        bool traced = false;
        for (const auto& line : log.lines()) traced = traced || line == trace;
        EXPECT_TRUE(traced) << "no trace line '" << trace << "' in:\n" << log.all();
        // No share password and no cookie value reaches the log.
        EXPECT_FALSE(log.contains("secret")) << log.all();
        for (const auto& cookie : conn->getCookies()) {
            if (cookie.getName() == "pxsession") {
                EXPECT_FALSE(log.contains(cookie.getValue()));
            }
        }
    }
}

TEST(SharingSignedOut, NothingIsSentAndTheOutputsStay) {
    PxTest::TempEnv env;
    PxTest::TestServer server;
    auto conn = connectorFor(server.url(), PROFILE, PASSWORD);  // never signed in
    for (const CallRow& row : callTable()) {
        SCOPED_TRACE(row.name);
        PxTest::LogCapture log;
        conn->setLastError("earlier failure");
        Outs outs;
        bool result = true;
        EXPECT_NO_THROW(result = row.run(*conn, outs));
        EXPECT_FALSE(result);
        EXPECT_TRUE(outs.allKept());
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_EQ(log.lines()[0], row.notSignedIn);
        EXPECT_EQ(log.priorities()[0], Poco::Message::PRIO_ERROR);
        // Only the apply call empties the last error; no call sets it.
        EXPECT_EQ(conn->getLastError(), row.kind == Kind::Judged ? "" : "earlier failure");
    }
    EXPECT_TRUE(server.requests().empty());
}
