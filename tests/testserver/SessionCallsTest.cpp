// The test server's session calls through plain HTTP requests: a sign-in's
// cookie is what a later call needs, each sign-in outcome, and the
// remote-management queue that acknowledgements empty.
#include <gtest/gtest.h>

#include "HttpClient.h"
#include "connector/Constants.h"
#include "support/TestServer.h"

using namespace PxTest;

namespace {

// Plays a client of the test server through single HTTP calls and checks the XML replies, the
// cookies and what the server recorded. post and get keep nothing between calls, so a session
// exists on the client side only as the cookie list a test takes from one reply and passes to the
// next call. field reads one value out of a reply. Steps within a test build on each other:
// profiles are added before they sign in, and a command is queued before it is fetched and
// acknowledged.
HttpReply post(const TestServer& s, const std::string& command, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& cookies = {}) {
    HttpCall c;
    c.method = "POST";
    c.url = s.url() + command;
    c.body = body;
    c.cookies = cookies;
    return httpCall(c);
}

HttpReply get(const TestServer& s, const std::string& command,
              const std::vector<std::pair<std::string, std::string>>& cookies = {}) {
    HttpCall c;
    c.url = s.url() + command;
    c.cookies = cookies;
    return httpCall(c);
}

// Returns the raw text between the first opening and the first closing tag, with entities left as
// they are. In "<rid>7</rid>" a is 0 and b is 6, so substr(5, 1) gives "7". A missing element
// gives "<absent>", which keeps it apart from an empty one, which gives "".
std::string field(const std::string& xml, const std::string& name) {
    std::size_t a = xml.find("<" + name + ">");
    std::size_t b = xml.find("</" + name + ">");
    if (a == std::string::npos || b == std::string::npos) return "<absent>";
    return xml.substr(a + name.size() + 2, b - a - name.size() - 2);
}

}  // namespace

TEST(TestServerSession, SignInCookieIsWhatLaterCallsNeed) {
    TestServer server;
    // The password needs escaping in a form body: a bare "&" would end the field after "p", so the
    // sign-in below sends it as p%26ss%20word.
    server.addProfile("alice", "p&ss word");
    std::string rid = server.queueRmc(Quovan::RMC_DISPLAY_MESSAGE_KEY, "Hello <there>");

    // Without a session the remote-management fetch is refused.
    HttpReply denied = post(server, Quovan::QUOVAN_GET_RMC_COMMANDS, "remote_client_id=c1");
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(field(denied.body, "message"), "Not signed in");

    HttpReply login = post(server, Quovan::QUOVAN_LOGINGUEST_COMMAND, "userid=alice&password=p%26ss%20word");
    ASSERT_EQ(field(login.body, "result"), "1");
    // Asserted because the next line indexes the list; the whole list is then passed on as the
    // session.
    ASSERT_EQ(login.cookies.size(), 2u);
    EXPECT_EQ(login.cookies[0].first, "pxsession");

    HttpReply status = get(server, Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND, login.cookies);
    EXPECT_EQ(field(status.body, "currentprofile"), "alice");
    EXPECT_EQ(field(status.body, "OS"), Quovan::QUOVAN_CLOUD_VALUE);

    HttpReply fetched = post(server, Quovan::QUOVAN_GET_RMC_COMMANDS,
                             "remote_client_id=c1&remote_client_status=0&remote_client_status_message=No%20Issues%20Found",
                             login.cookies);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(field(fetched.body, "rid"), rid);
    // field does not unescape, so this shows the reply carrying the queued "<there>" as entities
    // rather than as markup.
    EXPECT_EQ(field(fetched.body, "message"), "Hello &lt;there&gt;");
    // The fetch also reports the client's own state, and the server keeps it decoded: "%20" has
    // become a space.
    EXPECT_EQ(server.lastClientStatus()["remote_client_status_message"], "No Issues Found");

    HttpReply ack = post(server, Quovan::QUOVAN_ACK_RMC_COMMANDS, "command_rids=" + rid + "&remote_client_id=c1",
                         login.cookies);
    EXPECT_EQ(field(ack.body, "result"), "1");
    EXPECT_TRUE(server.rmcQueue().empty());
    // A second acknowledgement of the same rid is refused.
    ack = post(server, Quovan::QUOVAN_ACK_RMC_COMMANDS, "command_rids=" + rid + "&remote_client_id=c1", login.cookies);
    EXPECT_EQ(field(ack.body, "result"), "0");

    // An expired session gets its own message.
    EXPECT_EQ(server.expireSessions("alice"), 1);
    // The cookies are the ones that worked above. The status is 401 just as without a session, so
    // only the message tells the two cases apart.
    HttpReply expired = post(server, Quovan::QUOVAN_GET_RMC_COMMANDS, "remote_client_id=c1", login.cookies);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(field(expired.body, "message"), "Session expired");

    // The recorder saw the password as sent, and decodes it.
    RecordedRequest rec = server.lastRequest(Quovan::QUOVAN_LOGINGUEST_COMMAND);
    EXPECT_EQ(rec.body, "userid=alice&password=p%26ss%20word");
    EXPECT_EQ(rec.formValue("password"), "p&ss word");
}

