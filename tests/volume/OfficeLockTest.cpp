// Office lock files through the mounted volume with automatic locking on:
// creating "~$" + a document's name locks the document on the server,
// deleting it gives the lock back, and a lock held by someone else makes the
// creation fail with EACCES. The lock file itself never reaches the server.
// The document stays locked while anything of this client still holds it:
// another lock file of it, or the automatic lock of a handle open on it. A
// lock the server may hold for this client once nothing holds it any longer
// (its give-back or its grant went unanswered) is given back at the next
// heartbeat, or at unmount, and the user is told when it could not be.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "support/TempEnv.h"

#include <Poco/File.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST_F(MountedVolumeTest, LockFileLocksTheDocumentAndItsDeletionUnlocks) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/Report.docx", "report");
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/Report.docx")}, &out));
  // The read took the document's automatic lock; its handle's release,
  // which the kernel sends after cat has ended, gives it back.
  ASSERT_TRUE(eventually([&] { return server.locks().empty(); }));

  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$Report.docx")}));
  auto locks = server.locks();
  ASSERT_EQ(1u, locks.size());
  EXPECT_EQ("/anna/Report.docx", locks[0].at("path"));
  EXPECT_EQ("anna", locks[0].at("profile"));
  EXPECT_FALSE(server.exists("/anna/~$Report.docx"));

  ASSERT_EQ(0, run({"/bin/rm", mine("/~$Report.docx")}));
  EXPECT_TRUE(server.locks().empty());
}

TEST_F(MountedVolumeTest, LockHeldBySomeoneElseRefusesTheLockFile) {
  volume->engine().setLockOnEdit(true);
  server.addProfile("bob", "pw2");
  server.putFile("/anna/Report.docx", "report");
  server.lockAs("bob", "/anna/Report.docx");
  browse();
  std::string out;
  EXPECT_NE(0, run({"/usr/bin/touch", mine("/~$Report.docx")}, &out));
  EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
  EXPECT_FALSE(Poco::File(volume->cachePath("/My Files/~$Report.docx")).exists());
}

TEST_F(MountedVolumeTest, ALockFileGoneLeavesTheDocumentLockedWhileAnythingElseHoldsIt) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/Report.docx", "report");
  browse();
  const auto lockedPaths = [&] {
    std::vector<std::string> paths;
    for (const auto& lock : server.locks()) paths.push_back(lock.at("path"));
    return paths;
  };
  const std::vector<std::string> locked{"/anna/Report.docx"};

  // Two lock files of the one document: its full name, and the one editors
  // shorten by the name's first two characters.
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$Report.docx")}));
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$port.docx")}));
  EXPECT_EQ(locked, lockedPaths());
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$Report.docx")}));
  EXPECT_EQ(locked, lockedPaths()) << "the other lock file still holds it";
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$port.docx")}));
  EXPECT_TRUE(lockedPaths().empty());

  // A handle open on the document holds the automatic lock its read took.
  const int fd = ::open(mine("/Report.docx").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char first = 0;
  ASSERT_EQ(1, ::pread(fd, &first, 1, 0));
  EXPECT_EQ(locked, lockedPaths());
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$Report.docx")}));
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$Report.docx")}));
  EXPECT_EQ(locked, lockedPaths()) << "the open handle still holds it";
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return server.locks().empty(); }));
}

TEST_F(MountedVolumeTest, WithAutomaticLockingOffALockFileLocksNothing) {
  volume->engine().setLockOnEdit(false);
  server.putFile("/anna/Report.docx", "report");
  browse();
  EXPECT_EQ("report", catVolume("Report.docx"));
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$Report.docx")}));
  EXPECT_TRUE(Poco::File(volume->cachePath("/My Files/~$Report.docx")).exists());
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$Report.docx")}));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_LOCK_FILE_COMMAND));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_UNLOCK_FILE_COMMAND));
}

TEST_F(MountedVolumeTest, AnUnlockTheServerDidNotAnswerIsToldAndTriedAgainAtTheNextBeat) {
  SinkScope told;
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/w2.docx", "doc");
  browse();
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$w2.docx")}));
  ASSERT_EQ(1u, server.locks().size());

  // A portal's page in place of the server's answer: the lock file goes, the
  // lock stays, and the user hears of it, once.
  server.injectFault(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, PxTest::ServerFault::nonXml().times(2));
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$w2.docx")}));
  EXPECT_EQ(1u, server.locks().size());
  const std::string text = "Could not unlock /anna/w2.docx; it is tried again while the client runs";
  EXPECT_TRUE(hasActivity(text));
  volume->engine().tick();  // answered by the page again
  volume->engine().waitForUnsentRetry();
  ASSERT_EQ(2u, server.faulted(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, "reply")) << "the beat asked again";
  EXPECT_EQ(1u, server.locks().size());
  EXPECT_EQ(1u, told->noticesWith(text).size());

  volume->engine().tick();
  volume->engine().waitForUnsentRetry();
  EXPECT_TRUE(server.locks().empty());
}

TEST_F(MountedVolumeTest, LocksLeftAreGivenBackAtUnmountAndThoseTheServerKeepsAreTold) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/a.docx", "a");
  server.putFile("/anna/b.docx", "b");
  browse();
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$a.docx")}));
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$b.docx")}));
  // a's give-back goes unanswered once; every one of b's does.
  server.injectFault(Quovan::QUOVAN_UNLOCK_FILE_COMMAND, PxTest::ServerFault::nonXml().times(1));
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$a.docx")}));
  server.injectFault(Quovan::QUOVAN_UNLOCK_FILE_COMMAND,
                     PxTest::ServerFault::nonXml().onlyWhere("path", "/anna/b.docx"));

  volume->engine().releaseAllLocks();
  const auto locks = server.locks();
  ASSERT_EQ(1u, locks.size());
  EXPECT_EQ("/anna/b.docx", locks[0].at("path"));
  EXPECT_TRUE(hasActivity("Unlocked /anna/a.docx"));
  EXPECT_TRUE(hasActivity("Could not unlock /anna/b.docx; the server may keep it locked"));
}

// The server took the lock but its answer was cut short: asked again, the
// server grants it, and the lock file is made. Cut short again, the lock file
// is refused (the server's answer is not known), and the lock the server may
// hold is given back at the next beat.
TEST_F(MountedVolumeTest, ALockWhoseAnswerWasCutShortIsAskedAgainAndGivenBackWhenNotKnown) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/w3.docx", "doc");
  browse();
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, PxTest::ServerFault::cut().times(1));
  std::string out;
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$w3.docx")}, &out)) << out;
  ASSERT_EQ(1u, server.locks().size());
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$w3.docx")}));
  EXPECT_TRUE(server.locks().empty());

  // Its answer lost twice: no "no" of the server's, a failure.
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, PxTest::ServerFault::cut().times(2));
  EXPECT_NE(0, run({"/usr/bin/touch", mine("/~$w3.docx")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  ASSERT_EQ(1u, server.locks().size());
  volume->engine().tick();
  volume->engine().waitForUnsentRetry();
  EXPECT_TRUE(server.locks().empty());
}

}  // namespace
