// Contents through the mounted volume: an open downloads the file once into
// its cache copy, reads and writes go to that copy, and the change reaches
// the server when the file is closed.
#include "MountedVolume.h"

#include "connector/Constants.h"
#include "support/TempEnv.h"

namespace {

TEST_F(MountedVolumeTest, OpenDownloadsOnceReadsAndWritesGoToTheCache) {
  server.putFile("/anna/a.txt", "hello world");
  browse();
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &out));
    EXPECT_EQ("hello world", out);
  }
  EXPECT_EQ(1u, fetches());
  EXPECT_EQ("hello world", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));

  // Appending and overwriting in place work on the copy; each close sends it.
  ASSERT_EQ(0, sh("echo more >> \"$1\"", {mine("/a.txt")}));
  EXPECT_EQ("hello worldmore\n", serverFileBecomes("/anna/a.txt", "hello worldmore\n"));
  ASSERT_EQ(0, sh("printf WORLD | dd of=\"$1\" bs=1 seek=6 conv=notrunc 2>/dev/null", {mine("/a.txt")}));
  EXPECT_EQ("hello WORLDmore\n", serverFileBecomes("/anna/a.txt", "hello WORLDmore\n"));
  EXPECT_EQ("hello WORLDmore\n", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));
  EXPECT_EQ(1u, fetches());

  // Overwriting with a shorter text truncates the server's file too.
  ASSERT_EQ(0, sh("echo short > \"$1\"", {mine("/a.txt")}));
  EXPECT_EQ("short\n", serverFileBecomes("/anna/a.txt", "short\n"));
}

TEST_F(MountedVolumeTest, ReadingAFileNeverWrittenSendsNothing) {
  server.putFile("/anna/r.txt", "read only");
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/r.txt")}, &out));
  EXPECT_EQ("read only", out);
  EXPECT_EQ(0u, count("/upload"));
}

}  // namespace
