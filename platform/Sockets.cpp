#include "platform/Sockets.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace Platform {

bool socketHoldsInput(int fd) {
    if (fd < 0) return true;
    char byte;
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A byte, or the peer's end (0).
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        // Nothing there yet; any other error is something to read (the next
        // read would report it).
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

}  // namespace Platform
