// The file calls of the web API, server side, backed by the real folders of
// FileStore: folder listing (gzip when asked), file information, download
// with byte ranges and an optional redirect, chunked and whole-file upload,
// lock and unlock, and the explorer commands. README.md describes the answers.
#pragma once

#include "testserver/Server.h"

namespace PxServer {

// True when the path is a file call (and it has been answered).
bool handleFileCall(Server& srv, Exchange& ex);

}  // namespace PxServer
