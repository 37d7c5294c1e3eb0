// The control commands of the sharing state (shares, groups, favourite lists,
// plug-ins, access-control entries). README.md lists them.
#pragma once

#include <string>

#include "testserver/Server.h"

namespace PxServer {

// True when `cmd` is a sharing control command (and it has been answered).
bool handleShareControl(Server& srv, Exchange& ex, const std::string& cmd, const Form& f);

}  // namespace PxServer
