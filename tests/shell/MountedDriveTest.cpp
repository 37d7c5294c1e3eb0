// The shell with the volume mounted in this process (real FUSE, the test
// server over loopback): the folder opened after a sign-in is the mount point
// of that sign-in, not the one of start-up, and every file and folder the
// client writes for the volume (cache copies, new files, the journal, the
// recovery folder) is the user's alone.
#include "RunningProgram.h"
#include "ShellEnv.h"
#include "support/RunTool.h"

#include "client/engine/Engine.h"
#include "client/model/CachePath.h"
#include "client/shell/App.h"
#include "client/volume/MountThread.h"
#include "client/volume/Volume.h"
#include "connector/Constants.h"
#include "platform/Paths.h"
#include "support/HeldFile.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Process.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ShellTest::mounted;
using ShellTest::waitFor;

// Calls `visit` for every entry below `root`, links not followed. An entry
// gone between the folder's reading and its stat (the volume's threads may
// still be at work) is passed over.
void walk(const std::string& root, const std::function<void(const std::string&, const struct stat&)>& visit) {
  static const std::function<void(const std::string&, const struct stat&)>* current = nullptr;
  current = &visit;
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int kind, struct FTW*) {
        if (kind != FTW_NS) (*current)(path, *st);
        return 0;
      },
      16, FTW_PHYS);
  current = nullptr;
}

// Every entry below `root` whose permission bits differ from 0600 (files)
// or 0700 (folders), with its mode.
std::vector<std::string> notPrivate(const std::string& root) {
  std::vector<std::string> out;
  walk(root, [&](const std::string& path, const struct stat& st) {
    const mode_t bits = st.st_mode & 07777;
    const bool ok = S_ISDIR(st.st_mode) ? bits == 0700 : S_ISREG(st.st_mode) && bits == 0600;
    if (!ok) out.push_back(path + " " + std::to_string(bits));
  });
  return out;
}

std::vector<std::string> regularFiles(const std::string& root) {
  std::vector<std::string> out;
  walk(root, [&](const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) out.push_back(path);
  });
  return out;
}

// The client's log and the mount thread's, in the order their lines were
// written, while in scope.
class BothLogs {
 public:
  BothLogs() : m_sink(new Sink) {
    for (const char* name : {"pxwendrix", "quovancbfs"}) {
      Poco::Logger& logger = Poco::Logger::get(name);
      m_old.push_back({&logger, logger.getChannel(), logger.getLevel()});
      logger.setChannel(m_sink);
      logger.setLevel(Poco::Message::PRIO_TRACE);
    }
  }
  ~BothLogs() {
    for (const Old& old : m_old) {
      old.logger->setChannel(old.channel);
      old.logger->setLevel(old.level);
    }
  }
  BothLogs(const BothLogs&) = delete;
  BothLogs& operator=(const BothLogs&) = delete;
  std::string all() const {
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    return m_sink->text;
  }

 private:
  struct Sink : Poco::Channel {
    void log(const Poco::Message& message) override {
      std::lock_guard<std::mutex> lock(mutex);
      text += message.getText() + "\n";
    }
    mutable std::mutex mutex;
    std::string text;
  };
  struct Old {
    Poco::Logger* logger;
    Poco::Channel::Ptr channel;
    int level;
  };
  Poco::AutoPtr<Sink> m_sink;
  std::vector<Old> m_old;
};

class MountedDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
    m_work = m_env.enterFolder("work");
    ShellTest::writeRecords(m_work + "/config.xml", {{}});  // mount point of start-up: ~/cloudmount/
    m_server.addProfile("anna", "pw");
    m_server.putFile("/anna/a.txt", "v1");
    m_engine = std::make_unique<Pexoria>();
    PxVolume::Volume::attach(*m_engine);
    Pexoria::publishInstance(m_engine.get());  // the volume's entry points find it there
    m_app.m_engine = m_engine.get();
    m_app.loadCustomData();
  }
  void TearDown() override {
    if (!m_engine) return;
    m_app.unMount();
    if (!m_mountPoint.empty() && mounted(m_mountPoint))
      PxTest::runTool({"fusermount", "-u", "-z", m_mountPoint});
    m_app.m_engine = nullptr;
    Pexoria::publishInstance(nullptr);
  }
  // Stores the sign-in the sign-in window leaves, with its own mount point.
  void storeSignIn(const std::string& mountPoint, const std::string& password = "pw") {
    Poco::File(mountPoint).createDirectories();
    auto record = std::make_shared<Quovan::Record>();
    (*record)[Quovan::URL_KEY] = m_server.url();
    (*record)[Quovan::PROFILE_KEY] = "anna";
    (*record)[Quovan::PASSWORD_KEY] = password;
    (*record)[Quovan::LOGINMODE_KEY] = "0";
    (*record)[Quovan::MOUNTPOINT_KEY] = mountPoint;
    Quovan::RecordList list{record};
    ASSERT_TRUE(m_engine->setServerSettings(list));
    m_mountPoint = mountPoint;
  }

  PxTest::TempEnv m_env;
  std::string m_work;
  PxTest::TestServer m_server;
  std::unique_ptr<Pexoria> m_engine;
  Quovan::MyApp m_app;
  ShellTest::Recorders m_rec;
  std::string m_mountPoint;
};

