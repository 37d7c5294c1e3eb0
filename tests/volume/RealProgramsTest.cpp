// Ordinary programs and their save patterns on a real mount, checked byte for
// byte against what the server ends with: `tar -x` in and `tar -c` out,
// names with characters that mean something in a web address, `rsync -a` in
// (its temporary renamed over each file) and again after one change, appends,
// two handles writing one file, partial writes into files not read yet,
// links, pipes, sockets and devices, a file made by mknod, a shared writable
// mapping and a database file, uploads that end without the server's
// acceptance, renames that overtake an upload, deletes and renames of a copy
// whose upload the server refuses, an editor's save while uploads are
// refused, and the process killed in the middle of a large write.
#include "MountedVolume.h"

#include "client/engine/Engine.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/Paths.h"
#include "support/RunTool.h"
#include "support/TempEnv.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using PxTest::ServerFault;

// A small tree of files: text, binary with every byte value, an empty file, a
// name with a blank, a nested folder, and one file of a few hundred KiB.
std::map<std::string, std::string> sampleTree() {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  std::string large;
  for (int i = 0; i < 300 * 1024; ++i) large.push_back(static_cast<char>("0123456789abcdef\n"[(i * 31) % 17]));
  return {{"README", "read me\n"},
          {"bin/data.bin", binary},
          {"empty", ""},
          {"with blank.txt", "blank\n"},
          {"src/deep/nested/code.c", "int main(void) { return 0; }\n"},
          {"large.txt", large}};
}

void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& f : files) {
    const std::string path = root + "/" + f.first;
    Poco::File(Poco::Path(path).parent()).createDirectories();
    PxTest::writeWholeFile(path, f.second);
  }
}

class RealProgramsTest : public UnsentChangesFixture {
 protected:
  // True once every file of the tree is on the server below `serverRoot`
  // with its content.
  bool serverHoldsTree(const std::string& serverRoot, const std::map<std::string, std::string>& files) {
    return eventually([&] {
      for (const auto& f : files) {
        const std::string path = serverRoot + "/" + f.first;
        if (!server.holds(path, f.second)) return false;
      }
      return true;
    });
  }
  std::string volumeFile(const std::string& name) {
    std::string out;
    EXPECT_EQ(0, run({"/bin/cat", mine("/" + name)}, &out)) << out;
    return out;
  }
  bool uploadsSettled() {
    return eventually([&] { return journal().empty() && !Quovan::QuovanConnector::isUploadInProgress(); });
  }
};

