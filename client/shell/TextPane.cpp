#include "client/shell/TextPane.h"

#include "client/shell/TextWrap.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include <algorithm>

#include <dlfcn.h>

namespace {

// The toolkit (GTK 3) lays scroll bars over the content and shows them only
// while the pointer moves, unless a scrolled window is told otherwise; its
// headers are not the program's, so the two calls are looked up in the
// toolkit the process runs (absent in an older one: nothing to turn off).
using SetOverlay = void (*)(void*, int);
using GetOverlay = int (*)(void*);

void turnOffOverlayBars(wxWindow* window) {
  static const auto set = reinterpret_cast<SetOverlay>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_set_overlay_scrolling"));
  if (set != nullptr && window->GetHandle() != nullptr) set(window->GetHandle(), 0);
}

}  // namespace

TextPane::TextPane(wxWindow* parent, wxWindowID id, const wxString& name)
    : wxVScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxBORDER_NONE, name) {
  // Every line is drawn where it is shown: a scroll redraws the view.
  EnablePhysicalScrolling(false);
  turnOffOverlayBars(this);
  Bind(wxEVT_PAINT, &TextPane::onPaint, this);
  Bind(wxEVT_KEY_DOWN, &TextPane::onKey, this);
  SetRowCount(0);
}

bool TextPane::scrollBarHasItsOwnRoom() const {
  static const auto get = reinterpret_cast<GetOverlay>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_overlay_scrolling"));
  return get == nullptr || GetHandle() == nullptr || get(GetHandle()) == 0;
}

void TextPane::setText(const wxString& text, int width) {
  m_text = text;
  m_width = std::max(1, width);
  m_lines = wxSplit(uiWrapText(this, text, m_width), '\n', '\0');
  if (m_lines.empty()) m_lines.push_back(wxString());
  m_lineHeight = std::max(1, GetTextExtent("Ag").GetHeight());
  m_shownLines = static_cast<int>(m_lines.size());
  SetRowCount(m_lines.size());
  resize();
}

void TextPane::fitLines(int lines) {
  m_shownLines = std::max(1, std::min(lines, static_cast<int>(m_lines.size())));
  resize();
}

void TextPane::resize() {
  // Room for the widest line the width allows and, when the text scrolls,
  // for the bar beside it; the height holds whole lines only.
  const int bar = scrolls() ? std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this)) + 4 : 0;
  const wxSize size(m_width + 1 + bar, m_shownLines * m_lineHeight);
  SetMinSize(size);
  SetSize(size);
  ScrollToRow(0);
  RefreshAll();
}

void TextPane::onKey(wxKeyEvent& event) {
  if (event.HasAnyModifiers()) {
    event.Skip();
    return;
  }
  switch (event.GetKeyCode()) {
    case WXK_UP: ScrollRows(-1); break;
    case WXK_DOWN: ScrollRows(1); break;
    case WXK_PAGEUP: ScrollPages(-1); break;
    case WXK_PAGEDOWN: ScrollPages(1); break;
    case WXK_HOME: ScrollToRow(0); break;
    case WXK_END: ScrollToRow(m_lines.size()); break;
    default: event.Skip();
  }
}

wxCoord TextPane::OnGetRowHeight(size_t) const { return m_lineHeight; }

void TextPane::onPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetFont(GetFont());
  dc.SetTextForeground(GetForegroundColour());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const size_t first = GetVisibleRowsBegin();
  const size_t end = std::min(GetVisibleRowsEnd(), m_lines.size());
  for (size_t row = first; row < end; ++row)
    dc.DrawText(m_lines[row], 0, static_cast<int>(row - first) * m_lineHeight);
}
