// Real programs on the mounted volume: `sed -i`, an editor's save through a
// temporary renamed over the document, `mv -f` onto an existing file, a
// refused rename that changes nothing, an open file renamed while written,
// a deep path used right after mounting,
// `git clone` / `git status` / `git commit`, `rm` of an open file, Office
// lock files of two documents, and locks given back after close (not while
// the close's upload failed) and at unmount.
#include "MountedVolume.h"

#include "connector/Constants.h"
#include "support/TempEnv.h"

#include <Poco/File.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <set>

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class PosixProgramsTest : public MountedVolumeTest {
 protected:
  // The paths the server holds locks on.
  std::set<std::string> lockedPaths() {
    std::set<std::string> paths;
    for (const auto& lock : server.locks()) paths.insert(lock.at("path"));
    return paths;
  }
  bool locksBecome(const std::set<std::string>& expected) {
    return eventually([&] { return lockedPaths() == expected; });
  }
};

// In a forked child: closes what it inherited but the given descriptors
// (the FUSE device above all: a child stuck in a call of the volume must not
// keep the volume's connection alive).
void closeInherited(int keep1 = -1, int keep2 = -1) {
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep1 && fd != keep2) ::close(fd);
}

// A second program that holds a lock on a file of the volume until let go.
class LockHolder {
 public:
  enum Kind { Flock, Fcntl };
  LockHolder(const std::string& path, Kind kind) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      closeInherited(ready[1], release[0]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      const bool held = fd >= 0 && (kind == Flock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0 : ::fcntl(fd, F_SETLK, &range) == 0);
      const char answer = held ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
      char any;
      (void)::read(release[0], &any, 1);  // until the test lets go (or ends)
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    m_release = release[1];
    char answer = 'n';
    m_held = m_pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { letGo(); }
  bool held() const { return m_held; }
  // Ends the holder (its lock goes with it).
  void letGo() {
    if (m_release >= 0) ::close(m_release);
    m_release = -1;
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_held = false;
};

TEST_F(PosixProgramsTest, ToolsThatRenameOverTheFileReplaceIt) {
  server.putFile("/anna/notes.txt", "old line\n");
  server.putFile("/anna/a.txt", "A");
  server.putFile("/anna/b.txt", "B");
  browse();

  // sed writes a temporary of its own (a server name) and renames it over.
  std::string out;
  ASSERT_EQ(0, run({"/usr/bin/sed", "-i", "s/old/new/", mine("/notes.txt")}, &out)) << out;
  EXPECT_EQ("new line\n", serverFileBecomes("/anna/notes.txt", "new line\n"));

  // An editor's save: write a temporary beside it, rename it over.
  ASSERT_EQ(0, sh("printf 'saved' > \"$1\" && mv \"$1\" \"$2\"", {mine("/.notes.txt.swx"), mine("/notes.txt")}, &out))
      << out;
  EXPECT_EQ("saved", serverFileBecomes("/anna/notes.txt", "saved"));
  ASSERT_EQ(0, sh("printf 'again' > \"$1\" && mv \"$1\" \"$2\"", {mine("/notes.txt.new"), mine("/notes.txt")}, &out))
      << out;
  EXPECT_EQ("again", serverFileBecomes("/anna/notes.txt", "again"));

  ASSERT_EQ(0, run({"/bin/mv", "-f", mine("/a.txt"), mine("/b.txt")}, &out)) << out;
  EXPECT_EQ("A", server.readFile("/anna/b.txt"));
  EXPECT_FALSE(server.exists("/anna/a.txt"));

  // No temporary is left on the server, and the volume agrees.
  for (const char* name : {"a.txt", "notes.txt.new", ".notes.txt.swx"}) EXPECT_FALSE(server.exists(std::string("/anna/") + name)) << name;
  const auto names = ls(mine(""));
  EXPECT_FALSE(listed(names, "a.txt"));
  EXPECT_FALSE(listed(names, "notes.txt.new"));
  ASSERT_EQ(0, run({"/bin/cat", mine("/b.txt")}, &out));
  EXPECT_EQ("A", out);
  ASSERT_EQ(0, run({"/bin/cat", mine("/notes.txt")}, &out));
  EXPECT_EQ("again", out);
}

TEST_F(PosixProgramsTest, DeepPathWorksRightAfterMounting) {
  server.putFile("/anna/docs/deep/er/note.txt", "deep");
  // Nothing listed yet: scripts and recent-file lists open paths directly.
  std::string out;
  ASSERT_EQ(0, run({"/usr/bin/stat", "-c", "%s", mine("/docs/deep/er/note.txt")}, &out)) << out;
  EXPECT_EQ("4\n", out);
  ASSERT_EQ(0, run({"/bin/cat", mine("/docs/deep/er/note.txt")}, &out)) << out;
  EXPECT_EQ("deep", out);
  EXPECT_NE(0, run({"/usr/bin/stat", mine("/docs/deep/er/absent.txt")}, &out));
  EXPECT_NE(std::string::npos, out.find("No such file")) << out;
}

TEST_F(PosixProgramsTest, RefusedRenameChangesNothing) {
  server.addProfile("bob", "pw2");
  server.putFile("/anna/a.txt", "A");
  server.putFile("/anna/b.txt", "B");
  server.lockAs("bob", "/anna/b.txt");
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &out));  // a cache copy exists
  EXPECT_NE(0, run({"/bin/mv", "-f", mine("/a.txt"), mine("/b.txt")}, &out));
  EXPECT_EQ("A", server.readFile("/anna/a.txt"));
  EXPECT_EQ("B", server.readFile("/anna/b.txt"));
  ASSERT_EQ(0, run({"/bin/cat", mine("/a.txt")}, &out)) << out;
  EXPECT_EQ("A", out);
  EXPECT_TRUE(Poco::File(volume->cachePath("/My Files/a.txt")).exists());

