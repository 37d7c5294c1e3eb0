#include "client/shell/TextWrap.h"

#include <wx/display.h>
#include <wx/font.h>
#include <wx/window.h>

#include <algorithm>

namespace {

bool isBlank(wxUniChar c) { return c == ' ' || c == '\t'; }

// Breaks one paragraph (no line break inside) into `out`.
void wrapParagraph(wxWindow* window, const wxFont* font, const wxString& paragraph, int width, wxString& out) {
  const size_t n = paragraph.length();
  const auto fits = [&](size_t from, size_t to) {
    int w = 0;
    window->GetTextExtent(paragraph.substr(from, to - from), &w, nullptr, nullptr, nullptr, font);
    return w <= width;
  };
  size_t start = 0;
  bool firstLine = true;
  const auto line = [&](size_t from, size_t to) {
    if (!firstLine) out += '\n';
    firstLine = false;
    out += paragraph.substr(from, to - from);
  };
  while (start < n) {
    // The longest stretch from `start` that fits (one character at least).
    // No character is narrower than a pixel, so a line never holds more
    // characters than the width has pixels: the search stays short.
    size_t lo = start + 1;
    size_t hi = std::min(n, start + static_cast<size_t>(std::max(width, 1)));
    if (fits(start, hi)) {
      lo = hi;
    } else {
      while (lo + 1 < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (fits(start, mid))
          lo = mid;
        else
          hi = mid;
      }
    }
    const size_t end = lo;
    if (end >= n) {
      line(start, n);
      break;
    }
    // Broken at the last blank that fits or follows what fits (the blank
    // itself is dropped), else where the width ends.
    size_t blank = end;
    while (blank > start && !isBlank(paragraph[blank])) --blank;
    size_t lineEnd = blank;
    while (lineEnd > start && isBlank(paragraph[lineEnd - 1])) --lineEnd;
    if (blank > start && lineEnd > start) {
      line(start, lineEnd);
      start = blank;
      while (start < n && isBlank(paragraph[start])) ++start;
    } else {
      line(start, end);
      start = end;
    }
  }
}

}  // namespace

int uiReadingWidth(wxWindow* window) {
  const int display = wxDisplay::GetFromWindow(window);
  const wxRect screen = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  const int chars = 70 * std::max(1, window->GetCharWidth());
  return std::max(120, std::min(chars, screen.GetWidth() * 3 / 5));
}

wxString uiWrapText(wxWindow* window, const wxString& text, int width, const wxFont* font) {
  wxString out;
  out.reserve(text.length() + text.length() / 40);
  size_t from = 0;
  while (true) {
    const size_t brk = text.find('\n', from);
    wxString paragraph = text.substr(from, brk == wxString::npos ? wxString::npos : brk - from);
    if (!paragraph.empty() && paragraph.Last() == '\r') paragraph.RemoveLast();
    wrapParagraph(window, font, paragraph, width, out);
    if (brk == wxString::npos) break;
    out += '\n';
    from = brk + 1;
  }
  return out;
}
