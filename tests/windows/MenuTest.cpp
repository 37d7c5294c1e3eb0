// The status-bar menu: check marks read from the engine at each opening, the
// switches inverting the engine's values, the size items, the warning of
// "Unlimited", the clear-cache question, the items that bring windows up and
// the left click on the icon.
#include "WindowsEnv.h"

#include "client/model/CachePath.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/StatusBarIcon.h"
#include "connector/Constants.h"

#include <wx/menu.h>
#include <wx/taskbar.h>

#include <Poco/File.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class MenuTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    createWindows();
    ASSERT_NE(nullptr, gs_dialog->m_taskBarIcon);
  }
  MyTaskBarIcon& icon() { return *gs_dialog->m_taskBarIcon; }
  // Opens the menu as the toolkit does for a status-bar icon: builds it and
  // shows it, with no update events.
  std::unique_ptr<wxMenu> open() { return std::unique_ptr<wxMenu>(icon().CreatePopupMenu()); }
  void choose(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    icon().ProcessEvent(event);
  }
  std::vector<int> checkedSizes() {
    auto menu = open();
    std::vector<int> out;
    for (int id : {ID_MENU_10MB, ID_MENU_30MB, ID_MENU_50MB, ID_MENU_100MB, ID_MENU_UNLIMITED})
      if (menu->IsChecked(id)) out.push_back(id);
    return out;
  }
};

TEST_F(MenuTest, ItemsAndLabels) {
  auto menu = open();
  EXPECT_EQ(14u + 5u, [&] {
    size_t n = 0;
    for (int id = 10001; id <= 10023; ++id)
      if (menu->FindItem(id)) ++n;
    return n;
  }());
  EXPECT_EQ("E&xit", utf8(menu->FindItem(ID_MENU_EXIT)->GetItemLabel()));
  // The program that shows folders, as this desktop names it.
  EXPECT_EQ("Open File Manager on Startup", utf8(menu->FindItem(ID_MENU_OPEN_FINDER_ON_STARTUP)->GetItemLabel()));
  EXPECT_EQ("Unlimited", utf8(menu->FindItem(ID_MENU_UNLIMITED)->GetItemLabel()));
  EXPECT_TRUE(menu->FindItem(ID_MENU_MUTE)->IsCheckable());
  EXPECT_FALSE(menu->FindItem(ID_MENU_CLEAR_CACHE)->IsCheckable());
}

// Every label of the menu and its submenus, as the toolkit holds it.
void collectLabels(const wxMenu& menu, std::vector<std::string>& out) {
  for (const wxMenuItem* item : menu.GetMenuItems()) {
    if (item->IsSeparator()) continue;
    out.push_back(utf8(item->GetItemLabel()));
    if (item->GetSubMenu() != nullptr) collectLabels(*item->GetSubMenu(), out);
  }
}

// German chosen: every label is German (the size items say the same in both
// languages), at the opening after the language was switched.
TEST_F(MenuTest, GermanChosenLeavesNoEnglishLabel) {
  useLanguage("german");
  auto menu = open();
  std::vector<std::string> labels;
  collectLabels(*menu, labels);
  useLanguage("english");
  EXPECT_EQ(14u + 5u + 2u, labels.size());  // the items and the two submenus
  EXPECT_EQ("Unbegrenzt", utf8(menu->FindItem(ID_MENU_UNLIMITED)->GetItemLabel()));
  EXPECT_EQ("30 MB", utf8(menu->FindItem(ID_MENU_30MB)->GetItemLabel()));
  for (const std::string& left : englishLeft(labels)) ADD_FAILURE() << left;
}

TEST_F(MenuTest, SwitchesInvertTheEngineValueAndTheMarkFollows) {
  struct Switch {
    int id;
    std::function<bool()> get;
  };
  const std::vector<Switch> switches = {
      {ID_MENU_LOCK_ON_EDIT, [this] { return engine().getLockOnEdit(); }},
      {ID_MENU_MUTE, [this] { return engine().getMuteMessages(); }},
      {ID_MENU_OPEN_FINDER_ON_STARTUP, [this] { return engine().getOpenExplorerOnStartup(); }},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.id);
    const bool before = s.get();
    EXPECT_EQ(before, open()->IsChecked(s.id));
    choose(s.id);
    EXPECT_EQ(!before, s.get());
    EXPECT_EQ(!before, open()->IsChecked(s.id));
    choose(s.id);
    EXPECT_EQ(before, s.get());
  }
  // The mute switch also updates the copy the notification handler reads.
  choose(ID_MENU_MUTE);
  EXPECT_EQ(engine().getMuteMessages(), g_muteMessages);
  // A value changed elsewhere shows at the next opening.
  engine().setLockOnEdit(true);
  EXPECT_TRUE(open()->IsChecked(ID_MENU_LOCK_ON_EDIT));
}

