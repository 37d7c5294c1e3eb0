// Digests taken on several of the volume's threads at once (releases'
// uploads, read-backs, the gate's comparisons): the crypto library's set-up
// is counted by its users and was torn down by the last digest to end while
// another thread's first one set it up anew, which freed locks in use (a
// crash under load; a data race in the ThreadSanitizer stage). Each digest
// must still be right.
#include "connector/Sha256.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>

#include <string>
#include <thread>
#include <vector>

TEST(DigestThreadsTest, DigestsStartingAndEndingOnThreadsAtOnceAreRight) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Few threads, short digests: the count of users often falls to none.
  std::vector<std::thread> threads;
  std::vector<int> wrong(2, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        Quovan::Sha256 digest;
        if (i % 2 == 0) digest.update("abc", 3);
        if (Poco::DigestEngine::digestToHex(digest.digest()) != (i % 2 == 0 ? abc : empty)) ++wrong[t];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong[0]);
  EXPECT_EQ(0, wrong[1]);
}
