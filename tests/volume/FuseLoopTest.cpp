// The FUSE loop's end on a real mount of a file system of the test's own (the
// root folder alone): an end asked for before the loop began, as a stop
// that came while the volume was still being mounted asks it, keeps the loop
// from running at all; the mount is taken off again at once.
#include "platform/FuseLoop.h"
#include "platform/FuseMount.h"

#include "support/Eventually.h"
#include "support/FuseMountProbe.h"
#include "support/TempEnv.h"
#include "support/VolumeMount.h"

#include <fuse.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

int rootOnly(const char* path, struct stat* st) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFDIR | 0700;
  st->st_nlink = 2;
  return 0;
}

TEST(FuseLoopTest, AnEndAskedBeforeTheLoopBeganKeepsItFromRunning) {
  PxTest::TempDir dir;
  const std::string mountPoint = dir.file("mnt");
  const std::string unavailable = PxTest::fuseMountUnavailable(mountPoint);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;

  struct fuse_operations operations {};
  operations.getattr = rootOnly;
  std::vector<std::string> args{"pxloop", mountPoint, "-f", "-ofsname=pxloop"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Platform::FuseLoopEnd end;
  end.end();
  std::promise<int> result;
  std::future<int> ended = result.get_future();
  std::thread loop([&] {
    result.set_value(Platform::runFuse(static_cast<int>(args.size()), argv.data(), &operations, sizeof operations,
                                       &end));
  });
  const bool returned = ended.wait_for(PxTest::hangBound(std::chrono::seconds(20))) == std::future_status::ready;
  // A loop that runs ends once its volume is unmounted.
  if (!returned) Platform::forceUnmount(mountPoint);
  loop.join();
  EXPECT_TRUE(returned) << "the loop ran although its end had been asked for";
  EXPECT_EQ(0, ended.get());
  EXPECT_LT(PxTest::fuseConnectionMountedAt(mountPoint), 0);
}

}  // namespace
