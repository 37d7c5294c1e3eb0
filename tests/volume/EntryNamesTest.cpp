// Names and entries on the mounted volume that could land on another file or
// hide one: names the server cannot hold and names beside the top folders
// are refused, lock files that name no document lock nothing, a local-only
// folder is not moved onto a server folder that holds files, a name is listed
// exactly when it can be looked at and opened (local-only names made here and
// held by the server), and a listed entry without a usable size, a readable
// name or a known type is left out while the rest of its folder lists.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "connector/Constants.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// 0, or the errno of the failed call.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

// Creates (or empties) a file and writes `content` into it: 0 or the errno.
int writeFile(const std::string& path, const std::string& content, int flags = O_TRUNC) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, content.data(), content.size());
  const int error = written == static_cast<ssize_t>(content.size()) ? 0 : errno;
  return ::close(fd) != 0 ? errno : error;
}

int statErrno(const std::string& path) {
  struct stat st;
  return errnoOf(::stat(path.c_str(), &st));
}

class EntryNamesTest : public MountedVolumeTest {
 protected:
  // The content of a mounted file, or "<errno N>" when it cannot be opened.
  std::string readMounted(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<errno " + std::to_string(errno) + ">";
    std::string content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return content;
  }
};

// A backslash would split the name on the server (the part after it landing
// on another file), and a name beside the top folders would reach the
// server's root or another folder: each is refused and nothing reaches the
// server. A refused backslash name is told to the user once.
TEST_F(EntryNamesTest, NamesTheServerCannotHoldAndNamesBesideTheTopFoldersAreRefused) {
  server.putFile("/anna/report.txt", "theirs");
  server.putFile("/anna/t1.txt", "t1");
  server.putFile("/anna/huge.txt", "big");
  browse();
  SinkScope told;
  server.clearRequests();

  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
    bool toldBackslash;
  };
  const Case cases[] = {
      {"create with a backslash", [&] { return writeFile(mine("/x\\report.txt"), ""); }, EINVAL, true},
      {"write with a backslash", [&] { return writeFile(mine("/zz\\t1.txt"), "OVERWRITTEN\n"); }, EINVAL, true},
      {"mkdir with a backslash", [&] { return errnoOf(::mkdir(mine("/a\\b").c_str(), 0755)); }, EINVAL, true},
      {"rename to a backslash", [&] { return errnoOf(::rename(mine("/huge.txt").c_str(), mine("/q\\odd.txt").c_str())); },
       EINVAL, true},
      {"local-only name with a backslash", [&] { return writeFile(mine("/.x\\report.txt"), ""); }, EINVAL, true},
      {"a top folder's name with more", [&] { return writeFile(volume->path("/My Files2"), ""); }, EACCES, false},
      {"file at the root", [&] { return writeFile(volume->path("/rootfile.txt"), "x\n"); }, EACCES, false},
      {"folder at the root", [&] { return errnoOf(::mkdir(volume->path("/newtop").c_str(), 0755)); }, EACCES, false},
      {"move to the root",
       [&] { return errnoOf(::rename(mine("/huge.txt").c_str(), volume->path("/huge.txt").c_str())); }, EACCES, false},
      {"below a name beside the top folders",
       [&] { return errnoOf(::mkdir(volume->path("/My Files2/x").c_str(), 0755)); }, ENOENT, false},
      {"stat beside the top folders", [&] { return statErrno(volume->path("/My Files2")); }, ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = told->noticesWith("backslash").size();
    EXPECT_EQ(c.expected, c.call()) << std::strerror(c.expected);
    EXPECT_EQ(before + (c.toldBackslash ? 1 : 0), told->noticesWith("backslash").size());
  }

  EXPECT_EQ(0u, count("/upload"));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_CREATEFOLDER_COMMAND));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_RENAME_COMMAND));
  EXPECT_EQ("theirs", server.readFile("/anna/report.txt"));
  EXPECT_EQ("t1", server.readFile("/anna/t1.txt"));
  EXPECT_EQ("big", server.readFile("/anna/huge.txt"));
  EXPECT_FALSE(server.exists("/anna2"));
  EXPECT_FALSE(server.exists("/rootfile.txt"));
  const auto names = ls(mine(""));
  for (const char* name : {"report.txt", "t1.txt", "huge.txt"}) EXPECT_TRUE(listed(names, name)) << name;
  for (const auto& name : names) EXPECT_EQ(std::string::npos, name.find('\\')) << name;
  const auto top = ls(volume->mountPoint());
  for (const char* name : {"My Files2", "rootfile.txt", "newtop", "huge.txt"}) EXPECT_FALSE(listed(top, name)) << name;
  EXPECT_EQ("big", readMounted(mine("/huge.txt")));
}

