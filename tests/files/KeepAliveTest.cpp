// Connection reuse of the file calls: over TLS the listing, existence,
// file-information, download and upload calls share one kept connection while the server keeps
// it; over plain HTTP each request has a connection of its own. A server that
// closes after each reply, a kept connection that the server dropped, calls
// that failed, timed out or were cancelled, and bytes nobody asked for never
// leave a broken connection for the next call. The test server records each
// request's client address and port, one per connection.
#include "FilesFixture.h"

#include "connector/CallClock.h"
#include "support/BadRelay.h"
#include "support/Eventually.h"

#include <Poco/Event.h>
#include <Poco/String.h>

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

// Kept connections are TLS ones: a secure server and a client signed in to it.
class KeptConnectionTest : public PxFilesTest::FilesTest {
protected:
  PxFilesTest::SecureServer secure;
  std::unique_ptr<Quovan::QuovanConnector> tls = PxFilesTest::signedIn(secure.httpsUrl());
};

// Over plain HTTP every request has a connection of its own and says so; over
// TLS the listing, existence, file-information, download and upload calls share one.
TEST_F(KeepAliveTest, PlainRequestsHaveAConnectionEachWhileTlsCallsShareOne) {
  PxFilesTest::SecureServer secure;
  auto tlsConn = PxFilesTest::signedIn(secure.httpsUrl());
  PxTest::writeWholeFile(local("up.txt"), std::string(100000, 'u'));
  const struct {
    const char* name;
    PxTest::TestServer* server;
    Quovan::QuovanConnector* conn;
    bool kept;
  } sides[] = {{"HTTP", &server, conn.get(), false}, {"HTTPS", &secure, tlsConn.get(), true}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    PxTest::TestServer& srv = *side.server;
    Quovan::QuovanConnector& c = *side.conn;
    srv.putFile("/alice/a.txt", "hello");
    const std::uint64_t since = lastSeq(srv);
    std::string error;
    ASSERT_TRUE(list(c, error)) << error;
    EXPECT_TRUE(c.remoteFileExists("/alice/a.txt"));
    Quovan::RecordPtr info;
    EXPECT_TRUE(c.getFileInfo("/alice/a.txt", info));
    ASSERT_TRUE(c.downloadFile("/alice", "a.txt", local("a.txt"), error)) << error;
    Poco::Event cancel;
    ASSERT_TRUE(c.chunkedUploadFile("/alice", local("up.txt"), error, cancel, "", 30000, "")) << error;
    ASSERT_TRUE(list(c, error)) << error;
    const auto requests = srv.requests("", since);
    EXPECT_GE(requests.size(), 9u);  // listing, exists, file information, download, four chunks, listing
    EXPECT_EQ(connections(srv, since).size(), side.kept ? 1u : requests.size());
    for (const auto& r : requests)
      EXPECT_EQ(Poco::icompare(r.header("Connection"), "close") == 0, !side.kept) << r.target;
    EXPECT_EQ(srv.readFile("/alice/up.txt"), std::string(100000, 'u'));
  }
}

TEST_F(KeptConnectionTest, ServerThatClosesAfterEachReplyStillServesEveryCall) {
  secure.setSetting("keepalive", "0");
  secure.putFile("/alice/a.txt", "hello");
  const std::uint64_t since = lastSeq(secure);
  std::string error;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(list(*tls, error)) << error;
    ASSERT_TRUE(tls->downloadFile("/alice", "a.txt", local("a.txt"), error)) << error;
  }
  EXPECT_EQ(connections(secure, since).size(), 6u);
}

