// The upload gate without a mount: which version a change may replace, the
// verdict it gives against the server's file, and what its uploads do with
// that verdict (a signed-in volume and a test server of its own; profile
// "demo", server folder "/demo").
#include "DirectVolume.h"

#include "client/model/UnsentJournal.h"
#include "client/volume/UploadGate.h"
#include "connector/Constants.h"
#include "support/TempEnv.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

namespace {

using PxVolume::ServerSide;
using PxVolume::ServerVersion;
using PxVolume::UploadGate;

constexpr int64_t SERVER_TIME = 1600000000;

class UploadGateTest : public DirectVolumeTest {
 protected:
  UploadGate& gate() { return m_volume->gate(); }
  // A cache copy holding `content` (its folders made).
  std::string writeCopy(const std::string& volumePath, const std::string& content) {
    const std::string copy = cachePath(volumePath);
    Poco::File(copy.substr(0, copy.rfind('/'))).createDirectories();
    PxTest::writeWholeFile(copy, content);
    return copy;
  }
  ServerVersion copyVersion(const std::string& copy) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) return ServerVersion{};
    return ServerVersion{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
  }
};

// The one rule for the version a change may replace, in its order: a handle
// pinned to an older version, the copy's base (this run's, else the
// journal's), what the listing shows for a name without a copy, else what
// the copy holds.
TEST_F(UploadGateTest, TheVersionAChangeMayReplaceFollowsOneRule) {
  const ServerVersion base{10, 100}, older{8, 90}, journaled{12, 120}, shown{7, 70};
  struct Case {
    const char* name;
    bool copy, runBase, journalBase, pinnedHandle, listed;
    int expected;  // 0 base, 1 older, 2 journaled, 3 shown, 4 the copy's own, 5 unknown
  };
  const Case cases[] = {
      {"base", true, true, false, false, true, 0},
      {"this run's base before the journal's", true, true, true, false, false, 0},
      {"a handle opened on an older version", true, true, false, true, true, 1},
      {"the journal's base after a restart", true, false, true, false, true, 2},
      {"no copy: what the listing shows", false, false, false, false, true, 3},
      {"a copy without any base: what it holds", true, false, false, false, true, 4},
      {"nothing known", false, false, false, false, false, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volumePath = "/My Files/rule" + std::to_string(++n) + ".txt";
    const std::string copy = cachePath(volumePath);
    if (c.copy) writeCopy(volumePath, "what the copy holds");
    if (c.runBase) gate().setBase(copy, base);
    if (c.journalBase) {
      ASSERT_TRUE(m_volume->journal().add(UnsentEntry{m_server->url(), "demo", "/demo/rule" + std::to_string(n) + ".txt",
                                                      copy, volumePath, journaled.size, journaled.mtime}));
    }
    const int fd = 1000 + n;  // a handle number only the gate's table knows
    if (c.pinnedHandle) {
      gate().registerHandle(fd, copy);
      gate().pinHandles(copy, older);
    }
    const ServerVersion expected[] = {base, older, journaled, shown, copyVersion(copy), ServerVersion{}};
    EXPECT_EQ(expected[c.expected], gate().replaceable(copy, c.listed ? shown : ServerVersion{}));
    gate().forgetHandle(fd);
    m_volume->journal().remove(copy);
  }
}

// The verdict against the server's file: only the version the change may
// replace, or this client's own last attempt at the name, is Unchanged, and
// only an Unchanged verdict overwrites; a Changed one sends nothing.
TEST_F(UploadGateTest, OnlyTheVersionReadOrTheClientsOwnAttemptIsReplaced) {
  const std::string copy = writeCopy("/My Files/change.txt", "the change");
  struct Case {
    const char* name;
    bool onServer;
    ServerVersion replaceable;
    ServerSide side;
  };
  const Case cases[] = {
      {"the version read", true, ServerVersion{2, SERVER_TIME}, ServerSide::Unchanged},
      {"another version", true, ServerVersion{2, SERVER_TIME - 1}, ServerSide::Changed},
      {"no version read", true, ServerVersion{}, ServerSide::Changed},
      {"not on the server", false, ServerVersion{2, SERVER_TIME}, ServerSide::Absent},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remote = "/demo/verdict" + std::to_string(++n) + ".txt";
    if (c.onServer) m_server->putFile(remote, "v1", SERVER_TIME);
    const PxVolume::Verdict verdict = gate().check(remote, copy, c.replaceable);
    EXPECT_EQ(c.side, verdict.side());

    ServerVersion sent;
    std::string error;
    UploadGate::Upload upload;
    upload.remoteFolder = "/demo";
    upload.localFile = copy;
    upload.serverName = remote.substr(remote.rfind('/') + 1);
    const UploadGate::Outcome outcome = gate().upload(upload, verdict, sent, error);
    if (c.side == ServerSide::Changed) {
      EXPECT_EQ(UploadGate::Outcome::Refused, outcome);
      EXPECT_EQ("v1", m_server->readFile(remote));
    } else {
      EXPECT_EQ(UploadGate::Outcome::Sent, outcome) << error;
      EXPECT_EQ("the change", m_server->readFile(remote));
    }
  }
  // An upload the server stored but whose answer was cut is asked at once:
  // the server holds it as sent, so it is sent.
  ServerVersion sent;
  std::string error;
  UploadGate::Upload upload;
  upload.remoteFolder = "/demo";
  upload.localFile = copy;
  upload.serverName = "lost.txt";
  m_server->putFile("/demo/lost.txt", "v1", SERVER_TIME);
  const PxVolume::Verdict lost = gate().check("/demo/lost.txt", copy, ServerVersion{2, SERVER_TIME});
  ASSERT_EQ(ServerSide::Unchanged, lost.side());
  m_server->injectFault("/upload", PxTest::ServerFault::cut());
  EXPECT_EQ(UploadGate::Outcome::Sent, gate().upload(upload, lost, sent, error)) << error;
  EXPECT_EQ(static_cast<int64_t>(std::string("the change").size()), sent.size);
  m_server->clearFaults();
  ASSERT_EQ("the change", m_server->readFile("/demo/lost.txt"));
  // Not stored at all while the file it replaces looks like what was sent
  // (the same size, this very second): no sign of it, so not sent.
  upload.serverName = "alike.txt";
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  m_server->putFile("/demo/alike.txt", "the other!", second);
  const PxVolume::Verdict alike = gate().check("/demo/alike.txt", copy, ServerVersion{10, second});
  ASSERT_EQ(ServerSide::Unchanged, alike.side());
  m_server->injectFault("/upload", PxTest::ServerFault::drop());
  EXPECT_EQ(UploadGate::Outcome::Failed, gate().upload(upload, alike, sent, error));
  m_server->clearFaults();
  EXPECT_EQ("the other!", m_server->readFile("/demo/alike.txt"));
  // When the server cannot be asked then either, what it sent is this
  // client's own attempt at the name, the version the next try of the
  // change may replace, whatever the base says.
  upload.serverName = "cut.txt";
  m_server->putFile("/demo/cut.txt", "v1", SERVER_TIME);
  const PxVolume::Verdict first = gate().check("/demo/cut.txt", copy, ServerVersion{2, SERVER_TIME});
  ASSERT_EQ(ServerSide::Unchanged, first.side());
  m_server->injectFault("/upload", PxTest::ServerFault::cut());
  m_server->injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, PxTest::ServerFault::cut());
  EXPECT_EQ(UploadGate::Outcome::Failed, gate().upload(upload, first, sent, error));
  m_server->clearFaults();
  ASSERT_EQ("the change", m_server->readFile("/demo/cut.txt"));
  const PxVolume::Verdict again = gate().check("/demo/cut.txt", copy, ServerVersion{2, SERVER_TIME});
  EXPECT_EQ(ServerSide::Unchanged, again.side());
  EXPECT_EQ(UploadGate::Outcome::Sent, gate().upload(upload, again, sent, error)) << error;
  // Answered now: a later version of anyone else's at the name is theirs.
  m_server->putFile("/demo/cut.txt", "theirs", SERVER_TIME + 5);
  EXPECT_EQ(ServerSide::Changed, gate().check("/demo/cut.txt", copy, ServerVersion{2, SERVER_TIME}).side());
}

