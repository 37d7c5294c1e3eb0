// A sign-in never holds the windows: at start and from the sign-in window,
// against a server that answers each sign-in call inside its limit and
// through a proxy that never answers, a timer of the window fires during the
// sign-in, the wait notice is on screen with its text drawn (its picture
// holds the text) and a second sign-in asked for meanwhile is refused; the
// slow sign-in still mounts the drive; Cancel ends the wait at once, and a
// sign-in that outlasts its budget ends with the server named as not
// answering.
#include "WindowsEnv.h"

#include "client/shell/SignInThread.h"
#include "client/volume/MountThread.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "connector/CallBudget.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include "support/BadRelay.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestServer.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <wx/filename.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

// Last: the X library's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// Fires every `ms` on the main thread's event loop until `step` says done.
class Probe : public wxTimer {
 public:
  explicit Probe(std::function<bool()> step) : m_step(std::move(step)) {}
  void Notify() override {
    if (m_step()) Stop();
  }

 private:
  std::function<bool()> m_step;
};

// What a probe saw while the sign-in ran.
struct SeenDuringSignIn {
  int firings = 0;             // timer firings while the sign-in ran
  bool noticeShown = false;    // the wait notice was on screen
  std::string text;            // its text
  bool textDrawn = false;      // its picture holds the text
  bool secondRefused = false;  // a second sign-in asked for meanwhile was refused at once
};

class SignInWaitTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    m_timeouts = Quovan::QuovanConnector::getDefaultTimeouts();
    m_limit = Quovan::CallBudget::limit();
  }
  void TearDown() override {
    Quovan::QuovanConnector::setDefaultTimeouts(m_timeouts);
    Quovan::CallBudget::setLimit(m_limit);
    wxGetApp().unMount();
    wxGetApp().m_fuseThread.reset();
    Pexoria::withdrawInstance(m_engine.get());
    WindowsTest::TearDown();
  }
  // Every sign-in call (sign-in, status, commands) limited to `seconds`,
  // and the call limit the sign-in's budget is made of.
  void limitCalls(int seconds, std::chrono::milliseconds callLimit) {
    auto shortened = m_timeouts;
    shortened.signIn = seconds;
    shortened.authInfo = seconds;
    shortened.serverStatus = seconds;
    shortened.rmc = seconds;
    Quovan::QuovanConnector::setDefaultTimeouts(shortened);
    Quovan::CallBudget::setLimit(callLimit);
  }
  void store(PxTest::TestServer& server, const std::string& mnt, int proxyPort = 0) {
    server.addProfile("anna", "pw");
    server.setStatus(Quovan::RMC_LEVEL_KEY, "1");
    server.putFile("/anna/a.txt", "kept");
    std::map<std::string, std::string> fields{{Quovan::URL_KEY, server.url()},
                                              {Quovan::PROFILE_KEY, "anna"},
                                              {Quovan::PASSWORD_KEY, "pw"},
                                              {Quovan::LOGINMODE_KEY, "0"},
                                              {Quovan::MOUNTPOINT_KEY, mnt}};
    if (proxyPort != 0) {
      fields[Quovan::HTTP_PROXY_ENABLED] = "1";
      fields[Quovan::HTTP_PROXY_HOST] = "127.0.0.1";
      fields[Quovan::HTTP_PROXY_PORT] = std::to_string(proxyPort);
      fields[Quovan::HTTP_PROXY_USER] = "u";
      fields[Quovan::HTTP_PROXY_PASSWORD] = "p";
    }
    storeSettings(fields);
    createWindows();
    Pexoria::publishInstance(m_engine.get());
  }
  static wxWindow* shownNotice() {
    for (wxWindow* w : wxTopLevelWindows)
      if (w->GetName() == Quovan::SignInThread::NOTICE_NAME && w->IsShown()) return w;
    return nullptr;
  }
  static void collect(wxWindow* window, std::vector<wxWindow*>& all) {
    for (wxWindow* child : window->GetChildren()) {
      all.push_back(child);
      collect(child, all);
    }
  }
  // Whether the screen shows text in `area`: most of it the background the
  // window paints and some of it the text's dark strokes. A notice mapped
  // but never painted shows what is behind it there instead (here the
  // screen's root pattern). The screen is read over a connection of its
  // own, as another program would see it; the first picture with the text
  // is saved as screenshots/<name>.png.
  static bool drawnText(const wxRect& area, const wxColour& background, const std::string& name) {
    if (area.width <= 0 || area.height <= 0) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XImage* shot = XGetImage(display, DefaultRootWindow(display), area.x, area.y, unsigned(area.width),
                             unsigned(area.height), AllPlanes, ZPixmap);
    if (!shot) {
      XCloseDisplay(display);
      return false;
    }
    wxImage image(area.width, area.height);
    long plain = 0, dark = 0;
    const long all = long(area.width) * area.height;
    for (int y = 0; y < area.height; ++y)
      for (int x = 0; x < area.width; ++x) {
        const unsigned long pixel = XGetPixel(shot, x, y);
        const int r = int((pixel & shot->red_mask) >> 16), g = int((pixel & shot->green_mask) >> 8),
                  b = int(pixel & shot->blue_mask);
        image.SetRGB(x, y, static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                     static_cast<unsigned char>(b));
        if (std::abs(r - background.Red()) <= 6 && std::abs(g - background.Green()) <= 6 &&
            std::abs(b - background.Blue()) <= 6)
          ++plain;
        if (r + g + b < 3 * 110) ++dark;
      }
    XDestroyImage(shot);
    XCloseDisplay(display);
    const bool drawn = plain * 2 > all && dark >= 20;
    if (drawn) {
      const std::string dir = std::string(PX_BINARY_DIR) + "/screenshots";
      wxFileName::Mkdir(dir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
      if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
      image.SaveFile(dir + "/" + name + ".png", wxBITMAP_TYPE_PNG);
    }
    return drawn;
  }
  // A probe that looks at the notice at every firing while the sign-in
  // runs; it also asks for a second sign-in once (refused at once), and
  // with `cancel` presses the notice's Cancel once it saw the text drawn.
  std::unique_ptr<Probe> probe(SeenDuringSignIn& seen, bool cancel = false) {
    auto p = std::make_unique<Probe>([this, &seen, cancel] {
      if (!Quovan::SignInThread::running()) return false;
      ++seen.firings;
      if (!seen.secondRefused) {
        const auto before = Clock::now();
        seen.secondRefused = !wxGetApp().setupDrive() && Clock::now() - before < std::chrono::seconds(1);
      }
      wxWindow* notice = shownNotice();
      if (!notice) return false;
      seen.noticeShown = true;
      std::vector<wxWindow*> all;
      collect(notice, all);
      wxButton* cancelButton = nullptr;
      for (wxWindow* w : all) {
        if (auto* label = dynamic_cast<wxStaticText*>(w)) {  // checked: wxDynamicCast downcasts first
          seen.text = utf8(label->GetLabel());
          if (!seen.textDrawn &&
              drawnText(label->GetScreenRect(), label->GetParent()->GetBackgroundColour(), "sign-in-wait-text"))
            seen.textDrawn = true;
        }
        if (w->GetId() == wxID_CANCEL) cancelButton = dynamic_cast<wxButton*>(w);
      }
      if (cancel && seen.textDrawn && cancelButton) {
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(cancelButton);
        cancelButton->GetEventHandler()->ProcessEvent(click);
        return true;
      }
      return false;
    });
    p->Start(100);
    return p;
  }
  // The sign-in, at start (as start-up calls it) or from the sign-in
  // window's button; whether it mounted.
  // From the window, its fields hold what store() stored.
  bool signIn(bool fromWindow, const std::string& mnt, int proxyPort = 0) {
    if (!fromWindow) return wxGetApp().setupDrive();
    gs_dialog->Show(true);
    for (wxWindow* child : gs_dialog->GetChildren())
      if (gs_dialog->m_pwdPageSizer->GetItem(child, true) != nullptr)
        if (auto* text = dynamic_cast<wxTextCtrl*>(child)) {
          if (child->GetId() == ID_PWD_PASSWORD) text->ChangeValue("pw");
          if (child->GetId() == ID_MOUNT_POINT) text->ChangeValue(mnt);
        }
    gs_proxyDialog->m_enableProxy->SetValue(proxyPort != 0);
    if (proxyPort != 0) {
      gs_proxyDialog->m_proxyServer->ChangeValue("127.0.0.1");
      gs_proxyDialog->m_proxyPort->ChangeValue(std::to_string(proxyPort));
      gs_proxyDialog->m_proxyUser->ChangeValue("u");
      gs_proxyDialog->m_proxyPassword->ChangeValue("p");
    }
    wxCommandEvent event(wxEVT_BUTTON, ID_MOUNT_DRIVE);
    event.SetEventObject(gs_dialog->FindWindow(ID_MOUNT_DRIVE));
    gs_dialog->GetEventHandler()->ProcessEvent(event);
    pumpEvents();
    return wxGetApp().isMounted();
  }
  static bool mountedAt(const std::string& folder) {
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line))
      if (line.find(" " + folder + " fuse") != std::string::npos) return true;
    return false;
  }

  Quovan::QuovanConnector::Timeouts m_timeouts;
  std::chrono::milliseconds m_limit{0};
};

struct Start {
  const char* name;
  bool fromWindow;
};
const Start kStarts[] = {{"at start", false}, {"from the window", true}};

// Each sign-in call (the sign-in, the status, the commands at sign-in and
// their collection after it) answers inside its limit, at three fifths of it
// (room for a busy machine; two calls together would outlast it): the
// windows answer all along, the notice shows its text, and the drive mounts.
TEST_F(SignInWaitTest, ASlowSignInLeavesTheWindowsAnsweringAndMounts) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/mnt";
  store(server, mnt);
  limitCalls(5, std::chrono::milliseconds(5000));
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    server.injectFault("*", PxTest::ServerFault::delay(3000));
    server.clearRequests();
    m_boxes.clear();
    SeenDuringSignIn seen;
    auto p = probe(seen);
    const bool mounted = signIn(start.fromWindow, mnt);
    p->Stop();
    server.clearFaults();
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(mountedAt(mnt));
    EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : m_boxes[0].message);
    EXPECT_GE(server.faulted(Quovan::QUOVAN_GET_RMC_COMMANDS, "delay"), 2u);
    EXPECT_GE(seen.firings, 2);
    EXPECT_TRUE(seen.noticeShown);
    EXPECT_EQ("Mounting " + server.url() + " (anna)", seen.text);
    EXPECT_TRUE(seen.textDrawn);
    EXPECT_TRUE(seen.secondRefused);
    EXPECT_EQ(nullptr, shownNotice());
    wxGetApp().unMount();
  }
}

