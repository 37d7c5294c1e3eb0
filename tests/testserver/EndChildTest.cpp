// The tests' own helper processes (an X server, a status bar) end when a test
// is done with them, also one that misses or ignores its SIGTERM: it is
// killed after its grace, never waited for without end.
#include <gtest/gtest.h>

#include "support/EndChild.h"
#include "support/Eventually.h"

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class Child { IgnoresTerm, EndsOnTerm, AlreadyExited, ReapedElsewhere };

pid_t start(Child kind, int ready[2]) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (kind == Child::IgnoresTerm) ::signal(SIGTERM, SIG_IGN);
    if (kind == Child::AlreadyExited) ::_exit(127);
    if (kind == Child::ReapedElsewhere) ::_exit(0);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  return pid;
}

TEST(EndChildTest, AHelperEndsOnItsTermOrIsKilledAfterItsGrace) {
  const struct {
    const char* name;
    Child kind;
    bool endsOnTerm;
    bool (*statusIs)(int);
  } cases[] = {
      {"ignores SIGTERM", Child::IgnoresTerm, false,
       [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL; }},
      {"ends on SIGTERM", Child::EndsOnTerm, true, [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM; }},
      {"already exited", Child::AlreadyExited, true, [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 127; }},
      // Its status is gone with it: unknown, never read as an exit 0.
      {"reaped elsewhere", Child::ReapedElsewhere, true, [](int s) { return PxTest::exitCodeOf(s) == -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t pid = start(c.kind, ready);
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char r = 0;
    if (c.kind == Child::AlreadyExited || c.kind == Child::ReapedElsewhere) {
      EXPECT_EQ(0, ::read(ready[0], &r, 1));  // its end closed the pipe
      if (c.kind == Child::ReapedElsewhere) ASSERT_EQ(pid, ::waitpid(pid, nullptr, 0));
    } else {
      ASSERT_EQ(1, ::read(ready[0], &r, 1));  // its SIGTERM disposition is set
    }
    ::close(ready[0]);
    auto outcome = std::make_shared<std::promise<std::pair<bool, int>>>();
    std::future<std::pair<bool, int>> ended = outcome->get_future();
    std::thread([pid, outcome] {
      int status = 0;
      const bool onTerm = PxTest::endChild(pid, std::chrono::milliseconds(300), &status);
      outcome->set_value({onTerm, status});
    }).detach();
    if (ended.wait_for(PxTest::hangBound(std::chrono::seconds(60))) != std::future_status::ready) {
      ::kill(pid, SIGKILL);  // frees the waiting thread
      FAIL() << "the helper was waited for without end";
    }
    const auto [onTerm, status] = ended.get();
    EXPECT_EQ(c.endsOnTerm, onTerm);
    EXPECT_TRUE(c.statusIs(status)) << "status " << status;
    errno = 0;
    EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << "the helper was not reaped";
    EXPECT_EQ(ECHILD, errno);
  }
}

}  // namespace
