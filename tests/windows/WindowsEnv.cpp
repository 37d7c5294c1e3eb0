/*
 * Sets up the process the window tests run in, and the state around each test. main brings up the
 * display, the session bus, the toolkit, the tray and the log once, in an order where later steps
 * rely on earlier ones. SetUp then makes its fixture the current one and sends message boxes,
 * opened addresses and logged errors to it; TearDown undoes this, deleting windows before the
 * engine. The helpers at the end switch the language and look for English text left in a German
 * window.
 */
#include "WindowsEnv.h"

#include "support/EndChild.h"
#include "support/Eventually.h"
#include "support/PrivateBus.h"
#include "support/PrivateDisplay.h"

#include "client/engine/UiEvents.h"
#include "client/volume/Volume.h"
#include "client/windows/ActivityViewer.h"
#include "client/windows/Dialogs.h"
#include "client/windows/ProxyDialog.h"
#include "client/windows/SignInWindow.h"
#include "client/windows/WindowSet.h"
#include "connector/Constants.h"
#include "connector/POManager.h"

#include "support/TestServer.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/taskbar.h>
#include <wx/dcmemory.h>
#include <wx/dcclient.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/utils.h>

#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <fstream>
#include <sstream>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set in SetUp and cleared in TearDown, so errors logged between two tests are dropped.
WindowsTest* g_current = nullptr;

// Collects the toolkit's error log instead of showing it.
class CaptureLog : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    // Lower wxLogLevel values are more serious: errors and fatal errors pass, warnings and plain
    // messages do not.
    if (level <= wxLOG_Error && g_current != nullptr) errors.push_back(utf8(msg));
  }

 public:
  std::vector<std::string> errors;
};

// Made in main. SetUp empties its errors, and the fixture copies them to m_wxErrors in
// createWindows, pumpEvents, settle and TearDown, so a test sees them as of the last such call.
CaptureLog* g_log = nullptr;

// Ends a helper process started with fork (none for -1) and reaps it.
void stopChild(pid_t pid) { PxTest::endChild(pid); }

// The status bar: trayer on the private display, so the status-bar icon has
// a place (and a menu to show) as on a desktop. Tests go on without it when
// it is not installed; the icon then only logs.
class Tray {
 public:
  void start() {
    // A failed fork leaves -1 here, which stopChild takes as no process.
    m_pid = fork();
    if (m_pid == 0) {
      // The kernel sends trayer SIGTERM when its parent dies, so a crashed test program leaves
      // none behind. The setting outlives the exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             static_cast<char*>(nullptr));
      // Reached when exec fails, as when trayer is not installed. _exit skips the exit handlers
      // and output buffers copied from the parent, which would otherwise run or be written twice.
      _exit(127);
    }
    // Until the tray owns its selection the icon would find no status bar.
    PxTest::eventually([] { return wxTaskBarIconBase::IsAvailable(); }, PxTest::HANG_BOUND,
                       std::chrono::milliseconds(100));
  }
  ~Tray() { stopChild(m_pid); }

 private:
  pid_t m_pid = -1;
};

// Makes a toolkit assertion a non-fatal failure of the running test, which then goes on instead of
// stopping at the toolkit's own assertion dialog.
void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  ADD_FAILURE() << "toolkit assertion " << utf8(file) << ":" << line << " " << utf8(func) << ": " << utf8(cond)
                << " " << utf8(msg);
}

void writeRecords(const std::string& path, const std::map<std::string, std::string>& fields) {
  Poco::FileOutputStream out(path);
  // A field {"a", "1"} comes out as <a>1</a> inside config; the empty map SetUp passes gives an
  // empty config element.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n<config>";
  for (const auto& f : fields) out << "<" << f.first << ">" << f.second << "</" << f.first << ">";
  out << "</config>\n</settings>\n";
}

// Deletes at once, not through the toolkit's deferred Destroy(), so the window is gone before
// TearDown frees the engine. Null is allowed, and clearing the pointer keeps a later test from
// deleting it again.
template <typename T>
void destroy(T*& window) {
  delete window;
  window = nullptr;
}

}  // namespace

std::string utf8(const wxString& text) {
  const wxScopedCharBuffer b = text.utf8_str();
  return std::string(b.data(), b.length());
}

void WindowsTest::SetUp() {
  g_current = this;
  // Must come first: work() reads the root folder from m_env.
  m_env = std::make_unique<PxTest::TempEnv>();
  Poco::File(work()).createDirectories();
  char buf[4096];
  m_previousDir = getcwd(buf, sizeof buf) ? buf : "/";
  ASSERT_EQ(0, chdir(work().c_str()));
  writeConfig({});
  Poco::File(std::string(PX_SOURCE_DIR) + "/client/resources/NetworkDrive-64.png").copyTo(work());

  // These globals outlive a test, so they are put back to their start values; otherwise a result
  // could depend on which tests ran before.
  gAppExiting = false;
  gTimerCounts = 0;
  gRmcCounter = 0;
  g_muteMessages = false;
  g_log->errors.clear();
  // Answers at once with m_boxAnswer, so no test blocks on a modal box. Both functions capture
  // this fixture, which is why TearDown has to replace them before it goes.
  setMessageBoxFunction([this](const wxString& message, const wxString& caption, long style) {
    m_boxes.push_back({utf8(message), utf8(caption), style});
    return m_boxAnswer;
  });
  setOpenFunction([this](const std::string& target) { m_opened.push_back(target); });
  wxGetApp().m_productName = "Wendrix";
}

