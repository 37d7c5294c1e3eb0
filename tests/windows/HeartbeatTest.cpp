// The heartbeat, driven by calling its handler (no waiting): the size cache is
// emptied at every firing, the remote-management poll runs at the 11th firing
// and every 10th after (only for a server that supports it), and the update
// counter wraps at 1440 without running a check while the engine says off.
// Also the thread events of the sign-in window.
#include "WindowsEnv.h"

#include "client/shell/ServerTasks.h"
#include "client/volume/Volume.h"

#include "client/engine/UiEvents.h"
#include "client/windows/SignInWindow.h"
#include "connector/Constants.h"

#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestServer.h"

#include <wx/timer.h>

namespace {

class HeartbeatTest : public WindowsTest {
 protected:
  void fire(int times) {
    wxTimer timer;
    wxTimerEvent event(timer);
    for (int i = 0; i < times; ++i) {
      gs_dialog->onTimer(event);
      // The poll's server call runs off the main thread: its end, and the
      // commands' execution after it on the main thread, are waited for.
      ASSERT_TRUE(PxTest::eventually([] {
        wxTheApp->ProcessPendingEvents();
        return !Quovan::ServerTasks::running(Quovan::ServerTasks::Kind::CommandPoll);
      }));
    }
  }
  size_t polls(PxTest::TestServer& server) { return server.requests(Quovan::QUOVAN_GET_RMC_COMMANDS).size(); }
};

TEST_F(HeartbeatTest, PollsAtTheEleventhFiringAndEveryTenthAfterForAnAwareServer) {
  PxTest::TestServer server;
  ASSERT_NO_FATAL_FAILURE(signInToRemoteManagedServer(server));
  ASSERT_TRUE(engine().isRmcAwareServer());
  const size_t atSignIn = polls(server);

  PxVolume::Volume& volume = PxVolume::Volume::of(engine());
  volume.setKnownServerVersion("/My Files/a.txt", PxVolume::ServerVersion{5, 1});
  fire(1);
  PxVolume::ServerVersion known;
  EXPECT_FALSE(volume.knownServerVersion("/My Files/a.txt", known));
  fire(9);
  EXPECT_EQ(atSignIn, polls(server));
  fire(1);  // the 11th
  EXPECT_EQ(atSignIn + 1, polls(server));
  fire(9);
  EXPECT_EQ(atSignIn + 1, polls(server));
  fire(1);  // the 21st
  EXPECT_EQ(atSignIn + 2, polls(server));
}

TEST_F(HeartbeatTest, CountersWrapWithoutPollOrCheckWhenNotAllowed) {
  createWindows();
  ASSERT_FALSE(engine().isRmcAwareServer());
  ASSERT_FALSE(engine().isAutoCheckForUpdatesEnabled());
  fire(10);
  EXPECT_EQ(10, gRmcCounter);
  fire(1);
  EXPECT_EQ(1, gRmcCounter);
  fire(1429);
  EXPECT_EQ(1440, gTimerCounts);
  fire(1);
  EXPECT_EQ(1, gTimerCounts);
  EXPECT_TRUE(m_boxes.empty());
}

TEST_F(HeartbeatTest, NotificationsRespectMuteMessagesShowBoxesAndAboutIgnoresMute) {
  createWindows();
  PxTest::LogCapture log("pxwendrix");
  g_muteMessages = true;
  uiPostEvent(SHOW_NOTIFICATION, "muted text", 1);
  pumpEvents();
  g_muteMessages = false;
  uiPostEvent(SHOW_NOTIFICATION, "Uploading changed file /a.txt", 1);
  uiPostEvent(SHOW_MESSAGE, "Mount failed", 1);
  uiPostEvent(CREATE_PROGRESS_DIALOG, "nothing handles this", 1);
  pumpEvents();
  g_muteMessages = true;
  gs_dialog->showAbout();

  std::string all;
  for (const auto& line : log.lines()) all += line + "\n";
  EXPECT_EQ(std::string::npos, all.find("muted text"));
  EXPECT_NE(std::string::npos, all.find("Uploading changed file /a.txt"));
  EXPECT_NE(std::string::npos, all.find("17.3.0.37689"));
  // The message's box, then About's (a box too, seen without a notification).
  ASSERT_EQ(2u, m_boxes.size());
  EXPECT_EQ("Mount failed", m_boxes[0].message);
  EXPECT_EQ("Wendrix", m_boxes[0].caption);
  EXPECT_EQ(wxOK | wxICON_INFORMATION, m_boxes[0].style);
  EXPECT_EQ("Wendrix version 17.3.0.37689", m_boxes[1].message);
}

TEST_F(HeartbeatTest, SettingsEventBringsTheWindowBackOnItsPage) {
  createWindows();
  gs_dialog->Show(true);
  gs_dialog->Iconize(true);
  uiPostEvent(SHOW_SETTINGS_DIALOG, "", 1);
  pumpEvents();
  EXPECT_TRUE(gs_dialog->IsShown());
  EXPECT_FALSE(gs_dialog->IsIconized());
  EXPECT_FALSE(gs_dialog->m_useDeviceCode);
}

}  // namespace
