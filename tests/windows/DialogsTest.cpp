// The security-code, device-code, expired-session and proxy dialogs: raised
// by their thread events through the event bridge (also from another
// thread), code fields emptied after use, the device code stored through the
// engine, and hiding versus destroying on Cancel.
#include "WindowsEnv.h"
#include "Stacking.h"

#include "client/engine/UiEvents.h"
#include "client/shell/TextPane.h"
#include "client/shell/WaitNotice.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/StatusBarIcon.h"
#include "client/windows/WindowHelpers.h"
#include "client/volume/MountPointWords.h"
#include "client/volume/Volume.h"
#include "client/model/UnsentJournal.h"
#include "client/model/PxPath.h"
#include "connector/Constants.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestServer.h"
#include "support/TempEnv.h"

#include <Poco/File.h>

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <thread>

namespace {

// The pane shows the whole text: its lines hold the text's characters in
// their order, none added (no "-" where a long word is cut), broken only
// where a blank was or inside a stretch without one; every line fits the
// pane's view beside its scroll bar, and the view holds whole lines.
void expectShownWhole(TextPane* pane, const wxString& text) {
  const auto ink = [](wxString t) {
    t.Replace(" ", "");
    t.Replace("\n", "");
    return t;
  };
  wxString joined;
  for (const wxString& line : pane->lines()) {
    joined += line + "\n";
    EXPECT_LE(pane->GetTextExtent(line).GetWidth(), pane->GetClientSize().GetWidth()) << utf8(line);
  }
  EXPECT_EQ(text, pane->text());
  EXPECT_TRUE(ink(text) == ink(joined)) << "the lines shown are not the text";
  EXPECT_EQ(0, pane->GetClientSize().GetHeight() % pane->lineHeight()) << pane->GetClientSize().GetHeight();
  EXPECT_EQ(pane->shownLines() * pane->lineHeight(), pane->GetClientSize().GetHeight());
  if (pane->scrolls()) {
    // The bar takes room of its own beside the text: it shows without the
    // pointer over it, and the text is not drawn under it.
    EXPECT_TRUE(pane->scrollBarHasItsOwnRoom());
    EXPECT_LT(pane->GetClientSize().GetWidth(), pane->GetSize().GetWidth());
  }
}

// The window lies inside the screen and is shown.
void expectOnScreen(wxWindow* window, const wxRect& screen) {
  EXPECT_TRUE(window->IsShownOnScreen()) << utf8(window->GetLabel());
  const wxRect rect = window->GetScreenRect();
  EXPECT_TRUE(screen.Contains(rect)) << utf8(window->GetLabel()) << " at " << rect.x << "," << rect.y << " "
                                     << rect.width << "x" << rect.height;
}

class DialogsTest : public WindowsTest {
 protected:
  template <typename T>
  T* child(wxWindow* dialog, int id) {
    return wxDynamicCast(dialog->FindWindow(id), T);
  }
  void click(wxWindow* dialog, int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    dialog->GetEventHandler()->ProcessEvent(event);
  }
  std::string stored(const std::string& key) {
    auto settings = engine().getServerSettings();
    return settings.empty() ? "<no record>" : (*settings[0])[key];
  }
};

TEST_F(DialogsTest, DeviceCodeEventFromAWorkerThreadShowsTheMessageAndApprovalLink) {
  storeSettings({{Quovan::URL_KEY, "https://files.example.org/"}, {Quovan::PROFILE_KEY, "anna"}});
  createWindows();
  std::thread worker([] { uiPostEvent(SHOW_DEV_AUTH_DIALOG, "Approve this device, please", 1); });
  worker.join();
  EXPECT_FALSE(gs_devAuthdialog->IsShown());  // queued, not run on the posting thread
  pumpEvents();
  EXPECT_TRUE(gs_devAuthdialog->IsShown());
  auto* message = dynamic_cast<TextPane*>(gs_devAuthdialog->FindWindow(ID_DEV_AUTH_MESSAGE));
  ASSERT_NE(nullptr, message);
  EXPECT_EQ("Approve this device, please", utf8(message->text()));
  EXPECT_EQ("https://files.example.org//ui/core/index.html#sets-devi.",
            utf8(child<wxHyperlinkCtrl>(gs_devAuthdialog, ID_WEBSITE_LINK)->GetURL()));
}

TEST_F(DialogsTest, DeviceCodeIsStoredFieldClearedAndDialogBackAfterAFailedSignIn) {
  storeSettings({{Quovan::URL_KEY, "http://127.0.0.1:9"}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, "1"}});
  createWindows();
  child<wxTextCtrl>(gs_devAuthdialog, ID_DEV_AUTH_CODE)->SetValue("DC-42");
  click(gs_devAuthdialog, wxID_OK);
  EXPECT_EQ("DC-42", stored(Quovan::DEV_AUTH_CODE_KEY));
  EXPECT_EQ("", utf8(child<wxTextCtrl>(gs_devAuthdialog, ID_DEV_AUTH_CODE)->GetValue()));
  EXPECT_TRUE(gs_devAuthdialog->IsShown());
}

// Login without a code in the device-code dialog asks for the code: nothing
// is stored and no sign-in runs (it made a new device-access request, a new
// approval for the user, and dropped the code being waited for); the dialog
// stays for the code.
TEST_F(DialogsTest, AnEmptyDeviceCodeIsAskedForWithoutANewRequest) {
  PxTest::TestServer server;
  server.addProfile("anna", "", {{"devicecode", "D1"}});
  storeSettings({{Quovan::URL_KEY, server.url()}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, "1"},
                 {Quovan::DEV_AUTH_CODE_KEY, "D0"}});
  createWindows();
  for (const char* typed : {"", "  "}) {
    SCOPED_TRACE(std::string("\"") + typed + "\"");
    m_boxes.clear();
    gs_devAuthdialog->Show(true);
    child<wxTextCtrl>(gs_devAuthdialog, ID_DEV_AUTH_CODE)->SetValue(typed);
    click(gs_devAuthdialog, wxID_OK);
    pumpEvents();
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_EQ("Enter the device authorization code to proceed", m_boxes[0].message);
    EXPECT_TRUE(gs_devAuthdialog->IsShown());
    EXPECT_EQ("D0", stored(Quovan::DEV_AUTH_CODE_KEY));
    EXPECT_TRUE(server.requests(Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND).empty());
    EXPECT_FALSE(engine().isAuthenticated());
  }
}

