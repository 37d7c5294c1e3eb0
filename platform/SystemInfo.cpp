#include "platform/SystemInfo.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/utsname.h>

#ifndef PX_FUSE_BUILD_VERSION
#define PX_FUSE_BUILD_VERSION ""
#endif

namespace Platform {

namespace {
const char* const FUSE_LIBRARY = "libfuse.so.2";

// Loads the library once for the checks; the handle is kept (the volume
// links the same library anyway).
void* fuseHandle() {
  static void* handle = ::dlopen(FUSE_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  return handle;
}
}  // namespace

std::string osRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::string();
  return u.release;
}

std::string osName() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::string();
  return u.sysname;
}

int osMajorVersion(const std::string& release) {
  std::string::size_type dot = release.find('.');
  if (dot == std::string::npos) return 0;
  std::string first = release.substr(0, dot);
  if (first.empty() || first.size() > 6) return 0;
  for (char c : first)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  return std::atoi(first.c_str());
}

int minimumOsMajorVersion() {
#ifdef __APPLE__
  return 15;
#else
  // Any kernel that carries FUSE and runs the toolkit (3.x and later).
  return 3;
#endif
}

bool fuseLibraryPresent() { return fuseHandle() != nullptr; }

std::string fuseLibraryName() { return FUSE_LIBRARY; }

std::string fuseProductName() { return "libfuse"; }

std::string fusePropertyListPath() { return std::string(); }

std::string installedFuseVersion() {
  void* handle = fuseHandle();
  if (!handle) return std::string();
  void* sym = ::dlsym(handle, "fuse_version");
  if (!sym) return std::string();
  Dl_info info{};
  if (::dladdr(sym, &info) && info.dli_fname) {
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved)) {
      std::string file(resolved);
      std::string marker = std::string(FUSE_LIBRARY) + ".";
      std::string::size_type at = file.rfind(marker);
      if (at != std::string::npos) {
        std::string rest = file.substr(at + marker.size());
        if (!rest.empty() && rest.find_first_not_of("0123456789.") == std::string::npos)
          return "2." + rest;  // libfuse.so.2.9.9 -> "2.9.9"
      }
    }
  }
  auto fuseVersion = reinterpret_cast<int (*)()>(sym);
  int v = fuseVersion();  // major * 10 + minor
  return std::to_string(v / 10) + "." + std::to_string(v % 10);
}

std::string requiredFuseVersion() {
  std::string built = PX_FUSE_BUILD_VERSION;
  std::string installed = installedFuseVersion();
  // Only major.minor is known when the file name carries no version; compare
  // like with like then.
  if (!installed.empty() && installed.find('.', installed.find('.') + 1) == std::string::npos) {
    std::string::size_type second = built.find('.', built.find('.') + 1);
    if (second != std::string::npos) return built.substr(0, second);
  }
  return built;
}

}  // namespace Platform
