// On a real mount, with the server's faults injected: a failure reaches the
// application as an error, never as an empty folder, a short file or a
// success; a copy is never lost to a failed refresh; cache files are private.
#include "MountedVolume.h"
#include "ShortCallLimits.h"

#include "client/model/CachePath.h"
#include "client/engine/Engine.h"
#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "support/TempEnv.h"

#include <Poco/File.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PxTest::ServerFault;

class FailuresAreErrorsTest : public MountedVolumeTest {
 protected:
  // Runs `cat` on a file of "/My Files"; its exit status, output in `out`.
  int cat(const std::string& name, std::string& out) { return run({"/bin/cat", mine("/" + name)}, &out); }
  bool copyExists(const std::string& name) { return Poco::File(volume->cachePath("/My Files/" + name)).exists(); }
};

// A listing refused, one whose reply ended early (a chunked body without
// its last chunk was once taken as whole), or one of another shape than the
// server's (once shown as an empty folder) is an error; the folder's earlier
// listing stays.
TEST_F(FailuresAreErrorsTest, FailedListingIsAnErrorAndKeepsThePreviousOne) {
  const struct {
    const char* label;
    ServerFault fault;
  } cases[] = {
      {"refused", ServerFault::httpStatus(500)},
      {"chunked, its last chunk missing", ServerFault::cutChunked(std::int64_t(1) << 30)},
      // Another shape than the server's listing.
      {"another root", ServerFault::reply(200, "<?xml version=\"1.0\"?><response><status>ok</status></response>",
                                          "text/xml")},
      {"an entry without a name", ServerFault::reply(200, "<entries><entry><type>file</type></entry></entries>",
                                                     "text/xml")},
      // "Not found" in no form of the server's (a proxy's, a portal's): no
      // word of the server's that the folder is gone.
      {"not found as plain text", ServerFault::reply(404, "Not Found\n", "text/plain")},
      {"not found as a page", ServerFault::reply(404, "<html><body><h1>Not Found</h1></body></html>", "text/html")},
  };
  const size_t count = sizeof cases / sizeof cases[0];
  for (size_t i = 0; i < count; ++i) server.putFile("/anna/docs" + std::to_string(i) + "/a.txt", "a");
  browse();
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string folder = "/docs" + std::to_string(i);
    ASSERT_EQ(1u, ls(mine(folder)).size());
    server.putFile("/anna" + folder + "/b.txt", "b");
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault(cases[i].fault).onlyWhere("path", "/anna" + folder));
    volume->engine().expireListings();  // a fresh listing would answer without the server
    std::string out;
    EXPECT_NE(0, run({"/bin/ls", "-1A", mine(folder)}, &out));
    EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
    struct stat st;
    EXPECT_EQ(0, ::stat(mine(folder + "/a.txt").c_str(), &st));
    server.clearFaults();
  }
}

// Downloads that fail, or whose body ends early without announcing its
// length, give an error and leave no copy behind.
TEST_F(FailuresAreErrorsTest, FailedOrCutDownloadsAreErrors) {
  const std::string content(4000, 'x');
  struct Case {
    const char* label;
    ServerFault fault;
    int times;  // a download dropped on a kept connection is asked once more on a new one
  };
  const Case cases[] = {
      {"refused", ServerFault::httpStatus(500), 1},
      {"dropped", ServerFault::drop(), 2},
      {"cut, no length", ServerFault::cutClose(1000), 1},
      {"cut inside a chunk", ServerFault::cutChunked(1000), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.putFile("/anna/f.bin", content);
    browse();
    server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault(c.fault).times(c.times));
    std::string out;
    EXPECT_NE(0, cat("f.bin", out));
    EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
    EXPECT_FALSE(copyExists("f.bin"));
    server.clearFaults();
    ASSERT_EQ(0, cat("f.bin", out));
    EXPECT_EQ(content, out);
    volume->engine().clearCacheContents();
  }
}