TEST_F(MountedDriveTest, OpenDriveOpensTheMountPointOfTheSignIn) {
  const std::string startUp = m_engine->getMountPoint();
  const std::string elsewhere = m_env.root() + "/elsewhere";
  ASSERT_NE(startUp, elsewhere);
  storeSignIn(elsewhere);

  ASSERT_TRUE(m_app.setupDrive());
  ASSERT_TRUE(waitFor([&] { return mounted(elsewhere); }));
  // The open after the sign-in ("Open Finder Window on Startup" is on by
  // default), then the menu's "Open Drive".
  EXPECT_EQ(std::vector<std::string>{elsewhere}, m_rec.opened);
  m_app.openDrive();
  EXPECT_EQ(elsewhere, m_rec.opened.back());

  // Nothing mounted: no folder (an empty local one would invite saving
  // files where the next mount refuses them); the sign-in window is asked
  // for instead.
  m_app.unMount();
  ASSERT_TRUE(waitFor([&] { return !mounted(elsewhere); }));
  const size_t openedBefore = m_rec.opened.size();
  m_app.openDrive();
  EXPECT_EQ(openedBefore, m_rec.opened.size());
}

// A refused sign-in's box: the product alone as its title (a title bar
// cut "Wendrix(http://...)" short), the server's words and its address.
TEST_F(MountedDriveTest, RefusedSignInBoxKeepsItsTitleShort) {
  storeSignIn(m_env.root() + "/mnt", "wrong password");
  EXPECT_FALSE(m_app.setupDrive());
  ASSERT_EQ(1u, m_rec.boxes.size());
  EXPECT_EQ("Wendrix", m_rec.boxes[0].caption);
  const std::string& message = m_rec.boxes[0].message;
  const std::string tail = "\n\n" + m_server.url();
  ASSERT_GT(message.size(), tail.size());
  EXPECT_EQ(tail, message.substr(message.size() - tail.size())) << message;
  EXPECT_TRUE(m_rec.opened.empty());
}

