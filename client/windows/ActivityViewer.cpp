#include "client/windows/ActivityViewer.h"

#include "client/engine/Engine.h"
#include "client/shell/App.h"
#include "client/windows/WindowHelpers.h"
#include "connector/UiText.h"

#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <algorithm>

std::vector<std::string> gUploadQueue;
std::map<int, std::string> gActivityMessages;
std::vector<int> gActivityMessages_toInsert;

namespace {

const int kActivityColumnWidth = 580;
const int kUploadNameWidth = 500;
const int kUploadStatusWidth = 100;
// The least the name column keeps beside a long status.
const int kUploadNameLeast = 150;
const char kNothingToUpload[] = PX_TR("Nothing to upload ... ");

// A column as wide as its widest line (the list scrolls sideways for a
// line wider than the window), at least `minimum`.
void fitColumn(wxListCtrl* list, int column, int minimum) {
  list->SetColumnWidth(column, wxLIST_AUTOSIZE);
  if (list->GetColumnWidth(column) < minimum) list->SetColumnWidth(column, minimum);
}

// The heading of a column, as the list shows it.
void setHeading(wxListCtrl* list, int column, const wxString& text) {
  wxListItem heading;
  heading.SetMask(wxLIST_MASK_TEXT);
  list->GetColumn(column, heading);
  if (heading.GetText() == text) return;
  heading.SetText(text);
  list->SetColumn(column, heading);
}

// An activity row: "<time stamp> : <message> " with the message shown in the
// language chosen now (the blank before the type's "#" stays after it). The
// log keeps the engine's English words (a sentence, or one composed from a
// template), so lines made before a change of language are shown in the new
// one too; so are the upload queue's statuses.
wxString activityRow(const std::string& line) {
  const std::string::size_type sep = line.find(" : ");
  if (sep == std::string::npos) return uiShown(line);
  std::string message = line.substr(sep + 3);
  const bool blank = !message.empty() && message.back() == ' ';
  if (blank) message.pop_back();
  return uiFromUtf8(line.substr(0, sep + 3)) + uiShown(message) + (blank ? " " : "");
}

// The whole text of the row at `at` (in the inner window's coordinates) as
// the tool tip of the list's inner window; none off the rows.
void setRowTip(wxListCtrl* list, wxWindow* inner, const wxPoint& at) {
  int flags = 0;
  const long row = list->HitTest(at, flags);
  wxString text;
  if (row != wxNOT_FOUND) {
    for (int column = 0; column < list->GetColumnCount(); ++column) {
      const wxString cell = list->GetItemText(row, column);
      if (cell.empty()) continue;
      if (!text.empty()) text += "\n";
      text += cell;
    }
  }
  if (text.empty())
    inner->UnsetToolTip();
  else if (inner->GetToolTipText() != text)
    inner->SetToolTip(text);
}

// A line as the engine hands it out: the text, "#", the status (uploads) or
// the type (messages). The engine appends the last "#" itself, so the line is
// split there: a "#" inside a file name or message stays in the text.
// Empty when the line holds no "#".
std::vector<std::string> splitAtHash(const std::string& text) {
  const std::string::size_type hash = text.rfind('#');
  if (hash == std::string::npos) return {};
  return {text.substr(0, hash), text.substr(hash + 1)};
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ActivityViewer, wxDialog);

wxBEGIN_EVENT_TABLE(ActivityViewer, wxDialog)
  EVT_TIMER(wxID_ANY, ActivityViewer::onTimer)
  EVT_CLOSE(ActivityViewer::onCloseWindow)
wxEND_EVENT_TABLE()

ActivityViewer::ActivityViewer() = default;

ActivityViewer::ActivityViewer(int, wxWindow* parent, int id, const wxString& title, const wxPoint& pos,
                               const wxSize& size, long style) {
  m_uploadList = nullptr;
  Create(parent, id, title, pos, size, style);
}

// The whole text of the row under the pointer as the list's tool tip, so a
// line cut in its column is read on hover. The rows are drawn by the list's
// inner windows, which get the pointer's moves.
void ActivityViewer::showRowOnHover(wxListCtrl* list) {
  for (wxWindow* inner : list->GetChildren()) {
    inner->Bind(wxEVT_MOTION, [this, list, inner](wxMouseEvent& event) {
      event.Skip();
      m_pointerAt[inner] = event.GetPosition();
      setRowTip(list, inner, event.GetPosition());
    });
    inner->Bind(wxEVT_LEAVE_WINDOW, [this, inner](wxMouseEvent& event) {
      event.Skip();
      m_pointerAt.erase(inner);
      inner->UnsetToolTip();
    });
  }
}

void ActivityViewer::refreshRowTips() {
  // The rows change under a pointer that stays: the tip follows them.
  for (wxListCtrl* list : {m_activityList, m_uploadList}) {
    for (wxWindow* inner : list->GetChildren()) {
      const auto at = m_pointerAt.find(inner);
      if (at != m_pointerAt.end()) setRowTip(list, inner, at->second);
    }
  }
}

ActivityViewer::~ActivityViewer() {
  delete m_timer;  // stops it
  m_timer = nullptr;
}

bool ActivityViewer::Create(wxWindow* parent, int id, const wxString& title, const wxPoint& pos, const wxSize& size,
                            long style) {
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, title, pos, size, style, "dialog");
  CreateControls();
  uiFitInsideScreen(this);
  uiCloseOnEscape(this);
  return true;
}

