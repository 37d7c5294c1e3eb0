// Texts shown whole at a width a reader can follow: a text is broken into
// lines at its spaces, and at any character where a line holds no space (a
// long path, an address, a server's text without blanks), so that no line is
// wider than the width asked for. Main thread (the toolkit measures).
#pragma once

#include <wx/string.h>

class wxFont;
class wxWindow;

// The width, in pixels, that texts in `window` are wrapped at: about 70
// average characters of its font, and never more than three fifths of the
// screen's usable width.
int uiReadingWidth(wxWindow* window);
// `text` with line breaks put in so that every line, measured in `window`'s
// font (or `font`), is at most `width` pixels wide: at the last space that
// fits, else after the last character that fits (a line holds at least one
// character). The text's own line breaks stay; the spaces a line is broken
// at are dropped; nothing else is changed.
wxString uiWrapText(wxWindow* window, const wxString& text, int width, const wxFont* font = nullptr);
