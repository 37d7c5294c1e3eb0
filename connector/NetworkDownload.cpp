// Downloads of the connection object: one file of the server into a local file.
//
// Design
// - The body never lands in the local file directly. It streams into a
//   temporary file beside the target (same folder, so the final rename is
//   atomic) and counts its bytes; only when the count matches what the reply
//   announced (Content-Length, the Content-Range span, and the caller's known
//   size of the whole file) does it reach the target:
//     * a whole file (200) replaces the target by a rename;
//     * a part (206) is copied into the target at the offset that its
//       Content-Range names, the rest of the target kept.
//   A dropped or short body therefore leaves the target as it was, and the
//   call fails. A caller that asks for it gets the digest of a whole file's
//   bytes as they were written, taken beside the stream on a thread of its
//   own (StreamDigest.h), so that it needs no second pass over the file.
// - A digest of a server file (digestRemoteFile) is the same request whose
//   body goes through a SHA-256 engine as it streams: nothing is written
//   here, under the same bounds (the known size, else the download cap) and
//   within the same call limit as a download.
// - A ranged request that the server answers with 200 carries the whole file
//   and is stored from byte 0.
// - One redirect (302) is followed. A relative Location is resolved against
//   the request address; the session cookies go along only to the same origin
//   (scheme, host and port); a redirect from https to http is refused.
// - Nothing holds the file in memory: the body streams through one buffer of
//   TRANSFER_BUFFER_SIZE bytes, read straight from the connection when its
//   length is announced.
// - No exception leaves a call: everything runs inside guardedCall.
//
// Threads: a download takes no lock; it reads the session state through the
// connector's guarded getters.
#include "connector/Network.h"

#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/Sha256.h"
#include "connector/StreamDigest.h"
#include "connector/TransferUtil.h"
#include "connector/UiText.h"
#include "platform/ThreadSafety.h"

#include <Poco/Buffer.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/Random.h>
#include <Poco/Stopwatch.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <vector>

namespace Quovan {

namespace {

Poco::Logger& rootLog() { return Poco::Logger::get("root"); }

// The file a download fetched, for the log: the server takes the file's
// path, or its folder's path and its name apart.
std::string shownPath(const std::string& serverPath, const std::string& fileName) {
  const std::size_t slash = serverPath.rfind('/');
  const std::string last = slash == std::string::npos ? serverPath : serverPath.substr(slash + 1);
  if (fileName.empty() || last == fileName) return serverPath;
  return (serverPath == "/" ? std::string() : serverPath) + "/" + fileName;
}

std::string rangeValue(std::int64_t start, std::int64_t end) {
  std::string value = "bytes=";
  if (start != -1) value += std::to_string(start);
  value += "-";
  if (end != -1) value += std::to_string(end);
  return value;
}

void addRange(Poco::Net::HTTPRequest& request, std::int64_t start, std::int64_t end) {
  if (start != -1 || end != -1) request.set("Range", rangeValue(start, end));
}

// Reads and drops a rejected reply's body so that the connection ends cleanly;
// bounded so that a hostile reply cannot keep the call busy for long.
void discardBody(std::istream& in) {
  char buffer[8192];
  std::size_t seen = 0;
  while (in && seen < MAX_WHOLE_REPLY_BYTES) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() <= 0) break;
    seen += static_cast<std::size_t>(in.gcount());
  }
}

std::string originOf(const Poco::URI& uri) {
  return Poco::toLower(uri.getScheme()) + "://" + Poco::toLower(uri.getHost()) + ":" + std::to_string(uri.getPort());
}

// A temporary file beside `target` that no other call uses. Its name is
// short and fixed in length ("~pxpart-" and eight hex digits), whatever the
// target's: a target whose name is as long as the file system allows still
// has room for its temporary, which a name built on the target's would not.
std::string makeTempBeside(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Never destroyed: a FUSE thread may still fetch a file while the process
  // exits and runs the destructors of statics made after its exit handlers.
  static Platform::Mutex* const rndMutex = new Platform::Mutex;
  static Poco::Random* const rnd PX_PT_GUARDED_BY(*rndMutex) = new Poco::Random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned value;
    {
      Platform::MutexLock lock(*rndMutex);
      if (attempt == 0) rnd->seed();
      value = rnd->next();
    }
    std::ostringstream name;
    name << folder << "~pxpart-" << std::hex << std::setw(8) << std::setfill('0') << value;
    Poco::File candidate(name.str());
    if (candidate.createFile()) return name.str();
  }
  throw Poco::CreateFileException("no free temporary name beside", target);
}

