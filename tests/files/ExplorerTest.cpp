// The six explorer commands and lock/unlock against the test server: the exact
// request of each, what they do to the server's folders, refusals and their
// last error, malformed replies, and the exists command telling "absent" from
// "failed".
#include "FilesFixture.h"

#include "support/TestServer.h"

#include <functional>

using PxFilesTest::FilesTest;
using PxFilesTest::PROFILE;
using Quovan::QuovanConnector;

namespace {

struct CommandCase {
  const char* label;
  std::string path;      // the command path
  std::string body;      // the exact form body expected
  std::function<bool(QuovanConnector&)> call;
};

std::vector<CommandCase> commandTable() {
  return {
      {"delete", Quovan::QUOVAN_DELETE_COMMAND, "path=%2Falice%2Fa%20b&name=c%26d.txt",
       [](QuovanConnector& c) { return c.deleteRemoteFile("/alice/a b", "c&d.txt"); }},
      {"renameOrMove", Quovan::QUOVAN_RENAME_COMMAND, "fromname=%2Falice%2Fa%20b%2Fc%26d.txt&toname=%2Falice%2Fx.txt",
       [](QuovanConnector& c) { return c.renameOrMoveRemoteFile("/alice/a b/c&d.txt", "/alice/x.txt", false); }},
      {"renameOrMoveOverwrite", Quovan::QUOVAN_RENAME_COMMAND,
       "fromname=%2Falice%2Fa%20b%2Fc%26d.txt&toname=%2Falice%2Fx.txt&overwrite=1",
       [](QuovanConnector& c) { return c.renameOrMoveRemoteFile("/alice/a b/c&d.txt", "/alice/x.txt", true); }},
      {"copy", Quovan::QUOVAN_COPYFILE_COMMAND, "path=%2Falice%2Fa%20b&name=c%26d.txt&copyto=%2Falice",
       [](QuovanConnector& c) { return c.copyRemoteFile("/alice/a b", "c&d.txt", "/alice"); }},
      {"createFolder", Quovan::QUOVAN_CREATEFOLDER_COMMAND, "path=%2Falice&name=new%2Bone",
       [](QuovanConnector& c) { return c.createRemoteFolder("new+one", "/alice"); }},
      {"exists", Quovan::QUOVAN_PATHEXISTS_COMMAND, "file=%2Falice%2Fa%20b%2Fc%26d.txt",
       [](QuovanConnector& c) { return c.remoteFileExists("/alice/a b/c&d.txt"); }},
      {"renameInFolder", Quovan::QUOVAN_RENAME_FILE_COMMAND, "path=%2Falice%2Fa%20b&name=c%26d.txt&newname=e%3Df.txt",
       [](QuovanConnector& c) { return c.renameRemoteFile("/alice/a b", "c&d.txt", "e=f.txt"); }},
  };
}

TEST_F(FilesTest, ExplorerCommandsSendTheirExactRequestAndSucceed) {
  for (const auto& c : commandTable()) {
    SCOPED_TRACE(c.label);
    server.clearRequests();
    server.putFile("/alice/a b/c&d.txt", "content");
    EXPECT_TRUE(c.call(*conn));
    const auto req = server.lastRequest(c.path);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.header("Cookie"), cookieHeader()) << "the session travels as its cookie";
    EXPECT_EQ(conn->getLastError(), "");
  }
}

TEST_F(FilesTest, ExplorerCommandsChangeTheServerFolders) {
  server.putFile("/alice/docs/a.txt", "A");
  EXPECT_TRUE(conn->createRemoteFolder("sub", "/alice/docs"));
  EXPECT_TRUE(server.exists("/alice/docs/sub"));
  EXPECT_TRUE(conn->copyRemoteFile("/alice/docs", "a.txt", "/alice/docs/sub"));
  EXPECT_EQ(server.readFile("/alice/docs/sub/a.txt"), "A");
  EXPECT_TRUE(conn->renameOrMoveRemoteFile("/alice/docs/a.txt", "/alice/b.txt", false));
  EXPECT_FALSE(server.exists("/alice/docs/a.txt"));
  EXPECT_EQ(server.readFile("/alice/b.txt"), "A");
  EXPECT_TRUE(conn->renameRemoteFile("/alice", "b.txt", "c.txt"));
  EXPECT_TRUE(server.exists("/alice/c.txt"));
  EXPECT_TRUE(conn->deleteRemoteFile("/alice/docs", "sub"));
  EXPECT_FALSE(server.exists("/alice/docs/sub"));
  EXPECT_EQ(conn->remotePathState("/alice/c.txt"), QuovanConnector::PathState::Exists);
  EXPECT_EQ(conn->remotePathState("/alice/nothing.txt"), QuovanConnector::PathState::Absent);
  EXPECT_FALSE(conn->remoteFileExists("/alice/nothing.txt"));
}