// The top of the volume lists its top folders and nothing else, also while a
// file made here waits for its first upload (a handle still open on it):
// the cache keeps that file below the server name of "My Files", which is no
// name of the volume's root. Every name listed there can be looked at.
TEST_F(EntryNamesTest, TheTopListsOnlyItsFoldersWhileANewFileWaits) {
  browse();
  const std::string waiting = mine("/waiting.txt");
  const int fd = ::open(waiting.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(5, ::write(fd, "draft", 5));
  ASSERT_TRUE(volume->volume().holdsUnsentWrites(volume->cachePath("/My Files/waiting.txt")));
  volume->engine().expireListings();
  std::string out;
  EXPECT_EQ(0, run({"/bin/ls", "-la", volume->mountPoint()}, &out)) << out;
  std::vector<std::string> names = ls(volume->mountPoint());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"My Files", "Network Shares", "Shared with me"}), names)
      << ::testing::PrintToString(names);
  EXPECT_TRUE(listed(ls(mine("")), "waiting.txt"));
  ASSERT_EQ(0, ::close(fd));
  EXPECT_EQ("draft", serverFileBecomes("/anna/waiting.txt", "draft"));
}

// The server's listings drop a control character, so a name holding one
// would come back to everyone as another name (one this client cannot
// reach): every way of making a name refuses it, tells the user once, and
// sends nothing.
TEST_F(EntryNamesTest, ControlCharactersInNewNamesAreRefused) {
  server.putFile("/anna/kept.txt", "kept");
  browse();
  SinkScope told;
  server.clearRequests();

  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"create with U+0001", [&] { return writeFile(mine("/x\001y.txt"), "x"); }},
      {"create with a tab", [&] { return writeFile(mine("/tab\tbed.txt"), "x"); }},
      {"local-only create with a newline", [&] { return writeFile(mine("/.env\n"), "x"); }},
      {"mkdir with U+001F", [&] { return errnoOf(::mkdir(mine("/d\037").c_str(), 0755)); }},
      {"mknod with U+007F", [&] { return errnoOf(::mknod(mine("/n\177").c_str(), S_IFREG | 0644, 0)); }},
      {"rename to U+0007", [&] { return errnoOf(::rename(mine("/kept.txt").c_str(), mine("/bell\007.txt").c_str())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = told->noticesWith("control character").size();
    EXPECT_EQ(EINVAL, c.call());
    EXPECT_EQ(before + 1, told->noticesWith("control character").size());
  }
  EXPECT_EQ(0u, count("/upload"));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_CREATEFOLDER_COMMAND));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_RENAME_COMMAND));
  EXPECT_EQ("kept", server.readFile("/anna/kept.txt"));
  EXPECT_EQ((std::vector<std::string>{"kept.txt"}), ls(mine("")));
  EXPECT_EQ("kept", readMounted(mine("/kept.txt")));
}

// "~$." and "~$.." would lock the folder itself or its parent on a server
// that resolves the path; "~$" names nothing. A lock file of a real document
// still locks it.
TEST_F(EntryNamesTest, LockFilesThatNameNoDocumentTakeNoServerLock) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/Report.docx", "report");
  browse();
  server.clearRequests();
  for (const char* name : {"~$", "~$.", "~$.."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0, writeFile(mine(std::string("/") + name), ""));
    EXPECT_EQ(0u, count(Quovan::QUOVAN_LOCK_FILE_COMMAND));
    EXPECT_EQ(0, errnoOf(::unlink(mine(std::string("/") + name).c_str())));
  }
  EXPECT_TRUE(server.locks().empty());
  EXPECT_EQ(0, writeFile(mine("/~$Report.docx"), ""));
  EXPECT_EQ(1u, count(Quovan::QUOVAN_LOCK_FILE_COMMAND));
  EXPECT_EQ(1u, server.locks().size());
}

