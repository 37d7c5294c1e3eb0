#include "RunningProgram.h"

#include "ShellEnv.h"
#include "client/settings/Database.h"
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/Eventually.h"

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace ShellTest {

const std::string WENDRIX_PROGRAM = PX_BINARY_DIR "/client/wendrix";

bool mounted(const std::string& mountPoint) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
  return false;
}

std::string listFolder(const std::string& folder) {
  Poco::Pipe out;
  Poco::ProcessHandle h = Poco::Process::launch("timeout", {"10", "ls", "-1", folder}, nullptr, &out, nullptr);
  Poco::PipeInputStream in(out);
  std::stringstream s;
  s << in.rdbuf();
  h.wait();
  return s.str();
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
        if (mounted(mountPoint) && listFolder(mountPoint).find("My Files") != std::string::npos)
          listing = listFolder(mountPoint + "/My Files");
        return listing.find(name) != std::string::npos;
      },
      600);
  return listing;
}

VirtualDisplay::VirtualDisplay() {
  Poco::Pipe out;
  m_handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
      "Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, nullptr, &out, nullptr));
  Poco::PipeInputStream in(out);
  std::string number;
  std::getline(in, number);
  m_display = number.empty() ? std::string() : ":" + number;
}

VirtualDisplay::~VirtualDisplay() { close(); }

void VirtualDisplay::close() {
  if (m_handle) {
    Poco::Process::kill(*m_handle);
    m_handle->wait();
    m_handle.reset();
  }
}

std::string installProgram(const PxTest::TempEnv& env, const PxTest::TestServer& server, const std::string& profile,
                           const std::string& password, const std::string& url) {
  const std::string app = env.root() + "/app";
  Poco::File(app).createDirectories();
  const std::string exe = app + "/wendrix";
  if (::link(WENDRIX_PROGRAM.c_str(), exe.c_str()) != 0) Poco::File(WENDRIX_PROGRAM).copyTo(exe);
  const std::string mnt = env.root() + "/mnt";
  Poco::File(mnt).createDirectories();
  writeRecords(app + "/config.xml", {{{"mountpoint", mnt}, {"loglevel", "debug"}}});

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

Poco::Process::Env programEnv(const PxTest::TempEnv& env, const VirtualDisplay& display) {
  // Under the leak checker the GUI libraries' process-lifetime objects are
  // suppressed (third-party only).
  return Poco::Process::Env{{"DISPLAY", display.name()},
                            {"DBUS_SESSION_BUS_ADDRESS", display.busAddress()},
                            {"TMPDIR", env.root()},
                            {"LSAN_OPTIONS", "suppressions=" PX_SOURCE_DIR "/tests/lsan-gui.supp:print_suppressions=0"}};
}

namespace {
Poco::Process::Env withExtra(Poco::Process::Env env, const Poco::Process::Env& extra) {
  for (const auto& entry : extra) env[entry.first] = entry.second;
  return env;
}
}  // namespace

Program::Program(const std::string& exe, const PxTest::TempEnv& env, const VirtualDisplay& display,
                 const Poco::Process::Env& extraEnv)
    : m_handle(Poco::Process::launch(exe, {"--silent"}, env.root(), nullptr, &m_out, &m_out,
                                     withExtra(programEnv(env, display), extraEnv))) {}

int Program::waitWithin(long ms, std::string& output) {
  // The output is drained meanwhile, so a full pipe cannot hold the program.
  std::stringstream text;
  std::thread reader([&] {
    Poco::PipeInputStream in(m_out);
    text << in.rdbuf();
  });
  int status = -1;
  PxTest::eventually([&] { return (status = m_handle.tryWait()) != -1; }, std::chrono::milliseconds(ms),
                     std::chrono::milliseconds(20));
  if (status == -1) {
    Poco::Process::kill(m_handle);
    m_handle.wait();
  }
  reader.join();
  output = text.str();
  return status;
}

int Program::wait(std::string& output) {
  Poco::PipeInputStream in(m_out);
  std::stringstream text;
  text << in.rdbuf();
  output = text.str();
  return m_handle.wait();
}

}  // namespace ShellTest
