// The record of the versions copies stand for: what it holds survives a new
// reader (a restart), with digests and the time each was learned; moves and
// forgets carry over; a torn or damaged line loses that line alone; many
// changes do not grow the file without bound; a move takes the records at
// and below a path, never a name that merely begins with it.
#include "client/volume/KnownVersions.h"

#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace {

using PxVolume::KnownVersions;
using PxVolume::ServerVersion;

const std::string DIGEST(64, 'a');

TEST(KnownVersionsTest, RecordsOutliveTheReaderAndADamagedLineLosesOnlyItself) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/data/known-versions";
  {
    KnownVersions record(file);
    record.set("/c/h:1/anna/a.txt", ServerVersion{5, 1600000000, DIGEST, 1600000000});
    record.set("/c/h:1/anna/odd\tname\n100%.txt", ServerVersion{0, 1600000001});
    record.set("/c/h:1/anna/dir/x.txt", ServerVersion{3, 1600000002, DIGEST, 1600000009});
    record.set("/c/h:1/anna/gone.txt", ServerVersion{1, 1});
    record.forget("/c/h:1/anna/gone.txt");
    record.move("/c/h:1/anna/dir", "/c/h:1/anna/moved");
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // A line damaged and one torn by a kill: each loses itself only.
  PxTest::writeWholeFile(file, PxTest::readWholeFile(file) + "/c/h:1/anna/bad.txt\tnot a version\t\t\n" +
                                   "/c/h:1/anna/torn.txt\t4 16");
  KnownVersions again(file);
  ServerVersion version;
  ASSERT_TRUE(again.lookup("/c/h:1/anna/a.txt", version));
  EXPECT_EQ(5, version.size);
  EXPECT_EQ(1600000000, version.mtime);
  EXPECT_EQ(DIGEST, version.digest);
  EXPECT_EQ(1600000000, version.noted);
  EXPECT_TRUE(version.sameSecondOpen());
  ASSERT_TRUE(again.lookup("/c/h:1/anna/odd\tname\n100%.txt", version));
  EXPECT_EQ("", version.digest);
  EXPECT_EQ(-1, version.noted);
  ASSERT_TRUE(again.lookup("/c/h:1/anna/moved/x.txt", version));
  EXPECT_FALSE(version.sameSecondOpen());
  EXPECT_FALSE(again.lookup("/c/h:1/anna/dir/x.txt", version));
  EXPECT_FALSE(again.lookup("/c/h:1/anna/gone.txt", version));
  EXPECT_FALSE(again.lookup("/c/h:1/anna/bad.txt", version));
  EXPECT_FALSE(again.lookup("/c/h:1/anna/torn.txt", version));
  // Written anew at the load: one line per record.
  const std::string text = PxTest::readWholeFile(file);
  EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n')) << text;

  // Many changes of one record keep the file within a bound.
  for (int i = 0; i < 20000; ++i) again.set("/c/h:1/anna/a.txt", ServerVersion{i, 1600000000 + i});
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_LT(st.st_size, 1024 * 1024);
  KnownVersions last(file);
  ASSERT_TRUE(last.lookup("/c/h:1/anna/a.txt", version));
  EXPECT_EQ(19999, version.size);
}

// A version's second stays open while a save in it may still come, by a
// clock up to CLOCK_SKEW_SECONDS behind this one's: learned (in whole seconds
// of this clock) up to that many seconds after the version's second began,
// the second had not ended by every clock; one second later it had.
TEST(KnownVersionsTest, TheSameSecondIsOpenUpToTheClockSkewPastIt) {
  const int64_t second = 1600000000;
  const struct {
    int64_t noted;
    bool open;
  } cases[] = {
      {-1, true},  // not known when it was learned
      {second - 3, true},  // the server's clock ahead of this one
      {second, true},
      {second + PxVolume::CLOCK_SKEW_SECONDS, true},
      {second + PxVolume::CLOCK_SKEW_SECONDS + 1, false},
  };
  for (const auto& c : cases) {
    const ServerVersion version{3, second, DIGEST, c.noted};
    EXPECT_EQ(c.open, version.sameSecondOpen()) << "learned at " << c.noted << ", its second " << second;
  }
}

// A move takes the record of the path and those below it, and replaces those
// at and below the new path; a name that only begins like either ("doc.txt"
// beside "doc") keeps its record where it is, also after a restart.
TEST(KnownVersionsTest, AMoveTakesThePathAndWhatIsBelowItNotNamesBeginningLikeIt) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/known-versions";
  const std::string base = "/c/h:1/anna/";
  {
    KnownVersions record(file);
    record.set(base + "doc", ServerVersion{1, 1600000001});
    record.set(base + "doc/x.txt", ServerVersion{2, 1600000002});
    record.set(base + "doc.txt", ServerVersion{3, 1600000003});
    record.set(base + "doc-old/y.txt", ServerVersion{4, 1600000004});
    record.set(base + "new", ServerVersion{5, 1600000005});
    record.set(base + "new/z.txt", ServerVersion{6, 1600000006});
    record.set(base + "new.txt", ServerVersion{7, 1600000007});
    record.move(base + "doc", base + "new");
  }
  KnownVersions again(file);
  const struct {
    std::string path;
    int64_t size;  // -1: no record
  } expected[] = {
      {"doc", -1},          {"doc/x.txt", -1},   {"new", 1},          {"new/x.txt", 2}, {"new/z.txt", -1},
      {"doc.txt", 3},       {"new.txt", 7},      {"doc-old/y.txt", 4}, {"new-old/y.txt", -1},
  };
  for (const auto& c : expected) {
    ServerVersion version;
    EXPECT_EQ(c.size, again.lookup(base + c.path, version) ? version.size : -1) << c.path;
  }
}

}  // namespace
