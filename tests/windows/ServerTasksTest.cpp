// The server calls that the windows and the server's commands start never
// hold the windows: with the log upload the server orders, and with the
// update address, stalled, a timer of a window fires and a click is answered
// while the call still waits (its end not yet seen), the update check shows
// its notice, and the wait ends at once when the user cancels it or the
// program ends. The cache's work that waits for the server (a clear that
// sends the unsent changes first, an unmount's release of the locks) runs
// off the main thread the same way, and keeps the change it could not send.
#include "WindowsEnv.h"

#include "client/model/PxPath.h"
#include "client/shell/ServerTasks.h"
#include "client/volume/MountThread.h"
#include "client/volume/Volume.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/StatusBarIcon.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include "support/Eventually.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/TestServer.h"
#include "support/TempEnv.h"
#include "support/VolumeMount.h"

#include <Poco/File.h>

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;
using Quovan::ServerTasks;

class ServerTasksTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    m_timeouts = Quovan::QuovanConnector::getDefaultTimeouts();
    // Limits far above what the test waits for, short enough that a call
    // held on the main thread lets the test see that and go on.
    auto limited = m_timeouts;
    limited.upload = limited.uploadChunk = limited.document = limited.rmc = kLimitSeconds;
    Quovan::QuovanConnector::setDefaultTimeouts(limited);
  }
  void TearDown() override {
    ServerTasks::stopAll(std::chrono::seconds(5));
    pumpEvents();
    Quovan::QuovanConnector::setDefaultTimeouts(m_timeouts);
    WindowsTest::TearDown();
  }
  static constexpr int kLimitSeconds = 15;
  Quovan::QuovanConnector::Timeouts m_timeouts;
};

// Runs the toolkit's events (as the main loop does) until `done` holds; false
// at the hang bound.
bool runEventsUntil(const std::function<bool()>& done) {
  wxGUIEventLoop loop;
  wxEventLoopActivator active(&loop);
  const auto bound = Clock::now() + PxTest::hangBound(PxTest::HANG_BOUND);
  while (!done()) {
    if (Clock::now() > bound) return false;
    loop.DispatchTimeout(20);
    wxTheApp->ProcessPendingEvents();
  }
  return true;
}

wxWindow* shownWindow(const char* name) {
  for (wxWindow* w : wxTopLevelWindows)
    if (w->GetName() == name && w->IsShown()) return w;
  return nullptr;
}

wxButton* cancelButtonOf(wxWindow* window) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->GetId() == wxID_CANCEL) return dynamic_cast<wxButton*>(child);
    if (wxButton* found = cancelButtonOf(child)) return found;
  }
  return nullptr;
}

// Presses a notice's Cancel as a click does.
void pressCancel(wxButton* cancel) {
  wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
  click.SetEventObject(cancel);
  cancel->GetEventHandler()->ProcessEvent(click);
}

