// The sign-in as a user goes through it, with real windows, the test server
// and a real FUSE mount: the busy notice is gone before a failure box; a
// failed TLS set-up is named in that box; a CA file put after start is read
// at the next sign-in; a stalling proxy is shown as waited on and named; a
// second-factor sign-in closes every sign-in window and mounts, and a
// mistyped code on a sign-in again keeps the drive; signing in
// again to what is mounted keeps the volume; an empty mount-point override
// is ignored; the heartbeat is not re-entered while one of its boxes is open.
#include "WindowsEnv.h"

#include "client/shell/ServerTasks.h"
#include "client/volume/MountThread.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include "support/BadRelay.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestProxy.h"
#include "support/TestServer.h"
#include "support/TlsMaterial.h"

#include "client/windows/StatusBarIcon.h"

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <Poco/File.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SignInFlowTest : public WindowsTest {
 protected:
  void TearDown() override {
    wxGetApp().unMount();
    wxGetApp().m_fuseThread.reset();
    wxGetApp().m_settings.clear();
    Pexoria::withdrawInstance(m_engine.get());
    WindowsTest::TearDown();
  }
  // The volume's entry points reach the engine as the process's engine.
  void publishEngine() { Pexoria::publishInstance(m_engine.get()); }
  // Shown frames: the busy notice is the only frame the client makes.
  static int shownFrames() {
    int n = 0;
    for (wxWindow* w : wxTopLevelWindows)
      if (dynamic_cast<wxFrame*>(w) != nullptr && w->IsShown()) ++n;
    return n;
  }
  static std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<cannot open>";
    std::ostringstream out;
    out << in.rdbuf();
    return in.bad() ? "<read failed>" : out.str();
  }
  wxTextCtrl* pwdField(int id) {
    for (wxWindow* child : gs_dialog->GetChildren())
      if (child->GetId() == id && gs_dialog->m_pwdPageSizer->GetItem(child, true) != nullptr)
        if (auto* text = wxDynamicCast(child, wxTextCtrl)) return text;
    return nullptr;
  }
  void clickMountDrive() {
    wxCommandEvent event(wxEVT_BUTTON, ID_MOUNT_DRIVE);
    event.SetEventObject(gs_dialog->FindWindow(ID_MOUNT_DRIVE));
    gs_dialog->GetEventHandler()->ProcessEvent(event);
    pumpEvents();
  }
  // Stores anna's password sign-in to `server` at the mount point and
  // creates the windows (the volume reaches this test's engine); `code`,
  // when given, is the security code her sign-in asks for.
  void prepare(PxTest::TestServer& server, const std::string& mountPoint, const std::string& code = "") {
    if (code.empty())
      server.addProfile("anna", "pw");
    else
      server.addProfile("anna", "pw", {{"twofa", code}});
    server.putFile("/anna/a.txt", "kept");
    storeSettings({{Quovan::URL_KEY, server.url()},
                   {Quovan::PROFILE_KEY, "anna"},
                   {Quovan::PASSWORD_KEY, "pw"},
                   {Quovan::LOGINMODE_KEY, "0"},
                   {Quovan::MOUNTPOINT_KEY, mountPoint}});
    createWindows();
    publishEngine();
  }
  // Stores anna's password sign-in to `server` through the proxy at
  // 127.0.0.1:`port` (user "u", password "p") and creates the windows.
  void prepareThroughProxy(PxTest::TestServer& server, const std::string& port) {
    storeSettings({{Quovan::URL_KEY, server.url()},
                   {Quovan::PROFILE_KEY, "anna"},
                   {Quovan::PASSWORD_KEY, "pw"},
                   {Quovan::LOGINMODE_KEY, "0"},
                   {Quovan::HTTP_PROXY_ENABLED, "1"},
                   {Quovan::HTTP_PROXY_HOST, "127.0.0.1"},
                   {Quovan::HTTP_PROXY_PORT, port},
                   {Quovan::HTTP_PROXY_USER, "u"},
                   {Quovan::HTTP_PROXY_PASSWORD, "p"}});
    createWindows();
  }
  static int loggedInNotices(const PxTest::LogCapture& log) {
    int n = 0;
    for (const std::string& line : log.lines())
      if (line.find("Notification Wendrix : ") != std::string::npos && line.find("Logged into") != std::string::npos) ++n;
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
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("clientca.pem holds no certificate"));
  EXPECT_TRUE(server.requests().empty());
}

