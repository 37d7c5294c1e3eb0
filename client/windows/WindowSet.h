// Hands the shell the hooks that create and reach the windows (see
// WindowSetHooks in the application object's header). The program calls it
// once, before the toolkit starts.
#pragma once

class wxString;

namespace Quovan {
void registerAppWindows();
// Creates every window hidden, in start-up order, and points the event
// bridge at them (what the registered create hook does).
bool createAppWindows(const wxString& product);
}
