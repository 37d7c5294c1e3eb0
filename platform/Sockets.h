// Questions about a connected socket that the web calls ask between calls.
#pragma once

namespace Platform {

// Whether anything waits to be read on the connected socket `fd`: bytes, the
// peer's end of the connection, or an error. Never waits and takes nothing
// off the socket (one system call).
bool socketHoldsInput(int fd);

}  // namespace Platform