// A CA file put beside the program after start is read at the next sign-in:
// the server its authority signed is refused before (the system's
// authorities do not know it) and trusted after, with no restart.
TEST_F(SignInFlowTest, ACaFilePutAfterStartIsReadAtTheNextSignIn) {
  PxTest::TlsMaterial tls;
  PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
  server.addProfile("anna", "pw");
  PxTest::TempDir folder;
  Quovan::QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path());  // nothing there yet
  const std::string mnt = m_env->root() + "/mnt";
  storeSettings({{Quovan::URL_KEY, server.httpsUrl()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "pw"},
                 {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::MOUNTPOINT_KEY, mnt}});
  createWindows();
  publishEngine();
  EXPECT_FALSE(wxGetApp().setupDrive());
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_FALSE(wxGetApp().isMounted());

  PxTest::writeWholeFile(folder.file("clientca.pem"), readWhole(tls.caCert));
  m_boxes.clear();
  EXPECT_TRUE(wxGetApp().setupDrive());
  EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : m_boxes[0].message);
  EXPECT_TRUE(mountedAt(mnt));

  // Taken away again: the next sign-in no longer trusts that authority.
  wxGetApp().unMount();
  ASSERT_EQ(0, ::unlink(folder.file("clientca.pem").c_str()));
  EXPECT_FALSE(wxGetApp().setupDrive());
  EXPECT_EQ(1u, m_boxes.size());
}

// A TLS file that stops every sign-in says what to correct and that the next
// sign-in uses it, never that the program has to be started again (in
// English and in German); once corrected, the next sign-in mounts the drive
// in the same process.
TEST_F(SignInFlowTest, TlsReasonsAskForNoRestartAndTheNextSignInUsesTheCorrection) {
  PxTest::TlsMaterial tls;
  PxTest::TestServerOptions asksForACertificate = PxTest::TestServerOptions::withTls(tls);
  asksForACertificate.clientCaFile = tls.caCert;
  asksForACertificate.requireClientCert = true;
  const struct {
    const char* name;
    PxTest::TestServerOptions options;
    std::function<void(const PxTest::TempDir&)> plant, correct;
    const char* reason;
  } rows[] = {
      {"a folder at clientca.pem", PxTest::TestServerOptions::withTls(tls),
       [](const PxTest::TempDir& folder) { ASSERT_EQ(0, ::mkdir(folder.file("clientca.pem").c_str(), 0700)); },
       [&](const PxTest::TempDir& folder) {
         ASSERT_EQ(0, ::rmdir(folder.file("clientca.pem").c_str()));
         PxTest::writeWholeFile(folder.file("clientca.pem"), readWhole(tls.caCert));
       },
       "clientca.pem"},
      {"no client certificate", asksForACertificate,
       [&](const PxTest::TempDir& folder) {
         PxTest::writeWholeFile(folder.file("clientca.pem"), readWhole(tls.caCert));
       },
       [&](const PxTest::TempDir& folder) {
         PxTest::writeWholeFile(folder.file("clientcert.pem"), readWhole(tls.clientCombined));
       },
       "clientcert.pem"},
  };
  createWindows();
  publishEngine();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PxTest::TestServer server(row.options);
    server.addProfile("anna", "pw");
    PxTest::TempDir folder;
    row.plant(folder);
    try {
      Quovan::QuovanConnector::initSSL("", "VERIFY_STRICT", "", folder.path());
    } catch (const Poco::Exception&) {
      // A failed set-up: every HTTPS call is refused with its reason.
    }
    const std::string mnt = m_env->root() + "/mnt-" + std::to_string(&row - rows);
    storeSettings({{Quovan::URL_KEY, server.httpsUrl()},
                   {Quovan::PROFILE_KEY, "anna"},
                   {Quovan::PASSWORD_KEY, "pw"},
                   {Quovan::LOGINMODE_KEY, "0"},
                   {Quovan::MOUNTPOINT_KEY, mnt}});
    const struct {
      const char* language;
      const char* next;
      std::vector<std::string> restart;
    } languages[] = {
        {"english", "the next sign-in", {"restart", "start the client", "started again", "start it again"}},
        {"german", "die nächste Anmeldung", {"neu gestartet", "neu starten", "starten Sie den Client", "Neustart"}},
    };
    for (const auto& language : languages) {
      SCOPED_TRACE(language.language);
      useLanguage(language.language);
      m_boxes.clear();
      EXPECT_FALSE(wxGetApp().setupDrive());
      useLanguage("english");
      ASSERT_EQ(1u, m_boxes.size());
      const std::string& said = m_boxes[0].message;
      EXPECT_NE(std::string::npos, said.find(row.reason)) << said;
      EXPECT_NE(std::string::npos, said.find(language.next)) << said;
      for (const std::string& words : language.restart) EXPECT_EQ(std::string::npos, said.find(words)) << said;
    }
    EXPECT_FALSE(mountedAt(mnt));

    // Corrected: the next sign-in, in the same process, mounts the drive.
    row.correct(folder);
    m_boxes.clear();
    EXPECT_TRUE(wxGetApp().setupDrive()) << (m_boxes.empty() ? "" : m_boxes[0].message);
    EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : m_boxes[0].message);
    EXPECT_TRUE(mountedAt(mnt));
    wxGetApp().unMount();
    PxTest::TempDir none;
    Quovan::QuovanConnector::initSSL("", "VERIFY_STRICT", "", none.path());
  }
}

