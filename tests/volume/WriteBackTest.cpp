// Write-back through the mounted volume: new files exist on the server at
// once, changes go up whole at close in chunks of 30 MiB, an upload the
// server refuses loses nothing and is sent again at the next close, and
// reading a file whose change waits to be sent costs neither an upload nor
// an open file.
#include "MountedVolume.h"
#include "ShortCallLimits.h"

#include "client/volume/ReleaseRunner.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "support/TempEnv.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

namespace {

using PxTest::ServerFault;

TEST_F(MountedVolumeTest, NewEmptyFileIsCreatedOnTheServerAtOnce) {
  browse();
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/empty.txt")}));
  EXPECT_TRUE(server.exists("/anna/empty.txt"));
  EXPECT_EQ("", server.readFile("/anna/empty.txt"));
  const auto names = ls(mine(""));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "empty.txt"));
}

TEST_F(MountedVolumeTest, FileJustOverThirtyMiBGoesUpInTwoChunks) {
  const std::string local = volume->env().root() + "/big.bin";
  std::string content(UPLOAD_CHUNK_SIZE + 1, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
  PxTest::writeWholeFile(local, content);
  browse();
  server.clearRequests();
  ASSERT_EQ(0, run({"/bin/cp", local, mine("/big.bin")}));

  // The creation's empty whole-file request, then one request per chunk.
  ASSERT_TRUE(eventually([&] { return count("/upload") >= 3; }));
  const auto uploads = server.requests("/upload");
  ASSERT_EQ(3u, uploads.size());
  EXPECT_EQ("", uploads[0].queryValue("offset"));
  EXPECT_EQ("0", uploads[1].queryValue("offset"));
  EXPECT_EQ(std::to_string(UPLOAD_CHUNK_SIZE), uploads[2].queryValue("offset"));
  EXPECT_EQ("explorer", uploads[1].queryValue("appname"));
  EXPECT_EQ("/anna", uploads[1].queryValue("path"));
  EXPECT_EQ(content, serverFileBecomes("/anna/big.bin", content));
}

TEST_F(MountedVolumeTest, RefusedUploadKeepsTheCopyAndIsSentAtTheNextClose) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  server.injectFault("/upload", ServerFault::httpStatus(500));
  // The application does not see the failed upload at close.
  ASSERT_EQ(0, sh("echo v2 >> \"$1\"", {mine("/a.txt")}));
  // The upload failed, as the client has seen (the server's answer alone
  // is not enough: a close while that upload is still on its way sends
  // nothing of its own).
  ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/a.txt failed"); }));
  EXPECT_EQ("v1", server.readFile("/anna/a.txt"));
  EXPECT_EQ("v1v2\n", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &out));
  EXPECT_EQ("v1v2\n", out);

  server.clearFaults();
  ASSERT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &out));
  EXPECT_EQ("v1v2\n", serverFileBecomes("/anna/a.txt", "v1v2\n"));
  EXPECT_EQ(1u, fetches());
}

// The descriptors this process holds open on `file`.
int descriptorsOn(const std::string& file) {
  int open = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (const dirent* fd = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + fd->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == file) ++open;
  }
  ::closedir(fds);
  return open;
}

using StalledUploadTest = ShortLimitsVolumeTest<8000>;

// A file's change waits to be sent (its upload stalls): reading it many
// times over succeeds, each close closes its handle at once, and the closes
// add no upload: the one send that runs is the only one.
//
// The send lasts until the reads are done and counted: a read whose release
// comes once the send has failed sends the change again, as it should, so a
// send that ended while the reads went on (its limit passed on a busy
// machine) would count that send and close the send's descriptor. Its limit
// is a hang bound while the reads run, and the limit again once they are
// counted, which ends it at once.
TEST_F(StalledUploadTest, ReadingAFileWhoseChangeWaitsCostsNoUploadAndNoOpenFile) {
  PxVolume::Volume& fs = PxVolume::Volume::of(volume->engine());
  const std::string copy = volume->cachePath("/My Files/u.txt");
  server.putFile("/anna/u.txt", "v1\n");
  browse();
  Quovan::CallClock::setNoProgressLimit(PxTest::hangBound(std::chrono::seconds(90)));
  server.injectFault("/upload", ServerFault::stall());
  ASSERT_EQ(0, sh("echo more >> \"$1\"", {mine("/u.txt")}));
  ASSERT_TRUE(eventually([&] { return server.faulted("/upload", "stall") == 1; }));
  const int sending = descriptorsOn(copy);  // the send's own
  const int reads = 4 * PxVolume::ReleaseRunner::MAX_RUNNING;
  for (int i = 0; i < reads; ++i) ASSERT_EQ("v1\nmore\n", catVolume("u.txt")) << "read " << i;
  ASSERT_TRUE(eventually([&] { return fs.files().openCount("/My Files/u.txt") == 0; }))
      << "the reads' releases were not all handled";
  EXPECT_EQ(sending, descriptorsOn(copy));
  ASSERT_EQ(0u, fs.failedUploads().count("/anna/u.txt")) << "the send ended while the reads were counted";
  // The stalled send ends at its limit; nothing is sent after it.
  Quovan::CallClock::setNoProgressLimit(LIMIT);
  ASSERT_TRUE(eventually([&] { return fs.failedUploads().count("/anna/u.txt") == 1; }));
  EXPECT_TRUE(fs.releases().drain(PxTest::hangBound(std::chrono::seconds(30))));
  EXPECT_EQ(1u, count("/upload"));
  EXPECT_TRUE(fs.holdsUnsentWrites(copy));
}

}  // namespace