// A local-only folder moved onto a server folder replaces it only as a server
// folder would: an empty folder takes its content; a folder that holds files
// answers ENOTEMPTY and a file ENOTDIR, the server's files unchanged and the
// local files where they were.
TEST_F(EntryNamesTest, LocalOnlyFolderMovedOntoAServerFolderReplacesOnlyAnEmptyOne) {
  server.putFile("/anna/dest/report.txt", "theirs");
  server.putFile("/anna/plain.txt", "plain");
  server.makeFolder("/anna/empty");
  browse();
  struct Case {
    const char* target;
    int expected;
  };
  const Case cases[] = {{"dest", ENOTEMPTY}, {"plain.txt", ENOTDIR}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string stage = mine("/.stage");
    ASSERT_EQ(0, errnoOf(::mkdir(stage.c_str(), 0755)));
    ASSERT_EQ(0, writeFile(stage + "/report.txt", "mine"));
    server.clearRequests();
    EXPECT_EQ(c.expected, errnoOf(::rename(stage.c_str(), mine(std::string("/") + c.target).c_str())));
    if (c.expected != 0) {
      EXPECT_EQ(0u, count("/upload"));
      EXPECT_EQ("mine", readMounted(stage + "/report.txt"));
      ASSERT_EQ(0, run({"/bin/rm", "-r", stage}));
    }
  }
  EXPECT_EQ("theirs", server.readFile("/anna/dest/report.txt"));
  EXPECT_EQ("theirs", readMounted(mine("/dest/report.txt")));
  EXPECT_EQ("plain", server.readFile("/anna/plain.txt"));
  EXPECT_EQ("mine", server.readFile("/anna/empty/report.txt"));
  EXPECT_EQ("mine", readMounted(mine("/empty/report.txt")));
}

// A local-only folder given a server name lands whole or not at all. When
// an upload fails midway the rename fails, the folder is back under its old
// name with every file, and what the rename put on the server is taken back;
// what could not be taken back (the server refused the removals too) is this
// client's own, and the next rename to the name finishes it. Either way the
// same rename, tried again, lands the whole folder.
TEST_F(EntryNamesTest, LocalOnlyFolderRenamedToAServerNameLandsWholeOrNotAtAll) {
  browse();
  struct Case {
    const char* what;
    bool takeBackFails;
  };
  const Case cases[] = {{"taken back", false}, {"finished by the next attempt", true}};
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"b.txt", "BB"}, {"c.txt", "CCC"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stage = mine("/.draft" + std::to_string(n));
    const std::string name = "Draft" + std::to_string(n++);
    ASSERT_EQ(0, errnoOf(::mkdir(stage.c_str(), 0755)));
    for (const auto& [file, content] : files) ASSERT_EQ(0, writeFile(stage + "/" + file, content));
    // The second file's upload fails.
    server.clearRequests();
    server.injectFault("/upload", PxTest::ServerFault::httpStatus(500).after(1).times(1));
    if (c.takeBackFails) server.injectFault(Quovan::QUOVAN_DELETE_COMMAND, PxTest::ServerFault::httpStatus(500));
    EXPECT_EQ(EIO, errnoOf(::rename(stage.c_str(), mine("/" + name).c_str())));
    EXPECT_EQ(1u, server.faulted("/upload", "reply"));
    server.clearFaults();
    for (const auto& [file, content] : files) EXPECT_EQ(content, readMounted(stage + "/" + file)) << file;
    EXPECT_EQ(c.takeBackFails, server.exists("/anna/" + name));
    const auto shown = ls(mine(""));
    EXPECT_TRUE(listed(shown, ".draft" + std::to_string(n - 1)));
    EXPECT_EQ(c.takeBackFails, listed(shown, name));

    std::string out;
    ASSERT_EQ(0, run({"/bin/mv", "-T", stage, mine("/" + name)}, &out)) << out;
    EXPECT_EQ(ENOENT, statErrno(stage));
    for (const auto& [file, content] : files) {
      EXPECT_EQ(content, server.exists("/anna/" + name + "/" + file) ? server.readFile("/anna/" + name + "/" + file)
                                                                      : std::string("<missing>"))
          << file;
      EXPECT_EQ(content, readMounted(mine("/" + name + "/" + file))) << file;
    }
    auto landed = ls(mine("/" + name));
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "c.txt"}), landed);
  }
}