// A sign-in through a proxy that takes the request and never answers: the
// busy notice says it waits on that proxy, and the reason the user gets names
// it, the library's words after it.
TEST_F(SignInFlowTest, AStallingProxyIsShownAsWaitedOnAndNamedInTheReason) {
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  PxTest::BadRelay proxy(server.port(), PxTest::BadRelay::Mode::StallReplies);
  const auto defaults = Quovan::QuovanConnector::getDefaultTimeouts();
  auto shortened = defaults;
  shortened.signIn = 1;
  Quovan::QuovanConnector::setDefaultTimeouts(shortened);
  const std::string named = "127.0.0.1:" + std::to_string(proxy.port());
  prepareThroughProxy(server, std::to_string(proxy.port()));
  PxTest::LogCapture log("pxwendrix");
  EXPECT_FALSE(wxGetApp().setupDrive());
  Quovan::QuovanConnector::setDefaultTimeouts(defaults);
  EXPECT_GE(proxy.accepted(), 1);
  EXPECT_TRUE(log.contains("setupDrive : Waiting for the proxy " + named)) << log.all();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("No answer through the proxy " + named)) << m_boxes[0].message;
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("no complete reply within 1 s")) << m_boxes[0].message;
}

// A proxy whose port is no port is refused before anything is sent: the
// sign-in is never said to wait on it.
TEST_F(SignInFlowTest, AProxyWithoutAUsablePortIsNeverWaitedOn) {
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  prepareThroughProxy(server, "99999");
  PxTest::LogCapture log("pxwendrix");
  EXPECT_FALSE(wxGetApp().setupDrive());
  EXPECT_FALSE(log.contains("Waiting for the proxy")) << log.all();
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

// The security-code dialog closes with the sign-in it was raised for: when a
// sign-in from the settings window that fails replaces it, and when its code
// was accepted but the mount that followed failed. A code given afterwards
// reaches no sign-in and is not sent.
class SecurityCodeDialogTest : public SignInFlowTest {
 protected:
  // Signs anna in to `server` (which asks her for a code) with the mount
  // point `mnt`, until the code dialog is up.
  void raiseCodeDialog(PxTest::TestServer& server, const std::string& mnt) {
    prepare(server, mnt, "424242");
    EXPECT_FALSE(wxGetApp().setupDrive());  // the server asks for the code
    pumpEvents();
    ASSERT_TRUE(gs_2FAdialog->IsShown());
    ASSERT_TRUE(m_boxes.empty());
  }
  // After the sign-in ended: the dialog is gone, nothing is mounted, one box
  // said why, and a code given now is not sent.
  void expectClosedWithItsSignIn(PxTest::TestServer& server) {
    EXPECT_FALSE(gs_2FAdialog->IsShown());
    EXPECT_FALSE(wxGetApp().isMounted());
    EXPECT_EQ(1u, m_boxes.size());
    const std::size_t sent = server.requests(Quovan::QUOVAN_2FALOGIN_COMMAND).size();
    std::string code = "424242";
    EXPECT_FALSE(wxGetApp().setupDrive2FA(code));
    pumpEvents();
    EXPECT_EQ(sent, server.requests(Quovan::QUOVAN_2FALOGIN_COMMAND).size());
    EXPECT_FALSE(gs_2FAdialog->IsShown());
  }
};

TEST_F(SecurityCodeDialogTest, ClosesWhenAFailedSignInFromTheSettingsWindowReplacesIt) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/mnt";
  Poco::File(mnt).createDirectories();
  raiseCodeDialog(server, mnt);
  gs_dialog->Show(true);
  pwdField(ID_MOUNT_POINT)->ChangeValue(mnt);
  pwdField(ID_PWD_PASSWORD)->ChangeValue("wrong");
  clickMountDrive();
  expectClosedWithItsSignIn(server);
}

