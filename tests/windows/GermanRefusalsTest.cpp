// The refusals of the mount point and of Run at Startup with German chosen:
// the box and the activity line are German sentences; the system's own words
// (English) stand only in brackets, and the values (folders, commands) as
// they are. Real refusals (a sign-in whose mount point is refused, the menu
// item of a program run from its build folder, an autostart folder that
// cannot be made) and every kind of mount point problem the system can hand
// up.
#include "WindowsEnv.h"

#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "client/windows/ActivityViewer.h"
#include "client/engine/UiEvents.h"
#include "client/model/EntryNames.h"
#include "client/volume/MountPointWords.h"
#include "client/windows/StatusBarIcon.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Constants.h"
#include "connector/POManager.h"
#include "connector/UiText.h"
#include "client/volume/MountThread.h"
#include "platform/Desktop.h"

#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <Poco/File.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

// The English words of a sentence left outside its brackets once its values
// (folders, commands) are taken out; empty when none is left.
std::vector<std::string> englishOutsideBrackets(std::string text, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (value.empty()) continue;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value)) text.erase(at, value.size());
  }
  std::string outside;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (depth == 0) outside += c;
    if (c == ')' && depth > 0) --depth;
  }
  static const std::set<std::string> english = {
      "the",   "The",   "is",      "not",     "cannot",  "could", "be",     "and",    "folder", "drive",
      "mount", "Mount", "mounted", "failed",  "Failed",  "Run",   "try",    "again",  "exist",  "created",
      "used",  "empty", "program", "installed", "needs", "This",  "copy",   "runs",   "from",   "its",
      "with",  "written", "removed", "entry", "unknown", "started", "login", "choose", "another", "holds"};
  std::vector<std::string> left;
  std::istringstream words(outside);
  std::string word;
  while (words >> word) {
    std::string letters;
    for (char c : word)
      if (std::isalpha(static_cast<unsigned char>(c)) || (c & 0x80)) letters += c;
    if (english.count(letters)) left.push_back(letters);
  }
  return left;
}

// What the activity window shows for a line of the log: its message in the
// chosen language.
std::string shownMessage(const std::string& line) {
  std::string message = line;
  const size_t sep = message.find(" : ");
  if (sep != std::string::npos) message = message.substr(sep + 3);
  const size_t hash = message.rfind(" # ");
  if (hash != std::string::npos) message = message.substr(0, hash);
  return gs_pomanager.getShownTranslation(message);
}

class GermanRefusalsTest : public WindowsTest {
 protected:
  void TearDown() override {
    useLanguage("english");
    wxGetApp().unMount();
    wxGetApp().m_fuseThread.reset();
    Pexoria::withdrawInstance(m_engine.get());
    WindowsTest::TearDown();
  }
  // The newest activity line written since `after` (a line id) that holds
  // `value`, as the window shows it.
  std::string activityLineWith(const std::string& value, int after) {
    std::map<int, std::string> messages;
    engine().getActivityMessages(messages);
    for (auto it = messages.rbegin(); it != messages.rend() && it->first > after; ++it)
      if (it->second.find(value) != std::string::npos) return shownMessage(it->second);
    return std::string();
  }
  int lastActivityLine() {
    std::map<int, std::string> messages;
    engine().getActivityMessages(messages);
    return messages.empty() ? 0 : messages.rbegin()->first;
  }
  // Each shown text: German, nothing English outside brackets.
  static void expectGerman(const std::vector<std::string>& shown, const std::vector<std::string>& values) {
    for (const std::string& text : shown) {
      SCOPED_TRACE(text);
      EXPECT_FALSE(text.empty());
      for (const std::string& word : englishOutsideBrackets(text, values)) ADD_FAILURE() << "English: " << word;
    }
    for (const std::string& left : englishLeft(shown)) ADD_FAILURE() << left;
  }
};

