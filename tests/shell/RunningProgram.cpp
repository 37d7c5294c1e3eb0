/*
 * Runs the built program as a child process on a private X display and judges it only from
 * outside. The mount table and `ls` show its volume, `xdotool` shows and clicks its windows, and
 * /proc and waitid show its end. A test installs the program and its stored sign-in first, then
 * starts a Program with the display's name and bus address, and finally calls wait, which collects
 * output, exit status and exit time. Conditions are polled up to a hang bound, so a slow machine
 * delays a test instead of failing it.
 */
#include "RunningProgram.h"

#include <gtest/gtest.h>

#include "ShellEnv.h"
#include "client/settings/Database.h"
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/Eventually.h"
#include "support/RunTool.h"

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ShellTest {

const std::string WENDRIX_PROGRAM = PX_BINARY_DIR "/client/wendrix";

bool mounted(const std::string& mountPoint) {
  std::ifstream in("/proc/mounts");
  std::string line;
  // The spaces make this match a whole field: "/t/mnt" is not found in a line for "/t/mnt2".
  while (std::getline(in, line))
    if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
  return false;
}

std::string listFolder(const std::string& folder) {
  std::string out;
  return PxTest::runTool({"ls", "-1", folder}, &out) == 0 ? out : "";
}

bool waitFor(const std::function<bool()>& done, int tenthsOfSeconds) {
  // Asked every tenth of a second: the conditions here read the mount table
  // or start programs.
  return PxTest::eventually(done, std::chrono::milliseconds(100) * tenthsOfSeconds, std::chrono::milliseconds(100));
}

std::string waitForMyFiles(const std::string& mountPoint, const std::string& name) {
  std::string listing;
  // The whole program starts first (a sanitizer build takes its time).
  waitFor(
      [&] {
        // The mount is checked first, as otherwise the bare folder beneath it would be listed.
        // `listing` keeps the last answer, so after a timeout the caller gets whatever was seen
        // and must look for its name itself.
        if (mounted(mountPoint) && listFolder(mountPoint).find("My Files") != std::string::npos)
          listing = listFolder(mountPoint + "/My Files");
        return listing.find(name) != std::string::npos;
      },
      static_cast<int>(PxTest::HANG_BOUND.count() / 100));
  return listing;
}

VirtualDisplay::VirtualDisplay() {
  // When the server does not start, the name stays empty, which tests check before they launch
  // anything.
  if (m_server.start("1024x768x24")) m_display = m_server.name();
}

VirtualDisplay::~VirtualDisplay() { close(); }

void VirtualDisplay::close() { m_server.stop(); }

namespace {
bool onPath(const std::string& program) {
  // The name travels as $1, so the shell never parses it as code; the extra "sh" only fills $0.
  return PxTest::runTool({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", program}) == 0;
}
}  // namespace

StatusBar::StatusBar(const VirtualDisplay& display) : m_display(display.name()) {
  // Without the tools m_handle stays null, and openMenu then answers false at once.
  if (!usable()) return;
  m_handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
      "trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"}, std::string(), nullptr,
      nullptr, nullptr, Poco::Process::Env{{"DISPLAY", m_display}}));
}

StatusBar::~StatusBar() {
  if (m_handle) {
    Poco::Process::kill(*m_handle);
    m_handle->wait();
  }
}

bool StatusBar::usable() { return onPath("trayer") && onPath("xdotool"); }