TEST_F(SecurityCodeDialogTest, ClosesWhenItsCodeWasAcceptedAndTheMountFailed) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/file";
  PxTest::writeWholeFile(mnt, "no folder");  // the mount cannot be made there
  raiseCodeDialog(server, mnt);
  wxDynamicCast(gs_2FAdialog->FindWindow(ID_2FA_CODE), wxTextCtrl)->SetValue("424242");
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  gs_2FAdialog->GetEventHandler()->ProcessEvent(ok);
  pumpEvents();
  EXPECT_EQ(1u, server.requests(Quovan::QUOVAN_2FALOGIN_COMMAND).size());
  expectClosedWithItsSignIn(server);
}

// A code the server accepted, and then the sign-in refused by what follows
// it: the status call answered 500 once, or, in German, a block command
// queued. The box says why once; the code dialog is gone for good and the
// settings window is up for a new sign-in.
class AcceptedCodeTest : public SecurityCodeDialogTest {
 protected:
  void acceptCodeThenRefuse(const std::function<void(PxTest::TestServer&)>& arm, const std::string& picture) {
    PxTest::TestServer server;
    const std::string mnt = m_env->root() + "/mnt";
    Poco::File(mnt).createDirectories();
    raiseCodeDialog(server, mnt);
    // Away from the pointer, which rests at the screen's middle: no tool tip
    // in the picture.
    gs_dialog->Move(10, 40);
    gs_2FAdialog->Move(10, 40);
    // Drawn on the screen as the user sees it before typing (the toolkit
    // marks a dialog shown again when its mapping arrives after a hide).
    settle();
    arm(server);
    wxDynamicCast(gs_2FAdialog->FindWindow(ID_2FA_CODE), wxTextCtrl)->SetValue("424242");
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    gs_2FAdialog->GetEventHandler()->ProcessEvent(ok);
    pumpEvents();
    EXPECT_EQ(1u, server.requests(Quovan::QUOVAN_2FALOGIN_COMMAND).size());
    EXPECT_TRUE(gs_dialog->IsShown());
    settle();
    screenshot(gs_2FAdialog->GetScreenRect().Union(gs_dialog->GetScreenRect()), picture);
    expectClosedWithItsSignIn(server);
  }
};

TEST_F(AcceptedCodeTest, ClosesItsDialogWhenTheStatusCallFailsOnce) {
  acceptCodeThenRefuse(
      [](PxTest::TestServer& server) {
        server.injectFault(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND, PxTest::ServerFault::httpStatus(500).times(1));
      },
      "security-code-accepted-then-status-500");
}

TEST_F(AcceptedCodeTest, ClosesItsDialogWhenABlockFollowsInGerman) {
  useLanguage("german");
  acceptCodeThenRefuse([](PxTest::TestServer& server) { server.queueRmc("10002"); },
                       "security-code-accepted-then-block-german");
  std::vector<std::string> shown;
  for (const ShownBox& box : m_boxes) shown.push_back(box.message);
  useLanguage("english");
  EXPECT_FALSE(shown.empty());
  EXPECT_EQ(std::vector<std::string>(), englishLeft(shown));
}