// Removes the temporary file on every path that does not hand it over.
struct TempFileGuard {
  std::string path;
  ~TempFileGuard() {
    if (path.empty()) return;
    try {
      Poco::File(path).remove();
    } catch (...) {
    }
  }
};

// Streams a reply body into `put` and returns its byte count; `put` says
// false when the bytes could not be taken (a full disk, an I/O error), which
// ends the stream. A body of announced length is read straight from the
// connection in large blocks (the library's body stream reads 4 KiB at a
// time, which costs a third of the loopback throughput); never more than
// `length` bytes are taken. Other bodies (chunked, or ending with the
// connection) go through the library's stream, which decodes them. With
// `digest`, the bytes are read into its blocks and each block is handed to
// it once `put` took it: the digest is of exactly the bytes taken.
std::int64_t streamBody(Poco::Net::HTTPClientSession& session, std::istream& in, std::int64_t length,
                        std::int64_t limit, const std::function<bool(const char*, std::streamsize)>& put,
                        StreamDigest* digest = nullptr) {
  std::vector<char> own(digest != nullptr ? 0 : TRANSFER_BUFFER_SIZE);
  const std::size_t size = digest != nullptr ? StreamDigest::blockSize() : own.size();
  char* buffer = nullptr;
  const auto next = [&]() { buffer = digest != nullptr ? digest->block() : own.data(); };
  std::int64_t total = 0;
  bool taking = true;
  const auto take = [&](std::streamsize n) {
    taking = put(buffer, n);
    total += n;
    if (taking && digest != nullptr) digest->hand(buffer, static_cast<std::size_t>(n));
  };
  Watched* watched = watchedOf(session);
  if (length >= 0 && watched) {
    // Buffered bytes first, then large reads straight from the connection,
    // all within the call's deadline; a connection that ends early throws.
    while (taking && total < length) {
      const int want = static_cast<int>(std::min<std::int64_t>(length - total, static_cast<std::int64_t>(size)));
      next();
      int got = 0;
      try {
        got = watched->readBody(buffer, want);
      } catch (const Poco::TimeoutException&) {
        throw;
      } catch (const Poco::Net::MessageException&) {
        got = 0;  // the connection ended early: the count tells
      }
      if (got <= 0) break;
      take(got);
    }
  } else {
    while (taking && in) {
      next();
      in.read(buffer, static_cast<std::streamsize>(size));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      take(got);
      if (limit >= 0 && total > limit) break;  // the caller reports the overrun
    }
    if (in.bad()) throw Poco::IOException("reply body could not be read");
  }
  return total;
}

// Streams a reply body into `path` (truncated) and returns its byte count;
// `writeOk` is false when the local write failed (a full disk, an I/O error).
// With `digest`, the bytes written go to it too (see streamBody).
std::int64_t streamToFile(Poco::Net::HTTPClientSession& session, std::istream& in, std::int64_t length,
                          std::int64_t limit, const std::string& path, bool& writeOk,
                          StreamDigest* digest = nullptr) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  writeOk = static_cast<bool>(out);
  if (!writeOk) return 0;
  const std::int64_t total = streamBody(
      session, in, length, limit,
      [&](const char* data, std::streamsize n) {
        out.write(data, n);
        if (!out) writeOk = false;
        return writeOk;
      },
      digest);
  out.close();
  if (out.fail()) writeOk = false;
  return total;
}

// Copies the whole file `from` into `to` at `offset`, keeping the other bytes
// of `to` (created when missing).
bool spliceAt(const std::string& from, const std::string& to, std::int64_t offset, std::string& error) {
  Poco::FileOutputStream out(to, std::ios::out | std::ios::binary);
  if (!quovancbfs_largeFileSeekgOut(&out, offset) || !out.good()) {
    rootLog().error("saveResponseToFile: Unable to create file for writing:  " + to);
    error = std::string("Failed: ") + PX_TR("Unable to create local file for writing");
    return false;
  }
  std::ifstream in(from, std::ios::binary);
  const std::int64_t size = static_cast<std::int64_t>(Poco::File(from).getSize());
  const std::int64_t copied = copyStream64(in, out, size);
  out.close();
  if (copied != size || !out.good()) {
    error = std::string("Failed: ") + PX_TR("Unable to write local file");
    return false;
  }
  return true;
}

}  // namespace

