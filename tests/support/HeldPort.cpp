/*
 * Binds a loopback socket without ever listening on it, and keeps the descriptor until destruction
 * so that the port stays taken.
 */
#include "support/HeldPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PxTest {

HeldPort::HeldPort(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t size = sizeof address;
    // For port 0 the system chooses during bind, and getsockname reads the choice back; if either
    // fails, m_port stays 0.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    m_port = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace PxTest
