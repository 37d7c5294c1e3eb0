// The session state is read by other threads (the volume's workers) while a
// sign-in rewrites it: getters must hand out consistent copies. Run under the
// sanitizers, a missing guard shows up as a crash or a report here.
#include "SessionFixture.h"
#include "support/Eventually.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace SessionTest;

TEST(Concurrency, ReadersSeeCopiesWhileSignInsRewriteTheSession) {
    PxTest::TestServer server;
    server.addProfile("alice", "s3cret pass");
    auto c = connectorFor(server.url());
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& cookie : c->getCookies()) EXPECT_FALSE(cookie.getName().empty());
                c->isAuthenticated();
                c->isBadLogin();
                c->setLastError("from a worker");
                c->getLastError();
                EXPECT_FALSE(c->getServerURI().empty());
                ++reads;
            }
        });
    }
    // On a loaded machine the readers may not be scheduled before a few quick
    // sign-ins are over: the sign-ins start once a reader runs and go on
    // (within a generous bound) until reads happened while they ran.
    const auto deadline = std::chrono::steady_clock::now() + PxTest::hangBound(std::chrono::seconds(20));
    EXPECT_TRUE(PxTest::eventually([&] { return reads.load() > 0; }, std::chrono::seconds(20),
                                   std::chrono::milliseconds(1)));
    const long before = reads.load();
    for (int i = 0; i < 6 || (reads.load() == before && std::chrono::steady_clock::now() < deadline); ++i) {
        c->setRmcClientAckPayload("0", "round " + std::to_string(i));
        EXPECT_TRUE(c->Authenticate(true));
        Quovan::RecordList commands;
        EXPECT_TRUE(c->getRmcCommands(commands));
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), before);
    EXPECT_EQ(c->getCookies().size(), 2u);
}