void ActivityViewer::applyTexts() {
  const wxString title = uiTr("Activity View");
  if (GetTitle() != title) SetTitle(title);
  setHeading(m_activityList, 0, uiTr("Activity"));
  setHeading(m_uploadList, 0, uiTr("Upload Queue"));
  setHeading(m_uploadList, 1, uiTr("Status"));
}

void ActivityViewer::CreateControls() {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);

  m_activityList = new wxListCtrl(this, ID_ACTIVITY_LIST, wxDefaultPosition, wxSize(600, 300),
                                  wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl");
  // At least as wide as the list: sized to an empty list's content the
  // column cut its own heading.
  m_activityList->InsertColumn(0, uiTr("Activity"), wxLIST_FORMAT_LEFT, kActivityColumnWidth);
  sizer->Add(m_activityList, 2, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

  m_uploadList = new wxListCtrl(this, ID_ACTIVITY_UPLOAD_LIST, wxDefaultPosition, wxSize(600, 100),
                                wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl");
  m_uploadList->InsertColumn(0, uiTr("Upload Queue"), wxLIST_FORMAT_LEFT, kUploadNameWidth);
  m_uploadList->InsertColumn(1, uiTr("Status"), wxLIST_FORMAT_LEFT, kUploadStatusWidth);
  uiEngine().getUploadQueue(gUploadQueue);
  sizer->Add(m_uploadList, 1, wxEXPAND | wxALL, 10);
  applyTexts();
  showRowOnHover(m_activityList);
  showRowOnHover(m_uploadList);
  m_uploadList->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    layoutUploadColumns();
  });
  m_activityList->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    layoutActivityColumn();
  });

  loadItems();

  m_timer = new wxTimer(this, wxID_ANY);
  m_timer->Start(1000, wxTIMER_CONTINUOUS);
}

