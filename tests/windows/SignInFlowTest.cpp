// The sign-in as a user goes through it, with real windows, the test server
// and a real FUSE mount: the busy notice is gone before a failure box; a
// failed TLS set-up is named in that box; a
// second-factor sign-in closes every sign-in window and mounts; signing in
// again to what is mounted keeps the volume; an empty mount-point override
// is ignored; the heartbeat is not re-entered while one of its boxes is open.
#include "WindowsEnv.h"

#include "client/volume/MountThread.h"
#include "client/windows/Dialogs.h"
#include "client/windows/SignInWindow.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include "support/TestServer.h"
#include "support/TlsMaterial.h"

#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <Poco/File.h>

#include <fstream>

namespace {

class SignInFlowTest : public WindowsTest {
 protected:
  void TearDown() override {
    wxGetApp().unMount();
    wxGetApp().m_fuseThread.reset();
    wxGetApp().m_settings.clear();
    Pexoria* ours = m_engine.get();
    Pexoria::_instance.compare_exchange_strong(ours, nullptr);
    WindowsTest::TearDown();
  }
  // The volume's entry points reach the engine as the process's engine.
  void publishEngine() { Pexoria::_instance.store(m_engine.get()); }
  // Shown frames: the busy notice is the only frame the client makes.
  static int shownFrames() {
    int n = 0;
    for (wxWindow* w : wxTopLevelWindows)
      if (dynamic_cast<wxFrame*>(w) != nullptr && w->IsShown()) ++n;
    return n;
  }
  static bool mountedAt(const std::string& folder) {
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line))
      if (line.find(" " + folder + " fuse") != std::string::npos) return true;
    return false;
  }
};

TEST_F(SignInFlowTest, BusyNoticeIsGoneBeforeTheFailureBox) {
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  storeSettings({{Quovan::URL_KEY, server.url()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "wrong"},
                 {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  std::vector<int> framesAtBox;
  setMessageBoxFunction([&](const wxString&, const wxString&, long) {
    framesAtBox.push_back(shownFrames());
    return wxOK;
  });
  EXPECT_FALSE(wxGetApp().setupDrive());
  ASSERT_EQ(1u, framesAtBox.size());
  EXPECT_EQ(0, framesAtBox[0]);
}

// After a failed TLS set-up the sign-in box says which file is wrong and why;
// the server never hears of the sign-in.
TEST_F(SignInFlowTest, FailedTlsSetUpIsWhatTheSignInBoxSays) {
  PxTest::TlsMaterial tls;
  PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
  server.addProfile("anna", "pw");
  PxTest::TempDir folder;
  PxTest::writeWholeFile(folder.file("clientca.pem"), "-----BEGIN CERTIFICATE-----\nnot one\n");
  EXPECT_THROW(Quovan::QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path()), Poco::Exception);
  storeSettings({{Quovan::URL_KEY, server.httpsUrl()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "pw"},
                 {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  EXPECT_FALSE(wxGetApp().setupDrive());
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("clientca.pem holds no certificate")) << m_boxes[0].message;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignInFlowTest, SecondFactorSignInClosesTheWindowsAndMountsOnceForTheSameTarget) {
  PxTest::TestServer server;
  server.addProfile("anna", "pw", {{"twofa", "424242"}});
  const std::string mnt = m_env->root() + "/mnt";
  Poco::File(mnt).createDirectories();
  storeSettings({{Quovan::URL_KEY, server.url()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "pw"},
                 {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::MOUNTPOINT_KEY, mnt}});
  // An empty override names no folder: the stored mount point is used.
  wxGetApp().m_settings = {std::make_shared<Quovan::Record>(Quovan::Record{{"mountoptionsoverride", ""}})};
  createWindows();
  publishEngine();
  gs_dialog->Show(true);

  EXPECT_FALSE(wxGetApp().setupDrive());  // the server asks for the code
  pumpEvents();
  ASSERT_TRUE(gs_2FAdialog->IsShown());
  EXPECT_TRUE(m_boxes.empty());

  wxDynamicCast(gs_2FAdialog->FindWindow(ID_2FA_CODE), wxTextCtrl)->SetValue("424242");
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  gs_2FAdialog->GetEventHandler()->ProcessEvent(ok);
  pumpEvents();
  EXPECT_FALSE(gs_2FAdialog->IsShown());
  EXPECT_FALSE(gs_dialog->IsShown());
  EXPECT_TRUE(m_boxes.empty());
  ASSERT_TRUE(wxGetApp().isMounted());
  EXPECT_TRUE(mountedAt(mnt));
  EXPECT_EQ(mnt, g_curMountPoint);

  // Signed in again to the same server, profile and mount point: the same
  // mount goes on.
  Quovan::FuseThread* thread = wxGetApp().m_fuseThread.get();
  wxGetApp().execSetupDrive();
  EXPECT_EQ(thread, wxGetApp().m_fuseThread.get());
  EXPECT_TRUE(wxGetApp().isMounted());
  EXPECT_TRUE(mountedAt(mnt));
}

TEST_F(SignInFlowTest, HeartbeatIsNotReenteredWhileItsBoxIsOpen) {
  PxTest::TestServer server;
  ASSERT_NO_FATAL_FAILURE(signInToRemoteManagedServer(server));
  server.queueRmc("10000", "from the administrator");
  server.queueRmc("10000", "and once more");

  wxTimer timer;
  wxTimerEvent tick(timer);
  const size_t pollsBefore = server.requests(Quovan::QUOVAN_GET_RMC_COMMANDS).size();
  int nested = 0;
  setMessageBoxFunction([&](const wxString& text, const wxString&, long) {
    m_boxes.push_back({utf8(text), "", 0});
    // The timer keeps firing while the box is up: 30 firings reach a poll.
    for (int i = 0; i < 30; ++i, ++nested) gs_dialog->onTimer(tick);
    return wxOK;
  });
  gRmcCounter = 10;  // the next firing polls
  gs_dialog->onTimer(tick);
  EXPECT_EQ(60, nested);
  ASSERT_EQ(2u, m_boxes.size());
  EXPECT_EQ("from the administrator\n\n" + server.url(), m_boxes[0].message);
  EXPECT_EQ(pollsBefore + 1, server.requests(Quovan::QUOVAN_GET_RMC_COMMANDS).size());
  EXPECT_EQ(1, gRmcCounter);
}

}  // namespace
