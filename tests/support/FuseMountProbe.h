// Whether this machine can mount a FUSE file system at all, asked of the FUSE
// library itself (not of the client): it mounts an empty file system at a
// fresh folder and takes it off again at once. A volume test skips only
// where this fails; where it succeeds, a volume that does not mount is the
// client's fault and fails the test.
#pragma once

#include <string>

namespace PxTest {

// Empty when the library mounted (and unmounted) a file system at `folder`
// (created when missing); otherwise why not: no usable FUSE device, or the
// library's mount failed (its own words are on standard error).
std::string fuseMountUnavailable(const std::string& folder);

}  // namespace PxTest