void WindowsTest::TearDown() {
  // The bridge lets go of the windows first; pumpEvents then runs what is already queued while
  // they still exist.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  setUiEventSink(nullptr);
  pumpEvents();
  destroy(gs_activityDialog);
  destroy(gs_dialog);
  destroy(gs_proxyDialog);
  destroy(gs_devAuthSessionTimeoutdialog);
  destroy(gs_devAuthdialog);
  destroy(gs_2FAdialog);
  // The application holds a plain pointer to the fixture's engine, so it is cleared before the
  // engine is freed.
  wxGetApp().m_engine = nullptr;
  m_engine.reset();
  setMessageBoxFunction(nullptr);
  setOpenFunction(nullptr);
  // Copied after the windows and the engine are gone, so errors logged while they were destroyed
  // are included.
  m_wxErrors = g_log->errors;
  g_current = nullptr;
  // m_env is released here once the process has left its folder; if that fails, it stays until the
  // fixture itself is destroyed.
  if (chdir(m_previousDir.c_str()) != 0) return;
  m_env.reset();
}

void WindowsTest::writeConfig(const std::map<std::string, std::string>& fields) {
  writeRecords(work() + "config.xml", fields);
}

void WindowsTest::startEngine() {
  m_engine = std::make_unique<Pexoria>();
  PxVolume::Volume::attach(*m_engine);
  wxGetApp().m_engine = m_engine.get();
}

void WindowsTest::storeSettings(const std::map<std::string, std::string>& fields) {
  // The engine is made on first need, so a test with its own config.xml has to write it before
  // this call. The same holds for createWindows.
  if (!m_engine) startEngine();
  Quovan::RecordList list{std::make_shared<Quovan::Record>(fields.begin(), fields.end())};
  m_engine->setServerSettings(list);
}

void WindowsTest::createWindows() {
  if (!m_engine) startEngine();
  Quovan::createAppWindows(wxString::FromUTF8(wxGetApp().m_productName));
  m_wxErrors = g_log->errors;
}

void WindowsTest::signInToRemoteManagedServer(PxTest::TestServer& server) {
  server.addProfile("anna", "pw");
  server.setStatus(Quovan::RMC_LEVEL_KEY, "1");
  storeSettings({{Quovan::URL_KEY, server.url()},
                 {Quovan::PROFILE_KEY, "anna"},
                 {Quovan::PASSWORD_KEY, "pw"},
                 {Quovan::LOGINMODE_KEY, "0"}});
  createWindows();
  std::string message;
  // A failed ASSERT leaves this helper, not the test that called it; the caller has to check
  // HasFatalFailure() to stop there.
  ASSERT_TRUE(engine().setupServerConnections(message)) << message;
}

// Ten rounds with a 20 ms pause take at least 200 ms, which gives the X server time to answer
// between yields. Yield(true) returns quietly when a yield is already running.
void WindowsTest::settle() {
  for (int i = 0; i < 10; ++i) {
    if (wxTheApp) wxTheApp->Yield(true);
    wxMilliSleep(20);
  }
  m_wxErrors = g_log->errors;
}

std::string WindowsTest::screenshot(const wxRect& area, const std::string& name) {
  const std::string dir = std::string(PX_BINARY_DIR) + "/screenshots";
  Poco::File(dir).createDirectories();
  // The toolkit keeps the handler for the life of the process, so it is added when none is found.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxBitmap bitmap(area.width, area.height);
  {
    // The inner scope ends the memory DC, which releases the bitmap before SaveFile reads it.
    wxMemoryDC memory(bitmap);
    wxScreenDC screen;
    memory.Blit(0, 0, area.width, area.height, &screen, area.x, area.y);
  }
  const std::string path = dir + "/" + name + ".png";
  return bitmap.SaveFile(path, wxBITMAP_TYPE_PNG) ? path : std::string();
}

std::string WindowsTest::screenshot(wxWindow* window, const std::string& name) {
  const std::string dir = std::string(PX_BINARY_DIR) + "/screenshots";
  Poco::File(dir).createDirectories();
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  // The client DC covers the client area, so the picture has that size and leaves out the title
  // bar and frame.
  const wxSize size = window->GetClientSize();
  wxBitmap bitmap(size.GetWidth(), size.GetHeight());
  {
    wxMemoryDC memory(bitmap);
    wxClientDC source(window);
    memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &source, 0, 0);
  }
  const std::string path = dir + "/" + name + ".png";
  return bitmap.SaveFile(path, wxBITMAP_TYPE_PNG) ? path : std::string();
}

