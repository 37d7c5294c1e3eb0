// The process entry: hands over to the GUI toolkit, which creates the one
// application object (Quovan::MyApp) and runs its start-up and main loop.
#include "client/shell/App.h"
#include "client/windows/WindowSet.h"
#include "platform/Memory.h"

#include <sys/stat.h>

// Defined with the application object (client/shell/Lifecycle.cpp).
wxAppConsole* wxCreateApp();

int main(int argc, char** argv) {
  // What the client writes (cache copies, logs, settings, recovered changes)
  // is the user's alone unless a file is given another mode on purpose.
  ::umask(077);
  // Before the first thread: the volume's workers share a few heap arenas
  // instead of each keeping the memory it freed.
  Platform::boundHeapArenas();
  // The windows sit above the shell; they register themselves here.
  Quovan::registerAppWindows();
  // The application object lives in a static library; naming its factory
  // here makes sure the linker keeps it (and its registration).
  wxApp::SetInitializerFunction(wxCreateApp);
  return wxEntry(argc, argv);
}
