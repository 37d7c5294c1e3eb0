// The attribute record of the FUSE port that has one (setattr_x), called on
// a signed-in engine as that port's entry points call it: a size change is a
// truncate of the copy that reaches the server like any other change, and
// what the copy cannot take is refused, not answered as done.
#include "DirectVolume.h"

#include "platform/FuseExtensions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace {

struct setattr_x record(uint32_t valid) {
  struct setattr_x attr {};
  attr.valid = static_cast<int32_t>(valid);
  return attr;
}

TEST_F(DirectVolumeTest, ASizeChangeTruncatesTheCopyAndReachesTheServer) {
  m_server->putFile("/demo/s.txt", "0123456789");
  ASSERT_TRUE(list("/My Files"));
  ASSERT_EQ(0, open("/My Files/s.txt", O_RDWR));
  struct setattr_x attr = record(Platform::SETATTR_SIZE);
  attr.size = 4;
  EXPECT_EQ(0, m_volume->SetAttr_x("/My Files/s.txt", &attr));
  EXPECT_EQ("0123", PxTest::readWholeFile(cachePath("/My Files/s.txt")));
  struct stat st {};
  ASSERT_EQ(0, m_volume->Getattr("/My Files/s.txt", &st));
  EXPECT_EQ(4, st.st_size);
  EXPECT_EQ(0, release("/My Files/s.txt"));
  EXPECT_EQ("0123", m_server->readFile("/demo/s.txt"));
}

// File flags do not exist here: clearing them is all there is to do, setting
// one is refused, and the copy stays as it was.
TEST_F(DirectVolumeTest, FileFlagsTheCopyCannotTakeAreRefused) {
  m_server->putFile("/demo/f.txt", "flags");
  ASSERT_TRUE(list("/My Files"));
  ASSERT_EQ(0, open("/My Files/f.txt", O_RDONLY));
  const struct {
    uint32_t flags;
    int answer;
  } cases[] = {{0, 0}, {0x2 /* immutable, as the port spells it */, -EOPNOTSUPP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    struct setattr_x attr = record(Platform::SETATTR_FLAGS);
    attr.flags = c.flags;
    EXPECT_EQ(c.answer, m_volume->SetAttr_x("/My Files/f.txt", &attr));
    EXPECT_EQ("flags", PxTest::readWholeFile(cachePath("/My Files/f.txt")));
  }
  EXPECT_EQ(0, release("/My Files/f.txt"));
  EXPECT_EQ("flags", m_server->readFile("/demo/f.txt"));
}

}  // namespace