// A proxy with its user and password stored by an earlier sign-in, and a
// friendly name: a sign-in again from the settings window whose user typed
// the password and never opened the proxy dialog goes through that proxy,
// and both stay stored (the dialog opened afterwards shows the proxy).
TEST_F(SignInFlowTest, ASignInFromTheWindowKeepsTheStoredProxyAndFriendlyName) {
  PxTest::TestServer server;
  PxTest::TestProxy proxy("u", "p");
  const std::string mnt = m_env->root() + "/mnt";
  server.addProfile("anna", "pw");
  storeSettings({{Quovan::URL_KEY, server.url()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "pw"},
                 {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::MOUNTPOINT_KEY, mnt},
                 {Quovan::HTTP_PROXY_ENABLED, "1"},
                 {Quovan::HTTP_PROXY_HOST, proxy.host()},
                 {Quovan::HTTP_PROXY_PORT, std::to_string(proxy.port())},
                 {Quovan::HTTP_PROXY_USER, "u"},
                 {Quovan::HTTP_PROXY_PASSWORD, "p"},
                 {"friendlyname", "Büro-PC"}});
  createWindows();
  publishEngine();
  gs_dialog->Show(true);
  pwdField(ID_MOUNT_POINT)->ChangeValue(mnt);
  pwdField(ID_PWD_PASSWORD)->ChangeValue("pw");
  clickMountDrive();
  EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? "" : m_boxes[0].message);
  EXPECT_TRUE(mountedAt(mnt));
  bool signedInThroughProxy = false;
  for (const PxTest::RecordedRequest& request : proxy.requests())
    signedInThroughProxy = signedInThroughProxy || request.target.find(Quovan::QUOVAN_LOGINGUEST_COMMAND) != std::string::npos;
  EXPECT_TRUE(signedInThroughProxy);

  const Quovan::RecordList settings = engine().getServerSettings();
  ASSERT_FALSE(settings.empty());
  const Quovan::Record& stored = *settings[0];
  EXPECT_EQ("Büro-PC", stored.at("friendlyname"));
  EXPECT_EQ("1", stored.at(Quovan::HTTP_PROXY_ENABLED));
  EXPECT_EQ(std::to_string(proxy.port()), stored.at(Quovan::HTTP_PROXY_PORT));
  EXPECT_EQ("u", stored.at(Quovan::HTTP_PROXY_USER));
  EXPECT_EQ("p", stored.at(Quovan::HTTP_PROXY_PASSWORD));

  // The proxy dialog opened afterwards shows the stored proxy (pictured away
  // from the pointer, which rests at the screen's middle: no tool tip).
  gs_proxyDialog->Move(10, 40);
  wxHyperlinkEvent link(gs_dialog, ID_PROXY_LINK, "");
  gs_dialog->OnShowProxy(link);
  settle();
  screenshot(gs_proxyDialog->GetScreenRect(), "proxy-after-a-sign-in-from-the-window");
  EXPECT_TRUE(gs_proxyDialog->m_enableProxy->GetValue());
  EXPECT_EQ(proxy.host(), utf8(gs_proxyDialog->m_proxyServer->GetValue()));
  gs_proxyDialog->Show(false);
}

