// A text shown whole and read-only in a bounded height: the text is broken
// into lines at a given width (TextWrap.h: at its spaces, else inside a long
// stretch, never a character added or lost), and the pane shows as many
// whole lines as it is given room for. A longer text scrolls by whole lines
// under a scroll bar that takes its own room beside the text (never one laid
// over the text that shows only while the pointer moves), so the first view
// and every later one show whole lines. The pane draws only the lines in
// view: a text of any length costs its wrapping once, not a toolkit layout
// of all of it. A pane that scrolls takes the keyboard's focus (Tab) and
// scrolls by its arrow, page, Home and End keys as by its bar. Main thread.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/vscroll.h>

class TextPane : public wxVScrolledWindow {
 public:
  TextPane(wxWindow* parent, wxWindowID id, const wxString& name);

  // Shows `text` broken into lines no wider than `width` pixels (in the
  // pane's font), with room for all of its lines; fitLines bounds that.
  void setText(const wxString& text, int width);
  // Gives the pane room for at most `lines` whole lines (at least one): a
  // text with more scrolls, and the scroll bar takes room of its own.
  void fitLines(int lines);

  // The text as given, and as broken into lines.
  const wxString& text() const { return m_text; }
  const wxArrayString& lines() const { return m_lines; }
  // The height of one line, and the number of lines the pane has room for.
  int lineHeight() const { return m_lineHeight; }
  int shownLines() const { return m_shownLines; }
  // Whether the text has more lines than the pane shows at once.
  bool scrolls() const { return static_cast<int>(m_lines.size()) > m_shownLines; }
  // Whether the pane's scroll bar is one that takes room of its own.
  bool scrollBarHasItsOwnRoom() const;
  // The text as given (what the pane shows, for whoever reads the window).
  wxString GetLabel() const override { return m_text; }
  // Only a pane that scrolls has something to do with the keyboard.
  bool AcceptsFocus() const override { return scrolls(); }
  bool AcceptsFocusFromKeyboard() const override { return scrolls(); }

 protected:
  wxCoord OnGetRowHeight(size_t row) const override;

 private:
  void onPaint(wxPaintEvent& event);
  void onKey(wxKeyEvent& event);
  void resize();

  wxString m_text;
  wxArrayString m_lines;
  int m_width = 0;
  int m_lineHeight = 1;
  int m_shownLines = 1;
};
