// The content cache and write-back called directly on a signed-in engine:
// the cases where the order of events matters more than the tools that cause
// them (a server change while unsent writes wait, a refused upload, sizes at
// the cache limit, truncating a file that has no copy yet, a regular file
// asked for by mknod, the digest a first read records).
#include "DirectVolume.h"

#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"
#include "connector/Sha256.h"

#include <Poco/DigestEngine.h>
#include <filesystem>
#include <Poco/DirectoryIterator.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using PxTest::ServerFault;

TEST_F(DirectVolumeTest, UnsentWritesSurviveServerChangesAndARefusedUpload) {
  m_server->putFile("/demo/a.txt", "server v1");
  ASSERT_TRUE(list("/My Files"));
  ASSERT_EQ(0, open("/My Files/a.txt", O_RDWR));
  const std::string mine = "my edit, longer than the server's text";
  ASSERT_EQ(static_cast<int>(mine.size()), write("/My Files/a.txt", mine));

  // Someone changes the file on the server; the size check alone would now
  // replace the copy, which holds the only copy of the edit.
  m_server->putFile("/demo/a.txt", "changed elsewhere");
  m_engine->tick();
  EXPECT_EQ(mine, read("/My Files/a.txt"));
  EXPECT_EQ(mine, PxTest::readWholeFile(cachePath("/My Files/a.txt")));

  // The upload is refused: the release reports it, nothing is lost.
  m_server->injectFault("/upload", ServerFault::httpStatus(500));
  EXPECT_EQ(-ECONNRESET, release("/My Files/a.txt"));
  EXPECT_EQ("changed elsewhere", m_server->readFile("/demo/a.txt"));
  EXPECT_EQ(mine, read("/My Files/a.txt"));

  // The next open keeps the copy; the next release finds the server's file
  // changed since the copy was fetched: the server's version stays and the
  // edit goes beside it.
  m_server->clearFaults();
  ASSERT_EQ(0, open("/My Files/a.txt", O_RDONLY));
  EXPECT_EQ(0, release("/My Files/a.txt"));
  EXPECT_EQ("changed elsewhere", m_server->readFile("/demo/a.txt"));
  std::vector<std::string> conflicts;
  for (Poco::DirectoryIterator it(m_server->localPath("/demo")), end; it != end; ++it)
    if (it.name().rfind("a (conflict ", 0) == 0) conflicts.push_back(it.name());
  ASSERT_EQ(1u, conflicts.size());
  EXPECT_EQ(mine, m_server->readFile("/demo/" + conflicts[0]));
  EXPECT_EQ(1u, requestCount(Quovan::QUOVAN_DOWNLOADFILE_COMMAND));

  // Clean again: the name shows the server's version, and a later server
  // change is fetched.
  EXPECT_EQ("changed elsewhere", read("/My Files/a.txt"));
  m_server->putFile("/demo/a.txt", "third version, from elsewhere");
  m_engine->tick();
  EXPECT_EQ("third version, from elsewhere", read("/My Files/a.txt"));
}

// The version a first read records carries the digest of the bytes that
// went into the copy, taken as they came in: also when the download was cut
// first (the read fails, and the next one downloads anew), and when the file
// changed size on the server after its listing (the download on the listed
// size fails and is made again on the new one). Files of several of the
// download's blocks, so that the digest runs beside it.
TEST_F(DirectVolumeTest, AFirstReadRecordsTheDigestOfTheCopysBytes) {
  const auto bytesOf = [](std::size_t size, char salt) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(salt + (i * 7 + i / 251) % 61);
    return bytes;
  };
  const auto sha256 = [](const std::string& bytes) {
    Quovan::Sha256 engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
  };
  const std::string cut = bytesOf(3 * 1048576 + 12345, 'a');
  const std::string listed = bytesOf(2 * 1048576 + 77, 'A');
  const std::string changed = bytesOf(3 * 1048576 + 999, '0');
  m_server->putFile("/demo/cut.bin", cut);
  m_server->putFile("/demo/changed.bin", listed);
  ASSERT_TRUE(list("/My Files"));
  m_server->putFile("/demo/changed.bin", changed);

  m_server->injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault::cut(2 * 1048576 + 5).times(1));
  int result = 0;
  EXPECT_EQ("", read("/My Files/cut.bin", 16, 0, &result));
  EXPECT_EQ(-EIO, result);
  EXPECT_FALSE(m_volume->gate().base(cachePath("/My Files/cut.bin")).known());

  struct Case {
    const char* name;
    const std::string& bytes;
  } cases[] = {{"cut.bin", cut}, {"changed.bin", changed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/My Files/") + c.name;
    EXPECT_EQ(c.bytes.substr(0, 16), read(path, 16));
    const PxVolume::ServerVersion base = m_volume->gate().base(cachePath(path));
    EXPECT_EQ(static_cast<int64_t>(c.bytes.size()), base.size);
    EXPECT_EQ(sha256(c.bytes), base.digest);
    EXPECT_EQ(c.bytes, PxTest::readWholeFile(cachePath(path)));
  }
  // The cut download, its retry, and the two downloads of the changed file.
  EXPECT_GE(requestCount(Quovan::QUOVAN_DOWNLOADFILE_COMMAND), 4u);
}

