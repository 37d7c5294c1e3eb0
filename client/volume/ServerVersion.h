// A version of a server file as the client knows it: size in bytes and
// modification time in seconds since 1970 (-1: not known), as the server
// reports them (the time bounded to what a file can carry: fileSeconds),
// and, when the client had the bytes in hand (downloaded, sent, read back),
// their SHA-256 digest (hex; empty: not known), with the time in seconds at
// which the client learned that version (-1: not known).
// A plain value.
//
// Equality is size and second only: what the server's file information
// tells. It never proves that two are the same bytes: another save of the
// same size in the same second has them too. `sameSecondOpen` tells when
// that can be: the version was learned before its second had passed, so a
// save later in that second (of the same size) cannot be told from it
// without comparing bytes. "Learned" is read before the request whose answer
// proved the version, and the second counts as open for CLOCK_SKEW_SECONDS
// past its end: another computer's clock, a little behind this one's, dates
// a save in that second after this one's clock has left it.
#pragma once

#include <cstdint>
#include <string>

namespace PxVolume {

// How far the clocks of two computers saving to one server may differ.
constexpr int64_t CLOCK_SKEW_SECONDS = 5;

// The latest time a file here can carry: the last second of the year 9999
// (what programs print and the kernel and archivers carry).
constexpr int64_t LATEST_FILE_SECONDS = 253402300799;

// A time the server gives (or that was kept from it), as a version holds it:
// a later one than a file can carry is the latest, so that nothing computed
// from it overflows; a negative one is not known (-1).
constexpr int64_t fileSeconds(int64_t seconds) {
  return seconds < 0 ? -1 : seconds > LATEST_FILE_SECONDS ? LATEST_FILE_SECONDS : seconds;
}

struct ServerVersion {
  int64_t size = -1;
  int64_t mtime = -1;
  std::string digest{};
  int64_t noted = -1;
  bool known() const { return size >= 0 && mtime >= 0; }
  bool operator==(const ServerVersion& o) const { return size == o.size && mtime == o.mtime; }
  bool operator!=(const ServerVersion& o) const { return !(*this == o); }
  // Whether a save of the same size in this version's second may have come
  // after the client learned it (or when it learned it is not known), by
  // any clock that differs from this one's by up to CLOCK_SKEW_SECONDS.
  // (`noted` is not negative where it is subtracted from: no overflow.)
  bool sameSecondOpen() const { return noted < 0 || noted - CLOCK_SKEW_SECONDS <= mtime; }
};

}  // namespace PxVolume