TEST_F(KeptConnectionTest, KeptConnectionDroppedByTheServerIsReplacedForEveryRequest) {
  secure.putFile("/alice/a.txt", "hello");
  PxTest::writeWholeFile(local("up.txt"), "data");
  PxTest::writeWholeFile(local("big.txt"), std::string(3000, 'b'));
  const struct {
    const char* name;
    std::string path;
    std::function<bool(std::string&)> call;
  } cases[] = {
      {"listing", LIST, [&](std::string& e) { return list(*tls, e); }},
      {"exists", EXISTS, [&](std::string&) { return tls->remoteFileExists("/alice/a.txt"); }},
      {"download", DOWNLOAD, [&](std::string& e) { return tls->downloadFile("/alice", "a.txt", local("a.txt"), e); }},
      {"create folder", Quovan::QUOVAN_CREATEFOLDER_COMMAND,
       [&](std::string&) { return tls->createRemoteFolder("made", "/alice"); }},
      {"upload chunk", UPLOAD,
       [&](std::string& e) {
         Poco::Event cancel;
         return tls->chunkedUploadFile("/alice", local("up.txt"), e, cancel, "", 1024, "");
       }},
      {"whole upload", UPLOAD, [&](std::string& e) { return tls->uploadFile("/alice", local("up.txt"), e, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(list(*tls, error)) << error;  // leaves a kept connection
    const std::uint64_t since = lastSeq(secure);
    // The server takes the request on the kept connection and drops it
    // unanswered, as a server does that closed the idle connection just as
    // the request went out: it saw none of it, so it goes again.
    secure.injectFault(c.path, ServerFault::drop().times(1));
    EXPECT_TRUE(c.call(error)) << error;
    secure.clearFaults();
    const auto sent = secure.requests(c.path, since);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].fault, "drop");
    EXPECT_NE(sent[0].remote, sent[1].remote);
    EXPECT_TRUE(list(*tls, error)) << error;
  }
  EXPECT_EQ(secure.readFile("/alice/up.txt"), "data");
  EXPECT_TRUE(secure.exists("/alice/made"));

  // A later chunk of a chunked upload rides the connection the first one
  // made: a drop there is not a kept connection's and fails the upload (no
  // chunk is sent twice on the hope that the server saw none of it).
  std::string error;
  ASSERT_TRUE(list(*tls, error)) << error;
  secure.injectFault(UPLOAD, ServerFault::drop().after(1).times(1));
  Poco::Event cancel;
  EXPECT_FALSE(tls->chunkedUploadFile("/alice", local("big.txt"), error, cancel, "", 1024, ""));
  secure.clearFaults();

  // Over plain HTTP no connection was kept: a dropped request is not sent
  // again, whatever the call.
  const std::uint64_t since = lastSeq(server);
  server.injectFault(LIST, ServerFault::drop().times(1));
  EXPECT_FALSE(list(*conn, error));
  server.clearFaults();
  EXPECT_EQ(server.requests(LIST, since).size(), 1u);
}

TEST_F(KeptConnectionTest, FailedTimedOutOrCancelledCallsLeaveNoConnectionBehind) {
  Quovan::QuovanConnector::Timeouts t = tls->getTimeouts();
  t.fileList = 1;
  tls->setTimeouts(t);
  std::string error;
  // A reply whose body is cut: failed, its connection is not kept.
  ASSERT_TRUE(list(*tls, error)) << error;
  secure.injectFault(LIST, ServerFault::cut().times(1));
  EXPECT_FALSE(list(*tls, error));
  // A call past its deadline.
  secure.injectFault(LIST, ServerFault::delay(2500).times(1));
  EXPECT_FALSE(list(*tls, error));
  // A cancelled call.
  t.fileList = 60;
  tls->setTimeouts(t);
  secure.injectFault(LIST, ServerFault::stall().times(1));
  bool result = true;
  std::thread worker([&] {
    std::string e;
    result = list(*tls, e);
  });
  EXPECT_TRUE(PxTest::eventually([&] { return secure.requests(LIST).size() >= 4; }));
  Quovan::CallClock::cancelRunningCalls();
  worker.join();
  EXPECT_FALSE(result);
  secure.clearFaults();
  const std::uint64_t since = lastSeq(secure);
  ASSERT_TRUE(list(*tls, error)) << error;
  ASSERT_TRUE(list(*tls, error)) << error;

  // Each failed call came over a connection of its own, and the calls after
  // them over a new one: no failed connection was handed to a later call.
  const auto failed = secure.requests(LIST);
  std::vector<std::string> remotes;
  for (const auto& r : failed) remotes.push_back(r.remote);
  ASSERT_EQ(remotes.size(), 6u);
  EXPECT_NE(remotes[1], remotes[2]);  // after the cut body
  EXPECT_NE(remotes[2], remotes[3]);  // after the deadline
  EXPECT_NE(remotes[3], remotes[4]);  // after the cancel
  EXPECT_EQ(remotes[4], remotes[5]);  // and a good one is kept again
  EXPECT_EQ(connections(secure, since).size(), 1u);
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

// Bytes that a middleman writes unasked while a connection sits idle between
// calls: a plain connection is gone by then, a kept TLS one is not taken
// again, and the next call reads its own reply.
TEST_F(KeepAliveTest, BytesArrivingWhileAConnectionIsIdleAreNeverTakenForAReply) {
  PxFilesTest::SecureServer secure;
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nEVIL!!!";
  const struct {
    const char* name;
    PxTest::TestServer* server;
    const char* scheme;
  } sides[] = {{"HTTP", &server, "http"}, {"HTTPS", &secure, "https"}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    side.server->putFile("/alice/s2.txt", "small 2");
    PxTest::BadRelay relay(side.server->port(side.scheme), PxTest::BadRelay::Mode::StrayWhenAsked);
    auto relayed = PxFilesTest::signedIn(std::string(side.scheme) + "://127.0.0.1:" + std::to_string(relay.port()));
    std::string error;
    ASSERT_TRUE(list(*relayed, error)) << error;  // a TLS connection is kept
    const int before = relay.accepted();
    const int written = relay.strayNow(evil);
    if (std::string(side.scheme) == "https") {
      EXPECT_GE(written, 1) << "the kept connection got the bytes";
    }
    ASSERT_TRUE(relayed->downloadFile("/alice", "s2.txt", local("s2.txt"), error)) << error;
    EXPECT_EQ(PxTest::readWholeFile(local("s2.txt")), "small 2");
    EXPECT_GT(relay.accepted(), before) << "the download came over a new connection";
  }
}

// A second whole reply, of the next file's size, written in a write of its
// own right after a real reply: by a middleman, or by the server itself over
// HTTP and HTTPS; or by a middleman whose bytes are still on their way when
// the next request leaves (held until the client sends again on that
// connection). The next call still reads its own reply, over a new
// connection.
TEST_F(KeepAliveTest, ASecondReplyInAWriteOfItsOwnIsNeverTakenForTheNextCallsReply) {
  PxFilesTest::SecureServer secure;
  PxTest::BadRelay relay(server.port("http"), PxTest::BadRelay::Mode::StrayBehindReply);
  const std::string relayed = "http://127.0.0.1:" + std::to_string(relay.port());
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 7\r\n\r\nEVIL!!!";

  enum class By { Server, Middleman, MiddlemanLate };
  const struct {
    const char* name;
    PxTest::TestServer* server;
    std::string url;
    By by;
  } sides[] = {
      {"HTTP, a middleman", &server, relayed, By::Middleman},
      {"HTTP, a middleman's bytes still on their way", &server, relayed, By::MiddlemanLate},
      {"HTTP, the server", &server, server.url(), By::Server},
      {"HTTPS, the server", &secure, secure.httpsUrl(), By::Server},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    PxTest::TestServer& srv = *side.server;
    srv.putFile("/alice/s1.txt", "small 1");
    srv.putFile("/alice/s2.txt", "small 2");  // the size of the smuggled body
    auto c = PxFilesTest::signedIn(side.url);
    std::string error;
    ASSERT_TRUE(list(*c, error)) << error;  // leaves a kept connection where there are any
    const std::uint64_t since = lastSeq(srv);
    const int straysBefore = relay.strays();
    if (side.by == By::Server)
      srv.injectFault(DOWNLOAD, ServerFault::trailApart(evil).times(1));
    else
      relay.armStray(evil, "", side.by == By::MiddlemanLate);
    ASSERT_TRUE(c->downloadFile("/alice", "s1.txt", local("s1.txt"), error)) << error;
    srv.clearFaults();
    if (side.by != By::MiddlemanLate) {
      ASSERT_TRUE(PxTest::eventually([&] {
        if (side.by == By::Middleman) return relay.strays() == straysBefore + 1;
        const auto sent = srv.requests(DOWNLOAD, since);
        return !sent.empty() && sent.back().note == "trail sent";
      })) << "the second reply was never written";
    }
    ASSERT_TRUE(c->downloadFile("/alice", "s2.txt", local("s2.txt"), error)) << error;
    EXPECT_EQ(PxTest::readWholeFile(local("s1.txt")), "small 1");
    EXPECT_EQ(PxTest::readWholeFile(local("s2.txt")), "small 2");
    EXPECT_EQ(connections(srv, since).size(), 2u) << "the second download came over a new connection";
  }
}