TEST_F(DirectVolumeTest, CacheLimitAdmitsSizesUpToTheLimit) {
  m_engine->setMaxDownloadSize(1);
  m_server->putSparseFile("/demo/at-limit.bin", 1048576);
  m_server->putSparseFile("/demo/over-limit.bin", 1048577);
  ASSERT_TRUE(list("/My Files"));
  EXPECT_EQ(0, open("/My Files/at-limit.bin", O_RDONLY));
  // Too big to cache is its own error, never "no such file" nor empty data.
  EXPECT_EQ(-EFBIG, open("/My Files/over-limit.bin", O_RDONLY));
  int result = -1;
  EXPECT_EQ("", read("/My Files/over-limit.bin", 16, 0, &result));
  EXPECT_EQ(-EFBIG, result);
  EXPECT_TRUE(hasActivity(" File /demo/over-limit.bin exceeds cache limit of 1 MB and will not be downloaded for opening"));
  EXPECT_EQ(1u, requestCount(Quovan::QUOVAN_DOWNLOADFILE_COMMAND));
}

TEST_F(DirectVolumeTest, TruncateOfAFileWithoutCopyReachesTheServer) {
  struct Case {
    off_t size;
    std::string expected;
  };
  const Case cases[] = {{0, ""}, {4, "0123"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    m_server->putFile("/demo/t.txt", "0123456789");
    ASSERT_TRUE(list("/My Files"));
    ::unlink(cachePath("/My Files/t.txt").c_str());
    EXPECT_EQ(0, m_volume->Truncate("/My Files/t.txt", c.size));
    EXPECT_EQ(0, release("/My Files/t.txt"));
    EXPECT_EQ(c.expected, m_server->readFile("/demo/t.txt"));
  }
}

namespace {
// Uploads the server took (a create over a name it has is refused).
size_t takenUploads(PxTest::TestServer& server) {
  size_t n = 0;
  for (const auto& r : server.requests("/upload")) n += r.status == 200 ? 1 : 0;
  return n;
}
}  // namespace

TEST_F(DirectVolumeTest, CreateOpensAServerFileItDidNotKnowInsteadOfEmptyingIt) {
  // The folder was never listed, so the system asks to create a name that
  // the server has.
  m_server->putFile("/demo/kept.txt", "precious");
  EXPECT_EQ(-EEXIST, create("/My Files/kept.txt", O_EXCL));
  EXPECT_EQ(0, create("/My Files/kept.txt"));
  EXPECT_EQ("precious", m_server->readFile("/demo/kept.txt"));
  EXPECT_EQ("precious", read("/My Files/kept.txt"));
  EXPECT_EQ(0u, takenUploads(*m_server));

  // A name the folder's listing shows (the system's answer was older) is
  // the file the user saw: opened, and emptied for O_TRUNC, as an open is.
  m_server->putFile("/demo/seen.txt", "seen before");
  ASSERT_TRUE(list("/My Files"));
  EXPECT_EQ(0, create("/My Files/seen.txt", O_TRUNC));
  EXPECT_EQ(4, write("/My Files/seen.txt", "mine"));
  EXPECT_EQ(0, release("/My Files/seen.txt"));
  EXPECT_EQ("mine", m_server->readFile("/demo/seen.txt"));

  // A name the listing shows whose server side is unknown, and a new name
  // whose create the server fails: nothing is created or emptied.
  m_server->injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, ServerFault::httpStatus(500));
  EXPECT_EQ(-EIO, create("/My Files/seen.txt", O_TRUNC));
  EXPECT_EQ("mine", m_server->readFile("/demo/seen.txt"));
  m_server->clearFaults();
  m_engine->expireListings();
  m_server->injectFault("/upload", ServerFault::httpStatus(500));
  EXPECT_EQ(-EIO, create("/My Files/new.txt"));
  EXPECT_FALSE(m_server->exists("/demo/new.txt"));
}