void ActivityViewer::loadItems() {
  // The texts follow a change of language at the next refresh, the rows
  // already listed included: they are listed again from the messages kept
  // (the newest of them, as many as the list keeps).
  applyTexts();
  const std::string language = gs_pomanager.getLanguage();
  if (language != m_rowsLanguage) {
    m_rowsLanguage = language;
    if (m_activityList->GetItemCount() > 0) {
      m_activityList->DeleteAllItems();
      gActivityMessages_toInsert.clear();
      for (const auto& message : gActivityMessages) gActivityMessages_toInsert.push_back(message.first);
      const size_t keep = static_cast<size_t>(ACTIVITY_LIST_KEEP_ROWS);
      if (gActivityMessages_toInsert.size() > keep)
        gActivityMessages_toInsert.erase(gActivityMessages_toInsert.begin(),
                                         gActivityMessages_toInsert.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  m_uploadList->DeleteAllItems();
  if (gUploadQueue.empty()) {
    m_uploadList->InsertItem(0, uiTr(kNothingToUpload));
  } else {
    for (const std::string& line : gUploadQueue) {
      const std::vector<std::string> parts = splitAtHash(line);
      if (parts.size() != 2) continue;
      const long row = m_uploadList->InsertItem(m_uploadList->GetItemCount(), uiFromUtf8(parts[0]));
      m_uploadList->SetItem(row, 1, uiShown(parts[1]));
    }
  }
  layoutUploadColumns();
  refreshRowTips();

  if (gActivityMessages.empty()) return;

  while (m_activityList->GetItemCount() > ACTIVITY_LIST_KEEP_ROWS) m_activityList->DeleteItem(0);

  for (int id : gActivityMessages_toInsert) {
    const std::vector<std::string> parts = splitAtHash(gActivityMessages[id]);
    if (parts.size() != 2) continue;
    m_activityList->InsertItem(m_activityList->GetItemCount(), activityRow(parts[0]));
  }

  if (!gActivityMessages_toInsert.empty()) {
    const int rows = m_activityList->GetItemCount();
    if (rows > 0) m_activityList->EnsureVisible(rows - 1);
    layoutActivityColumn();
  }
  refreshRowTips();
}

void ActivityViewer::layoutActivityColumn() {
  // As wide as the list: a longer line is cut with "..." (the list draws
  // it so), never scrolled out of the window's side; the tool tip of its
  // row shows it whole.
  const int width = m_activityList->GetClientSize().GetWidth();
  const int column = width > 0 ? width : kActivityColumnWidth;
  if (m_activityList->GetColumnWidth(0) != column) m_activityList->SetColumnWidth(0, column);
}

void ActivityViewer::layoutUploadColumns() {
  // The status stays in view: its column grows to its longest line (a
  // failure's reason), leaving the name column at least kUploadNameLeast;
  // the name column takes the rest of the list's width, so a long name is
  // cut there (the row under the pointer shows whole in its tool tip) and
  // the list never scrolls the status away.
  const int width = m_uploadList->GetClientSize().GetWidth();
  fitColumn(m_uploadList, 1, kUploadStatusWidth);
  if (width <= 0) {
    m_uploadList->SetColumnWidth(0, kUploadNameWidth);
    return;
  }
  const int status = std::max(std::min(m_uploadList->GetColumnWidth(1), width - kUploadNameLeast), 0);
  if (status != m_uploadList->GetColumnWidth(1)) m_uploadList->SetColumnWidth(1, status);
  const int name = std::max(width - status, kUploadNameLeast);
  if (name != m_uploadList->GetColumnWidth(0)) m_uploadList->SetColumnWidth(0, name);
}

void ActivityViewer::onTimer(wxTimerEvent&) {
  gUploadQueue.clear();
  if (!IsShown()) return;
  uiEngine().getUploadQueue(gUploadQueue);
  gActivityMessages_toInsert.clear();
  std::map<int, std::string> messages;
  uiEngine().getActivityMessages(messages);
  for (const auto& [id, text] : messages) {
    if (gActivityMessages.find(id) == gActivityMessages.end()) gActivityMessages_toInsert.push_back(id);
    gActivityMessages[id] = text;
  }
  loadItems();
}

void ActivityViewer::onCloseWindow(wxCloseEvent&) {
  Show(false);
  m_activityList->DeleteAllItems();
  gActivityMessages.clear();
}
