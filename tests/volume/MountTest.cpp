// The volume mounted for real: an engine signed in to the test server,
// mounted at a temp folder and driven with ordinary tools (ls, stat,
// getfattr/setfattr), so that the kernel, FUSE, the entry points and the
// engine's operations are exercised together.
#include "client/engine/Engine.h"
#include "client/volume/MountThread.h"
#include "client/volume/Volume.h"
#include "connector/Constants.h"

#include "support/Eventually.h"
#include "support/HeldFile.h"
#include "support/RunTool.h"
#include "support/VolumeMount.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> ls(const std::string& folder) {
  std::string out;
  EXPECT_EQ(0, PxTest::runTool({"/bin/ls", "-1a", folder}, &out)) << out;
  return lines(out);
}

bool hasTool(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.makeFolder("/EXTERNAL");
    server.makeFolder("/SHARED");
    server.addProfile("anna", "pw");
    server.putFile("/anna/readme.txt", "hello volume", 1500000000);
    server.makeFolder("/anna/docs");
    server.putFile("/anna/docs/report.docx", std::string(1048576, 'x'), 1600000000);
    volume = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw");
    if (!volume->ok()) GTEST_SKIP() << volume->skipReason();
    // An entry exists for the system once its folder was listed.
    top = ls(volume->mountPoint());
  }
  void TearDown() override { volume.reset(); }

  // The volume's loop, its wait for a held file's close at a stop shortened.
  // That wait also bounds the wait for the loop's end once it is ended by
  // force, which a busy machine may make long: a hang bound.
  Quovan::FuseThread& loopWithShortStopWait() {
    Quovan::FuseThread& loop = volume->mountThread();
    loop.stopWaitMs = static_cast<long>(PxTest::hangBound(std::chrono::seconds(2)).count());
    return loop;
  }

  PxTest::TestServer server;
  std::unique_ptr<PxTest::VolumeMount> volume;
  std::vector<std::string> top;
};

TEST_F(MountTest, TopFoldersAndMyFilesList) {
  EXPECT_EQ((std::vector<std::string>{".", "..", "My Files", "Network Shares", "Shared with me"}), top);
  EXPECT_EQ((std::vector<std::string>{".", "..", "docs", "readme.txt"}), ls(volume->path("/My Files")));
  EXPECT_EQ((std::vector<std::string>{".", "..", "report.docx"}), ls(volume->path("/My Files/docs")));
}

TEST_F(MountTest, AttributesFromListings) {
  ls(volume->path("/My Files"));
  ls(volume->path("/My Files/docs"));

  struct stat st;
  ASSERT_EQ(0, ::stat(volume->path("/My Files/readme.txt").c_str(), &st));
  EXPECT_EQ(S_IFREG | 0755u, st.st_mode);
  EXPECT_EQ(12, st.st_size);
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
  EXPECT_EQ(getuid(), st.st_uid);
  EXPECT_EQ(getgid(), st.st_gid);

  ASSERT_EQ(0, ::stat(volume->path("/My Files/docs/report.docx").c_str(), &st));
  EXPECT_EQ(1048576, st.st_size);
  EXPECT_EQ(1600000000, st.st_mtim.tv_sec);

  ASSERT_EQ(0, ::stat(volume->mountPoint().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 07777);

  // A name missing from the listing and the names the volume always hides.
  EXPECT_NE(0, ::stat(volume->path("/My Files/absent.txt").c_str(), &st));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_NE(0, ::stat(volume->path("/My Files/.DS_Store").c_str(), &st));

  // The stat tool sees what the kernel was told.
  std::string out;
  ASSERT_EQ(0, PxTest::runTool({"/usr/bin/stat", "-c", "%A %s %Y", volume->path("/My Files/readme.txt")}, &out));
  EXPECT_EQ("-rwxr-xr-x 12 1500000000\n", out);
}

TEST_F(MountTest, CacheOnlyNamesJoinTheServerListing) {
  ls(volume->path("/My Files"));
  // Names that only the cache holds: editor temporaries, lock files, dot
  // files, Office's autosave companions; not an ordinary name.
  const std::string folder = volume->cachePath("/My Files");
  Poco::File(folder).createDirectories();
  for (const char* name : {"~$readme.docx", "notes.tmp", ".keep", "Book.xlsx.sb-12-Ab", "plain.txt"})
    std::ofstream(folder + "/" + name) << "x";
  auto names = ls(volume->path("/My Files"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", ".keep", "Book.xlsx.sb-12-Ab", "docs", "notes.tmp", "readme.txt",
                                      "~$readme.docx"}),
            names);
}

