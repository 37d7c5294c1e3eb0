// The sharing calls against the test server's real sharing state: replies
// with and without meta records, refusals handed back unjudged (and never
// turned into the last error), passwords kept out of the log, texts handed
// back byte for byte, and the apply call's own judgement.
#include "SharingFixture.h"

#include "support/LogCapture.h"

using namespace SharingTest;
using Quovan::RecordList;

namespace {

std::string field(const RecordList& records, std::size_t i, const std::string& name) {
    if (i >= records.size() || !records[i]) return "<missing record>";
    auto it = records[i]->find(name);
    return it == records[i]->end() ? "<missing field>" : it->second;
}

}  // namespace

TEST_F(SharingTest, SharesWithAndWithoutMetaRecords) {
    Outs o;
    ASSERT_TRUE(conn->quickShare("/alice/docs", o.records, o.meta));
    ASSERT_EQ(o.records.size(), 1u);
    ASSERT_EQ(o.meta.size(), 1u);
    EXPECT_EQ(field(o.meta, 0, "created"), "1");
    const std::string id = field(o.records, 0, "shareid");
    EXPECT_EQ(field(o.records, 0, "sharelocation"), "/alice/docs");

    Outs again;  // sharing the same path again hands back the same share
    ASSERT_TRUE(conn->quickShare("/alice/docs", again.records, again.meta));
    EXPECT_EQ(field(again.records, 0, "shareid"), id);
    EXPECT_EQ(field(again.meta, 0, "created"), "0");

    Outs byId, byPath, all;
    ASSERT_TRUE(conn->getShareForId(id, byId.records));
    EXPECT_EQ(field(byId.records, 0, "sharelocation"), "/alice/docs");
    ASSERT_TRUE(conn->getShareForPath("/alice/docs", byPath.records));
    EXPECT_EQ(field(byPath.records, 0, "shareid"), id);
    ASSERT_TRUE(conn->getShares(all.records));
    EXPECT_EQ(all.records.size(), 1u);

    // No share at a path: a valid, empty answer that replaces the list.
    Outs none;
    ASSERT_TRUE(conn->getShareForPath("/alice/docs/report.txt", none.records));
    EXPECT_TRUE(none.records.empty());

    // A quick share of a path that does not exist is refused: no share comes
    // back, and the call fails rather than handing back an empty success.
    Outs missing;
    EXPECT_FALSE(conn->quickShare("/alice/nothing", missing.records, missing.meta));
    EXPECT_TRUE(missing.allKept());

    Outs deleted;
    ASSERT_TRUE(conn->deleteShare(id, deleted.records));
    EXPECT_EQ(field(deleted.records, 0, "result"), "1");
    Outs empty;
    ASSERT_TRUE(conn->getShares(empty.records));
    EXPECT_TRUE(empty.records.empty());
    EXPECT_TRUE(server.shares().empty());
}

TEST_F(SharingTest, RefusalsAreHandedBackAndLeaveTheLastError) {
    conn->setLastError("earlier failure");
    Outs o;
    ASSERT_TRUE(conn->deleteShare("42", o.records));
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(field(o.records, 0, "result"), "0");
    EXPECT_EQ(field(o.records, 0, "message"), "Share not found");
    Outs left;
    ASSERT_TRUE(conn->leaveShare("/bob/x", left.records));
    EXPECT_EQ(field(left.records, 0, "result"), "0");
    // A records call whose reply is the server's refusal fails and keeps.
    Outs byId;
    EXPECT_FALSE(conn->getShareForId("42", byId.records));
    EXPECT_TRUE(byId.allKept());
    EXPECT_EQ(conn->getLastError(), "earlier failure");
}

