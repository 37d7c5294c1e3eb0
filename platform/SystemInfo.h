// What start-up checks of the system: the operating-system release and the
// FUSE 2 library the volume needs.
//
// On this desktop the release is the kernel's (uname), and the FUSE library
// is libfuse 2 ("libfuse.so.2"), looked up with the dynamic loader the way
// the program itself finds it. Its exact version comes from the file the
// loader resolved (libfuse.so.2.9.9 -> "2.9.9"); when the file name carries
// none, from the library's fuse_version() (major.minor only).
#pragma once

#include <string>

namespace Platform {

// The kernel release text ("6.1.0-18-amd64"; on macOS "16.7.0").
std::string osRelease();

// The system's name as the kernel gives it ("Linux"; on macOS "Darwin").
std::string osName();

// The major version of a release text: the first "."-separated part read as
// a whole decimal number; 0 when there are fewer than two parts or the first
// part is not a number.
int osMajorVersion(const std::string& release);

// The lowest supported major version of the running system's release, and a
// human name of it for the refusal message.
int minimumOsMajorVersion();

// Whether the FUSE 2 library can be loaded.
bool fuseLibraryPresent();

// The name of the FUSE library file the checks look for.
std::string fuseLibraryName();

// The name of the FUSE implementation as users know it ("libfuse" here;
// "OSXFUSE" on macOS), for messages.
std::string fuseProductName();

// Where the FUSE implementation keeps a bundle property list with its version
// ("CFBundleVersion"); empty where it keeps none (here: the version comes from
// the library itself).
std::string fusePropertyListPath();

// The installed library's version text ("2.9.9"); empty when unknown.
std::string installedFuseVersion();

// The version the program was built against ("2.9.9").
std::string requiredFuseVersion();

}  // namespace Platform
