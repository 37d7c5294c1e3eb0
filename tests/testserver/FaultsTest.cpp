// Injected faults, one row per kind, and the recorder's bounds.
#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "HttpClient.h"
#include "connector/Constants.h"
#include "support/TestServer.h"

using namespace PxTest;

namespace {

// The timeout is in seconds. The stall case shortens it to 1, since there nothing but the client's
// own timeout ends the wait.
HttpCall statusCall(const TestServer& s, int timeout = 20) {
    HttpCall c;
    c.url = s.url() + Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND;
    c.timeoutSeconds = timeout;
    return c;
}

}  // namespace

TEST(TestServerFaults, EachKindDoesWhatItSays) {
    TestServer server;
    const std::string path = Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND;

    // With times(1) the next request uses the fault up, so each step below meets only the fault
    // injected just before it.
    server.injectFault(path, ServerFault::nonXml("<html>down</html>").times(1));
    HttpReply r = httpCall(statusCall(server));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>down</html>");

    server.injectFault(path, ServerFault::reply(503, "busy").header("Retry-After: 5").times(1));
    r = httpCall(statusCall(server));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "5");

    server.injectFault(path, ServerFault::drop().times(1));
    EXPECT_THROW(httpCall(statusCall(server)), Poco::Exception);

    server.injectFault(path, ServerFault::stall().times(1));
    EXPECT_THROW(httpCall(statusCall(server, 1)), Poco::TimeoutException);

    // A cut reply announces the whole length and delivers less.
    server.injectFault(path, ServerFault::cut(20).times(1));
    try {
        r = httpCall(statusCall(server));
        EXPECT_EQ(r.body.size(), 20u);
        EXPECT_GT(std::stoul(r.header("Content-Length")), 20u);
    } catch (const Poco::Exception&) {
        // Reporting the short body as an error is as good.
    }

    // Faults used up: the real answer again; the skipped-then-applied order holds.
    EXPECT_NE(httpCall(statusCall(server)).body.find("<status>"), std::string::npos);
    // after(1) lets one request through and times(1) then spoils one, so three calls in a row give
    // 200, 500, 200.
    server.injectFault(path, ServerFault::httpStatus(500).after(1).times(1));
    EXPECT_EQ(httpCall(statusCall(server)).status, 200);
    EXPECT_EQ(httpCall(statusCall(server)).status, 500);
    EXPECT_EQ(httpCall(statusCall(server)).status, 200);

    auto recorded = server.requests(path);
    // Stops the test before the indexing below could run past the end. Entries are in order of
    // arrival: 0 is the non-XML answer, recorded as "reply" like the 503 after it, and 2 is the
    // drop, whose status stays 0.
    ASSERT_GE(recorded.size(), 5u);
    EXPECT_EQ(recorded[0].fault, "reply");
    EXPECT_EQ(recorded[2].fault, "drop");
    EXPECT_EQ(recorded[2].status, 0);
}

TEST(TestServerFaults, ConnectionDroppedWhileBodyArrives) {
    TestServer server;
    // The body is 8 MiB against a limit of 1000 bytes, so the connection goes while most of it is
    // still unsent. The request is recorded all the same, with a length short of the full body.
    server.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND, ServerFault::dropBody(1000));
    HttpCall c;
    c.method = "POST";
    c.url = server.url() + Quovan::QUOVAN_LOGINGUEST_COMMAND;
    c.body.assign(8 * 1024 * 1024, 'x');
    EXPECT_THROW(httpCall(c), Poco::Exception);
    RecordedRequest rec = server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND);
    EXPECT_EQ(rec.fault, "dropbody");
    EXPECT_LT(rec.bodyLength, c.body.size());
}

// The form is 7 + 2097152 bytes long, far above the 65536 the recorder keeps. The total is only
// checked to be at least that much, which leaves open how far the server reads a form it refuses.
// Header values are recorded with their percent escapes as sent, and the lookup by "device-info"
// shows that the case of a name does not matter.
TEST(TestServerFaults, RecorderKeepsTheBodyHeadAndTheTotalLength) {
    TestServer server;
    HttpCall c;
    c.method = "POST";
    c.url = server.url() + Quovan::QUOVAN_LOGINGUEST_COMMAND;
    c.body = "userid=" + std::string(2 * 1024 * 1024, 'a');
    c.headers = {{"Device-Info", "Wendrix%28host%29%0A"}};
    HttpReply r = httpCall(c);
    EXPECT_EQ(r.status, 413);  // form bodies are bounded
    RecordedRequest rec = server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND);
    EXPECT_EQ(rec.body.size(), 64u * 1024);
    EXPECT_GE(rec.bodyLength, 64u * 1024);
    EXPECT_EQ(rec.header("device-info"), "Wendrix%28host%29%0A");
    EXPECT_EQ(rec.method, "POST");
}
