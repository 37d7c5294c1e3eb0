// Runs a program the tests call on the volume or beside it (ls, stat, git,
// fusermount, a shell script) and collects its output. The run is bounded:
// a program that has not ended within the bound (one stuck in a call on a
// volume that never answers) is killed with its process group and reported
// as a test failure naming it, never waited on for ever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace PxTest {

// The bound of one run before hangBound makes it longer (support/Eventually.h).
constexpr std::chrono::seconds RUN_TOOL_BOUND{180};

// Runs a program with arguments (no shell; looked up in PATH when the name
// has no slash) and returns its exit status (128 + the signal when one ended
// it, -1 when it could not start or was killed for the bound); standard
// output and error go to `output` when given.
int runTool(const std::vector<std::string>& args, std::string* output = nullptr);

}  // namespace PxTest
