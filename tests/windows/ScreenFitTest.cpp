// Every dialog and box stays inside the screen, whatever text it shows, in
// English and German, at the smallest screen the program is made for
// (800x600) and a larger one (1280x1024): the window lies inside the
// screen's usable area, its buttons are inside it and shown, no two of its
// controls overlap (a message drawn over its heading), and a server's long
// text (2,000 characters with a 300-character word, or the word alone) is
// shown whole in a pane of whole lines that scrolls when the screen has too
// little room for it. The table runs at this program's screen (1280x1024),
// and a second run of the program at 800x600 runs it there. Each case's
// screen is pictured (screenshots/onscreen-<screen>-<case>.png).
#include "WindowsEnv.h"

#include "client/engine/UiEvents.h"
#include "client/shell/ScreenFit.h"
#include "client/shell/TextPane.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "connector/Constants.h"
#include "connector/POManager.h"
#include "support/Eventually.h"
#include "support/RunTool.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

// A server's message of 2,000 characters holding a word of 300.
std::string longServerMessage() {
  const std::string prose =
      "Your device waits for approval. An administrator has to confirm it in the Devices view before the code "
      "shown there can be entered here; this may take a while during the migration of the accounts. ";
  std::string text = prose + std::string(300, 'W') + " ";
  while (text.size() < 2000) text += prose;
  return text.substr(0, 2000);
}

using Case = std::tuple<std::string, std::string>;  // the window, the language

// The windows of the table, and its languages.
const std::vector<std::string> kWindows = {"devauth",  "devauth-word",       "security-code", "expired-session",
                                           "proxy",    "sign-in",            "activity",      "box-remote-message",
                                           "box-update", "box-clear-cache"};
const std::vector<std::string> kLanguages = {"english", "german"};

// A case's test name.
std::string caseName(const std::string& window, const std::string& language) {
  std::string name = window + "_" + language;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

class DialogOnScreen : public WindowsTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    m_box.reset();
    useLanguage("english");
    WindowsTest::TearDown();
  }

  std::string window() const { return std::get<0>(GetParam()); }
  std::string language() const { return std::get<1>(GetParam()); }

  // Brings up the case's window as the program does, with its longest texts.
  wxTopLevelWindow* bringUp() {
    storeSettings({{Quovan::URL_KEY, "https://files.example.org"},
                   {Quovan::PROFILE_KEY, "anna." + std::string(120, 'l') + "@example.org"},
                   {Quovan::LOGINMODE_KEY, "1"}});
    // The windows are made in the language, as at start-up.
    useLanguage(language());
    createWindows();
    const std::string name = window();
    const auto tr = [](const char* text) { return Quovan::MyApp::getTranslation(text); };
    if (name == "devauth") {
      uiPostEvent(SHOW_DEV_AUTH_DIALOG, longServerMessage(), 1);
      pumpEvents();
      return gs_devAuthdialog;
    }
    if (name == "devauth-word") {
      uiPostEvent(SHOW_DEV_AUTH_DIALOG, std::string(300, 'W'), 1);
      pumpEvents();
      return gs_devAuthdialog;
    }
    if (name == "security-code") {
      uiPostEvent(SHOW_2FA_DIALOG, "", 1);
      pumpEvents();
      return gs_2FAdialog;
    }
    if (name == "expired-session") {
      uiPostEvent(SHOW_DEV_SESSION_TIMEOUT_DIALOG, "", 1);
      pumpEvents();
      return gs_devAuthSessionTimeoutdialog;
    }
    if (name == "proxy") return show(gs_proxyDialog);
    if (name == "sign-in") return show(gs_dialog);
    if (name == "activity") return show(gs_activityDialog);
    if (name == "box-remote-message") {
      m_box = pxMakeMessageBox(wxString::FromUTF8(longServerMessage()), uiProductName(), wxOK | wxICON_INFORMATION);
    } else if (name == "box-update") {
      m_box = pxMakeMessageBox(tr("A newer version is now available. Updating is highly recommended. Download the "
                                  "new version and exit now?"),
                               uiProductName(), wxYES_NO | wxICON_QUESTION);
    } else if (name == "box-clear-cache") {
      m_box = pxMakeMessageBox(tr("Close all open documents and press YES when ready"), tr("Clear Local Cache"),
                               wxYES_NO | wxICON_QUESTION);
    }
    return m_box ? show(m_box.get()) : nullptr;
  }

  static wxTopLevelWindow* show(wxTopLevelWindow* window) {
    window->Show(true);
    return window;
  }
  static wxString uiProductName() { return wxString::FromUTF8(wxGetApp().m_productName); }

  std::unique_ptr<wxDialog> m_box;
};

// The screen as "WxH".
std::string screenName() {
  const wxRect full = wxDisplay(0u).GetGeometry();
  return std::to_string(full.width) + "x" + std::to_string(full.height);
}

