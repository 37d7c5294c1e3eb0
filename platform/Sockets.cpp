#include "platform/Sockets.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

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

long long socketBytesAcked(int fd) {
    if (fd < 0) return -1;
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    // A kernel too old to fill the field leaves the answer short of it.
    if (length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
    return static_cast<long long>(info.tcpi_bytes_acked);
}

}  // namespace Platform
