// A program the tests time (support/ProgramTime.h) is done with when it
// ends: a process it left behind holding its output open does not hold the
// test, and what the program wrote is all taken.
#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/ProgramTime.h"
#include "support/TempEnv.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace {

TEST(ProgramTimeTest, AnOutputHeldOpenByWhatTheProgramLeftBehindHoldsNothing) {
  struct Outcome {
    PxTest::ProgramTime time;
    std::string out;
  };
  PxTest::TempEnv env;
  const std::string sleeperFile = env.root() + "/sleeper";
  auto outcome = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> ran = outcome->get_future();
  // The program starts a sleep that keeps its output open, notes and says
  // the sleep's number and ends.
  std::thread([outcome, sleeperFile] {
    Outcome o;
    o.time = PxTest::runForTime({"/bin/sh", "-c", "sleep 600 & echo $! > \"$1\"; echo $!", "sh", sleeperFile}, &o.out);
    outcome->set_value(o);
  }).detach();
  const bool ended = ran.wait_for(PxTest::hangBound(std::chrono::seconds(60))) == std::future_status::ready;
  std::ifstream noted(sleeperFile);
  int sleeper = 0;
  noted >> sleeper;
  if (sleeper > 0) ::kill(sleeper, SIGKILL);  // also frees a reader still waiting on it
  ASSERT_TRUE(ended) << "the timed program was waited for as long as what it left behind held its output";
  const Outcome o = ran.get();
  EXPECT_EQ(0, o.time.status);
  EXPECT_FALSE(o.time.interrupted);
  EXPECT_GT(sleeper, 0);
  EXPECT_EQ(std::to_string(sleeper) + "\n", o.out);
}

}  // namespace
