// Helpers of the shell's tests: a hermetic folder (HOME, XDG_*, TMPDIR, a
// working directory with "config.xml"), recorders for the user-facing
// actions (message boxes, opening, ending the process) and a console-mode
// toolkit so events can be queued and processed without a display.
#pragma once

#include "client/shell/App.h"
#include "support/TempEnv.h"

#include <wx/string.h>

#include <map>
#include <string>
#include <vector>

namespace ShellTest {

struct Box {
  std::string message;
  std::string caption;
  long style;
};

// Thrown by the recording exit function so a test regains control where the
// process would have ended.
struct ProcessExit {
  int status;
};

// Installs recorders for boxes, opening and exiting while in scope; boxes
// answer with the queued answers in order, then wxOK.
class Recorders {
 public:
  Recorders();
  ~Recorders();
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  std::vector<int> answers;  // consumed front to back

 private:
  MessageBoxFn m_oldBox;
  OpenFn m_oldOpen;
  ExitFn m_oldExit;
};

// Starts the toolkit in console mode (no display) once per process, so the
// application's pending-event processing works.
void startConsoleToolkit();

// Writes a settings file with one `config` record per map.
void writeRecords(const std::string& path, const std::vector<std::map<std::string, std::string>>& records);

// The whole content of a file ("" when missing).
std::string readFile(const std::string& path);

}  // namespace ShellTest