  // A folder never replaces a file, nor a file a non-empty folder.
  server.makeFolder("/anna/dir");
  server.putFile("/anna/dir/x", "x");
  browse();
  EXPECT_NE(0, run({"/bin/mv", "-fT", mine("/a.txt"), mine("/dir")}, &out));
  EXPECT_EQ("x", server.readFile("/anna/dir/x"));
  EXPECT_EQ("A", server.readFile("/anna/a.txt"));
}

TEST_F(PosixProgramsTest, OpenFileRenamedWhileWrittenIsSentUnderItsNewName) {
  server.makeFolder("/anna/sub");
  server.putFile("/anna/kept.txt", "a");
  browse();
  std::string out;
  // Written through one descriptor before and after its rename (and its
  // folder's rename): the unsent writes travel with the path.
  ASSERT_EQ(0, sh("exec 3>\"$1\"; printf one >&3; mv \"$1\" \"$2\" && mv \"$3\" \"$4\" && printf two >&3 && exec 3>&-",
                  {mine("/sub/draft.txt"), mine("/sub/final.txt"), mine("/sub"), mine("/moved")}, &out))
      << out;
  EXPECT_EQ("onetwo", serverFileBecomes("/anna/moved/final.txt", "onetwo"));
  EXPECT_FALSE(server.exists("/anna/sub"));
  EXPECT_FALSE(server.exists("/anna/moved/draft.txt"));

  // A file the server has, renamed on the server while its writes are unsent.
  ASSERT_EQ(0, sh("exec 3>>\"$1\"; printf b >&3; mv \"$1\" \"$2\" && printf c >&3 && exec 3>&-",
                  {mine("/kept.txt"), mine("/renamed.txt")}, &out))
      << out;
  EXPECT_EQ("abc", serverFileBecomes("/anna/renamed.txt", "abc"));
  EXPECT_FALSE(server.exists("/anna/kept.txt"));
}