TEST_F(GermanRefusalsTest, MountPointRefusalsAreGermanInTheBoxAndTheActivityLine) {
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  const std::string root = m_env->root();
  Poco::File(root + "/full").createDirectories();
  std::ofstream(root + "/full/saved-there.txt") << "mine";
  std::ofstream(root + "/plain") << "a file";
  Poco::File(root + "/nofuse").createDirectories();
  const bool fuseDevice = ::access("/dev/fuse", R_OK | W_OK) == 0;
  const struct {
    const char* name;
    std::string mountPoint;
    bool withoutTheMountTool;
  } rows[] = {
      {"holds a file", root + "/full", false},
      {"a file", root + "/plain", false},
      {"below a file", root + "/plain/below", false},
      {"not a full path", "relative/mnt", false},
      {"no mount tool", root + "/new/mnt", true},
  };
  createWindows();
  Pexoria::publishInstance(m_engine.get());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.withoutTheMountTool && !fuseDevice) continue;  // refused for /dev/fuse already
    storeSettings({{Quovan::URL_KEY, server.url()},
                   {Quovan::PROFILE_KEY, "anna"},
                   {Quovan::PASSWORD_KEY, "pw"},
                   {Quovan::LOGINMODE_KEY, "0"},
                   {Quovan::MOUNTPOINT_KEY, row.mountPoint}});
    useLanguage("german");
    m_boxes.clear();
    const int before = lastActivityLine();
    const std::string nofuse = root + "/nofuse";
    std::unique_ptr<PxTest::ScopedEnv> path;
    if (row.withoutTheMountTool) path = std::make_unique<PxTest::ScopedEnv>("PATH", nofuse.c_str());
    EXPECT_FALSE(wxGetApp().setupDrive());
    pumpEvents();
    ASSERT_EQ(1u, m_boxes.size());
    const std::string line = activityLineWith("Mount failed: ", before);
    useLanguage("english");
    EXPECT_NE(std::string::npos, line.find("Einbinden fehlgeschlagen: ")) << line;
    expectGerman({m_boxes[0].message, line}, {row.mountPoint, server.url()});
  }
  EXPECT_FALSE(wxGetApp().isMounted());
  EXPECT_EQ("mine", [&] {
    std::ifstream in(root + "/full/saved-there.txt");
    std::string kept;
    std::getline(in, kept);
    return kept;
  }());
}

// A mount point refused as it is typed in the settings window, before
// anything is stored: the box is German, its title and its reason.
TEST_F(GermanRefusalsTest, MountPointRefusedInTheSettingsWindowIsGerman) {
  const std::string below = m_env->root() + "/plain/below";
  std::ofstream(m_env->root() + "/plain") << "a file";
  createWindows();
  useLanguage("german");
  for (const std::string& mountPoint : {std::string("relative/mnt"), below}) {
    SCOPED_TRACE(mountPoint);
    m_boxes.clear();
    for (wxWindow* child : gs_dialog->GetChildren()) {
      auto* text = dynamic_cast<wxTextCtrl*>(child);
      if (text == nullptr || gs_dialog->m_pwdPageSizer->GetItem(child, true) == nullptr) continue;
      if (child->GetId() == ID_PWD_SERVER_URL) text->ChangeValue("http://127.0.0.1:9");
      if (child->GetId() == ID_PWD_ACCOUNT || child->GetId() == ID_PWD_PASSWORD) text->ChangeValue("anna");
      if (child->GetId() == ID_MOUNT_POINT) text->ChangeValue(mountPoint);
    }
    wxCommandEvent click(wxEVT_BUTTON, ID_MOUNT_DRIVE);
    gs_dialog->GetEventHandler()->ProcessEvent(click);
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_EQ("Ungültiger Einhängepunkt", m_boxes[0].caption);
    expectGerman({m_boxes[0].message}, {mountPoint});
  }
  useLanguage("english");
}

