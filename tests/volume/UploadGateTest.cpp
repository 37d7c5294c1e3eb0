// The upload gate without a mount: which version a change may replace, the
// verdict it gives against the server's file, and what its uploads do with
// that verdict (a signed-in volume and a test server of its own; profile
// "demo", server folder "/demo").
#include "DirectVolume.h"

#include "client/model/UnsentJournal.h"
#include "connector/Constants.h"
#include "client/volume/UploadGate.h"
#include "client/volume/VolumeOps.h"
#include "support/TempEnv.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <map>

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
  // An upload over a server file lands by a move. The answer of its bytes
  // cut while the server stored them: asked at once, they are on the server
  // as sent, so they land.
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
  // (the same size, the very second the upload is sent in): no sign of it,
  // so not sent.
  upload.serverName = "alike.txt";
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  m_server->putFile("/demo/alike.txt", "the other!", second);
  const PxVolume::Verdict alike = gate().check("/demo/alike.txt", copy, ServerVersion{10, second});
  ASSERT_EQ(ServerSide::Unchanged, alike.side());
  m_server->injectFault("/upload", PxTest::ServerFault::drop());
  EXPECT_EQ(UploadGate::Outcome::Failed, gate().upload(upload, alike, sent, error));
  m_server->clearFaults();
  EXPECT_EQ("the other!", m_server->readFile("/demo/alike.txt"));
  // The move's answer cut while the server cannot be asked after it: what
  // the server holds is this client's own attempt at the name, the version
  // the next try of the change may replace, whatever the base says.
  upload.serverName = "cut.txt";
  m_server->putFile("/demo/cut.txt", "v1", SERVER_TIME);
  const PxVolume::Verdict first = gate().check("/demo/cut.txt", copy, ServerVersion{2, SERVER_TIME});
  ASSERT_EQ(ServerSide::Unchanged, first.side());
  // The check before the moves passes; after the move aside (seen done),
  // the server cannot say where the temporary went.
  m_server->injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::cut());
  m_server->injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, PxTest::ServerFault::httpStatus(500));
  m_server->injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault::httpStatus(500).after(1));
  m_server->injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND,
                        PxTest::ServerFault::httpStatus(500).onlyWhere("filename", "cut.txt"));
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
  EXPECT_EQ(UploadGate::Outcome::Taken, gate().upload(upload, UploadGate::newName("/demo/new.txt"), sent, error));
  EXPECT_EQ("theirs", m_server->readFile("/demo/new.txt"));

  // The same with the upload's answer lost (the server never read it): the
  // file that stands there, of another size, or of the size and second sent
  // with other bytes, is told apart from this upload by asking, and the
  // name is found taken, not unknown.
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  const std::string tenBytes = writeCopy("/My Files/ten.txt", "ten bytes!");
  const std::pair<const char*, std::string> others[] = {{"another size", "theirs"}, {"other bytes", "THEIRS!!!!"}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.first);
    const std::string remote = std::string("/demo/") + other.first + ".txt";
    m_server->putFile(remote, other.second, second);
    upload.localFile = tenBytes;
    upload.serverName = remote.substr(6);
    m_server->injectFault("/upload", PxTest::ServerFault::drop());
    EXPECT_EQ(UploadGate::Outcome::Taken, gate().upload(upload, UploadGate::newName(remote), sent, error)) << error;
    m_server->clearFaults();
    EXPECT_EQ(other.second, m_server->readFile(remote));
  }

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

// What an upload over a file moves aside is removed only when proven the
// version the change may replace: another client's save of the same size
// in the same second that landed meanwhile is kept beside the name, and
// one whose bytes cannot be read is never removed on a guess.
TEST_F(UploadGateTest, WhatAnUploadReplacesIsRemovedOnlyWhenProven) {
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  const std::string copy = writeCopy("/My Files/over.txt", "this client's change");
  // Everything on the server in /demo, by content.
  const auto held = [&](const std::string& content) {
    for (Poco::DirectoryIterator it(m_server->localPath("/demo")), end; it != end; ++it)
      if (it->isFile() && m_server->readFile("/demo/" + it.name()) == content) return true;
    return false;
  };
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "read" : "not readable");
    const std::string name = readable ? "read.txt" : "unread.txt";
    const std::string remote = "/demo/" + name;
    m_server->putFile(remote, "v1", second);
    const ServerVersion v1{2, second, UploadGate::digestOfFile(writeCopy("/My Files/v1", "v1"), 2), second};
    const PxVolume::Verdict verdict = gate().check(remote, copy, v1);
    ASSERT_EQ(ServerSide::Unchanged, verdict.side());
    // Another's save of the same size in the same second lands during the
    // upload; its bytes may not be readable when judged.
    const std::string theirs = readable ? "v2" : "w2";
    PxVolume::setStepHook([&](const std::string& step, const std::string& at) {
      if (step != "land" || at != remote) return;
      m_server->putFile(remote, theirs, second);
      if (!readable) m_server->injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::httpStatus(500));
    });
    UploadGate::Upload upload;
    upload.remoteFolder = "/demo";
    upload.localFile = copy;
    upload.serverName = name;
    ServerVersion sent;
    std::string error;
    gate().upload(upload, verdict, sent, error);
    PxVolume::setStepHook(nullptr);
    m_server->clearFaults();
    EXPECT_TRUE(held(theirs)) << "another's save was removed";
    EXPECT_EQ("this client's change", m_server->readFile(remote));
  }
}

