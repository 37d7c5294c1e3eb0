// The test server's file calls over plain HTTP: listings (plain and gzip),
// ranged and redirected downloads, uploads assembled by offset, locks that
// another profile runs into, and the explorer commands.
#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/InflatingStream.h>
#include <Poco/StreamCopier.h>

#include <sstream>

#include "HttpClient.h"
#include "connector/Constants.h"
#include "support/TestServer.h"

using namespace PxTest;

namespace {

using Cookies = std::vector<std::pair<std::string, std::string>>;

// Returns whatever cookies the reply set and checks no status, so a failed sign-in shows only in
// the calls made with them. User and password go into the form unescaped and must hold no
// characters special to it.
Cookies signIn(TestServer& s, const std::string& user, const std::string& password) {
    HttpCall c;
    c.method = "POST";
    c.url = s.url() + Quovan::QUOVAN_LOGINGUEST_COMMAND;
    c.body = "userid=" + user + "&password=" + password;
    return httpCall(c).cookies;
}

// Sends one request with the given session; empty cookies mean no session. Target and body are
// sent as they are, so callers write their paths percent-encoded.
HttpReply call(TestServer& s, const Cookies& cookies, const std::string& method, const std::string& target,
               const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpCall c;
    c.method = method;
    c.url = s.url() + target;
    c.body = body;
    c.cookies = cookies;
    c.headers = headers;
    return httpCall(c);
}

// Gives the raw text of the first such element, with XML escapes left in. For "<total>3</total>" a
// is 0 and b is 8, so the text starts at 7 and is 8 - 0 - 5 - 2 = 1 character long. The "<absent>"
// result keeps a missing element apart from an empty one.
std::string field(const std::string& xml, const std::string& name) {
    std::size_t a = xml.find("<" + name + ">");
    std::size_t b = xml.find("</" + name + ">", a);
    if (a == std::string::npos || b == std::string::npos) return "<absent>";
    return xml.substr(a + name.size() + 2, b - a - name.size() - 2);
}

const std::string BOUNDARY = "---------------------------248221545120005";

// Posts one file part. The folder goes into the query and must be percent-encoded, while the name
// stands inside a quoted multipart header, so a quote in it is written %22. extraQuery is empty
// for a whole file, or starts with "&" and gives the chunk's offset and whether it completes the
// file.
HttpReply uploadChunk(TestServer& s, const Cookies& cookies, const std::string& folder, const std::string& name,
                      const std::string& data, const std::string& extraQuery) {
    HttpCall c;
    c.method = "POST";
    c.url = s.url() + Quovan::QUOVAN_UPLOADFILE_COMMAND + "explorer&path=" + folder + "&expandzip=0" + extraQuery +
            "&date=2024-05-06%2007%3A08%3A09&overwrite=1";
    c.contentType = "multipart/form-data; boundary=" + BOUNDARY;
    // The blank line ends the part's headers, and the line break before the closing boundary
    // belongs to the boundary, not to the data. Without either the server could not tell where the
    // content starts and ends; with them, empty data makes an empty file.
    c.body = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"filedata\"; filename=\"" + name +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + BOUNDARY + "--\r\n";
    c.cookies = cookies;
    return httpCall(c);
}

}  // namespace