TEST_F(FilesTest, RefusalLeavesTheServerMessageAndEveryCommandClearsIt) {
  // Deleting what is not there is refused with the server's reason.
  EXPECT_FALSE(conn->deleteRemoteFile("/alice", "missing.txt"));
  const std::string reason = conn->getLastError();
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(conn->getLastError(), "") << "reading the last error clears it";

  EXPECT_FALSE(conn->deleteRemoteFile("/alice", "missing.txt"));
  server.putFile("/alice/here.txt", "x");
  EXPECT_TRUE(conn->remoteFileExists("/alice/here.txt"));
  EXPECT_EQ(conn->getLastError(), "") << "a later command starts with an empty last error";

  // The rename in a folder never leaves a message.
  EXPECT_FALSE(conn->renameRemoteFile("/alice", "missing.txt", "b.txt"));
  EXPECT_EQ(conn->getLastError(), "");
}

TEST_F(FilesTest, MalformedCommandRepliesFailWithoutLastError) {
  struct Reply {
    const char* label;
    PxTest::ServerFault fault;
    bool ok;
    int times = 1;
  } replies[] = {
      {"two records",
       PxTest::ServerFault::reply(200, "<r><command><result>1</result></command><command><result>1</result>"
                                       "</command></r>", "text/xml"),
       false},
      {"no record", PxTest::ServerFault::reply(200, "<r></r>", "text/xml"), false},
      {"not xml", PxTest::ServerFault::nonXml(), false},
      {"empty body", PxTest::ServerFault::reply(200, ""), false},
      // Dropped on a kept connection it goes once more on a new one: dropped
      // there too, the call fails.
      {"dropped", PxTest::ServerFault::drop(), false, 2},
      {"500 with a success record",
       PxTest::ServerFault::reply(500, "<r><command><result>1</result><message>m</message></command></r>",
                                  "text/xml"),
       true},
  };
  for (auto& r : replies) {
    SCOPED_TRACE(r.label);
    server.injectFault(Quovan::QUOVAN_CREATEFOLDER_COMMAND, r.fault.times(r.times));
    bool refused = true;
    EXPECT_EQ(conn->createRemoteFolder("x", "/alice", &refused), r.ok);
    EXPECT_FALSE(refused) << "no answer is no refusal";
    EXPECT_EQ(conn->getLastError(), "");
    // Nor does it say that a path is absent (the success record of a 500
    // answers nothing either).
    server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, r.fault.times(r.times));
    EXPECT_EQ(conn->remotePathState("/alice"), QuovanConnector::PathState::Failed);
    server.clearFaults();
  }
}

TEST_F(FilesTest, AWebPageIsNoSuccessWhateverItHolds) {
  // A portal's or a proxy's page that happens to hold a success record (or
  // says OK) is no answer of the server's: every change whose success is
  // read from the body fails, and the server is left as it was.
  server.putFile("/alice/a.txt", "a");
  const std::string page =
      "<html><body><commands><command><result>1</result><message>OK</message></command></commands>"
      "<button>OK</button></body></html>";
  struct Call {
    const char* label;
    std::string path;
    std::function<bool()> run;
  } calls[] = {
      {"create folder", Quovan::QUOVAN_CREATEFOLDER_COMMAND, [&] { return conn->createRemoteFolder("x", "/alice"); }},
      {"remove", Quovan::QUOVAN_DELETE_COMMAND, [&] { return conn->deleteRemoteFile("/alice", "a.txt"); }},
      {"move", Quovan::QUOVAN_RENAME_COMMAND,
       [&] { return conn->renameOrMoveRemoteFile("/alice/a.txt", "/alice/b.txt", false); }},
      {"lock", Quovan::QUOVAN_LOCK_FILE_COMMAND, [&] { return conn->lockFile("/alice/a.txt", 1); }},
      {"unlock", Quovan::QUOVAN_UNLOCK_FILE_COMMAND, [&] { return conn->unlockFile("/alice/a.txt"); }},
  };
  for (auto& c : calls) {
    SCOPED_TRACE(c.label);
    for (const char* type : {"text/html", "text/xml"}) {
      server.injectFault(c.path, PxTest::ServerFault::reply(200, page, type));
      EXPECT_FALSE(c.run()) << type;
      server.clearFaults();
    }
  }
  EXPECT_TRUE(server.exists("/alice/a.txt"));
  EXPECT_FALSE(server.exists("/alice/b.txt"));
  EXPECT_FALSE(server.exists("/alice/x"));
  EXPECT_TRUE(server.locks().empty());
}

