// The activity window: nothing asked of the engine while hidden; while shown,
// each refresh lists new activity messages once, oldest first, and rebuilds
// the upload list from the engine's connection object's upload table.
#include "WindowsEnv.h"

#include "client/volume/Volume.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Network.h"
#include "connector/POManager.h"
#include "support/Eventually.h"

#include <wx/listctrl.h>
#include <wx/timer.h>

#include <set>

namespace {

class ActivityViewerTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    createWindows();
    gUploadQueue.clear();
    gActivityMessages.clear();
    gActivityMessages_toInsert.clear();
    engine().insertActivityMessage("started", 0);
    m_viewer = gs_activityDialog;
    m_viewer->m_activityList->DeleteAllItems();
  }
  void TearDown() override {
    useLanguage("english");
    WindowsTest::TearDown();
  }
  void tick() {
    wxTimer timer;
    wxTimerEvent event(timer);
    m_viewer->onTimer(event);
  }
  std::vector<std::string> column(wxListCtrl* list, int col) {
    std::vector<std::string> out;
    for (int row = 0; row < list->GetItemCount(); ++row) out.push_back(utf8(list->GetItemText(row, col)));
    return out;
  }
  // The message part of each activity row (time stamp and " : " removed).
  std::vector<std::string> activityRows() {
    std::vector<std::string> out;
    for (const std::string& row : column(m_viewer->m_activityList, 0)) {
      const size_t sep = row.find(" : ");
      out.push_back(sep == std::string::npos ? row : row.substr(sep + 3));
    }
    return out;
  }
  void setUploads(const std::map<std::string, int>& uploads) {
    auto conn = std::make_shared<Quovan::QuovanConnector>(engine().getServerSettings(), false, "Wendrix");
    {
      Platform::MutexLock lock(conn->m_uploadMutex);
      conn->m_uploadList = uploads;
    }
    engine().setConnector(conn);
  }
  void setFailedUploads(const std::map<std::string, std::string>& failed) {
    PxVolume::Volume::of(engine()).files().setUploadFailures(failed);
  }
  // Every text the window shows: title, headings, cells.
  std::vector<std::string> shownTexts() {
    std::vector<std::string> out{utf8(m_viewer->GetTitle())};
    for (wxListCtrl* list : {m_viewer->m_activityList, m_viewer->m_uploadList}) {
      for (int col = 0; col < list->GetColumnCount(); ++col) {
        wxListItem heading;
        heading.SetMask(wxLIST_MASK_TEXT);
        list->GetColumn(col, heading);
        out.push_back(utf8(heading.GetText()));
        for (const std::string& cell : column(list, col))
          if (!cell.empty()) out.push_back(cell);
      }
    }
    return out;
  }
  ActivityViewer* m_viewer = nullptr;
};

// The engine keeps its lines and statuses in English; the window shows them
// in the language chosen when it shows them, so lines made before German was
// chosen are German too, and the network's reasons are told by what they
// mean (their own words after them).
TEST_F(ActivityViewerTest, GermanChosenLeavesNoEnglishText) {
  for (const char* line :
       {"Logged into https://files.example.com (anna)", "Mounting https://files.example.com to /home/anna/cloudmount",
        "Clearing cache ", "Upload of /My Files/a.txt failed: Connection refused; it will be retried",
        "Changes that could not be uploaded were kept in /home/anna/.local/share/Pexoria/Wendrix/Recovered/1",
        "Error Authenticating with server with message : Host not found: files.example.invalid",
        "Error Authenticating with server with message : Timeout: no complete reply within 20 s",
        "Server https://files.example.com cannot be reached", "Wendrix v1.0 Starting ",
        "The remote wipe discarded your unsent changes of 2 files: /My Files/a.txt, /My Files/b.txt"})
    engine().insertActivityMessage(line, 0);
  setUploads({{"/My Files/big.iso", 60}});
  setFailedUploads({{"/My Files/b.txt", "nope"}});
  useLanguage("german");
  m_viewer->Show(true);
  tick();

  EXPECT_EQ("Aktivität", utf8(m_viewer->GetTitle()));
  const std::vector<std::string> rows = activityRows();
  ASSERT_EQ(11u, rows.size());
  EXPECT_EQ("Angemeldet bei https://files.example.com (anna) ", rows[1]);
  EXPECT_EQ("https://files.example.com wird in /home/anna/cloudmount eingebunden ", rows[2]);
  EXPECT_NE(std::string::npos, rows[4].find("Der Server hat die Verbindung abgelehnt (Connection refused)"))
      << rows[4];
  EXPECT_NE(std::string::npos, rows[6].find("Der Servername wurde nicht gefunden (Host not found: files.example.invalid)"))
      << rows[6];
  EXPECT_NE(std::string::npos, rows[10].find("/My Files/a.txt, /My Files/b.txt")) << rows[10];
  EXPECT_EQ((std::vector<std::string>{"Wird hochgeladen (60 % erledigt)", "Fehlgeschlagen: nope; es wird erneut versucht"}),
            column(m_viewer->m_uploadList, 1));
  for (const std::string& left : englishLeft(shownTexts())) ADD_FAILURE() << left;

  // Back to English while the window is open: at the next refresh the rows
  // already listed are shown in English, once each.
  useLanguage("english");
  tick();
  EXPECT_EQ("Activity View", utf8(m_viewer->GetTitle()));
  ASSERT_EQ(11u, activityRows().size());
  EXPECT_EQ("Logged into https://files.example.com (anna) ", activityRows()[1]);
  EXPECT_EQ("Failed: nope; it will be retried", column(m_viewer->m_uploadList, 1)[1]);
  setFailedUploads({});
}

