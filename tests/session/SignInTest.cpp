// Sign-in by password or device code and the second factor, against the test
// server: the exact wire form, every outcome, and that no secret is logged.
#include "support/LogCapture.h"
#include "SessionFixture.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <functional>

using Quovan::QuovanConnector;
using Quovan::RecordList;
using namespace SessionTest;

// Drives a connector through password, device-code and second-factor sign-in against a local test
// server that records each request. The tests compare the exact bytes sent, the flags and last
// error the connector holds afterwards, and the cookies that make up the session. A sign-in that
// needs a second factor leaves a token in the connector, and do2FAVerification() sends it back, so
// the order of the two calls matters. The last test reads the captured log for secrets.
TEST(SignIn, PasswordSignInWireFormAndSessionCookies) {
    PxTest::TestServer server;
    server.addProfile("al ice&co", "p&=+ w");
    // Name and password contain a space, "&", "=" and "+", the characters that break a form body
    // when they are not encoded.
    auto c = connectorFor(server.url(), {{"profile", "al ice&co"}, {"password", "p&=+ w"}});

    ASSERT_TRUE(c->Authenticate(true));
    EXPECT_TRUE(c->isAuthenticated());
    EXPECT_EQ(c->getUserType(), 1);

    const auto req = server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/core/loginguest");
    EXPECT_EQ(req.header("User-Agent"), "Wendrix");
    EXPECT_EQ(req.header("Device-Info"), deviceInfo(true));
    EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_FALSE(req.hasHeader("Cookie"));
    // A space must go as %20 and "+" as %2B, because a form decoder reads a bare "+" as a space
    // and the password would no longer match.
    EXPECT_EQ(req.body, "userid=al%20ice%26co&password=p%26%3D%2B%20w&" + clientBlockWire());
    EXPECT_EQ(req.formValue("userid"), "al ice&co");
    EXPECT_EQ(req.formValue("password"), "p&=+ w");

    // The session is the cookies of the sign-in reply, sent by every later call.
    const auto cookies = c->getCookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].getName(), "pxsession");
    EXPECT_EQ(cookies[1].getName(), "pxlang");
    RecordList status;
    ASSERT_TRUE(c->getServerStatus(status, true));
    const auto get = server.lastRequest(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND);
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/core/getsystemstatus?nousage=0");
    // A GET sends the value without the encoded line feed (%0A) that ends it on a POST.
    EXPECT_EQ(get.header("Device-Info"), deviceInfo(false));
    // Both cookies go in one header, in the order in which the sign-in reply set them.
    EXPECT_EQ(get.header("Cookie"), "pxsession=" + cookies[0].getValue() + "; pxlang=en");
    ASSERT_EQ(status.size(), 1u);
    // The server names the profile from the session, so this shows that the cookies were
    // recognised and not just sent.
    EXPECT_EQ((*status[0])["currentprofile"], "al ice&co");
}

TEST(SignIn, ClientTypeAndDeviceCodeOnTheWire) {
    PxTest::TestServer server;
    server.addProfile("alice", "", {{"devicecode", "AB-12/cd"}});
    // The default settings also hold a password, yet login mode 1 must send the device code in its
    // place.
    auto c = connectorFor(server.url(), {{"loginmode", "1"}, {"devauthcode", "AB-12/cd"}, {"RMC_CLIENT_TYPE", ""}});
    ASSERT_TRUE(c->Authenticate(true));
    const auto req = server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND);
    EXPECT_FALSE(req.hasFormValue("password"));
    EXPECT_EQ(req.formValue("dsc"), "AB-12/cd");
    // Checked in the raw body, since the decoded value above would look the same if the slash had
    // been sent unencoded.
    EXPECT_NE(req.body.find("&dsc=AB-12%2Fcd&"), std::string::npos) << req.body;
    // Present but empty: the field goes with an empty value.
    EXPECT_EQ(req.body.substr(req.body.size() - 20), "&remote_client_type=");
}

namespace {

// One row of the outcome table: how to prepare the server, which settings to change, and the state
// expected after one sign-in. The six booleans stand in the order declared here, so in "device
// code refused" the values false, false, false, true, true, false mean invalid code and code
// required, but no bad login.
struct Outcome {
    const char* name;
    std::function<void(PxTest::TestServer&)> serverSetup;
    Quovan::Record settings;
    bool signedIn, twoFa, sessionTimeout, invalidCode, codeRequired, badLogin;
    const char* lastError;  // "*": any non-empty text
    bool requestSent;
};

void profileWithPassword(PxTest::TestServer& s) { s.addProfile("alice", "s3cret pass"); }

}  // namespace

