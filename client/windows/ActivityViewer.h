// The activity and upload-queue window: two report lists, the activity log on
// top and the uploads in progress below. Created once, hidden; while shown it
// refreshes itself every second from the engine's activity log and upload
// queue (copies the engine hands out), and while hidden it asks the engine
// for nothing. The activity list only gains the rows of message ids it has
// not seen since the window was last closed and keeps at most 200 old rows.
// Its texts, the engine's activity lines and upload statuses included, are
// shown in the language chosen at the time they are shown (the engine keeps
// them in English). The activity column is as wide as its list, a longer
// line cut with "..."; a line cut in its column shows whole in the tool tip
// of the row under the pointer (named again at each refresh, so it never
// names a row that moved or went). The upload list's status column is
// always in view.
// Main thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/gdicmn.h>

#include <map>
#include <string>
#include <vector>

class wxListCtrl;
class wxTimer;
class wxTimerEvent;

enum {
  ID_ACTIVITY_VIEWER = 30001,
  ID_ACTIVITY_UPLOAD_LIST = 20003,
  ID_ACTIVITY_LIST = 20004
};

// The rows kept from earlier refreshes before new ones are added.
constexpr int ACTIVITY_LIST_KEEP_ROWS = 200;

// The window's state, touched by this window only (main thread).
extern std::vector<std::string> gUploadQueue;
extern std::map<int, std::string> gActivityMessages;
extern std::vector<int> gActivityMessages_toInsert;

class ActivityViewer : public wxDialog {
 public:
  ActivityViewer();
  ActivityViewer(int unused, wxWindow* parent, int id, const wxString& title, const wxPoint& pos, const wxSize& size,
                 long style);
  ~ActivityViewer() override;

  bool Create(wxWindow* parent, int id, const wxString& title, const wxPoint& pos, const wxSize& size, long style);
  void CreateControls();
  void loadItems();
  // The title and the column headings in the chosen language.
  void applyTexts();
  // The upload list's columns across its width: the status whole and in
  // view, the name in the room left (a long one cut, whole on hover).
  void layoutUploadColumns();
  // The activity column across the list's width.
  void layoutActivityColumn();
  void onTimer(wxTimerEvent& event);
  void onCloseWindow(wxCloseEvent& event);

  wxListCtrl* m_uploadList = nullptr;
  wxListCtrl* m_activityList = nullptr;
  wxTimer* m_timer = nullptr;

 private:
  // The language the listed rows are shown in; rows of another are shown
  // again in the chosen one.
  std::string m_rowsLanguage;
  // Where the pointer last was over each list's inner window (the one that
  // draws the rows); none while it is elsewhere.
  std::map<wxWindow*, wxPoint> m_pointerAt;
  // Shows the rows under the pointer as the tool tips (setRowTip).
  void showRowOnHover(wxListCtrl* list);
  void refreshRowTips();

 private:
  wxDECLARE_DYNAMIC_CLASS(ActivityViewer);
  wxDECLARE_EVENT_TABLE();
};