// A sign-in again from Settings while the drive works, to a profile that
// asks for a second factor: a mistyped code is said and asked again (the
// dialog comes back, the process goes on, the drive keeps answering); the
// right code then finishes the sign-in on the same mount.
TEST_F(SignInFlowTest, MistypedSecurityCodeOnASignInAgainKeepsTheDriveAndAsksAgain) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/mnt";
  server.putFile("/anna/later.txt", "read after");
  prepare(server, mnt);
  ASSERT_TRUE(wxGetApp().setupDrive());
  ASSERT_TRUE(mountedAt(mnt));
  const std::string file = mnt + "/My Files/a.txt";
  ASSERT_EQ("kept", readWhole(file));
  // The end of the process comes back here as an exception, counted.
  struct Ended {};
  int exits = 0;
  setExitFunction([](int) { throw Ended{}; });

  server.setProfileField("anna", "twofa", "424242");
  gs_dialog->Show(true);
  pwdField(ID_MOUNT_POINT)->ChangeValue(mnt);
  pwdField(ID_PWD_PASSWORD)->ChangeValue("pw");
  clickMountDrive();
  ASSERT_TRUE(gs_2FAdialog->IsShown());
  ASSERT_TRUE(m_boxes.empty());

  auto submit = [&](const char* code) {
    m_boxes.clear();
    wxDynamicCast(gs_2FAdialog->FindWindow(ID_2FA_CODE), wxTextCtrl)->SetValue(code);
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    try {
      gs_2FAdialog->GetEventHandler()->ProcessEvent(ok);
    } catch (const Ended&) {
      ++exits;
    }
    pumpEvents();
  };
  submit("000000");
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("Invalid security code")) << m_boxes[0].message;
  EXPECT_TRUE(gs_2FAdialog->IsShown());
  EXPECT_TRUE(wxDynamicCast(gs_2FAdialog->FindWindow(ID_2FA_CODE), wxTextCtrl)->IsEmpty());
  EXPECT_EQ(0, exits);
  EXPECT_TRUE(wxGetApp().isMounted());
  EXPECT_TRUE(mountedAt(mnt));
  EXPECT_EQ("kept", readWhole(file));
  EXPECT_EQ("read after", readWhole(mnt + "/My Files/later.txt"));

  Quovan::FuseThread* thread = wxGetApp().m_fuseThread.get();
  submit("424242");
  EXPECT_TRUE(m_boxes.empty());
  EXPECT_FALSE(gs_2FAdialog->IsShown());
  EXPECT_FALSE(gs_dialog->IsShown());
  EXPECT_EQ(thread, wxGetApp().m_fuseThread.get());
  EXPECT_TRUE(mountedAt(mnt));
  EXPECT_EQ("kept", readWhole(file));
  EXPECT_EQ(0, exits);
  setExitFunction(nullptr);
}

// While mounted, a sign-in from the settings window that fails (a wrong
// password, a mistyped address) leaves the drive answering, a file already
// read included; the window shows why and stays.
TEST_F(SignInFlowTest, FailedSignInFromSettingsLeavesTheMountedDriveWorking) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/mnt";
  // Files never read yet: each is downloaded after a failed attempt.
  server.putFile("/anna/wrong.txt", "first");
  server.putFile("/anna/pw.txt", "second");
  prepare(server, mnt);
  ASSERT_TRUE(wxGetApp().setupDrive());
  ASSERT_TRUE(mountedAt(mnt));
  const std::string file = mnt + "/My Files/a.txt";
  ASSERT_EQ("kept", readWhole(file));

  struct Attempt {
    const char* url;
    const char* password;
  };
  for (const Attempt& attempt : {Attempt{nullptr, "wrong"}, Attempt{"http://127.0.0.1:9", "pw"}}) {
    SCOPED_TRACE(attempt.password);
    m_boxes.clear();
    gs_dialog->Show(true);
    if (attempt.url) pwdField(ID_PWD_SERVER_URL)->ChangeValue(attempt.url);
    pwdField(ID_PWD_PASSWORD)->ChangeValue(attempt.password);
    clickMountDrive();
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_TRUE(gs_dialog->IsShown());
    gs_dialog->Show(false);  // the user closes the box and the window
    EXPECT_TRUE(wxGetApp().isMounted());
    EXPECT_TRUE(mountedAt(mnt));
    EXPECT_EQ("kept", readWhole(file));
    EXPECT_EQ(std::string(attempt.password) == "wrong" ? "first" : "second",
              readWhole(mnt + "/My Files/" + attempt.password + ".txt"));
    EXPECT_TRUE(engine().connector()->isAuthenticated());
  }
}