TEST(SignIn, EveryOutcomeSetsItsFlagsAndLastError) {
    const Outcome table[] = {
        {"signed in", profileWithPassword, {}, true, false, false, false, false, false, "", true},
        {"wrong password", profileWithPassword, {{"password", "nope"}},
         false, false, false, false, false, true, "Invalid username or password", true},
        {"second factor",
         [](PxTest::TestServer& s) { s.addProfile("alice", "s3cret pass", {{"twofa", "123456"}}); }, {},
         false, true, false, false, false, false, "", true},
        {"device code",
         [](PxTest::TestServer& s) { s.addProfile("alice", "", {{"devicecode", "D1"}}); },
         {{"loginmode", "1"}, {"devauthcode", "D1"}}, true, false, false, false, false, false, "", true},
        {"device code refused",
         [](PxTest::TestServer& s) { s.addProfile("alice", "", {{"devicecode", "D1"}}); },
         {{"loginmode", "1"}, {"devauthcode", "D2"}}, false, false, false, true, true, false, "", true},
        {"device code refused in mode 2 is a plain refusal",
         [](PxTest::TestServer& s) { s.addProfile("alice", "", {{"devicecode", "D1"}}); },
         {{"loginmode", "2"}, {"devauthcode", "D2"}}, false, false, false, false, false, true,
         "Invalid device authorization code", true},
        {"device session expired",
         [](PxTest::TestServer& s) { s.addProfile("alice", "", {{"devicecode", "D1"}, {"devicecodeexpired", "1"}}); },
         {{"loginmode", "1"}, {"devauthcode", "D1"}}, false, false, true, false, false, false, "", true},
        {"result 2 is a refusal",
         [](PxTest::TestServer& s) {
             // Only result and message are given. The text of the message must come out as the
             // last error, with the bad-login flag set.
             s.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND,
                           PxTest::ServerFault::reply(200, commandReply("2", "Answer the question"), "text/xml"));
         },
         {}, false, false, false, false, false, true, "Answer the question", true},
        {"two command records",
         [](PxTest::TestServer& s) {
             // Both records report success, but a reply must hold exactly one command to count, so
             // nobody is signed in and no flag or text is set.
             s.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND,
                           PxTest::ServerFault::reply(200,
                                                      "<r><command><result>1</result></command>"
                                                      "<command><result>1</result></command></r>",
                                                      "text/xml"));
         },
         {}, false, false, false, false, false, false, "", true},
        // A web page, broken or well-formed, or a redirection to one, is
        // named as what it is.
        {"html error page",
         [](PxTest::TestServer& s) {
             // This page leaves tags unclosed, so it cannot be read as XML.
             s.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND, PxTest::ServerFault::nonXml(htmlErrorPage()));
         },
         {}, false, false, false, false, false, false,
         "Invalid response, check Server. The server answered with a web page, not a reply (HTTP status 200)", true},
        {"well-formed web page",
         [](PxTest::TestServer& s) {
             // This one can be read as XML, so a parser error is not enough to tell a web page
             // from a reply.
             s.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND,
                           PxTest::ServerFault::nonXml("<!DOCTYPE html><html><body><p>Sign in</p></body></html>"));
         },
         {}, false, false, false, false, false, false,
         "Invalid response, check Server. The server answered with a web page, not a reply (HTTP status 200)", true},
        {"redirection",
         [](PxTest::TestServer& s) {
             // The redirect is not treated as a sign-in reply; the status named in the error is
             // its own 302.
             s.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND,
                           PxTest::ServerFault::reply(302, "").header("Location: /ui/core/index.html"));
         },
         {}, false, false, false, false, false, false,
         "Invalid response, check Server. The server answered with a web page, not a reply (HTTP status 302)", true},
        {"no stored password", profileWithPassword, {{"password", ""}},
         false, false, false, false, false, false, "", false},
        {"no stored device code", profileWithPassword, {{"loginmode", "1"}},
         false, false, false, false, false, false, "", false},
    };
    PxTest::TestServer server;
    for (const Outcome& row : table) {
        SCOPED_TRACE(row.name);
        server.reset();  // state, faults and recorded requests
        row.serverSetup(server);
        // A new connector for each row, so no flag, cookie or error text is carried over from the
        // row before.
        auto c = connectorFor(server.url(), row.settings);
        EXPECT_EQ(c->Authenticate(true), row.signedIn);
        EXPECT_EQ(c->isAuthenticated(), row.signedIn);
        EXPECT_EQ(c->is2FARequired(), row.twoFa);
        EXPECT_EQ(c->isDevAuthSessionTimeout(), row.sessionTimeout);
        EXPECT_EQ(c->isDevAuthInvalidCode(), row.invalidCode);
        EXPECT_EQ(c->isDevAuthCodeRequired(), row.codeRequired);
        EXPECT_EQ(c->isBadLogin(), row.badLogin);
        // Cookies are kept after a completed sign-in alone; a pending second factor leaves none.
        EXPECT_EQ(c->getCookies().empty(), !row.signedIn);
        const std::string error = c->getLastError();
        if (std::string(row.lastError) == "*") EXPECT_FALSE(error.empty());
        else EXPECT_EQ(error, row.lastError);
        // A missing password or device code ends the call before anything is sent. The other rows
        // send one request, which also rules out a silent retry.
        EXPECT_EQ(server.requests(Quovan::QUOVAN_LOGINGUEST_COMMAND).size(), row.requestSent ? 1u : 0u);
    }
}

