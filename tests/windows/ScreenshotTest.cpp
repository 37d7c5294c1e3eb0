// Every window as the user meets it, at the default font, with the status
// bar (trayer) on the display, in English and in German: each title, label,
// button, field and column heading fits (nothing is cut), and a screenshot of
// each is saved under the build folder (screenshots/<window>.png, German ones
// as <window>-german.png), the status-bar menu included.
#include "WindowsEnv.h"

#include "client/engine/UiEvents.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/StatusBarIcon.h"
#include "client/windows/WindowHelpers.h"
#include "client/settings/Database.h"
#include "client/volume/Volume.h"
#include "connector/Network.h"
#include "connector/Constants.h"

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/evtloop.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/arrstr.h>
#include <wx/tooltip.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <Poco/File.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace {

class ScreenshotTest : public WindowsTest {
 protected:
  void TearDown() override {
    wxToolTip::Enable(true);
    WindowsTest::TearDown();
  }
  void SetUp() override {
    WindowsTest::SetUp();
    // The shipped languages, as at start-up.
    if (gs_pomanager.getTranslationLanguageList().empty())
      gs_pomanager.addMasterPoVfs(std::string(PX_BINARY_DIR) + "/client/translationsdc.zip", "core");
    gs_pomanager.setLanguage(language());
    wxToolTip::Enable(false);
    writeConfig({{Quovan::MOUNTPOINT_KEY, "/home/anna/cloudmount"}});
    storeSettings({{Quovan::URL_KEY, "https://files.example.com"},
                   {Quovan::PROFILE_KEY, "anna"},
                   {Quovan::LOGINMODE_KEY, "0"},
                   {Quovan::MOUNTPOINT_KEY, "/home/anna/cloudmount"}});
    // The engine has read its mount point; the window shows it as the
    // user's own (a setting config.xml carries is shown greyed).
    writeConfig({});
    createWindows();
  }
  // The language the windows are built in.
  virtual std::string language() const { return "english"; }
  // Shows the window, checks that its contents fit and saves its picture.
  void showAndCheck(wxTopLevelWindow* window, const std::string& name) {
    SCOPED_TRACE(name);
    // Away from the pointer, which rests at the screen's middle: no hover
    // effect or tool tip in the picture.
    window->Move(10, 40);
    window->Show(true);
    window->Raise();
    window->Refresh();
    window->Update();
    for (int i = 0; i < 4; ++i) settle();
    checkFits(window);
    // The first paint of a window comes late on a display without a window
    // manager: read the screen until the window's area holds a picture.
    std::string path;
    for (int i = 0; i < 100; ++i) {
      path = screenshot(window->GetScreenRect(), name);
      if (!path.empty() && painted(path)) break;
      settle();
    }
    EXPECT_TRUE(painted(path)) << name;
    EXPECT_FALSE(path.empty());
    EXPECT_GT(Poco::File(path).getSize(), 0u);
  }
  // Whether a picture holds more than a flat background.
  static bool painted(const std::string& path) {
    wxImage image;
    if (!image.LoadFile(path, wxBITMAP_TYPE_PNG)) return false;
    const unsigned char* data = image.GetData();
    const size_t pixels = static_cast<size_t>(image.GetWidth()) * image.GetHeight();
    size_t light = 0;
    for (size_t i = 0; i < pixels; ++i)
      if (data[3 * i] > 128) ++light;
    return light > pixels / 4;
  }
  void followLink(int id) {
    wxHyperlinkEvent event(gs_dialog->FindWindow(id), id, "");
    gs_dialog->GetEventHandler()->ProcessEvent(event);
  }
  static void checkFits(wxWindow* parent) {
    // The title, in the title bar's bold face, beside the bar's buttons.
    wxFont bold = parent->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    int titleWidth = 0;
    parent->GetTextExtent(parent->GetLabel(), &titleWidth, nullptr, nullptr, nullptr, &bold);
    EXPECT_GE(parent->GetSize().GetWidth(), titleWidth + UI_TITLE_BAR_ROOM) << utf8(parent->GetLabel());
    for (wxWindow* w : parent->GetChildren()) {
      if (!w->IsShown()) continue;
      const wxSize size = w->GetSize();
      const wxSize best = w->GetBestSize();
      if (dynamic_cast<wxStaticText*>(w) != nullptr || dynamic_cast<wxButton*>(w) != nullptr ||
          dynamic_cast<wxHyperlinkCtrl*>(w) != nullptr) {
        EXPECT_GE(size.GetWidth(), best.GetWidth()) << utf8(w->GetLabel());
        EXPECT_GE(size.GetHeight(), best.GetHeight()) << utf8(w->GetLabel());
        // Each line as drawn in the control's own face (a heading is bold
        // and larger): the control is as wide as the line, else the toolkit
        // wraps it again inside its room and the lines below are not shown.
        auto* staticText = dynamic_cast<wxStaticText*>(w);
        const wxString shown = staticText ? staticText->GetLabelText() : w->GetLabel();
        int lines = 0;
        for (const wxString& line : wxSplit(shown, '\n', '\0')) {
          ++lines;
          EXPECT_GE(size.GetWidth(), w->GetTextExtent(line).GetWidth()) << utf8(line);
        }
        EXPECT_GE(size.GetHeight(), lines * w->GetTextExtent("Ag").GetHeight()) << utf8(shown);
      } else if (auto* list = dynamic_cast<wxListCtrl*>(w)) {
        for (int column = 0; column < list->GetColumnCount(); ++column) {
          wxListItem heading;
          heading.SetMask(wxLIST_MASK_TEXT);
          list->GetColumn(column, heading);
          EXPECT_GE(list->GetColumnWidth(column), list->GetTextExtent(heading.GetText()).GetWidth())
              << utf8(heading.GetText());
        }
      } else if (auto* field = dynamic_cast<wxTextCtrl*>(w)) {
        EXPECT_GE(size.GetHeight(), best.GetHeight()) << utf8(field->GetValue());
        EXPECT_GE(field->GetClientSize().GetWidth(), field->GetTextExtent(field->GetValue()).GetWidth())
            << utf8(field->GetValue());
      }
      // Inside the window.
      const wxRect inside = parent->GetClientRect();
      EXPECT_LE(w->GetRect().GetRight(), inside.GetRight()) << utf8(w->GetLabel());
      EXPECT_LE(w->GetRect().GetBottom(), inside.GetBottom()) << utf8(w->GetLabel());
    }
  }
};

