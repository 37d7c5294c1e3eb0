// Small helpers that every window shares: the way to the application object's
// engine, product name and translations, the "bring to the front" sequence,
// and the conversion between typed text and the 8-bit UTF-8 strings the
// settings work on. Message boxes and the system's open command go through
// the shell's replaceable pxMessageBox / pxOpen (client/shell/App.h). Main thread.
#pragma once

#include "client/shell/ScreenFit.h"
#include "client/shell/TitleFit.h"

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <string>

class Pexoria;
class wxWindow;

// The application's engine (never null once the application has started).
Pexoria& uiEngine();
// The product name ("Wendrix" unless the custom data names another).
wxString uiProductName();
// A window text through the application's translation catalogues.
wxString uiTr(const std::string& text);
// A text as shown: its own translation, else that of the template it was
// composed from (filled with the same values), else the text as it is.
wxString uiShown(const std::string& text);

// The box that says the entered settings could not be stored (the stored
// ones stay) and points at the log.
void uiSettingsNotSaved();
// A typed text as the 8-bit UTF-8 string the settings work on.
std::string uiToUtf8(const wxString& text);
// A UTF-8 string as a window text.
wxString uiFromUtf8(const std::string& text);

// Sets the label's own font to 10 points, bold, and the room it needs in
// that face (uiFitHeading).
void uiMakeHeading(wxWindow* label);
// Gives a heading at least the room its text (as wrapped) takes in its own
// face. Until a window is first shown the toolkit measures a label in the
// normal face; a window laid out before (as every one is) would give a bold
// heading too little room, and the label would wrap again inside it and lose
// its last line. Call it again after the heading's text changes.
void uiFitHeading(wxWindow* label);

// Un-minimise, focus, raise, show, in this order; nothing for null. A
// dialog of the window's that is open comes up in front of it again, with
// the focus: a window manager keeps it there, and without one (nothing
// keeps a dialog above its parent) it would be left behind the window and
// what is typed would go to the window.
void uiBringToFront(wxWindow* window);

// A field as wide as an address or a path of everyday length at the
// window's font, in the toolkit's own height.
wxSize uiFieldSize(wxWindow* window);

// uiFitTitle (widens a window so its whole title shows) and uiFitInsideScreen
// (sizes a window to its contents inside the screen and centres it) are the
// shell's (client/shell/TitleFit.h, ScreenFit.h), which its message boxes
// use too.

// Escape anywhere in the window closes it as its close box does (the
// window's close handler decides: hide, or destroy while exiting).
void uiCloseOnEscape(wxWindow* window);

// A language of the catalogues as its speakers write it ("Deutsch" for
// "german"); a language we have no name for shows as it is called.
wxString uiLanguageName(const std::string& language);
