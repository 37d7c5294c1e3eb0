// Authentication info, the remote-answer sign-in and LAN address detection.
#include "SessionFixture.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

using Quovan::QuovanConnector;
using Quovan::RecordList;
using namespace SessionTest;

// Checks three exchanges made around the normal sign-in: asking which profile the session belongs
// to, signing in by answering the server's questions, and probing for a LAN address by redirect.
// Each test sets up the server's profile, settings or faults, makes the call, and compares the
// connector's state with the requests the server recorded. For LAN detection the result is the
// server address that later calls use.
TEST(RemoteSignIn, AuthenticationInfoComparesTheProfile) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    auto c = connectorFor(server.url());
    bool other = false;
    ASSERT_TRUE(c->getAuthenticationInfo(other));
    EXPECT_TRUE(other);  // no session: the server names no profile
    EXPECT_FALSE(server.lastRequest(Quovan::QUOVAN_GETAUTHENTICATIONINFO_COMMAND).hasHeader("Cookie"));
    ASSERT_TRUE(c->Authenticate(true));
    ASSERT_TRUE(c->getAuthenticationInfo(other));
    EXPECT_FALSE(other);

    // Two info records make the reply ambiguous even though the first one names a profile.
    server.injectFault(Quovan::QUOVAN_GETAUTHENTICATIONINFO_COMMAND,
                       PxTest::ServerFault::reply(200, "<r><info><profile>x</profile></info><info/></r>", "text/xml"));
    // Set to true beforehand, so the check after the failed call shows that the output argument
    // was left alone.
    other = true;
    EXPECT_FALSE(c->getAuthenticationInfo(other));
    EXPECT_TRUE(other);
}

TEST(RemoteSignIn, AnswersTheServersQuestionsAndSignsIn) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass",
                      {{"remotequestion", "Pet & name?"}, {"remoteanswer", "Rex&Co"}, {"remoterepeat", "1"}});
    // The digest key present but empty: the password is hashed instead.
    auto c = connectorFor(server.url(), {{"remoteans", "Rex&Co"}, {"sha1password", ""}});
    // The first round sends the question passed in here. The server then asks its own question
    // once, so a second round carries that text, and this one signs in.
    ASSERT_TRUE(c->doRemoteLogin("First?"));
    EXPECT_TRUE(c->isAuthenticated());
    EXPECT_FALSE(c->isBadLogin());
    EXPECT_EQ(c->getCookies().size(), 2u);

    const auto reqs = server.requests(Quovan::QUOVAN_AUTHENTICATEPROFILE_COMMAND);
    ASSERT_EQ(reqs.size(), 2u);
    const std::string digest = QuovanConnector::getSHA1Hash("s3cret pass");
    // The whole body is compared, so the plain password cannot be in it: its SHA-1 digest goes
    // instead, and both question and answer are encoded.
    EXPECT_EQ(reqs[0].body, "secretqn=First%3F&secretans=Rex%26Co&password=" + digest);
    EXPECT_EQ(reqs[1].formValue("secretqn"), "Pet & name?");
    EXPECT_FALSE(reqs[0].hasFormValue("userid"));
    EXPECT_EQ(reqs[0].header("Device-Info"), deviceInfo(true));
}

TEST(RemoteSignIn, QuestionRoundsAreCapped) {
    PxTest::TestServer server;
    // With this setting the server goes on asking past the client's limit, so the cap alone ends
    // the exchange.
    server.addProfile("alice", "s3cret pass", {{"remotequestion", "Again?"}, {"remoterepeat", "-1"}});
    auto c = connectorFor(server.url());
    EXPECT_FALSE(c->doRemoteLogin("Q"));
    EXPECT_FALSE(c->isAuthenticated());
    EXPECT_TRUE(c->isBadLogin());
    EXPECT_FALSE(c->getLastError().empty());
    // Exactly the allowed number of requests: the client neither gives up early nor sends one more
    // before it stops.
    EXPECT_EQ(server.requests(Quovan::QUOVAN_AUTHENTICATEPROFILE_COMMAND).size(),
              static_cast<size_t>(QuovanConnector::MAX_REMOTE_ANSWER_ROUNDS));
}

