// Delete, rename and Office lock files called directly on a signed-in engine,
// for server answers that a mounted volume cannot arrange: refusals after the
// local change, answers that never come, locks held by someone else.
#include "DirectVolume.h"

#include "client/model/PxPath.h"
#include "connector/Constants.h"

#include <Poco/File.h>

#include <fcntl.h>

namespace {

using PxTest::ServerFault;

TEST_F(DirectVolumeTest, RefusedServerChangesKeepTheLocalCopyAndFail) {
  m_server->putFile("/demo/a.txt", "server");
  ASSERT_TRUE(list("/My Files"));
  ASSERT_EQ(0, open("/My Files/a.txt", O_RDWR));
  ASSERT_EQ(7, write("/My Files/a.txt", "unsent!"));
  // The server refuses to delete or rename the file.
  const auto refusal = ServerFault::reply(
      200, "<commands><command><result>0</result><message>refused</message></command></commands>", "text/xml");
  m_server->injectFault(Quovan::QUOVAN_DELETE_COMMAND, refusal);
  m_server->injectFault(Quovan::QUOVAN_RENAME_COMMAND, refusal);

  EXPECT_EQ(-EACCES, m_volume->Unlink("/My Files/a.txt"));
  EXPECT_EQ("unsent", PxTest::readWholeFile(cachePath("/My Files/a.txt")).substr(0, 6));

  EXPECT_EQ(-EACCES, m_volume->Rename("/My Files/a.txt", "/My Files/b.txt"));
  EXPECT_EQ("unsent!", PxTest::readWholeFile(cachePath("/My Files/a.txt")).substr(0, 7));
  EXPECT_FALSE(Poco::File(cachePath("/My Files/b.txt")).exists());
  EXPECT_TRUE(m_server->exists("/demo/a.txt"));
  EXPECT_FALSE(m_server->exists("/demo/b.txt"));

  // The unsent writes still reach the server, once it moves names again.
  m_server->clearFaults();
  EXPECT_EQ(0, release("/My Files/a.txt"));
  EXPECT_EQ("unsent!", m_server->readFile("/demo/a.txt").substr(0, 7));
}

TEST_F(DirectVolumeTest, RmdirRefusesFoldersThatStillHoldSomething) {
  m_server->makeFolder("/demo/full");
  m_server->putFile("/demo/full/x.txt", "x");
  m_server->makeFolder("/demo/empty");
  ASSERT_TRUE(list("/My Files"));
  EXPECT_EQ(-ENOTEMPTY, m_volume->Rmdir("/My Files/full"));
  EXPECT_TRUE(m_server->exists("/demo/full/x.txt"));

  // Only a local file inside (a temporary): still not empty.
  Poco::File(cachePath("/My Files/empty")).createDirectories();
  PxTest::writeWholeFile(cachePath("/My Files/empty/~draft.tmp"), "local");
  EXPECT_EQ(-ENOTEMPTY, m_volume->Rmdir("/My Files/empty"));
  ::unlink(cachePath("/My Files/empty/~draft.tmp").c_str());
  EXPECT_EQ(0, m_volume->Rmdir("/My Files/empty"));
  EXPECT_FALSE(m_server->exists("/demo/empty"));
}

TEST_F(DirectVolumeTest, OfficeLockFileFailsClosedWhenTheServerAnswerIsUnknown) {
  m_engine->setLockOnEdit(true);
  m_server->addProfile("bob", "pw2");
  m_server->putFile("/demo/Report.docx", "doc");
  ASSERT_TRUE(list("/My Files"));
  // A refused lock on a document the server says it does not have (a new
  // one) lets the editor go on.
  m_server->lockAs("bob", "/demo/New.docx");
  EXPECT_EQ(0, create("/My Files/~$New.docx"));

  ASSERT_EQ(0, open("/My Files/Report.docx", O_RDONLY));
  ASSERT_EQ(0, release("/My Files/Report.docx"));
  m_server->lockAs("bob", "/demo/Report.docx");

  struct Case {
    const char* name;
    bool existsFails;
  };
  for (const Case& c : {Case{"held by another user", false}, Case{"answer unknown", true}}) {
    SCOPED_TRACE(c.name);
    m_server->clearFaults();
    if (c.existsFails) m_server->injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, ServerFault::drop());
    EXPECT_EQ(-EACCES, create("/My Files/~$Report.docx"));
    EXPECT_FALSE(Poco::File(cachePath("/My Files/~$Report.docx")).exists());
  }
  const auto notices = m_sink->notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(" Failed locking file Report.docx", notices.back());
}

TEST_F(DirectVolumeTest, UnlockGivesBackOnlyThisFoldersMatchingDocuments) {
  m_engine->setLockOnEdit(true);
  m_server->makeFolder("/demo/one");
  m_server->makeFolder("/demo/two");
  m_server->putFile("/demo/one/Report.docx", "1");
  m_server->putFile("/demo/two/Report.docx", "2");
  // Shortened lock-file names: the document is not found by name and the
  // last opened document stands in for it.
  for (const char* folder : {"/My Files/two", "/My Files/one"}) {
    ASSERT_TRUE(list(folder));
    ASSERT_EQ(0, open(std::string(folder) + "/Report.docx", O_RDONLY));
    ASSERT_EQ(0, create(std::string(folder) + "/~$port.docx"));
  }
  ASSERT_EQ(2u, m_server->locks().size());
  ASSERT_EQ(0, m_volume->Unlink("/My Files/one/~$port.docx"));
  const auto locks = m_server->locks();
  ASSERT_EQ(1u, locks.size());
  EXPECT_EQ("/demo/two/Report.docx", locks[0].at("path"));
}

// A save by rename (a hidden temporary written, then renamed over the file,
// as rsync and many editors save) while the folder's listing fails: the
// name shows the size saved, so a read of it is whole, not cut short at the
// size the last listing gave the file it replaced.
TEST_F(DirectVolumeTest, ASaveByRenameWhileListingsFailShowsTheSizeSaved) {
  m_server->putFile("/demo/doc.txt", "short");
  ASSERT_TRUE(list("/My Files"));
  m_server->injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::httpStatus(500));
  m_engine->expireListings();
  const std::string saved(5000, 'n');
  ASSERT_EQ(0, create("/My Files/.doc.txt.Ab12Cd"));
  ASSERT_EQ(static_cast<int>(saved.size()), write("/My Files/.doc.txt.Ab12Cd", saved));
  ASSERT_EQ(0, release("/My Files/.doc.txt.Ab12Cd"));
  ASSERT_EQ(0, m_volume->Rename("/My Files/.doc.txt.Ab12Cd", "/My Files/doc.txt"));
  ASSERT_EQ(saved, m_server->readFile("/demo/doc.txt"));

  struct stat st {};
  ASSERT_EQ(0, m_volume->Getattr("/My Files/doc.txt", &st));
  EXPECT_EQ(static_cast<off_t>(saved.size()), st.st_size);
  ASSERT_EQ(0, open("/My Files/doc.txt", O_RDONLY));
  EXPECT_EQ(saved, read("/My Files/doc.txt"));
  EXPECT_EQ(0, release("/My Files/doc.txt"));
}

}  // namespace