TEST_F(ActivityViewerTest, HiddenWindowAsksNothingAndShowsTheEmptyQueueRow) {
  setUploads({{"/My Files/a.txt", 40}});
  gUploadQueue.push_back("stale#line");
  tick();
  EXPECT_TRUE(gUploadQueue.empty());
  EXPECT_TRUE(gActivityMessages.empty());
  EXPECT_EQ(std::vector<std::string>{"Nothing to upload ... "}, column(m_viewer->m_uploadList, 0));
  EXPECT_EQ(std::vector<std::string>{""}, column(m_viewer->m_uploadList, 1));
}

TEST_F(ActivityViewerTest, ShownWindowListsMessagesOnceAndUploadsWithStatus) {
  setUploads({{"/My Files/a.txt", 40}, {"/My Files/b#1.txt", 0}});
  engine().insertActivityMessage("first", 0);
  engine().insertActivityMessage("second with # inside", 2);
  m_viewer->Show(true);
  tick();
  EXPECT_EQ((std::vector<std::string>{"started ", "first ", "second with # inside "}), activityRows());
  EXPECT_EQ((std::vector<std::string>{"/My Files/a.txt", "/My Files/b#1.txt"}), column(m_viewer->m_uploadList, 0));
  EXPECT_EQ((std::vector<std::string>{"Uploading (40% completed)", "Uploading (0% completed)"}),
            column(m_viewer->m_uploadList, 1));

  tick();  // nothing new: no second row
  EXPECT_EQ(3u, activityRows().size());
  engine().insertActivityMessage("third", 0);
  setUploads({});
  tick();
  EXPECT_EQ("third ", activityRows().back());
  EXPECT_EQ(std::vector<std::string>{"Nothing to upload ... "}, column(m_viewer->m_uploadList, 0));

  // Closing empties the list; the next refresh after showing lists the log again.
  m_viewer->Close(true);
  EXPECT_FALSE(m_viewer->IsShown());
  EXPECT_EQ(0, m_viewer->m_activityList->GetItemCount());
  m_viewer->Show(true);
  tick();
  EXPECT_EQ(4u, activityRows().size());
}

TEST_F(ActivityViewerTest, LongListLosesItsOldestRowsBeforeNewOnesAreAdded) {
  m_viewer->Show(true);
  tick();
  for (int i = 0; i < 250; ++i) m_viewer->m_activityList->InsertItem(m_viewer->m_activityList->GetItemCount(), "old");
  m_viewer->m_activityList->SetItemText(51, "oldest kept");  // 251 rows: the top 51 go
  engine().insertActivityMessage("new", 0);
  tick();
  EXPECT_EQ(201, m_viewer->m_activityList->GetItemCount());
  EXPECT_EQ("oldest kept", utf8(m_viewer->m_activityList->GetItemText(0)));
  EXPECT_EQ("new ", activityRows().back());
}

}  // namespace