TEST(TestServerSession, SignInOutcomes) {
    TestServer server;
    server.addProfile("pw", "right");
    server.addProfile("dev", "", {{"devicecode", "D-1"}});
    server.addProfile("old", "", {{"devicecode", "D-2"}, {"devicecodeexpired", "1"}});
    server.addProfile("two", "right", {{"twofa", "123456"}});
    // The result codes seen here: "1" signed in, "0" refused, "10" the right device code but
    // expired, "3" the right password with the second factor still due.
    struct Case {
        std::string body, result;
    } cases[] = {
        {"userid=pw&password=right", "1"},  {"userid=pw&password=wrong", "0"},
        {"userid=nobody&password=right", "0"}, {"userid=dev&dsc=D-1", "1"},
        {"userid=dev&dsc=D-9", "0"},        {"userid=old&dsc=D-2", "10"},
        {"userid=two&password=right", "3"}, {"userid=pw", "0"},
    };
    for (const auto& c : cases) {
        HttpReply r = post(server, Quovan::QUOVAN_LOGINGUEST_COMMAND, c.body);
        EXPECT_EQ(field(r.body, "result"), c.result) << c.body;
        // Cookies must come with "1" and with no other result, so neither "3" nor "10" opens a
        // session.
        EXPECT_EQ(r.cookies.empty(), c.result != "1") << c.body;
    }

    // The second factor: a wrong code keeps the token usable, the right one signs in.
    std::string token = field(post(server, Quovan::QUOVAN_LOGINGUEST_COMMAND, "userid=two&password=right").body, "message");
    // The token is the message of the "3" reply. The same one serves both attempts, so a server
    // that dropped it after the wrong code would fail the second.
    HttpReply wrong = post(server, Quovan::QUOVAN_2FALOGIN_COMMAND, "userid=two&code=000000&token=" + token);
    EXPECT_EQ(field(wrong.body, "result"), "0");
    HttpReply right = post(server, Quovan::QUOVAN_2FALOGIN_COMMAND, "userid=two&code=123456&token=" + token);
    EXPECT_EQ(field(right.body, "result"), "1");
    EXPECT_FALSE(right.cookies.empty());
    // The cookies come from the second-factor reply, which shows that this step opens the session.
    HttpReply info = get(server, Quovan::QUOVAN_GETAUTHENTICATIONINFO_COMMAND, right.cookies);
    EXPECT_EQ(field(info.body, "profile"), "two");
}

TEST(TestServerSession, DeviceAccessAnswersAndStatusFields) {
    TestServer server;
    server.addProfile("u", "", {{"deviceaccess", "2"}});
    server.addProfile("v", "");
    EXPECT_EQ(field(post(server, Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND, "userid=u&remote_client_id=c9").body, "result"), "2");
    EXPECT_EQ(field(post(server, Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND, "userid=v").body, "result"), "1");
    EXPECT_EQ(field(post(server, Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND, "userid=w").body, "result"), "0");
    auto requests = server.deviceRequests();
    // The refused request for the unknown "w" is recorded too, hence three entries in call order.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["remote_client_id"], "c9");

    server.setStatus(Quovan::API_LEVEL_KEY, "1");
    server.removeStatus(Quovan::RMC_LEVEL_KEY);
    server.setStatus("currentprofile", "someone");
    std::string body = get(server, Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND).body;
    EXPECT_EQ(field(body, "apilevel"), "1");
    // A removed status field must be missing from the reply, not empty.
    EXPECT_EQ(field(body, "rmclevel"), "<absent>");
    // No cookie was sent, so this name can come only from the value set above.
    EXPECT_EQ(field(body, "currentprofile"), "someone");

    // The LAN probe redirects to the web page, or where a test says.
    HttpReply probe = get(server, "/");
    // The 302 itself is visible because httpCall hands the redirect back instead of following it.
    EXPECT_EQ(probe.status, 302);
    EXPECT_EQ(probe.header("Location"), "/ui/core/index.html");
    server.setSetting("lanlocation", server.url2() + "/ui/core/index.html");
    EXPECT_EQ(get(server, "/").header("Location"), server.url2() + "/ui/core/index.html");
}
