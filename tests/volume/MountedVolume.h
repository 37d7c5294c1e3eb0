// A fixture around a real mount of the volume (support/VolumeMount.h) for the
// content, write-back, tree, rename and Office lock-file tests: profile
// "anna", so "/My Files" is the server folder "/anna". Tools run without a
// shell unless a test asks for one (`sh`), with paths passed as arguments.
#pragma once

#include "client/engine/Engine.h"
#include "client/volume/Volume.h"
#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"
#include "platform/Paths.h"
#include "support/Eventually.h"
#include "support/ProgramTime.h"
#include "support/RunTool.h"
#include "support/TempEnv.h"
#include "support/TestServer.h"
#include "support/VolumeMount.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

class MountedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.makeFolder("/EXTERNAL");
    server.makeFolder("/SHARED");
    server.addProfile("anna", "pw");
    volume = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw");
    if (!volume->ok()) GTEST_SKIP() << volume->skipReason();
  }
  void TearDown() override {
    PxVolume::setStepHook(nullptr);
    volume.reset();
  }

  // The mounted path of a volume path below "/My Files".
  std::string mine(const std::string& name) const { return volume->path("/My Files" + name); }

  // Runs a tool; its exit status (output in `out` when given).
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    return PxTest::runTool(args, out);
  }
  // Runs a shell script with the given arguments as $1, $2, ...
  int sh(const std::string& script, const std::vector<std::string>& args = {}, std::string* out = nullptr) {
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return PxTest::runTool(argv, out);
  }
  // The names of a mounted folder, without "." and "..".
  std::vector<std::string> ls(const std::string& folder) {
    std::string out;
    EXPECT_EQ(0, run({"/bin/ls", "-1A", folder}, &out)) << out;
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    return names;
  }
  // The content of a file of "/My Files" read through the volume (`cat` must
  // succeed).
  std::string catVolume(const std::string& name) {
    std::string out;
    EXPECT_EQ(0, run({"/bin/cat", mine("/" + name)}, &out)) << name << ": " << out;
    return out;
  }
  // The size the volume gives a file of "/My Files"; -1 when stat fails.
  int64_t volumeSize(const std::string& name) {
    struct stat st;
    return ::stat(mine("/" + name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  // Lists the volume root and "/My Files", as a file manager would before use.
  void browse() {
    ls(volume->mountPoint());
    ls(mine(""));
  }
  size_t count(const std::string& command) { return server.requests(command).size(); }
  // The next upload over the file at `path` lands, but the answer of its
  // move in is lost and the server can say nothing after it (neither the
  // file's information nor whether a name exists): its landing is not proven
  // either way. Cleared by clearFaults.
  void unprovenLanding(const std::string& path) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    PxVolume::setStepHook([this, path, armed](const std::string& step, const std::string& at) {
      if (step != "moving" || at != path || !armed->exchange(false)) return;
      server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::cut().times(1));
      server.injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, PxTest::ServerFault::httpStatus(500));
      server.injectFault(Quovan::QUOVAN_PATHEXISTS_COMMAND, PxTest::ServerFault::httpStatus(500));
    });
  }
  // The downloads that fetched a file for the cache: not the reads that only
  // compare a server file's bytes (the read-back of an upload just moved
  // over the file, a version's bytes checked), which ask for the whole file
  // as a range from its first byte.
  size_t fetches() {
    size_t fetched = 0;
    for (const auto& request : server.requests(Quovan::QUOVAN_DOWNLOADFILE_COMMAND))
      if (request.header("Range") != "bytes=0-") ++fetched;
    return fetched;
  }
  // A program call on the volume, run directly (args[0] a path) and
  // interrupted once past a hang bound (`hangBound`, scaled by
  // PxTest::hangBound): its exit status, output in `out`, and in `seconds`
  // the time its calls took, from the program's start to its end less its
  // wait for a processor (support/ProgramTime.h).
  int timed(const std::vector<std::string>& args, std::string& out, double& seconds,
            std::chrono::milliseconds hangBound = std::chrono::minutes(3)) {
    const PxTest::ProgramTime time = PxTest::runForTime(args, &out, hangBound);
    seconds = time.seconds();
    return time.status;
  }
  // The kernel sends a file's release after close() has returned, so the
  // write-back of a tool's last close may still run when the tool exits:
  // waits (up to a generous bound) until `done` holds, and says whether it did.
  static bool eventually(const std::function<bool()>& done) { return PxTest::eventually(done); }
  // Waits until the server's file holds `content`; the file's content then.
  // (A file replaced by an upload is briefly absent while the version it
  // replaces is moved aside: read as missing then, not as a failure.)
  std::string serverFileBecomes(const std::string& serverPath, const std::string& content) {
    const auto read = [&] {
      try {
        return server.exists(serverPath) ? server.readFile(serverPath) : std::string("<missing>");
      } catch (const std::exception&) {
        return std::string("<missing>");
      }
    };
    eventually([&] { return read() == content; });
    return read();
  }

  // Whether an activity row holds `part`.
  bool hasActivity(const std::string& part) {
    std::map<int, std::string> rows;
    volume->engine().getActivityMessages(rows);
    for (const auto& row : rows)
      if (row.second.find(part) != std::string::npos) return true;
    return false;
  }

  PxTest::TestServer server;
  std::unique_ptr<PxTest::VolumeMount> volume;
};

// The mount with what the tests of unsent changes share: the activity rows,
// the journal of unsent changes, and a save made while uploads are refused.
class UnsentChangesFixture : public MountedVolumeTest {
 protected:
  std::string journalFile() const {
    return Platform::appSupportFolder("Pexoria", "Wendrix") + "data/unsent-changes";
  }
  // Its entries' lines (without the list's end line).
  std::string journal() const {
    std::string text = Poco::File(journalFile()).exists() ? PxTest::readWholeFile(journalFile()) : std::string();
    const size_t end = text.rfind("#end\t");
    if (end != std::string::npos && (end == 0 || text[end - 1] == '\n')) text.erase(end);
    return text;
  }
  // Saves `content` into a file of "/My Files" while uploads are refused and
  // waits until the failed upload was reported.
  void saveRefused(const std::string& name, const std::string& content) {
    server.injectFault("/upload", PxTest::ServerFault::httpStatus(500));
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), content}));
    ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/" + name + " failed: "); }));
  }
};