// A long activity line is cut at the list's edge with "..." (the list draws
// a cell's cut text so; the row keeps it whole for its tool tip), never
// scrolled out of the window's side. A long upload status (a failure's
// reason) is shown whole: its column grows to it.
TEST_F(ActivityViewerTest, LongActivityLinesAreCutAndLongStatusesShownWhole) {
  const std::string message =
      "Error Failed: Internal Server Error (HTTP 500) uploading file /My Files/Projects/2026/quarterly report "
      "with a rather long name.docx";
  const std::string status = "Failed: Internal Server Error (HTTP 500); it is kept and sent again";
  gActivityMessages[7] = "2026-12-14 18:00:00 : " + message + " # 0";
  gActivityMessages_toInsert = {7};
  gUploadQueue = {"/My Files/quarterly report.docx#" + status};
  m_viewer->loadItems();
  wxListCtrl* activity = m_viewer->m_activityList;
  wxListCtrl* uploads = m_viewer->m_uploadList;
  ASSERT_EQ(1, activity->GetItemCount());
  EXPECT_NE(std::string::npos, utf8(activity->GetItemText(0, 0)).find(message));
  EXPECT_LE(activity->GetColumnWidth(0), activity->GetClientSize().GetWidth());
  EXPECT_LT(activity->GetColumnWidth(0), activity->GetTextExtent(activity->GetItemText(0, 0)).GetWidth());
  ASSERT_EQ(1, uploads->GetItemCount());
  EXPECT_EQ(status, utf8(uploads->GetItemText(0, 1)));
  EXPECT_GE(uploads->GetColumnWidth(1), uploads->GetTextExtent(uiFromUtf8(status)).GetWidth());
  // Short lines: the status column at its starting width, the name column
  // across the rest of the list.
  gUploadQueue = {"a.txt#40%"};
  m_viewer->loadItems();
  EXPECT_EQ(100, uploads->GetColumnWidth(1));
  EXPECT_EQ(uploads->GetClientSize().GetWidth() - 100, uploads->GetColumnWidth(0));
  // A status longer than its starting column, with a short name: both are
  // seen whole inside the list, without scrolling.
  for (const char* shortStatus : {"Failed: nope; it will be retried", "Uploading (60% completed)"}) {
    SCOPED_TRACE(shortStatus);
    gUploadQueue = {std::string("/My Files/a.txt#") + shortStatus};
    m_viewer->loadItems();
    EXPECT_GE(uploads->GetColumnWidth(1), uploads->GetTextExtent(uiFromUtf8(shortStatus)).GetWidth() + 8);
    EXPECT_LE(uploads->GetColumnWidth(0) + uploads->GetColumnWidth(1), uploads->GetClientSize().GetWidth());
  }
}