// A new name written at once after its create costs the create's empty
// upload (and the file information that shows it landed) and the content's
// way over it, which is any upload's over a file: its temporary (a name new
// to the server: nothing is asked of it after an acceptance), the move of
// the empty file aside, the move in, the file information that shows it
// landed, and the judgement of what was moved aside (an empty file: its file
// information tells, no bytes are read) and its removal. No question before
// the create, no check before the content. Another client's file put over
// the empty one meanwhile is what the landing moves aside: it is kept
// beside the name as a conflict copy.
TEST_F(DirectVolumeTest, ANewFileWrittenAtOnceAfterItsCreateIsCheckedAfterItsFlight) {
  ASSERT_TRUE(list("/My Files"));
  m_server->clearRequests();
  EXPECT_EQ(0, create("/My Files/new.txt"));
  EXPECT_EQ(5, write("/My Files/new.txt", "hello"));
  EXPECT_EQ(0, release("/My Files/new.txt"));
  EXPECT_EQ("hello", m_server->readFile("/demo/new.txt"));
  EXPECT_EQ(0u, requestCount(Quovan::QUOVAN_PATHEXISTS_COMMAND));
  EXPECT_EQ(2u, requestCount("/upload"));
  EXPECT_EQ(3u, requestCount(Quovan::QUOVAN_FILEINFO_COMMAND));
  EXPECT_EQ(2u, requestCount(Quovan::QUOVAN_RENAME_COMMAND));
  EXPECT_EQ(1u, requestCount(Quovan::QUOVAN_DELETE_COMMAND));
  EXPECT_EQ(0u, requestCount(Quovan::QUOVAN_DOWNLOADFILE_COMMAND));

  EXPECT_EQ(0, create("/My Files/raced.txt"));
  m_server->putFile("/demo/raced.txt", "theirs", 1500000000);
  EXPECT_EQ(4, write("/My Files/raced.txt", "mine"));
  EXPECT_EQ(0, release("/My Files/raced.txt"));
  EXPECT_EQ("mine", m_server->readFile("/demo/raced.txt"));
  bool besides = false;
  for (const auto& file : std::filesystem::directory_iterator(m_server->dataRoot() + "/demo")) {
    const std::string name = file.path().filename().string();
    besides = besides || (name.rfind("raced (conflict ", 0) == 0 && m_server->readFile("/demo/" + name) == "theirs");
  }
  EXPECT_TRUE(besides);
}

// A create whose upload was answered while the server's file information
// failed is told failed (its landing was not seen); made again (exclusive,
// as a program makes a new file, or emptying), it is refused, the server
// holding the first: this client's own, proven by the first's size, time
// and bytes. The second create succeeds, and what the program writes
// replaces the empty file at its name: no conflict copy, and nobody is told
// that someone else changed it.
TEST_F(DirectVolumeTest, ACreateMadeAgainAfterItsLandingWentUnseenFindsItsOwnFile) {
  ASSERT_TRUE(list("/My Files"));
  const std::pair<const char*, int> cases[] = {{"exclusive", O_EXCL}, {"emptying", O_TRUNC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string name = std::string(c.first) + ".txt";
    // The file information after the answer, and the one the gate asks then.
    m_server->injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, ServerFault::httpStatus(500).times(2));
    EXPECT_EQ(-EIO, create("/My Files/" + name));
    m_server->clearFaults();
    ASSERT_TRUE(m_server->exists("/demo/" + name));
    EXPECT_EQ(0, create("/My Files/" + name, c.second));
    EXPECT_EQ(4, write("/My Files/" + name, "mine"));
    EXPECT_EQ(0, release("/My Files/" + name));
    EXPECT_EQ("mine", m_server->readFile("/demo/" + name));
  }
  for (const auto& file : std::filesystem::directory_iterator(m_server->dataRoot() + "/demo"))
    EXPECT_EQ(std::string::npos, file.path().filename().string().find("conflict")) << file.path();
  for (const std::string& notice : m_sink->notices())
    EXPECT_EQ(std::string::npos, notice.find("someone else")) << notice;
}

// A regular file asked for by mknod is made as an exclusive create makes it,
// released at once; a name the server has is kept. (On a mount FUSE's library
// turns such a mknod into a create and a release before the volume sees it.)
TEST_F(DirectVolumeTest, MknodOfARegularFileIsAnExclusiveCreate) {
  ASSERT_EQ(0, m_volume->Mknod("/My Files/made.txt", S_IFREG | 0644, 0));
  EXPECT_TRUE(m_server->exists("/demo/made.txt"));
  EXPECT_EQ("", m_server->readFile("/demo/made.txt"));
  EXPECT_EQ("", read("/My Files/made.txt"));

  m_server->putFile("/demo/kept.txt", "precious");
  EXPECT_EQ(-EEXIST, m_volume->Mknod("/My Files/kept.txt", S_IFREG | 0644, 0));
  EXPECT_EQ("precious", m_server->readFile("/demo/kept.txt"));
  EXPECT_EQ(-EPERM, m_volume->Mknod("/My Files/pipe", S_IFIFO | 0644, 0));
  EXPECT_FALSE(m_server->exists("/demo/pipe"));
  EXPECT_EQ(1u, takenUploads(*m_server));
}

TEST(UploadDate, SortableUtcTimePercentEncoded) {
  EXPECT_EQ("2017-07-14%2002%3A40%3A00", Quovan::Util::getTimeStrFromTimestamp(1500000000));
  EXPECT_EQ("1970-01-01%2000%3A00%3A00", Quovan::Util::getTimeStrFromTimestamp(0));
}

}  // namespace
