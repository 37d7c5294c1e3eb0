// Questions about a connected socket that the web calls ask between calls.
#pragma once

namespace Platform {

// Whether anything waits to be read on the connected socket `fd`: bytes, the
// peer's end of the connection, or an error. Never waits and takes nothing
// off the socket (one system call).
bool socketHoldsInput(int fd);

// How many bytes written to the connected socket `fd` the peer has
// acknowledged since the connection began: they have left this computer.
// -1 when the system cannot say.
long long socketBytesAcked(int fd);

}  // namespace Platform