// A new name (a create, a conflict copy, a folder's contents) never
// replaces: a file another client put there stands, and the upload says it
// found one.
TEST_F(UploadGateTest, ANewNameNeverReplacesAFileThatIsThere) {
  const std::string copy = writeCopy("/My Files/new.txt", "");
  m_server->putFile("/demo/new.txt", "theirs", SERVER_TIME);
  ServerVersion sent;
  std::string error;
  UploadGate::Upload upload;
  upload.remoteFolder = "/demo";
  upload.localFile = copy;
  EXPECT_EQ(UploadGate::Outcome::Taken, gate().upload(upload, UploadGate::newName(), sent, error));
  EXPECT_EQ("theirs", m_server->readFile("/demo/new.txt"));

  // A folder moved onto a server folder: only an empty one may be replaced.
  m_server->makeFolder("/demo/empty");
  m_server->makeFolder("/demo/full");
  m_server->putFile("/demo/full/a.txt", "a");
  EXPECT_EQ(ServerSide::Unchanged, gate().checkFolder("/demo/empty").side());
  EXPECT_EQ(ServerSide::Changed, gate().checkFolder("/demo/full").side());
  std::string moveError;
  EXPECT_FALSE(gate().move("/demo/empty", "/demo/full", gate().checkFolder("/demo/full"), moveError));
  EXPECT_EQ("a", m_server->readFile("/demo/full/a.txt"));
}

}  // namespace
