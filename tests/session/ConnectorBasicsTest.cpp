// The connection object's own helpers, without a server: request preparation,
// value encoding, reply judging, the capped reply reader, the last error and
// the catch-all guard.
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using Quovan::QuovanConnector;
using Quovan::Record;
using Quovan::RecordList;

namespace {

// Wraps one settings record in the list form the constructor takes. settingsWith({}) still holds
// one empty record, which is a different case from the empty RecordList{} used in
// SettingsLookupNeverInserts.
RecordList settingsWith(const Record& fields) {
    return RecordList{std::make_shared<Record>(fields)};
}

// Stands for a parsed reply holding a single record, so the judging helpers can be tested without
// parsing XML.
RecordList oneRecord(const Record& fields) { return RecordList{std::make_shared<Record>(fields)}; }

}  // namespace

// Only prepares messages and reads them back. No request is sent, so nothing has to listen on the
// address.
TEST(ConnectorBasics, DeviceInfoEndsInEncodedLineFeedOnPostOnly) {
    QuovanConnector c(settingsWith({{"url", "http://127.0.0.1:1"}}), false, "Agent X");
    const std::string node = QuovanConnector::encodeValue(QuovanConnector::nodeName());

    Poco::Net::HTTPRequest post(Poco::Net::HTTPMessage::HTTP_1_1);
    c.createPostMessage(post, "/core/loginguest");
    EXPECT_EQ(post.getMethod(), "POST");
    EXPECT_EQ(post.getURI(), "/core/loginguest");
    EXPECT_EQ(post.get("User-Agent"), "Agent X");
    // The whole text is percent-encoded: "Agent X(" gives Agent%20X%28, the closing bracket %29
    // and the line feed %0A. The node name is encoded on its own above, which gives the same
    // result because encoding works byte by byte. The GET below must end at %29.
    EXPECT_EQ(post.get("Device-Info"), "Agent%20X%28" + node + "%29%0A");
    // No sign-in has happened, so there are no session cookies and the header must be absent
    // altogether.
    EXPECT_FALSE(post.has("Cookie"));

    Poco::Net::HTTPRequest get(Poco::Net::HTTPMessage::HTTP_1_1);
    c.createGetMessage(get, "/core/getsystemstatus?nousage=0");
    EXPECT_EQ(get.getMethod(), "GET");
    EXPECT_EQ(get.getURI(), "/core/getsystemstatus?nousage=0");
    EXPECT_EQ(get.get("Device-Info"), "Agent%20X%28" + node + "%29");
}

TEST(ConnectorBasics, ValuesAreEncodedWithTheSpecialCharacters) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        {"/My docs/a&b+c.txt", "%2FMy%20docs%2Fa%26b%2Bc.txt"},
        {"p=a&b+c#d", "p%3Da%26b%2Bc%23d"},
        {"keep-_.~09azAZ", "keep-_.~09azAZ"},
        {"(x)\n", "%28x%29%0A"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    // Letters, digits and the four signs - _ . ~ pass unchanged; the other bytes in the table
    // become % and two upper-case hex digits. Encoding goes by byte and not by character, so the
    // two UTF-8 bytes C3 A9 give two escapes. The input is streamed so that a failure names its
    // row.
    for (const auto& row : table) EXPECT_EQ(QuovanConnector::encodeValue(row.in), row.out) << row.in;

    std::string body;
    // The separator is written only when the body already holds a field, so this first call adds
    // no leading "&". The "&" and "=" inside the second value are encoded and so cannot split it
    // into further fields.
    QuovanConnector::appendField(body, "userid", "a b");
    QuovanConnector::appendField(body, "password", "x&y=z");
    EXPECT_EQ(body, "userid=a%20b&password=x%26y%3Dz");
}

