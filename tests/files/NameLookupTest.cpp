// The name lookups of web calls against a resolver that hangs: the calls
// that look up one name share its lookup, at most MAX_LOOKUPS lookups (each
// a helper thread) run at once, and a call that finds no place fails with
// its own limit; however many calls give up, the threads stay within the
// bound, and they end once the resolver answers.
#include "support/Eventually.h"

#include "connector/CallClock.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A resolver that hangs until released, counting the lookups it was asked.
struct HungResolver {
  std::mutex mutex;
  std::condition_variable released;
  bool hang = true;
  std::map<std::string, int> begun;  // lookups begun, by name
  int running = 0;
  int most = 0;  // the most that ran at once

  static HungResolver& get() {
    static HungResolver resolver;
    return resolver;
  }
  static Poco::Net::SocketAddress lookup(const std::string& host, Poco::UInt16 port) {
    HungResolver& r = get();
    std::unique_lock<std::mutex> lock(r.mutex);
    ++r.begun[host];
    r.most = std::max(r.most, ++r.running);
    r.released.wait(lock, [&] { return !r.hang; });
    --r.running;
    return Poco::Net::SocketAddress("127.0.0.1", port);
  }
  int total() {
    std::lock_guard<std::mutex> lock(mutex);
    int sum = 0;
    for (const auto& b : begun) sum += b.second;
    return sum;
  }
};

// `names` looked up at once, each by a call of its own with a limit of one
// second: how many of them failed for their limit.
int lookUpAtOnce(const std::vector<std::string>& names) {
  std::atomic<int> outOfTime{0};
  std::vector<std::thread> calls;
  for (const std::string& name : names)
    calls.emplace_back([&outOfTime, name] {
      Quovan::CallClock clock(1);
      try {
        Quovan::Watching::resolve(clock, name, 443);
      } catch (const Poco::TimeoutException&) {
        ++outOfTime;
      }
    });
  for (auto& call : calls) call.join();
  return outOfTime.load();
}

TEST(NameLookupTest, AHungResolverHoldsAtMostTheBoundOfLookupThreadsOnePerName) {
  HungResolver& resolver = HungResolver::get();
  Quovan::Watching::setLookup(&HungResolver::lookup);

  // Eight calls for one name: one lookup.
  EXPECT_EQ(8, lookUpAtOnce(std::vector<std::string>(8, "one.example")));
  EXPECT_EQ(1, resolver.total());

  // Twenty calls for names of their own: the places left, no more.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("host" + std::to_string(i) + ".example");
  EXPECT_EQ(20, lookUpAtOnce(names));
  EXPECT_EQ(static_cast<int>(Quovan::Watching::MAX_LOOKUPS), resolver.total());
  EXPECT_EQ(Quovan::Watching::MAX_LOOKUPS, Quovan::Watching::lookupThreads());
  {
    std::lock_guard<std::mutex> lock(resolver.mutex);
    EXPECT_LE(resolver.most, static_cast<int>(Quovan::Watching::MAX_LOOKUPS));
    for (const auto& b : resolver.begun) EXPECT_EQ(1, b.second) << b.first;
  }

  // The resolver answers: its threads end, and a call finds its address.
  {
    std::lock_guard<std::mutex> lock(resolver.mutex);
    resolver.hang = false;
  }
  resolver.released.notify_all();
  EXPECT_TRUE(PxTest::eventually([] { return Quovan::Watching::lookupThreads() == 0; }));
  Quovan::CallClock clock(30);
  EXPECT_EQ("127.0.0.1:443", Quovan::Watching::resolve(clock, "later.example", 443).toString());
  Quovan::Watching::setLookup(nullptr);
}

}  // namespace
