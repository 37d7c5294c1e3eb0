// Process life of pxtestserver and its proxy mode: signal set-up, the port
// announcement (stdout and an atomically written port file) and the wait for
// the end (SIGINT, SIGTERM, or the parent process going away, so a crashed
// test never leaves a server behind).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace PxServer {

// Blocks SIGINT/SIGTERM (waited for later) and ignores SIGPIPE. Call before
// any thread starts.
void prepareSignals();
// Prints "pxtestserver name=port ..." and writes "name=port" lines to `portFile`.
bool announcePorts(const std::vector<std::pair<std::string, int>>& ports, const std::string& portFile, bool quiet);
// Returns when a stop signal arrives or (with watchParent) the parent exits.
void waitForStop(bool watchParent);

}  // namespace PxServer