// A copy that cannot be made current is an error for a new open and for a
// read; the copy stays whole until a complete download replaces it.
TEST_F(FailuresAreErrorsTest, FailedRedownloadKeepsTheCopyAndIsAnError) {
  server.putFile("/anna/a.txt", "old content");
  browse();
  const int reader = ::open(mine("/a.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char buf[64] = {};
  ASSERT_EQ(11, ::pread(reader, buf, sizeof buf, 0));

  server.putFile("/anna/a.txt", "new and longer content");
  volume->engine().tick();  // the server's size is asked again
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault::cutClose(5));
  std::string out;
  EXPECT_NE(0, cat("a.txt", out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  char direct[64];
  EXPECT_EQ(-EIO, volume->volume().Read("/My Files/a.txt", direct, sizeof direct, 0, nullptr));
  EXPECT_EQ("old content", PxTest::readWholeFile(volume->cachePath("/My Files/a.txt")));
  EXPECT_EQ(11, ::pread(reader, buf, sizeof buf, 0));  // the open reader keeps its bytes
  EXPECT_EQ("old content", std::string(buf, 11));

  // A failed freshness check is no reason to drop the copy either: it is
  // served as it is (AFailedCheckServesTheCopyHeldWhateverTheFault).
  server.clearFaults();
  volume->engine().tick();
  server.injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, ServerFault::httpStatus(500));
  EXPECT_EQ(11, volume->volume().Read("/My Files/a.txt", direct, sizeof direct, 0, nullptr));
  EXPECT_EQ("old content", std::string(direct, 11));
  EXPECT_TRUE(copyExists("a.txt"));

  server.clearFaults();
  ASSERT_EQ(0, cat("a.txt", out));
  EXPECT_EQ("new and longer content", out);
  ::close(reader);
}

// The check of a copy held (its file's version asked of the server before
// the copy is served) that fails gives one outcome whatever the fault: no
// answer in time, a reset connection, a reply that trickles, is cut short
// or is not the server's, an error status. The copy is served as it is, as
// while the server cannot be reached; the check asked the server each time
// (the fault was met); and once the server answers the check, the newer
// version it holds is read.
TEST_F(FailuresAreErrorsTest, AFailedCheckServesTheCopyHeldWhateverTheFault) {
  const PxTest::ShortCallLimits limits(std::chrono::milliseconds(PxTest::slowBuildMs(3000)), volume->engine());
  const std::string info =
      "<entries><entry><name>a.txt</name><path>/anna/a.txt</path><type>file</type><fullsize>3</fullsize>"
      "<modifiedepoch>1700000000</modifiedepoch></entry></entries>";
  const struct {
    const char* kind;  // as the server records it
    ServerFault fault;
  } cases[] = {
      {"drop", ServerFault::drop()},
      {"stall", ServerFault::stall()},
      {"trickle", ServerFault::trickle(info, 200, 1)},
      {"cut", ServerFault::cut()},
      {"cutclose", ServerFault::cutClose()},
      {"dropbody", ServerFault::dropBody()},
      {"reply", ServerFault::httpStatus(500)},
      {"reply", ServerFault::reply(200, "<html><body>Signed out</body></html>")},
      {"reply", ServerFault::reply(200, "<commands><command><result>0</result></command></commands>", "text/xml")},
  };
  server.putFile("/anna/a.txt", "old");
  browse();
  ASSERT_EQ("old", catVolume("a.txt"));
  const auto connector = volume->engine().connector();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.fault.body);
    volume->engine().tick();  // the server's version is asked again
    const size_t met = server.faulted(Quovan::QUOVAN_FILEINFO_COMMAND, c.kind);
    server.injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, c.fault);
    std::string out;
    EXPECT_EQ(0, cat("a.txt", out)) << out;
    EXPECT_EQ("old", out);
    EXPECT_GT(server.faulted(Quovan::QUOVAN_FILEINFO_COMMAND, c.kind), met) << "the check was not asked";
    EXPECT_TRUE(copyExists("a.txt"));
    // The server answers again (found by the heartbeat's look).
    server.clearFaults();
    ASSERT_TRUE(eventually([&] { return connector->probeSilentKinds(); }));
  }
  server.putFile("/anna/a.txt", "newer");
  volume->engine().expireListings();
  volume->engine().tick();
  EXPECT_EQ("newer", catVolume("a.txt"));
}

