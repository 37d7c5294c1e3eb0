#include "connector/VirtualFS.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Glob.h>
#include <Poco/InflatingStream.h>
#include <Poco/Logger.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include <Poco/Zip/ZipException.h>

#include <algorithm>
#include <stdexcept>

namespace Connector {

namespace {

const std::size_t COPY_BLOCK = 8192;

Poco::Logger& logger() { return Poco::Logger::get("VirtualFS"); }

// Every zip archive ends with an end-of-central-directory record, at most a
// 64 KiB comment before the end of the file. The zip library reads any other
// file (text, an empty file) as an archive without members, so a file without
// that record is refused here instead.
bool hasEndOfCentralDirectory(std::istream& in) {
  static const char SIGNATURE[] = {'P', 'K', 5, 6};
  const std::streamoff EOCD_SIZE = 22;
  const std::streamoff MAX_TAIL = EOCD_SIZE + 0xFFFF;
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < EOCD_SIZE) return false;
  const std::streamoff tail = std::min(length, MAX_TAIL);
  std::string buf(static_cast<std::size_t>(tail), '\0');
  in.seekg(length - tail, std::ios::beg);
  in.read(&buf[0], tail);
  const bool readAll = in.gcount() == tail;
  in.clear();
  in.seekg(0, std::ios::beg);
  if (!readAll) return false;
  // The record's fixed part must fit after the signature.
  const std::size_t at = buf.rfind(std::string(SIGNATURE, sizeof SIGNATURE));
  return at != std::string::npos && buf.size() - at >= static_cast<std::size_t>(EOCD_SIZE);
}

}  // namespace

VirtualFS::VirtualFS() = default;

VirtualFS::~VirtualFS() { unload(); }

void VirtualFS::unload() {
  m_archivePath.clear();
  if (m_stream) {
    m_stream->close();
    m_stream.reset();
  }
  m_archive.reset();
}

void VirtualFS::setArchive(const std::string& path) {
  Poco::Mutex::ScopedLock lock(m_mutex);
  if (path == m_archivePath) return;
  unload();

  bool exists = false;
  try {
    exists = !path.empty() && Poco::File(path).exists();
  } catch (const Poco::Exception&) {
    exists = false;
  }
  if (!exists) throw std::runtime_error("VFS Load Failed");

  auto stream = std::make_shared<Poco::FileInputStream>();
  try {
    stream->open(path, std::ios::in | std::ios::binary);
  } catch (const Poco::Exception&) {
    throw std::runtime_error("VFS Load Failed");
  }
  if (!stream->good()) throw std::runtime_error("VFS Load Failed");
  m_stream = stream;

  if (!hasEndOfCentralDirectory(*m_stream)) throw Poco::Zip::ZipException("Not a zip archive", path);
  // Not a zip archive: the zip library's exception reaches the caller and the
  // object stays unloaded (the stream is closed by the next load or the end).
  m_archive = std::make_shared<Poco::Zip::ZipArchive>(*m_stream);
  if (!m_archive) throw std::runtime_error("VFS Load Failed");
  m_archivePath = path;
}

const std::string& VirtualFS::getArchive() const { return m_archivePath; }

void VirtualFS::getArchiveMembers(std::vector<std::string>& names, const std::string& pattern) {
  Poco::Mutex::ScopedLock lock(m_mutex);
  if (!m_archive) throw std::runtime_error("VFS Not Loaded");
  Poco::Glob glob(pattern.empty() ? std::string("*") : pattern);
  for (auto it = m_archive->headerBegin(); it != m_archive->headerEnd(); ++it) {
    if (glob.match(it->first)) names.push_back(it->first);
  }
}

void VirtualFS::readFile(const std::string& name, std::ostringstream& out, uint32_t& size) {
  Poco::Mutex::ScopedLock lock(m_mutex);
  if (!m_archive) {
    logger().error("readFile: VFS is not loaded. Unable to read " + name);
    throw std::runtime_error("VFS Not Loaded");
  }
  auto header = m_archive->findHeader(name);
  if (header == m_archive->headerEnd()) throw std::runtime_error("VFS File Not Found");

  m_stream->clear();
  Poco::Zip::ZipInputStream zin(*m_stream, header->second, true);
  Poco::StreamCopier::copyStream(zin, out, COPY_BLOCK);
  const std::size_t streamSize = out.str().size();
  const auto expected = static_cast<std::size_t>(header->second.getUncompressedSize());
  if (expected != streamSize) {
    logger().error("File: " + name + " size mismatch! Uncompressed :" + std::to_string(expected) +
                   "StreamSize: " + std::to_string(streamSize));
    throw Poco::AssertionViolationException("uncompressed size == stream size");
  }
  size = static_cast<uint32_t>(streamSize);
}

void VirtualFS::readFileGZ(const std::string& name, std::ostringstream& out, uint32_t& size) {
  Poco::Mutex::ScopedLock lock(m_mutex);
  if (!m_archive) {
    logger().error("readFileGZ: VFS is not loaded. Unable to read " + name);
    throw std::runtime_error("VFS Not Loaded");
  }
  auto header = m_archive->findHeader(name);
  if (header == m_archive->headerEnd()) throw std::runtime_error("VFS File Not Found");

  m_stream->clear();
  Poco::Zip::ZipInputStream zin(*m_stream, header->second, true);
  Poco::InflatingOutputStream inflater(out, Poco::InflatingStreamBuf::STREAM_GZIP);
  Poco::StreamCopier::copyStream(zin, inflater, COPY_BLOCK);
  inflater.flush();
  inflater.close();
  size = static_cast<uint32_t>(out.str().size());
}

}  // namespace Connector