void WindowsTest::pumpEvents() {
  // Handles what is already queued and does not wait for new input or painting, unlike settle.
  if (wxTheApp) wxTheApp->ProcessPendingEvents();
  m_wxErrors = g_log->errors;
}

int main(int argc, char** argv) {
  // Listing tests needs no display, so it is answered before one is started. The flag is looked
  // for ahead of InitGoogleTest, which takes the flags it knows out of argv.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

  // The screen is 1280x1024 unless PX_TEST_SCREEN names another ("800x600"):
  // the tests of the windows' fit at a small screen run the program again
  // with it.
  const char* size = std::getenv(SCREEN_SIZE_VARIABLE);
  PxTest::PrivateDisplay xvfb;
  // Xvfb takes width, height and colour depth in one text, here "1280x1024x24" by default. An
  // empty variable counts as unset.
  if (!xvfb.start(std::string(size != nullptr && *size != '\0' ? size : "1280x1024") + "x24")) {
    fprintf(stderr, "could not start Xvfb\n");
    return 2;
  }
  // The toolkit reads its environment when it starts, so these variables have to be set before
  // wxEntryStart.
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  // A session bus of the tests' own: nothing installed on the machine (a
  // notification daemon) is started by it, and nothing reaches the desktop's.
  PxTest::PrivateBus bus;
  if (!bus.address().empty())
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // No accessibility bus in the private X session: GTK would wait for it.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  // wxEntryStart uses the instance set here and does not call its OnInit, so the application's own
  // start-up stays out of the tests.
  wxApp::SetInstance(new Quovan::MyApp);
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  if (!wxEntryStart(wxArgc, wxArgv)) {
    fprintf(stderr, "could not initialise the toolkit\n");
    return 2;
  }
  // Declared after the display and the bus, so it is destroyed before them and trayer ends while
  // its X server is still running.
  Tray tray;
  tray.start();
  wxSetAssertHandler(failOnAssert);
  g_log = new CaptureLog;
  // SetActiveTarget hands back the previous target, which the caller then owns.
  delete wxLog::SetActiveTarget(g_log);
  const int rc = RUN_ALL_TESTS();
  wxEntryCleanup();
  return rc;
}

// Leak checking in sanitizer builds: the font configuration library keeps its
// caches for the life of the process; nothing of ours is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

void useLanguage(const std::string& language) {
  // A filled language list means the archive is already registered; later calls just switch the
  // language.
  if (gs_pomanager.getTranslationLanguageList().empty())
    gs_pomanager.addMasterPoVfs(std::string(PX_BINARY_DIR) + "/client/translationsdc.zip", "core");
  gs_pomanager.setLanguage(language);
}

std::vector<std::string> englishLeft(const std::vector<std::string>& shown) {
  const std::string path = std::string(PX_SOURCE_DIR) + "/client/resources/translations/german.po";
  std::ifstream file(path);
  std::stringstream bytes;
  bytes << file.rdbuf();
  Connector::PoLoader german;
  std::istringstream in(bytes.str());
  german.load(in);
  // The pieces around "%s" of every id that German says otherwise, the
  // short ones ("Proxy", "OK") left out, and those the German keeps.
  std::vector<std::string> pieces;
  std::istringstream lines(bytes.str());
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix is 7 characters and the closing quote 1, so a line under 9 holds an empty id, as
    // the catalogue's header and ids continued on further lines do. The 15 characters of msgid
    // "Sign in" give substr(7, 7), "Sign in".
    if (line.rfind("msgid \"", 0) != 0 || line.size() < 9) continue;
    const std::string id = line.substr(7, line.size() - 8);
    const std::string text = german.getTranslation(id);
    if (id.empty() || text == id) continue;
    size_t from = 0;
    // Cuts the id at each "%s": "Drive %s is not connected" gives "Drive ", dropped for its 6
    // characters, and " is not connected", kept with 17 unless the German text holds it too.
    for (;;) {
      const size_t at = id.find("%s", from);
      const std::string piece = id.substr(from, at == std::string::npos ? std::string::npos : at - from);
      if (piece.size() >= 8 && text.find(piece) == std::string::npos) pieces.push_back(piece);
      if (at == std::string::npos) break;
      from = at + 2;
    }
  }
  std::vector<std::string> left;
  for (const std::string& text : shown) {
    std::string translated;
    // The checks run from the most exact to the loosest, and a text is reported by the first that
    // fits, so it appears in the result once at most.
    const std::string own = german.getTranslation(text);
    if (!own.empty() && own != text) {
      left.push_back("\"" + text + "\" is an English entry");
    } else if (german.translateComposed(text, translated) && translated != text) {
      left.push_back("\"" + text + "\" is composed from an English template");
    } else {
      for (const std::string& piece : pieces)
        if (text.find(piece) != std::string::npos) {
          left.push_back("\"" + text + "\" holds the English \"" + piece + "\"");
          break;
        }
    }
  }
  return left;
}