// A server folder given a local-only name would be hidden on the server
// with only what the cache happened to hold under its new name. The rename
// is refused as a move to another file system (so is a server file moved
// into a local-only folder), and `mv` then moves it whole: its content
// copied to the local-only folder, the server's folder removed.
TEST_F(EntryNamesTest, ServerFolderMovedIntoALocalOnlyFolderGoesWholeOrNotAtAll) {
  server.putFile("/anna/docs/a.txt", "A");
  server.putFile("/anna/docs/sub/b.txt", "B");
  browse();
  const std::string stage = mine("/.stage");
  ASSERT_EQ(0, errnoOf(::mkdir(stage.c_str(), 0755)));
  EXPECT_EQ(EXDEV, errnoOf(::rename(mine("/docs").c_str(), (stage + "/docs").c_str())));
  EXPECT_EQ(EXDEV, errnoOf(::rename(mine("/docs").c_str(), mine("/.docs").c_str())));
  EXPECT_EQ(EXDEV, errnoOf(::rename(mine("/docs/a.txt").c_str(), (stage + "/a.txt").c_str())));
  EXPECT_TRUE(listed(ls(mine("")), "docs"));
  EXPECT_EQ("A", readMounted(mine("/docs/a.txt")));
  EXPECT_TRUE(server.exists("/anna/docs/sub/b.txt"));

  std::string out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/docs"), stage + "/"}, &out)) << out;
  EXPECT_EQ("A", readMounted(stage + "/docs/a.txt"));
  EXPECT_EQ("B", readMounted(stage + "/docs/sub/b.txt"));
  EXPECT_FALSE(server.exists("/anna/docs"));
  EXPECT_FALSE(server.exists("/anna/.stage"));
  EXPECT_FALSE(listed(ls(mine("")), "docs"));
  EXPECT_EQ(ENOENT, statErrno(mine("/docs")));
  EXPECT_EQ(0, errnoOf(::mkdir(mine("/docs").c_str(), 0755)));
}

// Local-only names, made here and held by the server. One made here is
// listed, looked at, read and written, and never reaches the server; one the
// server holds is neither listed nor reachable, so nothing done here reads,
// replaces or removes it: a file made here under its name stays local, the
// server's version stays as it was. Each name is listed exactly when it can
// be looked at and opened, also after a restart.
TEST_F(EntryNamesTest, LocalOnlyNamesMadeHereAndHeldByTheServer) {
  const char* const names[] = {".env",      ".hidden",       ".DS_Store",  "notes.tmp",
                               "~$Report.docx", "layout.idlk", "report.docx.sb-1a2b3c"};
  for (const char* name : names) server.putFile(std::string("/anna/held/") + name, "theirs");
  server.makeFolder("/anna/made");
  browse();
  server.clearRequests();

  // Listed exactly when it can be looked at and opened, and then it holds
  // what was written here.
  const auto consistent = [&](const std::string& folder, const std::string& written) {
    const auto shown = ls(mine(folder));
    for (const char* name : names) {
      SCOPED_TRACE(folder + "/" + name);
      const std::string path = mine(folder + "/" + name);
      EXPECT_EQ(listed(shown, name), statErrno(path) == 0);
      if (listed(shown, name)) {
        EXPECT_EQ(written, readMounted(path));
      }
    }
  };

  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string made = mine(std::string("/made/") + name);
    const std::string held = mine(std::string("/held/") + name);
    ASSERT_EQ(0, writeFile(made, "mine"));
    EXPECT_EQ(4, volumeSize(std::string("made/") + name));
    ASSERT_EQ(0, writeFile(made, "+", O_APPEND));
    EXPECT_EQ("mine+", readMounted(made));

    EXPECT_FALSE(listed(ls(mine("/held")), name));
    EXPECT_EQ(ENOENT, statErrno(held));
    EXPECT_EQ("<errno " + std::to_string(ENOENT) + ">", readMounted(held));
    ASSERT_EQ(0, writeFile(held, "mine"));
    EXPECT_EQ("mine", readMounted(held));
  }
  for (const char* name : names) {
    EXPECT_TRUE(listed(ls(mine("/made")), name)) << name;
    EXPECT_TRUE(listed(ls(mine("/held")), name)) << name;
  }
  consistent("/made", "mine+");
  consistent("/held", "mine");

  volume->restart();
  browse();
  consistent("/made", "mine+");
  consistent("/held", "mine");

  EXPECT_EQ(0u, count("/upload"));
  for (const char* name : names) {
    EXPECT_FALSE(server.exists(std::string("/anna/made/") + name)) << name;
    EXPECT_EQ("theirs", server.readFile(std::string("/anna/held/") + name)) << name;
  }
}

