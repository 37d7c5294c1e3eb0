// The activity window: nothing asked of the engine while hidden; while shown,
// each refresh lists new activity messages once, oldest first, and rebuilds
// the upload list from the engine's connection object's upload table.
#include "WindowsEnv.h"

#include "client/windows/ActivityViewer.h"
#include "client/windows/WindowHelpers.h"
#include "connector/Network.h"

#include <wx/listctrl.h>
#include <wx/timer.h>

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
    Platform::MutexLock lock(engine()._connectorMutex);
    engine()._connector = conn;
  }
  ActivityViewer* m_viewer = nullptr;
};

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

// A long activity line and a long upload status (a failure's reason) are
// shown whole: their columns grow to them and the lists scroll sideways.
TEST_F(ActivityViewerTest, LongLinesAreShownWhole) {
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
  EXPECT_GE(activity->GetColumnWidth(0), activity->GetTextExtent(activity->GetItemText(0, 0)).GetWidth());
  ASSERT_EQ(1, uploads->GetItemCount());
  EXPECT_EQ(status, utf8(uploads->GetItemText(0, 1)));
  EXPECT_GE(uploads->GetColumnWidth(1), uploads->GetTextExtent(uiFromUtf8(status)).GetWidth());
  // Short lines keep the columns at their starting widths.
  gUploadQueue = {"a.txt#40%"};
  m_viewer->loadItems();
  EXPECT_EQ(500, uploads->GetColumnWidth(0));
  EXPECT_EQ(100, uploads->GetColumnWidth(1));
}
