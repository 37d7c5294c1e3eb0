// Hands the shell the hooks that create and reach the windows (see
// WindowSetHooks in the application object's header). The program calls it
// once, before the toolkit starts.
#pragma once

namespace Quovan {
void registerAppWindows();
}
