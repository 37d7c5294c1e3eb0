// The sharing and collaboration calls of the web API, server side, on the
// state of ShareState: shares of real paths with ids, users and groups with
// access flags, passwords and public-access switches, e-mail links and upload
// forms, profile and group search, favourite lists, access-control entries,
// access details of a path and the plug-in list. All need a session; a share
// is changed only by its owner. README.md describes the answers.
#pragma once

#include "testserver/Server.h"

namespace PxServer {

// True when the path is a sharing call (and it has been answered).
bool handleShareCall(Server& srv, Exchange& ex);

}  // namespace PxServer
