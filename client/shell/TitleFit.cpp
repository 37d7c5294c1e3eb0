/*
 * Measures a window's label in bold, adds fixed room, and widens windows narrower than that.
 */
#include "client/shell/TitleFit.h"

#include <wx/font.h>
#include <wx/window.h>

int uiTitleWidth(wxWindow* window) {
  // Title bars use a bold face of about the window's own size.
  wxFont font = window->GetFont();
  // Only this local copy turns bold; the window's font stays.
  font.SetWeight(wxFONTWEIGHT_BOLD);
  int width = 0;
  window->GetTextExtent(window->GetLabel(), &width, nullptr, nullptr, nullptr, &font);
  return width + UI_TITLE_BAR_ROOM;
}

void uiFitTitle(wxWindow* window) {
  const int needed = uiTitleWidth(window);
  wxSize size = window->GetSize();
  // A 300-pixel label needs 440: a 400-pixel window grows, a 500-pixel one keeps its minimum too.
  if (size.GetWidth() >= needed) return;
  size.SetWidth(needed);
  wxSize minimum = window->GetMinSize();
  minimum.SetWidth(needed);
  window->SetMinSize(minimum);
  window->SetSize(size);
  window->Layout();
}