std::string QuovanConnector::getPrintableSpeedValue(std::uint64_t bytes, std::uint64_t micros) {
  if (micros == 0) micros = 1;
  const float seconds = static_cast<float>(micros) / 1000000.0f;
  std::ostringstream text;
  if (bytes >= 1073741824ULL)
    text << static_cast<float>(bytes) / 1073741824.0f / seconds << " GB/s";
  else if (bytes >= 1048576ULL)
    text << static_cast<float>(bytes) / 1048576.0f / seconds << " MB/s";
  else if (bytes >= 1024ULL)
    text << static_cast<float>(bytes) / 1024.0f / seconds << " KB/s";
  else
    text << static_cast<float>(bytes) / seconds << " Bytes/s";
  return text.str();
}

// One reply of a download: decides by its status and stores its body.
// Returns true only when the body reached the local file whole. With
// `storedDigest`, a body that replaced the local file as the whole file
// leaves there the digest (hex) of the bytes written (taken as they stream);
// otherwise it is left empty.
static bool storeDownloadReply(const std::string& op, Poco::Net::HTTPClientSession& session,
                               Poco::Net::HTTPResponse& response, std::istream& body,
                               const std::string& localFile, std::int64_t rangeStart, std::int64_t rangeEnd,
                               std::int64_t expectedSize, std::int64_t downloadCap, std::string& error,
                               Poco::DigestEngine* digestOnly = nullptr, std::string* storedDigest = nullptr) {
  if (storedDigest != nullptr) storedDigest->clear();
  const int status = response.getStatus();
  if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED) {
    rootLog().error(op + " : Invalid Credentials");
    discardBody(body);
    error = std::string("Failed: ") + PX_TR("Got Server Unauthorized Error. No Authentication to Download File");
    return false;
  }
  if (status != Poco::Net::HTTPResponse::HTTP_OK && status != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) {
    rootLog().error(op + " : Bad HTTP Status: " + std::to_string(status));
    discardBody(body);
    error = std::string("Failed: ") + PX_TR("Bad HTTP Status for Download File");
    return false;
  }

  // What the body must hold, and where it goes.
  std::int64_t expected = response.hasContentLength() ? response.getContentLength64() : -1;
  std::int64_t offset = -1;  // -1: the whole file, replacing the target
  bool wholeFile = status == Poco::Net::HTTPResponse::HTTP_OK;
  if (status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) {
    std::int64_t first = 0, last = 0, total = -1;
    if (!response.has("Content-Range") || !parseContentRange(response.get("Content-Range"), first, last, total)) {
      rootLog().error(op + " : Bad Content-Range in partial reply");
      discardBody(body);
      error = std::string("Failed: ") + PX_TR("Bad Content-Range for Download File");
      return false;
    }
    const std::int64_t span = last - first + 1;
    if (expected >= 0 && expected != span) {
      rootLog().error(op + " : Content-Length does not match Content-Range");
      discardBody(body);
      error = std::string("Failed: ") + PX_TR("Bad Content-Range for Download File");
      return false;
    }
    expected = span;
    wholeFile = first == 0 && total >= 0 && last == total - 1;
    if (expectedSize >= 0 && total >= 0 && total != expectedSize) {
      // The file changed on the server since its size was learned (someone
      // else's save): the caller's to judge, no error here.
      rootLog().information(op + " : Server file size " + std::to_string(total) + " differs from the expected " +
                      std::to_string(expectedSize));
      discardBody(body);
      error = std::string("Failed: ") + PX_TR("File size changed on the server");
      return false;
    }
    if (rangeStart == -1 && rangeEnd == -1) {
      // A part nobody asked for is the file only when it spans all of it.
      if (first != 0 || total < 0 || last != total - 1) {
        rootLog().error(op + " : Bad HTTP Status: " + std::to_string(status));
        discardBody(body);
        error = std::string("Failed: ") + PX_TR("Bad HTTP Status for Download File");
        return false;
      }
      offset = -1;
    } else {
      // A suffix range ("the last n bytes") goes into a fresh file from byte
      // 0; every other part at the position the server says it starts at.
      offset = rangeStart == -1 ? -1 : first;
    }
  } else if (expectedSize >= 0) {
    if (expected >= 0 && expected != expectedSize) {
      // As above: the file changed on the server.
      rootLog().information(op + " : Server file size " + std::to_string(expected) + " differs from the expected " +
                      std::to_string(expectedSize));
      discardBody(body);
      error = std::string("Failed: ") + PX_TR("File size changed on the server");
      return false;
    }
    expected = expectedSize;
  }

  // Nothing the server sends may fill the disk: a body without announced
  // length stops once past the expected size, else past the cap.
  const bool plainLength = response.hasContentLength() && !response.getChunkedTransferEncoding();
  if (downloadCap > 0 && plainLength && response.getContentLength64() > downloadCap) {
    rootLog().error(op + " : Reply of " + std::to_string(response.getContentLength64()) +
                    " bytes exceeds the cache limit of " + std::to_string(downloadCap) + " bytes");
    error = std::string("Failed: ") + PX_TR("Download larger than the cache limit");
    return false;
  }
  const std::int64_t limit = expected >= 0 ? expected : (downloadCap > 0 ? downloadCap : -1);
  if (digestOnly != nullptr) {
    // Only the digest of the whole file: nothing is written here, so no
    // room is needed and nothing local can fail.
    if (!wholeFile) {
      rootLog().error(op + " : The reply is not the whole file");
      discardBody(body);
      error = std::string("Failed: ") + PX_TR("Bad Content-Range for Download File");
      return false;
    }
    const std::int64_t received = streamBody(session, body, plainLength ? response.getContentLength64() : -1, limit,
                                             [&](const char* data, std::streamsize n) {
                                               digestOnly->update(data, static_cast<unsigned>(n));
                                               return true;
                                             });
    if ((expected < 0 && limit >= 0 && received > limit) || (expected >= 0 && received != expected)) {
      rootLog().error(op + " : Reply body of " + std::to_string(received) + " bytes, not the expected " +
                      std::to_string(expected >= 0 ? expected : limit));
      error = expected >= 0 ? "Failed: " + fillText(PX_TR("Incomplete download (%s of %s bytes)"),
                                                    {std::to_string(received), std::to_string(expected)})
                            : "Failed: " + fillText(PX_TR("Download larger than expected (%s bytes)"),
                                                    {std::to_string(limit)});
      return false;
    }
    return true;
  }
  TempFileGuard temp{makeTempBeside(localFile)};
  bool writeOk = true;
  // The digest of a whole file is taken from the bytes as they are written
  // (a part spliced into the target tells nothing of the whole).
  std::unique_ptr<StreamDigest> digest;
  if (storedDigest != nullptr && wholeFile && offset == -1) digest.reset(new StreamDigest);
  const std::int64_t received = streamToFile(session, body, plainLength ? response.getContentLength64() : -1, limit,
                                             temp.path, writeOk, digest.get());
  if (!writeOk) {
    rootLog().error("saveResponseToFile: Unable to write file:  " + temp.path);
    error = std::string("Failed: ") + PX_TR("Unable to write local file");
    return false;
  }
  if (expected < 0 && limit >= 0 && received > limit) {
    rootLog().error(op + " : Reply body exceeds the cache limit of " + std::to_string(limit) + " bytes");
    error = std::string("Failed: ") + PX_TR("Download larger than the cache limit");
    return false;
  }
  if (expected >= 0 && received > expected) {
    rootLog().error(op + " : Reply body larger than the expected " + std::to_string(expected) + " bytes");
    error = "Failed: " + fillText(PX_TR("Download larger than expected (%s bytes)"), {std::to_string(expected)});
    return false;
  }
  if (expected >= 0 && received != expected) {
    rootLog().error(op + " : Incomplete body: received " + std::to_string(received) + " of " +
                    std::to_string(expected) + " bytes");
    error = "Failed: " + fillText(PX_TR("Incomplete download (%s of %s bytes)"),
                                  {std::to_string(received), std::to_string(expected)});
    return false;
  }
  if (offset == -1) {
    const std::string written = digest ? digest->finish() : std::string();
    Poco::File(temp.path).renameTo(localFile);
    temp.path.clear();
    if (storedDigest != nullptr) *storedDigest = written;
    return true;
  }
  return spliceAt(temp.path, localFile, offset, error);
}

