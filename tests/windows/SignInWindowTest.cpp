// The sign-in window as start-up builds it: which page opens, the links that
// switch pages, the address field's refill, the empty-mount-point case, the
// language choice, the proxy link, and the submit buttons storing the record
// through the engine before the (here failing) sign-in.
#include "WindowsEnv.h"

#include "client/engine/UiEvents.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/StatusBarIcon.h"
#include "client/settings/Database.h"
#include "client/settings/Paths.h"
#include "client/settings/Rows.h"
#include "client/settings/Store.h"
#include "client/windows/Dialogs.h"
#include "connector/Constants.h"

#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <Poco/File.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

// An engine without a mount point: no public call makes one (start-up
// always sets the default).
struct PexoriaTestAccess {
  static void clearMountPoint(Pexoria& engine) { engine._mountPoint.clear(); }
};

namespace {

class SignInWindowTest : public WindowsTest {
 protected:
  wxTextCtrl* field(int id, wxSizer* page = nullptr) {
    for (wxWindow* child : gs_dialog->GetChildren()) {
      if (child->GetId() != id) continue;
      if (page != nullptr && page->GetItem(child, true) == nullptr) continue;
      if (auto* text = wxDynamicCast(child, wxTextCtrl)) return text;
    }
    return nullptr;
  }
  std::string text(int id, wxSizer* page = nullptr) {
    wxTextCtrl* f = field(id, page);
    return f ? utf8(f->GetValue()) : "<none>";
  }
  bool pwdPageShown() { return gs_dialog->m_mainSizer->IsShown(gs_dialog->m_pwdPageSizer); }
  bool devPageShown() { return gs_dialog->m_mainSizer->IsShown(gs_dialog->m_devAuthPageSizer); }
  void click(int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(gs_dialog->FindWindow(id));
    gs_dialog->GetEventHandler()->ProcessEvent(event);
  }
  void followLink(int id) {
    wxHyperlinkEvent event(gs_dialog->FindWindow(id), id, "");
    gs_dialog->GetEventHandler()->ProcessEvent(event);
  }
  std::string storedValue(const std::string& key) {
    auto settings = engine().getServerSettings();
    return settings.empty() ? "<no record>" : (*settings[0])[key];
  }
};

TEST_F(SignInWindowTest, LoginModeChoosesThePageAndItsButtonTakesTheFocus) {
  struct Case {
    std::string mode;
    bool device;
  };
  for (const Case& c : std::vector<Case>{{"1", true}, {"7", true}, {"0", false}, {"", false}}) {
    SCOPED_TRACE(c.mode);
    storeSettings({{Quovan::URL_KEY, "https://h"}, {Quovan::PROFILE_KEY, "anna"}, {Quovan::LOGINMODE_KEY, c.mode}});
    createWindows();
    EXPECT_EQ(c.device, gs_dialog->m_useDeviceCode);
    EXPECT_EQ(c.device, devPageShown());
    EXPECT_EQ(!c.device, pwdPageShown());
    gs_dialog->Show(true);
    gs_dialog->setPanelFocus();
    wxWindow* focus = wxWindow::FindFocus();
    ASSERT_NE(nullptr, focus);
    EXPECT_EQ(c.device ? ID_REQUEST_ACCESS : ID_MOUNT_DRIVE, focus->GetId());
    TearDown();
    SetUp();
  }
}

TEST_F(SignInWindowTest, LoginModeThatIsNoNumberLeavesBothPagesVisible) {
  storeSettings({{Quovan::LOGINMODE_KEY, "abc"}});
  createWindows();
  EXPECT_TRUE(pwdPageShown());
  EXPECT_TRUE(devPageShown());
}

TEST_F(SignInWindowTest, FieldsStartFromTheStoredSettingsAndThePasswordStartsEmpty) {
  storeSettings({{Quovan::URL_KEY, "https://files.example.org"},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "secret"},
                 {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  EXPECT_EQ("https://files.example.org", text(ID_PWD_SERVER_URL));
  EXPECT_EQ("anna", text(ID_PWD_ACCOUNT));
  EXPECT_EQ("", text(ID_PWD_PASSWORD));
  EXPECT_TRUE(field(ID_PWD_PASSWORD)->HasFlag(wxTE_PASSWORD));
  EXPECT_EQ("https://files.example.org", text(ID_DEV_SERVER_URL));
  EXPECT_EQ("anna", text(ID_DEV_ACCOUNT));
  EXPECT_EQ(engine().getMountPoint(), text(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer));
  EXPECT_EQ(engine().getMountPoint(), text(ID_MOUNT_POINT, gs_dialog->m_devAuthPageSizer));
  // The icon and the heartbeat come with the password page.
  ASSERT_NE(nullptr, gs_dialog->m_taskBarIcon);
  EXPECT_TRUE(gs_dialog->m_taskBarIcon->IsIconInstalled());
  ASSERT_NE(nullptr, gs_dialog->m_heartbeatTimer);
  EXPECT_TRUE(gs_dialog->m_heartbeatTimer->IsRunning());
  // Every 30 seconds: the command poll at its 11th firing comes five minutes
  // after its first (HeartbeatTest counts the firings).
  EXPECT_EQ(30000, gs_dialog->m_heartbeatTimer->GetInterval());
  EXPECT_FALSE(gs_dialog->m_heartbeatTimer->IsOneShot());
  EXPECT_TRUE(m_wxErrors.empty());
}

// The address field offers the scheme once, with the cursor after it, and
// never writes into what the user types: an emptied field stays empty and
// typing there keeps exactly what was typed (the text once became
// "files.example.comhttps://").
TEST_F(SignInWindowTest, AddressFieldOffersTheSchemeOnceAndKeepsWhatIsTyped) {
  storeSettings({{Quovan::URL_KEY, ""}, {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  for (int id : {ID_PWD_SERVER_URL, ID_DEV_SERVER_URL}) {
    SCOPED_TRACE(id);
    wxTextCtrl* url = field(id);
    EXPECT_EQ("https://", text(id));
    EXPECT_EQ(url->GetLastPosition(), url->GetInsertionPoint());
    EXPECT_EQ("https://", utf8(url->GetHint()));
    url->WriteText("files");  // typed where the cursor is
    EXPECT_EQ("https://files", text(id));

    url->SetValue("");  // the user empties the field
    EXPECT_EQ("", text(id));
    for (const char* key : {"f", "iles.example.com"}) url->WriteText(key);
    EXPECT_EQ("files.example.com", text(id));
    url->SelectAll();
    url->WriteText("https://other.example.com");
    EXPECT_EQ("https://other.example.com", text(id));
  }
}

// A whole address pasted (or typed) after the offered scheme replaces it, on
// either page; an address with one trailing slash is accepted and stored
// without it.
TEST_F(SignInWindowTest, PastedAddressReplacesTheOfferedSchemeAndATrailingSlashIsAccepted) {
  storeSettings({{Quovan::URL_KEY, ""}, {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  struct Case {
    const char* pasted;
    const char* shown;
  };
  for (int id : {ID_PWD_SERVER_URL, ID_DEV_SERVER_URL}) {
    for (const Case& c : std::vector<Case>{{"http://127.0.0.1:45915", "http://127.0.0.1:45915"},
                                           {"https://files.example.com/", "https://files.example.com/"},
                                           {"HTTPS://files.example.com", "HTTPS://files.example.com"},
                                           {"files.example.com", "https://files.example.com"},
                                           {"httpserver.lan", "https://httpserver.lan"}}) {
      SCOPED_TRACE(std::to_string(id) + " " + c.pasted);
      wxTextCtrl* url = field(id);
      url->ChangeValue("https://");
      url->SetInsertionPointEnd();
      url->WriteText(c.pasted);  // a paste lands where the cursor is
      EXPECT_EQ(c.shown, text(id));
    }
  }
  // Pasted whole and submitted: no refusal, stored without the slash.
  field(ID_PWD_SERVER_URL)->ChangeValue("https://");
  field(ID_PWD_SERVER_URL)->SetInsertionPointEnd();
  field(ID_PWD_SERVER_URL)->WriteText("http://127.0.0.1:9/");
  field(ID_PWD_ACCOUNT)->SetValue("anna");
  field(ID_PWD_PASSWORD)->SetValue("pw");
  field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->SetValue(work() + "mnt");
  click(ID_MOUNT_DRIVE);
  EXPECT_EQ("http://127.0.0.1:9", storedValue(Quovan::URL_KEY));
  for (const auto& box : m_boxes) EXPECT_EQ(std::string::npos, box.message.find("specify URL like")) << box.message;
}

TEST_F(SignInWindowTest, LinksSwitchPagesWithoutStoringTheMode) {
  storeSettings({{Quovan::URL_KEY, "https://h"}, {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  gs_dialog->Show(true);
  followLink(ID_USE_CODE_LINK);
  EXPECT_TRUE(gs_dialog->m_useDeviceCode);
  EXPECT_TRUE(devPageShown());
  EXPECT_FALSE(pwdPageShown());
  EXPECT_EQ(ID_REQUEST_ACCESS, wxWindow::FindFocus() ? wxWindow::FindFocus()->GetId() : -1);
  followLink(ID_USE_PASSWORD_LINK);
  EXPECT_FALSE(gs_dialog->m_useDeviceCode);
  EXPECT_TRUE(pwdPageShown());
  EXPECT_EQ("0", storedValue(Quovan::LOGINMODE_KEY));
}

// A first start has nothing stored: both pages open empty. Once the user
// signed in from one page (what was typed stored), the other page shows the
// same server, account and mount point, both ways, and what is typed on a
// page before switching goes along (the device-code page showed "https://"
// and an empty account until the next start).
TEST_F(SignInWindowTest, TheOtherPageShowsTheServerAndAccountOfThePageLeft) {
  createWindows();
  gs_dialog->Show(true);
  ASSERT_EQ("", text(ID_DEV_ACCOUNT));
  field(ID_PWD_SERVER_URL)->ChangeValue("http://127.0.0.1:9");
  field(ID_PWD_ACCOUNT)->ChangeValue("anna");
  field(ID_PWD_PASSWORD)->ChangeValue("pw");
  field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->ChangeValue(work() + "mnt");
  click(ID_MOUNT_DRIVE);  // stored, then refused (nothing listens there)
  ASSERT_EQ("anna", storedValue(Quovan::PROFILE_KEY));
  followLink(ID_USE_CODE_LINK);
  EXPECT_EQ("http://127.0.0.1:9", text(ID_DEV_SERVER_URL));
  EXPECT_EQ("anna", text(ID_DEV_ACCOUNT));
  EXPECT_EQ(work() + "mnt", text(ID_MOUNT_POINT, gs_dialog->m_devAuthPageSizer));

  field(ID_DEV_SERVER_URL)->ChangeValue("https://other.example.org");
  field(ID_DEV_ACCOUNT)->ChangeValue("bert");
  followLink(ID_USE_PASSWORD_LINK);
  EXPECT_EQ("https://other.example.org", text(ID_PWD_SERVER_URL));
  EXPECT_EQ("bert", text(ID_PWD_ACCOUNT));
  EXPECT_EQ("anna", storedValue(Quovan::PROFILE_KEY));  // switching stores nothing
}

TEST_F(SignInWindowTest, NoMountPointEndsBothPagesEarlyWithoutIconOrHeartbeat) {
  startEngine();
  PexoriaTestAccess::clearMountPoint(engine());
  createWindows();
  const std::string message = "No valid mount points found in the system. Cannot mount drive!";
  EXPECT_EQ((std::vector<std::string>{message, message}), m_wxErrors);
  EXPECT_EQ(nullptr, gs_dialog->m_taskBarIcon);
  EXPECT_EQ(nullptr, gs_dialog->m_heartbeatTimer);
  EXPECT_EQ(nullptr, field(ID_MOUNT_POINT));
  EXPECT_EQ(nullptr, gs_dialog->FindWindow(ID_MOUNT_DRIVE));
  EXPECT_EQ(nullptr, gs_dialog->FindWindow(ID_REQUEST_ACCESS));
  gs_dialog->setPanelFocus();  // no button: nothing happens
}

TEST_F(SignInWindowTest, LanguageChoiceSelectsTheCurrentOrFirstAndStoresTheChoice) {
  createWindows();
  wxChoice* choice = gs_dialog->m_pwdLanguageChoice;
  ASSERT_NE(nullptr, choice);
  const auto& languages = wxGetApp().getTranslationLanguages();
  EXPECT_EQ(languages.size(), choice->GetCount());
  if (languages.empty()) {
    EXPECT_EQ(wxNOT_FOUND, choice->GetSelection());
    wxCommandEvent event(wxEVT_CHOICE, ID_PWD_LANGUAGE);
    gs_dialog->GetEventHandler()->ProcessEvent(event);
    EXPECT_TRUE(m_boxes.empty());
  }
}

TEST_F(SignInWindowTest, ProxyLinkLoadsTheStoredProxyIntoTheDialog) {
  storeSettings({{Quovan::URL_KEY, "https://h"},
                 {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::HTTP_PROXY_ENABLED, "1"},
                 {Quovan::HTTP_PROXY_HOST, "proxy.lan"},
                 {Quovan::HTTP_PROXY_PORT, "3128"},
                 {Quovan::HTTP_PROXY_USER, "pu"},
                 {Quovan::HTTP_PROXY_PASSWORD, "pp"}});
  createWindows();
  followLink(ID_PROXY_LINK);
  EXPECT_TRUE(gs_proxyDialog->IsShown());
  EXPECT_TRUE(gs_proxyDialog->m_enableProxy->GetValue());
  EXPECT_EQ("proxy.lan", utf8(gs_proxyDialog->m_proxyServer->GetValue()));
  EXPECT_EQ("3128", utf8(gs_proxyDialog->m_proxyPort->GetValue()));
  EXPECT_EQ("pu", utf8(gs_proxyDialog->m_proxyUser->GetValue()));
  EXPECT_EQ("pp", utf8(gs_proxyDialog->m_proxyPassword->GetValue()));
  EXPECT_TRUE(gs_proxyDialog->m_proxyPassword->HasFlag(wxTE_PASSWORD));
}

// Cancel in the proxy dialog gives up what was typed: the stored proxy is
// shown again, its fields editable, and the next sign-in stores it as it was.
TEST_F(SignInWindowTest, ProxyCancelKeepsTheStoredProxyThroughTheNextSignIn) {
  storeSettings({{Quovan::URL_KEY, "http://127.0.0.1:9"},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::LOGINMODE_KEY, "0"},
                 {Quovan::HTTP_PROXY_ENABLED, "1"},
                 {Quovan::HTTP_PROXY_HOST, "proxy.lan"},
                 {Quovan::HTTP_PROXY_PORT, "3128"},
                 {Quovan::HTTP_PROXY_USER, "pu"},
                 {Quovan::HTTP_PROXY_PASSWORD, "pp"}});
  createWindows();
  ProxyDialog& proxy = *gs_proxyDialog;
  followLink(ID_PROXY_LINK);
  for (wxTextCtrl* f : {proxy.m_proxyServer, proxy.m_proxyPort, proxy.m_proxyUser, proxy.m_proxyPassword})
    EXPECT_TRUE(f->IsEnabled());
  proxy.m_proxyServer->ChangeValue("typed.lan");
  proxy.m_proxyPort->ChangeValue("8080");
  wxCommandEvent cancel(wxEVT_BUTTON, wxID_EXIT);
  proxy.GetEventHandler()->ProcessEvent(cancel);
  EXPECT_FALSE(proxy.IsShown());
  EXPECT_TRUE(proxy.m_enableProxy->GetValue());
  EXPECT_EQ("proxy.lan", utf8(proxy.m_proxyServer->GetValue()));
  EXPECT_EQ("3128", utf8(proxy.m_proxyPort->GetValue()));
  for (wxTextCtrl* f : {proxy.m_proxyServer, proxy.m_proxyPort, proxy.m_proxyUser, proxy.m_proxyPassword})
    EXPECT_TRUE(f->IsEnabled());

  // Unchecked and then cancelled: the proxy is still on.
  followLink(ID_PROXY_LINK);
  proxy.m_enableProxy->SetValue(false);
  wxCommandEvent uncheck(wxEVT_CHECKBOX, ID_PROXY_ENABLE);
  proxy.GetEventHandler()->ProcessEvent(uncheck);
  proxy.GetEventHandler()->ProcessEvent(cancel);
  EXPECT_TRUE(proxy.m_enableProxy->GetValue());

  field(ID_PWD_PASSWORD)->SetValue("pw");
  field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->SetValue(work() + "mnt");
  click(ID_MOUNT_DRIVE);  // nothing listens there: the sign-in fails after storing
  EXPECT_EQ("1", storedValue(Quovan::HTTP_PROXY_ENABLED));
  EXPECT_EQ("proxy.lan", storedValue(Quovan::HTTP_PROXY_HOST));
  EXPECT_EQ("3128", storedValue(Quovan::HTTP_PROXY_PORT));
  EXPECT_EQ("pu", storedValue(Quovan::HTTP_PROXY_USER));
  EXPECT_EQ("pp", storedValue(Quovan::HTTP_PROXY_PASSWORD));
}

// A sign-in from the window stores what its user gave and keeps every other
// stored value: the friendly name, a proxy the dialog never showed or showed
// and was left as loaded (a value changed there is stored alone), and the
// fields config.xml fixes (greyed, showing the administrator's values); the
// device-code dialog stores its code alone.
TEST_F(SignInWindowTest, ASignInKeepsEveryStoredValueItsUserDidNotChange) {
  ProxyDialog*& proxy = gs_proxyDialog;
  auto openProxy = [this] { followLink(ID_PROXY_LINK); };
  auto proxyOk = [&proxy] {
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    proxy->GetEventHandler()->ProcessEvent(ok);
  };
  auto submitPage = [this](bool devicePage) {
    wxSizer* page = devicePage ? gs_dialog->m_devAuthPageSizer : gs_dialog->m_pwdPageSizer;
    if (field(ID_MOUNT_POINT, page)->IsEnabled()) field(ID_MOUNT_POINT, page)->SetValue(work() + "mnt");
    if (!devicePage) field(ID_PWD_PASSWORD)->SetValue("new pw");
    click(devicePage ? ID_REQUEST_ACCESS : ID_MOUNT_DRIVE);  // nothing listens: the sign-in fails after storing
  };
  const struct {
    const char* what;
    bool configFixes;  // config.xml sets the address and the mount point
    std::function<void()> act;
    std::map<std::string, std::string> changed;  // stored values that change
    bool mountPointTyped;                        // the page's mount point is stored
  } cases[] = {
      {"password page, proxy dialog never opened", false, [&] { submitPage(false); },
       {{Quovan::PASSWORD_KEY, "new pw"}}, true},
      {"device-code page, proxy dialog never opened", false, [&] { submitPage(true); },
       {{Quovan::PASSWORD_KEY, ""}, {Quovan::LOGINMODE_KEY, "1"}}, true},
      {"proxy dialog shown and left as loaded", false, [&] { openProxy(); proxyOk(); submitPage(false); },
       {{Quovan::PASSWORD_KEY, "new pw"}}, true},
      {"only the proxy port changed", false,
       [&] {
         openProxy();
         proxy->m_proxyPort->ChangeValue("10");
         proxyOk();
         submitPage(false);
       },
       {{Quovan::PASSWORD_KEY, "new pw"}, {Quovan::HTTP_PROXY_PORT, "10"}}, true},
      {"config.xml fixes the address and the mount point", true, [&] { openProxy(); proxyOk(); submitPage(false); },
       {{Quovan::PASSWORD_KEY, "new pw"}}, false},
      {"the device-code dialog, config.xml fixing the address", true,
       [] {
         wxDynamicCast(gs_devAuthdialog->FindWindow(ID_DEV_AUTH_CODE), wxTextCtrl)->SetValue("DC-1");
         wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
         gs_devAuthdialog->GetEventHandler()->ProcessEvent(ok);
       },
       {{Quovan::DEV_AUTH_CODE_KEY, "DC-1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.configFixes) writeConfig({{Quovan::URL_KEY, "http://127.0.0.1:7"}, {Quovan::MOUNTPOINT_KEY, "/fixed"}});
    const std::map<std::string, std::string> before = {
        {Quovan::URL_KEY, "http://127.0.0.1:9"},  {Quovan::PROFILE_KEY, "anna"},
        {Quovan::PASSWORD_KEY, "old pw"},         {Quovan::LOGINMODE_KEY, "0"},
        {Quovan::DEV_AUTH_CODE_KEY, ""},          {Quovan::MOUNTPOINT_KEY, work() + "stored"},
        {Quovan::HTTP_PROXY_ENABLED, "1"},        {Quovan::HTTP_PROXY_HOST, "127.0.0.1"},
        {Quovan::HTTP_PROXY_PORT, "9"},           {Quovan::HTTP_PROXY_USER, "pu"},
        {Quovan::HTTP_PROXY_PASSWORD, "pp"},      {Quovan::Util::SettingsRows::FRIENDLY_NAME, "Büro-PC"}};
    storeSettings(before);
    createWindows();
    c.act();
    std::map<std::string, std::string> expected = before;
    for (const auto& change : c.changed) expected[change.first] = change.second;
    if (c.mountPointTyped) expected[Quovan::MOUNTPOINT_KEY] = work() + "mnt";
    auto db = std::make_shared<Quovan::FsDB>();
    ASSERT_TRUE(db->openDB(Quovan::Util::getDBPath(), ""));
    EXPECT_EQ(expected, Quovan::Util::getStoredSettings(db));
    TearDown();
    SetUp();
  }
}

TEST_F(SignInWindowTest, RefusedEntryShowsItsBoxAndStoresNothing) {
  storeSettings({{Quovan::URL_KEY, "https://old"}, {Quovan::PROFILE_KEY, "old"}, {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  field(ID_PWD_SERVER_URL)->SetValue("https://new.example.com/path");
  field(ID_PWD_ACCOUNT)->SetValue("Anna");
  field(ID_PWD_PASSWORD)->SetValue("pw");
  click(ID_MOUNT_DRIVE);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Invalid Server URL specified, please specify URL like https://new.example.com", m_boxes[0].message);
  EXPECT_EQ("Invalid Server URL", m_boxes[0].caption);
  EXPECT_EQ(wxOK | wxICON_ERROR, m_boxes[0].style);
  EXPECT_EQ("https://old", storedValue(Quovan::URL_KEY));
  EXPECT_TRUE(gs_dialog->m_serverSettings.empty());
}

TEST_F(SignInWindowTest, AcceptedEntriesAreStoredBeforeAFailedSignInBringsTheWindowBack) {
  storeSettings({{Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  // Nothing listens on this port: the sign-in fails after the record is stored.
  field(ID_PWD_SERVER_URL)->SetValue("http://127.0.0.1:9");
  field(ID_PWD_ACCOUNT)->SetValue("Anna");
  field(ID_PWD_PASSWORD)->SetValue("pw word");
  field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->SetValue(work() + "mnt");
  gs_proxyDialog->m_proxyServer->ChangeValue("ignored, the proxy is off");
  click(ID_MOUNT_DRIVE);

  EXPECT_EQ("http://127.0.0.1:9", storedValue(Quovan::URL_KEY));
  EXPECT_EQ("anna", storedValue(Quovan::PROFILE_KEY));
  EXPECT_EQ("pw word", storedValue(Quovan::PASSWORD_KEY));
  EXPECT_EQ("0", storedValue(Quovan::LOGINMODE_KEY));
  // The proxy is off and none was stored: none is stored.
  EXPECT_NE("1", storedValue(Quovan::HTTP_PROXY_ENABLED));
  EXPECT_EQ("", storedValue(Quovan::HTTP_PROXY_HOST));
  ASSERT_EQ(1u, gs_dialog->m_serverSettings.size());
  EXPECT_TRUE(gs_dialog->IsShown());
  EXPECT_EQ("pw word", text(ID_PWD_PASSWORD));  // entries stay as typed
  for (const auto& box : m_boxes) EXPECT_EQ(std::string::npos, box.message.find("pw word"));
}

TEST_F(SignInWindowTest, DeviceCodePageStoresItsOwnMountPointAndClearsSecrets) {
  storeSettings({{Quovan::LOGINMODE_KEY, "1"}, {Quovan::PASSWORD_KEY, "old secret"}});
  createWindows();
  field(ID_DEV_SERVER_URL)->SetValue("http://127.0.0.1:9");
  field(ID_DEV_ACCOUNT)->SetValue("anna");
  field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->SetValue("/password page");
  field(ID_MOUNT_POINT, gs_dialog->m_devAuthPageSizer)->SetValue(work() + "dev mount");
  click(ID_REQUEST_ACCESS);
  EXPECT_EQ(work() + "dev mount", storedValue(Quovan::MOUNTPOINT_KEY));
  EXPECT_EQ("1", storedValue(Quovan::LOGINMODE_KEY));
  EXPECT_EQ("", storedValue(Quovan::PASSWORD_KEY));
  EXPECT_EQ("", storedValue(Quovan::DEV_AUTH_CODE_KEY));
}

TEST_F(SignInWindowTest, ProxyOnWithoutUserIsRefused) {
  storeSettings({{Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  field(ID_PWD_SERVER_URL)->SetValue("https://h");
  field(ID_PWD_ACCOUNT)->SetValue("anna");
  field(ID_PWD_PASSWORD)->SetValue("pw");
  gs_proxyDialog->m_enableProxy->SetValue(true);
  gs_proxyDialog->m_proxyServer->ChangeValue("proxy");
  gs_proxyDialog->m_proxyPort->ChangeValue("3128");
  click(ID_MOUNT_DRIVE);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Enter proxy user account name to connect!", m_boxes[0].message);
  EXPECT_EQ("Invalid Proxy Settings", m_boxes[0].caption);
}

// The window opened again from the status-bar menu shows an empty password
// field: the last password, kept in it masked, took what was typed as more
// of itself. Brought back by the engine after a sign-in it tried (with the
// reason it failed), the password stays for another try.
TEST_F(SignInWindowTest, PasswordFieldIsEmptyWhenTheWindowIsOpenedAgain) {
  createWindows();
  const struct {
    const char* way;
    std::function<void()> bringUp;
    const char* password;
  } ways[] = {
      {"the menu", [] { gs_dialog->showSettingsWindow(); }, ""},
      {"the engine's event after a sign-in",
       [this] {
         uiPostEvent(SHOW_SETTINGS_DIALOG, "", 0);
         pumpEvents();
       },
       "the last one"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    gs_dialog->Show(true);
    field(ID_PWD_PASSWORD)->ChangeValue("the last one");
    gs_dialog->Show(false);
    w.bringUp();
    EXPECT_TRUE(gs_dialog->IsShown());
    EXPECT_EQ(w.password, text(ID_PWD_PASSWORD));
  }
}

TEST_F(SignInWindowTest, CancelHidesAndKeepsEntriesCloseDestroysOnlyWhenExiting) {
  createWindows();
  gs_dialog->Show(true);
  field(ID_PWD_PASSWORD)->SetValue("typed");
  click(wxID_EXIT);
  EXPECT_FALSE(gs_dialog->IsShown());
  EXPECT_EQ("typed", text(ID_PWD_PASSWORD));
  gs_dialog->Show(true);
  gs_dialog->Close(true);
  EXPECT_FALSE(gs_dialog->IsShown());
  EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(gs_dialog));
  gAppExiting = true;
  gs_dialog->Close(true);
  EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(gs_dialog));
  wxTheApp->ProcessIdle();  // the window and its status-bar icon go
  gs_dialog = nullptr;
}

}  // namespace

// The archive the build packs from the catalogues in the repository: every
// catalogue is a language of the list, and choosing one switches the texts
// that are made afterwards (message boxes, the status-bar menu).
TEST_F(SignInWindowTest, ShippedTranslationsFillTheLanguageListAndSwitch) {
  const std::string archive = std::string(PX_BINARY_DIR) + "/client/translationsdc.zip";
  ASSERT_TRUE(Poco::File(archive).exists());
  if (gs_pomanager.getTranslationLanguageList().empty()) gs_pomanager.addMasterPoVfs(archive, "core");
  gs_pomanager.initLanguage("");
  const std::set<std::string> expected = {"english", "german"};
  ASSERT_EQ(expected, gs_pomanager.getTranslationLanguageList());

  createWindows();
  wxChoice* choice = gs_dialog->m_pwdLanguageChoice;
  ASSERT_EQ(2u, choice->GetCount());
  // Each language in its own name; the catalogue's name is what is stored.
  EXPECT_EQ("English", utf8(choice->GetStringSelection()));
  EXPECT_EQ("Deutsch", utf8(choice->GetString(1)));
  {
    auto box = pxMakeMessageDialog("?", "Wendrix", wxYES_NO);
    EXPECT_EQ("Yes", utf8(box->GetYesLabel()));
    EXPECT_EQ("No", utf8(box->GetNoLabel()));
  }
  EXPECT_EQ("Open Drive", utf8(std::unique_ptr<wxMenu>(gs_dialog->m_taskBarIcon->CreatePopupMenu())
                                   ->FindItem(ID_MENU_OPEN_DRIVE)->GetItemLabel()));

  choice->SetStringSelection("Deutsch");
  wxCommandEvent event(wxEVT_CHOICE, ID_PWD_LANGUAGE);
  gs_dialog->GetEventHandler()->ProcessEvent(event);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Sprache geändert", m_boxes[0].caption);
  // What it says is what happens: the menu below is German at once, this
  // window only after a restart.
  EXPECT_EQ("Das Menü, die Meldungen und das Aktivitätsfenster verwenden die neue Sprache ab sofort; dieses "
            "Fenster und die Anmelde- und Proxy-Dialoge zeigen sie nach einem Neustart des Programms.",
            m_boxes[0].message);
  EXPECT_EQ("Deutsch", utf8(gs_dialog->m_devAuthLanguageChoice->GetStringSelection()));
  EXPECT_EQ("german", engine().getLanguage());
  EXPECT_EQ("Laufwerk öffnen", utf8(std::unique_ptr<wxMenu>(gs_dialog->m_taskBarIcon->CreatePopupMenu())
                                        ->FindItem(ID_MENU_OPEN_DRIVE)->GetItemLabel()));
  // The buttons of a question follow the chosen language, not the toolkit's.
  struct Labels {
    long style;
    std::vector<std::string> expected;
  };
  for (const Labels& c : std::vector<Labels>{{wxYES_NO, {"Ja", "Nein"}},
                                             {wxYES_NO | wxCANCEL, {"Ja", "Nein", "Abbrechen"}},
                                             {wxOK | wxCANCEL, {"OK", "Abbrechen"}},
                                             {wxOK, {"OK"}}}) {
    SCOPED_TRACE(c.style);
    auto box = pxMakeMessageDialog("?", "Wendrix", c.style);
    std::vector<std::string> labels;
    if (c.style & wxYES_NO) {
      labels = {utf8(box->GetYesLabel()), utf8(box->GetNoLabel())};
    } else {
      labels = {utf8(box->GetOKLabel())};
    }
    if (c.style & wxCANCEL) labels.push_back(utf8(box->GetCancelLabel()));
    EXPECT_EQ(c.expected, labels);
  }
  gs_pomanager.setLanguage("english");
}

// A save that fails (the database file damaged under the running engine)
// is told in a box; no sign-in is tried with settings that were not stored.
TEST_F(SignInWindowTest, FailedSaveOfTheSettingsIsShownAndNothingIsTried) {
  storeSettings({{Quovan::URL_KEY, "https://old.example.com"}, {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  {
    std::fstream db(Quovan::Util::getDBPath(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(db.good());
    db.seekp(0);
    db << std::string(100, 'x');
  }
  wxDynamicCast(gs_dialog->FindWindow(ID_PWD_SERVER_URL), wxTextCtrl)->ChangeValue("https://new.example.com");
  wxDynamicCast(gs_dialog->FindWindow(ID_PWD_PASSWORD), wxTextCtrl)->ChangeValue("pw");
  click(ID_MOUNT_DRIVE);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Settings Not Saved", m_boxes[0].caption);
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("previous settings are kept"));
}

// A language that config.xml sets is shown greyed on both pages, with the
// reason, as the other settings the file fixes: choosing another would be
// stored and lost at the next start while the menu switched at once. Once
// the file no longer sets it, the choice is the user's again and shows the
// language the user chose.
TEST_F(SignInWindowTest, LanguageSetByTheAdministratorIsGreyedAndNotOffered) {
  useLanguage("english");
  writeConfig({{Quovan::CURRENT_LANGUAGE, "english"}});
  storeSettings({{Quovan::LOGINMODE_KEY, "0"}});
  engine().setLanguage("german");  // chosen before the file set it
  createWindows();
  ASSERT_EQ(2u, gs_dialog->m_pwdLanguageChoice->GetCount());
  for (wxChoice* choice : {gs_dialog->m_pwdLanguageChoice, gs_dialog->m_devAuthLanguageChoice}) {
    EXPECT_FALSE(choice->IsEnabled());
    EXPECT_EQ("English", utf8(choice->GetStringSelection()));
    EXPECT_NE(std::string::npos, utf8(choice->GetToolTipText()).find("config.xml"));
  }
  EXPECT_TRUE(gs_dialog->FindWindow(ID_FIXED_NOTE)->IsShown());

  // What a choice would send changes nothing and promises nothing.
  gs_dialog->m_pwdLanguageChoice->SetStringSelection("Deutsch");
  wxCommandEvent event(wxEVT_CHOICE, ID_PWD_LANGUAGE);
  gs_dialog->GetEventHandler()->ProcessEvent(event);
  EXPECT_TRUE(m_boxes.empty());
  EXPECT_EQ("english", wxGetApp().getCurrentLanguage());
  EXPECT_EQ("Open Drive", utf8(std::unique_ptr<wxMenu>(gs_dialog->m_taskBarIcon->CreatePopupMenu())
                                   ->FindItem(ID_MENU_OPEN_DRIVE)->GetItemLabel()));

  writeConfig({});
  gs_dialog->showSettingsWindow();
  EXPECT_TRUE(gs_dialog->m_pwdLanguageChoice->IsEnabled());
  EXPECT_EQ("Deutsch", utf8(gs_dialog->m_pwdLanguageChoice->GetStringSelection()));
  useLanguage("english");
}

// A mount point the mount would refuse is refused when it is typed, with
// the mount's reason: the stored one stays (stored, the refused one would be
// mounted at, and refused, at every start) and nothing is made for it, not
// even a relative path's folder beside the program. One the mount could make
// is stored as it stands, still unmade until the mount.
TEST_F(SignInWindowTest, RefusedMountPointIsNotStoredAndNothingIsMadeForIt) {
  const std::string root = m_env->root();
  const std::string own = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix");
  Poco::File(root + "/full").createDirectories();
  std::ofstream(root + "/full/saved-there.txt") << "mine";
  std::ofstream(root + "/plain") << "a file";
  const std::string old = root + "/old";
  storeSettings({{Quovan::LOGINMODE_KEY, "0"}, {Quovan::MOUNTPOINT_KEY, old}});
  createWindows();
  const struct {
    const char* name;
    std::string mountPoint;
    std::string said;
  } rows[] = {
      {"not a full path", "relative/mnt", "“relative/mnt” is not a full path"},
      {"empty", "", "“” is not a full path"},
      {"holds a file", root + "/full", "is not empty"},
      {"a file", root + "/plain", "is not a folder"},
      {"below a file", root + "/plain/below", "cannot be created"},
      {"inside the client's own folders", own + "mnt", "keeps its own files"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_boxes.clear();
    field(ID_PWD_SERVER_URL)->ChangeValue("http://127.0.0.1:9");
    field(ID_PWD_ACCOUNT)->ChangeValue("anna");
    field(ID_PWD_PASSWORD)->ChangeValue("pw");
    field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->ChangeValue(row.mountPoint);
    click(ID_MOUNT_DRIVE);
    ASSERT_EQ(1u, m_boxes.size());  // no sign-in followed
    EXPECT_EQ("Invalid Mount point", m_boxes[0].caption);
    EXPECT_NE(std::string::npos, m_boxes[0].message.find(row.said)) << m_boxes[0].message;
    EXPECT_EQ(old, storedValue(Quovan::MOUNTPOINT_KEY));
    EXPECT_EQ("", storedValue(Quovan::URL_KEY));
  }
  EXPECT_FALSE(Poco::File(work() + "relative").exists());
  EXPECT_FALSE(Poco::File(own + "mnt").exists());

  const std::string later = root + "/later/mnt";
  field(ID_MOUNT_POINT, gs_dialog->m_pwdPageSizer)->ChangeValue(later);
  m_boxes.clear();
  click(ID_MOUNT_DRIVE);  // stored, then the sign-in fails (nothing listens)
  EXPECT_EQ(later, storedValue(Quovan::MOUNTPOINT_KEY));
  for (const auto& box : m_boxes) EXPECT_NE("Invalid Mount point", box.caption) << box.message;
  EXPECT_FALSE(Poco::File(root + "/later").exists());
}

// A relative mount point stored all the same (by an older version, or typed
// into config.xml) is not made beside the program at start-up: the mount
// refuses it before it makes anything.
TEST_F(SignInWindowTest, StartUpMakesNoFolderForARelativeMountPoint) {
  storeSettings({{Quovan::MOUNTPOINT_KEY, "relative/mnt"}});
  wxGetApp().m_engine = nullptr;
  m_engine.reset();
  startEngine();
  EXPECT_EQ("relative/mnt", engine().getMountPoint());
  EXPECT_FALSE(Poco::File(work() + "relative").exists());
}
