// Read-only access to the members of one zip archive on disk (the translation
// catalogues ship this way). Load an archive, list member names by glob, read
// one member into a string stream, plain or gzip-inflated.
//
// One file stream stays open while an archive is loaded and every read moves
// it, so an object's operations are serialised by its mutex; separate objects
// are independent. Failures are thrown: std::runtime_error with "VFS Load
// Failed", "VFS Not Loaded" or "VFS File Not Found", the zip/stream library's
// own Poco::Exception unchanged, Poco::AssertionViolationException when a
// member's data disagrees with its header's size, and "VFS File Too Large"
// for a member that holds (or inflates to) more than MEMBER_CAP bytes, which
// is never read past the cap. All derive from std::exception.
#pragma once

#include <Poco/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Poco {
class FileInputStream;
namespace Zip {
class ZipArchive;
}
}  // namespace Poco

namespace Connector {

class VirtualFS {
 public:
  // The most one member may hold, inflated (a catalogue is some 40 KiB).
  static constexpr std::size_t MEMBER_CAP = 16 * 1024 * 1024;

  VirtualFS();
  ~VirtualFS();

  VirtualFS(const VirtualFS&) = delete;
  VirtualFS& operator=(const VirtualFS&) = delete;

  // Loads the archive at `path`, replacing what was loaded. The path already
  // loaded is not loaded again; an empty path on an unloaded object is a no-op.
  void setArchive(const std::string& path);
  // The loaded archive's path, empty while nothing is loaded. Takes no lock.
  const std::string& getArchive() const;
  // Appends the names of the members matching the glob (empty = all), in
  // ascending byte order.
  void getArchiveMembers(std::vector<std::string>& names, const std::string& pattern);
  // Appends the member's uncompressed bytes to `out`; `size` becomes the
  // length of what `out` holds.
  void readFile(const std::string& name, std::ostringstream& out, uint32_t& size);
  // The same for a member that holds a gzip stream, inflated into `out`.
  void readFileGZ(const std::string& name, std::ostringstream& out, uint32_t& size);

 private:
  void unload();

  std::string m_archivePath;
  std::shared_ptr<Poco::Zip::ZipArchive> m_archive;
  std::shared_ptr<Poco::FileInputStream> m_stream;
  Poco::Mutex m_mutex;
};

}  // namespace Connector
