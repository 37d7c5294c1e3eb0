// A sign-in replaces the connection object and the session state while the
// volume's threads keep running file calls: every call must run on a live
// object and every read must see a whole value. Meaningful under
// ThreadSanitizer (build with -DPX_TSAN=ON); in other builds it still checks
// that nothing crashes and every call completes.
#include "EngineServer.h"

#include "connector/Network.h"
#include "support/Eventually.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class ThreadSafetyTest : public EngineServerTest {};

TEST_F(ThreadSafetyTest, SignInReplacesTheConnectionWhileFileCallsRun) {
  standardUser();
  m_server->putFile("/anna/a.txt", "alpha");
  m_server->putFile("/anna/b.txt", "beta");
  ASSERT_TRUE(signIn());

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      while (!stop) {
        // What the path model and the volume read on these threads.
        Quovan::RecordList status = m_engine->getServerStatus();
        if (!status.empty()) {
          EXPECT_EQ(1u, status[0]->count("OS"));
        }
        EXPECT_FALSE(m_engine->getURL().empty());
        m_engine->getSettings();
        m_engine->isRmcAwareServer();
        if (i == 0) m_engine->insertActivityMessage("worker", Quovan::ACTIVITY_TYPE_DEFAULT);
        // The connection object last, so that no lock the sign-in also takes
        // orders this read before the sign-in's replacement of it.
        std::shared_ptr<Quovan::QuovanConnector> conn = m_engine->connector();
        ASSERT_NE(nullptr, conn);
        Quovan::RecordList entries, meta;
        std::string error;
        conn->getFileList("/anna", entries, meta, error);
        Quovan::RecordPtr info;
        conn->getFileInfo("/anna/a.txt", info);
        ++calls;
      }
    });
  }
  // A reader that only looks at the shared state, as the path model does on
  // every call; it takes no lock that a sign-in also takes in between.
  std::atomic<long> looks{0};
  workers.emplace_back([&] {
    while (!stop) {
      std::shared_ptr<Quovan::QuovanConnector> conn = m_engine->connector();
      if (conn && conn->isAuthenticated()) ++looks;
      m_engine->getProfile();
    }
  });
  // Keep signing in until the workers have run calls across several objects
  // (within a hang bound: workers that stopped making calls fail the test).
  const auto until = std::chrono::steady_clock::now() + PxTest::hangBound(std::chrono::seconds(120));
  int signIns = 0;
  while ((signIns < 6 || calls < 20) && std::chrono::steady_clock::now() < until) {
    std::string message;
    EXPECT_TRUE(signIn(message)) << message;
    std::vector<std::string> lines;
    m_engine->getUploadQueue(lines);
    ++signIns;
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GE(signIns, 6);
  EXPECT_GE(calls.load(), 20) << "the workers made too few calls across the sign-ins";
  EXPECT_TRUE(m_engine->isAuthenticated());
}

}  // namespace