// A listed file whose size is negative or no number cannot be given a size:
// it is left out with a log line, never listed and then an I/O error.
TEST_F(EntryNamesTest, ListedFilesWithoutAUsableSizeAreLeftOut) {
  server.makeFolder("/anna/sizes");
  browse();
  const auto entry = [](const std::string& name, const std::string& size) {
    return "<entry><name>" + name + "</name><path>/anna/sizes/" + name + "</path><type>file</type><fullsize>" + size +
           "</fullsize><modifiedepoch>1500000000</modifiedepoch></entry>";
  };
  server.putFile("/anna/sizes/good.txt", "good");
  for (const char* name : {"negative.txt", "unreadable.txt", "missing.txt"})
    server.putFile(std::string("/anna/sizes/") + name, "content");
  const std::string listing = "<entries><meta><total>4</total></meta>" + entry("good.txt", "4") +
                              entry("negative.txt", "-5") + entry("unreadable.txt", "abc") +
                              "<entry><name>missing.txt</name><path>/anna/sizes/missing.txt</path><type>file</type>"
                              "</entry></entries>";
  ASSERT_EQ(0, statErrno(mine("/sizes")));  // only the folder's own listing meets the fault
  PxTest::LogCapture log("pxwendrix", Poco::Message::PRIO_ERROR);
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::reply(200, listing, "text/xml"));
  const auto names = ls(mine("/sizes"));
  server.clearFaults();
  EXPECT_EQ(std::vector<std::string>{"good.txt"}, names);
  for (const char* name : {"negative.txt", "unreadable.txt", "missing.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ENOENT, statErrno(mine(std::string("/sizes/") + name)));
    EXPECT_TRUE(log.contains(std::string("[") + name + " (")) << log.all();
  }
  EXPECT_EQ("good", readMounted(mine("/sizes/good.txt")));
}

// A name that is not UTF-8 (another system's encoding) in one entry hides
// only that entry: the rest of the folder lists and opens, the entry is left
// out (it could not be reached as the server spells it), the listing says so
// in one line, and the folder holding it is not empty: rmdir refuses and the
// server keeps the file.
TEST_F(EntryNamesTest, ANameNotInUtf8HidesOnlyItsOwnEntry) {
  server.putFile("/anna/mixed/good.txt", "good");
  server.putFile("/anna/mixed/caf\xE9.txt", "latin-1");
  server.putFile("/anna/mixed/z\xFF.txt", "bad byte");
  server.putFile("/anna/lone/\xFF", "alone");
  browse();
  PxTest::LogCapture log("root");
  EXPECT_EQ(std::vector<std::string>{"good.txt"}, ls(mine("/mixed")));
  EXPECT_EQ("good", readMounted(mine("/mixed/good.txt")));
  EXPECT_EQ(ENOENT, statErrno(mine("/mixed/caf\xE9.txt")));
  EXPECT_TRUE(log.contains("[/anna/mixed] : 2 entries have no readable name")) << log.all();

  EXPECT_TRUE(ls(mine("/lone")).empty());
  std::string out;
  EXPECT_NE(0, run({"/bin/rmdir", mine("/lone")}, &out));
  EXPECT_NE(std::string::npos, out.find("not empty")) << out;
  EXPECT_NE(0, run({"/bin/rm", "-r", mine("/mixed")}, &out));
  EXPECT_EQ("alone", server.readFile("/anna/lone/\xFF"));
  EXPECT_EQ("bad byte", server.readFile("/anna/mixed/z\xFF.txt"));
  EXPECT_EQ("latin-1", server.readFile("/anna/mixed/caf\xE9.txt"));
  EXPECT_FALSE(server.exists("/anna/mixed/good.txt"));  // what rm could see went
}

