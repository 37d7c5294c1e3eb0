// The budget a request takes over from the one before it: a program begun
// after a folder's queue began has a limit from its own start, one begun
// before it (or a worker it forked of itself later) the queue's; a program's request that comes once the program
// call before it was spent begins a budget of its own as soon as it is
// plainly another program call; and a request that made no call within its
// budget has one grace from its end, not from its first call after it. The
// rules compare clock times, so the cases let the clock pass the points they
// name (never a guess at a duration).
#include "support/Eventually.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "platform/ProcessAge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::int64_t FAR = std::numeric_limits<std::int64_t>::max() / 2;

// The limit and the chain's gap for one case, put back at its end.
struct Limits {
  Limits(std::chrono::milliseconds limit, std::chrono::milliseconds gap) {
    Quovan::CallBudget::setLimit(limit);
    Quovan::CallBudget::setChainGap(gap);
    Quovan::CallBudget::forgetHanded();
  }
  ~Limits() {
    Quovan::CallBudget::setLimit(Quovan::CallBudget::DEFAULT_LIMIT);
    Quovan::CallBudget::setChainGap(Quovan::CallBudget::CHAIN_GAP);
    Quovan::CallBudget::forgetHanded();
  }
};

// A program of this machine that waits until the case ends: another
// command than this one's (a fork of this process that runs on is a worker
// of this program, begun with it); `worker`: such a fork.
struct Program {
  pid_t pid = ::fork();
  // Whether it runs as what it is meant to be: a worker once forked, another
  // program once its own command runs (until then it is a fork of this
  // process, a worker begun with this program: on a busy machine the fork
  // may wait long for its turn to run its command).
  bool running = false;
  explicit Program(bool worker = false) {
    if (pid == 0) {
      if (!worker) ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::pause();
      ::_exit(0);
    }
    running = pid > 0 && (worker || PxTest::eventually([&] {
                            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                            std::string name;
                            return std::getline(comm, name) && name == "sleep";
                          }));
  }
  ~Program() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Until the call clocks show `ns` or later.
void clockPasses(std::int64_t ns) {
  ASSERT_TRUE(PxTest::eventually([&] { return Quovan::CallClock::nowNs() >= ns; }));
}

}  // namespace

TEST(CallBudgetTest, AProgramBegunAfterAFoldersQueueBeganHasALimitFromItsOwnStart) {
  const std::chrono::milliseconds gap(300);
  Limits limits(std::chrono::seconds(60), gap);
  Program before;
  ASSERT_TRUE(before.running);
  std::int64_t queueEnd = 0;
  std::unique_ptr<Program> after;
  {
    // The queue's first request: a call the server does not answer, long
    // enough for the next one to have waited behind it in the kernel.
    Quovan::CallBudget first(::getpid(), "/q/one");
    Quovan::CallBudget::shareWithFolder("/q");
    const std::int64_t opened = Quovan::CallClock::nowNs();
    queueEnd = Quovan::CallBudget::deadlineFor(opened, FAR);
    // A program begun while it runs (its start, in ticks, clearly after).
    clockPasses(opened + 50 * 1000000);
    after = std::make_unique<Program>();
    ASSERT_TRUE(after->running);
    clockPasses(opened + std::chrono::nanoseconds(gap).count());
  }
  {
    Quovan::CallBudget later(after->pid, "/q/two");
    Quovan::CallBudget::shareWithFolder("/q");
    EXPECT_GT(Quovan::CallBudget::deadlineFor(Quovan::CallClock::nowNs(), FAR), queueEnd)
        << "a program begun after the queue's first request was held to the queue's limit";
  }
  {
    // It handed the queue's budget on, not its own.
    Quovan::CallBudget earlier(before.pid, "/q/three");
    Quovan::CallBudget::shareWithFolder("/q");
    EXPECT_EQ(queueEnd, Quovan::CallBudget::deadlineFor(Quovan::CallClock::nowNs(), FAR))
        << "a program begun before the queue's first request had a limit of its own";
  }
}

TEST(CallBudgetTest, AProgramsRequestAfterItsSpentCallIsANewCallOnceTheSpentOnesStopFollowing) {
  // The second late request must come within the gap of the first: half a
  // gap of room, wide enough for a thread that a busy machine holds back.
  const std::chrono::milliseconds gap(2000);
  Limits limits(std::chrono::milliseconds(50), gap);
  const std::int64_t program = 4242;
  {
    // A call the server does not answer, until its budget and grace are
    // spent.
    Quovan::CallBudget spentCall(program, "/s/a");
    Quovan::CallBudget::deadlineFor(Quovan::CallClock::nowNs(), FAR);
    ASSERT_TRUE(PxTest::eventually([] { return Quovan::CallBudget::spent(); }));
  }
  // The program's next requests at once: the same spent call's (each refused
  // at once), the first of them held half the gap, the second until the gap
  // from the first one's start has passed.
  std::int64_t firstLate = 0;
  {
    Quovan::CallBudget late(program, "/s/a");
    firstLate = Quovan::CallClock::nowNs();
    EXPECT_TRUE(Quovan::CallBudget::spent());
    clockPasses(firstLate + std::chrono::nanoseconds(gap).count() / 2);
  }
  {
    Quovan::CallBudget late(program, "/s/a");
    EXPECT_TRUE(Quovan::CallBudget::spent());
    clockPasses(firstLate + std::chrono::nanoseconds(gap).count() + 1);
  }
  {
    // Right after them, but past the gap from the first late one: another
    // program call, with its own budget.
    Quovan::CallBudget next(program, "/s/b");
    EXPECT_FALSE(Quovan::CallBudget::spent()) << "a later program call was refused for a spent one's budget";
  }
}

TEST(CallBudgetTest, ARequestThatMadeNoCallWithinItsBudgetHasOneGraceFromItsEnd) {
  Limits limits(std::chrono::milliseconds(50), Quovan::CallBudget::CHAIN_GAP);
  Quovan::CallBudget budget;
  const std::int64_t end = Quovan::CallBudget::deadlineFor(0, FAR);
  // Within the grace from the budget's end a call would still be made...
  EXPECT_FALSE(Quovan::CallBudget::spent());
  clockPasses(end + std::chrono::nanoseconds(Quovan::CallBudget::GRACE).count());
  // ...past it, none.
  EXPECT_TRUE(Quovan::CallBudget::spent()) << "a call after the budget's end and a grace would still be made";
}

// A worker a program forks of itself (rsync's receiver) began with the
// program: its program's age is the program's, not its own; a process that
// runs another command is a program of its own.
TEST(CallBudgetTest, AWorkerAProgramForkedOfItselfBeganWithTheProgram) {
  // This process runs long enough that a fork of it is clearly younger.
  ASSERT_TRUE(PxTest::eventually([] { return Platform::processAgeNs(::getpid()) > 300 * 1000000LL; }));
  Program worker(true);
  Program other;
  ASSERT_TRUE(worker.running);
  ASSERT_TRUE(other.running);
  const std::int64_t tick = 1000000000LL / ::sysconf(_SC_CLK_TCK);
  const std::int64_t self = Platform::processAgeNs(::getpid());
  EXPECT_LT(Platform::processAgeNs(worker.pid), self - 2 * tick);
  EXPECT_GE(Platform::programAgeNs(worker.pid), self - tick) << "the worker's program began with the worker";
  EXPECT_LT(Platform::programAgeNs(other.pid), self - 2 * tick) << "another command's program began with its parent";
  EXPECT_EQ(-1, Platform::programAgeNs(0));
}