TEST_F(PosixProgramsTest, GitCloneStatusAndCommitWork) {
  PxTest::TempDir origin;
  std::string out;
  const std::string repo = origin.path() + "/origin";
  ASSERT_EQ(0, sh("git init -q \"$1\" && cd \"$1\" && mkdir src && printf 'hello\\n' > README && "
                  "printf 'int main(){}\\n' > src/main.c && git add . && "
                  "git -c user.name=T -c user.email=t@example.com commit -qm first",
                  {repo}, &out))
      << out;
  browse();
  const std::string clone = mine("/repo");
  ASSERT_EQ(0, run({"/usr/bin/git", "clone", "-q", repo, clone}, &out)) << out;
  ASSERT_EQ(0, run({"/usr/bin/git", "-C", clone, "status", "--porcelain"}, &out)) << out;
  EXPECT_EQ("", out);

  ASSERT_EQ(0, sh("cd \"$1\" && printf 'changed\\n' >> README && git add README && "
                  "git -c user.name=T -c user.email=t@example.com commit -qm second && git status --porcelain",
                  {clone}, &out))
      << out;
  EXPECT_EQ("", out);
  ASSERT_EQ(0, run({"/usr/bin/git", "-C", clone, "log", "--oneline"}, &out)) << out;
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;

  // The work tree reaches the server; the repository's own folder does not.
  EXPECT_EQ("hello\nchanged\n", serverFileBecomes("/anna/repo/README", "hello\nchanged\n"));
  EXPECT_EQ("int main(){}\n", serverFileBecomes("/anna/repo/src/main.c", "int main(){}\n"));
  EXPECT_FALSE(server.exists("/anna/repo/.git"));
  // Nor is the server ever asked to list it: a lookup below a local-only
  // folder answers from the cache alone.
  size_t gitListings = 0;
  for (const auto& request : server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND))
    if ((request.target + request.body).find(".git") != std::string::npos) ++gitListings;
  EXPECT_EQ(0u, gitListings);
}

TEST_F(PosixProgramsTest, RemovingAnOpenFileDeletesItOnTheServer) {
  server.putFile("/anna/open.txt", "held open");
  browse();
  std::string out;
  ASSERT_EQ(0, sh("exec 3<\"$1\"; rm \"$1\"; status=$?; ls -1A \"$2\"; exec 3<&-; exit $status",
                  {mine("/open.txt"), mine("")}, &out))
      << out;
  EXPECT_EQ(std::string::npos, out.find("open.txt")) << out;
  EXPECT_EQ(std::string::npos, out.find(".fuse_hidden")) << out;
  EXPECT_FALSE(server.exists("/anna/open.txt"));
  EXPECT_TRUE(eventually([&] { return !listed(ls(mine("")), "open.txt"); }));
}

