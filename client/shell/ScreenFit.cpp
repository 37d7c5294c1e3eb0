#include "client/shell/ScreenFit.h"

#include "client/shell/TextPane.h"
#include "client/shell/TitleFit.h"

#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include <algorithm>

namespace {

// Lines a pane keeps however small the screen: a text that scrolls still
// shows a few lines of itself.
constexpr int FEWEST_LINES = 3;

int displayOf(wxWindow* window) {
  for (wxWindow* w = window; w != nullptr; w = w->GetParent()) {
    const int display = wxDisplay::GetFromWindow(w);
    if (display != wxNOT_FOUND) return display;
  }
  return 0;
}

}  // namespace

wxRect uiScreenArea(wxWindow* window) {
  return wxDisplay(static_cast<unsigned>(displayOf(window))).GetClientArea();
}

void uiFitInsideScreen(wxTopLevelWindow* window, TextPane* pane) {
  wxSizer* sizer = window->GetSizer();
  const wxRect area = uiScreenArea(window);
  if (pane != nullptr && sizer != nullptr) {
    // The room the window's other parts take, measured with the pane at one
    // line; what the screen leaves of its height goes to the pane.
    pane->fitLines(1);
    window->SetMinSize(wxDefaultSize);
    const int others = sizer->GetMinSize().GetHeight() + (window->GetSize().GetHeight() - window->GetClientSize().GetHeight()) -
                       pane->lineHeight();
    const int room = area.GetHeight() - others;
    pane->fitLines(std::max(FEWEST_LINES, room / pane->lineHeight()));
  }
  if (sizer != nullptr) {
    window->SetMinSize(wxDefaultSize);
    window->SetMaxSize(wxDefaultSize);
    sizer->SetSizeHints(window);
  }
  uiFitTitle(window);
  uiPlaceInsideScreen(window);
  window->Layout();
}

void uiPlaceInsideScreen(wxTopLevelWindow* window) {
  window->Centre(wxBOTH);
  uiKeepInsideScreen(window);
}

void uiKeepInsideScreen(wxTopLevelWindow* window) {
  const wxRect area = uiScreenArea(window);
  wxSize size = window->GetSize();
  if (size.GetWidth() > area.GetWidth() || size.GetHeight() > area.GetHeight()) {
    // A window the screen cannot hold (none of the program's at the smallest
    // screen it is made for) is cut to the screen rather than leave it.
    size.DecTo(area.GetSize());
    wxSize minimum = window->GetMinSize();
    minimum.DecTo(area.GetSize());
    window->SetMinSize(minimum);
    window->SetSize(size);
  }
  wxPoint at = window->GetPosition();
  at.x = std::max(area.GetLeft(), std::min(at.x, area.GetRight() + 1 - size.GetWidth()));
  at.y = std::max(area.GetTop(), std::min(at.y, area.GetBottom() + 1 - size.GetHeight()));
  window->Move(at);
}