TEST_F(ServerTasksTest, AStalledLogUploadOrUpdateCheckLeavesTheWindowsAnsweringAndEndsAtOnce) {
  PxTest::TestServer server;
  ASSERT_EQ("", Quovan::Util::setupLogging({}, "Wendrix"));  // the log the server asks for
  signInToRemoteManagedServer(server);
  wxGetApp().m_updateUrl = server.url() + "/update.xml";

  // A window of the user's: a timer and a button.
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "probe");
  wxButton* button = new wxButton(frame, wxID_ANY, "Press");
  frame->Show();
  int clicks = 0, firings = 0;
  button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
  wxTimer timer(frame);
  frame->Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++firings; });
  timer.Start(50);

  PxTest::LogCapture log("pxwendrix");
  struct Case {
    const char* name;
    std::string stalled;                // the address that never answers
    std::function<void()> ask;          // what starts the call
    std::function<bool()> ended;        // the call's end, as the user or the log sees it
    const char* notice;                 // its wait notice (null: none)
  };
  const Case cases[] = {
      {"log upload ordered by the poll", "/upload",
       [&] {
         server.queueRmc("10012", "", "/anna");
         wxGetApp().processRmcCommands();
       },
       [&] { return log.contains("sendLogs The log "); }, nullptr},
      {"update check from the menu", "/update.xml", [&] { wxGetApp().checkForUpdates(true); },
       [&] { return !m_boxes.empty(); }, Quovan::MyApp::UPDATE_NOTICE_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearFaults();
    server.injectFault(c.stalled, PxTest::ServerFault::stall());
    m_boxes.clear();
    // Asked for from an event of the windows (the menu, the heartbeat).
    wxTheApp->CallAfter(c.ask);
    ASSERT_TRUE(runEventsUntil([&] { return server.faulted(c.stalled, "stall") > 0 || c.ended(); }));

    // The call waits at the server: the timer fires and the click is
    // answered before its end.
    const int firedBefore = firings, clickedBefore = clicks;
    wxQueueEvent(button, new wxCommandEvent(wxEVT_BUTTON, button->GetId()));
    ASSERT_TRUE(runEventsUntil([&] { return (firings >= firedBefore + 3 && clicks > clickedBefore) || c.ended(); }));
    EXPECT_FALSE(c.ended()) << "the windows answered only once the call had ended";
    EXPECT_GT(clicks, clickedBefore);

    // The end: the user's Cancel on the notice, or the program's exit; at
    // once, long before the call's own limit.
    const auto before = Clock::now();
    if (c.notice) {
      wxWindow* notice = shownWindow(c.notice);
      ASSERT_NE(nullptr, notice) << "no wait notice during the check";
      wxButton* cancel = cancelButtonOf(notice);
      ASSERT_NE(nullptr, cancel);
      pressCancel(cancel);
      EXPECT_TRUE(runEventsUntil([&] { return !ServerTasks::running(ServerTasks::Kind::UpdateCheck); }));
      pumpEvents();
      EXPECT_EQ(nullptr, shownWindow(c.notice));
      EXPECT_TRUE(m_boxes.empty()) << "a cancelled check says nothing: " << m_boxes[0].message;
    } else {
      EXPECT_TRUE(ServerTasks::stopAll(std::chrono::seconds(3)));
      EXPECT_TRUE(log.contains("sendLogs The log could not be sent")) << log.all();
      EXPECT_FALSE(ServerTasks::anyLeft());
    }
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(kLimitSeconds - 5));
  }
  timer.Stop();
  frame->Destroy();
  pumpEvents();
}