TEST_F(FailuresAreErrorsTest, FileOverTheSizeLimitIsTooLarge) {
  volume->engine().setMaxDownloadSize(1);
  server.putSparseFile("/anna/big.bin", 1048577);
  browse();
  std::string out;
  EXPECT_NE(0, cat("big.bin", out));
  EXPECT_NE(std::string::npos, out.find("File too large")) << out;
}

// An expired session is no answer: delete, create and the Office lock file
// fail and change nothing, and every failure is an input/output error; a
// delete the server refuses is "permission denied".
TEST_F(FailuresAreErrorsTest, ExpiredSessionAndRefusalsAreErrors) {
  server.putFile("/anna/a.txt", "keep me");
  server.putFile("/anna/locked.txt", "theirs");
  server.putFile("/anna/Report.docx", "doc");
  server.addProfile("bob", "pw2");
  browse();

  server.lockAs("bob", "/anna/locked.txt");
  std::string out;
  EXPECT_NE(0, run({"/bin/rm", "-f", mine("/locked.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
  EXPECT_TRUE(server.exists("/anna/locked.txt"));

  volume->engine().setLockOnEdit(true);
  server.expireSessions("anna");
  EXPECT_NE(0, run({"/bin/rm", "-f", mine("/a.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_TRUE(server.exists("/anna/a.txt"));
  EXPECT_NE(0, run({"/usr/bin/touch", mine("/new.txt")}, &out));
  EXPECT_FALSE(server.exists("/anna/new.txt"));
  // The lock check fails closed: the editor is not told it may go on.
  EXPECT_NE(0, run({"/usr/bin/touch", mine("/~$Report.docx")}, &out));
  EXPECT_FALSE(copyExists("~$Report.docx"));

  // Every failure now says that the server did not answer: neither a
  // refused permission nor a missing file.
  server.makeFolder("/anna/later");
  server.putFile("/anna/later/b.txt", "b");
  volume->engine().expireListings();
  const struct {
    const char* label;
    std::vector<std::string> command;
  } cases[] = {
      {"mkdir", {"/bin/mkdir", mine("/newdir")}},
      {"cat of a file not listed yet", {"/bin/cat", mine("/later/b.txt")}},
      {"ls of a folder not listed yet", {"/bin/ls", mine("/later")}},
      {"rename", {"/bin/mv", mine("/Report.docx"), mine("/Renamed.docx")}},
      {"rmdir", {"/bin/rmdir", mine("/later")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(0, run(c.command, &out));
    EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  }
  EXPECT_FALSE(server.exists("/anna/newdir"));
  EXPECT_TRUE(server.exists("/anna/Report.docx"));
}

TEST_F(FailuresAreErrorsTest, CacheFilesArePrivateAndReportedAsBefore) {
  server.putFile("/anna/docs/a.txt", "a");
  browse();
  ls(mine("/docs"));
  std::string out;
  ASSERT_EQ(0, cat("docs/a.txt", out)) << out;
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/docs/new.txt")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mkdir", mine("/docs/sub")}, &out)) << out;

  const std::string root = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  for (const std::string& path : {root, volume->cachePath("/My Files/docs"), volume->cachePath("/My Files/docs/sub"),
                                  volume->cachePath("/My Files/docs/a.txt"),
                                  volume->cachePath("/My Files/docs/new.txt")}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    EXPECT_EQ(0u, st.st_mode & 077u) << path;
  }
  // Private on disk, while the volume reports one mode for every entry, as
  // for a listed one (PosixProgramsTest: fresh, listed, after a restart).
  struct stat st;
  ASSERT_EQ(0, ::stat(mine("/docs/a.txt").c_str(), &st));
  EXPECT_EQ(S_IFREG | 0755u, st.st_mode);
  ASSERT_EQ(0, ::stat(mine("/docs/new.txt").c_str(), &st));
  EXPECT_EQ(S_IFREG | 0755u, st.st_mode);
  ASSERT_EQ(0, ::stat(mine("/docs/sub").c_str(), &st));
  EXPECT_EQ(S_IFDIR | 0755u, st.st_mode);
}

// A server name holding a backslash (or ".." pieces) is left out: it never
// becomes a path outside the cache, and looking at names creates no folder.
TEST_F(FailuresAreErrorsTest, NamesWithBackslashesAreLeftOut) {
  server.putFile("/anna/..\\..\\escape.txt", "x");
  server.putFile("/anna/plain.txt", "y");
  browse();
  const auto names = ls(mine(""));
  EXPECT_EQ((std::vector<std::string>{"plain.txt"}), names);
  struct stat st;
  EXPECT_NE(0, ::stat(mine("/..\\..\\escape.txt").c_str(), &st));
  EXPECT_FALSE(Poco::File(Quovan::Util::getCachePath("Pexoria", "Wendrix")).exists());
  // A path whose cache path would leave the cache root is refused outright.
  struct fuse_file_info fi = {};
  EXPECT_EQ(-EACCES, volume->volume().Open("/My Files/../../../outside.txt", &fi));
  EXPECT_EQ(-EACCES, volume->volume().Getattr("/My Files/../../x", &st));
  EXPECT_EQ(-EACCES, volume->volume().Mkdir("/My Files/../../made", 0755));
  EXPECT_FALSE(Poco::File(Quovan::Util::getCachePath("Pexoria", "Wendrix")).exists());
}

}  // namespace

// A new folder whose call the server drops or stalls is an I/O error; only
// the server's own refusal says "not permitted". Nothing is left in the
// cache to pretend the folder was made.
// A folder creation is not permitted only when the server said no (a "0"
// record, or "forbidden"); one that failed on the way is an I/O error, and
// one whose answer was lost after the server made the folder is made.
TEST_F(FailuresAreErrorsTest, MkdirIsNotPermittedOnlyWhenTheServerRefusesAndALostAnswerIsAsked) {
  browse();
  const auto previous = Quovan::CallClock::noProgressLimit();
  Quovan::CallClock::setNoProgressLimit(std::chrono::milliseconds(2000));
  const std::string refusal =
      "<commands><command><result>0</result><message>Not allowed here</message></command></commands>";
  const struct {
    const char* name;
    ServerFault fault;
    const char* words;  // null: made
  } cases[] = {
      {"refused", ServerFault::reply(200, refusal, "text/xml"), "Operation not permitted"},
      {"forbidden", ServerFault::reply(403, refusal, "text/xml"), "Operation not permitted"},
      {"forbidden in words", ServerFault::reply(403, "Forbidden"), "Operation not permitted"},
      {"answer lost", ServerFault::cut(10), nullptr},
      {"dropped", ServerFault::drop(), "Input/output error"},
      // Last: folder creation then counts as not answering, and the next
      // one is refused at once until it answers again.
      {"stalled", ServerFault::stall(), "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("/made-") + c.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    server.injectFault(Quovan::QUOVAN_CREATEFOLDER_COMMAND, c.fault);
    std::string out;
    const int status = run({"/bin/mkdir", mine(name)}, &out);
    server.clearFaults();
    if (!c.words) {
      EXPECT_EQ(0, status) << out;
      ASSERT_EQ(1u, server.faulted(Quovan::QUOVAN_CREATEFOLDER_COMMAND, "cut"));
      EXPECT_TRUE(server.exists("/anna" + name));
      struct stat st;
      EXPECT_EQ(0, ::stat(mine(name).c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(0, run({"/usr/bin/touch", mine(name + "/inside.txt")}, &out)) << out;
      EXPECT_TRUE(eventually([&] { return server.exists("/anna" + name + "/inside.txt"); }));
      continue;
    }
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, out.find(c.words)) << out;
    EXPECT_FALSE(server.exists("/anna" + name));
    EXPECT_FALSE(copyExists(name.substr(1)));
  }
  Quovan::CallClock::setNoProgressLimit(previous);
}

// A file created, or saved, whose upload's answer was lost after the server
// took it is done: the program goes on, the server holds what it wrote, and
// nothing is left to send. A create the server forbids is not permitted.
TEST_F(FailuresAreErrorsTest, CreateAndSaveWhoseAnswerWasLostAreDoneAndAForbiddenCreateIsRefused) {
  server.putFile("/anna/saved.txt", "old");
  browse();
  std::string out;

  // The empty file of the create, then the content at the close.
  server.injectFault("/upload", ServerFault::cut(1));
  EXPECT_EQ(0, sh("printf new > \"$1\"", {mine("/created.txt")}, &out)) << out;
  EXPECT_EQ("new", serverFileBecomes("/anna/created.txt", "new"));
  EXPECT_TRUE(eventually([&] { return server.faulted("/upload", "cut") >= 2; }));
  EXPECT_EQ(0, run({"/bin/ls", mine("")}, &out));
  EXPECT_EQ(std::string::npos, out.find("conflict")) << out;
  EXPECT_TRUE(eventually([&] { return !volume->volume().holdsUnsentWrites(volume->cachePath("/My Files/created.txt")); }));

  // An empty file made by touch: one upload, whose answer is lost.
  EXPECT_EQ(0, run({"/usr/bin/touch", mine("/touched.txt")}, &out)) << out;
  EXPECT_TRUE(server.exists("/anna/touched.txt"));
  EXPECT_EQ(0, volumeSize("touched.txt"));

  // A save over a file the server has.
  EXPECT_EQ(0, sh("printf changed > \"$1\"", {mine("/saved.txt")}, &out)) << out;
  EXPECT_EQ("changed", serverFileBecomes("/anna/saved.txt", "changed"));
  EXPECT_TRUE(eventually([&] { return !volume->volume().holdsUnsentWrites(volume->cachePath("/My Files/saved.txt")); }));
  EXPECT_EQ(0, run({"/bin/ls", mine("")}, &out));
  EXPECT_EQ(std::string::npos, out.find("conflict")) << out;
  server.clearFaults();

  server.injectFault("/upload", ServerFault::reply(403, "Forbidden"));
  EXPECT_NE(0, run({"/usr/bin/touch", mine("/forbidden.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
  EXPECT_FALSE(server.exists("/anna/forbidden.txt"));
  EXPECT_FALSE(copyExists("forbidden.txt"));
}

// A create the server refuses or fails is an error for the program and a
// line of the activity that says which file and why.
TEST_F(FailuresAreErrorsTest, ARefusedOrFailedCreateIsAnErrorAndAnActivityLine) {
  browse();
  const struct {
    const char* name;
    ServerFault fault;
    const char* error;
    const char* reason;
  } cases[] = {
      {"forbidden.txt", ServerFault::reply(403, "Forbidden"), "Permission denied", "Forbidden"},
      {"failed.txt", ServerFault::httpStatus(500), "Input/output error", "Upload refused with HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.injectFault("/upload", c.fault);
    std::string out;
    EXPECT_NE(0, run({"/usr/bin/touch", mine(std::string("/") + c.name)}, &out));
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    EXPECT_FALSE(server.exists(std::string("/anna/") + c.name));
    EXPECT_TRUE(hasActivity(std::string("The file /anna/") + c.name + " could not be created on the server: "));
    EXPECT_TRUE(hasActivity(c.reason));
    server.clearFaults();
  }
}

// Only the server's "no" is a refusal (Permission denied); a failure on the
// way (an error status, a reply not in the server's form, none in time) is an
// I/O error, and changes nothing:
// - a save by rename (an editor's temporary holding an unsent change moved
//   over the file) whose upload the server fails, and one it forbids;
// - a move the server fails with its error record and a 500, and one it
//   refuses with that record;
// - with locking on edit, a lock whose answer does not come (an Office lock
//   file, a truncating open), and one another user holds.
TEST_F(FailuresAreErrorsTest, OnlyTheServersNoIsARefusalAFailureIsAnIOError) {
  const std::string no =
      "<commands><command><result>0</result><message>No way</message></command></commands>";
  const struct {
    const char* label;
    ServerFault fault;
    const char* error;
  } uploads[] = {
      {"500", ServerFault::httpStatus(500), "Input/output error"},
      {"500 with a text", ServerFault::reply(500, "Internal error\n", "text/plain"), "Input/output error"},
      {"500 with the server's error record", ServerFault::reply(500, no, "text/xml"), "Input/output error"},
      {"403", ServerFault::reply(403, "Forbidden"), "Permission denied"},
  };
  int n = 0;
  for (const auto& c : uploads) {
    SCOPED_TRACE(std::string("the save's upload: ") + c.label);
    const std::string name = "ren" + std::to_string(n) + ".bin";
    const std::string temporary = ".ren" + std::to_string(n++) + ".bin.swp";
    server.putFile("/anna/" + name, "old");
    volume->engine().expireListings();
    ASSERT_EQ("old", catVolume(name));
    // An editor's temporary stays here until it is renamed to a name of the
    // server's: the rename sends it.
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + temporary), "new"}));
    ASSERT_FALSE(server.exists("/anna/" + temporary));
    server.injectFault("/upload", c.fault);
    std::string out;
    EXPECT_NE(0, run({"/bin/mv", mine("/" + temporary), mine("/" + name)}, &out));
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    EXPECT_EQ("old", server.readFile("/anna/" + name));
    server.clearFaults();
  }

  const struct {
    const char* label;
    ServerFault fault;
    const char* error;
  } moves[] = {
      {"the server's error record with a 500", ServerFault::reply(500, no, "text/xml"), "Input/output error"},
      {"the server's no", ServerFault::reply(200, no, "text/xml"), "Permission denied"},
  };
  n = 0;
  for (const auto& c : moves) {
    SCOPED_TRACE(std::string("a move: ") + c.label);
    const std::string name = "/m" + std::to_string(n++) + ".txt";
    server.putFile("/anna" + name, "m");
    volume->engine().expireListings();
    server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, c.fault);
    server.injectFault(Quovan::QUOVAN_RENAME_FILE_COMMAND, c.fault);
    std::string out;
    EXPECT_NE(0, run({"/bin/mv", mine(name), mine(name + ".moved")}, &out));
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    EXPECT_TRUE(server.exists("/anna" + name));
    server.clearFaults();
  }

  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/Report.docx", "doc");
  server.putFile("/anna/edit.txt", "edit");
  server.putFile("/anna/theirs.txt", "theirs");
  server.addProfile("bob", "pw2");
  server.lockAs("bob", "/anna/theirs.txt");
  volume->engine().expireListings();
  ASSERT_EQ("edit", catVolume("edit.txt"));
  server.injectFault(Quovan::QUOVAN_LOCK_FILE_COMMAND, ServerFault::cut());
  std::string out;
  EXPECT_NE(0, run({"/usr/bin/touch", mine("/~$Report.docx")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_FALSE(copyExists("~$Report.docx"));
  EXPECT_NE(0, sh("printf new > \"$1\"", {mine("/edit.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_EQ("edit", server.readFile("/anna/edit.txt"));
  server.clearFaults();
  EXPECT_NE(0, sh("printf new > \"$1\"", {mine("/theirs.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
}