// With notifications muted (as without a service to show them) a cache clear
// that kept unsent changes, About and a wrong device code are still told,
// each in a box; Clear Cache's names the folder the changes went to.
TEST_F(DialogsTest, ClearCacheAboutAndAWrongDeviceCodeAreToldInABoxWithNotificationsMuted) {
  PxTest::TestServer server;
  server.addProfile("anna", "", {{"devicecode", "D1"}});
  storeSettings({{Quovan::URL_KEY, server.url()}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, "1"}});
  createWindows();
  ASSERT_NE(nullptr, gs_dialog->m_taskBarIcon);
  g_muteMessages = true;
  PxTest::LogCapture log("pxwendrix");
  const auto choose = [&](int id) {
    wxCommandEvent item(wxEVT_MENU, id);
    gs_dialog->m_taskBarIcon->ProcessEvent(item);
    pumpEvents();
  };

  // Clear Cache with a change the server has not taken (no session to send
  // it): it goes to the recovery folder, and the box says where.
  const std::string copy = Quovan::Util::getFileCachePath(server.url(), "/anna/a.txt");
  Poco::File(copy.substr(0, copy.rfind('/'))).createDirectories();
  PxTest::writeWholeFile(copy, "unsent change");
  ASSERT_TRUE(PxVolume::Volume::of(engine()).journal().add(
      UnsentEntry{server.url(), "anna", "/anna/a.txt", copy, "/My Files/a.txt", 0, 0}));
  m_boxAnswer = wxYES;
  choose(ID_MENU_CLEAR_CACHE);
  const std::string kept = engine().lastRecoveredFolder();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ("unsent change", PxTest::readWholeFile(kept + "/anna/a.txt"));
  ASSERT_EQ(2u, m_boxes.size());
  EXPECT_EQ("Clear Local Cache", m_boxes[1].caption);
  EXPECT_EQ("Cached data cleared\n\nChanges that could not be uploaded were kept in " + kept, m_boxes[1].message);

  // About.
  m_boxes.clear();
  choose(ID_MENU_ABOUT);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("About", m_boxes[0].caption);
  EXPECT_EQ("Wendrix version " + PX_CLIENT_VERSION, m_boxes[0].message);

  // A wrong device code: a box, and the dialog stays for another.
  m_boxes.clear();
  child<wxTextCtrl>(gs_devAuthdialog, ID_DEV_AUTH_CODE)->SetValue("D2");
  click(gs_devAuthdialog, wxID_OK);
  pumpEvents();
  g_muteMessages = false;
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Authentication code is invalid. Device re-authorization required", m_boxes[0].message);
  EXPECT_FALSE(engine().isAuthenticated());
  EXPECT_FALSE(log.contains("Notification Wendrix : Authentication code")) << log.all();
  EXPECT_FALSE(log.contains("Notification Wendrix : Changes that")) << log.all();
}

// Every button that confirms says "OK" as the toolkit's boxes do (the device
// code's says what it does: "Login").
TEST_F(DialogsTest, ConfirmingButtonsSayOK) {
  createWindows();
  for (wxWindow* dialog : std::vector<wxWindow*>{gs_2FAdialog, gs_devAuthdialog, gs_devAuthSessionTimeoutdialog,
                                                 gs_proxyDialog}) {
    SCOPED_TRACE(utf8(dialog->GetLabel()));
    wxWindow* ok = dialog->FindWindow(wxID_OK);
    ASSERT_NE(nullptr, ok);
    EXPECT_EQ(dialog == gs_devAuthdialog ? "Login" : "OK", utf8(ok->GetLabel()));
  }
}

TEST_F(DialogsTest, SecurityCodeDialogComesUpOnItsEventAndCancelHidesIt) {
  createWindows();
  uiPostEvent(SHOW_2FA_DIALOG, "ignored", 1);
  pumpEvents();
  EXPECT_TRUE(gs_2FAdialog->IsShown());
  click(gs_2FAdialog, wxID_EXIT);
  EXPECT_FALSE(gs_2FAdialog->IsShown());
  EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(gs_2FAdialog));
}

