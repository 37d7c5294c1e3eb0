// Office lock files through the mounted volume with automatic locking on:
// creating "~$" + a document's name locks the document on the server,
// deleting it gives the lock back, and a lock held by someone else makes the
// creation fail with EACCES. The lock file itself never reaches the server.
#include "MountedVolume.h"

#include "support/TempEnv.h"

#include <Poco/File.h>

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

}  // namespace