TEST(RemoteSignIn, SecondFactorAndRefusalReplies) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass", {{"twofa", "42"}});
    // Here the settings hold a ready digest, the counterpart of the empty digest key in the
    // earlier test.
    auto c = connectorFor(server.url(), {{"sha1password", QuovanConnector::getSHA1Hash("s3cret pass")}});
    EXPECT_FALSE(c->doRemoteLogin("Q"));
    // A demand for a second factor is a waiting state and not a refusal, so it sets neither the
    // bad-login flag nor an error text.
    EXPECT_TRUE(c->is2FARequired());
    EXPECT_FALSE(c->isBadLogin());
    EXPECT_EQ(c->getLastError(), "");

    auto wrong = connectorFor(server.url(), {{"password", "bad"}});
    EXPECT_FALSE(wrong->doRemoteLogin("Q"));
    EXPECT_TRUE(wrong->isBadLogin());
    EXPECT_EQ(wrong->getLastError(), "Invalid credentials");
}

TEST(LanDetection, TakesOnlyAnAbsoluteSameSchemeRedirect) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    const std::string url2 = server.url2();
    ASSERT_FALSE(url2.empty());
    const struct {
        const char* status;
        std::string location;
        std::string expected;
    } table[] = {
        {"302", url2 + "/ui/core/index.html?x=1#f", url2},
        {"302", url2, url2},
        {"302", url2 + "/ui/core/index.html/ui/core/index.html", url2},
        {"302", "/ui/core/index.html", server.url()},
        {"302", "/elsewhere", server.url()},
        {"302", "https://127.0.0.1:1/ui/core/index.html", server.url()},
        {"302", "http:///ui/core/index.html", server.url()},
        {"301", url2 + "/ui/core/index.html", server.url()},
        {"307", url2 + "/ui/core/index.html", server.url()},
        {"200", url2 + "/ui/core/index.html", server.url()},
    };
    auto c = connectorFor(server.url());
    // Signed in first, so there are session cookies to leave out; otherwise the check that the
    // probes carry none would prove nothing.
    ASSERT_TRUE(c->Authenticate(true));
    for (const auto& row : table) {
        SCOPED_TRACE(row.status + std::string(" ") + row.location);
        server.setSetting("lanstatus", row.status);
        server.setSetting("lanlocation", row.location);
        c->detectLan();
        // The connector is shared by the rows, and the first refused row follows three accepted
        // ones: its expected value shows that a failed detection returns to the configured address
        // and does not keep the last one found.
        EXPECT_EQ(c->getServerURI(), row.expected);
    }
    // Every probe went to the configured address, bare: no headers, no cookies.
    for (const auto& probe : server.requests("/")) {
        EXPECT_EQ(probe.listener, "http");
        EXPECT_EQ(probe.method, "GET");
        EXPECT_FALSE(probe.hasHeader("Cookie"));
        EXPECT_FALSE(probe.hasHeader("User-Agent"));
        EXPECT_FALSE(probe.hasHeader("Device-Info"));
    }
    // After a detection the calls go to the detected address.
    server.setSetting("lanstatus", "302");
    server.setSetting("lanlocation", url2 + "/ui/core/index.html");
    c->detectLan();
    RecordList status;
    ASSERT_TRUE(c->getServerStatus(status, true));
    // The listener "http2" belongs to the second address. The session from the first address is
    // still accepted there.
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND).listener, "http2");
}

TEST(LanDetection, UnreachableServerKeepsTheConfiguredAddress) {
    PxTest::TestServer server;
    const std::string url = server.url();
    auto c = connectorFor(url);
    server.injectFault("/", PxTest::ServerFault::drop());
    // The probe gets no answer. The call must not throw, which would fail the test, and must leave
    // the address usable.
    c->detectLan();
    EXPECT_EQ(c->getServerURI(), url);
}
