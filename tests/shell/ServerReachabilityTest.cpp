// The whole program told that its server went away and came back: the
// server is reached through a relay that the test closes (connections are
// refused, as from a stopped server) and opens again on the same port. Each
// change is one notification on the desktop's notification service (a
// private session bus of the test's own, watched by a bus monitor), one
// activity line, and no repetition while nothing changes.
#include "RunningProgram.h"
#include "ShellEnv.h"
#include "support/RunTool.h"

#include "client/settings/Database.h"
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/BadRelay.h"
#include "support/PrivateBus.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <csignal>
#include <unistd.h>

namespace {

using ShellTest::listFolder;
using ShellTest::mounted;
using ShellTest::Program;
using ShellTest::waitFor;

// A session bus of our own (no service is started on it, whatever the
// machine has installed), and a monitor writing what crosses it to a file;
// ready once the monitor is in place.
class MonitoredBus {
 public:
  explicit MonitoredBus(const std::string& folder) : m_bus(folder), m_log(folder + "/bus.log") {
    m_address = m_bus.address();
    if (m_address.empty()) return;
    m_monitor = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
        "sh", {"-c", "exec dbus-monitor --address \"$1\" > \"$2\" 2>&1", "sh", m_address, m_log}));
    // The monitor is in place once it has written its first lines.
    m_ready = waitFor([&] { return !ShellTest::readFile(m_log).empty(); });
  }
  ~MonitoredBus() {
    if (!m_monitor) return;
    Poco::Process::kill(*m_monitor);
    m_monitor->wait();
  }
  const std::string& address() const { return m_address; }
  bool ready() const { return m_ready; }
  std::string seen() const { return ShellTest::readFile(m_log); }

 private:
  PxTest::PrivateBus m_bus;
  std::string m_log;
  std::string m_address;
  std::unique_ptr<Poco::ProcessHandle> m_monitor;
  bool m_ready = false;
};

using PxTest::occurrences;

TEST(ServerReachabilityTest, LossAndReturnAreToldOnceEach) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device";
  if (!Poco::File(ShellTest::WENDRIX_PROGRAM).exists()) GTEST_SKIP() << "no program";
  PxTest::TempEnv env;
  PxTest::TestServer server;
  server.addProfile("anna", "pw");
  server.putFile("/anna/a.txt", "a");
  for (const char* folder : {"/anna/one", "/anna/two", "/anna/three"}) server.makeFolder(folder);
  PxTest::BadRelay relay(server.port(), PxTest::BadRelay::Mode::Relay);
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port());
  const std::string exe = ShellTest::installProgram(env, server, "anna", "pw", url);
  const std::string mnt = env.root() + "/mnt";
  const std::string mine = mnt + "/My Files/";
  MonitoredBus bus(env.root());
  ASSERT_FALSE(bus.address().empty());
  ASSERT_TRUE(bus.ready()) << "the bus monitor wrote nothing: " << bus.seen();

  ShellTest::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  // No accessibility bus: the private bus would start its services for it.
  Program wendrix(exe, env, display,
                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}});
  ASSERT_NE(std::string::npos, ShellTest::waitForMyFiles(mnt, "a.txt").find("one"));
  const std::string logPath = Quovan::Util::getLogFilePath("Wendrix");
  auto log = [&] { return ShellTest::readFile(logPath); };
  const std::string lost = "Notification Wendrix : The server cannot be reached: " + url;
  const std::string back = "Notification Wendrix : The server can be reached again: " + url;

  // Gone: listing a folder not seen before fails, twice; the user is told once.
  relay.close();
  EXPECT_EQ("", listFolder(mine + "one"));
  EXPECT_EQ("", listFolder(mine + "two"));
  ASSERT_TRUE(waitFor([&] { return log().find(lost) != std::string::npos; })) << log();
  // Back: the next listing works, and that is told once too.
  relay.open();
  EXPECT_EQ("", listFolder(mine + "one"));  // an empty folder, listed this time
  EXPECT_TRUE(waitFor([&] { return server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).size() >= 3; }));
  ASSERT_TRUE(waitFor([&] { return log().find(back) != std::string::npos; })) << log();
  listFolder(mine + "three");

  ::kill(wendrix.id(), SIGTERM);
  std::string output;
  EXPECT_EQ(0, wendrix.wait(output)) << output;
  const std::string text = log();
  EXPECT_EQ(1, occurrences(text, lost)) << text;
  EXPECT_EQ(1, occurrences(text, back)) << text;
  EXPECT_LT(text.find(lost), text.find(back));

  // One activity line each.
  std::map<int, std::string> activity;
  {
    auto db = std::make_shared<Quovan::FsDB>();
    ASSERT_TRUE(db->openDB(Quovan::Util::getDBPath(), ""));
    ASSERT_TRUE(db->getActivities(activity));
  }
  std::string lines;
  for (const auto& row : activity) lines += row.second + "\n";
  EXPECT_EQ(1, occurrences(lines, "Server " + url + " cannot be reached")) << lines;
  EXPECT_EQ(1, occurrences(lines, "Server " + url + " can be reached again")) << lines;

  // The notifications went to the desktop's notification service on the
  // private bus (none runs there: each is first asked for the service's
  // identity, which is what the monitor sees, at least once per notification).
  const std::string seen = bus.seen();
  EXPECT_GE(occurrences(seen, "interface=org.freedesktop.Notifications; member=GetServerInformation"),
            occurrences(text, "Notification Wendrix : "))
      << seen;
  if (mounted(mnt)) PxTest::runTool({"fusermount", "-u", "-z", mnt});
}

}  // namespace
