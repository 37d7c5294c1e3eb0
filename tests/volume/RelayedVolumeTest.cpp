// The mounted volume reaching the server through a relay on loopback that
// misbehaves: a slow uplink, where the client's send buffer holds far more
// than the no-progress limit's worth of bytes, and a middleman that writes a
// second reply at once behind a download's reply, in a write of its own.
#include "MountedVolume.h"

#include "support/BadRelay.h"
#include "support/RunTool.h"

#include <string>

namespace {

class RelayedVolumeTest : public ::testing::Test {
 protected:
  // Mounts as "anna" through a relay of `mode` in front of the test server.
  bool mountThrough(PxTest::BadRelay::Mode mode) {
    server.makeFolder("/EXTERNAL");
    server.makeFolder("/SHARED");
    relay = std::make_unique<PxTest::BadRelay>(server.port("http"), mode);
    volume = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw", PxTest::Fields{}, true,
                                                   "http://127.0.0.1:" + std::to_string(relay->port()));
    return volume->ok();
  }
  void TearDown() override {
    volume.reset();
    relay.reset();
  }
  std::string mine(const std::string& name) const { return volume->path("/My Files" + name); }

  PxTest::TestServer server;
  std::unique_ptr<PxTest::BadRelay> relay;
  std::unique_ptr<PxTest::VolumeMount> volume;
};

}  // namespace

// 3 MiB over 40 KiB/s take about 75 s: far longer than the no-progress limit
// (30 s) that the bytes waiting in the client's send buffer would cost if a
// returned write counted as progress.
TEST_F(RelayedVolumeTest, AFileWrittenOverASlowUplinkReachesTheServerWhole) {
  if (!mountThrough(PxTest::BadRelay::Mode::SlowUplink)) GTEST_SKIP() << volume->skipReason();
  relay->setUplinkRate(40 * 1024);
  std::string content(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string local = volume->env().root() + "/slow.bin";
  PxTest::writeWholeFile(local, content);

  ASSERT_EQ(0, PxTest::runTool({"/bin/cp", local, mine("/slow.bin")}));
  // Generous: the upload alone lasts about 75 s.
  EXPECT_TRUE(PxTest::eventually(
      [&] {
        const auto held = server.contentIfAny("/anna/slow.bin");
        return held && held->size() == content.size();
      },
      std::chrono::seconds(280), std::chrono::milliseconds(200)));
  ASSERT_TRUE(server.exists("/anna/slow.bin"));
  EXPECT_TRUE(server.readFile("/anna/slow.bin") == content) << "the server's copy differs";
  // The new empty file, then the content in one attempt, never cut.
  int withContent = 0;
  for (const auto& request : server.requests("/upload")) {
    EXPECT_EQ(200, request.status);
    withContent += request.bodyLength >= content.size() ? 1 : 0;
  }
  EXPECT_EQ(1, withContent);
  EXPECT_GE(relay->uplinkPassed(), static_cast<long long>(content.size()));
}

// A middleman writes a second whole reply, of the next file's size, at once
// behind a download's reply, in a write of its own: `cat s1; cat s2` never
// shows it, whichever connection the second file comes over.
TEST_F(RelayedVolumeTest, AReplyWrittenAtOnceBehindADownloadIsNeverReadAsTheNextFiles) {
  if (!mountThrough(PxTest::BadRelay::Mode::StrayBehindReply)) GTEST_SKIP() << volume->skipReason();
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 8\r\n\r\nEVIL!!!!";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string first = "s1-" + std::to_string(round) + ".txt";
    const std::string second = "s2-" + std::to_string(round) + ".txt";
    server.putFile("/anna/" + first, "small 1");
    server.putFile("/anna/" + second, "small 2!");  // the size of the smuggled body
    std::string out;
    volume->engine().expireListings();
    ASSERT_EQ(0, PxTest::runTool({"/bin/ls", volume->path("/My Files")}, &out)) << out;
    const int before = relay->strays();
    relay->armStray(evil, "application/octet-stream");
    ASSERT_EQ(0, PxTest::runTool({"/bin/sh", "-c", "cat \"$1\"; cat \"$2\"", "sh", mine("/" + first), mine("/" + second)},
                                 &out))
        << out;
    EXPECT_EQ("small 1small 2!", out);
    EXPECT_EQ(before + 1, relay->strays()) << "the reply was smuggled behind the first download";
  }
}
