#include "platform/DisplayWatch.h"

#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace Platform {

namespace {

std::atomic<DisplayLostFn> g_onLost{nullptr};

// Xlib calls this when a connection breaks; returning would make it end the
// process itself.
int connectionLost(Display*) {
  if (DisplayLostFn onLost = g_onLost.load()) onLost(true);
  ::_exit(1);
}

}  // namespace

bool watchDisplay(DisplayLostFn onLost) {
  if (onLost == nullptr) return false;
  // A connection of our own, used by the watching thread alone and only to
  // learn that the server closed it: no request is ever sent on it.
  Display* own = XOpenDisplay(nullptr);
  if (own == nullptr) return false;
  g_onLost.store(onLost);
  XSetIOErrorHandler(connectionLost);
  const int fd = ConnectionNumber(own);
  std::thread([fd, own] {
    (void)own;  // kept open (and reachable) for as long as it is watched
    pollfd watched{fd, POLLRDHUP, 0};
    for (;;) {
      watched.revents = 0;
      const int n = ::poll(&watched, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing left to watch with
      if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) break;
    }
    if (DisplayLostFn lost = g_onLost.load()) lost(false);
  }).detach();
  return true;
}

}  // namespace Platform
