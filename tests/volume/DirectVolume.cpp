/*
 * Builds, for each test, a private working directory, a notice sink, a test server and an engine
 * signed in to it, then takes them down in reverse dependence. The helpers turn plain arguments
 * into the volume's FUSE-style calls. Each passes a fresh zeroed fuse_file_info, so nothing but
 * the path ties an open to later reads, writes and the release. SetUp must have succeeded before a
 * helper is used, as they dereference the volume, engine or server unchecked.
 */
#include "DirectVolume.h"

#include "client/settings/Database.h"
#include "client/model/PxPath.h"
#include "connector/Constants.h"


#include <Poco/File.h>

#include <algorithm>
#include <map>
#include <unistd.h>

void DirectVolumeTest::SetUp() {
  m_env = std::make_unique<PxTest::TempEnv>();
  const std::string work = m_env->root() + "/work";
  Poco::File(work).createDirectories();
  Poco::File(m_env->home()).createDirectories();
  char buf[4096];
  m_previousDir = getcwd(buf, sizeof buf) ? buf : "/";
  // A fatal assertion here ends SetUp and skips the test body, but TearDown still runs, so the
  // directory to return to is saved first.
  ASSERT_EQ(0, chdir(work.c_str()));
  PxTest::writeWholeFile(work + "/config.xml", "<?xml version=\"1.0\"?>\n<settings><config></config></settings>\n");
  m_sink = std::make_shared<NoticeSink>();
  setUiEventSink(m_sink);

  m_server = std::make_unique<PxTest::TestServer>();
  m_server->addProfile("demo", "pw");
  m_engine = std::make_unique<Pexoria>();
  m_volume = &PxVolume::Volume::attach(*m_engine);
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = m_server->url();
  (*record)[Quovan::PROFILE_KEY] = "demo";
  (*record)[Quovan::PASSWORD_KEY] = "pw";
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::RecordList settings{record};
  m_engine->setServerSettings(settings);
  std::string message;
  ASSERT_TRUE(m_engine->setupServerConnections(message)) << message;
}

void DirectVolumeTest::TearDown() {
  // This pointer is not owned here; it is cleared before the engine it was attached to goes. The
  // engine goes before the server it talks to.
  m_volume = nullptr;
  m_engine.reset();
  m_server.reset();
  setUiEventSink(nullptr);
  // Leaves the working directory, which lies below the environment's root, before that environment
  // is released.
  if (!m_previousDir.empty()) (void)chdir(m_previousDir.c_str());
  m_env.reset();
}

int DirectVolumeTest::open(const std::string& path, int flags) {
  fuse_file_info fi{};
  fi.flags = flags;
  return m_volume->Open(path.c_str(), &fi);
}

int DirectVolumeTest::release(const std::string& path) {
  fuse_file_info fi{};
  return m_volume->Release(path.c_str(), &fi);
}

int DirectVolumeTest::write(const std::string& path, const std::string& data, off_t offset) {
  fuse_file_info fi{};
  fi.flags = O_WRONLY;
  return m_volume->Write(path.c_str(), data.data(), data.size(), offset, &fi);
}

std::string DirectVolumeTest::read(const std::string& path, size_t size, off_t offset, int* result) {
  fuse_file_info fi{};
  std::string buffer(size, '\0');
  const int n = m_volume->Read(path.c_str(), &buffer[0], size, offset, &fi);
  if (result) *result = n;
  // Cuts the buffer to the bytes delivered: 16 asked of an 11-byte file gives 11. End of file also
  // gives an empty string, so only the result tells it from an error.
  return n < 0 ? std::string() : buffer.substr(0, static_cast<size_t>(n));
}

int DirectVolumeTest::create(const std::string& path, int flags) {
  fuse_file_info fi{};
  fi.flags = flags | O_CREAT | O_WRONLY;
  return m_volume->CreateFile(path.c_str(), 0644, &fi);
}

bool DirectVolumeTest::list(const std::string& folder) {
  PxPath entry(folder, m_engine->getProfile(), m_engine->getURL());
  Quovan::RecordList entries, meta;
  std::string error;
  return m_volume->getFileList(entry.getLocalPath(), entry.getRemotePath(), entries, meta, error);
}

std::string DirectVolumeTest::cachePath(const std::string& volumePath) {
  return PxPath(volumePath, m_engine->getProfile(), m_engine->getURL()).getCachePath();
}

bool DirectVolumeTest::hasActivity(const std::string& text) {
  std::map<int, std::string> messages;
  m_engine->getActivityMessages(messages);
  for (const auto& m : messages)
    if (m.second.find(text) != std::string::npos) return true;
  return false;
}

size_t DirectVolumeTest::requestCount(const std::string& command) { return m_server->requests(command).size(); }