bool QuovanConnector::downloadFile(const std::string& serverPath, const std::string& fileName,
                                   const std::string& localFile, std::string& error, const std::string& app,
                                   std::int64_t rangeStart, std::int64_t rangeEnd, std::int64_t expectedSize,
                                   std::string* digest) {
  return fetchFile("downloadFile", serverPath, fileName, localFile, nullptr, error, app, rangeStart, rangeEnd,
                   expectedSize, digest);
}

bool QuovanConnector::digestRemoteFile(const std::string& serverPath, std::int64_t expectedSize, std::string& digest,
                                       std::string& error) {
  digest.clear();
  Sha256 engine;
  const size_t slash = serverPath.rfind('/');
  const std::string name = slash == std::string::npos ? serverPath : serverPath.substr(slash + 1);
  // The whole file, asked for as a range from its first byte: a read to
  // compare bytes, told from a fetch of content by the server's log.
  if (!fetchFile("digestRemoteFile", serverPath, name, std::string(), &engine, error, std::string(), 0, -1,
                 expectedSize))
    return false;
  digest = Poco::DigestEngine::digestToHex(engine.digest());
  return true;
}

bool QuovanConnector::fetchFile(const std::string& op, const std::string& serverPath, const std::string& fileName,
                                const std::string& localFile, Poco::DigestEngine* digestOnly, std::string& error,
                                const std::string& app, std::int64_t rangeStart, std::int64_t rangeEnd,
                                std::int64_t expectedSize, std::string* storedDigest) {
  if (storedDigest != nullptr) storedDigest->clear();
  Poco::Stopwatch watch;
  watch.start();
  const bool ok = guardedCall(
      op,
      [&]() -> bool {
        if (!isAuthenticated()) {
          rootLog().error(op + " : Not authenticated. Cannot get download file");
          error = std::string("Failed: ") + PX_TR("No Authentication to Download File");
          return false;
        }
        std::string target = QUOVAN_DOWNLOADFILE_COMMAND;
        target += "?filepath=" + encodeValue(serverPath);
        target += "&filename=" + encodeValue(fileName);
        if (!app.empty()) target += "&app=" + encodeValue(app);
        target += "&redirect=1";
        rootLog().trace(op + " : Downloading file [" + fileName + "] in path [" + serverPath + "] to [" + localFile +
                        "]" + " HTTP Command: " + target);

        const int timeout = getTimeouts().download;
        Poco::URI requestUri(getServerURI());
        requestUri.setPathEtc(target);

        auto session = openKeptSession(timeout);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        createGetMessage(request, target);
        addRange(request, rangeStart, rangeEnd);
        Poco::Net::HTTPResponse response;
        std::istream& body = sendGet(*session, request, response);

        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND || !response.has("Location")) {
          const bool stored = storeDownloadReply(op, *session, response, body, localFile, rangeStart, rangeEnd,
                                                 expectedSize, getDownloadCap(), error, digestOnly, storedDigest);
          if (stored) {
            noteAnsweredWhole(CallKind::Download);
            keepSession(std::move(session), true);  // the whole body arrived
          }
          return stored;
        }

        // The one redirect hop.
        const std::string location = response.get("Location");
        rootLog().debug(op + " : Download redirect to " + location);
        Poco::URI next(requestUri);
        next.resolve(location);
        const std::string scheme = Poco::toLower(next.getScheme());
        if ((scheme != "http" && scheme != "https") || next.getHost().empty()) {
          rootLog().error(op + " : Unusable redirect address " + location);
          error = std::string("Failed: ") + PX_TR("Bad redirect for Download File");
          return false;
        }
        if (Poco::toLower(requestUri.getScheme()) == "https" && scheme != "https") {
          rootLog().error(op + " : Refused redirect from https to http: " + location);
          error = std::string("Failed: ") + PX_TR("Refused insecure redirect for Download File");
          return false;
        }
        const bool sameOrigin = originOf(next) == originOf(requestUri);
        session.reset();  // the first reply's body is not read

        session = openSessionTo(next.getScheme() + "://" + next.getAuthority(), timeout);
        const std::string nextTarget = next.getPathEtc().empty() ? "/" : next.getPathEtc();
        Poco::Net::HTTPRequest hop(Poco::Net::HTTPRequest::HTTP_GET, nextTarget, Poco::Net::HTTPMessage::HTTP_1_1);
        createGetMessage(hop, nextTarget);
        if (!sameOrigin) hop.erase(Poco::Net::HTTPRequest::COOKIE);
        addRange(hop, rangeStart, rangeEnd);
        Poco::Net::HTTPResponse hopResponse;
        std::istream& hopBody = sendGet(*session, hop, hopResponse);
        const bool stored = storeDownloadReply(op, *session, hopResponse, hopBody, localFile, rangeStart, rangeEnd,
                                               expectedSize, getDownloadCap(), error, digestOnly, storedDigest);
        if (stored) noteAnsweredWhole(CallKind::Download);
        return stored;
      },
      [&](const Failure& failure) { error = "Failed:" + failure.displayText; });
  watch.stop();
  if (ok) {
    try {
      const std::uint64_t micros = watch.elapsed() > 0 ? static_cast<std::uint64_t>(watch.elapsed()) : 1;
      const std::uint64_t size =
          digestOnly != nullptr ? static_cast<std::uint64_t>(std::max<std::int64_t>(expectedSize, 0))
                                : Poco::File(localFile).getSize();
      std::ostringstream line;
      line << op << " : " << shownPath(serverPath, fileName) << " Download time = " << static_cast<float>(micros) / 1000000.0f
           << " seconds, Speed=" << getPrintableSpeedValue(size, micros);
      rootLog().information(line.str());
    } catch (...) {
    }
  }
  return ok;
}

