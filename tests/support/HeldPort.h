// A loopback TCP port held bound but not listening: connects to it are
// refused, and while it is held no other socket on the machine is given it
// (a port only looked up and let go may be handed to another test's server
// running beside, which then answers in its place).
//
// The socket is bound with SO_REUSEPORT, so a listener of this process that
// also sets it (Poco's bind with reuse) can take the same port while it is
// held: a relay that closes keeps its port this way until it opens again.
#pragma once

namespace PxTest {

class HeldPort {
public:
    // Holds a port the system picks (port 0) or the given one; port() is 0
    // when it could not be bound.
    explicit HeldPort(int port = 0);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace PxTest
