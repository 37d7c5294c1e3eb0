// A real mount of the volume for tests: a hermetic environment (HOME, XDG
// folders, working directory with "config.xml"), an engine signed in to a
// test server as a profile of its own, published as the process's engine so
// that FUSE's entry points reach it, and the volume mounted at a temp folder
// by a mount thread running in the background.
//
//   PxTest::TestServer server;
//   server.putFile("/anna/a.txt", "hello");
//   PxTest::VolumeMount volume(server);          // profile "anna" / "pw"
//   if (!volume.ok()) GTEST_SKIP() << volume.skipReason();
//   std::string p = volume.path("/My Files/a.txt");   // mount point + path
//   ... run ls / stat / cat on p ...
//   // the destructor unmounts, joins the mount thread and clears the engine
//   volume.restart();                            // as a new process would
//
// Mounting needs /dev/fuse and the right to mount; where that is missing
// (the FUSE library itself cannot mount, support/FuseMountProbe.h) ok() is
// false and skipReason() says why. A sign-in failure is no reason to skip,
// nor is a volume that does not mount where the library can: the
// constructor (or restart) then throws, and the test fails.
#pragma once

#include "support/TempEnv.h"
#include "support/TestServer.h"

#include <memory>
#include <string>

class Pexoria;
namespace Quovan {
class FuseThread;
}
namespace PxVolume {
class Volume;
}

namespace PxTest {

class VolumeMount {
 public:
  // With mountNow false only the signed-in engine is set up (for direct
  // calls of the operations); ok() is then false. `url`, when given, is the
  // address the client uses for the server (a relay in front of it).
  explicit VolumeMount(TestServer& server, const std::string& profile = "anna", const std::string& password = "pw",
                       const Fields& profileFields = {}, bool mountNow = true, const std::string& url = "");
  ~VolumeMount();
  VolumeMount(const VolumeMount&) = delete;
  VolumeMount& operator=(const VolumeMount&) = delete;

  bool ok() const { return m_mounted; }
  const std::string& skipReason() const { return m_skipReason; }

  const std::string& mountPoint() const { return m_mountPoint; }
  // The mount point followed by a volume path ("/My Files/a.txt").
  std::string path(const std::string& volumePath) const { return m_mountPoint + volumePath; }
  // The cache copy's path of a volume path.
  std::string cachePath(const std::string& volumePath) const;
  Pexoria& engine() { return *m_engine; }
  // The engine's volume (its operations, called directly).
  PxVolume::Volume& volume() { return *m_volume; }
  // The mount thread serving the volume (while ok()).
  Quovan::FuseThread& mountThread() { return *m_thread; }
  const TempEnv& env() const { return m_env; }

  // Unmounts and joins the mount thread (the destructor does it too).
  void unmount();
  // A restart of the program: unmounts, ends the engine, and starts a new
  // one in the same environment (its settings, journal and cache), signed in
  // as before, and mounts again. The engine is then a new object.
  void restart();

 private:
  void start(bool mountNow);

  std::string m_url, m_profile, m_password;
  TempEnv m_env;
  std::string m_mountPoint;
  std::unique_ptr<Pexoria> m_engine;
  PxVolume::Volume* m_volume = nullptr;
  std::unique_ptr<Quovan::FuseThread> m_thread;
  bool m_mounted = false;
  std::string m_skipReason;
};

// The kernel's number of the FUSE connection mounted at `mountPoint` (as the
// table of mounts gives it: nothing asks the file system), -1 when no FUSE
// file system is mounted there.
long fuseConnectionMountedAt(const std::string& mountPoint);

}  // namespace PxTest