// A landing the server does not carry out as asked replaces nothing and
// loses nothing: a move in answered as done but not made puts the version
// read back at its name; a file removed by someone before the move aside
// makes the change judged again; and where nothing can be asked after the
// move in (while another's save was what the move aside took), what was
// moved aside stays on the server, and a later listing keeps it beside the
// name. Nothing of this client's private names is left behind otherwise.
TEST_F(UploadGateTest, ALandingTheServerDidNotMakeAsAskedReplacesNothing) {
  enum class Fault { MoveAnsweredNotMade, RemovedMeanwhile, NothingToldAfter };
  struct Case {
    const char* name;
    Fault fault;
    UploadGate::Outcome outcome;
  } cases[] = {{"unmade.txt", Fault::MoveAnsweredNotMade, UploadGate::Outcome::Failed},
               {"removed.txt", Fault::RemovedMeanwhile, UploadGate::Outcome::Changed},
               {"untold.txt", Fault::NothingToldAfter, UploadGate::Outcome::Failed}};
  const std::string done =
      "<commands><command><result>1</result><message>Renamed</message></command></commands>";
  // The names in /demo, each with what it holds.
  const auto files = [&] {
    std::map<std::string, std::string> held;
    for (Poco::DirectoryIterator it(m_server->localPath("/demo")), end; it != end; ++it)
      if (it->isFile()) held[it.name()] = m_server->readFile("/demo/" + it.name());
    return held;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remote = std::string("/demo/") + c.name;
    const std::string copy = writeCopy(std::string("/My Files/") + c.name, "this client's change");
    m_server->putFile(remote, "v1", SERVER_TIME);
    const PxVolume::Verdict verdict = gate().check(remote, copy, ServerVersion{2, SERVER_TIME});
    ASSERT_EQ(ServerSide::Unchanged, verdict.side());
    PxVolume::setStepHook([&](const std::string& step, const std::string& at) {
      if (at != remote) return;
      if (c.fault == Fault::RemovedMeanwhile && step == "land") ::unlink(m_server->localPath(remote).c_str());
      if (c.fault == Fault::MoveAnsweredNotMade && step == "moving")
        m_server->injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::reply(200, done, "text/xml").times(1));
      if (c.fault == Fault::NothingToldAfter && step == "land") m_server->putFile(remote, "their save", SERVER_TIME + 9);
      if (c.fault == Fault::NothingToldAfter && step == "landed") {
        m_server->injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, PxTest::ServerFault::httpStatus(500));
        m_server->injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault::httpStatus(500));
      }
    });
    UploadGate::Upload upload;
    upload.remoteFolder = "/demo";
    upload.localFile = copy;
    ServerVersion sent;
    std::string error;
    EXPECT_EQ(c.outcome, gate().upload(upload, verdict, sent, error)) << error;
    PxVolume::setStepHook(nullptr);
    m_server->clearFaults();
    std::map<std::string, std::string> held = files();
    std::map<std::string, bool> leftovers;
    for (const auto& file : held)
      if (UploadGate::mayBeLeftover(file.first)) leftovers[file.first] = false;
    switch (c.fault) {
      case Fault::MoveAnsweredNotMade:
        EXPECT_EQ("v1", m_server->readFile(remote));
        EXPECT_TRUE(leftovers.empty()) << leftovers.begin()->first;
        break;
      case Fault::RemovedMeanwhile:
        EXPECT_FALSE(m_server->exists(remote));
        EXPECT_TRUE(leftovers.empty()) << leftovers.begin()->first;
        break;
      case Fault::NothingToldAfter: {
        // Theirs was moved aside, and stays on the server until a listing
        // can judge it: then it goes beside the name.
        EXPECT_EQ("this client's change", m_server->readFile(remote));
        bool kept = false;
        for (const auto& file : held) kept = kept || file.second == "their save";
        EXPECT_TRUE(kept) << "their save is gone";
        gate().clearLeftovers("/demo", leftovers, [&](const std::string& name) { return held.count(name) != 0; });
        held = files();
        kept = false;
        for (const auto& file : held)
          kept = kept || (file.first.rfind("untold (conflict ", 0) == 0 && file.second == "their save");
        EXPECT_TRUE(kept) << "their save is not kept beside the name";
        break;
      }
    }
  }
}

