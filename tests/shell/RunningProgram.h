// Helpers of the end-to-end tests that run the `wendrix` program itself: a
// private virtual display, the mount table and a time-limited listing, and a
// program folder of the test's own with a stored sign-in.
#pragma once

#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <Poco/Process.h>

#include <memory>
#include <string>

namespace ShellTest {

// The program as built.
extern const std::string WENDRIX_PROGRAM;

// Whether the mount point is in the mount table.
bool mounted(const std::string& mountPoint);

// `ls -1` of a folder in a separate process with a time limit, so a stuck
// volume cannot hang the test.
std::string listFolder(const std::string& folder);

// A virtual display of our own on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return m_display; }

 private:
  std::unique_ptr<Poco::ProcessHandle> m_handle;
  std::string m_display;
};

// The program in a folder of its own (it reads config.xml beside itself),
// mounting at `<root>/mnt`, with `profile`/`password` of `server` stored as
// the sign-in window leaves them. Returns the program's path.
std::string installProgram(const PxTest::TempEnv& env, const PxTest::TestServer& server, const std::string& profile,
                           const std::string& password);

// The environment the program runs with on `display`.
Poco::Process::Env programEnv(const PxTest::TempEnv& env, const VirtualDisplay& display);

}  // namespace ShellTest
