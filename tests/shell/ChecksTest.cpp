// Start-up checks: the release's major version, the operating-system,
// FUSE-library and FUSE-version checks with their boxes and answers, and the
// single-instance lock between two processes.
#include "ShellEnv.h"
#include "support/Eventually.h"

#include "client/settings/Database.h"
#include "client/settings/Paths.h"
#include "client/settings/Settings.h"

#include "client/shell/App.h"
#include "client/shell/Checks.h"
#include "platform/Desktop.h"
#include "platform/FuseMount.h"
#include "platform/SingleInstance.h"
#include "platform/SystemInfo.h"
#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <wx/defs.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

// A child process that takes the instance lock and holds it until release():
// another copy of the client running beside the test. With `tmpdir` the child
// sets TMPDIR first and only then asks `lockPath` where the lock lies, as a
// copy started with another temp folder would.
class LockHolder {
 public:
  LockHolder(const std::function<std::string()>& lockPath, const std::string& tmpdir = std::string()) {
    if (::pipe(m_ready) != 0 || ::pipe(m_release) != 0) return;
    m_child = ::fork();
    if (m_child == 0) {
      if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
      std::string error;
      char c = Platform::acquireInstanceLock(lockPath(), error) == Platform::InstanceLock::Acquired ? 'y' : 'n';
      (void)!::write(m_ready[1], &c, 1);
      (void)!::read(m_release[0], &c, 1);
      ::_exit(0);  // the lock dies with the process
    }
    char c = 0;
    m_holds = m_child > 0 && ::read(m_ready[0], &c, 1) == 1 && c == 'y';
  }
  ~LockHolder() {
    release();
    for (int fd : {m_ready[0], m_ready[1], m_release[0], m_release[1]})
      if (fd >= 0) ::close(fd);
  }
  bool holds() const { return m_holds; }
  // Lets the child end; true once it has.
  bool release() {
    if (m_child <= 0) return false;
    (void)!::write(m_release[1], "x", 1);
    int status = 0;
    const bool ended = ::waitpid(m_child, &status, 0) == m_child;
    m_child = -1;
    return ended;
  }

 private:
  int m_ready[2] = {-1, -1};
  int m_release[2] = {-1, -1};
  pid_t m_child = -1;
  bool m_holds = false;
};

const std::string HELP_BOX_CAPTION = "libfuse Version Not Supported";

TEST(ChecksTest, MajorVersionOfReleaseTexts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"16.7.0", 16}, {"15.0.0", 15}, {"6.1.0-18-amd64", 6}, {"16", 0}, {"", 0},
      {"x.1", 0},     {".5", 0},      {"16a.1", 0},          {"14.", 14}, {"99999999.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Platform::osMajorVersion(c.first)) << c.first;
}

TEST(ChecksTest, TheRunningSystemPassesEveryCheck) {
  ShellTest::Recorders rec;
  const int major = Platform::osMajorVersion(Platform::osRelease());
  EXPECT_TRUE(Quovan::Checks::osVersion(major, Platform::minimumOsMajorVersion()));
#ifdef __linux__
  // The start-up log names the system it runs on.
  EXPECT_EQ("Linux", Platform::osName());
#endif
  EXPECT_TRUE(Platform::fuseLibraryPresent());
  EXPECT_FALSE(Platform::installedFuseVersion().empty());
  EXPECT_EQ(Platform::requiredFuseVersion(), Platform::installedFuseVersion());
  EXPECT_TRUE(Quovan::Checks::fuseLibrary(Platform::fuseLibraryPresent()));
  EXPECT_TRUE(Quovan::Checks::fuseVersion(Platform::installedFuseVersion(), Platform::requiredFuseVersion()));
  EXPECT_TRUE(rec.boxes.empty());
}