void QuovanConnector::probeDownload(const std::string& target) const {
  std::unique_ptr<Poco::Net::HTTPClientSession> session = openSessionTo(getServerURI(), PROBE_SECONDS);
  Watched* watched = watchedOf(*session);
  if (watched) {
    watched->setStatusObserver(nullptr);
    watched->setReachObserver(nullptr);
    watched->setSilenceObserver(nullptr);
    watched->setWholeObserver(nullptr);
    watched->clock().setFirm(true);
  }
  Poco::Net::HTTPRequest probe(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
  createGetMessage(probe, target);
  addRange(probe, 0, 0);
  session->sendRequest(probe);
  Poco::Net::HTTPResponse response;
  std::istream& body = session->receiveResponse(response);
  // Its first byte (or a redirect, or a refusal) read whole within the
  // probe's firm limit; of a server that ignores the range and sends the
  // file whole, a good part of it. A head alone, or a trickle, is no answer.
  char sink[4096];
  bool enough = false;
  while (body) {
    body.read(sink, sizeof sink);
    if (body.gcount() <= 0) break;
    if (watched && watched->receivedSinceRequest() >= PROBE_ENOUGH_BYTES) {
      enough = true;
      break;
    }
  }
  if (body.bad()) throw Poco::IOException("the download probe's reply could not be read");
  if (watched) {
    watched->clock().throwIfExpired();
    if (!enough && !watched->replyWhole(false))
      throw Poco::IOException("the download probe's reply did not come whole");
  }
}

bool QuovanConnector::downloadToFile(const std::string& target, const std::string& localFile, std::string& error) {
  static const std::string op = "downloadToFile";
  return guardedCall(
      op,
      [&]() -> bool {
        if (!isAuthenticated()) {
          rootLog().error(op + " : Not authenticated. Cannot get download file");
          error = std::string("Failed: ") + PX_TR("No Authentication to Download File");
          return false;
        }
        auto session = openKeptSession(getTimeouts().download);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        createGetMessage(request, target);
        Poco::Net::HTTPResponse response;
        std::istream& body = sendGet(*session, request, response);
        const bool stored =
            storeDownloadReply(op, *session, response, body, localFile, -1, -1, -1, getDownloadCap(), error);
        if (stored) keepSession(std::move(session), true);  // the whole body arrived
        return stored;
      },
      [&](const Failure& failure) { error = "Failed:" + failure.displayText; });
}

}  // namespace Quovan
