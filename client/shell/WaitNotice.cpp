// The wait notice (see WaitNotice.h).
#include "client/shell/WaitNotice.h"

#include "client/shell/App.h"
#include "client/shell/ScreenFit.h"
#include "client/shell/TextWrap.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <utility>

namespace Quovan {

WaitNotice::WaitNotice(const std::string& text, const char* name, std::function<void()> onCancel)
    : wxFrame(nullptr, wxID_ANY, wxString(gAppName.c_str()), wxDefaultPosition, wxDefaultSize,
              wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR | wxBORDER_SIMPLE, name),
      m_onCancel(std::move(onCancel)),
      m_timer(this) {
  auto* panel = new wxPanel(this);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // Shown whole and as given (an address or a path may hold "&"), wrapped
  // at a reading width: a long address or account does not widen the notice
  // past the screen.
  auto* what = new wxStaticText(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "noticeText");
  what->SetLabelText(uiWrapText(what, wxString::FromUTF8(text.c_str()), uiReadingWidth(what)));
  sizer->Add(what, 0, wxALL, 15);
  m_left = new wxGauge(panel, wxID_ANY, RANGE, wxDefaultPosition, wxSize(260, -1));
  m_left->SetValue(RANGE);
  sizer->Add(m_left, 0, wxLEFT | wxRIGHT | wxEXPAND, 15);
  auto* cancel = new wxButton(panel, wxID_CANCEL, MyApp::getTranslation("Cancel"));
  cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (m_onCancel) m_onCancel();
  });
  sizer->Add(cancel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 15);
  panel->SetSizer(sizer);
  auto* whole = new wxBoxSizer(wxVERTICAL);
  whole->Add(panel, 1, wxEXPAND);
  SetSizerAndFit(whole);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    showLeft(std::chrono::duration<double>(m_end - std::chrono::steady_clock::now()) / m_whole);
  });
  uiPlaceInsideScreen(this);
  Show(true);
  Raise();
}

void WaitNotice::showLeft(double share) {
  const int value = static_cast<int>(share * RANGE + 0.5);
  if (value != m_left->GetValue()) m_left->SetValue(value < 0 ? 0 : value);
}

void WaitNotice::countDown(std::chrono::steady_clock::time_point end, std::chrono::milliseconds whole) {
  m_end = end;
  m_whole = whole.count() > 0 ? whole : std::chrono::milliseconds(1);
  m_timer.Start(100);
}

void WaitLoop::turn() {
  m_loop.DispatchTimeout(100);
  // Thread events and pending calls (the bridge's and the toolkit's).
  if (wxTheApp) wxTheApp->ProcessPendingEvents();
}

}  // namespace Quovan