std::string StatusBar::xdotool(const std::vector<std::string>& args) const {
  Poco::Pipe out;
  // `timeout` counts in seconds, hence the division of the milliseconds by 1000; "-k 5" sends KILL
  // if the tool is still there five seconds after TERM.
  Poco::ProcessHandle h = Poco::Process::launch("timeout", [&] {
    std::vector<std::string> all{"-k", "5", std::to_string(PxTest::hangBound(PxTest::HANG_BOUND).count() / 1000),
                                 "xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }(), std::string(), nullptr, &out, nullptr, Poco::Process::Env{{"DISPLAY", m_display}});
  Poco::PipeInputStream in(out);
  std::stringstream s;
  // Read to the end before waiting, so a full pipe cannot block the tool. A failed search just
  // gives an empty string.
  s << in.rdbuf();
  h.wait();
  return s.str();
}

std::vector<StatusBar::Area> StatusBar::windows(const std::string& windowClass) const {
  std::vector<Area> found;
  std::istringstream ids(xdotool({"search", "--onlyvisible", "--class", windowClass}));
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    // WINDOW=, X=, Y=, WIDTH=, HEIGHT=, SCREEN= lines.
    std::istringstream shell(xdotool({"getwindowgeometry", "--shell", id}));
    Area area;
    area.window = std::atol(id.c_str());
    for (std::string line; std::getline(shell, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      // For "WIDTH=24" `eq` is 5 and the number is read from the character after it.
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") area.x = value;
      if (key == "Y") area.y = value;
      if (key == "WIDTH") area.width = value;
      if (key == "HEIGHT") area.height = value;
    }
    // A window that vanished after the search gives no geometry, keeps its zero size and is
    // dropped here.
    if (area.width > 0 && area.height > 0) found.push_back(area);
  }
  return found;
}

bool StatusBar::openMenu() {
  if (!m_handle) return false;
  // The icon: the program's window docked inside the bar.
  Area icon;
  // The icon must lie within the bar, with two pixels of slack at the right and bottom: in a bar
  // at x 900 of width 100, an icon may end at 1002 but not at 1003.
  const bool docked = waitFor(
      [&] {
        for (const Area& bar : windows("^trayer$"))
          for (const Area& w : windows("^wendrix$"))
            if (w.x >= bar.x && w.y >= bar.y && w.x + w.width <= bar.x + bar.width + 2 &&
                w.y + w.height <= bar.y + bar.height + 2 && w.width > 8) {
              icon = w;
              return true;
            }
        return false;
      });
  if (!docked) return false;
  // Taken before the click, so that a window already open cannot pass for the menu. With an icon
  // 32 high, the new window must be higher than 128.
  std::vector<long> before;
  for (const Area& w : windows("^wendrix$")) before.push_back(w.window);
  xdotool({"mousemove", std::to_string(icon.x + icon.width / 2), std::to_string(icon.y + icon.height / 2),
           "click", "3"});
  // The menu: a window of the program's that shows after the click, larger
  // than the icon.
  return waitFor([&] {
    for (const Area& w : windows("^wendrix$"))
      if (std::find(before.begin(), before.end(), w.window) == before.end() && w.height > 4 * icon.height) {
        m_menu = w;
        return true;
      }
    return false;
  });
}

bool StatusBar::clickLastMenuItem() {
  // No window means openMenu has not found a menu, so there is no place to click. A menu at y 40
  // of height 200 is clicked at y 228.
  if (m_menu.window == 0) return false;
  // Inside the last item: above the menu's lower border and padding.
  xdotool({"mousemove", std::to_string(m_menu.x + m_menu.width / 2),
           std::to_string(m_menu.y + m_menu.height - 12), "click", "1"});
  return true;
}

std::string installProgram(const PxTest::TempEnv& env, const PxTest::TestServer& server, const std::string& profile,
                           const std::string& password, const std::string& url) {
  const std::string app = env.root() + "/app";
  Poco::File(app).createDirectories();
  const std::string exe = app + "/wendrix";
  // A hard link gives the program a path beside its config.xml without copying it; linking fails
  // across file systems, and then a copy is made.
  if (::link(WENDRIX_PROGRAM.c_str(), exe.c_str()) != 0) Poco::File(WENDRIX_PROGRAM).copyTo(exe);
  const std::string mnt = env.root() + "/mnt";
  Poco::File(mnt).createDirectories();
  writeRecords(app + "/config.xml", {{{"mountpoint", mnt}, {"loglevel", "debug"}}});

  // The sign-in is stored by the test's own process, so this must be done before the program
  // starts.
  auto db = std::make_shared<Quovan::FsDB>();
  db->openDB(Quovan::Util::getDBPath(), "");
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = url.empty() ? server.url() : url;
  (*record)[Quovan::PROFILE_KEY] = profile;
  (*record)[Quovan::PASSWORD_KEY] = password;
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::Util::setSettings(db, Quovan::RecordList{record});
  return exe;
}

// These variables are added to those inherited from the test, so a change made there, such as to
// XDG_RUNTIME_DIR, also reaches the program.
Poco::Process::Env programEnv(const PxTest::TempEnv& env, const VirtualDisplay& display) {
  // Under the leak checker the GUI libraries' process-lifetime objects are
  // suppressed (third-party only).
  return Poco::Process::Env{{"DISPLAY", display.name()},
                            {"DBUS_SESSION_BUS_ADDRESS", display.busAddress()},
                            {"TMPDIR", env.root()},
                            {"LSAN_OPTIONS", "suppressions=" PX_SOURCE_DIR "/tests/lsan-gui.supp:print_suppressions=0"}};
}

namespace {
// On the same key `extra` wins, which lets a test put its own bus address in place of the
// display's.
Poco::Process::Env withExtra(Poco::Process::Env env, const Poco::Process::Env& extra) {
  for (const auto& entry : extra) env[entry.first] = entry.second;
  return env;
}
}  // namespace

// m_out is declared before m_handle and so exists when the launch uses it. Output and errors share
// the one pipe and arrive as one text.
Program::Program(const std::string& exe, const PxTest::TempEnv& env, const VirtualDisplay& display,
                 const Poco::Process::Env& extraEnv)
    : m_handle(Poco::Process::launch(exe, {"--silent"}, env.root(), nullptr, &m_out, &m_out,
                                     withExtra(programEnv(env, display), extraEnv))) {}

double Program::waitedForCpu() const {
  std::ifstream in("/proc/" + std::to_string(id()) + "/schedstat");
  unsigned long long onCpu = 0, waiting = 0;
  // The first two figures are nanoseconds run and nanoseconds waited: 250000000 waited gives 0.25.
  // An unreadable record counts as no wait.
  if (!(in >> onCpu >> waiting)) return 0;
  return static_cast<double>(waiting) / 1e9;
}

void Program::toldToEnd() {
  m_waitedWhenTold = waitedForCpu();
  m_toldAt = std::chrono::steady_clock::now();
}

void Program::signal(int signal) {
  // Noted before the signal goes out, so no part of the program's ending is missed.
  toldToEnd();
  ::kill(id(), signal);
}

int Program::wait(std::string& output) {
  // The output is drained meanwhile, so a full pipe cannot hold the program.
  std::stringstream text;
  std::thread reader([&] {
    Poco::PipeInputStream in(m_out);
    text << in.rdbuf();
  });
  // Its end, seen before it is reaped: its record still holds its wait for a
  // processor.
  const bool ended = PxTest::eventually(
      [&] {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so its /proc record remains and m_handle can
        // still fetch the status. With WNOHANG the call also returns 0 while the child runs; only
        // si_pid, zeroed beforehand, tells the two apart.
        return ::waitid(P_PID, static_cast<id_t>(id()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == id();
      },
      PxTest::HANG_BOUND, std::chrono::milliseconds(20));
  // Must come before the reaping below. If 3.0 s passed and the wait grew from 0.2 to 0.9 s, the
  // result is 2.3 s. Without toldToEnd the result stays -1.
  if (ended && m_toldAt != std::chrono::steady_clock::time_point{}) {
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_toldAt).count();
    m_exitSeconds = passed - (waitedForCpu() - m_waitedWhenTold);
  }
  int status = -1;
  if (ended) {
    status = m_handle.wait();
  } else {
    Poco::Process::kill(m_handle);
    m_handle.wait();
  }
  // The reader finishes when the pipe's writing end is closed, so it is joined after the program
  // is gone; `text` belongs to that thread until then.
  reader.join();
  output = text.str();
  if (!ended) ADD_FAILURE() << "the program had not ended within its hang bound and was killed:\n" << output;
  return status;
}

}  // namespace ShellTest
