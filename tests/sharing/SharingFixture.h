// Shared set-up of the sharing-call tests: a test server with two profiles
// and a signed-in connection object, and the table of every sharing call with
// the exact request it must send. Each row runs its call on a connection
// object with out-parameters that start with marker content, so a test can
// tell "replaced" from "kept".
#pragma once

#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SharingTest {

// SetUp registers this profile with the test server and signs in as it, so both sides read the
// same constant.
inline const std::string PROFILE = "alice";
// Holds the word "secret", as SHARE_PASSWORD does: the request test searches the captured log for
// that word, so a new value has to keep it or the search no longer covers this password.
inline const std::string PASSWORD = "alice-secret";

// The out-parameters of one call, filled with markers before it runs.
struct Outs {
    // One record under the key "marker". The kept checks look for that key, so a list that was
    // emptied, extended or refilled with other records counts as replaced.
    Quovan::RecordList records{std::make_shared<Quovan::Record>(Quovan::Record{{"marker", "records"}})};
    Quovan::RecordList meta{std::make_shared<Quovan::Record>(Quovan::Record{{"marker", "meta"}})};
    std::string text = "marker text";

    // The size is compared first, so records[0] is not reached on an empty list. Only the key is
    // looked up, so a changed value under "marker" would still count as kept.
    bool recordsKept() const { return records.size() == 1 && records[0]->count("marker"); }
    bool metaKept() const { return meta.size() == 1 && meta[0]->count("marker"); }
    // Covers the outputs that a row does not pass to its call as well; those keep their markers
    // whatever the call does.
    bool allKept() const { return recordsKept() && metaKept() && text == "marker text"; }
};

// What a call hands back: record lists (command records or others), text,
// or the judged apply call.
enum class Kind { Records, Commands, Text, Judged };

// Rows are filled by position, so the order of the fields is part of the table: a field moved or
// inserted here shifts the values in the rows of callTable() and in its push_back.
struct CallRow {
    const char* name;
    Kind kind;
    // Gives back the call's own result. The lambda chooses which members of Outs the call may
    // write; applyACL takes none of them.
    std::function<bool(Quovan::QuovanConnector&, Outs&)> run;
    const char* method;       // "POST" or "GET"
    // Compared as one string with the request line, so a GET row has its encoded parameters here
    // and an empty body.
    std::string target;       // path with query as it must arrive
    std::string body;         // exact body
    // Also true for form calls without fields: getShares and searchGroups send an empty body and
    // still name the content type.
    bool formType;            // Content-Type: form (else none)
    const char* version;      // request line version
    // Joined to server.url() and compared with a whole log line. Form fields follow the path after
    // a blank, a query after "?". It can differ from the body: updateShare masks the password, and
    // getSharePassword and applyACL leave the body out.
    std::string traceSuffix;  // the trace line after the server address
    // Compared with the whole line, and it holds the caller's values as passed, not encoded:
    // getShareForId ends in "4 2&x=1", not in "4%202%26x%3D1".
    std::string notSignedIn;  // the error line when not signed in
};

// Awkward values: blanks, "&", "=", "+", "/", "-" and a byte above 127.
inline const std::string SHARE_ID = "4 2&x=1";
// Written out by hand rather than computed, so a wrong encoder can't agree with itself. The blank
// gives %20, "&" gives %26 and "=" gives %3D; "%202" is therefore %20 followed by the digit 2.
// Left raw, the id would add a second field, x=1.
inline const std::string SHARE_ID_WIRE = "4%202%26x%3D1";
// A hex escape takes in all hex digits that follow it, so text added after \xA9 that starts with
// 0-9 or a-f needs a string literal of its own.
inline const std::string PATH = "/alice/a b&c+d-\xC3\xA9";
// "/" is encoded too, as %2F, and "+" as %2B, since a form decoder would read a bare "+" as a
// blank. "-" stays. The last letter is two bytes in UTF-8, and each gets its own escape: %C3%A9.
inline const std::string PATH_WIRE = "%2Falice%2Fa%20b%26c%2Bd-%C3%A9";
// The word "secret" has no character that encoding changes, so one search of the log finds a
// leaked password in its raw and in its encoded form.
inline const std::string SHARE_PASSWORD = "pw&x=1 secret";

