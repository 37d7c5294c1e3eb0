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
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

// A zip64 end-of-central-directory record announces its own size, and the
// zip library allocates what it announces: a record that claims more than
// the whole file (a broken or hostile archive) is refused before the library
// reads it. The file is scanned in blocks for the record's signature.
bool zip64RecordsFit(std::istream& in) {
  static const std::string SIGNATURE("PK\x06\x06", 4);
  const std::size_t SIZE_FIELD = 8;
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  bool fits = true;
  std::string carry;
  std::vector<char> block(1 << 16);
  while (fits && in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string window = carry + std::string(block.data(), static_cast<std::size_t>(got));
    for (std::size_t at = window.find(SIGNATURE); at != std::string::npos; at = window.find(SIGNATURE, at + 1)) {
      if (window.size() - at < SIGNATURE.size() + SIZE_FIELD) break;  // its size comes in the next block
      std::uint64_t size = 0;
      for (std::size_t i = 0; i < SIZE_FIELD; ++i)
        size |= static_cast<std::uint64_t>(static_cast<unsigned char>(window[at + SIGNATURE.size() + i])) << (8 * i);
      if (size > static_cast<std::uint64_t>(length)) {
        fits = false;
        break;
      }
    }
    const std::size_t keep = std::min(window.size(), SIGNATURE.size() + SIZE_FIELD - 1);
    carry = window.substr(window.size() - keep);
  }
  in.clear();
  in.seekg(0, std::ios::beg);
  return fits;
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
  if (!zip64RecordsFit(*m_stream)) throw Poco::Zip::ZipException("A zip64 record claims more than the archive", path);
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
