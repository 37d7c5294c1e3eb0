// Small pieces shared by the file transfers of the connection object: path
// splitting, bounded stream copies, seeks beyond 2 GiB, the upload date text,
// the multipart framing of an upload request, the acceptance test of an
// upload reply and the Content-Range reader of a ranged download.
//
// Everything here is stateless and throws nothing of its own except where a
// function says so; the transfer calls decide what a false result means.
#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Poco {
class FileInputStream;
class FileOutputStream;
}  // namespace Poco

namespace Quovan {

// Splits `path` at every '/': the last piece goes to `name`, every other
// piece followed by '/' is appended to `folder`. A backslash is part of a
// name. An empty path leaves both untouched; a path ending in '/' gives an
// empty name.
void splitFolder(const std::string& path, std::string& name, std::string& folder);

// Moves up to `count` bytes from `in` to `out` through a buffer of
// TRANSFER_BUFFER_SIZE bytes and returns how many were moved: fewer than asked
// only when the input ended or a stream failed first.
std::int64_t copyStream64(std::istream& in, std::ostream& out, std::int64_t count);

// Copy buffer of the transfers: large enough that a loopback transfer is not
// bound by system calls, small enough that no transfer holds much in memory.
constexpr std::size_t TRANSFER_BUFFER_SIZE = 256 * 1024;

// The upload date text: the UTC time in the sortable form, percent-encoded
// ("2024-05-06 07:08:09" -> "2024-05-06%2007%3A08%3A09").
std::string UtilGetUTCTimeStrFromUTCTimestamp(Poco::Timestamp::UtcTimeVal utc);

// Moves the write (read) position of a file stream to `offset` from the start
// in relative steps of at most 2^31 - 1 bytes. False (logged on "root") when a
// step fails; a negative offset fails.
bool quovancbfs_largeFileSeekgOut(Poco::FileOutputStream* out, std::int64_t offset);
bool quovancbfs_largeFileSeekg(Poco::FileInputStream* in, std::int64_t offset);

// Multipart framing of one upload request. The boundary is fresh per request
// and has the fixed form: 27 hyphens and 15 digits.
std::string makeMultipartBoundary();
// The file name as it stands in the part header: '"', CR and LF escaped as
// %22, %0D and %0A so that no name can end the header or the quoted value.
std::string escapeMultipartFileName(const std::string& name);
std::string multipartHead(const std::string& boundary, const std::string& escapedName);
std::string multipartTail(const std::string& boundary);

// The server's answer to an upload: accepted when the text holds "Succeeded",
// or "OK" standing as a word of its own (not inside "TOKEN" or "BROKEN"),
// and is not a web page (WebPage.h), whatever words that holds.
bool uploadReplyAccepted(const std::string& body);

// Reads a Content-Range value "bytes first-last/total" (total may be "*").
// False when the value is not of that form or last < first.
bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last, std::int64_t& total);

// Largest reply body read whole into memory: the small replies (sign-in,
// status, file information, remote management, locks, commands).
constexpr std::size_t MAX_WHOLE_REPLY_BYTES = 1024 * 1024;

}  // namespace Quovan
