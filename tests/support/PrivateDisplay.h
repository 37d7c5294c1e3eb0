// An X server of the tests' own (Xvfb) on a display number no one else uses:
// the number is chosen here, not by the server (-displayfd alone takes the
// first number whose socket it can make, takes no lock while it does, and
// replaces the socket file of a display another user's server or another
// test may be starting on). A number is taken only when no X server has a
// lock or socket of it, and under a lock of the tests' own
// (/tmp/.pexoria-test-display-<n>.lock, held while the server runs), so two
// tests started at once never try the same one; the server reports on its
// display pipe when it is ready, or ends, and the next number is tried. The
// numbers are 90 to 999, or the range the environment names
// (PX_TEST_DISPLAYS="200-299": two runs side by side kept apart). A server
// that has not reported within a hang bound is ended and the next tried.
//
//   PxTest::PrivateDisplay x;
//   if (!x.start("1280x1024x24")) ... no display;
//   setenv("DISPLAY", x.name().c_str(), 1);
//
// The server ends with the object (SIGTERM, then SIGKILL if it has not ended
// within a grace: support/EndChild.h) and with this process (it gets SIGTERM
// when its parent dies).
#pragma once

#include <string>

#include <sys/types.h>

namespace PxTest {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  ~PrivateDisplay() { stop(); }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Starts the server with screen 0 of `screen` ("WxHxD"); whether it runs.
  bool start(const std::string& screen);
  // ":<n>", or empty when not started.
  const std::string& name() const { return m_name; }
  // Ends the server (the desktop session went away) and lets its number go.
  void stop();

 private:
  pid_t m_pid = -1;
  int m_lock = -1;
  std::string m_name;
};

}  // namespace PxTest
