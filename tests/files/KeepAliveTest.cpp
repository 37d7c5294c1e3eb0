// Connection reuse of the file calls: the listing, existence, download and
// upload calls share one kept connection while the server keeps it; a server
// that closes after each reply, a kept connection that the server dropped, and
// calls that failed, timed out or were cancelled never leave a broken
// connection for the next call. The test server records each request's
// client address and port, one per connection.
#include "FilesFixture.h"

#include "connector/CallClock.h"
#include "support/BadRelay.h"
#include "support/Eventually.h"

#include <Poco/Event.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

using PxTest::ServerFault;

namespace {

const std::string LIST = Quovan::QUOVAN_GETFILELIST_COMMAND;
const std::string EXISTS = Quovan::QUOVAN_PATHEXISTS_COMMAND;
const std::string DOWNLOAD = Quovan::QUOVAN_DOWNLOADFILE_COMMAND;
const std::string UPLOAD = "/upload";

// The connections (client ports) the requests since `since` came over.
std::set<std::string> connections(PxTest::TestServer& server, std::uint64_t since) {
  std::set<std::string> remotes;
  for (const auto& r : server.requests("", since)) {
    EXPECT_FALSE(r.remote.empty());
    remotes.insert(r.remote);
  }
  return remotes;
}

std::uint64_t lastSeq(PxTest::TestServer& server) {
  const auto all = server.requests();
  return all.empty() ? 0 : all.back().seq;
}

bool list(Quovan::QuovanConnector& conn, std::string& error) {
  Quovan::RecordList entries, meta;
  return conn.getFileList("/" + PxFilesTest::PROFILE, entries, meta, error);
}

}  // namespace

class KeepAliveTest : public PxFilesTest::FilesTest {};

TEST_F(KeepAliveTest, SequentialCallsShareOneKeptConnection) {
  server.putFile("/alice/a.txt", "hello");
  PxTest::writeWholeFile(local("up.txt"), std::string(100000, 'u'));
  const std::uint64_t since = lastSeq(server);
  std::string error;
  ASSERT_TRUE(list(*conn, error)) << error;
  EXPECT_TRUE(conn->remoteFileExists("/alice/a.txt"));
  ASSERT_TRUE(conn->downloadFile("/alice", "a.txt", local("a.txt"), error)) << error;
  Poco::Event cancel;
  ASSERT_TRUE(conn->chunkedUploadFile("/alice", local("up.txt"), error, cancel, "", 30000, "")) << error;
  ASSERT_TRUE(list(*conn, error)) << error;
  const auto requests = server.requests("", since);
  EXPECT_GE(requests.size(), 8u);  // listing, exists, download, four chunks, listing
  EXPECT_EQ(connections(server, since).size(), 1u);
  for (const auto& r : requests) EXPECT_NE(r.header("Connection"), "close") << r.target;
  EXPECT_EQ(server.readFile("/alice/up.txt"), std::string(100000, 'u'));
}

TEST_F(KeepAliveTest, KeptTlsConnectionCarriesSequentialCalls) {
  PxFilesTest::SecureServer secure;
  secure.putFile("/alice/a.txt", "secret");
  auto tlsConn = PxFilesTest::signedIn(secure.httpsUrl());
  PxTest::writeWholeFile(local("up.txt"), "uploaded");
  const std::uint64_t since = lastSeq(secure);
  std::string error;
  ASSERT_TRUE(list(*tlsConn, error)) << error;
  EXPECT_TRUE(tlsConn->remoteFileExists("/alice/a.txt"));
  ASSERT_TRUE(tlsConn->downloadFile("/alice", "a.txt", local("a.txt"), error)) << error;
  ASSERT_TRUE(tlsConn->uploadFile("/alice", local("up.txt"), error, "")) << error;
  EXPECT_EQ(secure.requests("", since).size(), 4u);
  EXPECT_EQ(connections(secure, since).size(), 1u);
  EXPECT_EQ(secure.readFile("/alice/up.txt"), "uploaded");
}

