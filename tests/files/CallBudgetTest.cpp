// The budget a request takes over from the one before it: a program begun
// after a folder's queue began has a limit from its own start, one begun
// before it (or a worker it forked of itself later) the queue's; a program's request that comes once the program
// call before it was spent begins a budget of its own as soon as it is
// plainly another program call; and a request that made no call within its
// budget has one grace from its end, not from its first call after it. The
// rules compare clock times, so the cases let the clock pass the points they
// name (never a guess at a duration).
#include "support/EndChild.h"
#include "support/Eventually.h"
#include "support/TempEnv.h"

#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "platform/ProcessAge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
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
  // Its start (counted from the end of its tick) clearly before the queue's.
  clockPasses(Quovan::CallClock::nowNs() + 2 * 1000000000LL / ::sysconf(_SC_CLK_TCK));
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

namespace {

// A clock tick, in nanoseconds.
std::int64_t tickNs() { return 1000000000LL / ::sysconf(_SC_CLK_TCK); }

// The first line of a file ("" when it cannot be read).
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// A thread's id is what FUSE names as a program call's caller: it is dated
// as its process, not from the thread's own (later) start.
TEST(ProgramAgeTest, AThreadIsDatedAsItsProcess) {
  ASSERT_TRUE(PxTest::eventually([] { return Platform::processAgeNs(::getpid()) > 300 * 1000000LL; }));
  std::promise<void> stop;
  std::promise<std::int64_t> id;
  std::thread thread([&] {
    id.set_value(static_cast<std::int64_t>(::syscall(SYS_gettid)));
    stop.get_future().wait();
  });
  const std::int64_t tid = id.get_future().get();
  const std::int64_t self = Platform::processAgeNs(::getpid());
  const std::int64_t program = Platform::programAgeNs(tid);
  stop.set_value();
  thread.join();
  ASSERT_NE(static_cast<std::int64_t>(::getpid()), tid);
  EXPECT_GE(program, self - tickNs()) << "a thread was dated from its own start, not its process's";
}

// A `bash -c '...'` started from a bash that runs on is a program of its
// own: it runs the same executable and has the same name, but not the same
// command line (it is no fork of that bash).
TEST(ProgramAgeTest, ABashStartedFromABashIsDatedFromItsOwnStart) {
  PxTest::TempDir dir;
  const std::string pidFile = dir.file("inner");
  int go[2];
  ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::dup2(go[0], 0);
    // The inner bash is not the script's last command: the outer one forks
    // it and runs on as its parent.
    ::execl("/bin/bash", "bash", "-c", "read go; /bin/bash -c 'echo $$ > \"$1\"; read stop' inner \"$1\"; true",
            "outer", pidFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(go[0]);
  // The outer bash clearly older than the inner one will be.
  EXPECT_TRUE(PxTest::eventually([&] { return Platform::processAgeNs(outer) > 5 * tickNs(); }));
  EXPECT_EQ(3, ::write(go[1], "go\n", 3));
  std::int64_t inner = 0;
  EXPECT_TRUE(PxTest::eventually([&] {
    inner = std::strtoll(firstLine(pidFile).c_str(), nullptr, 10);
    return inner > 0 && Platform::processAgeNs(inner) >= 0;
  }));
  if (inner > 0) {
    // What the case is about: a bash whose parent is the outer bash.
    EXPECT_EQ("bash", firstLine("/proc/" + std::to_string(inner) + "/comm"));
    const std::int64_t outerAge = Platform::processAgeNs(outer);
    const std::int64_t program = Platform::programAgeNs(inner);
    EXPECT_LT(Platform::processAgeNs(inner), outerAge - 2 * tickNs());
    EXPECT_LT(program, outerAge - 2 * tickNs()) << "a bash -c was dated from the bash it was started from";
    EXPECT_LE(program, Platform::processAgeNs(inner) + tickNs());
  }
  // Both read their stdin: its end ends them.
  ::close(go[1]);
  EXPECT_EQ(0, PxTest::awaitExit(outer, "the outer bash"));
}

// The parent a process's record names is followed only when it runs the
// same program and is no younger than the child (else the child's parent
// ended and its id now names another process). Process records laid out as
// the kernel's, with starts around now.
TEST(ProgramAgeTest, AParentIsFollowedOnlyWhenItRunsTheSameProgramAndIsNotYounger) {
  PxTest::TempDir proc;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  struct timespec now {};
  ASSERT_EQ(0, ::clock_gettime(CLOCK_BOOTTIME, &now));
  const long long nowTicks = static_cast<long long>(now.tv_sec) * perSecond;
  // A process record: its parent, its start (seconds ago), its executable
  // and its command line.
  auto process = [&](int pid, int parent, int secondsAgo, const std::string& exe, const std::string& commandLine) {
    const std::string folder = proc.file(std::to_string(pid));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    std::ofstream(folder + "/stat") << pid << " (tool) S " << parent
                                    << " 1 1 0 -1 4194304 100 0 0 0 0 0 0 0 20 0 1 0 "
                                    << nowTicks - secondsAgo * perSecond << " 1000 100\n";
    std::ofstream(folder + "/status") << "Name:\ttool\nTgid:\t" << pid << "\nPid:\t" << pid << "\n";
    ASSERT_EQ(0, ::symlink(exe.c_str(), (folder + "/exe").c_str()));
    std::ofstream(folder + "/cmdline", std::ios::binary) << commandLine;
  };
  const std::string tool("tool\0--run\0", 12);
  // 10 <- 11: a fork of the same program, older: followed.
  process(10, 1, 40, "/bin/sh", tool);
  process(11, 10, 20, "/bin/sh", tool);
  // 20 <- 21: the same program, but the parent is younger (a reused id).
  process(20, 1, 10, "/bin/sh", tool);
  process(21, 20, 20, "/bin/sh", tool);
  // 30 <- 31: the same executable with another command line.
  process(30, 1, 40, "/bin/sh", tool);
  process(31, 30, 20, "/bin/sh", std::string("tool\0--other\0", 14));
  // 40 <- 41: another executable with the same command line.
  process(40, 1, 40, "/bin/ls", tool);
  process(41, 40, 20, "/bin/sh", tool);
  const std::int64_t second = 1000000000LL;
  auto secondsOld = [&](int pid) {
    return static_cast<double>(Platform::programAgeNs(pid, proc.path())) / static_cast<double>(second);
  };
  // Each age within a second of the start meant (the clock runs on).
  EXPECT_NEAR(40, secondsOld(11), 1.0) << "a fork of the same program was not dated from its parent";
  EXPECT_NEAR(20, secondsOld(21), 1.0) << "a parent younger than its child was followed";
  EXPECT_NEAR(20, secondsOld(31), 1.0) << "another command line was dated from its parent";
  EXPECT_NEAR(20, secondsOld(41), 1.0) << "another executable was dated from its parent";
  EXPECT_EQ(-1, Platform::programAgeNs(99, proc.path()));
}

// A lookup answered, but slowly, hands its budget on to the rest of its
// system call's walk: a request of its caller at or below the path it
// looked up, or at a folder on that path; a path that only begins with the
// same letters ("/ab" after "/a") is another call, with a budget of its own.
TEST(CallBudgetTest, ALookupsBudgetGoesOnlyToTheRestOfItsWalk) {
  Limits limits(std::chrono::seconds(60), std::chrono::seconds(5));
  struct Case {
    const char* path;
    bool takesOver;
  };
  const Case cases[] = {{"/a/b", true}, {"/a", true}, {"/", true}, {"/ab", false}, {"/ab/c", false}, {"/b", false}};
  const std::int64_t program = 4243;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::int64_t lookupEnd = 0;
    {
      Quovan::CallBudget lookup(program, "/a");
      Quovan::CallBudget::lookingUp();
      lookupEnd = Quovan::CallBudget::deadlineFor(Quovan::CallClock::nowNs(), FAR);
      Quovan::CallBudget::noteAnswered();
      // The next request opens clearly later than this one did.
      clockPasses(Quovan::CallClock::nowNs() + 2 * 1000000);
    }
    Quovan::CallBudget next(program, c.path);
    const std::int64_t end = Quovan::CallBudget::deadlineFor(Quovan::CallClock::nowNs(), FAR);
    if (c.takesOver)
      EXPECT_EQ(lookupEnd, end) << "a step of the lookup's walk had a budget of its own";
    else
      EXPECT_GT(end, lookupEnd) << "another call took over the lookup's budget";
  }
}

// A folder's queue behind a spent budget drains within one limit: its
// requests, each following the one before within the gap, are held to that
// budget (each refused at once) until a limit past its end and grace; a
// request after that is new work, with a budget of its own.
TEST(CallBudgetTest, AFoldersQueueBehindASpentBudgetDrainsWithinOneLimit) {
  const std::chrono::milliseconds limit(100);
  const std::chrono::milliseconds gap(2000);
  Limits limits(limit, gap);
  const std::int64_t limitNs = std::chrono::nanoseconds(limit).count();
  std::int64_t spentAt = 0;
  {
    // The queue's first request: a call the server does not answer, held
    // long enough for the next one to have waited behind it.
    Quovan::CallBudget first(0, "/d/one");
    Quovan::CallBudget::shareWithFolder("/d");
    const std::int64_t opened = Quovan::CallClock::nowNs();
    spentAt = Quovan::CallBudget::deadlineFor(opened, FAR);
    clockPasses(std::max(spentAt, opened + std::chrono::nanoseconds(gap).count()));
  }
  // Requests one after the other, well within the gap, until a limit past
  // the spent budget's end: each held to it.
  int queued = 0;
  while (Quovan::CallClock::nowNs() <= spentAt + limitNs) {
    Quovan::CallBudget request(0, "/d/next");
    Quovan::CallBudget::shareWithFolder("/d");
    if (Quovan::CallClock::nowNs() < spentAt + limitNs) {
      EXPECT_TRUE(Quovan::CallBudget::spent()) << "a request queued behind the spent budget had time of its own";
    }
    ++queued;
    clockPasses(Quovan::CallClock::nowNs() + limitNs / 4);
  }
  EXPECT_GE(queued, 2);
  Quovan::CallBudget later(0, "/d/later");
  Quovan::CallBudget::shareWithFolder("/d");
  EXPECT_FALSE(Quovan::CallBudget::spent()) << "the queue behind a spent budget never drained";
}

// A program is never dated before it began (the kernel keeps its start
// rounded down to a tick): one begun right after a call failed is never
// taken for one that waited behind it. Each round's program begins a moment
// after the clock was read, within the same tick as often as not.
TEST(ProgramAgeTest, AProgramIsNeverDatedBeforeItBegan) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    struct timespec before {};
    ASSERT_EQ(0, ::clock_gettime(CLOCK_BOOTTIME, &before));
    Program program;
    ASSERT_TRUE(program.running);
    const std::int64_t age = Platform::programAgeNs(program.pid);
    struct timespec after {};
    ASSERT_EQ(0, ::clock_gettime(CLOCK_BOOTTIME, &after));
    const std::int64_t since =
        (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    EXPECT_LE(age, since) << "a program was dated before it began";
  }
}