TEST_F(RealProgramsTest, TarExtractsInAndArchivesOutUnchanged) {
  PxTest::TempDir local;
  const auto files = sampleTree();
  writeTree(local.path() + "/tree", files);
  const std::string archive = local.path() + "/in.tar";
  std::string out;
  ASSERT_EQ(0, run({"/usr/bin/tar", "-cf", archive, "-C", local.path() + "/tree", "."}, &out)) << out;
  browse();
  ASSERT_EQ(0, run({"/bin/mkdir", mine("/t")}, &out)) << out;
  ASSERT_EQ(0, run({"/usr/bin/tar", "-xf", archive, "-C", mine("/t")}, &out)) << out;
  EXPECT_TRUE(serverHoldsTree("/anna/t", files));

  // Archived back out of the volume and unpacked elsewhere: the same bytes.
  const std::string back = local.path() + "/out.tar";
  ASSERT_EQ(0, run({"/usr/bin/tar", "-cf", back, "-C", mine("/t"), "."}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mkdir", local.path() + "/back"}, &out));
  ASSERT_EQ(0, run({"/usr/bin/tar", "-xf", back, "-C", local.path() + "/back"}, &out)) << out;
  EXPECT_EQ(0, run({"/usr/bin/diff", "-r", local.path() + "/tree", local.path() + "/back"}, &out)) << out;
  // Also from the server's bytes alone, through a new mount with an empty
  // cache: a file's times do not move when its first read downloads it.
  ASSERT_TRUE(uploadsSettled()) << journal();
  volume.reset();
  volume = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw");
  ASSERT_TRUE(volume->ok());
  browse();
  ASSERT_EQ(0, run({"/usr/bin/tar", "-cf", back, "-C", mine("/t"), "."}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/rm", "-rf", local.path() + "/back"}, &out));
  ASSERT_EQ(0, run({"/bin/mkdir", local.path() + "/back"}, &out));
  ASSERT_EQ(0, run({"/usr/bin/tar", "-xf", back, "-C", local.path() + "/back"}, &out)) << out;
  EXPECT_EQ(0, run({"/usr/bin/diff", "-r", local.path() + "/tree", local.path() + "/back"}, &out)) << out;
}

// Names that mean something in a web address or a form: each file keeps its
// name and its bytes through the volume, in and out.
TEST_F(RealProgramsTest, NamesWithSpecialCharactersArriveWhole) {
  const std::vector<std::string> names = {"a+b.txt", "100% done.txt", "x#y.txt", "why?.txt", "amp&er=1.txt",
                                          "quote\"s.txt", "semi;colon.txt", "Gr\xc3\xbc\xc3\x9f e.txt",
                                          "brace{s} [1].txt", "back`tick'.txt"};
  // (A control character, a tab included, is refused: EntryNamesTest.)
  browse();
  std::string out;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), "content of " + name}, &out)) << out;
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ("content of " + name, serverFileBecomes("/anna/" + name, "content of " + name));
    EXPECT_EQ("content of " + name, volumeFile(name));
  }
  ASSERT_TRUE(uploadsSettled()) << journal();
  // Renamed and moved into a folder whose name has them too.
  ASSERT_EQ(0, run({"/bin/mkdir", mine("/f&o+o %2F#")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/a+b.txt"), mine("/f&o+o %2F#/c&d +%25.txt")}, &out)) << out;
  EXPECT_EQ("content of a+b.txt", server.readFile("/anna/f&o+o %2F#/c&d +%25.txt"));
  EXPECT_EQ("content of a+b.txt", volumeFile("f&o+o %2F#/c&d +%25.txt"));
  ASSERT_EQ(0, run({"/bin/mv", mine("/f&o+o %2F#/c&d +%25.txt"), mine("/a+b.txt")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/rmdir", mine("/f&o+o %2F#")}, &out)) << out;
  EXPECT_FALSE(server.exists("/anna/f&o+o %2F#"));
  volume->engine().expireListings();
  auto listed = ls(mine(""));
  auto expected = names;
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, listed);
}

TEST_F(RealProgramsTest, RsyncCopiesATreeInAndThenOneChange) {
  if (!Poco::File("/usr/bin/rsync").exists()) GTEST_SKIP() << "rsync is not installed (scripts/install-deps.sh)";
  PxTest::TempDir local;
  auto files = sampleTree();
  const std::string src = local.path() + "/tree/";
  writeTree(src, files);
  browse();
  std::string out;
  // rsync writes each file as a dot-named temporary and renames it over.
  ASSERT_EQ(0, run({"/usr/bin/rsync", "-a", src, mine("/r/")}, &out)) << out;
  EXPECT_TRUE(serverHoldsTree("/anna/r", files));

  files["src/deep/nested/code.c"] = "int main(void) { return 42; }\n/* changed */\n";
  PxTest::writeWholeFile(src + "src/deep/nested/code.c", files["src/deep/nested/code.c"]);
  ASSERT_EQ(0, run({"/usr/bin/rsync", "-a", src, mine("/r/")}, &out)) << out;
  EXPECT_TRUE(serverHoldsTree("/anna/r", files));
  EXPECT_EQ(files["src/deep/nested/code.c"], volumeFile("r/src/deep/nested/code.c"));
  // No temporary is left on the server or in the volume.
  ASSERT_EQ(0, run({"/usr/bin/find", server.localPath("/anna/r"), "-name", ".*"}, &out)) << out;
  EXPECT_EQ("", out);
  ASSERT_EQ(0, run({"/usr/bin/find", mine("/r"), "-name", ".*"}, &out)) << out;
  EXPECT_EQ("", out);
}

TEST_F(RealProgramsTest, AppendsKeepEveryPiece) {
  server.putFile("/anna/log.txt", "start\n");
  browse();
  std::string out;
  // The shell's `>>`, one open and close per line.
  ASSERT_EQ(0, sh("for i in 1 2 3 4 5; do echo \"line $i\" >> \"$1\"; done", {mine("/log.txt")}, &out)) << out;
  const std::string lines = "start\nline 1\nline 2\nline 3\nline 4\nline 5\n";
  EXPECT_EQ(lines, serverFileBecomes("/anna/log.txt", lines));

  // Two handles opened for appending, written in turn, closed in turn.
  const int a = ::open(mine("/log.txt").c_str(), O_WRONLY | O_APPEND);
  const int b = ::open(mine("/log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string expected = lines;
  for (int i = 0; i < 3; ++i) {
    const std::string fromA = "a" + std::to_string(i) + "\n", fromB = "b" + std::to_string(i) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(fromA.size()), ::write(a, fromA.data(), fromA.size()));
    ASSERT_EQ(static_cast<ssize_t>(fromB.size()), ::write(b, fromB.data(), fromB.size()));
    expected += fromA + fromB;
  }
  ::close(a);
  ::close(b);
  EXPECT_EQ(expected, serverFileBecomes("/anna/log.txt", expected));
  ASSERT_TRUE(uploadsSettled()) << journal();
  EXPECT_EQ(expected, volumeFile("log.txt"));
}

TEST_F(RealProgramsTest, TwoHandlesWritingOneFileAreMerged) {
  server.putFile("/anna/m.txt", "..........|..........");
  browse();
  const int first = ::open(mine("/m.txt").c_str(), O_WRONLY);
  const int second = ::open(mine("/m.txt").c_str(), O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(5, ::pwrite(first, "FIRST", 5, 0));
  EXPECT_EQ(6, ::pwrite(second, "SECOND", 6, 15));
  // The first close sends what both wrote so far; a later write through the
  // handle still open is sent at its close.
  ASSERT_EQ(0, ::close(first));
  EXPECT_EQ("FIRST.....|....SECOND", serverFileBecomes("/anna/m.txt", "FIRST.....|....SECOND"));
  EXPECT_EQ(3, ::pwrite(second, "mid", 3, 7));
  char buf[32] = {};
  EXPECT_EQ(21, ::pread(second, buf, sizeof buf, 0));
  EXPECT_EQ("FIRST..mid|....SECOND", std::string(buf, 21));
  ASSERT_EQ(0, ::close(second));
  EXPECT_EQ("FIRST..mid|....SECOND", serverFileBecomes("/anna/m.txt", "FIRST..mid|....SECOND"));
}

// Writes into the middle of a file the cache does not hold yet (dd with
// notrunc, a truncating shell redirection of another): the rest of the file is
// the server's, never zeros or nothing.
TEST_F(RealProgramsTest, PartialWriteIntoAFileNotYetReadKeepsTheRest) {
  std::string original;
  for (int i = 0; i < 100000; ++i) original.push_back(static_cast<char>('A' + i % 23));
  server.putFile("/anna/big.txt", original);
  server.putFile("/anna/short.txt", "0123456789");
  browse();
  std::string out;
  ASSERT_EQ(0, sh("printf HELLO | dd of=\"$1\" bs=1 seek=50000 conv=notrunc status=none", {mine("/big.txt")}, &out))
      << out;
  std::string expected = original;
  expected.replace(50000, 5, "HELLO");
  EXPECT_EQ(expected, serverFileBecomes("/anna/big.txt", expected));
  ASSERT_EQ(0, run({"/usr/bin/truncate", "-s", "4", mine("/short.txt")}, &out)) << out;
  EXPECT_EQ("0123", serverFileBecomes("/anna/short.txt", "0123"));
  ASSERT_EQ(0, run({"/usr/bin/truncate", "-s", "6", mine("/short.txt")}, &out)) << out;
  EXPECT_EQ(std::string("0123\0\0", 6), serverFileBecomes("/anna/short.txt", std::string("0123\0\0", 6)));
}

// A file with unsent changes replaced by a rename onto it: the user's last
// word is the rename; the later retry never sends the replaced content. A
// folder renamed with an unsent change inside takes the change along.
TEST_F(RealProgramsTest, RenamesOverAndAroundUnsentChanges) {
  server.putFile("/anna/target.txt", "t1");
  server.putFile("/anna/source.txt", "from the source");
  server.putFile("/anna/dir/inner.txt", "i1");
  server.putFile("/anna/doc.txt", "d1");
  browse();
  ls(mine("/dir"));
  saveRefused("target.txt", "t2 unsent");
  saveRefused("dir/inner.txt", "i2 unsent");
  std::string out;
  ASSERT_EQ(0, run({"/bin/mv", "-f", mine("/source.txt"), mine("/target.txt")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/dir"), mine("/moved")}, &out)) << out;
  EXPECT_EQ("from the source", volumeFile("target.txt"));
  EXPECT_EQ("i2 unsent", volumeFile("moved/inner.txt"));

  server.clearFaults();
  volume->engine().tick();
  EXPECT_EQ("i2 unsent", serverFileBecomes("/anna/moved/inner.txt", "i2 unsent"));
  ASSERT_TRUE(uploadsSettled()) << journal();
  EXPECT_EQ("from the source", server.readFile("/anna/target.txt"));
  EXPECT_FALSE(server.exists("/anna/source.txt"));
  EXPECT_FALSE(server.exists("/anna/dir"));

  // An editor's save while uploads are refused: the document with its unsent
  // change is moved aside to a local-only name, the new text written under
  // the document's name, the moved-aside copy removed.
  saveRefused("doc.txt", "d2 unsent");
  ASSERT_EQ(0, run({"/bin/mv", mine("/doc.txt"), mine("/doc.txt.tmp")}, &out)) << out;
  // A retry meanwhile never sends the moved-aside copy under its local name.
  server.clearFaults();
  volume->engine().tick();
  volume->engine().waitForUnsentRetry();
  EXPECT_FALSE(server.exists("/anna/doc.txt.tmp"));
  EXPECT_EQ("d1", server.readFile("/anna/doc.txt"));
  ASSERT_EQ(0, sh("printf d3 > \"$1\" && rm \"$2\"", {mine("/doc.txt"), mine("/doc.txt.tmp")}, &out)) << out;
  volume->engine().tick();
  EXPECT_EQ("d3", serverFileBecomes("/anna/doc.txt", "d3"));
  ASSERT_TRUE(uploadsSettled()) << journal();
  volume->engine().tick();
  ASSERT_TRUE(uploadsSettled()) << journal();
  EXPECT_EQ("d3", server.readFile("/anna/doc.txt"));
  EXPECT_FALSE(server.exists("/anna/doc.txt.tmp"));
  EXPECT_EQ("d3", volumeFile("doc.txt"));
}

// Links the volume cannot keep are refused with an error and change nothing.
TEST_F(RealProgramsTest, LinksAreRefusedAndChangeNothing) {
  server.putFile("/anna/a.txt", "A");
  browse();
  std::string out;
  EXPECT_NE(0, run({"/bin/ln", mine("/a.txt"), mine("/hard.txt")}, &out));
  EXPECT_NE(0, run({"/bin/ln", "-s", "a.txt", mine("/soft.txt")}, &out));
  EXPECT_FALSE(server.exists("/anna/hard.txt"));
  EXPECT_FALSE(server.exists("/anna/soft.txt"));
  EXPECT_EQ((std::vector<std::string>{"a.txt"}), ls(mine("")));
  EXPECT_EQ("A", volumeFile("a.txt"));
  EXPECT_EQ("A", server.readFile("/anna/a.txt"));
}

// mknod makes a regular file as a create does; the nodes the server cannot
// hold (a pipe, a socket, a device) are refused and leave nothing behind.
// The devices reach the volume only from root (the kernel refuses them to
// anyone else with the same error).
TEST_F(RealProgramsTest, MknodMakesRegularFilesOnlyAndRefusesOtherNodes) {
  browse();
  struct Case {
    const char* name;
    mode_t mode;
    dev_t device;
    int error;  // 0: made
  };
  const Case cases[] = {
      {"pipe", S_IFIFO | 0644, 0, EPERM},
      {"socket", S_IFSOCK | 0644, 0, EPERM},
      {"chardev", S_IFCHR | 0600, makedev(1, 3), EPERM},
      {"blockdev", S_IFBLK | 0600, makedev(7, 0), EPERM},
      {"regular.txt", S_IFREG | 0644, 0, 0},  // Python's os.mknod(path)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = mine(std::string("/") + c.name);
    const int rc = ::mknod(path.c_str(), c.mode, c.device);
    const int error = rc == 0 ? 0 : errno;
    const bool made = c.error == 0;
    EXPECT_EQ(c.error, error) << std::strerror(error);
    const auto names = ls(mine(""));
    EXPECT_EQ(made, std::find(names.begin(), names.end(), c.name) != names.end());
    EXPECT_EQ(made, server.exists(std::string("/anna/") + c.name));
    struct stat st {};
    EXPECT_EQ(made ? 0 : -1, ::lstat(path.c_str(), &st));
    if (!made) continue;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ("", server.readFile(std::string("/anna/") + c.name));
  }
  EXPECT_EQ((std::vector<std::string>{"regular.txt"}), ls(mine("")));
}

// A program that changes a file through a shared writable mapping (msync,
// then close) and one that keeps a small database in the volume.
TEST_F(RealProgramsTest, MappedWritesAndADatabaseFileReachTheServer) {
  if (!Poco::File("/usr/bin/python3").exists()) GTEST_SKIP() << "no python3 to drive the mapping and the database";
  server.putFile("/anna/mapped.bin", std::string(8192, '.'));
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/usr/bin/python3", "-c",
                    "import mmap, sys\n"
                    "with open(sys.argv[1], 'r+b') as f:\n"
                    "    m = mmap.mmap(f.fileno(), 0)\n"
                    "    m[100:106] = b'MAPPED'\n"
                    "    m[8000:8003] = b'END'\n"
                    "    m.flush()\n"
                    "    m.close()\n",
                    mine("/mapped.bin")},
                   &out))
      << out;
  std::string expected(8192, '.');
  expected.replace(100, 6, "MAPPED");
  expected.replace(8000, 3, "END");
  EXPECT_EQ(expected, serverFileBecomes("/anna/mapped.bin", expected));

  ASSERT_EQ(0, run({"/usr/bin/python3", "-c",
                    "import sqlite3, sys\n"
                    "c = sqlite3.connect(sys.argv[1])\n"
                    "c.execute('create table t (k integer primary key, v text)')\n"
                    "c.executemany('insert into t (v) values (?)', [('row %d' % i,) for i in range(500)])\n"
                    "c.commit()\n"
                    "c.execute('update t set v = ? where k = 250', ('changed',))\n"
                    "c.commit()\n"
                    "c.close()\n",
                    mine("/notes.db")},
                   &out))
      << out;
  ASSERT_TRUE(uploadsSettled()) << journal();
  const std::string db = server.localPath("/anna/notes.db");
  ASSERT_EQ(0, run({"/usr/bin/python3", "-c",
                    "import sqlite3, sys\n"
                    "c = sqlite3.connect(sys.argv[1])\n"
                    "assert c.execute('pragma integrity_check').fetchone()[0] == 'ok'\n"
                    "print(c.execute('select count(*) from t').fetchone()[0], "
                    "c.execute('select v from t where k = 250').fetchone()[0])\n",
                    db},
                   &out))
      << out;
  EXPECT_EQ("500 changed\n", out);
  EXPECT_FALSE(server.exists("/anna/notes.db-journal"));
}

// Uploads that do not end in the server's acceptance (the connection dropped,
// a page that is no acceptance) keep the change, which the heartbeat sends
// once the server takes it. (A reply cut after the server stored the upload
// is asked of the server: sent, see FailuresAreErrorsTest.)
TEST_F(RealProgramsTest, UploadsWithoutAcceptanceKeepTheChange) {
  struct Case {
    const char* label;
    ServerFault fault;
    // The server stored the bytes all the same: an upload over a file sends
    // them under a temporary name, which the server is asked for, so they
    // are put in place without the answer.
    bool stored;
  };
  const Case cases[] = {
      {"dropped", ServerFault::drop(), false},
      {"reply cut", ServerFault::cut(1), true},
      {"a page, status 200", ServerFault::nonXml(), false},
      {"empty, status 200", ServerFault::reply(200, ""), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "f" + std::to_string(n++) + ".txt";
    server.putFile("/anna/" + name, "before");
    volume->engine().expireListings();
    browse();
    server.injectFault("/upload", c.fault);
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), std::string("after, ") + c.label}));
    if (c.stored) {
      EXPECT_EQ(std::string("after, ") + c.label, serverFileBecomes("/anna/" + name, std::string("after, ") + c.label));
      EXPECT_TRUE(uploadsSettled()) << journal();
      EXPECT_FALSE(hasActivity("Upload of /anna/" + name + " failed: "));
      server.clearFaults();
      continue;
    }
    EXPECT_TRUE(eventually([&] { return hasActivity("Upload of /anna/" + name + " failed: "); }));
    EXPECT_NE(std::string::npos, journal().find("/anna/" + name)) << journal();
    server.clearFaults();
    volume->engine().tick();
    EXPECT_EQ(std::string("after, ") + c.label, serverFileBecomes("/anna/" + name, std::string("after, ") + c.label));
    EXPECT_TRUE(uploadsSettled()) << journal();
  }
}

// A new file is closed (its upload at release is slow) and renamed twice
// while that upload runs: the server ends with the last name and the content.
TEST_F(RealProgramsTest, FileRenamedTwiceBeforeItsUploadFinished) {
  browse();
  // The create's own upload of the empty file passes; the one at release is slow.
  server.injectFault("/upload", ServerFault::delay(1500).after(1).times(1));
  std::string out;
  ASSERT_EQ(0, sh("printf 'the content' > \"$1\"", {mine("/one.txt")}, &out)) << out;
  ASSERT_TRUE(eventually([&] { return Quovan::QuovanConnector::isUploadInProgress(); }));
  ASSERT_EQ(0, run({"/bin/mv", mine("/one.txt"), mine("/two.txt")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/two.txt"), mine("/three.txt")}, &out)) << out;
  EXPECT_EQ("the content", serverFileBecomes("/anna/three.txt", "the content"));
  ASSERT_TRUE(uploadsSettled()) << journal();
  volume->engine().tick();
  ASSERT_TRUE(uploadsSettled()) << journal();
  EXPECT_FALSE(server.exists("/anna/one.txt"));
  EXPECT_FALSE(server.exists("/anna/two.txt"));
  EXPECT_EQ("the content", server.readFile("/anna/three.txt"));
  EXPECT_EQ((std::vector<std::string>{"three.txt"}), ls(mine("")));

  // The same with the file's folder renamed while the upload runs.
  ASSERT_EQ(0, run({"/bin/mkdir", mine("/dir")}, &out)) << out;
  server.injectFault("/upload", ServerFault::delay(1500).after(1).times(1));
  ASSERT_EQ(0, sh("printf 'in the folder' > \"$1\"", {mine("/dir/f.txt")}, &out)) << out;
  ASSERT_TRUE(eventually([&] { return Quovan::QuovanConnector::isUploadInProgress(); }));
  ASSERT_EQ(0, run({"/bin/mv", mine("/dir"), mine("/dir2")}, &out)) << out;
  volume->engine().tick();
  EXPECT_EQ("in the folder", serverFileBecomes("/anna/dir2/f.txt", "in the folder"));
  EXPECT_TRUE(eventually([&] {
    volume->engine().tick();
    return journal().empty() && !Quovan::QuovanConnector::isUploadInProgress();
  })) << journal();
  EXPECT_FALSE(server.exists("/anna/dir"));
  EXPECT_EQ("in the folder", volumeFile("dir2/f.txt"));
}

// A copy whose upload the server refused, deleted: the delete is the user's
// last word. Gone from the server only when the server agreed; a refused or
// failed delete keeps the copy, its content and its journal entry; a later
// retry never brings a deleted file back. A copy whose server file someone
// else removed meanwhile stays listed (it holds the only data) until deleted.
TEST_F(RealProgramsTest, DeletingAnUnsentChange) {
  server.addProfile("bob", "pw2");
  server.putFile("/anna/old.txt", "v1");
  server.putFile("/anna/held.txt", "h1");
  server.putFile("/anna/flaky.txt", "f1");
  server.putFile("/anna/gone.txt", "g1");
  browse();
  saveRefused("old.txt", "v2 unsent");
  saveRefused("held.txt", "h2 unsent");
  saveRefused("flaky.txt", "f2 unsent");
  saveRefused("gone.txt", "g2 unsent");
  std::string out;

  // Refused by the server (another profile's lock): an error, nothing lost.
  server.lockAs("bob", "/anna/held.txt");
  EXPECT_NE(0, run({"/bin/rm", mine("/held.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
  EXPECT_EQ("h2 unsent", volumeFile("held.txt"));
  // The delete call fails: an error, nothing lost.
  server.injectFault("/app/explorer/deletefile", ServerFault::httpStatus(500).times(1));
  EXPECT_NE(0, run({"/bin/rm", mine("/flaky.txt")}, &out));
  EXPECT_EQ("f2 unsent", volumeFile("flaky.txt"));
  EXPECT_EQ("f1", server.readFile("/anna/flaky.txt"));

  // Removed on the server behind the volume's back: still listed after a
  // fresh listing, since its copy holds the user's change.
  ASSERT_EQ(0, ::unlink(server.localPath("/anna/gone.txt").c_str()));
  volume->engine().expireListings();
  EXPECT_EQ((std::vector<std::string>{"flaky.txt", "gone.txt", "held.txt", "old.txt"}), ls(mine("")));

  // Removed while a program still has it open for writing: gone on the
  // server, and what the program writes afterwards goes nowhere.
  // Uploads stay refused throughout (a retry meanwhile would send the
  // unsent changes this test still counts on below).
  server.putFile("/anna/open.txt", "o1");
  server.clearFaults("/app/explorer/deletefile");
  volume->engine().expireListings();
  ls(mine(""));
  saveRefused("open.txt", "o2 unsent");
  ASSERT_EQ(0, sh("exec 3>>\"$1\"; printf more >&3; rm \"$1\" || exit 1; printf after >&3; exec 3>&-",
                  {mine("/open.txt")}, &out))
      << out;
  EXPECT_FALSE(server.exists("/anna/open.txt"));
  EXPECT_TRUE(eventually([&] { return journal().find("/anna/open.txt") == std::string::npos; })) << journal();

  // A new file the server does not take is an I/O error and leaves nothing.
  server.injectFault("/upload", ServerFault::httpStatus(500));
  EXPECT_NE(0, sh("printf x > \"$1\"", {mine("/new.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("Input/output error")) << out;
  EXPECT_EQ(std::string::npos, journal().find("/anna/new.txt")) << journal();

  // Agreed (and, for the file the server no longer has, nothing to ask).
  ASSERT_EQ(0, run({"/bin/rm", mine("/old.txt"), mine("/gone.txt")}, &out)) << out;
  EXPECT_FALSE(server.exists("/anna/old.txt"));
  EXPECT_EQ((std::vector<std::string>{"flaky.txt", "held.txt"}), ls(mine("")));
  EXPECT_EQ(std::string::npos, journal().find("/anna/old.txt")) << journal();
  EXPECT_EQ(std::string::npos, journal().find("/anna/gone.txt")) << journal();
  EXPECT_NE(std::string::npos, journal().find("/anna/held.txt")) << journal();
  EXPECT_NE(std::string::npos, journal().find("/anna/flaky.txt")) << journal();

  // Uploads come back: what was kept is sent, what was deleted stays gone.
  server.clearFaults();
  volume->engine().tick();
  EXPECT_EQ("f2 unsent", serverFileBecomes("/anna/flaky.txt", "f2 unsent"));
  EXPECT_TRUE(eventually([&] { return journal().find("/anna/flaky.txt") == std::string::npos; }));
  EXPECT_FALSE(server.exists("/anna/old.txt"));
  EXPECT_FALSE(server.exists("/anna/gone.txt"));
  EXPECT_FALSE(server.exists("/anna/open.txt"));
  EXPECT_EQ("h1", server.readFile("/anna/held.txt"));  // still locked by bob: refused, kept
  EXPECT_NE(std::string::npos, journal().find("/anna/held.txt")) << journal();
}

// A copy with unsent changes renamed while uploads are refused: the journal
// entry follows, and once uploads are taken the server ends with the new name
// and the content.
TEST_F(RealProgramsTest, UnsentChangesFollowARename) {
  server.putFile("/anna/a.txt", "a1");
  server.makeFolder("/anna/sub");
  browse();
  saveRefused("a.txt", "a2 unsent");
  std::string out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/a.txt"), mine("/sub/b.txt")}, &out)) << out;
  EXPECT_EQ("a2 unsent", volumeFile("sub/b.txt"));
  EXPECT_EQ(std::string::npos, journal().find("/anna/a.txt")) << journal();
  EXPECT_NE(std::string::npos, journal().find("/anna/sub/b.txt")) << journal();
  volume->engine().expireListings();
  EXPECT_EQ((std::vector<std::string>{"sub"}), ls(mine("")));
  EXPECT_EQ((std::vector<std::string>{"b.txt"}), ls(mine("/sub")));

  server.clearFaults();
  volume->engine().tick();
  EXPECT_EQ("a2 unsent", serverFileBecomes("/anna/sub/b.txt", "a2 unsent"));
  ASSERT_TRUE(uploadsSettled()) << journal();
  EXPECT_FALSE(server.exists("/anna/a.txt"));
}

// The client is killed (SIGKILL) in the middle of a large write into the
// volume: every byte the writer was told had been written is, after a
// restart, in the recovery folder or on the server.
// Restarted without a session (the change is kept in the recovery folder) or
// signed in to the same server again (the change is sent).
class RealProgramsKillTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Restart, RealProgramsKillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SignedIn" : "WithoutSession");
                         });

TEST_P(RealProgramsKillTest, KilledDuringALargeWriteLosesNoJournaledChange) {
  const bool signedIn = GetParam();
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  PxTest::TestServer server;
  server.makeFolder("/EXTERNAL");
  server.makeFolder("/SHARED");
  server.addProfile("anna", "pw");
  server.putFile("/anna/big.bin", "old");

  // The mounting process: a child that tells its environment's root and
  // then waits to be killed. Forked before this process runs any thread.
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Its root, or "-" and why it skips, or "!" and why the mount failed.
    std::string answer;
    std::unique_ptr<PxTest::VolumeMount> mount;
    try {
      mount = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw");
      answer = mount->ok() ? mount->env().root() : "-" + mount->skipReason();
    } catch (const std::exception& e) {
      answer = std::string("!") + e.what();
    }
    answer += "\n";
    if (::write(pipeFds[1], answer.data(), answer.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  std::string root;
  for (char c; ::read(pipeFds[0], &c, 1) == 1 && c != '\n';) root.push_back(c);
  ::close(pipeFds[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;  // never a process group or every process
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_FALSE(root.empty()) << "the mounting process ended before it answered";
  if (root[0] == '!') FAIL() << root.substr(1);
  if (root[0] == '-') GTEST_SKIP() << root.substr(1);
  const std::string mnt = root + "/mnt";
  struct Unmount {
    std::string mnt;
    ~Unmount() { PxTest::runTool({"/usr/bin/fusermount", "-u", "-z", mnt}); }
  } unmount{mnt};

  std::string written;
  {
    std::string out;
    ASSERT_EQ(0, PxTest::runTool({"/bin/ls", "-1A", mnt + "/My Files"}, &out)) << out;
    const int fd = ::open((mnt + "/My Files/big.bin").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << errno;
    std::string block(64 * 1024, '\0');
    for (int i = 0; i < 64; ++i) {  // 4 MiB, killed half way
      for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>('a' + (i + j / 4096) % 26);
      if (i == 32) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        reap.pid = -1;
      }
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      written.append(block, 0, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  ASSERT_GE(written.size(), 32u * 64 * 1024);
  PxTest::runTool({"/usr/bin/fusermount", "-u", "-z", mnt});
  EXPECT_EQ("old", server.readFile("/anna/big.bin"));

  // The restart: a new engine on the killed process's folders.
  PxTest::ScopedEnv home("HOME", (root + "/home").c_str());
  PxTest::ScopedEnv data("XDG_DATA_HOME", (root + "/data").c_str());
  PxTest::ScopedEnv config("XDG_CONFIG_HOME", (root + "/config").c_str());
  PxTest::ScopedEnv run("XDG_RUNTIME_DIR", (root + "/run").c_str());
  // The killed process's working folder (it holds the configuration file).
  char oldCwd[4096] = {};
  ASSERT_NE(nullptr, ::getcwd(oldCwd, sizeof oldCwd));
  ASSERT_EQ(0, ::chdir((root + "/work").c_str()));
  struct BackTo {
    std::string folder;
    ~BackTo() {
      if (::chdir(folder.c_str()) != 0) std::perror("chdir");
    }
  } backTo{oldCwd};
  Pexoria restarted;
  PxVolume::Volume::attach(restarted);
  if (signedIn) {
    auto record = std::make_shared<Quovan::Record>();
    (*record)[Quovan::URL_KEY] = server.url();
    (*record)[Quovan::PROFILE_KEY] = "anna";
    (*record)[Quovan::PASSWORD_KEY] = "pw";
    (*record)[Quovan::LOGINMODE_KEY] = "0";
    Quovan::RecordList settings{record};
    restarted.setServerSettings(settings);
    std::string message;
    ASSERT_TRUE(restarted.setupServerConnections(message)) << message;
  }
  const std::string kept = restarted.clearCacheContents();
  std::string content;
  if (signedIn) {
    EXPECT_EQ("", kept);
    content = server.readFile("/anna/big.bin");
  } else {
    ASSERT_FALSE(kept.empty());
    const std::string recovered = kept + "/anna/big.bin";
    ASSERT_TRUE(Poco::File(recovered).exists());
    content = PxTest::readWholeFile(recovered);
  }
  // What the kernel had handed over before the kill, and nothing else.
  EXPECT_GE(content.size(), written.size());
  EXPECT_EQ(written, content.substr(0, written.size()));
}

// A listing is trusted for a few seconds, but never to decide that a create
// may empty a name: another client may have put the file there since.
TEST_F(RealProgramsTest, CreateAfterTheListingNeverEmptiesAFileAnotherClientPut) {
  browse();
  server.putFile("/anna/late.txt", "their content");
  // A program that opens with O_CREAT (an append, a log writer) and writes nothing.
  EXPECT_EQ(0, sh("exec 3>>\"$1\"; exec 3>&-", {mine("/late.txt")}));
  ASSERT_TRUE(uploadsSettled());
  EXPECT_EQ("their content", server.readFile("/anna/late.txt"));
  EXPECT_EQ("their content", volumeFile("late.txt"));
}

}  // namespace
