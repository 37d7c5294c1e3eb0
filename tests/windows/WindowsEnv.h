// The windows' test environment. The test program's main starts a private
// X server (Xvfb, its own free display number), initialises the toolkit with
// an application object that never runs its start-up, and runs the tests.
// The fixture gives each test a hermetic engine (HOME and the XDG folders in
// a temp folder, a working directory holding "config.xml" and the status-bar
// image), records message boxes and opened addresses instead of showing them,
// collects the toolkit's log, and creates the windows the way start-up does.
#pragma once

#include "client/shell/App.h"
#include "client/engine/Engine.h"

#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PxTest {
class TestServer;
}

struct ShownBox {
  std::string message;
  std::string caption;
  long style = 0;
};

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "config.xml" in the working directory (one `config` record).
  void writeConfig(const std::map<std::string, std::string>& fields);
  // Stores a sign-in record through the engine, as the sign-in window does.
  void storeSettings(const std::map<std::string, std::string>& fields);
  // Creates the engine (after config.xml and stored settings are in place).
  void startEngine();
  // Creates every window in start-up order and points the event bridge at them.
  void createWindows();
  // Adds the profile "anna" (password "pw") to a server that takes remote
  // management, stores that password sign-in, creates the windows and signs
  // the engine in (a fatal failure when the sign-in is refused).
  void signInToRemoteManagedServer(PxTest::TestServer& server);
  // Runs the events queued on the windows (thread events, pending calls).
  void pumpEvents();
  // Lets the toolkit lay out and paint what is shown (a few short yields).
  void settle();
  // Saves the screen area as build/screenshots/<name>.png; its path, or
  // empty when it could not be written.
  std::string screenshot(const wxRect& area, const std::string& name);
  // Saves what `window` shows (read from the window itself, whatever lies
  // above it or was on the screen before) as build/screenshots/<name>.png.
  std::string screenshot(wxWindow* window, const std::string& name);

  Pexoria& engine() { return *m_engine; }
  std::string work() const { return m_env->root() + "/work/"; }

  std::unique_ptr<PxTest::TempEnv> m_env;
  std::string m_previousDir;
  std::unique_ptr<Pexoria> m_engine;
  std::vector<ShownBox> m_boxes;  // message boxes, in order
  int m_boxAnswer = wxOK;         // what every box answers
  std::vector<std::string> m_opened;
  std::vector<std::string> m_wxErrors;  // errors logged through the toolkit
};

std::string utf8(const wxString& text);

// The variable that sets the test program's screen size ("800x600"; unset:
// 1280x1024).
inline constexpr const char* SCREEN_SIZE_VARIABLE = "PX_TEST_SCREEN";

// Switches the process's catalogues (the shipped archive, registered once)
// to `language`.
void useLanguage(const std::string& language);
// The texts of `shown` that are English where the German catalogue says
// otherwise, each with why: a text that is an entry's id, one composed from
// a template, or one holding a longer piece of such an English text (a
// piece the German translation keeps, like the network's own words after
// their meaning, counts as German too). Empty when all of them are German.
std::vector<std::string> englishLeft(const std::vector<std::string>& shown);