// Through a proxy that takes the request and never answers: the windows
// answer, the notice names the proxy waited on, drawn; the sign-in then
// fails with the proxy named.
TEST_F(SignInWaitTest, ASilentProxyLeavesTheWindowsAnsweringAndTheNoticeDrawn) {
  PxTest::TestServer server;
  PxTest::BadRelay proxy(server.port(), PxTest::BadRelay::Mode::StallReplies);
  const std::string mnt = m_env->root() + "/mnt";
  store(server, mnt, proxy.port());
  limitCalls(5, std::chrono::milliseconds(5000));
  const std::string named = "127.0.0.1:" + std::to_string(proxy.port());
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    m_boxes.clear();
    SeenDuringSignIn seen;
    auto p = probe(seen);
    EXPECT_FALSE(signIn(start.fromWindow, mnt, proxy.port()));
    p->Stop();
    EXPECT_GE(seen.firings, 2);
    EXPECT_EQ("Mounting " + server.url() + " (anna)\nWaiting for the proxy " + named, seen.text);
    EXPECT_TRUE(seen.textDrawn);
    EXPECT_TRUE(seen.secondRefused);
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_NE(std::string::npos, m_boxes[0].message.find("No answer through the proxy " + named))
        << m_boxes[0].message;
  }
  EXPECT_GE(proxy.accepted(), 2);
}

// Cancel on the notice ends the wait at once, long before the call's own
// limit (the product's): no box, nothing mounted, and the next sign-in
// runs.
TEST_F(SignInWaitTest, CancelEndsTheWaitAtOnce) {
  PxTest::TestServer server;
  PxTest::BadRelay proxy(server.port(), PxTest::BadRelay::Mode::StallReplies);
  store(server, m_env->root() + "/mnt", proxy.port());
  SeenDuringSignIn seen;
  auto p = probe(seen, true);
  PxTest::LogCapture calls("root");
  const auto before = Clock::now();
  EXPECT_FALSE(wxGetApp().setupDrive());
  const auto waited = Clock::now() - before;
  p->Stop();
  // The log says what ended the call: the user, not a time-out.
  EXPECT_TRUE(PxTest::eventually([&] { return calls.contains("Call interrupted: cancelled by the user"); }))
      << calls.all();
  EXPECT_EQ(std::string::npos, calls.all().find("time-out")) << calls.all();
  EXPECT_TRUE(seen.textDrawn);
  EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : m_boxes[0].message);
  EXPECT_FALSE(wxGetApp().isMounted());
  // The call's own limit is the product's 20 s; the cancel ends it at once.
  EXPECT_LT(waited, std::chrono::seconds(m_timeouts.signIn) - std::chrono::seconds(5));
  EXPECT_FALSE(Quovan::SignInThread::running());

  // The next sign-in runs (here, without the proxy, it mounts).
  std::map<std::string, std::string> direct{{Quovan::URL_KEY, server.url()},
                                            {Quovan::PROFILE_KEY, "anna"},
                                            {Quovan::PASSWORD_KEY, "pw"},
                                            {Quovan::LOGINMODE_KEY, "0"},
                                            {Quovan::HTTP_PROXY_ENABLED, "0"},
                                            {Quovan::MOUNTPOINT_KEY, m_env->root() + "/mnt"}};
  storeSettings(direct);
  EXPECT_TRUE(wxGetApp().setupDrive());
}

// A sign-in whose calls each keep to their own limit but together outlast
// the budget (each step's call limit) is ended when the budget runs out
// and told as a server that does not answer.
TEST_F(SignInWaitTest, ASignInOutlastingItsBudgetIsEndedAndSaid) {
  PxTest::TestServer server;
  store(server, m_env->root() + "/mnt");
  // Calls of up to 7 s each, answering in 5 s; the budget: 1 s a step (8 s),
  // which ends during the second call, the server status.
  limitCalls(7, std::chrono::milliseconds(1000));
  server.injectFault("*", PxTest::ServerFault::delay(5000));
  const auto before = Clock::now();
  EXPECT_FALSE(wxGetApp().setupDrive());
  const auto waited = Clock::now() - before;
  server.clearFaults();
  EXPECT_FALSE(wxGetApp().isMounted());
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("Server " + server.url() + " does not answer"))
      << m_boxes[0].message;
  EXPECT_LT(waited, Quovan::SignInThread::budget() + PxTest::hangBound(std::chrono::seconds(3)));
}

}  // namespace