TEST(TestServerFiles, ListingPlainAndGzipAndFileInfo) {
    TestServer server;
    server.addProfile("alice", "pw");
    server.addProfile("bob", "pw");
    server.putFile("/alice/docs/b.txt", "12345", 1700000000);
    // Created second but first by name, so the first name in the listing proves the sorting; its
    // "&" also proves the XML escaping. The total of 3 counts the folder "sub" too.
    server.putFile("/alice/docs/a & b.txt", "");
    server.makeFolder("/alice/docs/sub");
    Cookies alice = signIn(server, "alice", "pw");

    HttpReply plain = call(server, alice, "POST", Quovan::QUOVAN_GETFILELIST_COMMAND, "path=%2Falice%2Fdocs&showhidden=0");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(field(plain.body, "total"), "3");
    EXPECT_EQ(field(plain.body, "name"), "a &amp; b.txt");  // sorted by name

    HttpReply packed = call(server, alice, "POST", Quovan::QUOVAN_GETFILELIST_COMMAND,
                            "path=%2Falice%2Fdocs&showhidden=0", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.header("Content-Encoding"), "gzip");
    // The client hands over the body still packed, so it is unpacked here. The result must equal
    // the plain listing byte for byte.
    std::istringstream in(packed.body);
    Poco::InflatingInputStream inflate(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::ostringstream xml;
    Poco::StreamCopier::copyStream(inflate, xml);
    EXPECT_EQ(xml.str(), plain.body);

    HttpReply info = call(server, alice, "GET", Quovan::QUOVAN_FILEINFO_COMMAND + "?file=%2Falice%2Fdocs%2Fb.txt");
    EXPECT_EQ(field(info.body, "fullsize"), "5");
    EXPECT_EQ(field(info.body, "modifiedepoch"), "1700000000");
    EXPECT_EQ(field(info.body, "type"), "file");
    // A path that does not exist is told by a reply without an entry element.
    EXPECT_EQ(field(call(server, alice, "GET", Quovan::QUOVAN_FILEINFO_COMMAND + "?file=%2Falice%2Fnone").body, "entry"),
              "<absent>");

    // Another profile's folder, a missing folder, a path that climbs out.
    Cookies bob = signIn(server, "bob", "pw");
    EXPECT_EQ(call(server, bob, "POST", Quovan::QUOVAN_GETFILELIST_COMMAND, "path=%2Falice").status, 403);
    EXPECT_EQ(call(server, alice, "POST", Quovan::QUOVAN_GETFILELIST_COMMAND, "path=%2Falice%2Fnone").status, 404);
    EXPECT_EQ(call(server, alice, "POST", Quovan::QUOVAN_GETFILELIST_COMMAND, "path=%2Falice%2F..%2Fbob").status, 400);
    // No cookies at all: a missing session is answered with 401, apart from the 403 for a session
    // that lacks the right.
    EXPECT_EQ(call(server, {}, "POST", Quovan::QUOVAN_GETFILELIST_COMMAND, "path=%2Falice").status, 401);
}

TEST(TestServerFiles, RangedRedirectedAndCutDownloads) {
    TestServer server;
    server.addProfile("alice", "pw");
    server.putFile("/alice/f.bin", "0123456789");
    Cookies alice = signIn(server, "alice", "pw");
    const std::string target = Quovan::QUOVAN_DOWNLOADFILE_COMMAND + "?filepath=%2Falice%2Ff.bin&filename=f.bin&redirect=1";

    // Range ends are inclusive, so 2-5 is four bytes. "-4" means the last four, from 10 - 4 = 6,
    // and an end of 100 is cut back to the last offset, 9. A start of 10 lies just past that
    // offset, so it gets 416 and a Content-Range that names only the size.
    struct Case {
        std::string range;
        int status;
        std::string body, contentRange;
    } cases[] = {
        {"", 200, "0123456789", ""},
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-4", 206, "6789", "bytes 6-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "Range not satisfiable\n", "bytes */10"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty range stands for no Range header at all, which must give the whole file with
        // 200 and no Content-Range.
        if (!c.range.empty()) headers.emplace_back("Range", c.range);
        HttpReply r = call(server, alice, "GET", target, "", headers);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    }

    // A redirect to the second address; the token alone opens it.
    server.setSetting("downloadredirect", "second");
    // httpCall does not follow redirects, so the 302 itself can be checked and the second request
    // built by hand.
    HttpReply moved = call(server, alice, "GET", target);
    ASSERT_EQ(moved.status, 302);
    std::string location = moved.header("Location");
    // rfind from position 0 can match only at the very start, which makes this a test for the
    // prefix.
    ASSERT_EQ(location.rfind(server.url2() + "/dl/", 0), 0u) << location;
    HttpCall follow;
    // No cookies are passed on, so the address alone must be enough to get the file. The range has
    // to work there too: bytes 1-2 of "0123456789" are "12".
    follow.url = location;
    follow.headers = {{"Range", "bytes=1-2"}};
    HttpReply second = httpCall(follow);
    EXPECT_EQ(second.status, 206);
    EXPECT_EQ(second.body, "12");
    EXPECT_EQ(server.lastRequest().listener, "http2");
    EXPECT_FALSE(server.lastRequest().hasHeader("Cookie"));

    // A body cut midway: the announced length stays, fewer bytes arrive.
    server.setSetting("downloadredirect", "none");
    // Redirects are switched off first so that the cut falls on the file's own body. The client
    // may return the 4 bytes or throw over the missing 6; both pass.
    server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault::cut(4).times(1));
    try {
        HttpReply cut = call(server, alice, "GET", target);
        EXPECT_EQ(cut.header("Content-Length"), "10");
        EXPECT_EQ(cut.body, "0123");
    } catch (const Poco::Exception&) {
    }
}

