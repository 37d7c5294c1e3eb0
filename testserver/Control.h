// The control interface: requests under "/__control/" on any listener set and
// read the server's state. Fields come from the query and, for form posts,
// from the body; answers are plain text ("ok", a value, or one item per line
// in the line format of Wire.h). A failure answers 400 with "error: ...".
// README.md in this folder lists every command.
//
// Control requests are neither recorded nor subject to injected faults.
#pragma once

#include "testserver/Server.h"

namespace PxServer {

extern const std::string CONTROL_PREFIX;  // "/__control/"

void handleControl(Server& srv, Exchange& ex);

}  // namespace PxServer
