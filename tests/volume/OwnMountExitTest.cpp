// A process that serves its own volume and leaves with a file on it still
// open — a test that failed midway — ends, and ends its mount: by its
// fixture's tear-down, by exit, or by a crash (support/OwnMountExit.h).
// Otherwise the kernel closes the file after FUSE's threads are gone and the
// process waits for ever for its own answer, in a state no signal ends.
// Each case runs in a child process (forked before this one runs a thread)
// that mounts, opens a file, says where it mounted, and leaves.
#include "support/EndChild.h"
#include "support/Eventually.h"
#include "support/RunTool.h"
#include "support/TestServer.h"
#include "support/VolumeMount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class Way { OwnerEndsIt, Exit, Abort };

// The child: mounts, opens a file on the volume, writes where it mounted (or
// "-" and why it skips, "!" and what failed) and leaves the chosen way.
[[noreturn]] void mountOpenAndLeave(PxTest::TestServer& server, int answerFd, Way way) {
  std::string answer;
  int fd = -1;
  PxTest::VolumeMount* mount = nullptr;
  try {
    mount = new PxTest::VolumeMount(server, "anna", "pw");
    if (!mount->ok()) {
      answer = "-" + mount->skipReason();
    } else {
      fd = ::open(mount->path("/My Files/open.txt").c_str(), O_RDWR | O_CREAT, 0644);
      answer = fd < 0 ? std::string("!open on the volume: ") + std::strerror(errno) : mount->mountPoint();
      if (fd >= 0 && ::write(fd, "open", 4) != 4) answer = "!write on the volume";
    }
  } catch (const std::exception& e) {
    answer = std::string("!") + e.what();
  }
  answer += "\n";
  if (::write(answerFd, answer.data(), answer.size()) < 0) ::_exit(3);
  ::close(answerFd);
  if (fd < 0) ::_exit(2);
  switch (way) {
    case Way::OwnerEndsIt:  // as a fixture's tear-down after a failed assertion
      delete mount;
      ::_exit(1);
    case Way::Exit:
      std::exit(1);
    case Way::Abort: {
      const struct rlimit noCore {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      std::abort();
    }
  }
  ::_exit(4);
}

// The child's answer, up to its newline or its end; `answered` is false when
// the child neither answered nor ended within a hang bound.
std::string readAnswer(int fd, bool& answered) {
  std::string said;
  const auto until = std::chrono::steady_clock::now() + PxTest::hangBound(std::chrono::seconds(60));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    struct pollfd in = {fd, POLLIN, 0};
    if (left <= 0 || (::poll(&in, 1, static_cast<int>(left)) < 0 && errno != EINTR)) {
      answered = false;
      return said;
    }
    if (!in.revents) continue;
    char ch;
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || ch == '\n') break;
    said.push_back(ch);
  }
  answered = true;
  return said;
}

// The state letter of a process (R, S, D, Z...), '?' when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

}  // namespace

TEST(OwnMountExitTest, AProcessLeavingWithAFileOpenOnItsOwnVolumeEndsAndTakesItsMountAlong) {
  const struct {
    const char* label;
    Way way;
  } cases[] = {
      {"its owner ends the mount, then the process exits", Way::OwnerEndsIt},
      {"exit with the volume mounted", Way::Exit},
      {"abort with the volume mounted", Way::Abort},
  };
  PxTest::TestServer server;
  server.makeFolder("/EXTERNAL");
  server.makeFolder("/SHARED");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int answer[2];
    ASSERT_EQ(0, ::pipe(answer));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      mountOpenAndLeave(server, answer[1], c.way);
    }
    ::close(answer[1]);
    bool answered = false;
    const std::string said = readAnswer(answer[0], answered);
    ::close(answer[0]);
    if (!answered) PxTest::endChild(child);
    ASSERT_TRUE(answered) << "the child gave no answer within its bound";
    ASSERT_FALSE(said.empty()) << "the child ended before it answered";
    if (said[0] == '-') {
      PxTest::endChild(child);
      GTEST_SKIP() << said.substr(1);
    }
    if (said[0] == '!') PxTest::endChild(child);
    ASSERT_NE('!', said[0]) << said.substr(1);

    // Its connection, while it is still mounted: to free a process that
    // hangs on it.
    const long connection = PxTest::fuseConnectionMountedAt(said);
    int status = 0;
    const auto reaped = [&] {
      return PxTest::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::seconds(60), std::chrono::milliseconds(20));
    };
    if (!reaped()) {
      ADD_FAILURE() << "the process did not end (state " << processState(child) << ")";
      // Freed where the system allows it; never waited for without a bound.
      std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort") << "1";
      PxTest::runTool({"fusermount", "-u", "-z", "--", said});
      ::kill(child, SIGKILL);
      if (!reaped()) ADD_FAILURE() << "the process cannot be killed (state " << processState(child) << ")";
      continue;
    }
    // A failure: an exit status other than 0, or a signal (a process that
    // exits while its volume's threads run may end in its exit's clean-up).
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_LT(PxTest::fuseConnectionMountedAt(said), 0) << "the volume is still mounted at " << said;
  }
}