// The expired-session dialog names the profile and links the address stored
// when it comes up (not those of start-up), and fits its texts.
TEST_F(DialogsTest, ExpiredSessionMessageNamesTheProfileStoredWhenShown) {
  storeSettings({{Quovan::URL_KEY, "https://files.example.org"}, {Quovan::PROFILE_KEY, "anna"}});
  createWindows();
  storeSettings({{Quovan::URL_KEY, "https://other.example.org"}, {Quovan::PROFILE_KEY, "bob"}});
  uiPostEvent(SHOW_DEV_SESSION_TIMEOUT_DIALOG, "", 1);
  pumpEvents();
  EXPECT_TRUE(gs_devAuthSessionTimeoutdialog->IsShown());
  bool found = false;
  for (wxWindow* w : gs_devAuthSessionTimeoutdialog->GetChildren()) {
    // Every text fits the dialog: no label is cut.
    if (auto* text = dynamic_cast<wxStaticText*>(w))
      EXPECT_LE(text->GetBestSize().GetWidth(), text->GetSize().GetWidth()) << utf8(text->GetLabel());
    if (auto* pane = dynamic_cast<TextPane*>(w)) {
      EXPECT_FALSE(pane->scrolls());
      if (utf8(pane->text()).find("\"bob\" account using your web browser") != std::string::npos) found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ("https://other.example.org",
            utf8(child<wxHyperlinkCtrl>(gs_devAuthSessionTimeoutdialog, ID_WEBSITE_LINK)->GetURL()));
}

// The website links open through the shell: a web address is handed on, any
// other is refused (nothing opened, a box after the events ran).
TEST_F(DialogsTest, WebsiteLinksOpenOnlyWebAddresses) {
  createWindows();
  for (wxWindow* dialog : std::vector<wxWindow*>{gs_devAuthSessionTimeoutdialog, gs_devAuthdialog}) {
    m_opened.clear();
    m_boxes.clear();
    wxHyperlinkEvent web(dialog, ID_WEBSITE_LINK, "https://files.example.org/x");
    dialog->GetEventHandler()->ProcessEvent(web);
    ASSERT_EQ(1u, m_opened.size());
    EXPECT_EQ("https://files.example.org/x", m_opened[0]);
    wxHyperlinkEvent file(dialog, ID_WEBSITE_LINK, "file:///etc/passwd");
    dialog->GetEventHandler()->ProcessEvent(file);
    pumpEvents();
    EXPECT_EQ(1u, m_opened.size());
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_NE(std::string::npos, m_boxes[0].message.find("file:///etc/passwd"));
  }
}

TEST_F(DialogsTest, CancelDestroysOnlyWhileTheApplicationExits) {
  createWindows();
  gAppExiting = true;
  click(gs_devAuthdialog, wxID_EXIT);
  EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(gs_devAuthdialog));
  setUiEventTargets(gs_dialog, gs_2FAdialog, nullptr, gs_devAuthSessionTimeoutdialog);
  wxTheApp->ProcessIdle();  // runs the delayed destruction
  gs_devAuthdialog = nullptr;
}

TEST_F(DialogsTest, ProxyDialogLoadsChecksAndCancels) {
  createWindows();
  ProxyDialog& proxy = *gs_proxyDialog;
  struct Case {
    const char* enabled;
    bool checked;
  };
  for (const Case& c : std::vector<Case>{{"1", true}, {"0", false}, {"true", false}, {" 1", false}}) {
    SCOPED_TRACE(c.enabled);
    Quovan::RecordList settings{std::make_shared<Quovan::Record>(Quovan::Record{
        {Quovan::LOGINMODE_KEY, "0"}, {Quovan::HTTP_PROXY_ENABLED, c.enabled}, {Quovan::HTTP_PROXY_HOST, "p"}})};
    proxy.loadData(settings);
    EXPECT_EQ(c.checked, proxy.m_enableProxy->GetValue());
    EXPECT_EQ(c.checked ? "p" : "", utf8(proxy.m_proxyServer->GetValue()));
  }
  // Without a login mode the proxy reads as off, whatever its keys say.
  Quovan::RecordList noMode{std::make_shared<Quovan::Record>(Quovan::Record{{Quovan::HTTP_PROXY_ENABLED, "1"}})};
  proxy.loadData(noMode);
  EXPECT_FALSE(proxy.m_enableProxy->GetValue());
  EXPECT_FALSE(proxy.m_proxyServer->IsEnabled());

  // Checked with a server but no port: "OK" refuses and the dialog stays.
  proxy.Show(true);
  proxy.m_enableProxy->SetValue(true);
  wxCommandEvent check(wxEVT_CHECKBOX, ID_PROXY_ENABLE);
  proxy.GetEventHandler()->ProcessEvent(check);
  EXPECT_TRUE(proxy.m_proxyServer->IsEnabled());
  proxy.m_proxyServer->ChangeValue("proxy");
  click(&proxy, wxID_OK);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Please provide URL and Port for the proxy server!", m_boxes[0].message);
  EXPECT_TRUE(proxy.IsShown());
  // A port outside 1-65535, or not a number, is refused saying what a port is.
  for (const char* port : {"0", "99999", "65536", "-1", "+80", "31 28", "abc"}) {
    SCOPED_TRACE(port);
    m_boxes.clear();
    proxy.m_proxyPort->ChangeValue(port);
    click(&proxy, wxID_OK);
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_EQ("The proxy port must be a number from 1 to 65535.", m_boxes[0].message);
    EXPECT_EQ("Error", m_boxes[0].caption);
    EXPECT_TRUE(proxy.IsShown());
  }
  // The same port at the sign-in is refused with the same words, not as a
  // missing port.
  proxy.m_proxyPort->ChangeValue("99999");
  proxy.m_proxyUser->ChangeValue("u");
  proxy.m_proxyPassword->ChangeValue("s");
  m_boxes.clear();
  wxDynamicCast(gs_dialog->FindWindow(ID_PWD_SERVER_URL), wxTextCtrl)->ChangeValue("https://h.example.com");
  wxDynamicCast(gs_dialog->FindWindow(ID_PWD_ACCOUNT), wxTextCtrl)->ChangeValue("anna");
  wxDynamicCast(gs_dialog->FindWindow(ID_PWD_PASSWORD), wxTextCtrl)->ChangeValue("pw");
  click(gs_dialog, ID_MOUNT_DRIVE);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("The proxy port must be a number from 1 to 65535.", m_boxes[0].message);
  for (const char* port : {"1", "65535"}) {
    SCOPED_TRACE(port);
    m_boxes.clear();
    proxy.Show(true);
    proxy.m_proxyPort->ChangeValue(port);
    click(&proxy, wxID_OK);
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_FALSE(proxy.IsShown());
  }
  proxy.m_proxyPort->ChangeValue("3128");
  click(&proxy, wxID_OK);
  EXPECT_FALSE(proxy.IsShown());
  EXPECT_EQ("proxy", utf8(proxy.m_proxyServer->GetValue()));
  // Cancel goes back to what was loaded (here: no login mode, so off).
  click(&proxy, wxID_EXIT);
  EXPECT_FALSE(proxy.m_enableProxy->GetValue());
  EXPECT_EQ("", utf8(proxy.m_proxyServer->GetValue()));
  EXPECT_FALSE(proxy.m_proxyPort->IsEnabled());
}

}  // namespace