TEST(SignIn, SecondFactorWrongThenRightCode) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass", {{"twofa", "123456"}});
    auto c = connectorFor(server.url());
    ASSERT_FALSE(c->Authenticate(true));
    ASSERT_TRUE(c->is2FARequired());
    EXPECT_EQ(c->getLastError(), "");

    EXPECT_FALSE(c->do2FAVerification("000000"));
    EXPECT_FALSE(c->isAuthenticated());
    EXPECT_TRUE(c->isBadLogin());
    EXPECT_EQ(c->getLastError(), "Invalid security code");
    const auto wrong = server.lastRequest(Quovan::QUOVAN_2FALOGIN_COMMAND);
    EXPECT_EQ(wrong.header("Device-Info"), deviceInfo(true));
    // The token came with the reply to the password sign-in; the test learns it from what the
    // client sends back.
    const std::string token = wrong.formValue("token");
    EXPECT_FALSE(token.empty());
    // The token is encoded like the other values, and the client block follows as it does in a
    // password sign-in.
    EXPECT_EQ(wrong.body, "userid=alice&code=000000&token=" + QuovanConnector::encodeValue(token) + "&" +
                              clientBlockWire());

    // Uses the same connector without a new password sign-in: a wrong code does not end the wait
    // for the right one.
    ASSERT_TRUE(c->do2FAVerification("123456"));
    EXPECT_TRUE(c->isAuthenticated());
    EXPECT_FALSE(c->is2FARequired());  // the accepted code ends the wait for one
    // The same token as with the wrong code, so a refusal must not use it up.
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_2FALOGIN_COMMAND).formValue("token"), token);
    ASSERT_EQ(c->getCookies().size(), 2u);
    RecordList status;
    ASSERT_TRUE(c->getServerStatus(status, true));
    std::string profile;
    // Reads the profile name out of the status records, which confirms that the second factor led
    // to a working session.
    EXPECT_TRUE(QuovanConnector::statusCurrentProfile(status, profile));
    EXPECT_EQ(profile, "alice");

    // The token is spent: a code given now goes with none.
    EXPECT_FALSE(c->do2FAVerification("123456"));
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_2FALOGIN_COMMAND).formValue("token"), "");
}

TEST(SignIn, SecondFactorWithoutTokenStillSendsTheField) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass", {{"twofa", "1"}});
    auto c = connectorFor(server.url());
    // There was no password sign-in before this call, so the connector holds no token; the server
    // refuses although the code itself is right.
    EXPECT_FALSE(c->do2FAVerification("1"));
    const auto req = server.lastRequest(Quovan::QUOVAN_2FALOGIN_COMMAND);
    // The "&" on both sides pins an empty value: the field is sent, and the next one follows
    // directly.
    EXPECT_NE(req.body.find("&token=&"), std::string::npos) << req.body;
    EXPECT_TRUE(c->isBadLogin());
}

TEST(SignIn, NoSecretReachesTheLogAndPlainHttpIsWarnedOnce) {
    PxTest::TestServer server;
    server.addProfile("alice", "Pa55-word", {{"twofa", "987654"}});
    // Created before the connector, so that anything logged while it is built is captured too.
    PxTest::LogCapture log;
    auto c = connectorFor(server.url(), {{"password", "Pa55-word"}});
    ASSERT_FALSE(c->Authenticate(true));
    ASSERT_TRUE(c->do2FAVerification("987654"));
    // The token and the session cookie are made by the server during the run, so they are
    // collected here to be searched for later.
    const std::string twoFaToken = server.lastRequest(Quovan::QUOVAN_2FALOGIN_COMMAND).formValue("token");
    const std::string cookie = c->getCookies().at(0).getValue();

    // A reply with two records carrying the token is dumped masked.
    server.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND,
                       PxTest::ServerFault::reply(200,
                                                  "<r><command><result>3</result><message>" + twoFaToken +
                                                      "</message></command><command><result>3</result></command></r>",
                                                  "text/xml"));
    // The reply fails because it holds two commands, and this failure writes the reply's contents
    // to the log, the likeliest way for the token to get there.
    EXPECT_FALSE(c->Authenticate(true));

    const std::string all = log.all();
    for (const std::string& secret : {std::string("Pa55-word"), std::string("987654"), twoFaToken, cookie}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << "secret in log: " << secret;
    }
    int warnings = 0;
    // Each comparison adds 0 or 1, so this counts the lines with the warning. The second-factor
    // call adds none of its own.
    for (const auto& line : log.lines()) warnings += line.find("plain HTTP") != std::string::npos;
    EXPECT_EQ(warnings, 2);  // one per sign-in, two sign-ins
}