TEST_F(FilesTest, ExistsTellsAbsentFromFailed) {
  server.putFile("/alice/a.docx", "x");
  EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Exists);
  EXPECT_EQ(conn->remotePathState("/alice/b.docx"), QuovanConnector::PathState::Absent);
  // The message decides, not the result.
  server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND,
                     PxTest::ServerFault::reply(200, "<r><command><result>1</result><message>0</message></command></r>",
                                                "text/xml")
                         .times(1));
  EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Absent);
  EXPECT_EQ(conn->getLastError(), "0");
  server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault::nonXml().times(1));
  EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Failed);
  // The question goes out once more when the kept connection drops (it may
  // have been closed while idle); dropped again, it fails.
  server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault::drop().times(2));
  EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Failed);
  auto anonymous = PxFilesTest::notSignedIn(server.url());
  EXPECT_EQ(anonymous->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Failed);
}

// A reply that is no answer about the path (expired session, a status other
// than 2xx, the server's "not signed in" words with 200) is Failed: neither the
// existence check nor a delete may read it as "absent" or "refused". Only
// "forbidden" (403) refuses a change.
TEST_F(FilesTest, SessionAndStatusFailuresAreNeverAnAnswer) {
  server.putFile("/alice/a.docx", "x");
  struct Case {
    const char* label;
    PxTest::ServerFault fault;
  };
  const Case cases[] = {
      {"500 with a refusal record",
       PxTest::ServerFault::reply(500, "<r><command><result>0</result><message>0</message></command></r>",
                                  "text/xml")},
      {"200 saying not signed in",
       PxTest::ServerFault::reply(200,
                                  "<r><command><result>0</result><message>Not signed in</message></command></r>",
                                  "text/xml")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault(c.fault).times(1));
    EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Failed);
    server.injectFault(Quovan::QUOVAN_DELETE_COMMAND, PxTest::ServerFault(c.fault).times(1));
    EXPECT_EQ(conn->deleteRemoteEntry("/alice", "a.docx"), QuovanConnector::ChangeResult::Failed);
  }
  EXPECT_EQ(conn->deleteRemoteEntry("/alice", "nothing.txt"), QuovanConnector::ChangeResult::Refused);
  // "Forbidden" refuses a change, and answers no question.
  server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault::reply(403, "Forbidden").times(1));
  EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Failed);
  server.injectFault(Quovan::QUOVAN_DELETE_COMMAND, PxTest::ServerFault::reply(403, "Forbidden").times(1));
  EXPECT_EQ(conn->deleteRemoteEntry("/alice", "a.docx"), QuovanConnector::ChangeResult::Refused);

  server.expireSessions();
  EXPECT_EQ(conn->remotePathState("/alice/a.docx"), QuovanConnector::PathState::Failed);
  EXPECT_EQ(conn->deleteRemoteEntry("/alice", "a.docx"), QuovanConnector::ChangeResult::Failed);
  EXPECT_TRUE(server.exists("/alice/a.docx"));
}