// Every kind of problem the system can hand up about a mount point, worded
// and shown as the box and the activity line show it.
TEST_F(GermanRefusalsTest, EveryMountPointProblemIsWordedInGerman) {
  using Kind = Platform::MountPointProblem::Kind;
  const std::string folder = "/home/anna/Wendrix Drive";
  const std::string command = "fusermount -u -z " + folder;
  const struct {
    Kind kind;
    std::string systemWords;
    std::string command;
  } rows[] = {
      {Kind::NotFullPath, "", ""},
      {Kind::LeftMounted, "", command},
      {Kind::CannotUse, "Permission denied", ""},
      {Kind::Missing, "", ""},
      {Kind::CannotCreate, "Not a directory", ""},
      {Kind::NotAFolder, "", ""},
      {Kind::HoldsAMount, "", command},
      {Kind::NotEmpty, "", ""},
      {Kind::CannotRead, "Permission denied", ""},
      {Kind::NoFuseDevice, "No such file or directory", ""},
      {Kind::NoFuseTool, "", ""},
  };
  createWindows();
  useLanguage("german");
  for (const auto& row : rows) {
    Platform::MountPointProblem problem;
    problem.kind = row.kind;
    problem.folder = folder;
    problem.systemWords = row.systemWords;
    problem.command = row.command;
    const std::string words = PxVolume::mountPointWords(problem);
    SCOPED_TRACE(words);
    ASSERT_FALSE(words.empty());
    if (!row.systemWords.empty()) {
      EXPECT_NE(std::string::npos, words.find("(" + row.systemWords + ")"));
    }
    const std::string box = gs_pomanager.getShownTranslation(words);
    const std::string line = gs_pomanager.getShownTranslation(Quovan::fillText("Mount failed: %s", {words}));
    const std::string mountThread =
        gs_pomanager.getShownTranslation(Quovan::fillText("The drive could not be mounted. %s", {words}));
    expectGerman({box, line, mountThread}, {folder, command});
  }
  EXPECT_TRUE(PxVolume::mountPointWords(Platform::MountPointProblem()).empty());
}