TEST_F(MenuTest, SizeItemsMarkTheEngineLimitAndSetIt) {
  engine().setMaxDownloadSize(20);
  EXPECT_TRUE(checkedSizes().empty());
  choose(ID_MENU_30MB);
  EXPECT_EQ(30, engine().getMaxDownloadSize());
  EXPECT_EQ(std::vector<int>{ID_MENU_30MB}, checkedSizes());
  choose(ID_MENU_100MB);
  EXPECT_EQ(std::vector<int>{ID_MENU_100MB}, checkedSizes());
  EXPECT_TRUE(m_boxes.empty());

  // "Unlimited" warns every time, also when the limit is already 0.
  for (int round = 0; round < 2; ++round) {
    choose(ID_MENU_UNLIMITED);
    EXPECT_EQ(0, engine().getMaxDownloadSize());
  }
  ASSERT_EQ(2u, m_boxes.size());
  EXPECT_EQ("Warning", m_boxes[1].caption);
  EXPECT_EQ(wxOK | wxICON_EXCLAMATION, m_boxes[1].style);
  EXPECT_EQ(std::vector<int>{ID_MENU_UNLIMITED}, checkedSizes());
}

TEST_F(MenuTest, ClearCacheAsksFirstAndNoLeavesTheCacheAlone) {
  const std::string cached = Quovan::Util::getCachePath("Pexoria", "Wendrix") + "keep.txt";
  Poco::File(Quovan::Util::getCachePath("Pexoria", "Wendrix")).createDirectories();
  PxTest::writeWholeFile(cached, "x");
  m_boxAnswer = wxNO;
  choose(ID_MENU_CLEAR_CACHE);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ(wxYES_NO | wxICON_QUESTION, m_boxes[0].style);
  EXPECT_TRUE(Poco::File(cached).exists());
  m_boxAnswer = wxYES;
  choose(ID_MENU_CLEAR_CACHE);
  EXPECT_FALSE(Poco::File(cached).exists());
  ASSERT_EQ(3u, m_boxes.size());
  EXPECT_EQ("Cached data cleared", m_boxes[2].message);
  EXPECT_EQ("Clear Local Cache", m_boxes[2].caption);  // a title that fits its text
}

// A clear that is refused (a link in the cache's place, another user's cache
// folder) is told as refused with the reason, never as done; nothing of what
// the link leads to is touched.
TEST_F(MenuTest, ARefusedClearIsToldAsRefused) {
  const std::string cache = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  const std::string root = cache.substr(0, cache.size() - 1);
  const std::string theirs = m_env->root() + "/theirs";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link in the cache's place" : "another user's cache");
    if (!link && ::geteuid() != 0) continue;  // giving a folder away needs root
    Poco::File(theirs).createDirectories();
    PxTest::writeWholeFile(theirs + "/kept.txt", "theirs");
    if (link) {
      ASSERT_EQ(0, ::symlink(theirs.c_str(), root.c_str()));
    } else {
      Poco::File(root).createDirectories();
      PxTest::writeWholeFile(root + "/kept.txt", "theirs");
      ASSERT_EQ(0, ::chown(root.c_str(), 65534, 65534));
    }
    m_boxes.clear();
    m_boxAnswer = wxYES;
    choose(ID_MENU_CLEAR_CACHE);
    ASSERT_EQ(2u, m_boxes.size());
    EXPECT_EQ(0u, m_boxes[1].message.find("The cached data was not cleared: ")) << m_boxes[1].message;
    EXPECT_NE(std::string::npos, m_boxes[1].message.find(link ? "symbolic link" : "belongs to another user"))
        << m_boxes[1].message;
    EXPECT_EQ(wxOK | wxICON_ERROR, m_boxes[1].style);
    EXPECT_TRUE(Poco::File((link ? theirs : root) + "/kept.txt").exists());
    Poco::File(root).remove(true);
  }
}

TEST_F(MenuTest, SettingsAndActivityItemsBringTheirWindowsUp) {
  choose(ID_MENU_SETTINGS);
  EXPECT_TRUE(gs_dialog->IsShown());
  choose(ID_MENU_SHOW_ACTIVITY);
  EXPECT_TRUE(gs_activityDialog->IsShown());
}

// A single left click on the icon, with nothing mounted, brings the sign-in
// window (with a drive mounted it opens the drive's folder).
TEST_F(MenuTest, ALeftClickBringsTheSignInWindowWhileNothingIsMounted) {
  ASSERT_FALSE(gs_dialog->IsShown());
  wxTaskBarIconEvent click(wxEVT_TASKBAR_LEFT_DOWN, &icon());
  icon().ProcessEvent(click);
  pumpEvents();
  EXPECT_TRUE(gs_dialog->IsShown());
  EXPECT_TRUE(m_opened.empty());
}

TEST_F(MenuTest, HelpOpensTheSupportAddressWithoutAShell) {
  wxGetApp().m_supportUrl = "https://support.example.com/a b;c";
  choose(ID_MENU_HELP);
  EXPECT_EQ(std::vector<std::string>{"https://support.example.com/a b;c"}, m_opened);
}

}  // namespace

TEST_F(MenuTest, RunAtStartupFromABuildFolderSaysWhyAndStaysUnchecked) {
  EXPECT_FALSE(open()->IsChecked(ID_MENU_RUN_AT_STARTUP));
  choose(ID_MENU_RUN_AT_STARTUP);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Run at Startup", m_boxes[0].caption);
  EXPECT_NE(std::string::npos, m_boxes[0].message.find("installed program")) << m_boxes[0].message;
  EXPECT_FALSE(open()->IsChecked(ID_MENU_RUN_AT_STARTUP));
  EXPECT_TRUE(GetRunOnStartup() == false);
}
