// Builds zip archives at test time with the zip library's own writer.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pxtest {

struct ZipMember {
  std::string name;
  std::string bytes;
  bool stored = false;     // CM_STORE instead of deflate
  bool directory = false;  // a folder entry (name ends in "/")
};

// `seekable` false writes the sizes in data descriptors after each member, as
// archivers that stream their output do.
inline void writeZip(const std::string& path, const std::vector<ZipMember>& members, bool seekable = true) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Poco::Zip::Compress zip(out, seekable);
  for (const auto& m : members) {
    if (m.directory) {
      zip.addDirectory(Poco::Path(m.name, Poco::Path::PATH_UNIX), Poco::DateTime());
      continue;
    }
    std::istringstream in(m.bytes);
    zip.addFile(in, Poco::DateTime(), Poco::Path(m.name, Poco::Path::PATH_UNIX),
                m.stored ? Poco::Zip::ZipCommon::CM_STORE : Poco::Zip::ZipCommon::CM_DEFLATE);
  }
  zip.close();
}

inline std::string gzip(const std::string& text) {
  std::ostringstream out;
  Poco::DeflatingOutputStream def(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
  def << text;
  def.close();
  return out.str();
}

}  // namespace pxtest
