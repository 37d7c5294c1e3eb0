#include "platform/FuseLoop.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#if !defined(__APPLE__)
#include <linux/fuse.h>
#include <sys/eventfd.h>
#endif

namespace Platform {

#if defined(__APPLE__)

void FuseLoopEnd::end() {
  MutexLock lock(m_mutex);
  m_asked = true;  // the system's own loop cannot be told
}

bool FuseLoopEnd::begin(struct fuse*, int& wake) {
  wake = -1;
  MutexLock lock(m_mutex);
  return !m_asked;
}

void FuseLoopEnd::finish() {}

#else

void FuseLoopEnd::end() {
  MutexLock lock(m_mutex);
  if (m_asked) return;
  m_asked = true;
  if (m_fs == nullptr) return;
  // The session is marked as ended, then FUSE's threads are woken: the
  // descriptor stays readable, so each sees it at its next wait.
  fuse_exit(m_fs);
  const uint64_t one = 1;
  if (m_wake >= 0 && ::write(m_wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // A counter at its limit is readable already.
  }
}

bool FuseLoopEnd::begin(struct fuse* fs, int& wake) {
  MutexLock lock(m_mutex);
  wake = -1;
  if (m_asked) return false;
  m_fs = fs;
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wake = m_wake;
  return true;
}

void FuseLoopEnd::finish() {
  MutexLock lock(m_mutex);
  m_fs = nullptr;
  if (m_wake >= 0) ::close(m_wake);
  m_wake = -1;
}

#endif

#if defined(__APPLE__)

bool isRenameOntoItself(const char*, size_t, unsigned long long&) { return false; }

int runFuse(int argc, char* argv[], const struct fuse_operations* operations, size_t operationsSize,
            FuseLoopEnd*) {
  return fuse_main_real(argc, argv, operations, operationsSize, nullptr);
}

#else

bool isRenameOntoItself(const char* request, size_t size, unsigned long long& unique) {
  struct fuse_in_header header;
  struct fuse_rename_in rename;
  const size_t fixed = sizeof header + sizeof rename;
  if (request == nullptr || size < fixed) return false;
  std::memcpy(&header, request, sizeof header);
  if (header.opcode != FUSE_RENAME || header.len > size || header.len < fixed) return false;
  std::memcpy(&rename, request + sizeof header, sizeof rename);
  if (rename.newdir != header.nodeid) return false;
  // Two names, each ending in a zero byte.
  const char* names = request + fixed;
  const size_t room = header.len - fixed;
  const void* firstEnd = std::memchr(names, '\0', room);
  if (firstEnd == nullptr) return false;
  const size_t first = static_cast<size_t>(static_cast<const char*>(firstEnd) - names);
  const char* second = names + first + 1;
  const size_t left = room - first - 1;
  const void* secondEnd = std::memchr(second, '\0', left);
  if (secondEnd == nullptr || static_cast<size_t>(static_cast<const char*>(secondEnd) - second) != first) return false;
  unique = header.unique;
  return std::memcmp(names, second, first) == 0;
}

namespace {

// The loop runs FUSE's own multi-threaded loop on a session of ours in front
// of the library's: its channel reads from the library's, its processing
// answers a rename onto itself and hands every other request on.
struct Front {
  struct fuse_session* library = nullptr;
  struct fuse_chan* channel = nullptr;  // the library's, on the FUSE device
  int wake = -1;  // readable once the owner ends the loop (-1: no such end)
};

// The next request, read by one of FUSE's threads. With an end to watch, the
// device is read without blocking once poll says that it holds a request (or
// that the connection is gone, which the read then says); the end's
// descriptor turning readable ends the thread's loop (no request, 0) once
// the session is marked as ended.
int receive(struct fuse_chan** ours, char* buffer, size_t size) {
  Front* front = static_cast<Front*>(fuse_chan_data(*ours));
  struct fuse_chan* channel = front->channel;
  if (front->wake < 0) return fuse_chan_recv(&channel, buffer, size);
  for (;;) {
    struct pollfd waits[2] = {{fuse_chan_fd(channel), POLLIN, 0}, {front->wake, POLLIN, 0}};
    const int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno != EINTR) return -errno;
    if (ready <= 0) continue;  // a signal (the interrupt of a request served elsewhere)
    if (waits[1].revents != 0) return 0;
    const int got = fuse_chan_recv(&channel, buffer, size);
    if (got != -EAGAIN) return got;  // another thread took the request
  }
}

int send(struct fuse_chan* ours, const struct iovec iov[], size_t count) {
  Front* front = static_cast<Front*>(fuse_chan_data(ours));
  return fuse_chan_send(front->channel, iov, count);
}

void process(void* data, const char* buffer, size_t size, struct fuse_chan*) {
  Front* front = static_cast<Front*>(data);
  unsigned long long unique = 0;
  if (isRenameOntoItself(buffer, size, unique)) {
    struct fuse_out_header answer {};
    answer.len = sizeof answer;
    answer.error = -ENOENT;
    answer.unique = unique;
    struct iovec part {&answer, sizeof answer};
    fuse_chan_send(front->channel, &part, 1);
    return;
  }
  fuse_session_process(front->library, buffer, size, front->channel);
}

// FUSE 2.9 hands a session without buffer processing of its own the
// session's data where it means the session (fuse_session_process_buf), so
// the loop's session holds, as its data, a second session whose processing
// is ours and whose data is the front. Its own processing only hands on to
// that second session, which covers a library that passes the session.
void handOn(void* data, const char* buffer, size_t size, struct fuse_chan* channel) {
  fuse_session_process(static_cast<struct fuse_session*>(data), buffer, size, channel);
}
Front* frontOf(void* data) { return static_cast<Front*>(fuse_session_data(static_cast<struct fuse_session*>(data))); }
void exitSession(void* data, int) { fuse_session_exit(frontOf(data)->library); }
int sessionExited(void* data) { return fuse_session_exited(frontOf(data)->library); }

// FUSE's multi-threaded loop over the front session; -1 when it could not
// run or ended abnormally. `wake` (-1: none) ends it once readable.
int loop(struct fuse* fs, int wake) {
  Front front;
  front.library = fuse_get_session(fs);
  front.channel = fuse_session_next_chan(front.library, nullptr);
  if (front.channel == nullptr) return -1;
  if (wake >= 0) {
    const int fd = fuse_chan_fd(front.channel);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) front.wake = wake;
  }
  struct fuse_session_ops processing {};
  processing.process = process;
  struct fuse_session* processor = fuse_session_new(&processing, &front);
  if (processor == nullptr) return -1;
  struct fuse_session_ops sessionOps {};
  sessionOps.process = handOn;
  sessionOps.exit = exitSession;
  sessionOps.exited = sessionExited;
  struct fuse_chan_ops channelOps {};
  channelOps.receive = receive;
  channelOps.send = send;
  struct fuse_session* session = fuse_session_new(&sessionOps, processor);
  struct fuse_chan* channel =
      session ? fuse_chan_new(&channelOps, -1, fuse_chan_bufsize(front.channel), &front) : nullptr;
  if (channel == nullptr) {
    if (session) fuse_session_destroy(session);
    fuse_session_destroy(processor);
    return -1;
  }
  fuse_session_add_chan(session, channel);
  const int result = fuse_session_loop_mt(session);
  fuse_session_destroy(session);  // and our channel with it; the library's stays
  fuse_session_destroy(processor);
  return result;
}

}  // namespace

int runFuse(int argc, char* argv[], const struct fuse_operations* operations, size_t operationsSize,
            FuseLoopEnd* loopEnd) {
  char* mountPoint = nullptr;
  int multithreaded = 0;
  struct fuse* fs = fuse_setup(argc, argv, operations, operationsSize, &mountPoint, &multithreaded, nullptr);
  if (fs == nullptr) return 1;
  // An end asked for before the loop began: it never runs.
  int result = 0;
  int wake = -1;
  if (!loopEnd || loopEnd->begin(fs, wake)) {
    result = loop(fs, wake);
    if (loopEnd) loopEnd->finish();
  }
  fuse_teardown(fs, mountPoint);
  return result == -1 ? 1 : 0;
}

#endif

}  // namespace Platform