// A mount point that the administrator's config.xml sets wins over the one
// stored or typed: Settings shows it greyed, with the reason, and the drive
// is mounted there. Once the file no longer sets it, the field is the
// user's again.
TEST_F(SignInFlowTest, MountPointSetByTheAdministratorIsShownAsFixed) {
  PxTest::TestServer server;
  const std::string fixed = m_env->root() + "/fixed";
  writeConfig({{Quovan::MOUNTPOINT_KEY, fixed}});
  prepare(server, m_env->root() + "/mine");
  gs_dialog->showSettingsWindow();
  wxTextCtrl* mountPoint = pwdField(ID_MOUNT_POINT);
  ASSERT_NE(nullptr, mountPoint);
  EXPECT_EQ(fixed, utf8(mountPoint->GetValue()));
  EXPECT_FALSE(mountPoint->IsEnabled());
  EXPECT_NE(std::string::npos, utf8(mountPoint->GetToolTipText()).find("config.xml"));
  wxWindow* note = nullptr;
  for (wxWindow* child : gs_dialog->GetChildren())
    if (child->GetId() == ID_FIXED_NOTE && gs_dialog->m_pwdPageSizer->GetItem(child, true) != nullptr) note = child;
  ASSERT_NE(nullptr, note);
  EXPECT_TRUE(note->IsShown());
  EXPECT_NE(std::string::npos, utf8(note->GetLabel()).find("config.xml")) << utf8(note->GetLabel());
  EXPECT_TRUE(pwdField(ID_PWD_ACCOUNT)->IsEnabled());

  PxTest::LogCapture log("pxwendrix");
  pwdField(ID_PWD_PASSWORD)->ChangeValue("pw");
  clickMountDrive();
  EXPECT_TRUE(m_boxes.empty());
  ASSERT_TRUE(wxGetApp().isMounted());
  EXPECT_TRUE(mountedAt(fixed));
  EXPECT_EQ(1, loggedInNotices(log));
  gs_dialog->showSettingsWindow();
  EXPECT_EQ(fixed, utf8(pwdField(ID_MOUNT_POINT)->GetValue()));

  writeConfig({});
  gs_dialog->showSettingsWindow();
  EXPECT_TRUE(pwdField(ID_MOUNT_POINT)->IsEnabled());
  EXPECT_FALSE(note->IsShown());
}