TEST(ConnectorBasics, Sha1IsFortyLowerCaseHexDigits) {
    EXPECT_EQ(QuovanConnector::getSHA1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Empty input still has a digest of full length; it must not come back as an empty string.
    EXPECT_EQ(QuovanConnector::getSHA1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(ConnectorBasics, CommandReplyJudgement) {
    std::string result, message;
    using R = QuovanConnector::CommandReply;
    // Success needs exactly one record whose result is exactly "1". The message is handed out as
    // well.
    EXPECT_EQ(QuovanConnector::judgeCommandReply(oneRecord({{"result", "1"}, {"message", "ok"}}), result, message),
              R::Success);
    EXPECT_EQ(message, "ok");
    // The value is not trimmed, so a leading space is enough to turn success into a refusal.
    EXPECT_EQ(QuovanConnector::judgeCommandReply(oneRecord({{"result", " 1"}}), result, message), R::Refused);
    EXPECT_EQ(QuovanConnector::judgeCommandReply(oneRecord({{"message", "m"}}), result, message), R::Refused);
    // The same two strings serve all calls here. A record without a result must leave an empty
    // string, not a value from an earlier call.
    EXPECT_EQ(result, "");
    // No record is Unexpected and not Refused: the server gave no verdict. Two records below are
    // judged the same way, even though both say "1".
    EXPECT_EQ(QuovanConnector::judgeCommandReply(RecordList{}, result, message), R::Unexpected);
    RecordList two = oneRecord({{"result", "1"}});
    two.push_back(std::make_shared<Record>(Record{{"result", "1"}}));
    EXPECT_EQ(QuovanConnector::judgeCommandReply(two, result, message), R::Unexpected);
}

TEST(ConnectorBasics, StatusWithoutCurrentProfileIsARefusal) {
    // The preset value shows that a failed lookup leaves the output alone. An empty currentprofile
    // counts the same as a missing one.
    std::string profile = "unchanged";
    EXPECT_FALSE(QuovanConnector::statusCurrentProfile(RecordList{}, profile));
    EXPECT_FALSE(QuovanConnector::statusCurrentProfile(oneRecord({{"OS", "QUOVAN_CLOUD"}}), profile));
    EXPECT_FALSE(QuovanConnector::statusCurrentProfile(oneRecord({{"currentprofile", ""}}), profile));
    EXPECT_EQ(profile, "unchanged");
    EXPECT_TRUE(QuovanConnector::statusCurrentProfile(oneRecord({{"currentprofile", "ann"}}), profile));
    EXPECT_EQ(profile, "ann");
}

TEST(ConnectorBasics, ReplyBodyIsCapped) {
    std::istringstream small("<a/>");
    // The limit is inclusive: four bytes pass a limit of 4. One byte too many, 10000 against 9999,
    // throws instead of returning a shortened body that might be parsed as if complete.
    EXPECT_EQ(QuovanConnector::readReplyBody(small, 4), "<a/>");
    std::istringstream big(std::string(10000, 'x'));
    EXPECT_THROW(QuovanConnector::readReplyBody(big, 9999), Poco::DataException);
}

TEST(ConnectorBasics, ParseRecordsThrowsOnMalformedReply) {
    // Records are found by their element name inside the root; the list has one entry for the one
    // command element.
    EXPECT_EQ(QuovanConnector::parseRecords("command", "<r><command><result>1</result></command></r>").size(), 1u);
    EXPECT_THROW(QuovanConnector::parseRecords("command", "<html><body>oops"), Poco::Exception);
    // An empty body is a parse error, not an empty list, so callers can tell it from a readable
    // reply without records.
    EXPECT_THROW(QuovanConnector::parseRecords("command", ""), Poco::Exception);
}

TEST(ConnectorBasics, GuardTurnsEveryExceptionIntoFalse) {
    // Filled by the observer, which receives the failure that guardedCall swallowed. The checks
    // below read it after each call.
    QuovanConnector::Failure seen;
    auto observe = [&](const QuovanConnector::Failure& f) { seen = f; };
    EXPECT_TRUE(QuovanConnector::guardedCall("op", [] { return true; }, observe));
    // The explicit bool return type is needed: a lambda that only throws would otherwise be
    // deduced as returning void.
    EXPECT_FALSE(QuovanConnector::guardedCall("op", []() -> bool { throw Poco::TimeoutException("slow"); }, observe));
    EXPECT_EQ(seen.className, std::string("Poco::TimeoutException"));
    EXPECT_FALSE(seen.xmlError);
    // The unclosed "<x" makes the parser throw before empty() is reached, so the false comes from
    // the guard. The flag separates an unreadable reply from other failures such as the time-out
    // above.
    EXPECT_FALSE(QuovanConnector::guardedCall(
        "op", []() -> bool { return !QuovanConnector::parseRecords("command", "<x").empty(); }, observe));
    EXPECT_TRUE(seen.xmlError);
    EXPECT_FALSE(QuovanConnector::guardedCall("op", []() -> bool { throw std::runtime_error("boom"); }, observe));
    EXPECT_EQ(seen.displayText, "boom");
    // An int has no exception base class, so only a catch-all handler can stop it.
    EXPECT_FALSE(QuovanConnector::guardedCall("op", []() -> bool { throw 42; }, observe));
}

TEST(ConnectorBasics, LastErrorIsReturnedOnceAndClearsItsClass) {
    QuovanConnector c(settingsWith({}), false, "A");
    c.setLastError("denied", "Poco::Exception");
    // Reading the error also clears it. A caller that needs the text twice has to keep its own
    // copy.
    EXPECT_EQ(c.getLastError(), "denied");
    EXPECT_EQ(c.getLastError(), "");
    EXPECT_EQ(c.getLastErrorClass(), "");
}

TEST(ConnectorBasics, SettingsLookupNeverInserts) {
    // The test keeps its own pointer to the record so that it can check the size after the
    // lookups. An inserting lookup of "profile" would make it 2.
    auto record = std::make_shared<Record>(Record{{"url", "http://h"}});
    QuovanConnector c(RecordList{record}, false, "A");
    EXPECT_EQ(c.getSetting("profile"), "");
    EXPECT_FALSE(c.hasSetting("profile"));
    EXPECT_EQ(record->size(), 1u);
    EXPECT_EQ(c.getServerURI(), "http://h");

    QuovanConnector empty(RecordList{}, false, "A");
    EXPECT_EQ(empty.getServerURI(), "");
    // Without any settings record the sign-in ends with false and leaves no error text.
    EXPECT_FALSE(empty.Authenticate(true));
    EXPECT_EQ(empty.getLastError(), "");
}

TEST(ConnectorBasics, ResetSessionForgetsSettingsAndCannotSignInAgain) {
    QuovanConnector c(settingsWith({{"url", "http://127.0.0.1:1"}, {"profile", "p"}, {"password", "x"}}), false, "A");
    // The overridden user type must survive the reset, while the settings, and with them the
    // address and the password, are dropped. That is why the later sign-in has nothing to work
    // with.
    c.overrideUserType(2);
    c.resetSession();
    EXPECT_FALSE(c.isAuthenticated());
    EXPECT_TRUE(c.getSettings().empty());
    EXPECT_EQ(c.getUserType(), 2);
    EXPECT_FALSE(c.Authenticate(true));
}

TEST(ConnectorBasics, StreamFactoriesRegisterOnce) {
    { QuovanConnector a(settingsWith({}), true, "A"); }
    // The flag belongs to the class, so it stays set after the first object is destroyed.
    EXPECT_TRUE(QuovanConnector::m_registered);
    // A second registration would throw inside the opener; it must not happen.
    EXPECT_NO_THROW({ QuovanConnector b(settingsWith({}), true, "A"); });
}

TEST(ConnectorBasics, CallsBeforeSignInSendNothing) {
    // Port 1 on loopback: a request would fail; the guard must stop it first.
    QuovanConnector c(settingsWith({{"url", "http://127.0.0.1:1"}}), false, "A");
    // One empty record lets the test see that refused calls do not clear the caller's list.
    RecordList list{std::make_shared<Record>()};
    EXPECT_FALSE(c.getServerStatus(list, true));
    EXPECT_FALSE(c.getRmcCommands(list));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(c.getAndAckRmcCommands(list));
    // Acknowledging nothing counts as done even without a session; a list with an entry needs one.
    EXPECT_TRUE(c.ackRmcCommands(RecordList{}));
    EXPECT_FALSE(c.ackRmcCommands(list));
    EXPECT_EQ(c.getLastError(), "");
}

TEST(ConnectorBasics, UnreadableServerAddressFailsWithoutThrowing) {
    // The opening bracket starts an IPv6 host that is never closed, so the address cannot be
    // parsed. Each call below must turn that into a plain failure.
    QuovanConnector c(settingsWith({{"url", "http://[bad"}, {"profile", "p"}, {"password", "x"}}), false, "A");
    bool other = false;
    EXPECT_NO_THROW({
        EXPECT_FALSE(c.Authenticate(true));
        EXPECT_FALSE(c.requestDeviceAccess());
        EXPECT_FALSE(c.do2FAVerification("1"));
        EXPECT_FALSE(c.getAuthenticationInfo(other));
        EXPECT_FALSE(c.doRemoteLogin("q"));
        c.detectLan();
    });
    // The failed calls, detectLan included, must leave the configured address as it was.
    EXPECT_EQ(c.getServerURI(), "http://[bad");
}

TEST(ConnectorBasics, LoginModeThatIsNoNumberEndsWithoutRequest) {
    QuovanConnector c(settingsWith({{"url", "http://127.0.0.1:1"}, {"profile", "p"}, {"loginmode", "one"},
                                    {"password", "x"}}),
                      false, "A");
    EXPECT_FALSE(c.Authenticate(true));
    // A failed connection would leave the library's text here. The empty string, together with no
    // bad-login mark, shows that the sign-in stopped earlier.
    EXPECT_EQ(c.getLastError(), "");
    EXPECT_FALSE(c.isBadLogin());
}

TEST(ConnectorBasics, SecretsInReplyTextsAreMasked) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        {"<c><password>pw</password><x>1</x></c>", "<c><password>*********</password><x>1</x></c>"},
        {"&lt;httpproxypassword&gt;pw&lt;/httpproxypassword&gt;",
         "&lt;httpproxypassword&gt;*********&lt;/httpproxypassword&gt;"},
        {"<devauthcode>a</devauthcode><devauthcode>b</devauthcode>",
         "<devauthcode>*********</devauthcode><devauthcode>*********</devauthcode>"},
        // Any element named like a secret (pushed configuration has names of
        // its own); other elements are kept.
        {"<passwords>pw</passwords>", "<passwords>*********</passwords>"},
        {"&lt;ServerPassword&gt;pw&lt;/ServerPassword&gt;&lt;x&gt;1&lt;/x&gt;",
         "&lt;ServerPassword&gt;*********&lt;/ServerPassword&gt;&lt;x&gt;1&lt;/x&gt;"},
        {"<maxdownloadsizeinmb>30</maxdownloadsizeinmb><apitoken/>", "<maxdownloadsizeinmb>30</maxdownloadsizeinmb><apitoken/>"},
        {"<password></password>", "<password></password>"},
        {"<token>unterminated", "<token>*********"},
    };
    // The mask has a fixed width, so it does not reveal the length of the secret. Plain and
    // entity-escaped tags are both handled, an empty element stays empty, and a value without a
    // closing tag is masked to the end of the text.
    for (const auto& row : table) EXPECT_EQ(QuovanConnector::maskSecretsInText(row.in), row.out) << row.in;
}