namespace {

// Escape with the keyboard focus in a field: the key goes up to the window.
void pressEscape(wxWindow* window) {
  wxWindow* target = window;
  for (wxWindow* child : window->GetChildren())
    // (IsKindOf, not wxDynamicCast: that macro downcasts before it checks.)
    if (child->IsKindOf(wxCLASSINFO(wxTextCtrl)) || child->IsKindOf(wxCLASSINFO(wxListCtrl))) {
      target = child;
      break;
    }
  wxKeyEvent key(wxEVT_CHAR_HOOK);
  key.m_keyCode = WXK_ESCAPE;
  key.SetEventObject(target);
  target->GetEventHandler()->ProcessEvent(key);
}

using PxTest::occurrences;

void pressEnter(wxTextCtrl* field) {
  ASSERT_TRUE(field->HasFlag(wxTE_PROCESS_ENTER));
  wxCommandEvent enter(wxEVT_TEXT_ENTER, field->GetId());
  enter.SetEventObject(field);
  field->GetEventHandler()->ProcessEvent(enter);
}

}  // namespace

// Escape closes every window as its close box does (hidden, kept); Enter in
// the password and code fields submits as the page's button does.
TEST_F(DialogsTest, EscapeClosesEveryWindowAndEnterSubmits) {
  storeSettings({{Quovan::URL_KEY, "http://127.0.0.1:9"}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  for (wxWindow* window : std::vector<wxWindow*>{gs_dialog, gs_activityDialog, gs_proxyDialog, gs_2FAdialog,
                                                 gs_devAuthdialog, gs_devAuthSessionTimeoutdialog}) {
    SCOPED_TRACE(utf8(window->GetLabel()));
    window->Show(true);
    pressEscape(window);
    EXPECT_FALSE(window->IsShown());
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(window));
  }
  // Escape and the close box in the proxy dialog act as Cancel: what was
  // typed since the load is given up, the loaded proxy shown again.
  Quovan::RecordList loaded{std::make_shared<Quovan::Record>(
      Quovan::Record{{Quovan::LOGINMODE_KEY, "0"}, {Quovan::HTTP_PROXY_ENABLED, "1"}, {Quovan::HTTP_PROXY_HOST, "stored.lan"},
                     {Quovan::HTTP_PROXY_PORT, "3128"}, {Quovan::HTTP_PROXY_USER, "u"}, {Quovan::HTTP_PROXY_PASSWORD, "s"}})};
  Quovan::RecordList noProxy{std::make_shared<Quovan::Record>(
      Quovan::Record{{Quovan::LOGINMODE_KEY, "0"}, {Quovan::HTTP_PROXY_ENABLED, "0"}})};
  const std::pair<const char*, std::function<void()>> leaves[] = {
      {"Escape", [] { pressEscape(gs_proxyDialog); }},
      {"close box", [] { gs_proxyDialog->Close(); }},
  };
  for (const auto& [how, leave] : leaves) {
    SCOPED_TRACE(how);
    gs_proxyDialog->loadData(loaded);
    gs_proxyDialog->Show(true);
    gs_proxyDialog->m_proxyServer->ChangeValue("typed.lan");
    gs_proxyDialog->m_proxyPassword->ChangeValue("typed");
    leave();
    EXPECT_FALSE(gs_proxyDialog->IsShown());
    EXPECT_EQ("stored.lan", utf8(gs_proxyDialog->m_proxyServer->GetValue()));
    EXPECT_EQ("s", utf8(gs_proxyDialog->m_proxyPassword->GetValue()));
    // A proxy switched on since the load goes back to off.
    gs_proxyDialog->disableFields();
    gs_proxyDialog->loadData(noProxy);
    gs_proxyDialog->Show(true);
    gs_proxyDialog->m_enableProxy->SetValue(true);
    gs_proxyDialog->m_proxyServer->ChangeValue("typed.lan");
    leave();
    EXPECT_FALSE(gs_proxyDialog->m_enableProxy->GetValue());
    EXPECT_EQ("", utf8(gs_proxyDialog->m_proxyServer->GetValue()));
  }

  // Enter in the password: the page is checked, stored and the sign-in tried
  // (nothing listens on the port, so the window comes back).
  auto* url = child<wxTextCtrl>(gs_dialog, ID_PWD_SERVER_URL);
  url->ChangeValue("http://127.0.0.1:9");
  child<wxTextCtrl>(gs_dialog, ID_PWD_ACCOUNT)->ChangeValue("anna");
  auto* password = child<wxTextCtrl>(gs_dialog, ID_PWD_PASSWORD);
  password->ChangeValue("typed secret");
  pressEnter(password);
  EXPECT_EQ("typed secret", stored(Quovan::PASSWORD_KEY));
  EXPECT_TRUE(gs_dialog->IsShown());

  // Enter in the device code stores it and signs in.
  auto* code = child<wxTextCtrl>(gs_devAuthdialog, ID_DEV_AUTH_CODE);
  code->ChangeValue("DC-7");
  pressEnter(code);
  EXPECT_EQ("DC-7", stored(Quovan::DEV_AUTH_CODE_KEY));
  EXPECT_EQ("", utf8(code->GetValue()));
  // The security code field submits the same way (a refused code would end
  // the process, so only the field's kind is looked at here).
  EXPECT_TRUE(child<wxTextCtrl>(gs_2FAdialog, ID_2FA_CODE)->HasFlag(wxTE_PROCESS_ENTER));
}

// Every box shows its whole text, wrapped at a width a reader can follow and
// inside the screen, with its whole title: the longest texts the server (a
// remote message, one without a single space), a path or the catalogues give
// it, in English and German. The text is broken into lines that fit the
// box (anywhere in a stretch without spaces, nothing added); a text with
// more lines than the screen leaves room for above the buttons scrolls. The
// boxes of the remote message, the German mount point and the spaceless
// text are pictured (screenshots/wrapped-<case>.png).
TEST_F(DialogsTest, EveryBoxShowsItsWholeTextWrappedInsideTheScreen) {
  const std::string url = "https://files.example.org";
  std::string remote =
      "Dear colleagues, the file server moves to new hardware this week, and the old shares are switched to read "
      "only on Friday at noon. Please save your work; maintenance tonight from 22:00 to 02:00 stops every sign-in, "
      "and a file left open in an editor is saved only when it is closed again. Questions go to the help desk, "
      "room 4.12, or to the administrators' list; thank you for your patience during the move. ";
  remote = remote.substr(0, 383);
  ASSERT_EQ(383u, remote.size());
  const std::string deepPath = "/home/anna/" + [] {
    std::string p;
    while (p.size() < 1000) p += "Projekte_Abteilung_Nord_2026/";
    return p;
  }() + "held.txt";
  wxString manyLines;
  for (int line = 0; manyLines.length() < 300 * 1024; ++line)
    manyLines += wxString::Format("Line %d of the administrator's long notice, every word kept.\n", line);
  manyLines += "The last line.";

  struct Case {
    const char* name;
    const char* language;
    std::function<wxString()> message;  // made once the language is in force
    const char* caption;
    long style;
    bool scrolls;
  };
  const auto shown = [](const std::string& text) { return wxString::FromUTF8(gs_pomanager.getShownTranslation(text)); };
  const auto mountPoint = [&] {
    return shown(PxVolume::mountPointWords({Platform::MountPointProblem::Kind::NotEmpty, "/home/anna/Wendrix"})) +
           wxString::FromUTF8("\n\n" + url);
  };
  const std::vector<Case> cases = {
      {"remote-message", "english", [&] { return wxString::FromUTF8(remote + "\n\n" + url); }, "Wendrix",
       wxOK | wxICON_INFORMATION, false},
      {"remote-message-german", "german", [&] { return wxString::FromUTF8(remote + "\n\n" + url); }, "Wendrix",
       wxOK | wxICON_INFORMATION, false},
      {"mount-point-german", "german", mountPoint, "Wendrix", wxOK | wxICON_ERROR, false},
      {"mount-point", "english", mountPoint, "Wendrix", wxOK | wxICON_ERROR, false},
      {"a-deep-path", "german",
       [&] { return Quovan::MyApp::getTranslation("Could not open ") + wxString::FromUTF8(deepPath); }, "Wendrix",
       wxOK | wxICON_ERROR, false},
      {"spaceless-10k", "english", [] { return wxString(10 * 1024, 'W'); }, "Wendrix", wxOK | wxICON_INFORMATION,
       true},
      {"spaceless-10k-german", "german", [] { return wxString(10 * 1024, 'W'); }, "Wendrix",
       wxOK | wxICON_INFORMATION, true},
      {"spaceless-question", "english", [] { return wxString(10 * 1024, 'x'); }, "Clear Local Cache",
       wxYES_NO | wxICON_QUESTION, true},
      {"long-paragraph", "german",
       [&] {
         wxString paragraph;
         while (paragraph.length() < 6000) paragraph += wxString::FromUTF8(remote);
         return paragraph;
       },
       "Wendrix", wxOK | wxICON_INFORMATION, true},
      {"300k-lines", "english", [&] { return manyLines; }, "Wendrix", wxOK | wxICON_INFORMATION, true},
      {"short", "german", [] { return Quovan::MyApp::getTranslation("Cached data cleared"); }, "Clear Local Cache",
       wxOK, false},
  };
  const wxRect screen = wxGetClientDisplayRect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useLanguage(c.language);
    const wxString text = c.message();
    std::unique_ptr<wxDialog> box = pxMakeMessageBox(text, Quovan::MyApp::getTranslation(c.caption), c.style);
    // Pictured once the box was drawn (the screen shows what was there
    // before until then).
    bool drawn = false;
    box->Bind(wxEVT_PAINT, [&drawn](wxPaintEvent& event) {
      drawn = true;
      event.Skip();
    });
    box->Show();
    EXPECT_TRUE(PxTest::eventually([&] {
      if (wxTheApp) wxTheApp->Yield(true);
      return drawn;
    }));
    settle();
    const wxRect rect = box->GetScreenRect();
    EXPECT_TRUE(screen.Contains(rect)) << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
    EXPECT_GE(rect.width, uiTitleWidth(box.get()));
    // Well inside the screen's width: a reader's width of text and its icon.
    EXPECT_LE(rect.width, screen.width * 3 / 4);
    auto* pane = dynamic_cast<TextPane*>(box->FindWindow("messageText"));
    ASSERT_NE(nullptr, pane);
    EXPECT_EQ(c.scrolls, pane->scrolls());
    expectShownWhole(pane, text);
    EXPECT_LE(pane->GetRect().GetRight(), box->GetClientSize().GetWidth());
    // The buttons below the text show.
    for (wxWindowID id : {wxID_OK, wxID_YES, wxID_NO})
      if (wxWindow* button = box->FindWindow(id)) expectOnScreen(button, screen);
    if (std::string(c.name).find("300k") == std::string::npos && std::string(c.name) != "short")
      screenshot(box.get(), std::string("wrapped-") + c.name);
    box->Show(false);
  }
  useLanguage("english");
}

