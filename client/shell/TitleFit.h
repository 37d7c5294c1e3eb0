// The width a top-level window needs for its whole title: title bars draw
// the title in a bold face of about the window's own size beside the window
// manager's buttons, and a manager shortens (cuts in the middle) a title the
// window is too narrow for. Main thread.
#pragma once

class wxWindow;

// Room a title bar takes besides its text (the window manager's buttons and
// margins), and the width that gives a window's whole title.
constexpr int UI_TITLE_BAR_ROOM = 140;
// The width that shows the window's whole title.
int uiTitleWidth(wxWindow* window);
// Widens the window (and its minimum size) so its title is shown whole; a
// window that is wide enough stays as it is.
void uiFitTitle(wxWindow* window);
