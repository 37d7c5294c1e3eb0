// The server calls that the windows and the server's commands start never
// hold the windows: with the log upload the server orders, and with the
// update address, stalled, a timer of a window fires and a click is answered
// while the call still waits (its end not yet seen), the update check shows
// its notice, and the wait ends at once when the user cancels it or the
// program ends.
#include "WindowsEnv.h"

#include "client/shell/ServerTasks.h"
#include "connector/Network.h"

#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestServer.h"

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
  const auto bound = Clock::now() + PxTest::hangBound(std::chrono::seconds(60));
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
      wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
      click.SetEventObject(cancel);
      cancel->GetEventHandler()->ProcessEvent(click);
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

}  // namespace