// The wait notice and the device-code dialog show a long text of the
// server's or the user's (an address, an account, a message without a
// space) wrapped inside the screen; the notice shows an "&" as given.
TEST_F(DialogsTest, NoticesAndDialogMessagesWrapInsideTheScreen) {
  const std::string longAddress = "https://" + std::string(1500, 'h') + ".example.org/?a&b";
  storeSettings({{Quovan::URL_KEY, "https://files.example.org"}, {Quovan::PROFILE_KEY, "anna"}});
  createWindows();
  const wxRect screen = wxGetClientDisplayRect();
  auto* notice = new Quovan::WaitNotice(longAddress, "longNotice", [] {});
  settle();
  const wxRect noticeRect = notice->GetScreenRect();
  EXPECT_TRUE(screen.Contains(noticeRect)) << noticeRect.width << "x" << noticeRect.height;
  EXPECT_LE(noticeRect.width, screen.width * 3 / 4);
  auto* what = dynamic_cast<wxStaticText*>(notice->FindWindow("noticeText"));
  ASSERT_NE(nullptr, what);
  wxString shownText = what->GetLabelText();
  shownText.Replace("\n", "");
  EXPECT_EQ(longAddress, utf8(shownText));
  notice->Destroy();

  uiPostEvent(SHOW_DEV_AUTH_DIALOG, std::string(600, 'D'), 1);
  pumpEvents();
  settle();
  const wxRect dialogRect = gs_devAuthdialog->GetScreenRect();
  EXPECT_TRUE(screen.Contains(dialogRect)) << dialogRect.width << "x" << dialogRect.height;
  EXPECT_LE(dialogRect.width, screen.width * 3 / 4);
  auto* pane = dynamic_cast<TextPane*>(gs_devAuthdialog->FindWindow(ID_DEV_AUTH_MESSAGE));
  ASSERT_NE(nullptr, pane);
  expectShownWhole(pane, wxString(600, 'D'));
}