// Builds the table anew on each call, in three groups: the plain share calls, the membership calls
// expanded from shorter rows, then the remaining calls. Both table tests loop over the result, so
// a row added to any group is tested signed in and signed out.
inline std::vector<CallRow> callTable() {
    using Quovan::QuovanConnector;
    // The rows keep these bare pointers after the function returns. That works because string
    // literals live as long as the program; a pointer into a local std::string would dangle.
    const char* post = "POST";
    const char* get = "GET";
    const char* h11 = "HTTP/1.1";
    // Texts are matched to the character, so oddities count: deleteShare's error has no blank
    // before the id and reads "share id4 2&x=1". setAllowPublicAccess passes 1, 0, -1 and 12 to
    // show that its numbers go out as given and are not reduced to 0 or 1.
    std::vector<CallRow> t = {
        {"quickShare", Kind::Records, [](QuovanConnector& c, Outs& o) { return c.quickShare(PATH, o.records, o.meta); },
         post, Quovan::QUOVAN_QUICKSHARE, "sharelocation=" + PATH_WIRE, true, h11,
         Quovan::QUOVAN_QUICKSHARE + " sharelocation=" + PATH_WIRE, "Not authenticated. Cannot Share"},
        {"deleteShare", Kind::Commands, [](QuovanConnector& c, Outs& o) { return c.deleteShare(SHARE_ID, o.records); },
         post, Quovan::QUOVAN_SHARE_DELETE, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_SHARE_DELETE + " shareid=" + SHARE_ID_WIRE, "Not authenticated. Cannot remove share id" + SHARE_ID},
        {"getShareForId", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getShareForId(SHARE_ID, o.records); }, post,
         Quovan::QUOVAN_SHARE_GET_FOR_ID, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_SHARE_GET_FOR_ID + " shareid=" + SHARE_ID_WIRE,
         "Not authenticated. Cannot get share for id: " + SHARE_ID},
        {"getShareForPath", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getShareForPath(PATH, o.records); }, post,
         Quovan::QUOVAN_SHARE_GET_FOR_PATH, "path=" + PATH_WIRE, true, h11,
         Quovan::QUOVAN_SHARE_GET_FOR_PATH + " path=" + PATH_WIRE, "Not authenticated. Cannot get share for path: " + PATH},
        {"getShares", Kind::Records, [](QuovanConnector& c, Outs& o) { return c.getShares(o.records); }, post,
         Quovan::QUOVAN_GET_SHARES, "", true, h11, Quovan::QUOVAN_GET_SHARES,
         "Not authenticated. Cannot retrieve shares."},
        {"leaveShare", Kind::Commands, [](QuovanConnector& c, Outs& o) { return c.leaveShare(PATH, o.records); }, post,
         Quovan::QUOVAN_LEAVE_SHARE, "path=" + PATH_WIRE, true, h11, Quovan::QUOVAN_LEAVE_SHARE + " path=" + PATH_WIRE,
         "Not authenticated."},
        {"getUserAccessForShare", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getUserAccessForShare(SHARE_ID, o.records, o.meta); }, post,
         Quovan::QUOVAN_SHARE_GET_USER_ACCESS, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_SHARE_GET_USER_ACCESS + " shareid=" + SHARE_ID_WIRE,
         "Not authenticated. Cannot get users access for share id:" + SHARE_ID},
        {"getGroupAccessForShare", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getGroupAccessForShare(SHARE_ID, o.records); }, post,
         Quovan::QUOVAN_SHARE_GET_GROUP_ACCESS, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_SHARE_GET_GROUP_ACCESS + " shareid=" + SHARE_ID_WIRE,
         "Not authenticated. Cannot get group access for share id: " + SHARE_ID},
        {"searchGroups", Kind::Records, [](QuovanConnector& c, Outs& o) { return c.searchGroups(o.records); }, post,
         Quovan::QUOVAN_SEARCH_GROUPS, "", true, h11, Quovan::QUOVAN_SEARCH_GROUPS, "Not authenticated."},
        {"searchProfile", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.searchProfile("a b&c", o.records); }, post,
         Quovan::QUOVAN_SEARCH_PROFILE, "filter=a%20b%26c", true, h11, Quovan::QUOVAN_SEARCH_PROFILE + " filter=a%20b%26c",
         "Not authenticated."},
        {"setAllowPublicAccess", Kind::Commands,
         [](QuovanConnector& c, Outs& o) { return c.setAllowPublicAccess(SHARE_ID, 1, 0, -1, 12, o.records); }, post,
         Quovan::QUOVAN_SET_ALLOW_PUBLIC_ACCESS,
         "shareid=" + SHARE_ID_WIRE +
             "&allowpublicaccess=1&allowpublicupload=0&allowpublicviewonly=-1&allowpublicuploadonly=12",
         true, h11,
         Quovan::QUOVAN_SET_ALLOW_PUBLIC_ACCESS + " shareid=" + SHARE_ID_WIRE +
             "&allowpublicaccess=1&allowpublicupload=0&allowpublicviewonly=-1&allowpublicuploadonly=12",
         "Not authenticated. Set allow public access failed."},
        {"getRandomPassword", Kind::Commands, [](QuovanConnector& c, Outs& o) { return c.getRandomPassword(o.records); },
         get, Quovan::QUOVAN_GETRANDOMPASSWORD_COMMAND, "", false, h11, Quovan::QUOVAN_GETRANDOMPASSWORD_COMMAND,
         "Not authenticated. Cannot get a random password."},
        {"updateShare", Kind::Commands,
         [](QuovanConnector& c, Outs& o) { return c.updateShare(SHARE_ID, SHARE_PASSWORD, o.records); }, post,
         Quovan::QUOVAN_UPDATE_SHARE, "shareid=" + SHARE_ID_WIRE + "&sharepassword=pw%26x%3D1%20secret", true, h11,
         Quovan::QUOVAN_UPDATE_SHARE + " shareid=" + SHARE_ID_WIRE + "&sharepassword=" +
             Quovan::QuovanConnector::maskedText(),
         "Not authenticated. Cannot update share."},
        {"getSharePassword", Kind::Commands,
         [](QuovanConnector& c, Outs& o) { return c.getSharePassword(SHARE_ID, o.records); }, post,
         Quovan::QUOVAN_GET_PASSWORD_FOR_SHARE, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_GET_PASSWORD_FOR_SHARE, "Not authenticated. Cannot get share password."},
    };
    // Contains "&" and "=", so an unencoded member name would split into two fields, "b" and
    // "o=b".
    const std::string member = "b&o=b";
    const std::string memberWire = "b%26o%3Db";
    const char* changed = "Not authenticated. Cannot change the members of a share.";
    // Holds just what differs between the membership calls; the loop below adds the method,
    // content type, version, trace line and the shared error line.
    struct MemberRow {
        const char* name;
        std::string path;
        std::string body;
        std::function<bool(QuovanConnector&, Outs&)> run;
    };
    // Field order is part of the check. The add and delete calls put the member before shareid,
    // while removeUserFromShare uses the same path as deleteUserFromShare with shareid first. The
    // lambdas copy member because they run after this function has returned; a reference would
    // dangle.
    const std::vector<MemberRow> members = {
        {"addUserToShare", Quovan::QUOVAN_ADD_USER_TO_SHARE, "userid=" + memberWire + "&shareid=" + SHARE_ID_WIRE,
         [member](QuovanConnector& c, Outs& o) { return c.addUserToShare(SHARE_ID, member, o.records); }},
        {"addGroupToShare", Quovan::QUOVAN_ADD_GROUP_TO_SHARE, "groupid=" + memberWire + "&shareid=" + SHARE_ID_WIRE,
         [member](QuovanConnector& c, Outs& o) { return c.addGroupToShare(SHARE_ID, member, o.records); }},
        {"deleteUserFromShare", Quovan::QUOVAN_DELETE_USER_FROM_SHARE,
         "userid=" + memberWire + "&shareid=" + SHARE_ID_WIRE,
         [member](QuovanConnector& c, Outs& o) { return c.deleteUserFromShare(SHARE_ID, member, o.records); }},
        {"deleteGroupFromShare", Quovan::QUOVAN_DELETE_GROUP_FROM_SHARE,
         "groupid=" + memberWire + "&shareid=" + SHARE_ID_WIRE,
         [member](QuovanConnector& c, Outs& o) { return c.deleteGroupFromShare(SHARE_ID, member, o.records); }},
        {"removeUserFromShare", Quovan::QUOVAN_DELETE_USER_FROM_SHARE,
         "shareid=" + SHARE_ID_WIRE + "&userid=" + memberWire,
         [member](QuovanConnector& c, Outs& o) { return c.removeUserFromShare(SHARE_ID, member, o.records); }},
        // Parameters come write, share, sync, download; the body orders them
        // download, share, sync, write. A flag is encoded like any value.
        {"setUserAccessForShare", Quovan::QUOVAN_SET_USER_ACCESS_FOR_SHARE,
         "shareid=" + SHARE_ID_WIRE + "&userid=" + memberWire + "&download=0&share=0&sync=1&write=1",
         [member](QuovanConnector& c, Outs& o) {
             // The flags read write=1, share=0, sync=1, download=0 and arrive as
             // download=0&share=0&sync=1&write=1. The text "ignored" is in neither the expected
             // body nor the trace line, so sending it would fail the row.
             return c.setUserAccessForShare(SHARE_ID, member, "ignored", "1", "0", "1", "0", o.records);
         }},
        {"setGroupAccessForShare", Quovan::QUOVAN_SET_GROUP_ACCESS_FOR_SHARE,
         "shareid=" + SHARE_ID_WIRE + "&groupid=" + memberWire + "&download=0%26admin%3D1&share=1&sync=0&write=1",
         [member](QuovanConnector& c, Outs& o) {
             // The download flag carries "0&admin=1" and must arrive as download=0%26admin%3D1;
             // sent raw, it would add an admin field to the request.
             return c.setGroupAccessForShare(SHARE_ID, member, "ignored", "1", "1", "0", "0&admin=1", o.records);
         }},
    };
    // The trace line repeats the encoded body after a blank, so a membership call with a value
    // that must stay out of the log can't use this shortcut and needs a full row.
    for (const auto& m : members)
        t.push_back({m.name, Kind::Commands, m.run, post, m.path, m.body, true, h11, m.path + " " + m.body, changed});

    // In getFavoritesInList the id "7&px=0" must stay inside its own parameter, giving
    // id=7%26px%3D0&px=1, so it can't displace the px=1 the call adds. getACLSForPath takes meta
    // before records, the reverse of quickShare and getUserAccessForShare.
    const std::vector<CallRow> rest = {
        {"getAccessDetailsForPath", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getAccessDetailsForPath(PATH, o.records); }, post,
         Quovan::QUOVAN_GETACCESSDETAILSFORPATH_COMMAND, "fullpath=" + PATH_WIRE, true, h11,
         Quovan::QUOVAN_GETACCESSDETAILSFORPATH_COMMAND + " fullpath=" + PATH_WIRE,
         "Not authenticated. Cannot get access details for path"},
        {"getInstalledPluginList", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getInstalledPluginList(o.records); }, get,
         Quovan::QUOVAN_GETPLUGINLAUNCHLIST_COMMAND, "", false, h11, Quovan::QUOVAN_GETPLUGINLAUNCHLIST_COMMAND,
         "Not authenticated. Cannot get plugin list"},
        {"getAllFavoriteLists", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getAllFavoriteLists("a b", o.records); }, get,
         Quovan::QUOVAN_GETALLFAVORITELISTS_COMMAND + "?type=a%20b", "", false, h11,
         Quovan::QUOVAN_GETALLFAVORITELISTS_COMMAND + "?type=a%20b", "Not authenticated. Cannot get favorite lists"},
        {"getFavoritesInList", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getFavoritesInList("7&px=0", o.records); }, get,
         Quovan::QUOVAN_GETFAVORITESINLIST_COMMAND + "?id=7%26px%3D0&px=1", "", false, h11,
         Quovan::QUOVAN_GETFAVORITESINLIST_COMMAND + "?id=7%26px%3D0&px=1",
         "Not authenticated. Cannot get favorites in list"},
        {"getACLSForPath", Kind::Records,
         [](QuovanConnector& c, Outs& o) { return c.getACLSForPath(PATH, o.meta, o.records); }, get,
         Quovan::QUOVAN_GETALLACLSFORPATH_COMMAND + "?path=" + PATH_WIRE, "", false, h11,
         Quovan::QUOVAN_GETALLACLSFORPATH_COMMAND + "?path=" + PATH_WIRE, "Not authenticated. Cannot get ACLS for Path"},
        // The body is the caller's own format: sent unchanged, no content type.
        {"applyACL", Kind::Judged,
         [](QuovanConnector& c, Outs&) { return c.applyACL(PATH, "user=bob&perm=R W\n"); }, post,
         Quovan::QUOVAN_APPLYACL_COMMAND + "?path=" + PATH_WIRE, "user=bob&perm=R W\n", false, "HTTP/1.0",
         Quovan::QUOVAN_APPLYACL_COMMAND + "?path=" + PATH_WIRE, "Not authenticated. Cannot apply ACL"},
        {"getPrivateURLForEmail", Kind::Text,
         [](QuovanConnector& c, Outs& o) { return c.getPrivateURLForEmail(SHARE_ID, o.text); }, post,
         Quovan::QUOVAN_SHARE_GET_PRIVATE_URL, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_SHARE_GET_PRIVATE_URL + " shareid=" + SHARE_ID_WIRE,
         "Not authenticated. Cannot get private URL for email for share id: " + SHARE_ID},
        {"getUploadForm", Kind::Text, [](QuovanConnector& c, Outs& o) { return c.getUploadForm(SHARE_ID, o.text); },
         post, Quovan::QUOVAN_GET_UPLOAD_FORM, "shareid=" + SHARE_ID_WIRE, true, h11,
         Quovan::QUOVAN_GET_UPLOAD_FORM + " shareid=" + SHARE_ID_WIRE, "Not authenticated. Cannot Share"},
        {"getUrlForEmail", Kind::Text,
         [](QuovanConnector& c, Outs& o) { return c.getUrlForEmail(SHARE_ID, "a b&c", o.text); }, post,
         Quovan::QUOVAN_GET_URL_FOR_EMAIL, "shareid=" + SHARE_ID_WIRE + "&sharename=a%20b%26c", true, h11,
         Quovan::QUOVAN_GET_URL_FOR_EMAIL + " shareid=" + SHARE_ID_WIRE + "&sharename=a%20b%26c",
         "Not authenticated. Cannot get url for shareid: " + SHARE_ID + " name: a b&c"},
    };
    t.insert(t.end(), rest.begin(), rest.end());
    return t;
}