// Follows one file through its chunks: "aaaa" at 0 and "bbbb" at 4 bring it to 8 bytes, so the
// next chunk that fits starts at 8. The refused and the dropped chunk in between both ask for
// completion, and neither may change what has already arrived.
TEST(TestServerFiles, UploadsAssembleByOffset) {
    TestServer server;
    server.addProfile("alice", "pw");
    server.makeFolder("/alice/up");
    Cookies alice = signIn(server, "alice", "pw");
    const std::string folder = "%2Falice%2Fup";

    EXPECT_EQ(uploadChunk(server, alice, folder, "f.txt", "aaaa", "&offset=0&complete=0").body, "OK");
    EXPECT_FALSE(server.exists("/alice/up/f.txt"));  // not in place before complete
    EXPECT_EQ(uploadChunk(server, alice, folder, "f.txt", "bbbb", "&offset=4&complete=0").body, "OK");
    // An offset past what arrived is refused.
    EXPECT_EQ(uploadChunk(server, alice, folder, "f.txt", "dd", "&offset=12&complete=1").status, 409);
    // A dropped chunk puts nothing in place.
    server.injectFault(Quovan::QUOVAN_UPLOADFILE_COMMAND, ServerFault::dropBody(50).times(1));
    // The chunk is 1 MiB long and the connection goes after about 50 bytes. The retry at the same
    // offset 8 must then give exactly "aaaabbbbcc", with none of the dropped "x" bytes left in it.
    EXPECT_THROW(uploadChunk(server, alice, folder, "f.txt", std::string(1 << 20, 'x'), "&offset=8&complete=1"),
                 Poco::Exception);
    EXPECT_FALSE(server.exists("/alice/up/f.txt"));
    EXPECT_EQ(uploadChunk(server, alice, folder, "f.txt", "cc", "&offset=8&complete=1").body, "OK");
    EXPECT_EQ(server.readFile("/alice/up/f.txt"), "aaaabbbbcc");

    // Whole-file upload, an empty one included; an escaped quote in the name.
    EXPECT_EQ(uploadChunk(server, alice, folder, "w%22.txt", "whole", "").body, "OK");
    EXPECT_EQ(server.readFile("/alice/up/w\".txt"), "whole");
    EXPECT_EQ(uploadChunk(server, alice, folder, "empty.txt", "", "").body, "OK");
    EXPECT_TRUE(server.exists("/alice/up/empty.txt"));
    // Bad folder, bad name, no session.
    EXPECT_EQ(uploadChunk(server, alice, "%2Falice%2Fnone", "x", "1", "").status, 404);
    // A name of ".." would point outside the folder and is refused as a bad request.
    EXPECT_EQ(uploadChunk(server, alice, folder, "..", "1", "").status, 400);
    EXPECT_EQ(uploadChunk(server, {}, folder, "x", "1", "").status, 401);
}

