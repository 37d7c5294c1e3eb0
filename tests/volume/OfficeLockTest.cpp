// Office lock files through the mounted volume with automatic locking on:
// creating "~$" + a document's name locks the document on the server,
// deleting it gives the lock back, and a lock held by someone else makes the
// creation fail with EACCES. The lock file itself never reaches the server.
// The document stays locked while anything of this client still holds it:
// another lock file of it, or the automatic lock of a handle open on it.
#include "MountedVolume.h"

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

}  // namespace