// Every log upload the server orders is made, one after the other: a second
// one in the same batch, and one a later poll brings while the first still
// waits at the server, wait for it and are made once it ended. Only past
// LOG_UPLOADS_WAITING waiting is one not made, and that is logged and told.
TEST_F(ServerTasksTest, EveryLogUploadOrderedIsMadeOneAfterTheOther) {
  PxTest::TestServer server;
  ASSERT_EQ("", Quovan::Util::setupLogging({}, "Wendrix"));  // the log the server asks for
  signInToRemoteManagedServer(server);
  server.putFile("/anna/logs/readme.txt", "the administrator's folder for logs");
  // How often `text` stands in the lines `log` took.
  const auto timesIn = [](const PxTest::LogCapture& log, const std::string& text) {
    const std::string all = log.all();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const auto idle = [] {
    return !ServerTasks::running(ServerTasks::Kind::CommandPoll) && !ServerTasks::running(ServerTasks::Kind::LogUpload);
  };
  // The heartbeat's poll, until the commands it brought were carried out.
  const auto poll = [&] {
    wxGetApp().processRmcCommands();
    ASSERT_TRUE(runEventsUntil([] { return !ServerTasks::running(ServerTasks::Kind::CommandPoll); }));
  };
  const auto activity = [this](const std::string& text) {
    std::map<int, std::string> lines;
    engine().getActivityMessages(lines);
    size_t n = 0;
    for (const auto& line : lines) n += line.second.find(text) != std::string::npos;
    return n;
  };

  {
    SCOPED_TRACE("two in one batch, a pushed configuration between them");
    PxTest::LogCapture log("pxwendrix");
    const auto times = [&](const std::string& text) { return timesIn(log, text); };
    server.queueRmc("10012", "", "/anna");
    server.queueRmc("10013", "", "<x><wendrixcfg><drivemutemessages>1</drivemutemessages></wendrixcfg></x>");
    server.queueRmc("10012", "", "/anna/logs");
    poll();
    ASSERT_TRUE(runEventsUntil(idle));
    EXPECT_TRUE(engine().getMuteMessages());
    EXPECT_EQ(1u, times("sendLogs The log was sent to /anna\n")) << log.all();
    EXPECT_EQ(1u, times("sendLogs The log was sent to /anna/logs\n")) << log.all();
    EXPECT_LT(log.all().find("sent to /anna\n"), log.all().find("sent to /anna/logs\n")) << log.all();
    EXPECT_FALSE(log.contains("not started again")) << log.all();
    // The activity says each once it was sent.
    EXPECT_EQ(1u, activity("The server asked for the log file; it was sent to /anna # "));
    EXPECT_EQ(1u, activity("The server asked for the log file; it was sent to /anna/logs # "));
    EXPECT_EQ(2u, activity("asked for the log file"));
    std::vector<std::string> names;
    Poco::File(server.localPath("/anna/logs")).list(names);
    EXPECT_EQ(2u, names.size()) << "the log's copy beside the readme";
  }
  {
    SCOPED_TRACE("one a later poll brings while the first waits at the server");
    PxTest::LogCapture log("pxwendrix");
    const auto times = [&](const std::string& text) { return timesIn(log, text); };
    server.injectFault("/upload", PxTest::ServerFault::stall().times(1));
    server.queueRmc("10012", "", "/anna");
    poll();
    ASSERT_TRUE(runEventsUntil([&] { return server.faulted("/upload", "stall") > 0; }));
    server.queueRmc("10012", "", "/anna/logs");
    poll();
    EXPECT_EQ(1u, ServerTasks::waiting(ServerTasks::Kind::LogUpload));
    // Nothing is said of uploads not made yet.
    EXPECT_EQ(2u, activity("asked for the log file"));
    ServerTasks::cancel(ServerTasks::Kind::LogUpload);  // the first ends
    ASSERT_TRUE(runEventsUntil(idle));
    EXPECT_EQ(1u, times("sendLogs The log could not be sent to /anna:")) << log.all();
    EXPECT_EQ(1u, times("sendLogs The log was sent to /anna/logs\n")) << log.all();
    // The failure is said where the user looks, and no success for it.
    EXPECT_EQ(1u, activity("The server asked for the log file; it could not be sent to /anna: "));
    EXPECT_EQ(1u, activity("The server asked for the log file; it was sent to /anna # "));
    EXPECT_EQ(2u, activity("The server asked for the log file; it was sent to /anna/logs # "));
  }
  {
    SCOPED_TRACE("more than may wait");
    PxTest::LogCapture log("pxwendrix");
    const auto times = [&](const std::string& text) { return timesIn(log, text); };
    const size_t stalled = server.faulted("/upload", "stall");
    server.injectFault("/upload", PxTest::ServerFault::stall().times(1));
    const size_t cap = Quovan::MyApp::LOG_UPLOADS_WAITING;
    for (size_t i = 0; i < cap + 3; ++i) server.queueRmc("10012", "", i == 0 ? "/anna" : "/anna/logs");
    poll();
    ASSERT_TRUE(runEventsUntil([&] { return server.faulted("/upload", "stall") > stalled; }));
    EXPECT_EQ(cap, ServerTasks::waiting(ServerTasks::Kind::LogUpload));
    const std::string notMade = "The server asked for the log file again while " + std::to_string(cap) +
                                " uploads of it wait; the one to /anna/logs is not made";
    EXPECT_EQ(2u, times("processRmcCommands : " + notMade)) << log.all();
    EXPECT_EQ(2u, activity(notMade));
    ServerTasks::cancel(ServerTasks::Kind::LogUpload);
    ASSERT_TRUE(runEventsUntil(idle));
    EXPECT_EQ(1u, times("sendLogs The log could not be sent to /anna:")) << log.all();
    EXPECT_EQ(cap, times("sendLogs The log was sent to /anna/logs\n")) << log.all();
    EXPECT_TRUE(server.rmcQueue().empty());
  }
}

// With the server stalled, the clear of the menu (its unsent change's
// upload) and an unmount (its lock's release) wait off the main thread under
// their notice: a timer fires and a click is answered meanwhile; Cancel (the
// clear) or the exit's stop (the unmount) ends the wait at once, the clear's
// box comes after its work, and the change that could not be sent is kept in
// the recovery folder, whole.
TEST_F(ServerTasksTest, TheCachesWorkWithTheServerStalledLeavesTheWindowsAnsweringAndLosesNothing) {
  PxTest::TestServer server;
  signInToRemoteManagedServer(server);
  PxVolume::Volume& volume = PxVolume::Volume::of(engine());

  // An unsent change: its upload refused, it waits in the journal.
  const std::string path = "/My Files/report.txt";
  {
    PxPath top("/My Files", engine().getProfile(), engine().getURL());
    Quovan::RecordList entries, meta;
    std::string error;
    ASSERT_TRUE(volume.getFileList(top.getLocalPath(), top.getRemotePath(), entries, meta, error)) << error;
    fuse_file_info fi{};
    fi.flags = O_CREAT | O_WRONLY;
    ASSERT_EQ(0, volume.CreateFile(path.c_str(), 0644, &fi));
    server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
    fi.flags = O_WRONLY;
    ASSERT_EQ(6, volume.Write(path.c_str(), "edited", 6, 0, &fi));
    fuse_file_info released{};
    volume.Release(path.c_str(), &released);
  }
  const auto activity = [this](const std::string& text) {
    std::map<int, std::string> lines;
    engine().getActivityMessages(lines);
    for (const auto& line : lines)
      if (line.second.find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(runEventsUntil([&] { return activity("Upload of /anna/report.txt failed"); }));
  engine().waitForUnsentRetry();

  // The wait runs the windows' events in a loop of its own: what the user
  // does meanwhile is done from a window's own timer. Once the work waits at
  // the stalled server, the timer fires, a click is answered, and then the
  // user presses Cancel on the work's notice.
  struct Probe {
    std::string stalled;
    const char* notice = nullptr;
    bool byExit = false;  // ended as the exit ends it, not by Cancel
    int firings = 0, clicks = 0;
    bool clickQueued = false, cancelled = false, stoppedInTime = false;
    bool signInTried = false;  // a sign-in asked for during the work reached the server
    Clock::time_point cancelledAt;
  } probe;
  const auto working = [] { return ServerTasks::running(ServerTasks::Kind::CacheWork); };
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "probe");
  wxButton* button = new wxButton(frame, wxID_ANY, "Press");
  frame->Show();
  button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
    if (working()) ++probe.clicks;
  });
  wxTimer timer(frame);
  frame->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!probe.notice || probe.cancelled || !working() || server.faulted(probe.stalled, "stall") == 0) return;
    ++probe.firings;
    if (!probe.clickQueued) {
      probe.clickQueued = true;
      wxQueueEvent(button, new wxCommandEvent(wxEVT_BUTTON, button->GetId()));
    }
    if (probe.firings < 3 || probe.clicks == 0) return;
    // A sign-in asked for meanwhile (its mount clears the cache) is not
    // started: no second wipe beside the running work.
    const size_t asked = server.requests().size();
    wxGetApp().setupDrive();
    probe.signInTried = server.requests().size() != asked;
    if (probe.byExit) {
      probe.cancelled = true;
      probe.cancelledAt = Clock::now();
      probe.stoppedInTime = ServerTasks::stopAll(std::chrono::milliseconds(1500));
      return;
    }
    wxWindow* notice = shownWindow(probe.notice);
    wxButton* cancel = notice ? cancelButtonOf(notice) : nullptr;
    if (!cancel) return;
    probe.cancelled = true;
    probe.cancelledAt = Clock::now();
    pressCancel(cancel);
  });
  timer.Start(50);

  bool unmounted = false;
  struct Case {
    const char* name;
    std::string stalled;          // the address that never answers
    std::function<void()> ask;    // what starts the work
    std::function<bool()> ended;  // its end, as the user sees it
    const char* notice;
    bool byExit;
  };
  const Case cases[] = {
      {"Clear Cache from the menu", "/upload",
       [&] {
         m_boxAnswer = wxYES;
         wxCommandEvent choose(wxEVT_MENU, ID_MENU_CLEAR_CACHE);
         gs_dialog->m_taskBarIcon->ProcessEvent(choose);
       },
       [&] { return m_boxes.size() >= 2; }, Quovan::MyApp::CLEAR_NOTICE_NAME, false},
      {"an unmount's release of a lock", Quovan::QUOVAN_UNLOCK_FILE_COMMAND,
       [&] {
         volume.files().noteAutomaticLock("/anna/report.txt");
         wxGetApp().unMount();
         unmounted = true;
       },
       [&] { return unmounted; }, Quovan::MyApp::UNMOUNT_NOTICE_NAME, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearFaults();
    server.injectFault(c.stalled, PxTest::ServerFault::stall());
    m_boxes.clear();
    probe = Probe();
    probe.stalled = c.stalled;
    probe.notice = c.notice;
    probe.byExit = c.byExit;
    wxTheApp->CallAfter(c.ask);
    ASSERT_TRUE(runEventsUntil([&] { return c.ended(); }));
    // The timer fired and the click was answered while the work waited, and
    // Cancel on its notice ended it at once, long before the call's limit.
    EXPECT_TRUE(probe.cancelled) << "the windows did not answer during the work (fired " << probe.firings
                                 << ", clicked " << probe.clicks << ")";
    if (c.byExit) {
      EXPECT_TRUE(probe.stoppedInTime) << "the exit's stop did not end the work in time";
    }
    if (probe.cancelled) {
      EXPECT_LT(Clock::now() - probe.cancelledAt, std::chrono::seconds(kLimitSeconds - 5));
    }
    EXPECT_FALSE(probe.signInTried) << "a sign-in started beside the cache's work";
    EXPECT_FALSE(working());
    pumpEvents();
    EXPECT_EQ(nullptr, shownWindow(c.notice));
    if (c.notice == Quovan::MyApp::CLEAR_NOTICE_NAME) {
      ASSERT_EQ(2u, m_boxes.size());
      EXPECT_NE(std::string::npos, m_boxes[1].message.find("Changes that could not be uploaded were kept in"))
          << m_boxes[1].message;
    }
  }
  // The clear's box came after its work and names where the change went; the
  // change is there whole.
  ASSERT_TRUE(unmounted);
  const std::string kept = engine().lastRecoveredFolder();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ("edited", PxTest::readWholeFile(kept + "/anna/report.txt"));
  timer.Stop();
  frame->Destroy();
  pumpEvents();
}