// A box is as wide as its whole title, whatever its text: a short answer
// under a long title (the German clear-cache result) no longer leaves a box
// so narrow that the title bar cuts the title. Each box is pictured
// (screenshots/box-<case>.png).
TEST_F(DialogsTest, AMessageBoxShowsItsWholeTitle) {
  struct Case {
    const char* name;
    const char* language;
    const char* caption;
    const char* message;
    long style;
  };
  for (const Case& c : std::vector<Case>{
           {"clear-cache-german", "german", "Clear Local Cache", "Cached data cleared", wxOK},
           {"clear-cache", "english", "Clear Local Cache", "Cached data cleared", wxOK},
           {"clear-cache-question-german", "german", "Clear Local Cache",
            "Close all open documents and press YES when ready", wxYES_NO | wxICON_QUESTION},
           {"long-title", "english", "A title far longer than the one word it heads", "Done", wxOK | wxICON_ERROR}}) {
    SCOPED_TRACE(c.name);
    useLanguage(c.language);
    std::unique_ptr<wxDialog> box = pxMakeMessageBox(Quovan::MyApp::getTranslation(c.message),
                                                     Quovan::MyApp::getTranslation(c.caption), c.style);
    box->Show();
    settle();
    EXPECT_GE(box->GetSize().GetWidth(), uiTitleWidth(box.get())) << utf8(box->GetTitle());
    screenshot(box.get(), std::string("box-") + c.name);
    box->Show(false);
  }
  useLanguage("english");
}

// A text that scrolls can be read to its last line without the pointer: its
// pane takes the focus from the keyboard and scrolls by line, by page, to
// the end and back; a text that fits takes no focus.
TEST_F(DialogsTest, ALongTextScrollsByKeyboardToItsLastLine) {
  std::unique_ptr<wxDialog> box = pxMakeMessageBox(wxString(10 * 1024, 'W'), "Wendrix", wxOK);
  box->Show();
  settle();
  auto* pane = dynamic_cast<TextPane*>(box->FindWindow("messageText"));
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(pane->scrolls());
  EXPECT_TRUE(pane->AcceptsFocusFromKeyboard());
  const auto press = [pane](int key) {
    wxKeyEvent event(wxEVT_KEY_DOWN);
    event.m_keyCode = key;
    event.SetEventObject(pane);
    pane->GetEventHandler()->ProcessEvent(event);
  };
  press(WXK_DOWN);
  EXPECT_EQ(1u, pane->GetVisibleRowsBegin());
  press(WXK_PAGEDOWN);
  EXPECT_GE(pane->GetVisibleRowsBegin(), static_cast<size_t>(pane->shownLines() - 1));
  press(WXK_END);
  EXPECT_EQ(pane->lines().size(), pane->GetVisibleRowsEnd());
  EXPECT_EQ(pane->lines().size() - pane->shownLines(), pane->GetVisibleRowsBegin());  // whole lines at the end too
  press(WXK_HOME);
  EXPECT_EQ(0u, pane->GetVisibleRowsBegin());
  box->Show(false);

  std::unique_ptr<wxDialog> shortBox = pxMakeMessageBox("Done", "Wendrix", wxOK);
  shortBox->Show();
  settle();
  auto* shortPane = dynamic_cast<TextPane*>(shortBox->FindWindow("messageText"));
  ASSERT_NE(nullptr, shortPane);
  EXPECT_FALSE(shortPane->AcceptsFocusFromKeyboard());
  shortBox->Show(false);
}

// A German question that tells which button to press names it as the button
// reads ("Ja", not "JA"): the clear-cache question in its box, and the FUSE
// installation questions by their texts.
TEST_F(DialogsTest, GermanQuestionsNameTheirButtonAsItReads) {
  useLanguage("german");
  const wxString yes = Quovan::MyApp::getTranslation("Yes");
  EXPECT_EQ("Ja", utf8(yes));
  std::unique_ptr<wxDialog> box =
      pxMakeMessageBox(Quovan::MyApp::getTranslation("Close all open documents and press YES when ready"),
                       Quovan::MyApp::getTranslation("Clear Local Cache"), wxYES_NO | wxICON_QUESTION);
  box->Show();
  settle();
  wxWindow* button = box->FindWindow(wxID_YES);
  ASSERT_NE(nullptr, button);
  auto* pane = dynamic_cast<TextPane*>(box->FindWindow("messageText"));
  ASSERT_NE(nullptr, pane);
  EXPECT_NE(wxString::npos, pane->text().find(wxString::FromUTF8("„") + button->GetLabel() + wxString::FromUTF8("“")))
      << utf8(pane->text()) << " / " << utf8(button->GetLabel());
  box->Show(false);
  for (const char* text : {"The {fuse} library is required for this application to function. Press YES to launch "
                           "the installation help",
                           "This requires {fuse} {version}. Press YES to launch the installation help"}) {
    const wxString german = Quovan::MyApp::getTranslation(text);
    EXPECT_NE(wxString::npos, german.find(wxString::FromUTF8("„") + yes + wxString::FromUTF8("“"))) << utf8(german);
  }
  useLanguage("english");
}

