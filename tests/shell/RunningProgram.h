// Helpers of the end-to-end tests that run the `wendrix` program itself: a
// private virtual display, the mount table and a time-limited listing, and a
// program folder of the test's own with a stored sign-in.
#pragma once

#include "support/PrivateBus.h"
#include "support/PrivateDisplay.h"
#include "support/Eventually.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ShellTest {

// The program as built.
extern const std::string WENDRIX_PROGRAM;

// Whether the mount point is in the mount table.
bool mounted(const std::string& mountPoint);

// `ls -1` of a folder in a separate process within runTool's hang bound, so
// a stuck volume cannot hang the test; empty when it failed.
std::string listFolder(const std::string& folder);

// Every wait of these tests for the program (its start, sign-in and mount,
// its icon and menu, its end) is a hang bound (PxTest::HANG_BOUND), never a
// figure of its speed.

// The program's own time to end once told to (SIGTERM, the display gone,
// Exit in its menu), as Program::exitSeconds measures it: its bound for an
// exit (EXIT_BOUND_MS, 4 s) and room for what a busy machine still adds
// (the delay of the threads that end it), longer in a sanitizer build.
constexpr double EXIT_SECONDS = 7.0 * PxTest::slowBuildScale();

// Asks `done` every tenth of a second until it says yes or the limit (a hang
// bound, PxTest::hangBound) is reached; its last answer.
bool waitFor(const std::function<bool()>& done,
             int tenthsOfSeconds = static_cast<int>(PxTest::HANG_BOUND.count() / 100));

// The listing of "My Files" on the volume mounted at `mountPoint`, waited for
// (a hang bound) until it names `name`. A folder's entries exist once the folder
// above was listed: the top first, then "My Files".
std::string waitForMyFiles(const std::string& mountPoint, const std::string& name);

// A virtual display of our own on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return m_display; }
  // The session bus of the desktop: one of the tests' own, on which nothing
  // installed on the machine is started (see support/PrivateBus.h).
  const std::string& busAddress() const { return m_bus.address(); }
  // Ends the display server now (the desktop session went away).
  void close();

 private:
  PxTest::PrivateBus m_bus;
  PxTest::PrivateDisplay m_server;
  std::string m_display;
};

// A status bar on `display` (trayer, as the window tests use), so the
// program's icon has a place and its menu can be opened as on a desktop.
class StatusBar {
 public:
  explicit StatusBar(const VirtualDisplay& display);
  ~StatusBar();
  // Whether trayer and the X input tool (xdotool) are installed.
  static bool usable();
  // Waits (a hang bound) for the program's icon in the bar and opens its
  // menu with a right click on it, as a user does; waits for the menu to
  // show. Whether it showed.
  bool openMenu();
  // Clicks the last item of the open menu (Exit), as a user does. Whether
  // the click was made.
  bool clickLastMenuItem();

 private:
  struct Area {
    long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The visible windows of the program's class, or of the bar's.
  std::vector<Area> windows(const std::string& windowClass) const;
  std::string xdotool(const std::vector<std::string>& args) const;

  std::string m_display;
  std::unique_ptr<Poco::ProcessHandle> m_handle;
  Area m_menu;
};

// The program in a folder of its own (it reads config.xml beside itself),
// mounting at `<root>/mnt`, with `profile`/`password` of `server` stored as
// the sign-in window leaves them (the server's address, or `url` when
// given). Returns the program's path.
std::string installProgram(const PxTest::TempEnv& env, const PxTest::TestServer& server, const std::string& profile,
                           const std::string& password, const std::string& url = std::string());

// The environment the program runs with on `display`.
Poco::Process::Env programEnv(const PxTest::TempEnv& env, const VirtualDisplay& display);

// The installed program started with --silent in the test's folder on
// `display`, its standard output and error collected.
class Program {
 public:
  Program(const std::string& exe, const PxTest::TempEnv& env, const VirtualDisplay& display,
          const Poco::Process::Env& extraEnv = {});
  int id() const { return m_handle.id(); }
  // Notes now as the moment the program is told to end (the display's end,
  // a click on Exit): exitSeconds counts from here.
  void toldToEnd();
  // Sends it `signal` (SIGTERM), noted as toldToEnd.
  void signal(int signal);
  // Waits for the end and returns the exit status (output in `output`); a
  // program that has not ended within its hang bound (PxTest::HANG_BOUND) is
  // a test failure, killed, and -1.
  int wait(std::string& output);
  // The program's own time from toldToEnd to its end, in seconds: the time
  // that passed less the time its main thread (the one that ends it) was
  // ready to run but waited for a processor (support/ProgramTime.h says
  // why). -1 until it was told and has ended.
  double exitSeconds() const { return m_exitSeconds; }

 private:
  // The run-queue wait of the program's main thread so far, in seconds.
  double waitedForCpu() const;

  Poco::Pipe m_out;
  Poco::ProcessHandle m_handle;
  std::chrono::steady_clock::time_point m_toldAt{};
  double m_waitedWhenTold = 0;
  double m_exitSeconds = -1;
};

}  // namespace ShellTest
