// What every sharing call does when the server misbehaves: each fault of the
// table is applied to every call of the call table. A call never throws; where
// it fails its out-parameters keep what they held; no call sets the last
// error (the apply call empties it).
#include "SharingFixture.h"

#include "support/LogCapture.h"

using namespace SharingTest;

namespace {

// The outcome a table cell predicts: Ok means the call returns true, Fail means it returns false
// and leaves its out-parameters as they were.
enum Expect { Fail, Ok };

// One fault with the outcome it must give for each kind of call. The rows are filled by position,
// so the order records, commands, text, judged must match the initialisers in faultTable().
struct FaultRow {
    const char* name;
    PxTest::ServerFault fault;
    Expect records, commands, text, judged;
};

// Well-formed command reply that says no. Its "0" and "No way" are compared literally in the test
// below, so change both together.
const std::string REFUSAL =
    "<?xml version=\"1.0\"?><commands><command><result>0</result><message>No way</message></command></commands>";

// Text calls do not parse the reply, so an HTML page is Ok for them while an empty body still
// fails. REFUSAL appears twice: with status 500 it fails everywhere, with 200 a commands call
// hands it back as a success.
std::vector<FaultRow> faultTable() {
    return {
        {"HTML error page (not XML)",
         PxTest::ServerFault::nonXml("<html><body><h1>502 Bad Gateway</h1><hr><p>proxy</body></html>"), Fail, Fail, Ok,
         Fail},
        {"well-formed HTML page", PxTest::ServerFault::reply(200, "<html><body><p>Sign in</p></body></html>"), Fail,
         Fail, Ok, Fail},
        {"empty body", PxTest::ServerFault::reply(200, "", "text/xml"), Fail, Fail, Fail, Fail},
        {"HTTP 500 with a command record", PxTest::ServerFault::reply(500, REFUSAL, "text/xml"), Fail, Fail, Fail, Fail},
        {"HTTP 404 with a page", PxTest::ServerFault::reply(404, "Not found"), Fail, Fail, Fail, Fail},
        {"refusal in place of the records", PxTest::ServerFault::reply(200, REFUSAL, "text/xml"), Fail, Ok, Ok, Fail},
        {"dropped connection", PxTest::ServerFault::drop(), Fail, Fail, Fail, Fail},
        {"reply cut short", PxTest::ServerFault::cut(), Fail, Fail, Fail, Fail},
    };
}

Expect expected(const FaultRow& f, Kind kind) {
    switch (kind) {
        case Kind::Records: return f.records;
        case Kind::Commands: return f.commands;
        case Kind::Text: return f.text;
        case Kind::Judged: return f.judged;
    }
    // Reached only by a value outside the four kinds.
    return Fail;
}

}  // namespace

TEST_F(SharingTest, FaultTableAcrossEveryCall) {
    for (const FaultRow& fault : faultTable()) {
        // Drops the previous row's fault, so that just this one is in force.
        server.clearFaults();
        server.injectFault("*", fault.fault);
        for (const CallRow& row : callTable()) {
            SCOPED_TRACE(std::string(fault.name) + " / " + row.name);
            PxTest::LogCapture log;
            // Set again for each call, because the apply call empties it and the check at the end
            // needs a known text.
            conn->setLastError("earlier failure");
            Outs outs;
            bool result = false;
            // If the call throws, result stays false and the remaining rows still run.
            EXPECT_NO_THROW(result = row.run(*conn, outs));
            const bool ok = expected(fault, row.kind) == Ok;
            EXPECT_EQ(result, ok) << log.all();
            if (!ok) {
                EXPECT_TRUE(outs.allKept());
                // (The apply call writes a refusal at trace priority.)
                if (row.kind != Kind::Judged) EXPECT_GE(log.count(Poco::Message::PRIO_ERROR), 1) << log.all();
                else EXPECT_FALSE(log.lines().empty());
            } else if (row.kind == Kind::Text) {
                EXPECT_EQ(outs.text, fault.fault.body);
            } else if (row.kind == Kind::Commands) {
                // Stops the test before the index below could read an empty list.
                ASSERT_EQ(outs.records.size(), 1u);
                EXPECT_EQ((*outs.records[0])[Quovan::RESULT_KEY], "0");
                EXPECT_EQ((*outs.records[0])[Quovan::MESSAGE_KEY], "No way");
            }
            // The judged call must leave this empty even when it fails, as it does in every row
            // here.
            EXPECT_EQ(conn->getLastError(), row.kind == Kind::Judged ? "" : "earlier failure");
        }
    }
}

// The failure line joins the call's name and the library's text: directly for
// most calls, with " : Caught Exception " for the list reads, alone for the
// apply call.
TEST_F(SharingTest, FailureLinesNameTheCall) {
    server.injectFault("*", PxTest::ServerFault::nonXml("<html><body><p>unclosed</body></html>"));
    const struct {
        const char* name;
        std::string head;
    } expectations[] = {
        {"quickShare", "quickShare"},
        {"getSharePassword", "getSharePassword"},
        {"getInstalledPluginList", "getInstalledPluginList : Caught Exception "},
        {"getACLSForPath", "getACLSForPath : Caught Exception "},
    };
    for (const CallRow& row : callTable()) {
        for (const auto& e : expectations) {
            if (row.name != std::string(e.name)) continue;
            SCOPED_TRACE(row.name);
            PxTest::LogCapture log;
            Outs outs;
            EXPECT_FALSE(row.run(*conn, outs));
            // Guards the back() below against an empty log.
            ASSERT_GE(log.count(Poco::Message::PRIO_ERROR), 1);
            const std::string last = log.lines().back();
            // With start position 0, rfind can match only at the beginning, so this is a prefix
            // test.
            EXPECT_EQ(last.rfind(e.head, 0), 0u) << last;
            EXPECT_GT(last.size(), e.head.size());
            // Tells the two forms apart: "quickShare : Caught Exception ..." would pass the prefix
            // test but has a blank right after the name.
            EXPECT_NE(last.substr(e.head.size(), 1), " ") << last;
        }
        if (row.kind == Kind::Judged) {
            PxTest::LogCapture log;
            Outs outs;
            EXPECT_FALSE(row.run(*conn, outs));
            ASSERT_GE(log.count(Poco::Message::PRIO_ERROR), 1);
            EXPECT_EQ(log.lines().back().find("applyACL"), std::string::npos) << log.all();
        }
    }
}