TEST_F(PosixProgramsTest, AnOpenFileRemovedStaysUsableThroughItsDescriptor) {
  server.putFile("/anna/scratch.txt", "start");
  browse();
  const int fd = ::open(mine("/scratch.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(0, ::unlink(mine("/scratch.txt").c_str())) << std::strerror(errno);
  EXPECT_FALSE(server.exists("/anna/scratch.txt"));
  // Still readable and writable for whoever holds it, as POSIX promises.
  EXPECT_EQ(4, ::pwrite(fd, "more", 4, 5)) << std::strerror(errno);
  char buffer[16] = {};
  EXPECT_EQ(9, ::pread(fd, buffer, sizeof buffer, 0)) << std::strerror(errno);
  EXPECT_EQ("startmore", std::string(buffer, 9));
  EXPECT_EQ(0, ::close(fd));
  EXPECT_FALSE(listed(ls(mine("")), "scratch.txt"));
  // Closing it sends nothing back. The kernel hands the volume the file's
  // release after close() returned; an unmount ends only once every release
  // was handled, so whatever the release would send has been sent by then.
  volume->unmount();
  EXPECT_FALSE(server.exists("/anna/scratch.txt"));
  EXPECT_EQ(0u, count("/upload")) << "nothing was uploaded";
}

TEST_F(PosixProgramsTest, OfficeLockFilesLockTheirOwnDocument) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/doc.docx", "d");
  server.putFile("/anna/other.docx", "o");
  server.putFile("/anna/Report.docx", "r");
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/other.docx")}, &out));  // the last opened document
  ASSERT_TRUE(locksBecome({}));  // reading took and gave back an automatic lock

  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$doc.docx")}));
  EXPECT_TRUE(locksBecome({"/anna/doc.docx"}));
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$other.docx")}));
  EXPECT_TRUE(locksBecome({"/anna/doc.docx", "/anna/other.docx"}));
  // A shortened lock-file name stands for the document it shortens.
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$port.docx")}));
  EXPECT_TRUE(locksBecome({"/anna/doc.docx", "/anna/other.docx", "/anna/Report.docx"}));

  // The editor saves doc.docx (moves it aside, renames its temporary over
  // it): the lock its lock file holds stays.
  ASSERT_EQ(0, sh("mv \"$1\" \"$2\" && printf saved > \"$3\" && mv \"$3\" \"$1\" && rm \"$2\"",
                  {mine("/doc.docx"), mine("/~WRL0001.tmp"), mine("/~WRD0000.tmp")}, &out))
      << out;
  EXPECT_EQ("saved", server.readFile("/anna/doc.docx"));
  EXPECT_TRUE(locksBecome({"/anna/doc.docx", "/anna/other.docx", "/anna/Report.docx"}));

  ASSERT_EQ(0, run({"/bin/rm", mine("/~$doc.docx")}));
  EXPECT_TRUE(locksBecome({"/anna/other.docx", "/anna/Report.docx"}));
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$port.docx")}));
  EXPECT_TRUE(locksBecome({"/anna/other.docx"}));
  ASSERT_EQ(0, run({"/bin/rm", mine("/~$other.docx")}));
  EXPECT_TRUE(locksBecome({}));
  // A lock file for a document the server does not have locks nothing.
  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$new.docx")}));
  EXPECT_TRUE(lockedPaths().empty());
}

TEST_F(PosixProgramsTest, LocksAreGivenBackAfterCloseAndAtUnmount) {
  volume->engine().setLockOnEdit(true);
  server.putFile("/anna/edit.txt", "v1");
  server.putFile("/anna/doc.docx", "d");
  browse();
  std::string out;
  // Written while open: locked during the edit, given back once the last
  // close sent the content.
  ASSERT_EQ(0, sh("exec 3>>\"$1\"; printf ' v2' >&3; sleep 0.2; exec 3>&-", {mine("/edit.txt")}, &out)) << out;
  EXPECT_EQ("v1 v2", serverFileBecomes("/anna/edit.txt", "v1 v2"));
  EXPECT_TRUE(locksBecome({}));

  // A close whose upload failed keeps the lock: the server has not got the
  // change, so nobody else may edit the file yet. The next release that
  // sends it gives the lock back.
  server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
  ASSERT_EQ(0, sh("printf ' v3' >> \"$1\"", {mine("/edit.txt")}, &out)) << out;
  ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/edit.txt failed"); }));
  ASSERT_TRUE(volume->volume().releases().drain(PxTest::hangBound(std::chrono::seconds(30))));
  EXPECT_EQ(std::set<std::string>{"/anna/edit.txt"}, lockedPaths());
  server.clearFaults();
  ASSERT_EQ(0, run({"/bin/cat", mine("/edit.txt")}, &out));
  EXPECT_EQ("v1 v2 v3", serverFileBecomes("/anna/edit.txt", "v1 v2 v3"));
  EXPECT_TRUE(locksBecome({}));

  ASSERT_EQ(0, run({"/usr/bin/touch", mine("/~$doc.docx")}));
  EXPECT_TRUE(locksBecome({"/anna/doc.docx"}));
  // Unmount and exit give back every lock still held.
  volume->engine().releaseAllLocks();
  EXPECT_TRUE(lockedPaths().empty());
}

TEST_F(PosixProgramsTest, LocksHeldByOneProgramRefuseAnother) {
  server.putFile("/anna/shared.db", "db");
  browse();
  const std::string file = mine("/shared.db");
  std::string out;
  {
    LockHolder holder(file, LockHolder::Flock);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(1, run({"/usr/bin/flock", "-n", "-x", file, "/bin/true"}, &out)) << out;
    holder.letGo();
    EXPECT_EQ(0, run({"/usr/bin/flock", "-n", "-x", file, "/bin/true"}, &out)) << out;
  }
  {
    LockHolder holder(file, LockHolder::Fcntl);
    ASSERT_TRUE(holder.held());
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    EXPECT_NE(0, ::fcntl(fd, F_SETLK, &range));
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
    EXPECT_EQ(0, ::fcntl(fd, F_GETLK, &range));
    EXPECT_EQ(F_WRLCK, range.l_type);  // the holder's lock is seen
    holder.letGo();
    range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    EXPECT_EQ(0, ::fcntl(fd, F_SETLK, &range)) << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_EQ("db", server.readFile("/anna/shared.db"));
}

// The kernel keeps a name it looked up; after the server removed the file,
// a rename of that name onto itself reaches the volume as a rename of two
// different entries of one name. It answers at once, and the folder stays
// usable.
TEST_F(PosixProgramsTest, RenameOntoItselfOfANameTheServerRemovedAnswersAtOnce) {
  server.putFile("/anna/gone.txt", "x");
  server.putFile("/anna/gone2.txt", "y");
  browse();
  struct stat st;
  ASSERT_EQ(0, ::stat(mine("/gone.txt").c_str(), &st));
  ASSERT_EQ(0, ::stat(mine("/gone2.txt").c_str(), &st));
  Poco::File(server.localPath("/anna/gone.txt")).remove();
  Poco::File(server.localPath("/anna/gone2.txt")).remove();
  volume->volume().expireListings();
  ls(mine(""));  // the volume knows; the kernel still holds both names

  struct Case {
    std::string from, to;
  };
  for (const Case& c : {Case{"/gone.txt", "/gone.txt"}, Case{"/gone2.txt", "/elsewhere.txt"}}) {
    const std::string from = mine(c.from), to = mine(c.to);
    const pid_t child = ::fork();
    if (child == 0) {
      closeInherited();
      ::_exit(::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      // A hang: Ctrl-C must end it.
      ::kill(child, SIGINT);
      EXPECT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) << c.from;
    }
    ASSERT_TRUE(ended) << c.from << " -> " << c.to;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == ENOENT) << c.from << ": " << WEXITSTATUS(status);
  }
  const auto names = ls(mine(""));
  EXPECT_FALSE(listed(names, "gone.txt"));
  EXPECT_FALSE(listed(names, "elsewhere.txt"));
  std::string out;
  EXPECT_NE(0, run({"/bin/cat", mine("/gone.txt")}, &out));
  EXPECT_FALSE(server.exists("/anna/gone.txt"));
  EXPECT_FALSE(server.exists("/anna/elsewhere.txt"));
}

// A file and a folder show one mode whether made here, listed from the
// server or seen again after a restart (programs that compare modes, such
// as archivers and version control, see no change nobody made).
TEST_F(PosixProgramsTest, OneModeForFilesAndFoldersFreshListedAndAfterARestart) {
  server.putFile("/anna/listed.txt", "l");
  server.makeFolder("/anna/listed");
  browse();
  std::string out;
  ASSERT_EQ(0, sh("printf fresh > \"$1\" && mkdir \"$2\" && cat \"$3\" > /dev/null",
                  {mine("/fresh.txt"), mine("/fresh"), mine("/listed.txt")}, &out))
      << out;
  const auto modes = [&] {
    std::map<std::string, mode_t> seen;
    for (const char* name : {"fresh.txt", "listed.txt", "fresh", "listed"}) {
      struct stat st {};
      EXPECT_EQ(0, ::stat(mine(std::string("/") + name).c_str(), &st)) << name;
      seen[name] = st.st_mode;
    }
    return seen;
  };
  const std::map<std::string, mode_t> expected{{"fresh.txt", S_IFREG | 0755},
                                               {"listed.txt", S_IFREG | 0755},
                                               {"fresh", S_IFDIR | 0755},
                                               {"listed", S_IFDIR | 0755}};
  EXPECT_EQ(expected, modes());
  EXPECT_EQ("fresh", serverFileBecomes("/anna/fresh.txt", "fresh"));
  volume->restart();
  ASSERT_TRUE(volume->ok());
  browse();
  EXPECT_EQ(expected, modes());
}

}  // namespace