// An attribute is stored on the cache copy, or the set fails: a file not
// held yet is fetched first (as an open would), a folder gets its cache
// folder, and a file that cannot be fetched is an error with nothing told
// stored.
TEST_F(MountTest, ExtendedAttributesLiveOnTheCacheCopy) {
  if (!hasTool("/usr/bin/setfattr") || !hasTool("/usr/bin/getfattr")) GTEST_SKIP() << "setfattr/getfattr missing (package attr)";
  server.putFile("/anna/unreadable.txt", "gone astray");
  ls(volume->path("/My Files"));
  const auto get = [](const std::string& path, std::string& out) {
    return PxTest::runTool({"/usr/bin/getfattr", "--absolute-names", "--only-values", "-n", "user.colour", path}, &out);
  };
  std::string out;
  // Not held yet: the file is fetched, the folder's cache folder made.
  for (const char* name : {"/My Files/readme.txt", "/My Files/docs"}) {
    SCOPED_TRACE(name);
    const std::string path = volume->path(name);
    EXPECT_EQ(0, PxTest::runTool({"/usr/bin/setfattr", "-n", "user.colour", "-v", "blue", path}, &out)) << out;
    EXPECT_EQ(0, get(path, out)) << out;
    EXPECT_EQ("blue", out);
    char value[16] = {};
    EXPECT_EQ(4, ::lgetxattr(volume->cachePath(name).c_str(), "user.colour", value, sizeof value));
  }
  std::ifstream copy(volume->cachePath("/My Files/readme.txt"));
  EXPECT_EQ("hello volume", std::string(std::istreambuf_iterator<char>(copy), {}));

  // A file that cannot be fetched: the set fails, nothing is there.
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::httpStatus(500));
  const std::string unreadable = volume->path("/My Files/unreadable.txt");
  EXPECT_NE(0, PxTest::runTool({"/usr/bin/setfattr", "-n", "user.colour", "-v", "blue", unreadable}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_NE(0, get(unreadable, out));
  EXPECT_NE(std::string::npos, out.find("No such attribute")) << out;
  // Nor is there anything to remove.
  EXPECT_NE(0, PxTest::runTool({"/usr/bin/setfattr", "-x", "user.colour", unreadable}, &out));
  EXPECT_NE(std::string::npos, out.find("No such attribute")) << out;
  server.clearFaults();

  const std::string file = volume->path("/My Files/readme.txt");
  EXPECT_EQ(0, PxTest::runTool({"/usr/bin/getfattr", "--absolute-names", "-d", file}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("user.colour=\"blue\"")) << out;
  EXPECT_EQ(0, PxTest::runTool({"/usr/bin/setfattr", "-x", "user.colour", file}, &out)) << out;
  EXPECT_NE(0, get(file, out));
}

// A program that keeps a file of the volume open holds the loop of the
// lazily unmounted volume for as long as it likes: the stop ends that loop
// once its wait is over, whether or not the system offers a way to abort a
// connection. What the program wrote before stays to be sent; its writes
// after fail instead of going nowhere.
TEST_F(MountTest, AFileHeldOpenEndsTheStopOnceItsWaitIsOver) {
  PxTest::HeldFile held(volume->path("/My Files/held.txt"), "kept");
  ASSERT_TRUE(held.held());

  Quovan::FuseThread& loop = loopWithShortStopWait();
  EXPECT_TRUE(loop.stopActivity());
  EXPECT_TRUE(loop.isStopped());
  EXPECT_LT(PxTest::fuseConnectionMountedAt(volume->mountPoint()), 0);
  EXPECT_FALSE(held.writeAgain());
  const std::string copy = volume->cachePath("/My Files/held.txt");
  EXPECT_TRUE(volume->volume().journal().contains(copy));
  std::ifstream kept(copy);
  EXPECT_EQ("kept", std::string(std::istreambuf_iterator<char>(kept), {}));
}

// The end of a loop by force closes the descriptors of the handles the
// system never released, and only those: a handle released after its file
// was removed (released without a name) gave its descriptor back then, and
// the number it had, taken meanwhile by another file of this process, stays
// that file's.
TEST_F(MountTest, TheEndOfALoopByForceClosesOnlyTheHandlesLeftOpen) {
  const std::string gone = volume->path("/My Files/gone.txt");
  { std::ofstream(gone) << "x"; }
  const int onVolume = ::open(gone.c_str(), O_RDWR);
  ASSERT_GE(onVolume, 0);
  ASSERT_EQ(0, ::unlink(gone.c_str()));
  ASSERT_EQ(0, ::close(onVolume));  // released without a name
  // The lowest free numbers, the one the volume's handle had among them.
  std::vector<int> ours;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::open((volume->mountPoint() + "/../own-" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ours.push_back(fd);
  }
  PxTest::HeldFile held(volume->path("/My Files/held.txt"), "kept");
  ASSERT_TRUE(held.held());
  Quovan::FuseThread& loop = loopWithShortStopWait();
  EXPECT_TRUE(loop.stopActivity());
  EXPECT_FALSE(held.writeAgain());
  for (const int fd : ours) {
    EXPECT_EQ(1, ::write(fd, "y", 1)) << "descriptor " << fd << " was closed under its file";
    ::close(fd);
  }
}

}  // namespace