// Every text the window shows (its title, labels, buttons, links, the
// headings and cells of its lists) is German: none is an English text of the
// catalogue, composed from one, or holds a piece of one.
void checkNoEnglishLeft(wxTopLevelWindow* window) {
  std::vector<std::string> shown{utf8(window->GetTitle())};
  for (wxWindow* w : window->GetChildren()) {
    if (!w->IsShown()) continue;
    if (auto* list = dynamic_cast<wxListCtrl*>(w)) {
      for (int column = 0; column < list->GetColumnCount(); ++column) {
        wxListItem heading;
        heading.SetMask(wxLIST_MASK_TEXT);
        list->GetColumn(column, heading);
        shown.push_back(utf8(heading.GetText()));
        for (int row = 0; row < list->GetItemCount(); ++row) shown.push_back(utf8(list->GetItemText(row, column)));
      }
      continue;
    }
    auto* staticText = dynamic_cast<wxStaticText*>(w);
    std::string text = utf8(staticText ? staticText->GetLabelText() : w->GetLabel());
    std::replace(text.begin(), text.end(), '\n', ' ');
    shown.push_back(text);
  }
  for (const std::string& left : englishLeft(shown)) ADD_FAILURE() << left;
}

// One window per case: on a display without a window manager only the first
// window a test maps is reliably painted when it is pictured.
// A case is a window's name, and "-german" for the German texts.
class WindowPicture : public ScreenshotTest, public ::testing::WithParamInterface<std::string> {
 protected:
  static constexpr const char* kLongUploadName =
      "/My Files/Projekte/Quartalsberichte über die Entwicklung der Außenstellen im Norden.docx";
  // The upload's status is in the picture: its cell lies in the list's
  // visible area, wide enough for its text, and the picture of that cell
  // holds the text's dark pixels.
  void checkStatusInPicture(const std::string& status) {
    wxListCtrl* list = gs_activityDialog->m_uploadList;
    ASSERT_EQ(1, list->GetItemCount());
    ASSERT_EQ(88u, list->GetItemText(0, 0).length());
    EXPECT_EQ(status, utf8(list->GetItemText(0, 1)));
    wxRect cell;
    ASSERT_TRUE(list->GetSubItemRect(0, 1, cell));
    const wxRect visible(wxPoint(0, 0), list->GetClientSize());
    EXPECT_TRUE(visible.Contains(cell)) << cell.x << "+" << cell.width << " in " << visible.width;
    EXPECT_GE(cell.GetWidth(), list->GetTextExtent(list->GetItemText(0, 1)).GetWidth());
    // The list paints its rows after the window itself: the cell is read
    // until its text is there (the bound only catches a cell never painted).
    const wxRect area(list->ClientToScreen(cell.GetPosition()), cell.GetSize());
    std::string path;
    size_t dark = 0;
    for (int i = 0; i < 100 && dark <= 30; ++i) {
      if (i > 0) {
        list->Refresh();
        list->Update();
        settle();
      }
      path = screenshot(area, GetParam() + "-status");
      dark = darkPixels(path);
    }
    EXPECT_GT(dark, 30u) << path;
  }
  static size_t darkPixels(const std::string& path) {
    wxImage image;
    if (!image.LoadFile(path, wxBITMAP_TYPE_PNG)) return 0;
    const unsigned char* data = image.GetData();
    const size_t pixels = static_cast<size_t>(image.GetWidth()) * image.GetHeight();
    size_t dark = 0;
    for (size_t i = 0; i < pixels; ++i)
      if (data[3 * i] < 100 && data[3 * i + 1] < 100 && data[3 * i + 2] < 100) ++dark;
    return dark;
  }
  std::string language() const override { return isGerman() ? "german" : "english"; }
  bool isGerman() const { return GetParam().size() > 7 && GetParam().substr(GetParam().size() - 7) == "-german"; }
  std::string window() const { return isGerman() ? GetParam().substr(0, GetParam().size() - 7) : GetParam(); }
  void TearDown() override {
    gs_pomanager.setLanguage("english");
    ScreenshotTest::TearDown();
  }
};