// An upload straight to a new name answered as accepted but never stored
// (a page that said OK): the file that stands at the name is another's, not
// this upload, whatever the server shows there.
TEST_F(UploadGateTest, AnAnswerIsNoLandingWhereTheServerShowsAnotherVersion) {
  const std::string copy = writeCopy("/My Files/answered.txt", "this client's change");
  const std::string remote = "/demo/answered.txt";
  m_server->putFile(remote, "theirs", SERVER_TIME);
  m_server->injectFault("/upload", PxTest::ServerFault::reply(200, "OK", "text/plain").times(1));
  UploadGate::Upload upload;
  upload.remoteFolder = "/demo";
  upload.localFile = copy;
  ServerVersion sent;
  std::string error;
  EXPECT_NE(UploadGate::Outcome::Sent, gate().upload(upload, UploadGate::newName(remote), sent, error));
  m_server->clearFaults();
  EXPECT_EQ("theirs", m_server->readFile(remote));
}

// A create refused on its first attempt ("File exists"): the server's file
// is another client's, even when it holds what this upload sent (three
// clients creating one empty file in the same second). Only a retry after a
// lost answer may take the server's file for this client's own.
TEST_F(UploadGateTest, ARefusalOnAFirstAttemptIsNeverTakenForTheClientsOwnUpload) {
  const std::string copy = writeCopy("/My Files/same.txt", "");
  // The other client's empty file lands while this one's upload is on its
  // way, with the second the upload is sent in (the client's clock stands
  // at one second).
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  UploadGate::Upload upload;
  upload.remoteFolder = "/demo";
  upload.localFile = copy;
  upload.serverName = "same.txt";
  upload.mayStart = [&] {
    m_server->putFile("/demo/same.txt", "", second);
    return true;
  };
  ServerVersion sent;
  std::string error;
  EXPECT_EQ(UploadGate::Outcome::Taken, gate().upload(upload, UploadGate::newName("/demo/same.txt"), sent, error))
      << error;
  // Nor does a later check take their file for this client's attempt.
  EXPECT_EQ(ServerSide::Changed, gate().check("/demo/same.txt", copy, ServerVersion{}).side());
}

// A verdict serves only the path it was made for: an upload or a move to
// another path with it sends and moves nothing. Removals: a file goes only
// on a verdict that found the version this client may replace (one gone
// already is removed); a folder only while it holds nothing.
TEST_F(UploadGateTest, AVerdictServesOnlyItsTargetAndRemovesOnlyWhatItFound) {
  const std::string copy = writeCopy("/My Files/other.txt", "mine");
  m_server->putFile("/demo/made-for.txt", "v1", SERVER_TIME);
  m_server->putFile("/demo/other.txt", "theirs", SERVER_TIME);
  const PxVolume::Verdict madeFor = gate().check("/demo/made-for.txt", copy, ServerVersion{2, SERVER_TIME});
  ASSERT_EQ(ServerSide::Unchanged, madeFor.side());
  ServerVersion sent;
  std::string error;
  UploadGate::Upload upload;
  upload.remoteFolder = "/demo";
  upload.localFile = copy;
  EXPECT_EQ(UploadGate::Outcome::Refused, gate().upload(upload, madeFor, sent, error));
  EXPECT_EQ("theirs", m_server->readFile("/demo/other.txt"));
  EXPECT_FALSE(gate().move("/demo/made-for.txt", "/demo/other.txt", madeFor, error));
  EXPECT_EQ("theirs", m_server->readFile("/demo/other.txt"));
  EXPECT_EQ("v1", m_server->readFile("/demo/made-for.txt"));

  using Removal = UploadGate::Removal;
  m_server->putFile("/demo/read.txt", "v1", SERVER_TIME);
  m_server->putFile("/demo/changed.txt", "v2", SERVER_TIME + 1);
  struct Case {
    const char* path;
    Removal expected;
    bool stays;
  };
  const Case files[] = {
      {"/demo/read.txt", Removal::Removed, false},
      {"/demo/changed.txt", Removal::Refused, true},
      {"/demo/never-there.txt", Removal::Removed, false},
  };
  for (const Case& c : files) {
    SCOPED_TRACE(c.path);
    const PxVolume::Verdict verdict = gate().check(c.path, std::string(), ServerVersion{2, SERVER_TIME});
    EXPECT_EQ(c.expected, gate().remove(verdict, error)) << error;
    EXPECT_EQ(c.stays, m_server->exists(c.path));
  }
  m_server->makeFolder("/demo/empty");
  m_server->makeFolder("/demo/full");
  m_server->putFile("/demo/full/a.txt", "a");
  const Case folders[] = {
      {"/demo/empty", Removal::Removed, false},
      {"/demo/full", Removal::NotEmpty, true},
      {"/demo/never-made", Removal::Removed, false},
  };
  for (const Case& c : folders) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, gate().removeFolder(c.path, error)) << error;
    EXPECT_EQ(c.stays, m_server->exists(c.path));
  }
  EXPECT_EQ("a", m_server->readFile("/demo/full/a.txt"));
  // Nothing is left under a private name.
  for (Poco::DirectoryIterator it(m_server->localPath("/demo")), end; it != end; ++it)
    EXPECT_NE(0u, it.name().rfind(".removing-", 0)) << it.name();
}

}  // namespace
