// Write-back through the mounted volume: new files exist on the server at
// once, changes go up whole at close in chunks of 30 MiB, and an upload the
// server refuses loses nothing and is sent again at the next close.
#include "MountedVolume.h"

#include "connector/Constants.h"
#include "support/TempEnv.h"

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
  EXPECT_TRUE(eventually([&] { return server.readFile("/anna/big.bin") == content; }));
}

TEST_F(MountedVolumeTest, RefusedUploadKeepsTheCopyAndIsSentAtTheNextClose) {
  server.putFile("/anna/a.txt", "v1");
  browse();
  server.injectFault("/upload", ServerFault::httpStatus(500));
  // The application does not see the failed upload at close.
  ASSERT_EQ(0, sh("echo v2 >> \"$1\"", {mine("/a.txt")}));
  ASSERT_TRUE(eventually([&] { return count("/upload") >= 1; }));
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

}  // namespace