TEST_P(WindowPicture, FitsItsContentAndIsPictured) {
  const std::string name = window();
  wxTopLevelWindow* window = nullptr;
  if (name == "sign-in") {
    window = gs_dialog;
  } else if (name == "sign-in-device-code") {
    followLink(ID_USE_CODE_LINK);
    window = gs_dialog;
  } else if (name == "security-code") {
    window = gs_2FAdialog;
  } else if (name == "device-code") {
    // The client's own text when the server sends none.
    uiPostEvent(SHOW_DEV_AUTH_DIALOG, "Authentication code is required to complete this process", 1);
    pumpEvents();
    window = gs_devAuthdialog;
  } else if (name == "expired-session" || name == "expired-session-german-chosen-later") {
    // Raised as the sign-in raises it; in the second case after the user
    // chose German in a program started in English (its title stays).
    if (name != "expired-session") gs_pomanager.setLanguage("german");
    uiPostEvent(SHOW_DEV_SESSION_TIMEOUT_DIALOG, "", 1);
    pumpEvents();
    window = gs_devAuthSessionTimeoutdialog;
  } else if (name == "proxy") {
    window = gs_proxyDialog;
  } else if (name == "activity") {
    // Lines as the engine writes them, a long one among them, and an upload
    // in progress beside a failed one.
    const std::vector<std::string> lines = {
        "Logged into https://files.example.com (anna)",
        "Mounting https://files.example.com to /home/anna.lindqvist/cloudmount", "Clearing cache ",
        "Error Authenticating with server with message : Host not found: files.example.invalid",
        "Upload of /My Files/Projects/2026/quarterly report with a rather long name.docx failed: Connection refused; "
        "it will be retried"};
    gActivityMessages.clear();
    gActivityMessages_toInsert.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
      const int id = static_cast<int>(i) + 1;
      gActivityMessages[id] = "2026-12-15 17:00:0" + std::to_string(i) + " : " + lines[i] + " # 0";
      gActivityMessages_toInsert.push_back(id);
    }
    // Through the engine, so the window's own refresh keeps them.
    auto conn = std::make_shared<Quovan::QuovanConnector>(engine().getServerSettings(), false, "Wendrix");
    {
      Platform::MutexLock lock(conn->m_uploadMutex);
      conn->m_uploadList = {{"/My Files/big.iso", 60}};
    }
    engine().setConnector(conn);
    {
      PxVolume::Volume::of(engine()).files().setUploadFailures({{"/My Files/b.txt", "nope"}});
    }
    engine().getUploadQueue(gUploadQueue);
    gs_activityDialog->loadItems();
    window = gs_activityDialog;
  } else if (name == "upload-queue") {
    // A name of 88 characters beside its status.
    gActivityMessages.clear();
    gActivityMessages_toInsert.clear();
    auto conn = std::make_shared<Quovan::QuovanConnector>(engine().getServerSettings(), false, "Wendrix");
    {
      Platform::MutexLock lock(conn->m_uploadMutex);
      conn->m_uploadList = {{kLongUploadName, 60}};
    }
    engine().setConnector(conn);
    engine().getUploadQueue(gUploadQueue);
    gs_activityDialog->loadItems();
    // The window's refresh rebuilds its lists every second, and a rebuilt
    // list paints its rows only after its next idle time: the list is held
    // still while it is pictured.
    gs_activityDialog->m_timer->Stop();
    window = gs_activityDialog;
  }
  ASSERT_NE(nullptr, window);
  showAndCheck(window, GetParam());
  if (isGerman()) checkNoEnglishLeft(window);
  if (name == "upload-queue")
    checkStatusInPicture(isGerman() ? "Wird hochgeladen (60 % erledigt)" : "Uploading (60% completed)");
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowPicture,
                         ::testing::Values("sign-in", "sign-in-device-code", "security-code", "device-code",
                                           "expired-session", "proxy", "activity", "sign-in-german",
                                           "sign-in-device-code-german", "security-code-german",
                                           "device-code-german", "expired-session-german", "proxy-german",
                                           "activity-german", "expired-session-german-chosen-later",
                                           "upload-queue", "upload-queue-german"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The status-bar menu: the icon is in the tray, and the menu it builds is
// popped up (from a small window at the tray's corner, where a click on the
// icon opens it) and pictured while open, then closed with Escape.
// Its own suite, instantiated after the windows' pictures: the key press that
// closes the menu goes through the display's input extension, after which
// this display paints newly shown windows late (under ctest every case has a
// display of its own anyway).
class MenuPicture : public ScreenshotTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string language() const override { return GetParam() == "menu-german" ? "german" : "english"; }
  void TearDown() override {
    gs_pomanager.setLanguage("english");
    ScreenshotTest::TearDown();
  }
};

TEST_P(MenuPicture, StatusBarMenuIsPictured) {
  if (!wxTaskBarIconBase::IsAvailable()) GTEST_SKIP() << "no status bar (trayer) on the display";
  MyTaskBarIcon& icon = *gs_dialog->m_taskBarIcon;
  ASSERT_TRUE(icon.IsIconInstalled());
  gs_dialog->Show(false);
  const wxSize display = wxGetDisplaySize();
  auto* anchor = new wxFrame(nullptr, wxID_ANY, "", wxPoint(display.GetWidth() - 300, 34), wxSize(300, 40),
                             wxFRAME_NO_TASKBAR | wxBORDER_NONE);
  anchor->Show();
  settle();
  std::string path;
  wxTimer shoot;
  shoot.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    settle();
    path = screenshot(wxRect(display.GetWidth() - 300, 0, 300, 480), GetParam());
    wxUIActionSimulator().Char(WXK_ESCAPE);
  });
  shoot.StartOnce(800);
  std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
  anchor->PopupMenu(menu.get(), 20, 4);
  anchor->Destroy();
  EXPECT_FALSE(path.empty());
}

INSTANTIATE_TEST_SUITE_P(StatusBar, MenuPicture, ::testing::Values("menu", "menu-german"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