// The administrator's block at a sign-in again, while a program holds a file
// open on the drive (automatic locking on): the unmount waits for that file
// off the main thread under its notice, so a timer fires and a click is
// answered meanwhile, and Cancel on the notice ends the wait at once (the
// volume is ended by force, the program's next write fails). The block's box
// follows, nothing is told mounted, and once the block is lifted the next
// sign-in mounts the drive again.
TEST_F(ServerTasksTest, AnUnmountWaitingForAFileHeldOpenLeavesTheWindowsAnswering) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/mnt";
  server.addProfile("anna", "pw");
  server.setStatus(Quovan::RMC_LEVEL_KEY, "1");
  server.putFile("/anna/a.txt", "kept");
  storeSettings({{Quovan::URL_KEY, server.url()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "pw"},
                 {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::MOUNTPOINT_KEY, mnt}});
  createWindows();
  Pexoria::publishInstance(m_engine.get());
  struct Unmounted {
    Pexoria* engine;
    ~Unmounted() {
      wxGetApp().unMount();
      wxGetApp().m_fuseThread.reset();
      Pexoria::withdrawInstance(engine);
    }
  } unmountedAtEnd{m_engine.get()};
  const auto shown = [&mnt] { return PxTest::fuseConnectionMountedAt(mnt) >= 0; };
  ASSERT_TRUE(wxGetApp().setupDrive());
  ASSERT_TRUE(shown());
  engine().setLockOnEdit(true);
  PxTest::HeldFile held(mnt + "/My Files/held.txt", "kept");
  ASSERT_TRUE(held.held());
  // Only Cancel ends the wait for the file sooner than the unmount's bound.
  const auto stopWait = PxTest::hangBound(std::chrono::seconds(60));
  wxGetApp().m_fuseThread->stopWaitMs = stopWait.count();

  struct Probe {
    int firings = 0, clicks = 0;
    bool clickQueued = false, cancelled = false;
    Clock::time_point cancelledAt;
  } probe;
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "probe");
  wxButton* button = new wxButton(frame, wxID_ANY, "Press");
  frame->Show();
  button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++probe.clicks; });
  wxTimer timer(frame);
  frame->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // The unmount waits: its notice is up, the mount is gone from the
    // table, and the volume's loop still serves the file held open.
    wxWindow* notice = shownWindow(Quovan::MyApp::UNMOUNT_NOTICE_NAME);
    if (probe.cancelled || !notice || shown() || !wxGetApp().volumeRuns()) return;
    ++probe.firings;
    if (!probe.clickQueued) {
      probe.clickQueued = true;
      wxQueueEvent(button, new wxCommandEvent(wxEVT_BUTTON, button->GetId()));
    }
    wxButton* cancel = cancelButtonOf(notice);
    if (probe.firings < 3 || probe.clicks == 0 || !cancel) return;
    probe.cancelled = true;
    probe.cancelledAt = Clock::now();
    pressCancel(cancel);
  });
  timer.Start(50);

  server.queueRmc("10002");
  PxTest::LogCapture log("quovancbfs");
  bool ended = false, signedIn = true;
  wxTheApp->CallAfter([&] {
    signedIn = wxGetApp().setupDrive();
    ended = true;
  });
  ASSERT_TRUE(runEventsUntil([&] { return ended; }));
  timer.Stop();
  EXPECT_TRUE(probe.cancelled) << "the windows did not answer during the unmount (fired " << probe.firings
                               << ", clicked " << probe.clicks << ")";
  if (probe.cancelled) {
    // Ended by the Cancel, long before the wait for the file would have.
    EXPECT_LT(Clock::now() - probe.cancelledAt, stopWait / 2);
    EXPECT_TRUE(log.contains("files are still open on the volume; the wait for them was cancelled")) << log.all();
  }
  EXPECT_FALSE(signedIn);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("Admin has blocked this client")) << m_boxes[0].message;
  EXPECT_FALSE(wxGetApp().isMounted());
  EXPECT_FALSE(wxGetApp().volumeRuns());
  EXPECT_FALSE(held.writeAgain());

  // The block was taken in (acknowledged): the next sign-in mounts again.
  m_boxes.clear();
  EXPECT_TRUE(wxGetApp().setupDrive());
  EXPECT_TRUE(wxGetApp().isMounted());
  EXPECT_EQ("kept", PxTest::readWholeFile(mnt + "/My Files/a.txt"));
  EXPECT_TRUE(m_boxes.empty());
  frame->Destroy();
  pumpEvents();
}

}  // namespace