// The buttons of a window, also those inside its panels.
std::vector<wxButton*> buttonsOf(wxWindow* window) {
  std::vector<wxButton*> found;
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel() || !child->IsShown()) continue;
    if (auto* button = dynamic_cast<wxButton*>(child)) found.push_back(button);
    for (wxButton* inner : buttonsOf(child)) found.push_back(inner);
  }
  return found;
}

void expectInside(const wxRect& rect, const wxRect& area, const std::string& what) {
  EXPECT_TRUE(area.Contains(rect)) << what << " at " << rect.x << "," << rect.y << " " << rect.width << "x"
                                   << rect.height << ", the screen " << area.width << "x" << area.height;
}

TEST_P(DialogOnScreen, LiesInsideTheScreenWithItsButtonsShown) {
  wxTopLevelWindow* top = bringUp();
  ASSERT_NE(nullptr, top);
  settle();
  ASSERT_TRUE(top->IsShown());
  const wxRect area = uiScreenArea(top);
  expectInside(top->GetScreenRect(), area, "the window");

  // Its controls: shown ones inside the screen, no two overlapping, every
  // button among them.
  std::vector<wxWindow*> shown;
  for (wxWindow* child : top->GetChildren())
    if (!child->IsTopLevel() && child->IsShown()) shown.push_back(child);
  int buttons = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const std::string what = utf8(shown[i]->GetLabel()).substr(0, 60);
    expectInside(shown[i]->GetScreenRect(), area, what);
    EXPECT_TRUE(top->GetClientRect().Contains(shown[i]->GetRect())) << what << " outside its window";
    for (size_t j = i + 1; j < shown.size(); ++j)
      EXPECT_FALSE(shown[i]->GetRect().Intersects(shown[j]->GetRect()))
          << what << " overlaps " << utf8(shown[j]->GetLabel()).substr(0, 60);
  }
  for (wxButton* button : buttonsOf(top)) {
    ++buttons;
    EXPECT_TRUE(button->IsShownOnScreen()) << utf8(button->GetLabel());
    expectInside(button->GetScreenRect(), area, utf8(button->GetLabel()));
  }
  if (window() != "activity") EXPECT_GT(buttons, 0);  // the activity window has none

  // A server's long text: whole, in whole lines, scrolling where the screen
  // has no room for all of it, a few lines shown at least.
  for (wxWindow* child : shown) {
    auto* pane = dynamic_cast<TextPane*>(child);
    if (pane == nullptr) continue;
    wxString joined;
    for (const wxString& line : pane->lines()) {
      joined += line;
      EXPECT_LE(pane->GetTextExtent(line).GetWidth(), pane->GetClientSize().GetWidth()) << utf8(line);
    }
    wxString ink = pane->text();
    ink.Replace(" ", "");
    ink.Replace("\n", "");
    joined.Replace(" ", "");
    EXPECT_TRUE(ink == joined) << "the lines shown are not the text";
    EXPECT_EQ(pane->shownLines() * pane->lineHeight(), pane->GetClientSize().GetHeight());
    EXPECT_GE(pane->shownLines(), std::min<int>(3, static_cast<int>(pane->lines().size())));
    if (pane->scrolls()) {
      EXPECT_TRUE(pane->scrollBarHasItsOwnRoom());
      EXPECT_LT(pane->GetClientSize().GetWidth(), pane->GetSize().GetWidth());
    }
    if (window() == "devauth" || window() == "box-remote-message")
      EXPECT_GT(pane->lines().size(), 20u);  // the long message is the one shown
  }

  // The picture of the whole screen once the window was drawn.
  top->Raise();
  top->Refresh();
  top->Update();
  for (int i = 0; i < 3; ++i) settle();
  screenshot(wxDisplay(0u).GetGeometry(), "onscreen-" + screenName() + "-" + language() + "-" + window());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogOnScreen,
                         ::testing::Combine(::testing::ValuesIn(kWindows), ::testing::ValuesIn(kLanguages)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return caseName(std::get<0>(info.param), std::get<1>(info.param));
                         });

// The same table on a screen of 800x600: this program run again with that
// screen, for each window its cases only, each window a test case of its own
// (a run of a few cases stays well inside a test case's time on a busy
// machine; all the windows' runs in one did not).
class SmallScreen : public ::testing::TestWithParam<std::string> {};

TEST_P(SmallScreen, TheWindowLiesInsideAScreenOf800x600) {
  ASSERT_EQ(nullptr, std::getenv(SCREEN_SIZE_VARIABLE)) << "the run at 800x600 runs the table only";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string filter = "--gtest_filter=";
  for (const std::string& language : kLanguages)
    filter += "Dialogs/DialogOnScreen.LiesInsideTheScreenWithItsButtonsShown/" + caseName(GetParam(), language) + ":";
  ASSERT_EQ(0, ::setenv(SCREEN_SIZE_VARIABLE, "800x600", 1));
  std::string output;
  const int status = PxTest::runTool({self, filter}, &output);
  ::unsetenv(SCREEN_SIZE_VARIABLE);
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ] " + std::to_string(kLanguages.size()) + " tests."))
      << output;
}

INSTANTIATE_TEST_SUITE_P(Dialogs, SmallScreen, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