TEST_F(KeepAliveTest, ServerThatClosesAfterEachReplyStillServesEveryCall) {
  server.setSetting("keepalive", "0");
  server.putFile("/alice/a.txt", "hello");
  const std::uint64_t since = lastSeq(server);
  std::string error;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(list(*conn, error)) << error;
    ASSERT_TRUE(conn->downloadFile("/alice", "a.txt", local("a.txt"), error)) << error;
  }
  EXPECT_EQ(connections(server, since).size(), 6u);
}

TEST_F(KeepAliveTest, KeptConnectionDroppedByTheServerIsReplacedForEveryRequest) {
  server.putFile("/alice/a.txt", "hello");
  PxTest::writeWholeFile(local("up.txt"), "data");
  PxTest::writeWholeFile(local("big.txt"), std::string(3000, 'b'));
  const struct {
    const char* name;
    std::string path;
    std::function<bool(std::string&)> call;
  } cases[] = {
      {"listing", LIST, [&](std::string& e) { return list(*conn, e); }},
      {"exists", EXISTS, [&](std::string&) { return conn->remoteFileExists("/alice/a.txt"); }},
      {"download", DOWNLOAD, [&](std::string& e) { return conn->downloadFile("/alice", "a.txt", local("a.txt"), e); }},
      {"create folder", Quovan::QUOVAN_CREATEFOLDER_COMMAND,
       [&](std::string&) { return conn->createRemoteFolder("made", "/alice"); }},
      {"upload chunk", UPLOAD,
       [&](std::string& e) {
         Poco::Event cancel;
         return conn->chunkedUploadFile("/alice", local("up.txt"), e, cancel, "", 1024, "");
       }},
      {"whole upload", UPLOAD, [&](std::string& e) { return conn->uploadFile("/alice", local("up.txt"), e, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(list(*conn, error)) << error;  // leaves a kept connection
    const std::uint64_t since = lastSeq(server);
    // The server takes the request on the kept connection and drops it
    // unanswered, as a server does that closed the idle connection just as
    // the request went out: it saw none of it, so it goes again.
    server.injectFault(c.path, ServerFault::drop().times(1));
    EXPECT_TRUE(c.call(error)) << error;
    server.clearFaults();
    const auto sent = server.requests(c.path, since);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].fault, "drop");
    EXPECT_NE(sent[0].remote, sent[1].remote);
    EXPECT_TRUE(list(*conn, error)) << error;
  }
  EXPECT_EQ(server.readFile("/alice/up.txt"), "data");
  EXPECT_TRUE(server.exists("/alice/made"));

  // A later chunk of a chunked upload rides the connection the first one
  // made: a drop there is not a kept connection's and fails the upload (no
  // chunk is sent twice on the hope that the server saw none of it).
  std::string error;
  ASSERT_TRUE(list(*conn, error)) << error;
  server.injectFault(UPLOAD, ServerFault::drop().after(1).times(1));
  Poco::Event cancel;
  EXPECT_FALSE(conn->chunkedUploadFile("/alice", local("big.txt"), error, cancel, "", 1024, ""));
  server.clearFaults();
}

TEST_F(KeepAliveTest, FailedTimedOutOrCancelledCallsLeaveNoConnectionBehind) {
  Quovan::QuovanConnector::Timeouts t = conn->getTimeouts();
  t.fileList = 1;
  conn->setTimeouts(t);
  std::string error;
  // A reply whose body is cut: failed, its connection is not kept.
  ASSERT_TRUE(list(*conn, error)) << error;
  server.injectFault(LIST, ServerFault::cut().times(1));
  EXPECT_FALSE(list(*conn, error));
  // A call past its deadline.
  server.injectFault(LIST, ServerFault::delay(2500).times(1));
  EXPECT_FALSE(list(*conn, error));
  // A cancelled call.
  t.fileList = 60;
  conn->setTimeouts(t);
  server.injectFault(LIST, ServerFault::stall().times(1));
  bool result = true;
  std::thread worker([&] {
    std::string e;
    result = list(*conn, e);
  });
  EXPECT_TRUE(PxTest::eventually([&] { return server.requests(LIST).size() >= 4; }));
  Quovan::CallClock::cancelRunningCalls();
  worker.join();
  EXPECT_FALSE(result);
  server.clearFaults();
  const std::uint64_t since = lastSeq(server);
  ASSERT_TRUE(list(*conn, error)) << error;
  ASSERT_TRUE(list(*conn, error)) << error;

  // Each failed call came over a connection of its own, and the calls after
  // them over a new one: no failed connection was handed to a later call.
  const auto failed = server.requests(LIST);
  std::vector<std::string> remotes;
  for (const auto& r : failed) remotes.push_back(r.remote);
  ASSERT_EQ(remotes.size(), 6u);
  EXPECT_NE(remotes[1], remotes[2]);  // after the cut body
  EXPECT_NE(remotes[2], remotes[3]);  // after the deadline
  EXPECT_NE(remotes[3], remotes[4]);  // after the cancel
  EXPECT_EQ(remotes[4], remotes[5]);  // and a good one is kept again
  EXPECT_EQ(connections(server, since).size(), 1u);
}

// A server (or a middleman) that writes more than the reply asked for: a
// second whole reply, or stray bytes, right behind the real one. The
// connection is not used again, so every later call reads its own reply, over
// HTTP and HTTPS, after a download, a listing, a command and an upload chunk.
TEST_F(KeepAliveTest, BytesBehindAReplyAreNeverTakenForAnotherCallsReply) {
  PxFilesTest::SecureServer secure;
  auto tlsConn = PxFilesTest::signedIn(secure.httpsUrl());
  PxTest::writeWholeFile(local("up.txt"), std::string(3000, 'u'));

  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nEVIL!!!";
  const struct {
    const char* name;
    std::string bytes;
  } trails[] = {{"a second whole reply", evil}, {"stray bytes", "stray\r\n"}};
  struct Side {
    const char* name;
    PxTest::TestServer* server;
    Quovan::QuovanConnector* conn;
  };
  const Side sides[] = {{"HTTP", &server, conn.get()}, {"HTTPS", &secure, tlsConn.get()}};
  for (const Side& side : sides) {
    PxTest::TestServer& srv = *side.server;
    Quovan::QuovanConnector& c = *side.conn;
    srv.putFile("/alice/s1.txt", "small 1");
    srv.putFile("/alice/s2.txt", "small 2");
    int folder = 0;
    const struct {
      const char* name;
      std::string path;
      std::function<bool(std::string&)> call;
    } calls[] = {
        {"download", DOWNLOAD, [&](std::string& e) { return c.downloadFile("/alice", "s1.txt", local("s1.txt"), e); }},
        {"listing", LIST, [&](std::string& e) { return list(c, e); }},
        {"create folder", Quovan::QUOVAN_CREATEFOLDER_COMMAND,
         [&](std::string&) { return c.createRemoteFolder("d" + std::to_string(folder++), "/alice"); }},
        {"upload chunk", UPLOAD,
         [&](std::string& e) {
           Poco::Event cancel;
           return c.chunkedUploadFile("/alice", local("up.txt"), e, cancel, "", 1000, "");
         }},
    };
    for (const auto& trail : trails) {
      for (const auto& faulted : calls) {
        SCOPED_TRACE(std::string(side.name) + " / " + trail.name + " behind a " + faulted.name + " reply");
        std::string error;
        ASSERT_TRUE(list(c, error)) << error;  // leaves a kept connection
        srv.injectFault(faulted.path, ServerFault::trail(trail.bytes).times(1));
        EXPECT_TRUE(faulted.call(error)) << error;
        srv.clearFaults();
        // Every later call gets its own reply.
        for (const auto& next : calls) {
          SCOPED_TRACE(std::string("then a ") + next.name);
          EXPECT_TRUE(next.call(error)) << error;
        }
        ASSERT_TRUE(c.downloadFile("/alice", "s2.txt", local("s2.txt"), error)) << error;
        EXPECT_EQ(PxTest::readWholeFile(local("s2.txt")), "small 2");
        EXPECT_EQ(PxTest::readWholeFile(local("s1.txt")), "small 1");
        EXPECT_EQ(srv.readFile("/alice/up.txt"), std::string(3000, 'u'));
      }
    }
  }
}

// Bytes that come unasked while a kept connection sits idle: the connection
// is not taken again, and the next call reads its own reply.
TEST_F(KeepAliveTest, BytesArrivingWhileAConnectionIsIdleAreNeverTakenForAReply) {
  server.putFile("/alice/s2.txt", "small 2");
  PxTest::BadRelay relay(server.port("http"), PxTest::BadRelay::Mode::StrayAfterReplies, 200);
  relay.setStray("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nEVIL!!!");
  auto relayed = PxFilesTest::signedIn("http://127.0.0.1:" + std::to_string(relay.port()));
  std::string error;
  ASSERT_TRUE(list(*relayed, error)) << error;  // kept; the stray bytes follow
  const int before = relay.accepted();
  // The kept connection has had its stray bytes before the next call: no
  // open connection has any still to come.
  PxTest::eventually([&] { return relay.straysSent() > 0 && relay.straysDue() == 0; });
  ASSERT_GE(relay.straysSent(), 1);
  ASSERT_EQ(0, relay.straysDue());
  ASSERT_TRUE(relayed->downloadFile("/alice", "s2.txt", local("s2.txt"), error)) << error;
  EXPECT_EQ(PxTest::readWholeFile(local("s2.txt")), "small 2");
  EXPECT_GT(relay.accepted(), before) << "the download came over a new connection";
}

// A second whole reply, of the next file's size, written in a write of its
// own right after a real reply: by a middleman, or by the server itself over
// HTTP and HTTPS. It reaches the kept connection after the reply was read and
// before the next request goes out; the next call still reads its own reply,
// over a new connection.
TEST_F(KeepAliveTest, ASecondReplyInAWriteOfItsOwnIsNeverTakenForTheNextCallsReply) {
  PxFilesTest::SecureServer secure;
  PxTest::BadRelay relay(server.port("http"), PxTest::BadRelay::Mode::StrayBehindReply);
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 7\r\n\r\nEVIL!!!";

  const struct {
    const char* name;
    PxTest::TestServer* server;
    std::string url;
    bool relayed;  // the middleman writes it; else the server does
  } sides[] = {
      {"HTTP, a middleman", &server, "http://127.0.0.1:" + std::to_string(relay.port()), true},
      {"HTTP, the server", &server, server.url(), false},
      {"HTTPS, the server", &secure, secure.httpsUrl(), false},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    PxTest::TestServer& srv = *side.server;
    srv.putFile("/alice/s1.txt", "small 1");
    srv.putFile("/alice/s2.txt", "small 2");  // the size of the smuggled body
    auto c = PxFilesTest::signedIn(side.url);
    std::string error;
    ASSERT_TRUE(list(*c, error)) << error;  // leaves a kept connection
    const std::uint64_t since = lastSeq(srv);
    if (side.relayed)
      relay.armStray(evil);
    else
      srv.injectFault(DOWNLOAD, ServerFault::trailApart(evil).times(1));
    ASSERT_TRUE(c->downloadFile("/alice", "s1.txt", local("s1.txt"), error)) << error;
    srv.clearFaults();
    ASSERT_TRUE(PxTest::eventually([&] {
      if (side.relayed) return relay.strays() == 1;
      const auto sent = srv.requests(DOWNLOAD, since);
      return !sent.empty() && sent.back().note == "trail sent";
    })) << "the second reply was never written";
    ASSERT_TRUE(c->downloadFile("/alice", "s2.txt", local("s2.txt"), error)) << error;
    EXPECT_EQ(PxTest::readWholeFile(local("s1.txt")), "small 1");
    EXPECT_EQ(PxTest::readWholeFile(local("s2.txt")), "small 2");
    EXPECT_EQ(connections(srv, since).size(), 2u) << "the second download came over a new connection";
  }
}