TEST_F(SharingTest, MembersDirectoryAndAccessFlags) {
    const std::string id = server.addShare(PROFILE, "/alice/docs");
    const std::string group = server.addGroup("Team & Co", "bob");
    Outs o;
    ASSERT_TRUE(conn->addUserToShare(id, "bob", o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    ASSERT_TRUE(conn->addGroupToShare(id, group, o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    ASSERT_TRUE(conn->setUserAccessForShare(id, "bob", "", "1", "0", "1", "0", o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    ASSERT_TRUE(conn->setGroupAccessForShare(id, group, "", "0", "1", "0", "1", o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    // Stored as download, share, sync, write.
    EXPECT_EQ(server.shares().at(0).at("users"), "bob:0011");
    EXPECT_EQ(server.shares().at(0).at("groups"), group + ":1100");

    Outs users, groups;
    ASSERT_TRUE(conn->getUserAccessForShare(id, users.records, users.meta));
    ASSERT_EQ(users.records.size(), 1u);
    EXPECT_EQ(field(users.records, 0, "name"), "bob");
    EXPECT_EQ(field(users.records, 0, "write"), "1");
    ASSERT_EQ(users.meta.size(), 1u);
    EXPECT_EQ(field(users.meta, 0, "shareid"), id);
    // The group reply carries meta records too; only the groups come back.
    ASSERT_TRUE(conn->getGroupAccessForShare(id, groups.records));
    ASSERT_EQ(groups.records.size(), 1u);
    EXPECT_EQ(field(groups.records, 0, "groupname"), "Team & Co");

    Outs found, profiles;
    ASSERT_TRUE(conn->searchGroups(found.records));
    EXPECT_EQ(found.records.size(), 1u);
    ASSERT_TRUE(conn->searchProfile("BOB@", profiles.records));
    ASSERT_EQ(profiles.records.size(), 1u);
    EXPECT_EQ(field(profiles.records, 0, "name"), "bob");

    // An encoded flag cannot smuggle a field into the form.
    ASSERT_TRUE(conn->setUserAccessForShare(id, "bob", "", "1&write=1", "0", "1", "0", o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "0");
    EXPECT_EQ(server.shares().at(0).at("users"), "bob:0011");

    ASSERT_TRUE(conn->removeUserFromShare(id, "bob", o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    ASSERT_TRUE(conn->deleteUserFromShare(id, "bob", o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "0");  // already gone
    ASSERT_TRUE(conn->deleteGroupFromShare(id, group, o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    EXPECT_EQ(server.shares().at(0).at("users"), "");
    EXPECT_EQ(server.shares().at(0).at("groups"), "");
}

TEST_F(SharingTest, PasswordsAndPublicAccessStayOutOfTheLog) {
    const std::string id = server.addShare(PROFILE, "/alice/docs");
    PxTest::LogCapture log;
    Outs o;
    const std::string password = "Sh@re&pw=1";
    ASSERT_TRUE(conn->updateShare(id, password, o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    EXPECT_EQ(server.shares().at(0).at("password"), password);
    Outs read;
    ASSERT_TRUE(conn->getSharePassword(id, read.records));
    EXPECT_EQ(field(read.records, 0, "message"), password);
    Outs random;
    ASSERT_TRUE(conn->getRandomPassword(random.records));
    const std::string generated = field(random.records, 0, "message");
    EXPECT_FALSE(generated.empty());
    EXPECT_FALSE(log.contains(password)) << log.all();
    EXPECT_FALSE(log.contains(Quovan::QuovanConnector::encodeValue(password))) << log.all();
    EXPECT_FALSE(log.contains(generated)) << log.all();
    EXPECT_TRUE(log.contains("200 OK"));  // the two password reads log their status line

    ASSERT_TRUE(conn->setAllowPublicAccess(id, 1, 0, -1, 1, o.records));
    EXPECT_EQ(field(o.records, 0, "result"), "1");
    const auto share = server.shares().at(0);
    EXPECT_EQ(share.at("allowpublicaccess"), "1");
    EXPECT_EQ(share.at("allowpublicupload"), "0");
    EXPECT_EQ(share.at("allowpublicviewonly"), "-1");
    EXPECT_EQ(share.at("allowpublicuploadonly"), "1");
}

TEST_F(SharingTest, LinksAreHandedBackByteForByte) {
    const std::string id = server.addShare(PROFILE, "/alice/docs");
    Outs o;
    ASSERT_TRUE(conn->getPrivateURLForEmail(id, o.text));
    EXPECT_EQ(o.text.rfind(server.url() + "/url/", 0), 0u) << o.text;
    ASSERT_TRUE(conn->getUrlForEmail(id, "Q3 report", o.text));
    EXPECT_EQ(o.text.rfind(server.url() + "/url/Q3%20report?token=", 0), 0u) << o.text;
    EXPECT_EQ(server.shares().at(0).at("name"), "Q3 report");
    ASSERT_TRUE(conn->getUploadForm(id, o.text));
    EXPECT_NE(o.text.find("<form method=\"post\""), std::string::npos);
    EXPECT_EQ(o.text.back(), '\n');

    // Bytes above 127, a NUL and line ends come back unchanged.
    const std::string odd = std::string("a\0b\r\n\xC3\xA9\xFF ", 9);
    server.injectFault(Quovan::QUOVAN_GET_UPLOAD_FORM, PxTest::ServerFault::reply(200, odd, "text/plain"));
    ASSERT_TRUE(conn->getUploadForm(id, o.text));
    EXPECT_EQ(o.text, odd);

    // Another profile's share: the server answers 404, the text is kept.
    const std::string others = server.addShare("bob", "/bob");
    Outs refused;
    EXPECT_FALSE(conn->getPrivateURLForEmail(others, refused.text));
    EXPECT_EQ(refused.text, "marker text");
}

TEST_F(SharingTest, AccessDetailsFavouritesPluginsAndAcls) {
    const std::string id = server.addShare(PROFILE, "/alice/docs");
    Outs details;
    ASSERT_TRUE(conn->getAccessDetailsForPath("/alice/docs", details.records));
    ASSERT_EQ(details.records.size(), 1u);
    EXPECT_EQ(field(details.records, 0, "shareid"), id);
    EXPECT_EQ(field(details.records, 0, "isshared"), "1");

    const std::string list = server.addFavoriteList(PROFILE, "recent files", "Recent");
    server.addFavorite(list, "/alice/docs/report.txt");
    server.addFavoriteList("bob", "recent files", "Bob's");
    Outs lists, entries;
    ASSERT_TRUE(conn->getAllFavoriteLists("recent files", lists.records));
    ASSERT_EQ(lists.records.size(), 1u);
    EXPECT_EQ(field(lists.records, 0, "id"), list);
    ASSERT_TRUE(conn->getFavoritesInList(list, entries.records));
    ASSERT_EQ(entries.records.size(), 1u);
    EXPECT_EQ(field(entries.records, 0, "path"), "/alice/docs/report.txt");

    PxTest::LogCapture log;
    Outs plugins;
    ASSERT_TRUE(conn->getInstalledPluginList(plugins.records));
    EXPECT_EQ(plugins.records.size(), 2u);
    EXPECT_TRUE(log.contains("2 records received "));

    // Apply, then read back: the body arrives as the caller wrote it.
    const std::string rule = "<acl><user>bob</user><perm>R</perm></acl>";
    conn->setLastError("earlier failure");
    EXPECT_TRUE(conn->applyACL("/alice/docs", rule));
    EXPECT_EQ(conn->getLastError(), "");
    EXPECT_TRUE(log.contains("Apply ACL Successful!"));
    Outs acls;
    ASSERT_TRUE(conn->getACLSForPath("/alice/docs", acls.meta, acls.records));
    ASSERT_EQ(acls.records.size(), 1u);
    EXPECT_EQ(field(acls.records, 0, "rule"), rule);
    ASSERT_EQ(acls.meta.size(), 1u);
    EXPECT_EQ(field(acls.meta, 0, "path"), "/alice/docs");

    // A refusal is the judged call's false, traced with the server's reason.
    EXPECT_FALSE(conn->applyACL("/alice/docs", ""));
    EXPECT_TRUE(log.contains("Apply ACL failed.  result=0 message: Empty ACL"));
    EXPECT_EQ(conn->getLastError(), "");
}

TEST_F(SharingTest, ShapedRepliesFromTheWire) {
    // Two ACL records and one meta record: the count line counts the ACLs.
    server.injectFault(Quovan::QUOVAN_GETALLACLSFORPATH_COMMAND,
                       PxTest::ServerFault::reply(200,
                                                  "<acls><meta><total>2</total></meta><acl><id>1</id></acl>"
                                                  "<acl><id>2</id></acl></acls>",
                                                  "text/xml"));
    {
        PxTest::LogCapture log;
        Outs o;
        ASSERT_TRUE(conn->getACLSForPath("/alice/docs", o.meta, o.records));
        EXPECT_EQ(o.records.size(), 2u);
        EXPECT_EQ(o.meta.size(), 1u);
        EXPECT_TRUE(log.contains("2 records received "));
    }
    // No plug-in at all: true, the earlier content dropped, a count of 0.
    server.injectFault(Quovan::QUOVAN_GETPLUGINLAUNCHLIST_COMMAND,
                       PxTest::ServerFault::reply(200, "<plugins/>", "text/xml"));
    {
        PxTest::LogCapture log;
        Outs o;
        ASSERT_TRUE(conn->getInstalledPluginList(o.records));
        EXPECT_TRUE(o.records.empty());
        EXPECT_TRUE(log.contains("0 records received "));
    }
    // Two command records, or none, are no answer the apply call can judge.
    for (const char* body : {"<r><command><result>1</result></command><command><result>1</result></command></r>",
                             "<r/>"}) {
        server.injectFault(Quovan::QUOVAN_APPLYACL_COMMAND, PxTest::ServerFault::reply(200, body, "text/xml").times(1));
        PxTest::LogCapture log;
        EXPECT_FALSE(conn->applyACL("/alice/docs", "x"));
        EXPECT_TRUE(log.contains("Unexpected XML response. More than the expected records received!"));
    }
}