// Listed times are shown within 1970 to the year 9999, a missing one as 1970
// without an error line at each look; a type the volume does not know (a
// link, a device) is left out, never shown as a file.
TEST_F(EntryNamesTest, ListedTimesAreClampedAndUnknownTypesLeftOut) {
  server.makeFolder("/anna/odd");
  browse();
  const auto entry = [](const std::string& name, const std::string& type, const std::string& epoch) {
    return "<entry><name>" + name + "</name><path>/anna/odd/" + name + "</path><type>" + type +
           "</type><fullsize>3</fullsize>" + (epoch.empty() ? "" : "<modifiedepoch>" + epoch + "</modifiedepoch>") +
           "</entry>";
  };
  struct Row {
    std::string name, type, epoch;
    std::int64_t shown;  // -1: left out
  };
  const std::vector<Row> rows = {
      {"before.txt", "file", "-5", 0},
      {"least.txt", "file", "-9223372036854775808", 0},
      {"most.txt", "file", "9223372036854775807", 253402300799},
      {"none.txt", "file", "", 0},
      {"words.txt", "file", "yesterday", 0},
      {"plain.txt", "file", "1500000000", 1500000000},
      {"sub", "dir", "-5", 0},
      {"link", "symlink", "1500000000", -1},
      {"typeless", "", "1500000000", -1},
  };
  std::string listing = "<entries><meta><total>9</total></meta>";
  for (const Row& row : rows)
    listing += row.type.empty() ? "<entry><name>typeless</name><path>/anna/odd/typeless</path><fullsize>3</fullsize>"
                                  "<modifiedepoch>1500000000</modifiedepoch></entry>"
                                : entry(row.name, row.type, row.epoch);
  listing += "</entries>";
  ASSERT_EQ(0, statErrno(mine("/odd")));  // only the folder's own listing meets the fault
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     PxTest::ServerFault::reply(200, listing, "text/xml").onlyWhere("path", "/anna/odd"));
  PxTest::LogCapture log("pxwendrix", Poco::Message::PRIO_ERROR);
  const auto names = ls(mine("/odd"));
  for (int look = 0; look < 2; ++look) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      struct stat st;
      const int result = ::stat(mine("/odd/" + row.name).c_str(), &st);
      if (row.shown < 0) {
        EXPECT_FALSE(listed(names, row.name));
        EXPECT_EQ(ENOENT, result == 0 ? 0 : errno);
        continue;
      }
      EXPECT_TRUE(listed(names, row.name));
      ASSERT_EQ(0, result) << std::strerror(errno);
      EXPECT_EQ(row.shown, static_cast<std::int64_t>(st.st_mtime));
      EXPECT_EQ(row.type == "dir", S_ISDIR(st.st_mode));
    }
  }
  server.clearFaults();
  EXPECT_FALSE(log.contains("Failed casting")) << log.all();
  EXPECT_FALSE(log.contains("Unable interpret")) << log.all();
  EXPECT_TRUE(log.contains("Leaving out [link] in /anna/odd: its type [symlink]")) << log.all();
  EXPECT_TRUE(log.contains("Leaving out [typeless] in /anna/odd: its type []")) << log.all();
}

}  // namespace
