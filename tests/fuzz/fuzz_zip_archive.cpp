// Any byte string as the translation archive: load, list and read every
// member plain and gzip-inflated; exceptions are fine, crashes are not.
#include "connector/VirtualFS.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string scratchPath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/pxfuzz-zip-" + std::to_string(getpid()) + ".zip";
}

struct Scratch {
  std::string path = scratchPath();
  ~Scratch() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  {
    std::ofstream out(scratch.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Connector::VirtualFS vfs;  // fresh object: the same path is never reloaded
  try {
    vfs.setArchive(scratch.path);
    std::vector<std::string> names;
    vfs.getArchiveMembers(names, "");
    for (const auto& n : names) {
      uint32_t got = 0;
      try {
        std::ostringstream plain;
        vfs.readFile(n, plain, got);
      } catch (const std::exception&) {
      }
      try {
        std::ostringstream inflated;
        vfs.readFileGZ(n, inflated, got);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