// Gives the listed limits one small value, so a call that gets no answer fails soon instead of
// holding up the run. A limit added to Timeouts keeps its own default until it is listed here too.
inline Quovan::QuovanConnector::Timeouts shortTimeouts(int seconds = 2) {
    Quovan::QuovanConnector::Timeouts t;
    t.signIn = t.authInfo = t.lanProbe = t.serverStatus = t.rmc = seconds;
    t.lock = t.fileList = t.fileInfo = t.download = t.upload = t.uploadChunk = seconds;
    t.explorer = t.renameFile = t.share = t.shareDetails = t.applyAcl = seconds;
    return t;
}

// Returns a connection object that has not signed in. The signed-out test relies on this;
// SharingTest calls Authenticate itself.
inline std::unique_ptr<Quovan::QuovanConnector> connectorFor(const std::string& url, const std::string& profile,
                                                             const std::string& password) {
    // The settings are a list with a single record holding the address and the sign-in data under
    // the connector's own keys.
    Quovan::RecordList settings{std::make_shared<Quovan::Record>(
        Quovan::Record{{Quovan::URL_KEY, url}, {Quovan::PROFILE_KEY, profile}, {Quovan::PASSWORD_KEY, password}})};
    // "Wendrix" is also the User-Agent value that the request test expects, so the two have to
    // change together.
    auto c = std::make_unique<Quovan::QuovanConnector>(settings, false, "Wendrix");
    // Set before the object is handed out, so the sign-in that follows already runs under the
    // short limits.
    c->setTimeouts(shortTimeouts());
    return c;
}

// GoogleTest makes a new fixture object for each test, so tests don't share a server, its files or
// a session.
class SharingTest : public ::testing::Test {
protected:
    // The profile has to exist before Authenticate runs. The sign-in itself talks to the server,
    // which is why the request test clears the recorded requests before it counts those of a call.
    void SetUp() override {
        server.addProfile(PROFILE, PASSWORD, {{"email", "alice@example.org"}});
        server.addProfile("bob", "bob-secret", {{"email", "bob@example.org"}});
        server.makeFolder("/alice/docs");
        server.putFile("/alice/docs/report.txt", "report");
        conn = connectorFor(server.url(), PROFILE, PASSWORD);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use conn
        // without checking that it is signed in.
        ASSERT_TRUE(conn->Authenticate()) << conn->getLastError();
    }

    // Members are built in this order and destroyed in reverse: the environment is in place before
    // the server and the connection start, and the connection is gone before the server it talks
    // to.
    PxTest::TempEnv env;
    PxTest::TestServer server;
    // Null until SetUp fills it, because the server's address is needed first.
    std::unique_ptr<Quovan::QuovanConnector> conn;
};

}  // namespace SharingTest
