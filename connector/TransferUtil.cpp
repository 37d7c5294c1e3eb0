// See TransferUtil.h.
#include "connector/TransferUtil.h"

#include "connector/Constants.h"
#include "connector/WebPage.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/RandomStream.h>
#include <Poco/URI.h>

#include <cctype>
#include <climits>
#include <istream>
#include <ostream>
#include <random>
#include <vector>

namespace Quovan {

// Each finished piece is followed by the platform's own separator, not by the '/' that was read:
// "a/b/c.txt" adds "a\b\" to `folder` on Windows and "a/b/" elsewhere, and sets `name` to "c.txt".
// `folder` is not cleared first, so text the caller left in it stays in front.
void splitFolder(const std::string& path, std::string& name, std::string& folder) {
  if (path.empty()) return;
  std::string piece;
  for (char c : path) {
    if (c == '/') {
      folder += piece;
      folder += Poco::Path::separator();
      piece.clear();
    } else {
      piece += c;
    }
  }
  name = piece;
}

std::int64_t copyStream64(std::istream& in, std::ostream& out, std::int64_t count) {
  if (count <= 0) return 0;
  std::vector<char> buffer(static_cast<std::size_t>(
      std::min<std::int64_t>(count, static_cast<std::int64_t>(TRANSFER_BUFFER_SIZE))));
  std::int64_t copied = 0;
  while (copied < count) {
    // The last read asks only for the remainder, so nothing past `count` is taken from `in`: 600
    // KiB moves as 256, 256 and 88 KiB.
    const std::streamsize want =
        static_cast<std::streamsize>(std::min<std::int64_t>(count - copied, static_cast<std::int64_t>(buffer.size())));
    in.read(buffer.data(), want);
    const std::streamsize got = in.gcount();
    // A read that meets the end of the input still delivers the bytes before it; they are written
    // before the loop stops below.
    if (got > 0) {
      out.write(buffer.data(), got);
      // A block whose write failed is not counted, although part of it may have reached `out`.
      if (!out) break;
      copied += got;
    }
    if (got < want || !in) break;
  }
  return copied;
}

std::string UtilGetUTCTimeStrFromUTCTimestamp(Poco::Timestamp::UtcTimeVal utc) {
  // UtcTimeVal counts 100-nanosecond units from 15 October 1582, so a count of seconds since 1970
  // must not be passed here.
  const Poco::DateTime when(Poco::Timestamp::fromUtcTime(utc));
  const std::string text = Poco::DateTimeFormatter::format(when, Poco::DateTimeFormat::SORTABLE_FORMAT);
  std::string encoded;
  Poco::URI::encode(text, URL_SPECIAL_CHARS, encoded);
  return encoded;
}

namespace {

// Expects the stream to stand at its start, because `move` seeks relative to the current position.
// An offset of 5 GiB is reached in steps of 2147483647, 2147483647 and 1073741826 bytes. Offset 0
// makes no step and succeeds.
template <class Stream, class Move>
bool stepwiseSeek(const char* who, Stream* stream, std::int64_t offset, Move move) {
  stream->clear();
  if (offset < 0) return false;
  std::int64_t remaining = offset;
  while (remaining != 0) {
    const std::int64_t step = remaining <= INT_MAX ? remaining : static_cast<std::int64_t>(INT_MAX);
    try {
      move(*stream, static_cast<std::streamoff>(step));
    } catch (const Poco::Exception& e) {
      Poco::Logger::get("root").error(std::string(who) + "Exception " + e.displayText());
      return false;
    } catch (const std::exception&) {
      Poco::Logger::get("root").error(std::string(who) + "std::exception ");
      return false;
    }
    // Standard streams report a failed seek through their state rather than by throwing, so it is
    // checked after each step; this path writes no log line.
    if (stream->fail() || stream->bad()) return false;
    remaining -= step;
  }
  return true;
}

}  // namespace

bool quovancbfs_largeFileSeekgOut(Poco::FileOutputStream* out, std::int64_t offset) {
  // The state is cleared first because a seek does nothing while the fail bit is set.
  out->clear();
  out->seekp(0, std::ios::beg);
  return stepwiseSeek("quovancbfs_largeFileSeekgOut", out, offset,
                      [](Poco::FileOutputStream& s, std::streamoff step) { s.seekp(step, std::ios::cur); });
}

bool quovancbfs_largeFileSeekg(Poco::FileInputStream* in, std::int64_t offset) {
  in->clear();
  in->seekg(0, std::ios::beg);
  return stepwiseSeek("quovancbfs_largeFileSeekg", in, offset,
                      [](Poco::FileInputStream& s, std::streamoff step) { s.seekg(step, std::ios::cur); });
}

std::string makeMultipartBoundary() {
  // Same shape as a browser's boundary: 27 hyphens and 15 digits, the first
  // not 0 so the digit count never shrinks when read as a number.
  thread_local std::mt19937_64 gen([] {
    // Runs once per thread, on its first call; later boundaries of that thread continue the same
    // generator, which needs no lock because no other thread shares it.
    Poco::RandomInputStream rnd;
    std::uint64_t seed = 0;
    rnd.read(reinterpret_cast<char*>(&seed), sizeof seed);
    return seed;
  }());
  std::uniform_int_distribution<int> first(1, 9), digit(0, 9);
  std::string boundary(27, '-');
  boundary += static_cast<char>('0' + first(gen));
  for (int i = 1; i < 15; ++i) boundary += static_cast<char>('0' + digit(gen));
  return boundary;
}

std::string escapeMultipartFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// The two hyphens belong to the delimiter, not to the boundary, so this line starts with 29
// hyphens. The file's bytes must follow the blank line directly. `escapedName` is inserted as it
// stands and must come from escapeMultipartFileName.
std::string multipartHead(const std::string& boundary, const std::string& escapedName) {
  return "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"filedata\"; filename=\"" + escapedName + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n";
}

// The leading line break is part of the delimiter and not of the file's data; the hyphens after
// the boundary mark the end of the last part.
std::string multipartTail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

bool uploadReplyAccepted(const std::string& body) {
  // A web page (a sign-in portal's, a proxy's) is no answer of the server's,
  // whatever words it holds.
  if (isWebPage(200, body)) return false;
  if (body.find("Succeeded") != std::string::npos) return true;
  const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // The search goes on after a rejected hit: in "BROKEN, OK" the one at index 2 follows an 'R' and
  // is passed over, the one at index 8 is accepted.
  for (std::size_t at = body.find("OK"); at != std::string::npos; at = body.find("OK", at + 1)) {
    const bool startsWord = at == 0 || !isWordChar(body[at - 1]);
    const bool endsWord = at + 2 >= body.size() || !isWordChar(body[at + 2]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

namespace {

// Needs at least one digit and leaves `pos` at the first character it did not take.
bool readNumber(const std::string& s, std::size_t& pos, std::int64_t& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    // Tested before multiplying, so that value * 10 + 9 cannot overflow.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  return pos > start;
}

}  // namespace

// The results are assigned only after the whole value has passed, so on false the caller's
// variables keep what they held. A total of "*" is reported as -1.
bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
  std::size_t pos = 0;
  while (pos < value.size() && value[pos] == ' ') ++pos;
  if (value.compare(pos, 6, "bytes ") != 0) return false;
  pos += 6;
  while (pos < value.size() && value[pos] == ' ') ++pos;
  std::int64_t a = 0, b = 0, t = -1;
  if (!readNumber(value, pos, a)) return false;
  if (pos >= value.size() || value[pos++] != '-') return false;
  if (!readNumber(value, pos, b)) return false;
  if (pos >= value.size() || value[pos++] != '/') return false;
  if (pos < value.size() && value[pos] == '*') {
    ++pos;
  } else if (!readNumber(value, pos, t)) {
    return false;
  }
  while (pos < value.size() && value[pos] == ' ') ++pos;
  if (pos != value.size() || b < a) return false;
  // Positions count from 0, so "bytes 0-99/100" is valid and "bytes 0-100/100" is not.
  if (t >= 0 && b >= t) return false;
  first = a;
  last = b;
  total = t;
  return true;
}

}  // namespace Quovan