// A mount point that does not exist is created (0700) and mounted, and then
// the user is told they are logged in. One that holds a file is refused
// with the reason: no notice, no folder opened, the drive that was mounted
// is not given up for it, the window stays, the mount point stored stays;
// the same set by config.xml (not the user's to correct: the mount refuses
// it) with nothing mounted says the drive is not connected. Open Drive then
// brings the sign-in window rather than the empty folder.
TEST_F(SignInFlowTest, MountPointIsCreatedWhenMissingAndRefusedWhenNotEmpty) {
  PxTest::TestServer server;
  const std::string missing = m_env->root() + "/new/mnt";
  prepare(server, missing);
  engine().setOpenExplorerOnStartup(true);
  PxTest::LogCapture log("pxwendrix");
  ASSERT_TRUE(wxGetApp().setupDrive());
  pumpEvents();
  ASSERT_TRUE(wxGetApp().isMounted());
  EXPECT_TRUE(mountedAt(missing));
  EXPECT_EQ(1, loggedInNotices(log)) << log.all();
  ASSERT_EQ(1u, m_opened.size());
  EXPECT_EQ(missing, m_opened[0]);
  wxGetApp().unMount();
  struct stat st {};
  ASSERT_EQ(0, ::stat(missing.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_TRUE(wxGetApp().setupDrive());
  pumpEvents();
  ASSERT_TRUE(mountedAt(missing));

  // Moved to a folder that holds a file: refused, the mounted drive stays.
  const std::string full = m_env->root() + "/full";
  Poco::File(full).createDirectories();
  std::ofstream(full + "/saved-there.txt") << "mine";
  gs_dialog->Show(true);
  pwdField(ID_MOUNT_POINT)->ChangeValue(full);
  pwdField(ID_PWD_PASSWORD)->ChangeValue("pw");
  m_boxes.clear();
  m_opened.clear();
  const int noticesBefore = loggedInNotices(log);
  clickMountDrive();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("“" + full + "” is not empty")) << m_boxes[0].message;
  EXPECT_EQ(std::string::npos, m_boxes[0].message.find("fusermount")) << m_boxes[0].message;
  EXPECT_EQ(noticesBefore, loggedInNotices(log));
  EXPECT_TRUE(m_opened.empty());
  EXPECT_TRUE(gs_dialog->IsShown());
  EXPECT_TRUE(mountedAt(missing));
  EXPECT_FALSE(mountedAt(full));
  EXPECT_EQ("mine", readWhole(full + "/saved-there.txt"));
  EXPECT_EQ(missing, (*engine().getServerSettings()[0])[Quovan::MOUNTPOINT_KEY]);

  // Nothing mounted, the folder set by config.xml: the mount's refusal says
  // the drive is not connected.
  wxGetApp().unMount();
  writeConfig({{Quovan::MOUNTPOINT_KEY, full}});
  gs_dialog->showSettingsWindow();
  pwdField(ID_PWD_PASSWORD)->ChangeValue("pw");  // the window opens with the field empty
  m_boxes.clear();
  clickMountDrive();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_FALSE(wxGetApp().isMounted());
  EXPECT_EQ("Wendrix: drive not connected", utf8(gs_dialog->m_taskBarIcon->tooltip())) << m_boxes[0].message;
  EXPECT_TRUE(log.contains("Notification Wendrix : The drive is not connected:")) << log.all();
  EXPECT_EQ(noticesBefore, loggedInNotices(log));

  // Open Drive with nothing mounted: the sign-in window, not the folder.
  gs_dialog->Show(false);
  m_opened.clear();
  wxGetApp().openDrive();
  pumpEvents();
  EXPECT_TRUE(m_opened.empty());
  EXPECT_TRUE(gs_dialog->IsShown());
}

// A block command fetched at sign-in whose acknowledgement fails refuses the
// sign-in: the window says why and the drive mounted before goes on. Once
// the acknowledgement goes through, the block itself refuses and ends the
// mounted drive too, which the icon and a notification tell.
TEST_F(SignInFlowTest, BlockCommandWhoseAcknowledgementFailsRefusesTheSignIn) {
  PxTest::TestServer server;
  const std::string mnt = m_env->root() + "/mnt";
  server.setStatus(Quovan::RMC_LEVEL_KEY, "1");
  prepare(server, mnt);
  ASSERT_TRUE(wxGetApp().setupDrive());
  ASSERT_TRUE(mountedAt(mnt));
  server.queueRmc("10002");
  server.injectFault(Quovan::QUOVAN_ACK_RMC_COMMANDS, PxTest::ServerFault::httpStatus(500));
  gs_dialog->Show(true);
  pwdField(ID_PWD_PASSWORD)->ChangeValue("pw");
  clickMountDrive();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_TRUE(gs_dialog->IsShown());
  EXPECT_FALSE(engine().isAuthenticated());
  EXPECT_TRUE(mountedAt(mnt));
  EXPECT_EQ("kept", readWhole(mnt + "/My Files/a.txt"));

  server.clearFaults();
  m_boxes.clear();
  PxTest::LogCapture log("pxwendrix");
  clickMountDrive();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("Admin has blocked this client")) << m_boxes[0].message;
  EXPECT_FALSE(wxGetApp().isMounted());
  EXPECT_FALSE(mountedAt(mnt));
  EXPECT_EQ("Wendrix: drive not connected", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  EXPECT_TRUE(log.contains("Notification Wendrix : The drive is not connected: Admin has blocked this client"))
      << log.all();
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
  // The poll's server call runs off the main thread; its boxes come on the
  // main thread once it ended, and a poll falling due while they are up is
  // not made (the heartbeat goes on meanwhile).
  ASSERT_TRUE(PxTest::eventually([] {
    wxTheApp->ProcessPendingEvents();
    return !Quovan::ServerTasks::running(Quovan::ServerTasks::Kind::CommandPoll);
  }));
  EXPECT_EQ(60, nested);
  ASSERT_EQ(2u, m_boxes.size());
  EXPECT_EQ("from the administrator\n\n" + server.url(), m_boxes[0].message);
  EXPECT_EQ(pollsBefore + 1, server.requests(Quovan::QUOVAN_GET_RMC_COMMANDS).size());
}

}  // namespace