TEST_F(FilesTest, NothingIsSentBeforeSignIn) {
  auto anonymous = PxFilesTest::notSignedIn(server.url());
  server.clearRequests();
  for (const auto& c : commandTable()) EXPECT_FALSE(c.call(*anonymous)) << c.label;
  EXPECT_FALSE(anonymous->lockFile("/alice/a.txt", 1));
  EXPECT_FALSE(anonymous->unlockFile("/alice/a.txt"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FilesTest, LockAndUnlockWithRefusal) {
  server.putFile("/alice/doc 1.txt", "x");
  EXPECT_TRUE(conn->lockFile("/alice/doc 1.txt", 1));
  auto req = server.lastRequest(Quovan::QUOVAN_LOCK_FILE_COMMAND);
  EXPECT_EQ(req.body, "path=%2Falice%2Fdoc%201.txt&readlock=1");
  EXPECT_EQ(server.locks().size(), 1u);

  EXPECT_TRUE(conn->unlockFile("/alice/doc 1.txt"));
  EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_UNLOCK_FILE_COMMAND).body, "path=%2Falice%2Fdoc%201.txt");
  EXPECT_TRUE(server.locks().empty());

  // Another profile's lock refuses ours, with the server's reason.
  server.lockAs("bob", "/alice/doc 1.txt");
  EXPECT_FALSE(conn->lockFile("/alice/doc 1.txt", 0));
  EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_LOCK_FILE_COMMAND).body, "path=%2Falice%2Fdoc%201.txt&readlock=0");
  EXPECT_FALSE(conn->getLastError().empty());
  EXPECT_FALSE(conn->unlockFile("/alice/doc 1.txt"));
  EXPECT_FALSE(conn->getLastError().empty());

  // A malformed reply fails and leaves an earlier last error alone.
  EXPECT_FALSE(conn->lockFile("/alice/doc 1.txt", 1));  // refused again: message stored
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, PxTest::ServerFault::nonXml().times(1));
  EXPECT_FALSE(conn->lockFile("/alice/doc 1.txt", 1));
  EXPECT_FALSE(conn->getLastError().empty());
}

// What a lock's or an unlock's answer was: only the server's own "no" (one
// record, a 2xx status, a session it knows) is a refusal; anything else tells
// the caller that no answer came, so a lock asked for may be held and one to
// give back is not taken for given back or refused.
TEST_F(FilesTest, LockAnswersTellARefusalFromNoAnswer) {
  using Result = QuovanConnector::ChangeResult;
  using Fault = PxTest::ServerFault;
  server.putFile("/alice/doc.txt", "x");
  server.addProfile("bob", "pw2");
  const std::string record = "<command><result>0</result><message>No way</message></command>";
  const std::string no = "<commands>" + record + "</commands>";
  const std::string expired =
      "<commands><command><result>0</result><message>Session expired</message></command></commands>";
  struct Case {
    const char* label;
    std::function<void()> arrange;  // arms the fault of both calls
    Result lock, unlock;
  };
  const auto both = [&](const Fault& fault) {
    return [this, fault] {
      server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, fault);
      server.injectFault(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, fault);
    };
  };
  const std::vector<Case> cases = {
      {"the server's answer", [] {}, Result::Done, Result::Done},
      {"its own no", both(Fault::reply(200, no, "text/xml")), Result::Refused, Result::Refused},
      {"a no with an error status", both(Fault::reply(500, no, "text/xml")), Result::Failed, Result::Failed},
      {"a missing session", both(Fault::reply(401, expired, "text/xml")), Result::Failed, Result::Failed},
      // The server's own form and a 2xx status, but no answer about the lock.
      {"a missing session told with a 2xx status", both(Fault::reply(200, expired, "text/xml")), Result::Failed,
       Result::Failed},
      {"a web page", both(Fault::nonXml()), Result::Failed, Result::Failed},
      // Well-formed, and not the one record of the server's answer.
      {"no record", both(Fault::reply(200, "<commands></commands>", "text/xml")), Result::Failed, Result::Failed},
      {"two records", both(Fault::reply(200, "<commands>" + record + record + "</commands>", "text/xml")),
       Result::Failed, Result::Failed},
      {"a page that opens with none of a page's elements",
       both(Fault::reply(200, "<div class=\"notice\"><p>Down for maintenance</p></div>")), Result::Failed,
       Result::Failed},
      {"a reply cut short", both(Fault::cut()), Result::Failed, Result::Failed},
      // Last: the lock stays.
      {"another profile holds it", [&] { server.lockAs("bob", "/alice/doc.txt"); }, Result::Refused, Result::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clearFaults();
    c.arrange();
    EXPECT_EQ(c.lock, conn->lockRemoteFile("/alice/doc.txt", 1));
    EXPECT_EQ(c.unlock, conn->unlockRemoteFile("/alice/doc.txt"));
  }
}

}  // namespace
