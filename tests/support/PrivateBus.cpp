#include "support/PrivateBus.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <fstream>

#include <stdlib.h>
#include <unistd.h>

namespace PxTest {

namespace {
std::string makeOwnFolder() {
  char name[] = "/tmp/pxbus-XXXXXX";
  return ::mkdtemp(name) ? std::string(name) : std::string("/tmp");
}
}  // namespace

PrivateBus::PrivateBus(const std::string& folder)
    : m_ownFolder(folder.empty() ? makeOwnFolder() : std::string()),
      m_config((folder.empty() ? m_ownFolder : folder) + "/session-bus.conf") {
  {
    // A session bus as the system's own configuration describes one, less
    // its <standard_session_servicedirs/> and <servicedir> entries: no
    // service is ever activated. Eavesdropping is allowed for the tests'
    // bus monitors.
    std::ofstream out(m_config, std::ios::trunc);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  try {
    Poco::Pipe out;
    // Its standard error (a note that a limit could not be raised) is not
    // the test's output.
    m_daemon = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
        "sh",
        {"-c", "exec dbus-daemon --config-file=\"$1\" --nofork --nosyslog --print-address=1 2>/dev/null", "sh",
         m_config},
        nullptr, &out, nullptr));
    Poco::PipeInputStream in(out);
    std::getline(in, m_address);
  } catch (const Poco::Exception&) {
    m_address.clear();
  }
}

PrivateBus::~PrivateBus() {
  if (m_daemon) {
    try {
      Poco::Process::kill(*m_daemon);
      m_daemon->wait();
    } catch (const Poco::Exception&) {
    }
  }
  if (!m_ownFolder.empty() && m_ownFolder != "/tmp") {
    ::unlink(m_config.c_str());
    ::rmdir(m_ownFolder.c_str());
  }
}

}  // namespace PxTest