TEST(ChecksTest, CheckTable) {
  enum Kind { Os, Library, Version };
  struct Case {
    const char* name;
    Kind kind;
    int major;            // Os
    bool present;         // Library
    std::string installed, required;  // Version
    std::vector<int> answers;
    bool goesOn;
    std::string caption;  // "" = no box
    bool opensHelp;
  };
  const std::vector<Case> cases = {
      {"os 14 of 15", Os, 14, false, "", "", {}, false, "OS Version Not Supported", false},
      {"os 15 of 15", Os, 15, false, "", "", {}, true, "", false},
      {"os unknown", Os, 0, false, "", "", {}, true, "", false},
      {"os 1", Os, 1, false, "", "", {}, false, "OS Version Not Supported", false},
      {"library present", Library, 0, true, "", "", {}, true, "", false},
      {"library missing, yes", Library, 0, false, "", "", {wxYES}, false, "Notice", true},
      {"library missing, no", Library, 0, false, "", "", {wxNO}, false, "Notice", false},
      {"version equal", Version, 0, false, "2.9.9", "2.9.9", {}, true, "", false},
      {"version unknown", Version, 0, false, "", "2.9.9", {}, true, "", false},
      {"version newer, yes", Version, 0, false, "2.9.10", "2.9.9", {wxYES}, false, HELP_BOX_CAPTION, true},
      {"version older, no", Version, 0, false, "2.9.7", "2.9.9", {wxNO}, true, HELP_BOX_CAPTION, false},
      {"version closed", Version, 0, false, "2.9.7", "2.9.9", {wxCANCEL}, true, HELP_BOX_CAPTION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellTest::Recorders rec;
    rec.answers = c.answers;
    bool goesOn = false;
    switch (c.kind) {
      case Os: goesOn = Quovan::Checks::osVersion(c.major, 15); break;
      case Library: goesOn = Quovan::Checks::fuseLibrary(c.present); break;
      case Version: goesOn = Quovan::Checks::fuseVersion(c.installed, c.required); break;
    }
    EXPECT_EQ(c.goesOn, goesOn);
    if (c.caption.empty()) {
      EXPECT_TRUE(rec.boxes.empty());
    } else {
      ASSERT_EQ(1u, rec.boxes.size());
      EXPECT_EQ(c.caption, rec.boxes[0].caption);
      if (c.kind == Version) {
        EXPECT_NE(std::string::npos, rec.boxes[0].message.find(c.required));
      }
      if (c.kind == Os) {
        // This system's own name and the versions, no other system's.
        EXPECT_EQ("This program needs " + Platform::osName() + " version 15 or later; this computer runs version " +
                      std::to_string(c.major),
                  rec.boxes[0].message);
      }
      EXPECT_EQ(c.kind == Os ? (wxOK | wxICON_ERROR) : (wxYES_NO | wxICON_QUESTION), rec.boxes[0].style);
    }
    EXPECT_EQ(c.opensHelp ? 1u : 0u, rec.opened.size());
    if (c.opensHelp) {
      EXPECT_EQ(Quovan::FUSE_INSTALL_HELP_URL, rec.opened[0]);
    }
  }
}

// A second process asking for the lock is refused with the duplicate box;
// once the holder has ended (however), the lock is free again.
TEST(ChecksTest, ASecondProcessIsRefusedWhileTheFirstRuns) {
  PxTest::TempDir dir;
  const std::string lock = dir.file("pxfs.pid");
  LockHolder first([&] { return lock; });
  ASSERT_TRUE(first.holds());
  {
    ShellTest::Recorders rec;
    EXPECT_FALSE(Quovan::Checks::singleInstance(lock));
    ASSERT_EQ(1u, rec.boxes.size());
    EXPECT_EQ("Duplicate Instance running", rec.boxes[0].caption);
    EXPECT_EQ("Another instance of the drive is already running! Exit that first before launching",
              rec.boxes[0].message);
  }
  ASSERT_TRUE(first.release());
  ShellTest::Recorders rec;
  EXPECT_TRUE(Quovan::Checks::singleInstance(lock));
  EXPECT_TRUE(rec.boxes.empty());
  // We hold it now: another descriptor cannot take it.
  int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, ::flock(fd, LOCK_EX | LOCK_NB));
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(0, ::stat(lock.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// The duplicate box comes before start-up has loaded the translations: the
// check lets start-up load them first, so the box is in the user's language.
TEST(ChecksTest, TheDuplicateBoxIsToldInTheChosenLanguage) {
  PxTest::TempDir dir;
  const std::string lock = dir.file("pxfs.pid");
  LockHolder first([&] { return lock; });
  ASSERT_TRUE(first.holds());
  ShellTest::Recorders rec;
  bool loadedBeforeTheBox = false;
  EXPECT_FALSE(Quovan::Checks::singleInstance(lock, [&] {
    loadedBeforeTheBox = rec.boxes.empty();
    if (gs_pomanager.getTranslationLanguageList().empty())
      gs_pomanager.addMasterPoVfs(std::string(PX_BINARY_DIR) + "/client/translationsdc.zip", "core");
    gs_pomanager.setLanguage("german");
  }));
  gs_pomanager.setLanguage("english");
  EXPECT_TRUE(loadedBeforeTheBox);
  ASSERT_EQ(1u, rec.boxes.size());
  EXPECT_EQ("Programm läuft bereits", rec.boxes[0].caption);
  EXPECT_EQ("Das Laufwerk läuft bereits! Beenden Sie es zuerst, bevor Sie es erneut starten", rec.boxes[0].message);
  ASSERT_TRUE(first.release());
}

// The lock folder is shared with every user: a link planted at the lock
// file's name is not followed (start-up stops with the reason), and the
// lock descriptor is not inherited by programs the client starts.
TEST(ChecksTest, LockFileIsNeitherFollowedNorInherited) {
  PxTest::TempDir dir;
  const std::string target = dir.file("victim");
  const std::string lock = dir.file("pxfs.pid");
  ASSERT_EQ(0, ::symlink(target.c_str(), lock.c_str()));
  std::string error;
  EXPECT_EQ(Platform::InstanceLock::Unavailable, Platform::acquireInstanceLock(lock, error));
  EXPECT_FALSE(error.empty());
  struct stat st {};
  EXPECT_NE(0, ::lstat(target.c_str(), &st)) << "the link's target must not be created";
  // Without the lock the start stops, and says what happened: the lock
  // cannot be made (which file, the system's words in brackets), in the
  // chosen language; no other copy is said to run.
  const struct {
    const char* language;
    std::string caption;
    std::string message;
    const char* untrue;
  } rows[] = {
      {"english", "The Program Cannot Start",
       "The program cannot start: the lock file " + lock + ", which makes sure that no other copy of it runs, cannot be "
       "made (" + error + ").",
       "running"},
      {"german", "Das Programm kann nicht starten",
       "Das Programm kann nicht starten: Die Sperrdatei " + lock + ", die sicherstellt, dass keine andere Kopie von ihm "
       "läuft, kann nicht angelegt werden (Zu viele Ebenen symbolischer Links (" + error + ")).",
       "bereits"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    ShellTest::Recorders rec;
    EXPECT_FALSE(Quovan::Checks::singleInstance(lock, [&] {
      if (gs_pomanager.getTranslationLanguageList().empty())
        gs_pomanager.addMasterPoVfs(std::string(PX_BINARY_DIR) + "/client/translationsdc.zip", "core");
      gs_pomanager.setLanguage(row.language);
    }));
    gs_pomanager.setLanguage("english");
    ASSERT_EQ(1u, rec.boxes.size());
    EXPECT_EQ(row.caption, rec.boxes[0].caption);
    EXPECT_EQ(row.message, rec.boxes[0].message);
    EXPECT_EQ(std::string::npos, rec.boxes[0].caption.find(row.untrue));
  }
  EXPECT_NE(0, ::lstat(target.c_str(), &st));

  const std::string real = dir.file("real.pid");
  ASSERT_EQ(Platform::InstanceLock::Acquired, Platform::acquireInstanceLock(real, error));
  // A started program holds no descriptor of the lock file.
  const std::string cmd = "ls -l /proc/self/fd/ | grep -c 'real.pid'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  char buf[32] = {};
  ASSERT_NE(nullptr, ::fgets(buf, sizeof buf, p));
  ::pclose(p);
  EXPECT_EQ(std::string("0\n"), buf);
}

// Two copies of one user with different temp folders: the second is refused
// (it would otherwise wipe the cache of the mounted first one).
TEST(ChecksTest, ASecondCopyWithAnotherTempFolderIsRefused) {
  PxTest::TempEnv env;
  LockHolder first([] { return Quovan::Checks::instanceLockPath(); }, env.root() + "/home");
  ASSERT_TRUE(first.holds());
  env.set("TMPDIR", env.root() + "/data");
  {
    ShellTest::Recorders rec;
    EXPECT_FALSE(Quovan::Checks::singleInstance(Quovan::Checks::instanceLockPath()));
    ASSERT_EQ(1u, rec.boxes.size());
    EXPECT_EQ("Duplicate Instance running", rec.boxes[0].caption);
  }
  EXPECT_TRUE(first.release());
}

// One lock per user and data folder whatever the environment says: the
// data folder's (made when missing), with or without a session runtime
// folder, with another one, or with another TMPDIR.
TEST(ChecksTest, LockPathIsPerUserWhateverTheEnvironment) {
  PxTest::TempEnv env;
  const std::string data = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix") + "data";
  const std::string otherRun = env.root() + "/other-run";
  ASSERT_EQ(0, ::mkdir(otherRun.c_str(), 0700));
  const std::optional<std::string> runs[] = {env.root() + "/run", env.root() + "/run/", otherRun, std::nullopt,
                                             std::string("relative"), std::string()};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.value_or("(unset)"));
    env.set("XDG_RUNTIME_DIR", run);
    env.set("TMPDIR", std::string("/some/where"));
    EXPECT_EQ(data + "/pxfs.pid", Quovan::Checks::instanceLockPath());
  }
  EXPECT_TRUE(Poco::File(data).isDirectory());
}

// A link in place of the data folder (the settings, the log, the lock) is
// refused, never followed, and the reason is given where the start reports
// it; what the link leads to keeps its mode and gets no file.
TEST(ChecksTest, ALinkInPlaceOfTheDataFolderIsRefused) {
  PxTest::TempEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);  // the lock would go to the data folder
  const std::string product = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix");
  const std::string data = product + "data";
  const std::string theirs = env.root() + "/theirs";
  ASSERT_EQ(0, ::mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(theirs.c_str(), 0755));
  Poco::File(product).createDirectories();
  ASSERT_EQ(0, ::symlink(theirs.c_str(), data.c_str()));

  EXPECT_EQ("", Quovan::Checks::instanceLockPath());
  try {
    Quovan::Util::getDBPath();
    ADD_FAILURE() << "the settings were opened through the link";
  } catch (const Poco::Exception& e) {
    EXPECT_NE(std::string::npos, e.displayText().find("symbolic link stands in place of the folder " + data))
        << e.displayText();
  }
  const std::string logProblem = Quovan::Util::setupLogging({}, "Wendrix");
  EXPECT_NE(std::string::npos, logProblem.find("symbolic link")) << logProblem;

  struct stat st {};
  ASSERT_EQ(0, ::stat(theirs.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777u);
  std::vector<std::string> inside;
  Poco::File(theirs).list(inside);
  EXPECT_TRUE(inside.empty());
}

}  // namespace

namespace {

TEST(ChecksTest, FusePropertyListReader) {
  PxTest::TempDir dir;
  const std::string good = dir.file("Info.plist");
  std::ofstream(good) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n"
                         "<plist version=\"1.0\"><dict>\n"
                         "<key>CFBundleIdentifier</key><string>fuse.bundle</string>\n"
                         "<key>CFBundleVersion</key><string>3.7.1</string>\n"
                         "</dict></plist>\n";
  auto map = Quovan::Util::getOSXFusePlist(good);
  EXPECT_EQ("3.7.1", map["CFBundleVersion"]);
  EXPECT_EQ("fuse.bundle", map["CFBundleIdentifier"]);

  EXPECT_TRUE(Quovan::Util::getOSXFusePlist(dir.file("missing.plist")).empty());

  // Cut in the middle: what was read before the damage is kept, nothing throws.
  const std::string cut = dir.file("cut.plist");
  std::ofstream(cut) << "<plist><dict><key>CFBundleVersion</key><string>3.5.4</string><key>X</key><str";
  map = Quovan::Util::getOSXFusePlist(cut);
  EXPECT_EQ("3.5.4", map["CFBundleVersion"]);

  // Here the version comes from the library: no property list is consulted.
  EXPECT_TRUE(Platform::fusePropertyListPath().empty());
  EXPECT_EQ(Platform::installedFuseVersion(), Quovan::Checks::installedFuseVersion());
}

TEST(ChecksTest, OpeningReportsAMissingOrFailingOpener) {
  PxTest::TempEnv env;
  const std::string bin = env.root() + "/bin";
  ASSERT_EQ(0, ::mkdir(bin.c_str(), 0700));
  env.set("PATH", bin);
  std::string error;
  EXPECT_FALSE(Platform::openWithDesktop("/tmp", error));
  EXPECT_NE(std::string::npos, error.find("xdg-utils")) << error;

  // An opener that finds nothing to open the target with.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 4\n";
  ASSERT_EQ(0, ::chmod((bin + "/xdg-open").c_str(), 0700));
  std::promise<std::string> failed;
  auto reason = failed.get_future();
  error.clear();
  EXPECT_TRUE(Platform::openWithDesktop("/tmp", error, [&failed](const std::string& why) { failed.set_value(why); }));
  ASSERT_EQ(std::future_status::ready, reason.wait_for(PxTest::hangBound(PxTest::HANG_BOUND)));
  EXPECT_NE(std::string::npos, reason.get().find("status 4"));

  EXPECT_FALSE(Platform::openWithDesktop("--help", error));
}

TEST(ChecksTest, OnlyWebPagesGoToTheBrowser) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://files.example.com/x", true}, {"http://h:8080", true},  {"https://", false},
      {"file:///etc/passwd", false},          {"javascript:alert(1)", false}, {"ftp://h/x", false},
      {"", false},                            {"-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, ::isWebAddress(c.first)) << c.first;
  ShellTest::Recorders rec;
  ::pxOpenWebAddress("file:///etc/passwd");
  EXPECT_TRUE(rec.opened.empty());
}

// An unreadable settings database stops start-up with a box that names the
// file; the file is kept as it was. A missing or sound one passes silently.
TEST(ChecksTest, UnreadableSettingsDatabaseIsNamedAndKept) {
  PxTest::TempDir dir;
  ShellTest::Recorders rec;
  EXPECT_TRUE(Quovan::Checks::settingsDatabase(dir.file("missing")));
  const std::string sound = dir.file("sound");
  {
    Quovan::FsDB db;
    ASSERT_TRUE(db.openDB(sound, ""));
  }
  EXPECT_TRUE(Quovan::Checks::settingsDatabase(sound));
  EXPECT_TRUE(rec.boxes.empty());

  const std::string broken = dir.file("pxwd");
  const std::string junk(4096, 'x');
  std::ofstream(broken) << junk;
  EXPECT_FALSE(Quovan::Checks::settingsDatabase(broken));
  ASSERT_EQ(1u, rec.boxes.size());
  EXPECT_EQ("Settings Not Readable", rec.boxes[0].caption);
  EXPECT_NE(std::string::npos, rec.boxes[0].message.find(broken)) << rec.boxes[0].message;
  std::ifstream in(broken);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(junk, kept);
}

}  // namespace

namespace {

// The mount point's check before a mount: each problem is said with the
// folder's name and a cause, a missing folder is created private to the user,
// and nothing is created when only the reason is asked for.
TEST(ChecksTest, MountPointIsPreparedOrItsProblemSaid) {
  PxTest::TempDir dir;
  const std::string root = dir.path();
  const std::string full = root + "/full";
  ::mkdir(full.c_str(), 0700);
  std::ofstream(full + "/file.txt") << "x";
  std::ofstream(root + "/plain") << "x";
  using Kind = Platform::MountPointProblem::Kind;
  struct Case {
    std::string path;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {root + "/a/b/new", Kind::None},
      {root + "/a/b/new", Kind::None},  // exists now, still empty
      {full, Kind::NotEmpty},
      {root + "/plain", Kind::NotAFolder},
      {root + "/plain/below", Kind::CannotCreate},
      {"relative/mnt", Kind::NotFullPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Platform::MountPointProblem problem = Platform::prepareMountPoint(c.path);
    EXPECT_EQ(c.kind, problem.kind);
    if (problem) {
      EXPECT_EQ(c.path, problem.folder);
    }
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat((root + "/a/b/new").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  // Only asked why: nothing is created.
  EXPECT_EQ(Kind::Missing, Platform::prepareMountPoint(root + "/absent", false).kind);
  EXPECT_NE(0, ::access((root + "/absent").c_str(), F_OK));
  EXPECT_FALSE(Platform::isFuseMountedAt(root));

  // Without the mount tool FUSE is not available, and the reason says so.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", root.c_str(), 1);
  const Platform::MountPointProblem said = Platform::prepareMountPoint(root + "/a/b/new");
  ::setenv("PATH", path.c_str(), 1);
  if (::access("/dev/fuse", R_OK | W_OK) == 0) {
    EXPECT_EQ(Kind::NoFuseTool, said.kind);
  }
}

}  // namespace