// The engine's own sentences reach the user in the chosen language, in a
// notification and in a box, a composed one through its template with its
// path kept; a text without an entry (the server's words) is shown as sent.
TEST_F(DialogsTest, TheEnginesOwnSentencesAreShownInTheChosenLanguage) {
  if (gs_pomanager.getTranslationLanguageList().empty())
    gs_pomanager.addMasterPoVfs(std::string(PX_BINARY_DIR) + "/client/translationsdc.zip", "core");
  ASSERT_TRUE(gs_pomanager.setLanguage("german"));
  createWindows();
  PxTest::LogCapture log("pxwendrix");
  uiPostEvent(SHOW_NOTIFICATION, "The server has ended the session. Please sign in again.", 1);
  uiPostEvent(SHOW_NOTIFICATION, "Uploading changed file /anna/a.txt", 1);
  uiPostEvent(SHOW_NOTIFICATION, "Failed to upload /anna/b.txt", 1);
  uiPostEvent(SHOW_MESSAGE, "Unable to authenticate with server", 1);
  pumpEvents();
  gs_pomanager.setLanguage("english");
  EXPECT_TRUE(log.contains("Notification Wendrix : Der Server hat die Sitzung beendet. Bitte melden Sie sich erneut an."))
      << log.all();
  // Composed from its template: the path kept, the words German.
  EXPECT_TRUE(log.contains("Notification Wendrix : Geänderte Datei /anna/a.txt wird hochgeladen")) << log.all();
  // No entry: as sent.
  EXPECT_TRUE(log.contains("Notification Wendrix : Failed to upload /anna/b.txt")) << log.all();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Anmeldung beim Server nicht möglich", m_boxes[0].message);
}

