// Every dialog and box of the program lies inside the usable area of the
// screen it is shown on, whatever it shows: the window takes the size its
// contents need, a long text in it (a TextPane) gets only as many lines as
// the screen leaves room for beside the window's other parts (so the
// buttons below it always show), the window is no larger than the screen
// and is centred again (on its parent, else the screen) and kept inside it.
// Called after a window's contents change and before it is shown. Main
// thread.
#pragma once

#include <wx/gdicmn.h>

class TextPane;
class wxTopLevelWindow;
class wxWindow;

// The usable area (the work area) of the display the window is on, else of
// its parent's, else of the first display.
wxRect uiScreenArea(wxWindow* window);
// Fits `window` to its sizer (its whole title shown: TitleFit.h), with the
// pane (when given) holding as many whole lines as the screen leaves room
// for, at least a few; then bounds the window by the screen and centres it
// inside it.
void uiFitInsideScreen(wxTopLevelWindow* window, TextPane* pane = nullptr);
// Centres the window on its parent (else the screen) and moves it inside
// the screen, its size bounded by the screen's.
void uiPlaceInsideScreen(wxTopLevelWindow* window);
// Bounds the window's size by the screen's and moves it only as far as it
// takes to lie inside the screen (a window the user placed stays put).
void uiKeepInsideScreen(wxTopLevelWindow* window);