// The first half shows one profile's lock holding off another, the second runs the explorer
// commands in a row. The halves are linked: bob's upload after the unlock leaves "v2" in the
// document, which the later copy takes along.
TEST(TestServerFiles, LocksAndExplorerCommands) {
    TestServer server;
    server.addProfile("alice", "pw");
    server.addProfile("bob", "pw");
    server.putFile("/SHARED/teams/doc.txt", "v1");
    Cookies alice = signIn(server, "alice", "pw");
    Cookies bob = signIn(server, "bob", "pw");
    auto result = [](const HttpReply& r) { return field(r.body, "result"); };
    const std::string doc = "path=%2FSHARED%2Fteams%2Fdoc.txt";

    // While alice holds the lock, bob can neither lock, unlock, overwrite nor delete the file. The
    // commands say so with a result of 0, the upload with HTTP status 423. Once alice unlocks it,
    // the same upload goes through.
    EXPECT_EQ(result(call(server, alice, "POST", Quovan::QUOVAN_LOCK_FILE_COMMAND, doc + "&readlock=1")), "1");
    EXPECT_EQ(result(call(server, bob, "POST", Quovan::QUOVAN_LOCK_FILE_COMMAND, doc + "&readlock=1")), "0");
    EXPECT_EQ(result(call(server, bob, "POST", Quovan::QUOVAN_UNLOCK_FILE_COMMAND, doc)), "0");
    EXPECT_EQ(uploadChunk(server, bob, "%2FSHARED%2Fteams", "doc.txt", "v2", "").status, 423);
    EXPECT_EQ(result(call(server, bob, "POST", Quovan::QUOVAN_DELETE_COMMAND, "path=%2FSHARED%2Fteams&name=doc.txt")), "0");
    EXPECT_EQ(result(call(server, alice, "POST", Quovan::QUOVAN_UNLOCK_FILE_COMMAND, doc)), "1");
    EXPECT_EQ(uploadChunk(server, bob, "%2FSHARED%2Fteams", "doc.txt", "v2", "").body, "OK");
    EXPECT_EQ(server.readFile("/SHARED/teams/doc.txt"), "v2");

    // The steps build on each other and must keep their order: the folder is made, the document
    // copied into it, moved out as x.txt and renamed to y.txt. For the path check, result only
    // says that the call worked; the answer is in the message, 1 for present and 0 for gone.
    struct Step {
        std::string command, body, result, message;
    } steps[] = {
        {Quovan::QUOVAN_CREATEFOLDER_COMMAND, "path=%2Falice&name=new", "1", "Folder created"},
        {Quovan::QUOVAN_CREATEFOLDER_COMMAND, "path=%2Falice&name=new", "0", "Folder already exists"},
        {Quovan::QUOVAN_COPYFILE_COMMAND, "path=%2FSHARED%2Fteams&name=doc.txt&copyto=%2Falice%2Fnew", "1", "Copied"},
        {Quovan::QUOVAN_RENAME_COMMAND, "fromname=%2Falice%2Fnew%2Fdoc.txt&toname=%2Falice%2Fx.txt", "1", "Renamed"},
        {Quovan::QUOVAN_RENAME_FILE_COMMAND, "path=%2Falice&name=x.txt&newname=y.txt", "1", "Renamed"},
        {Quovan::QUOVAN_PATHEXISTS_COMMAND, "file=%2Falice%2Fy.txt", "1", "1"},
        {Quovan::QUOVAN_PATHEXISTS_COMMAND, "file=%2Falice%2Fx.txt", "1", "0"},
        {Quovan::QUOVAN_RENAME_COMMAND, "fromname=%2Falice%2Fy.txt&toname=%2Falice%2Fnew", "0", "Target exists"},
        {Quovan::QUOVAN_DELETE_COMMAND, "path=%2Falice&name=new", "1", "Deleted"},
        {Quovan::QUOVAN_DELETE_COMMAND, "path=%2Falice&name=new", "0", "File not found"},
        {Quovan::QUOVAN_DELETE_COMMAND, "path=%2F&name=alice", "0", "Not allowed on a top folder"},
    };
    // Refusals are read from the reply's result and message, not from the HTTP status.
    for (const auto& s : steps) {
        HttpReply r = call(server, alice, "POST", s.command, s.body);
        EXPECT_EQ(field(r.body, "result"), s.result) << s.command << " " << s.body;
        EXPECT_EQ(field(r.body, "message"), s.message) << s.command << " " << s.body;
    }
    // The content came through the copy and both renames, and the refused rename onto the folder
    // "new" left its source in place.
    EXPECT_EQ(server.readFile("/alice/y.txt"), "v2");
    EXPECT_FALSE(server.exists("/alice/new"));
}