// The server lost and back: the icon's tooltip says it while it lasts and
// each change is one notification (none while notifications are muted).
TEST_F(DialogsTest, ServerReachabilityChangesTheTooltipAndNotifies) {
  createWindows();
  ASSERT_NE(nullptr, gs_dialog->m_taskBarIcon);
  EXPECT_EQ("Wendrix", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  PxTest::LogCapture log("pxwendrix");
  uiPostEvent(SERVER_REACHABILITY, "https://files.example.com", 0);
  pumpEvents();
  EXPECT_EQ("Wendrix: server not reachable", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  EXPECT_TRUE(log.contains("Notification Wendrix : The server cannot be reached: https://files.example.com"))
      << log.all();
  uiPostEvent(SERVER_REACHABILITY, "https://files.example.com", 1);
  pumpEvents();
  EXPECT_EQ("Wendrix", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  EXPECT_TRUE(log.contains("Notification Wendrix : The server can be reached again: https://files.example.com"))
      << log.all();
  EXPECT_EQ(2, occurrences(log.all(), "Notification Wendrix : "));
  // A server that does not answer is told the same way, in its own words.
  uiPostEvent(SERVER_REACHABILITY, "https://files.example.com", SERVER_NOT_ANSWERING);
  pumpEvents();
  EXPECT_EQ("Wendrix: server not answering", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  EXPECT_TRUE(log.contains("Notification Wendrix : The server does not answer: https://files.example.com"))
      << log.all();
  uiPostEvent(SERVER_REACHABILITY, "https://files.example.com", SERVER_ANSWERS_AGAIN);
  pumpEvents();
  EXPECT_EQ("Wendrix", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  EXPECT_TRUE(log.contains("Notification Wendrix : The server answers again: https://files.example.com"))
      << log.all();
  EXPECT_EQ(4, occurrences(log.all(), "Notification Wendrix : "));

  g_muteMessages = true;
  uiPostEvent(SERVER_REACHABILITY, "https://files.example.com", 0);
  pumpEvents();
  EXPECT_EQ("Wendrix: server not reachable", utf8(gs_dialog->m_taskBarIcon->tooltip()));
  EXPECT_EQ(4, occurrences(log.all(), "Notification Wendrix : "));
}

// Enter in every field of either page of the sign-in window submits the
// page as its button does (its entries stored, the sign-in tried; nothing
// listens on the port, so the window comes back); Enter in any field of the
// proxy dialog is its OK, and its fields are wide enough to read a host name.
TEST_F(DialogsTest, EnterInAnyFieldSubmitsAndProxyFieldsAreUsablyWide) {
  storeSettings({{Quovan::URL_KEY, "http://127.0.0.1:9"}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  gs_dialog->Show(true);
  const struct {
    bool deviceCodePage;
    int field;
    const char* name;
  } fields[] = {
      {false, ID_PWD_SERVER_URL, "server"}, {false, ID_PWD_ACCOUNT, "account"}, {false, ID_MOUNT_POINT, "mount point"},
      {true, ID_DEV_SERVER_URL, "server"},  {true, ID_DEV_ACCOUNT, "account"},  {true, ID_MOUNT_POINT, "mount point"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.deviceCodePage ? "device-code page, " : "password page, ") + f.name);
    if (gs_dialog->m_useDeviceCode != f.deviceCodePage) {
      wxHyperlinkEvent link(gs_dialog, f.deviceCodePage ? ID_USE_CODE_LINK : ID_USE_PASSWORD_LINK, "");
      gs_dialog->OnUseCode(link);
    }
    // The field of the page shown (the mount point's id is on both pages).
    auto shownField = [](int id) {
      wxTextCtrl* found = nullptr;
      for (wxWindow* child : gs_dialog->GetChildren())
        if (child->GetId() == id && child->IsShown()) found = wxDynamicCast(child, wxTextCtrl);
      return found;
    };
    wxTextCtrl* field = shownField(f.field);
    wxTextCtrl* account = shownField(f.deviceCodePage ? ID_DEV_ACCOUNT : ID_PWD_ACCOUNT);
    ASSERT_NE(nullptr, field);
    ASSERT_NE(nullptr, account);
    const std::string typed = std::string("typed-") + std::to_string(f.field) + (f.deviceCodePage ? "-dev" : "-pwd");
    account->ChangeValue(typed);
    if (!f.deviceCodePage) child<wxTextCtrl>(gs_dialog, ID_PWD_PASSWORD)->ChangeValue("secret");
    pressEnter(field);
    EXPECT_EQ(typed, stored(Quovan::PROFILE_KEY));
    EXPECT_EQ(f.deviceCodePage ? "1" : "0", stored(Quovan::LOGINMODE_KEY));
  }

  gs_proxyDialog->Show(true);
  gs_proxyDialog->m_enableProxy->SetValue(false);
  for (wxTextCtrl* field : {gs_proxyDialog->m_proxyServer, gs_proxyDialog->m_proxyPort, gs_proxyDialog->m_proxyUser,
                            gs_proxyDialog->m_proxyPassword}) {
    SCOPED_TRACE(field->GetId());
    EXPECT_GE(field->GetSize().GetWidth(), field->GetTextExtent("proxy.internal.example.com").GetWidth());
    gs_proxyDialog->Show(true);
    pressEnter(field);
    EXPECT_FALSE(gs_proxyDialog->IsShown());
  }
}

// The proxy dialog goes with its settings window, however that is left: it
// is not left standing alone, and what was typed in it is given up as by
// Cancel.
TEST_F(DialogsTest, TheProxyDialogClosesWithItsSettingsWindow) {
  storeSettings({{Quovan::URL_KEY, "http://127.0.0.1:9"}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::HTTP_PROXY_ENABLED, "1"}, {Quovan::HTTP_PROXY_HOST, "stored.lan"},
                 {Quovan::HTTP_PROXY_PORT, "3128"}, {Quovan::HTTP_PROXY_USER, "u"},
                 {Quovan::HTTP_PROXY_PASSWORD, "s"}});
  createWindows();
  const std::pair<const char*, std::function<void()>> leaves[] = {
      {"close box", [] { gs_dialog->Close(); }},
      {"Escape", [] { pressEscape(gs_dialog); }},
      {"Cancel", [] {
         wxCommandEvent click(wxEVT_BUTTON, wxID_EXIT);
         gs_dialog->GetEventHandler()->ProcessEvent(click);
       }},
      {"hidden by the program", [] { gs_dialog->Show(false); }},
  };
  for (const auto& [how, leave] : leaves) {
    SCOPED_TRACE(how);
    gs_dialog->Show(true);
    wxHyperlinkEvent link(gs_dialog->FindWindow(ID_PROXY_LINK), ID_PROXY_LINK, "");
    gs_dialog->GetEventHandler()->ProcessEvent(link);
    ASSERT_TRUE(gs_proxyDialog->IsShown());
    gs_proxyDialog->m_proxyServer->ChangeValue("typed.lan");
    leave();
    pumpEvents();
    EXPECT_FALSE(gs_dialog->IsShown());
    EXPECT_FALSE(gs_proxyDialog->IsShown());
    EXPECT_EQ("stored.lan", utf8(gs_proxyDialog->m_proxyServer->GetValue()));
  }
}

// The dialogs of a sign-in are the sign-in window's own and stand in front
// of it, also with no window manager to keep them there (the sign-in window
// brought up again after a try, as a failed one does): what is typed goes to
// the dialog, not to the window behind it. One of them is open at a time:
// the one the sign-in asks for now.
TEST_F(DialogsTest, SignInDialogsStandInFrontOfTheWindowOneAtATime) {
  storeSettings({{Quovan::URL_KEY, "https://files.example.com"}, {Quovan::PROFILE_KEY, "anna"}});
  createWindows();
  for (wxWindow* dialog : std::vector<wxWindow*>{gs_2FAdialog, gs_devAuthdialog, gs_devAuthSessionTimeoutdialog,
                                                 gs_proxyDialog})
    EXPECT_EQ(gs_dialog, dialog->GetParent()) << utf8(dialog->GetLabel());
  gs_dialog->Show(true);
  uiPostEvent(SHOW_2FA_DIALOG, "ignored", 1);
  pumpEvents();
  ASSERT_TRUE(gs_2FAdialog->IsShown());
  uiBringToFront(gs_dialog);
  const std::string window = utf8(gs_dialog->GetTitle());
  const std::string code = utf8(gs_2FAdialog->GetTitle());
  EXPECT_TRUE(PxTest::eventually([&] {
    settle();
    return stackingPlace(window) >= 0 && stackingPlace(code) > stackingPlace(window);
  })) << "the window at " << stackingPlace(window) << ", the security-code dialog at " << stackingPlace(code);
  screenshot(gs_2FAdialog->GetScreenRect().Union(gs_dialog->GetScreenRect()), "security-code-in-front-of-settings");

  // The device code asked for: the security-code dialog goes; the session
  // expired: the device-code dialog goes.
  uiPostEvent(SHOW_DEV_AUTH_DIALOG, "Approve the device", 1);
  pumpEvents();
  EXPECT_TRUE(gs_devAuthdialog->IsShown());
  EXPECT_FALSE(gs_2FAdialog->IsShown());
  uiPostEvent(SHOW_DEV_SESSION_TIMEOUT_DIALOG, "ignored", 1);
  pumpEvents();
  EXPECT_TRUE(gs_devAuthSessionTimeoutdialog->IsShown());
  EXPECT_FALSE(gs_devAuthdialog->IsShown());
}