// Run at Startup's refusals: a program run from its build folder (the menu
// item), and for an installed one an autostart folder that cannot be made,
// an entry that cannot be written or removed.
TEST_F(GermanRefusalsTest, RunAtStartupRefusalsAreGerman) {
  createWindows();
  useLanguage("german");
  // The menu item, for this program (run from its build folder).
  m_boxes.clear();
  ASSERT_NE(nullptr, gs_dialog->m_taskBarIcon);
  wxCommandEvent item(wxEVT_MENU, ID_MENU_RUN_AT_STARTUP);
  gs_dialog->m_taskBarIcon->ProcessEvent(item);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Bei der Anmeldung starten", m_boxes[0].caption);
  expectGerman({m_boxes[0].message}, {Platform::executableFile()});
  // A copy outside an installation may have been built or copied there:
  // the sentence claims neither.
  EXPECT_EQ(std::string::npos, m_boxes[0].message.find("erstellt")) << m_boxes[0].message;

  // An installed program, by where its install put its resources.
  const std::string prefix = m_env->root() + "/prefix";
  const std::string exe = prefix + "/bin/wendrix";
  Poco::File(prefix + "/bin").createDirectories();
  Poco::File(prefix + "/share/wendrix").createDirectories();
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(prefix + "/share/wendrix/" + std::string(Platform::INSTALLED_RESOURCE_MARK)) << "zip";
  ASSERT_TRUE(Platform::isInstalledProgram(exe));
  const std::string autostart = Platform::autostartFolder();
  const std::string entry = autostart + "/com.pexoria.wendrix.desktop";
  const struct {
    const char* name;
    std::function<void()> plant;
    bool enable;
    std::string program;
  } rows[] = {
      {"a file where the autostart folder goes",
       [&] {
         if (Poco::File(autostart).exists()) Poco::File(autostart).remove(true);
         std::ofstream(autostart) << "in the way";
       },
       true, exe},
      {"a folder where the entry goes",
       [&] {
         if (Poco::File(autostart).exists()) Poco::File(autostart).remove(true);
         Poco::File(entry + "/inside").createDirectories();
       },
       true, exe},
      {"the entry cannot be removed", [] {}, false, exe},
      {"the program's path unknown", [] {}, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant();
    std::string why;
    EXPECT_FALSE(SetRunOnStartupOf(row.program, row.enable, &why));
    // As the menu item's box shows it.
    expectGerman({utf8(uiShown(why))}, {autostart, entry, exe});
  }
  if (Poco::File(autostart).exists()) Poco::File(autostart).remove(true);
  useLanguage("english");
}

// A download that failed, a create the server refused and names a new file
// cannot have, as the activity window and the notices show them with
// German chosen (the lines made the way the drive makes them; the window's
// picture is saved): the connector's reasons German too, "Failed" said
// once, no English but the paths.
TEST_F(GermanRefusalsTest, AFailedDownloadAndRefusedNamesAreGerman) {
  createWindows();
  const std::string big = "/demo/Quartalsbericht 2026.pdf";
  const std::string lines[] = {
      Quovan::fillText(" Error %s downloading file %s",
                       {"Failed: " + Quovan::fillText("Incomplete download (%s of %s bytes)", {"100000", "200000"}), big}),
      Quovan::fillText(" Error %s downloading file %s", {"Failed: Bad HTTP Status for Download File", big}),
      Quovan::fillText("The file %s could not be created on the server: %s",
                       {"/demo/neu.txt", "Upload refused with HTTP status 500"}),
      EntryNames::refusalText(EntryNames::NewNameRefusal::Backslash, "/demo/a\\b.txt"),
      EntryNames::refusalText(EntryNames::NewNameRefusal::BlankEdge, "/demo/ a.txt"),
  };
  for (const std::string& line : lines) engine().insertActivityMessage(line, 0);
  useLanguage("german");
  gActivityMessages.clear();
  gs_activityDialog->Show(true);
  wxTimer timer;
  wxTimerEvent tick(timer);
  gs_activityDialog->onTimer(tick);
  // As wide as the screen, for as much of the lines as it takes in the
  // picture (the list's size event lays its column out again, when it comes).
  wxListCtrl* list = gs_activityDialog->m_activityList;
  gs_activityDialog->SetSize(0, 0, wxGetDisplaySize().GetWidth(), 400);
  EXPECT_TRUE(PxTest::eventually([&] {
    settle();
    return list->GetClientSize().GetWidth() > 600 && list->GetColumnWidth(0) == list->GetClientSize().GetWidth();
  }));
  screenshot(gs_activityDialog->GetScreenRect(), "activity-german-failures");

  std::vector<std::string> shown;
  for (int row = 0; row < list->GetItemCount(); ++row) {
    std::string text = utf8(list->GetItemText(row));
    text = text.substr(text.find(" : ") + 3);
    if (text.find("/demo/") != std::string::npos) shown.push_back(text);
  }
  ASSERT_EQ(5u, shown.size());
  EXPECT_EQ("Herunterladen fehlgeschlagen: Unvollständig heruntergeladen (100000 von 200000 Bytes) (Datei " + big + ") ",
            shown[0]);
  // The notice of a refused name, as the sign-in window shows it.
  PxTest::LogCapture log("pxwendrix");
  wxThreadEvent notice(UiEvt::SHOW_NOTIFICATION);
  notice.SetString(uiFromUtf8(lines[3]));
  gs_dialog->OnShowNotification(notice);
  EXPECT_TRUE(log.contains("Notification Wendrix : [/demo/a\\b.txt]: Ein umgekehrter Schrägstrich")) << log.all();
  expectGerman(shown, {big, "/demo/neu.txt", "/demo/a\\b.txt", "/demo/ a.txt"});
  gs_activityDialog->Close(true);
}

}  // namespace