// A mount point written through links (a home folder reached through a
// symbolic link, a "/./" in the path) is the folder the system's table of
// mounts names by its resolved path: the come-up check finds the mount, the
// drive stays mounted and serves files, a sign-in again leaves it mounted,
// and the unmount takes it off.
TEST_F(MountedDriveTest, AMountPointWrittenThroughLinksMountsAndStays) {
  const std::string real = m_env.root() + "/real-home";
  Poco::File(real).createDirectories();
  ASSERT_EQ(0, ::symlink(real.c_str(), (m_env.root() + "/home-link").c_str()));
  Poco::File(real + "/linked-mnt").createDirectories();
  ASSERT_EQ(0, ::symlink((real + "/linked-mnt").c_str(), (m_env.root() + "/mnt-link").c_str()));
  struct Case {
    std::string name, written, resolved;
  };
  const std::vector<Case> cases = {
      {"symbolic link", m_env.root() + "/home-link/mnt", real + "/mnt"},
      {"dot in the path", m_env.root() + "/./real-home/dot-mnt", real + "/dot-mnt"},
      {"the folder itself a link", m_env.root() + "/mnt-link", real + "/linked-mnt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_rec.boxes.clear();
    storeSignIn(c.written);
    m_mountPoint = c.resolved;  // what TearDown finds in the table
    // setupDrive returns once the come-up check has decided.
    ASSERT_TRUE(m_app.setupDrive());
    EXPECT_TRUE(m_app.isMounted());
    EXPECT_TRUE(mounted(c.resolved));
    EXPECT_TRUE(m_rec.boxes.empty()) << m_rec.boxes[0].message;
    EXPECT_EQ(c.resolved, g_curMountPoint);
    ASSERT_NE(std::string::npos, ShellTest::listFolder(c.written).find("My Files"));
    ASSERT_NE(std::string::npos, ShellTest::listFolder(c.written + "/My Files").find("a.txt"));
    EXPECT_EQ("v1", ShellTest::readFile(c.written + "/My Files/a.txt"));
    m_app.openDrive();
    ASSERT_FALSE(m_rec.opened.empty());
    EXPECT_EQ(c.resolved, m_rec.opened.back());

    // The same sign-in again: the same folder, left mounted.
    ASSERT_TRUE(m_app.setupDrive());
    EXPECT_TRUE(mounted(c.resolved));
    EXPECT_EQ("v1", ShellTest::readFile(c.written + "/My Files/a.txt"));

    m_app.unMount();
    EXPECT_FALSE(m_app.isMounted());
    EXPECT_TRUE(waitFor([&] { return !mounted(c.resolved); }));
  }
}

// A mount point inside the client's own folder (its cache, its data, the
// folder itself, or reached through a link) is refused in words before
// anything is made or cleared there: the cache's contents stay, nothing is
// mounted, and the box names the folder.
TEST_F(MountedDriveTest, AMountPointInsideTheClientsOwnFolderIsRefusedBeforeAnythingIsCleared) {
  std::string own = Platform::appSupportFolder("Pexoria", "Wendrix");
  own.pop_back();
  const std::string cached = own + "/Cache/host/kept.txt";
  Poco::File(own + "/Cache/host").createDirectories();
  std::ofstream(cached) << "kept";
  ASSERT_EQ(0, ::symlink((own + "/Cache").c_str(), (m_env.root() + "/cache-link").c_str()));
  struct Case {
    const char* name;
    std::string mountPoint;
  };
  const std::vector<Case> cases = {
      {"inside the cache", own + "/Cache/mnt"},
      {"a new folder deep inside the cache", own + "/Cache/a/b/mnt"},
      {"the data folder", own + "/data"},
      {"the client's folder itself", own},
      {"through a link to the cache", m_env.root() + "/cache-link/mnt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_rec.boxes.clear();
    storeSignIn(c.mountPoint);
    EXPECT_FALSE(m_app.setupDrive());
    EXPECT_FALSE(m_app.isMounted());
    ASSERT_EQ(1u, m_rec.boxes.size());
    EXPECT_NE(std::string::npos, m_rec.boxes[0].message.find("“" + c.mountPoint + "”")) << m_rec.boxes[0].message;
    EXPECT_NE(std::string::npos, m_rec.boxes[0].message.find("keeps its own files")) << m_rec.boxes[0].message;
    EXPECT_EQ("kept", ShellTest::readFile(cached));
  }
  m_mountPoint.clear();
}

// The administrator's wipe that arrives with a sign-in while a drive is
// mounted is carried out as one that arrives by the poll: the sign-in is
// refused in a box, the drive is unmounted before anything is discarded, and
// a box names the unsent change the wipe discarded.
TEST_F(MountedDriveTest, AWipeAtSignInUnmountsFirstAndNamesWhatItDiscarded) {
  const std::string mnt = m_env.root() + "/mnt";
  storeSignIn(mnt);
  ASSERT_TRUE(m_app.setupDrive());
  ASSERT_TRUE(waitFor([&] { return mounted(mnt); }));
  ASSERT_NE(std::string::npos, ShellTest::listFolder(mnt + "/My Files").find("a.txt"));
  m_server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
  std::ofstream(mnt + "/My Files/a.txt") << "an unsent change";
  const std::string copy = PxVolume::Volume::of(*m_engine).makePxPath("/My Files/a.txt").getCachePath();
  ASSERT_TRUE(waitFor([&] { return PxVolume::Volume::of(*m_engine).journal().contains(copy); }));

  m_server.queueRmc("10001");
  BothLogs log;
  EXPECT_FALSE(m_app.setupDrive());
  EXPECT_FALSE(m_app.isMounted());
  EXPECT_TRUE(waitFor([&] { return !mounted(mnt); }));
  ASSERT_EQ(2u, m_rec.boxes.size());
  EXPECT_EQ(0u, m_rec.boxes[0].message.find("Admin has blocked and issued remote cache wipe of this client. Login "
                                            "disallowed"))
      << m_rec.boxes[0].message;
  EXPECT_EQ("The remote wipe discarded your unsent change of /My Files/a.txt", m_rec.boxes[1].message);
  EXPECT_EQ(wxOK | wxICON_WARNING, m_rec.boxes[1].style);
  EXPECT_TRUE(PxVolume::Volume::of(*m_engine).journal().empty());
  EXPECT_FALSE(Poco::File(copy).exists());
  EXPECT_EQ("v1", m_server.readFile("/anna/a.txt"));
  // Unmounted before the change was discarded.
  const std::string lines = log.all();
  const size_t unmounted = lines.find("stopActivity Activity Stopped");
  const size_t discarded = lines.find("discarding the unsent change of /anna/a.txt");
  ASSERT_NE(std::string::npos, unmounted) << lines;
  ASSERT_NE(std::string::npos, discarded) << lines;
  EXPECT_LT(unmounted, discarded) << lines;
  m_mountPoint.clear();
}

// A command whose rid cannot be acknowledged alone (the "#" that joins the
// rids in it) stops no sign-in: it is skipped and stays queued, and the
// commands behind it are carried out as they say: a message is shown and
// the drive mounts; a block refuses the sign-in with its own words.
TEST_F(MountedDriveTest, ACommandWhoseRidCannotBeAcknowledgedStopsNoSignIn) {
  const std::string mnt = m_env.root() + "/mnt";
  struct Case {
    std::string behind;  // the command queued behind it
    bool mounts;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"10000", true, "hello\n\n" + m_server.url()},
      {"10002", false, "Admin has blocked this client from logging in. Login disallowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behind);
    m_rec.boxes.clear();
    m_server.clearRmc();
    m_server.queueRmc("10013", "", "<x><wendrixcfg><drivemutemessages>1</drivemutemessages></wendrixcfg></x>",
                      {{"rid", "5#6"}});
    m_server.queueRmc(c.behind, "hello");
    storeSignIn(mnt);
    EXPECT_EQ(c.mounts, m_app.setupDrive());
    EXPECT_EQ(c.mounts, m_app.isMounted());
    ASSERT_FALSE(m_rec.boxes.empty());
    EXPECT_EQ(0u, m_rec.boxes[0].message.find(c.box)) << m_rec.boxes[0].message;
    if (c.mounts) {
      ASSERT_TRUE(waitFor([&] { return mounted(mnt); }));
      EXPECT_NE(std::string::npos, ShellTest::listFolder(mnt + "/My Files").find("a.txt"));
      m_app.unMount();
      ASSERT_TRUE(waitFor([&] { return !mounted(mnt); }));
    }
    EXPECT_FALSE(m_engine->getMuteMessages()) << "the skipped command was carried out";
    const auto left = m_server.rmcQueue();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("5#6", left[0].at("rid"));
  }
  m_mountPoint.clear();
}

// A drive whose mount is gone while a program holds a file open on it (its
// loop still runs, its folder an empty local one) is not told mounted: the
// icon's click and the menu open no folder, and a sign-in again ends the old
// loop and mounts anew, or, when a program saved a file in the bare folder
// meanwhile, says why it cannot and keeps that file.
TEST_F(MountedDriveTest, ADriveWhoseMountIsGoneIsNotToldMounted) {
  const std::string mnt = m_env.root() + "/mnt";
  struct Case {
    const char* name;
    bool savedThere;  // a file saved in the bare folder meanwhile
  };
  for (const Case& c : {Case{"nothing saved there", false}, Case{"a file saved there", true}}) {
    SCOPED_TRACE(c.name);
    m_rec.boxes.clear();
    storeSignIn(mnt);
    ASSERT_TRUE(m_app.setupDrive());
    ASSERT_TRUE(m_app.isMounted());
    m_app.m_fuseThread->stopWaitMs = 200;  // the wait for a file's close, shortened
    PxTest::HeldFile held(mnt + "/My Files/held.txt", "kept");
    ASSERT_TRUE(held.held());
    ASSERT_EQ(0, PxTest::runTool({"fusermount", "-u", "-z", mnt}));
    ASSERT_FALSE(mounted(mnt));
    if (c.savedThere) std::ofstream(mnt + "/saved.txt") << "local";

    EXPECT_FALSE(m_app.isMounted());
    const size_t opened = m_rec.opened.size();
    m_app.openDrive();
    EXPECT_EQ(opened, m_rec.opened.size()) << "the bare folder was opened as the drive";

    BothLogs log;
    const bool signedIn = m_app.setupDrive();
    EXPECT_EQ(std::string::npos, log.all().find("stays mounted")) << log.all();
    EXPECT_FALSE(held.writeAgain());  // the old loop was ended
    if (c.savedThere) {
      EXPECT_FALSE(signedIn);
      EXPECT_FALSE(m_app.isMounted());
      EXPECT_FALSE(m_app.volumeRuns());
      ASSERT_EQ(1u, m_rec.boxes.size());
      EXPECT_NE(std::string::npos, m_rec.boxes[0].message.find("is not empty")) << m_rec.boxes[0].message;
      EXPECT_EQ("local", ShellTest::readFile(mnt + "/saved.txt"));
    } else {
      EXPECT_TRUE(signedIn);
      EXPECT_TRUE(m_app.isMounted());
      EXPECT_TRUE(mounted(mnt));
      EXPECT_NE(std::string::npos, ShellTest::listFolder(mnt + "/My Files").find("a.txt"));
      EXPECT_TRUE(m_rec.boxes.empty());
      m_app.unMount();
    }
  }
  m_mountPoint.clear();
}

// A change to a file a program holds open when the volume ends (the loop
// ended by force: the system never releases the handle) is sent after the
// next sign-in, whatever ended the volume: the administrator's block at a
// sign-in, an unmount whose wait for the file ran out, a sign-in again after
// the mount was taken away by hand. Until the volume ends, nothing sends it
// while the program's handle lives.
TEST_F(MountedDriveTest, AChangeHeldOpenWhenTheVolumeEndsIsSentAfterTheNextSignIn) {
  const std::string mnt = m_env.root() + "/mnt";
  enum class End { BlockAtSignIn, Unmount, MountTakenAwayThenSignIn };
  struct Case {
    const char* name;
    End end;
    bool existing;  // a file the server had (opened), else a new one (created)
  };
  const std::vector<Case> cases = {{"block at sign-in", End::BlockAtSignIn, false},
                                   {"block at sign-in, a file the server had", End::BlockAtSignIn, true},
                                   {"unmount", End::Unmount, false},
                                   {"mount taken away, then a sign-in", End::MountTakenAwayThenSignIn, false}};
  PxVolume::Volume& volume = PxVolume::Volume::of(*m_engine);
  // The heartbeat's send of unsent changes, run to its end.
  auto heartbeat = [&] {
    volume.waitForUnsentRetry();
    m_engine->tick();
    volume.waitForUnsentRetry();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_rec.boxes.clear();
    m_server.clearRmc();
    storeSignIn(mnt);
    ASSERT_TRUE(m_app.setupDrive());
    ASSERT_TRUE(m_app.isMounted());
    m_app.m_fuseThread->stopWaitMs = 200;  // the wait for the file's close, shortened
    const std::string name =
        c.existing ? std::string("a.txt") : std::string("held ") + std::to_string(static_cast<int>(c.end)) + ".txt";
    const std::string before = c.existing ? "v1" : "";
    const std::string copy = volume.makePxPath("/My Files/" + name).getCachePath();
    PxTest::HeldFile held(mnt + "/My Files/" + name, "held");
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(volume.journal().contains(copy));
    heartbeat();
    EXPECT_TRUE(volume.journal().contains(copy)) << "sent while its handle lives";
    EXPECT_EQ(before, m_server.readFile("/anna/" + name));

    switch (c.end) {
      case End::BlockAtSignIn:
        m_server.queueRmc("10002");
        EXPECT_FALSE(m_app.setupDrive());
        ASSERT_EQ(1u, m_rec.boxes.size());
        EXPECT_EQ(0u, m_rec.boxes[0].message.find("Admin has blocked this client from logging in."))
            << m_rec.boxes[0].message;
        EXPECT_FALSE(m_app.volumeRuns());
        break;
      case End::Unmount:
        m_app.unMount();
        EXPECT_FALSE(m_app.volumeRuns());
        break;
      case End::MountTakenAwayThenSignIn:
        // The program still writes to the volume, whose loop runs on.
        ASSERT_EQ(0, PxTest::runTool({"fusermount", "-u", "-z", mnt}));
        ASSERT_TRUE(m_app.setupDrive());
        break;
    }
    EXPECT_FALSE(held.writeAgain()) << "the old volume still serves the program";
    if (c.end != End::MountTakenAwayThenSignIn) {
      EXPECT_TRUE(volume.journal().contains(copy));
      ASSERT_TRUE(m_app.setupDrive());
    }
    ASSERT_TRUE(m_app.isMounted());
    heartbeat();
    EXPECT_FALSE(volume.journal().contains(copy)) << "not sent after the sign-in";
    EXPECT_EQ(before + "held", m_server.readFile("/anna/" + name));
    EXPECT_EQ(before + "held", ShellTest::readFile(mnt + "/My Files/" + name));
    m_app.unMount();
  }
  m_mountPoint.clear();
}

// A sign-in whose command fetch fails (the server answers it 500 once) is
// refused while a block waits for this client: no drive is mounted, a drive
// in force goes on serving, and the box says why in words. The next sign-in
// meets the block.
TEST_F(MountedDriveTest, ASignInWhoseCommandFetchFailsIsRefusedAndPassesNoBlockBy) {
  const std::string mnt = m_env.root() + "/mnt";
  for (const bool mountedBefore : {false, true}) {
    SCOPED_TRACE(mountedBefore ? "a drive in force" : "no drive in force");
    m_rec.boxes.clear();
    m_server.clearRmc();
    storeSignIn(mnt);
    if (mountedBefore) {
      ASSERT_TRUE(m_app.setupDrive());
    }
    m_server.queueRmc("10002");
    m_server.injectFault(Quovan::QUOVAN_GET_RMC_COMMANDS, PxTest::ServerFault::httpStatus(500).times(1));
    EXPECT_FALSE(m_app.setupDrive());
    EXPECT_EQ(mountedBefore, m_app.isMounted());
    ASSERT_EQ(1u, m_rec.boxes.size());
    EXPECT_EQ("The administrator's commands for this client could not be fetched. Please try again\n\n" +
                  m_server.url(),
              m_rec.boxes[0].message);
    EXPECT_EQ(wxOK | wxICON_ERROR, m_rec.boxes[0].style);
    if (mountedBefore) {
      EXPECT_NE(std::string::npos, ShellTest::listFolder(mnt + "/My Files").find("a.txt"));
    }
    EXPECT_EQ(1u, m_server.rmcQueue().size()) << "the block was acknowledged unseen";

    EXPECT_FALSE(m_app.setupDrive());
    EXPECT_FALSE(m_app.isMounted());
    ASSERT_EQ(2u, m_rec.boxes.size());
    EXPECT_EQ(0u, m_rec.boxes[1].message.find("Admin has blocked this client from logging in."))
        << m_rec.boxes[1].message;
  }
  m_mountPoint.clear();
}

TEST_F(MountedDriveTest, FilesOfTheVolumeAreTheUsersAlone) {
  const std::string mnt = m_env.root() + "/mnt";
  storeSignIn(mnt);
  ASSERT_TRUE(m_app.setupDrive());
  ASSERT_TRUE(waitFor([&] { return mounted(mnt); }));
  ASSERT_NE(std::string::npos, ShellTest::listFolder(mnt).find("My Files"));
  const std::string mine = mnt + "/My Files/";
  ASSERT_NE(std::string::npos, ShellTest::listFolder(mine).find("a.txt"));

  // A fetched copy, an edited copy and a new file.
  EXPECT_EQ("v1", ShellTest::readFile(mine + "a.txt"));
  { std::ofstream(mine + "new.txt") << "new"; }
  ASSERT_TRUE(waitFor([&] { return m_server.holds("/anna/new.txt", "new"); }));
  const std::string cache = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  // The two copies (only the files this test made: the volume's threads own
  // the rest of the cache).
  const std::vector<std::string> copies = regularFiles(cache);
  for (const std::string name : {"/a.txt", "/new.txt"}) {
    const auto isCopy = [&](const std::string& path) {
      return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
    };
    EXPECT_EQ(1, std::count_if(copies.begin(), copies.end(), isCopy))
        << name << " in " << ::testing::PrintToString(copies);
  }
  EXPECT_EQ(std::vector<std::string>{}, notPrivate(cache));

  // An edit the server refuses stays in the journal; clearing the cache
  // keeps it in the recovery folder.
  m_server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
  { std::ofstream(mine + "a.txt") << "edited"; }
  const std::string data = Platform::appSupportFolder("Pexoria", "Wendrix") + "data";
  ASSERT_TRUE(waitFor([&] { return Poco::File(data + "/unsent-changes").exists(); }));
  const std::string recovered = m_engine->clearCacheContents();
  ASSERT_FALSE(recovered.empty());
  const std::vector<std::string> kept = regularFiles(recovered);
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ("edited", ShellTest::readFile(kept[0]));
  EXPECT_EQ(std::vector<std::string>{}, notPrivate(recovered));
  EXPECT_EQ(std::vector<std::string>{}, notPrivate(data + "/unsent-changes"));
}

}  // namespace
