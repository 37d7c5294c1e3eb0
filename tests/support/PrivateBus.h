// A session bus of the tests' own: a dbus-daemon started with a configuration
// written here, which names no service folders. Nothing installed on the
// machine (a notification daemon, say) is started on demand by it, so a test
// runs the same on a bare machine and on a desktop, and nothing it sends
// reaches the desktop's own bus. The bus ends with the object.
#pragma once

#include <memory>
#include <string>

namespace Poco {
class ProcessHandle;
}

namespace PxTest {

class PrivateBus {
 public:
  // `folder`: where the configuration goes (it exists); empty: a folder of
  // the bus's own, removed with it.
  explicit PrivateBus(const std::string& folder = std::string());
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The bus's address for DBUS_SESSION_BUS_ADDRESS; empty when the daemon
  // could not be started.
  const std::string& address() const { return m_address; }
  // The configuration file the daemon was started with.
  const std::string& configFile() const { return m_config; }

 private:
  std::string m_ownFolder;
  std::string m_config;
  std::string m_address;
  std::unique_ptr<Poco::ProcessHandle> m_daemon;
};

}  // namespace PxTest
