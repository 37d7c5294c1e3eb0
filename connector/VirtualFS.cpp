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

// Copies at most `most` bytes of `in` to `out`; how many it copied. A member
// that inflates without end costs no more than that.
std::size_t copyAtMost(std::istream& in, std::ostream& out, std::size_t most) {
  char block[COPY_BLOCK];
  std::size_t copied = 0;
  while (copied < most) {
    in.read(block, static_cast<std::streamsize>(std::min(sizeof block, most - copied)));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    out.write(block, got);
    copied += static_cast<std::size_t>(got);
  }
  return copied;
}

[[noreturn]] void tooLarge(const std::string& name, const std::string& what) {
  logger().error("File: " + name + " " + what + " more than " + std::to_string(VirtualFS::MEMBER_CAP) +
                 " bytes; it is not read");
  throw std::runtime_error("VFS File Too Large");
}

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
// zip library allocates what it announces (and reads its fixed part past the
// end of a file that is cut short): a record that does not fit in the file
// or that claims more than the whole file (a broken or hostile archive) is
// refused before the library reads it. The file is scanned in blocks for the
// record's signature.
bool zip64RecordsFit(std::istream& in) {
  static const std::string SIGNATURE("PK\x06\x06", 4);
  const std::size_t SIZE_FIELD = 8;
  const std::streamoff FIXED_PART = 56;  // signature, size, versions, counts, offsets
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  bool fits = true;
  std::string window;
  std::streamoff base = 0;  // the file offset of the window's first byte
  std::vector<char> block(1 << 16);
  while (fits) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    window.append(block.data(), static_cast<std::size_t>(got));
    std::size_t at = window.find(SIGNATURE);
    for (; at != std::string::npos && fits; at = window.find(SIGNATURE, at + 1)) {
      if (base + static_cast<std::streamoff>(at) + FIXED_PART > length) {
        fits = false;
      } else if (window.size() - at < SIGNATURE.size() + SIZE_FIELD) {
        break;  // its size comes with the next block
      } else {
        std::uint64_t size = 0;
        for (std::size_t k = 0; k < SIZE_FIELD; ++k)
          size |= static_cast<std::uint64_t>(static_cast<unsigned char>(window[at + SIGNATURE.size() + k]))
                  << (8 * k);
        fits = size <= static_cast<std::uint64_t>(length);
      }
    }
    // Keep what a signature cut by the block's end, or its size, needs.
    const std::size_t keep = at != std::string::npos ? window.size() - at
                                                     : std::min(window.size(), SIGNATURE.size() - 1);
    base += static_cast<std::streamoff>(window.size() - keep);
    window.erase(0, window.size() - keep);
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

  const auto expected = static_cast<std::size_t>(header->second.getUncompressedSize());
  if (expected > MEMBER_CAP) tooLarge(name, "says it holds");
  m_stream->clear();
  Poco::Zip::ZipInputStream zin(*m_stream, header->second, true);
  // One byte past what the header says is enough to tell a mismatch.
  copyAtMost(zin, out, expected + 1);
  const std::size_t streamSize = out.str().size();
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

  if (static_cast<std::size_t>(header->second.getUncompressedSize()) > MEMBER_CAP) tooLarge(name, "says it holds");
  m_stream->clear();
  Poco::Zip::ZipInputStream zin(*m_stream, header->second, true);
  Poco::InflatingInputStream inflater(zin, Poco::InflatingStreamBuf::STREAM_GZIP);
  std::ostringstream inflated;
  if (copyAtMost(inflater, inflated, MEMBER_CAP + 1) > MEMBER_CAP) tooLarge(name, "inflates to");
  if (inflater.bad()) throw Poco::IOException("the gzip stream of " + name + " cannot be read");
  out << inflated.str();
  size = static_cast<uint32_t>(out.str().size());
}

}  // namespace Connector
