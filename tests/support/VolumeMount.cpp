#include "support/VolumeMount.h"

#include "client/engine/Engine.h"
#include "client/volume/MountThread.h"
#include "client/volume/Volume.h"
#include "connector/Constants.h"
#include "support/Eventually.h"
#include "support/FuseMountProbe.h"
#include "support/OwnMountExit.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace PxTest {

namespace {

// True when the mount point is listed as a FUSE mount of this process's
// mount namespace.
bool isFuseMountPoint(const std::string& mountPoint) { return fuseConnectionMountedAt(mountPoint) >= 0; }

}  // namespace

long fuseConnectionMountedAt(const std::string& mountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <major>:<minor> <root> <mount point> <options> ... - <fs type> <source> ..."
    size_t field = 0, pos = 0;
    std::string device, point;
    while (field < 5 && pos != std::string::npos) {
      size_t next = line.find(' ', pos);
      const std::string text = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      if (field == 2) device = text;
      if (field == 4) point = text;
      pos = next == std::string::npos ? next : next + 1;
      ++field;
    }
    size_t dash = line.find(" - ");
    const size_t colon = device.find(':');
    if (point == mountPoint && dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0 &&
        colon != std::string::npos)
      return std::stol(device.substr(colon + 1));
  }
  return -1;
}

VolumeMount::VolumeMount(TestServer& server, const std::string& profile, const std::string& password,
                         const Fields& profileFields, bool mountNow, const std::string& url) {
  // The mount point must not hold blanks or octal escapes for the mountinfo
  // test above; the temp folder's own name has none.
  m_env.enterFolder("work");
  m_env.write("work/config.xml", "<?xml version=\"1.0\"?>\n<settings><config></config></settings>\n");
  m_mountPoint = m_env.root() + "/mnt";
  ::mkdir(m_mountPoint.c_str(), 0700);

  server.addProfile(profile, password, profileFields);
  m_url = url.empty() ? server.url() : url;
  m_profile = profile;
  m_password = password;
  start(mountNow);
}

void VolumeMount::restart() {
  unmount();
  Pexoria::withdrawInstance(m_engine.get());
  m_engine.reset();
  m_skipReason.clear();
  start(true);
}

void VolumeMount::start(bool mountNow) {
  m_engine = std::make_unique<Pexoria>();
  m_volume = &PxVolume::Volume::attach(*m_engine);
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = m_url;
  (*record)[Quovan::PROFILE_KEY] = m_profile;
  (*record)[Quovan::PASSWORD_KEY] = m_password;
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::RecordList settings{record};
  m_engine->setServerSettings(settings);
  std::string message;
  if (!m_engine->setupServerConnections(message)) throw std::runtime_error("VolumeMount: sign-in failed: " + message);
  Pexoria::publishInstance(m_engine.get());
  if (!mountNow) {
    m_skipReason = "not mounted";
    return;
  }

  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    m_skipReason = "no usable /dev/fuse in this environment: the volume cannot be mounted";
    return;
  }
  m_thread = std::make_unique<Quovan::FuseThread>(m_engine->getServerSettings(), m_mountPoint);
  m_thread->start();
  PxTest::eventually([&] { return m_thread->isStopped() || isFuseMountPoint(m_mountPoint); },
                     PxTest::HANG_BOUND, std::chrono::milliseconds(20));
  if (!m_thread->isStopped() && isFuseMountPoint(m_mountPoint)) {
    m_mounted = true;
    // Served once the loop has ended and no release runs beside it (an
    // upload of a file closed on the way out).
    noteOwnMount(
        m_mountPoint,
        [](const void* self) {
          const auto* mount = static_cast<const VolumeMount*>(self);
          return mount->m_thread->isStopped() && (!mount->m_volume || mount->m_volume->releases().running() == 0);
        },
        this);
    return;
  }
  const std::string failure = m_thread->isStopped() ? "the volume's mount failed"
                                                    : "the volume did not appear as mounted in time";
  unmount();
  // Skipped only where nothing can mount; here the client failed.
  const std::string why = fuseMountUnavailable(m_env.root() + "/probe");
  if (why.empty())
    throw std::runtime_error("VolumeMount: " + failure + ", although this machine mounts FUSE file systems");
  m_skipReason = failure + ": " + why;
}

VolumeMount::~VolumeMount() {
  unmount();
  Pexoria::withdrawInstance(m_engine.get());
  m_engine.reset();
}

void VolumeMount::unmount() {
  if (m_mounted) {
    // A test that failed midway may have left a file on the volume open:
    // closed now, while the volume still answers its flush (at exit it
    // would wait for ever, support/OwnMountExit.h).
    if (const int closed = closeOwnDescriptorsOn(m_mountPoint))
      std::fprintf(stderr, "VolumeMount: closed %d descriptor(s) left open on the volume\n", closed);
  }
  if (m_thread) {
    m_thread->stopActivity();
    m_thread.reset();
  }
  if (m_mounted) forgetOwnMount(m_mountPoint);
  m_mounted = false;
}

std::string VolumeMount::cachePath(const std::string& volumePath) const { return m_volume->makePxPath(volumePath).getCachePath(); }

}  // namespace PxTest