// A row cut at the window's edge or in its column is read whole on hover:
// the pointer over a row gives the list the row's whole text as its tool tip.
// A name of 88 characters is cut in its column; its status stays whole and
// in view, in the window as built and made wider (the name column takes the
// room).
TEST_F(ActivityViewerTest, HoverShowsTheWholeRow) {
  const std::string longName =
      "/My Files/Projekte/Quartalsberichte über die Entwicklung der Außenstellen im Norden.docx";
  ASSERT_EQ(88u, uiFromUtf8(longName).length());
  gUploadQueue = {longName + "#Uploading (60% completed)"};
  // The rows set here stay: no refresh from the engine while the test waits.
  m_viewer->m_timer->Stop();
  m_viewer->Show(true);
  m_viewer->loadItems();
  settle();
  wxListCtrl* uploads = m_viewer->m_uploadList;
  for (const int wider : {0, 100}) {
    SCOPED_TRACE(wider);
    if (wider != 0) {
      // The list's size event lays the columns out again, when it comes.
      const int before = uploads->GetClientSize().GetWidth();
      m_viewer->SetSize(m_viewer->GetSize() + wxSize(wider, 0));
      EXPECT_TRUE(PxTest::eventually([&] {
        settle();
        const int now = uploads->GetClientSize().GetWidth();
        return now > before && uploads->GetColumnWidth(0) + uploads->GetColumnWidth(1) == now;
      }));
    }
    const int width = uploads->GetClientSize().GetWidth();
    EXPECT_LE(uploads->GetColumnWidth(0) + uploads->GetColumnWidth(1), width);
    EXPECT_GE(uploads->GetColumnWidth(1), uploads->GetTextExtent(uploads->GetItemText(0, 1)).GetWidth());
    EXPECT_LT(uploads->GetColumnWidth(0), uploads->GetTextExtent(uiFromUtf8(longName)).GetWidth());
    wxRect cell;
    ASSERT_TRUE(uploads->GetSubItemRect(0, 1, cell));
    EXPECT_LE(cell.GetRight(), width);
  }
  m_viewer->Fit();
  settle();
  std::string shownWhole;
  for (wxWindow* inner : uploads->GetChildren()) {
    wxRect row;
    ASSERT_TRUE(uploads->GetItemRect(0, row));
    wxMouseEvent move(wxEVT_MOTION);
    move.SetEventObject(inner);
    move.SetPosition(
        inner->ScreenToClient(uploads->ClientToScreen(row.GetPosition() + wxPoint(4, row.GetHeight() / 2))));
    inner->GetEventHandler()->ProcessEvent(move);
    if (!inner->GetToolTipText().empty()) shownWhole = utf8(inner->GetToolTipText());
  }
  EXPECT_EQ(longName + "\nUploading (60% completed)", shownWhole);

  gUploadQueue = {"/My Files/quarterly report.docx#Failed: Internal Server Error (HTTP 500); it will be retried"};
  m_viewer->loadItems();
  settle();
  wxRect row;
  ASSERT_TRUE(uploads->GetItemRect(0, row));
  bool shown = false;
  for (wxWindow* inner : uploads->GetChildren()) {
    // The pointer over the row, in the inner window's own coordinates.
    wxMouseEvent move(wxEVT_MOTION);
    move.SetEventObject(inner);
    move.SetPosition(
        inner->ScreenToClient(uploads->ClientToScreen(row.GetPosition() + wxPoint(4, row.GetHeight() / 2))));
    inner->GetEventHandler()->ProcessEvent(move);
    if (inner->GetToolTipText().empty()) continue;
    shown = true;
    EXPECT_EQ("/My Files/quarterly report.docx\nFailed: Internal Server Error (HTTP 500); it will be retried",
              utf8(inner->GetToolTipText()));
  }
  EXPECT_TRUE(shown);
  m_viewer->m_timer->Start(1000, wxTIMER_CONTINUOUS);
}

// The tool tip names the row under the pointer as the rows are now: a
// pointer that stays while the list changes under it (an upload done, the
// rows moved up) is not told of a row that moved or went.
TEST_F(ActivityViewerTest, TheToolTipNamesTheRowUnderAStillPointer) {
  m_viewer->m_timer->Stop();
  m_viewer->Show(true);
  gUploadQueue = {"/My Files/a.txt#Uploading (60% completed)", "/My Files/b.txt#Uploading (10% completed)"};
  m_viewer->loadItems();
  settle();
  wxListCtrl* uploads = m_viewer->m_uploadList;
  wxRect row;
  ASSERT_TRUE(uploads->GetItemRect(0, row));
  // The pointer comes over the first row (in the inner window that draws
  // the rows) and stays there.
  for (wxWindow* inner : uploads->GetChildren()) {
    const wxPoint at =
        inner->ScreenToClient(uploads->ClientToScreen(row.GetPosition() + wxPoint(4, row.GetHeight() / 2)));
    if (!wxRect(inner->GetClientSize()).Contains(at)) continue;
    wxMouseEvent move(wxEVT_MOTION);
    move.SetEventObject(inner);
    move.SetPosition(at);
    inner->GetEventHandler()->ProcessEvent(move);
  }
  // The tips the list's inner windows give (the one under the pointer).
  auto tips = [&] {
    std::set<std::string> out;
    for (wxWindow* inner : uploads->GetChildren())
      if (!inner->GetToolTipText().empty()) out.insert(utf8(inner->GetToolTipText()));
    return out;
  };
  EXPECT_EQ(std::set<std::string>{"/My Files/a.txt\nUploading (60% completed)"}, tips());
  const struct {
    std::vector<std::string> queue;
    const char* tip;
  } steps[] = {
      {{"/My Files/b.txt#Uploading (20% completed)"}, "/My Files/b.txt\nUploading (20% completed)"},
      {{}, "Nothing to upload ... "},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.tip);
    gUploadQueue = step.queue;
    m_viewer->loadItems();
    EXPECT_EQ(std::set<std::string>{step.tip}, tips());
  }
  m_viewer->m_timer->Start(1000, wxTIMER_CONTINUOUS);
}

