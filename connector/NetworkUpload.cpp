// Uploads of the connection object: a local file into a server folder, in
// chunks (one multipart POST per chunk, with progress in the upload table and
// a cancellation event) or whole (one multipart POST).
//
// Design
// - A request announces its exact Content-Length and then carries exactly
//   that many bytes: the multipart head, the file's bytes, the tail. When the
//   file delivers fewer bytes than planned (it shrank), or more remain after
//   the last planned byte (it grew), or its size changed between chunks, the
//   request is abandoned before its tail (the connection is dropped, so the
//   server never sees a complete part) and the upload fails.
// - A chunked upload may be sent without overwrite ("&overwrite=0"): the
//   server then refuses it when the name exists, so a new name is claimed
//   without replacing anything. The size sent is handed to the caller before
//   the first byte goes out (UploadOptions::beforeSend).
// - The boundary is fresh per request; the file name in the part header is
//   escaped so that it cannot end the quoted value or the header line.
// - A chunk counts as accepted only with a 2xx status and a reply holding
//   "Succeeded" or the word "OK" that is not a web page (a portal's or a
//   proxy's page is no answer of the server's, whatever words it holds:
//   neither an acceptance nor a refusal); the reply is read whole up to a cap. A
//   2xx reply without them is a refusal heard only when its body arrived
//   whole (as long as announced); one cut short, chunked or ended by the
//   connection's close may be the acceptance cut: a lost answer, which
//   the caller asks about.
// - An empty file sent through the chunked call goes as one empty whole-file
//   request, so the server gets the (empty) file.
// - File data streams from disk to the connection through one buffer; a
//   chunk is never gathered in memory.
// - The bytes, size and time come from one open descriptor: one the caller
//   opened (and checked) and hands over, read at explicit offsets so that its
//   own offset is left alone, or one opened here on the path. The path is
//   never opened again during the upload.
// - No exception leaves a call: everything runs inside guardedCall.
//
// Threads and locks: m_uploadMutex guards m_uploadList and m_uploadUsers; it
// is held only for one table update, never while data moves, and no other
// lock is taken while it is held. The in-progress flag counts running uploads
// atomically.
#include "connector/Network.h"
#include "connector/Sha256.h"
#include "connector/UiText.h"
#include "platform/ThreadSafety.h"

#include "connector/CallClock.h"
#include "connector/Constants.h"
#include "connector/TransferUtil.h"
#include "connector/WebPage.h"

#include <Poco/DigestEngine.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Stopwatch.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sstream>

namespace Quovan {

std::atomic<int> QuovanConnector::m_UploadInProgress{0};

namespace {

Poco::Logger& rootLog() { return Poco::Logger::get("root"); }

// Marks an upload as running for the life of one upload call.
class ScopedULProg {
 public:
  ScopedULProg() { ++QuovanConnector::m_UploadInProgress; }
  ~ScopedULProg() { --QuovanConnector::m_UploadInProgress; }
  ScopedULProg(const ScopedULProg&) = delete;
  ScopedULProg& operator=(const ScopedULProg&) = delete;
};

// The date field: what the caller gave, decoded first so that an already
// encoded text is not encoded twice.
std::string encodeDate(const std::string& date) {
  std::string plain;
  Poco::URI::decode(date, plain);
  return QuovanConnector::encodeValue(plain);
}

// Writes straight to the connection once the request head is out, in the
// caller's block size (the library's body stream sends 4 KiB at a time). The
// request's Content-Length is set exactly, so the library has nothing to add.
// A call past its deadline stops sending.
class SocketWriter : public std::streambuf {
 public:
  SocketWriter(Poco::Net::StreamSocket& socket, Watched* watched) : m_socket(socket), m_watched(watched) {}
  const std::string& failure() const { return m_failure; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    std::streamsize done = 0;
    try {
      while (done < n) {
        if (m_watched) m_watched->clock().throwIfExpired();
        // No SIGPIPE when the server has gone away: the error is reported instead.
        const int sent = m_socket.sendBytes(data + done, static_cast<int>(std::min<std::streamsize>(n - done, 1 << 30)),
                                            MSG_NOSIGNAL);
        if (sent <= 0) break;  // the socket credits the clock with what it sent
        done += sent;
      }
    } catch (const Poco::Exception& e) {
      m_failure = e.displayText();
      if (m_watched && m_watched->clock().expired()) m_timedOut = true;
    }
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  Poco::Net::StreamSocket& m_socket;
  Watched* m_watched;
  std::string m_failure;

 public:
  bool m_timedOut = false;
};

// The file an upload reads: the caller's descriptor (kept open by the
// caller), or the file at `path`, opened here and closed at the end.
struct UploadFile {
  UploadFile(const std::string& path, int descriptor) : fd(descriptor), owned(descriptor < 0) {
    if (owned) {
      do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
    }
  }
  ~UploadFile() {
    if (owned && fd >= 0) ::close(fd);
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // The file's size and time now; false when they cannot be read.
  bool stat(std::int64_t& size, Poco::Timestamp& modified) const {
    struct ::stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    size = static_cast<std::int64_t>(st.st_size);
    modified = Poco::Timestamp::fromEpochTime(st.st_mtime);
    return true;
  }
  std::int64_t size() const {
    std::int64_t bytes = -1;
    Poco::Timestamp modified;
    return stat(bytes, modified) ? bytes : -1;
  }
  int fd;
  bool owned;
};

// An input stream buffer over a descriptor, read at its own offsets (pread):
// the stream can go back for a resend, and the descriptor's offset is not used.
// It keeps a digest of the bytes read, each offset's the first time it is read
// (a resend reads them again), which is what an upload sends.
class DescriptorReader : public std::streambuf {
 public:
  explicit DescriptorReader(int fd) : m_fd(fd) {}
  // The digest (hex) of the file's first `size` bytes as read, when exactly
  // those were read; empty otherwise.
  std::string digestOf(std::int64_t size) {
    return m_hashed == static_cast<off_t>(size) ? Poco::DigestEngine::digestToHex(m_digest.digest()) : std::string();
  }

 protected:
  std::streamsize xsgetn(char* data, std::streamsize n) override {
    std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
    if (done > 0) {
      std::memcpy(data, gptr(), static_cast<std::size_t>(done));
      gbump(static_cast<int>(done));
    }
    while (done < n) {
      const ssize_t got = ::pread(m_fd, data + done, static_cast<std::size_t>(n - done), m_next);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      hash(data + done, got, m_next);
      m_next += got;
      done += got;
    }
    return done;
  }
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = ::pread(m_fd, m_buffer, sizeof m_buffer, m_next);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return traits_type::eof();
    hash(m_buffer, got, m_next);
    m_next += got;
    setg(m_buffer, m_buffer, m_buffer + got);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (dir == std::ios_base::cur) return seekpos(pos_type(m_next - (egptr() - gptr()) + off), which);
    if (dir == std::ios_base::beg) return seekpos(pos_type(off), which);
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in) || off_type(pos) < 0) return pos_type(off_type(-1));
    m_next = static_cast<off_t>(off_type(pos));
    setg(m_buffer, m_buffer, m_buffer);
    return pos;
  }

 private:
  // The bytes `data` read at `at`: those past what was hashed go into the digest.
  void hash(const char* data, ssize_t got, off_t at) {
    if (at > m_hashed || at + got <= m_hashed) return;
    m_digest.update(data + (m_hashed - at), static_cast<unsigned>(at + got - m_hashed));
    m_hashed = at + got;
  }

  int m_fd;
  off_t m_next = 0;  // the file offset of egptr()
  char m_buffer[4096];
  Sha256 m_digest;
  off_t m_hashed = 0;  // the bytes from the start in the digest
};

struct UploadPlan {
  std::string folder;    // the server folder, as passed
  std::string name;      // the file's name (last local path component)
  std::string app;       // the application name
  std::string date;      // the date field, encoded
  std::int64_t offset = -1;  // -1: a whole-file request without offset/complete
  bool complete = false;
  bool overwrite = true;
  bool* answeredRefusal = nullptr;  // UploadOptions::answeredRefusal
};

std::string uploadTarget(const UploadPlan& plan) {
  std::string target = QUOVAN_UPLOADFILE_COMMAND + QuovanConnector::encodeValue(plan.app);
  target += "&path=" + QuovanConnector::encodeValue(plan.folder);
  target += "&expandzip=0";
  if (plan.offset >= 0) {
    target += "&offset=" + std::to_string(plan.offset);
    target += plan.complete ? "&complete=1" : "&complete=0";
  }
  target += "&date=" + plan.date;
  target += plan.overwrite ? "&overwrite=1" : "&overwrite=0";
  return target;
}

// The head of an upload's error when the server forbade it.
// (Each reason after "Failed: " is an entry of the catalogues, so the
// activity line that names it shows it in the chosen language.)
const char* const FORBIDDEN_TEXT = PX_TR("Forbidden by the server: %s");

// Why the server refused an upload, in words: the message of an XML reply,
// a plain-text reply as it stands, else the HTTP status. Markup never
// reaches the user. A web page with a status that is no refusal (a 200, a
// redirection) is named as such: no reply of the server's came.
std::string refusalText(int status, const std::string& body) {
  const std::string byStatus =
      "Failed: " + fillText(PX_TR("Upload refused with HTTP status %s"), {std::to_string(status)});
  if (status < 400 && isWebPage(status, body)) return "Failed: " + webPageText(status);
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return byStatus;
  if (body[first] != '<') return body;
  std::string message;
  try {
    std::string result;
    QuovanConnector::judgeCommandReply(QuovanConnector::parseRecords(COMMAND_RECORD, body), result, message);
  } catch (const Poco::Exception&) {
    message.clear();
  }
  const size_t start = message.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return byStatus;
  return message.substr(start, message.find_last_not_of(" \t\r\n") - start + 1);
}

// Sends one multipart request carrying `count` bytes of `data` (from its
// current position) and judges the reply. `mustEnd`: the data must end right
// after those bytes (the last request of a file). Returns true when the server
// accepted the request; otherwise `error` says why.
// `lost`: the connection failed while the request went out.
bool sendUploadOnce(QuovanConnector& conn, Poco::Net::HTTPClientSession& session, const std::string& op,
                    const UploadPlan& plan, std::istream& data, std::int64_t count, bool mustEnd,
                    int timeoutSeconds, bool restartClock, std::string& error, bool& lost) {
  const std::string target = uploadTarget(plan);
  const std::string boundary = makeMultipartBoundary();
  const std::string head = multipartHead(boundary, escapeMultipartFileName(plan.name));
  const std::string tail = multipartTail(boundary);

  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target, Poco::Net::HTTPMessage::HTTP_1_1);
  conn.createPostMessage(request, target);
  request.setContentType("multipart/form-data; boundary=" + boundary);
  if (timeoutSeconds > 0) session.setTimeout(Poco::Timespan(timeoutSeconds, 0));
  // Each request of an upload has its own deadline.
  Watched* watched = watchedOf(session);
  if (watched && restartClock) watched->clock().restart(timeoutSeconds);
  // Uploads are judged per folder too (CallJudgement.h).
  if (watched) watched->setSubject(plan.folder);
  request.setContentLength64(static_cast<Poco::Int64>(head.size() + tail.size()) + count);
  request.setChunkedTransferEncoding(false);

  // The library buffers the request head in its body stream: push it out
  // before the body goes to the connection directly.
  session.sendRequest(request).flush();
  SocketWriter writer(session.socket(), watched);
  std::ostream out(&writer);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  const std::int64_t sent = copyStream64(data, out, count);
  if (writer.m_timedOut) watched->clock().throwIfExpired();
  if (!out) {
    lost = true;
    rootLog().error(op + " : Connection lost while sending: " + writer.failure());
    error = "Failed: " + (writer.failure().empty()
                              ? std::string(PX_TR("Connection lost while sending"))
                              : fillText(PX_TR("Connection lost while sending (%s)"), {writer.failure()}));
    return false;
  }
  if (sent != count || (mustEnd && data.peek() != std::char_traits<char>::eof())) {
    // Dropping the connection (the caller releases the session) leaves the
    // server with an incomplete request instead of a padded or cut file.
    // The caller decides whether this fails anything: a write landing
    // during an upload means one more upload.
    rootLog().information(op + " : File changed while it was being uploaded");
    error = std::string("Failed: ") + PX_TR("File changed during upload");
    return false;
  }
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (writer.m_timedOut) watched->clock().throwIfExpired();
  if (!out) {
    lost = true;
    rootLog().error(op + " : Connection lost while sending: " + writer.failure());
    error = "Failed: " + (writer.failure().empty()
                              ? std::string(PX_TR("Connection lost while sending"))
                              : fillText(PX_TR("Connection lost while sending (%s)"), {writer.failure()}));
    return false;
  }

  // Sent whole: the server may carry it out whether or not its answer is
  // read, so an unmount gives the answer a moment (CallClock.h).
  if (watched) watched->clock().setAwaitingUploadAnswer(true);
  rootLog().debug(op + " : Sent whole, awaiting the answer");
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  const int status = response.getStatus();
  if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED)
    rootLog().error(op + " : Invalid Credentials : " + std::to_string(status) + " : ");
  else if (status != Poco::Net::HTTPResponse::HTTP_OK)
    rootLog().error(op + " : Bad HTTP Status : " + std::to_string(status) + " : ");
  const std::string body = QuovanConnector::readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
  rootLog().trace(op + " : Response String : [" + body + "]");
  if (status >= 200 && status < 300 && uploadReplyAccepted(body)) return true;
  if (status < 400 && isWebPage(status, body)) {
    // A web page where the server's answer should be (a sign-in portal, a
    // proxy): no answer of the server's, whatever it says, so neither an
    // acceptance nor the server's refusal. The caller asks the server.
    rootLog().error(op + " : " + webPageText(status));
    error = "Failed: " + webPageText(status);
    return false;
  }
  if (status >= 200 && status < 300) {
    // A success status whose body says neither: a refusal heard only when
    // the body is known whole (as long as its announced length). One cut
    // short, whether its length was announced, chunked or ended by the
    // connection's close, may be the acceptance itself: a lost answer.
    const Poco::Int64 announced = response.getContentLength64();
    const bool whole = !response.getChunkedTransferEncoding() &&
                       announced != Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH &&
                       static_cast<Poco::Int64>(body.size()) == announced;
    if (!whole) {
      rootLog().error(op + " : The answer was cut short or its end cannot be told (" + std::to_string(body.size()) +
                      " bytes)");
      error = std::string("Failed: ") + PX_TR("The server's answer was cut short");
      return false;
    }
  }
  if (plan.answeredRefusal) *plan.answeredRefusal = true;
  error = refusalText(status, body);
  if (status == Poco::Net::HTTPResponse::HTTP_FORBIDDEN) {
    const std::string words = error.compare(0, 8, "Failed: ") == 0 ? error.substr(8) : error;
    error = "Failed: " + fillText(FORBIDDEN_TEXT, {words});
  }
  return false;
}

// Sends one upload request (sendUploadOnce). A request that failed on a
// connection kept idle before any byte of the reply arrived never reached
// the server as a whole (it had closed the connection): it goes once more,
// from the same place in the file, on a new connection.
// A backslash separates folders on other systems: a name holding one could
// land on another file on the server (the part after it), so it is not sent.
bool nameServerCanHold(const std::string& op, const std::string& name, std::string& error) {
  if (name.find('\\') == std::string::npos) return true;
  rootLog().error(op + " : Not uploading [" + name + "]: a backslash in a name is not allowed");
  error = "Failed: " + fillText(PX_TR("A backslash in the name %s is not allowed"), {name});
  return false;
}

bool sendUploadRequest(QuovanConnector& conn, Poco::Net::HTTPClientSession& session, const std::string& op,
                       const UploadPlan& plan, std::istream& data, std::int64_t count, bool mustEnd,
                       int timeoutSeconds, std::string& error) {
  const std::streampos start = data.tellg();
  Watched* watched = watchedOf(session);
  const bool reused = watched && watched->takeReused();
  // Sent again only from a place in the file it can go back to.
  const auto mayResend = [&] { return reused && start != std::streampos(-1) && watched->mayResend(); };
  bool lost = false;
  try {
    const bool sent = sendUploadOnce(conn, session, op, plan, data, count, mustEnd, timeoutSeconds, true, error, lost);
    if (sent || !lost || !mayResend()) return sent;
  } catch (const Poco::TimeoutException&) {
    throw;
  } catch (const Poco::Exception&) {
    if (!mayResend()) throw;
  }
  rootLog().debug(op + " : A kept connection failed; sending the request again on a new one");
  session.reset();
  data.clear();
  data.seekg(start);
  error.clear();
  lost = false;
  return sendUploadOnce(conn, session, op, plan, data, count, mustEnd, timeoutSeconds, false, error, lost);
}

}  // namespace

bool QuovanConnector::saysForbidden(const std::string& uploadError) {
  static const std::string head = "Failed: " + fillText(FORBIDDEN_TEXT, {""});
  return uploadError.compare(0, head.size(), head) == 0;
}

bool QuovanConnector::isUploadInProgress() { return m_UploadInProgress.load() > 0; }

void QuovanConnector::setUploadProgress(const std::string& key, int percent, bool first) {
  Platform::MutexLock lock(m_uploadMutex);
  if (first) ++m_uploadUsers[key];
  m_uploadList[key] = percent;
}

void QuovanConnector::endUploadProgress(const std::string& key) {
  Platform::MutexLock lock(m_uploadMutex);
  auto users = m_uploadUsers.find(key);
  if (users == m_uploadUsers.end()) return;
  if (--users->second > 0) return;  // another upload of the same file still runs
  m_uploadUsers.erase(users);
  m_uploadList.erase(key);
}

bool QuovanConnector::chunkedUploadFile(const std::string& folder, const std::string& localFile, std::string& error,
                                        Poco::Event& cancel, std::string app, std::int64_t chunkSize,
                                        std::string date, std::int64_t* sentSize, const UploadOptions& options) {
  static const std::string op = "chunkedUploadFile";
  ScopedULProg running;
  Poco::Stopwatch watch;
  watch.start();
  std::string key;  // the table entry, once the first chunk made it
  const bool ok = guardedCall(
      op,
      [&]() -> bool {
        UploadPlan plan;
        std::string localFolder;
        splitFolder(localFile, plan.name, localFolder);
        if (!nameServerCanHold(op, plan.name, error)) return false;
        if (!isAuthenticated()) {
          rootLog().error(op + " : Not authenticated. Cannot upload file");
          error = std::string("Failed: ") + PX_TR("No Authentication to Upload File");
          return false;
        }
        if (chunkSize <= 0) {
          error = std::string("Failed: ") + PX_TR("Invalid chunk size");
          return false;
        }
        rootLog().trace(op + " : chunked Upload file [" + localFile + "] to [" + folder + "]");

        UploadFile file(localFile, options.descriptor);
        std::int64_t size = -1;
        Poco::Timestamp modified;
        if (!file.stat(size, modified)) {
          error = std::string("Failed: ") + PX_TR("Opening File for upload");
          return false;
        }
        if (date.empty()) date = UtilGetUTCTimeStrFromUTCTimestamp(modified.utcTime());
        plan.folder = folder;
        plan.app = app;
        plan.date = encodeDate(date);
        plan.overwrite = options.overwrite;
        plan.answeredRefusal = options.answeredRefusal;

        DescriptorReader reader(file.fd);
        std::istream data(&reader);
        // What was sent, once every byte went out (kept whatever the answer).
        struct Digest {
          DescriptorReader& reader;
          std::int64_t size;
          std::string* out;
          ~Digest() {
            if (out) *out = reader.digestOf(size);
          }
        } digest{reader, size, options.sentDigest};
        if (options.sentDigest) options.sentDigest->clear();
        if (cancel.tryWait(0)) {
          rootLog().error(op + " : upload canceled by user request...");
          error = PX_TR("Canceled by user");
          return false;
        }
        // The size read here is the one sent (a change of it fails the
        // upload): the caller learns it before any byte goes out.
        if (options.beforeSend && !options.beforeSend(size)) {
          error = std::string("Failed: ") + PX_TR("The upload could not be recorded");
          return false;
        }
        const int timeout = getTimeouts().uploadChunk;
        auto session = openKeptSession(timeout);

        if (size == 0) {
          // An empty file still has to exist on the server: one request
          // without data and without offset.
          if (!sendUploadRequest(*this, *session, op, plan, data, 0, true, timeout, error)) return false;
          rootLog().debug(op + " : File " + localFile + " with size 0 uploaded successfully ");
          keepSession(std::move(session));
          if (sentSize) *sentSize = 0;
          return true;
        }

        std::int64_t offset = 0;
        std::int64_t remaining = size;
        while (remaining > 0) {
          if (cancel.tryWait(0)) {
            rootLog().error(op + " : upload canceled by user request...");
            error = PX_TR("Canceled by user");
            return false;
          }
          const std::int64_t chunk = std::min(chunkSize, remaining);
          const bool first = key.empty();
          key = folder + "/" + (options.shownName.empty() ? plan.name : options.shownName);
          setUploadProgress(key, static_cast<int>(offset * 100 / size), first);
          plan.offset = offset;
          plan.complete = remaining - chunk == 0;
          rootLog().trace(op + " : Chunk [" + std::to_string(offset) + "] to [" + std::to_string(offset + chunk) +
                          "]" + " Complete: " + (plan.complete ? "1" : "0"));
          if (file.size() != size) {
            rootLog().information(op + " : File changed while it was being uploaded");
            error = std::string("Failed: ") + PX_TR("File changed during upload");
            return false;
          }
          if (!sendUploadRequest(*this, *session, op, plan, data, chunk, plan.complete, timeout, error))
            return false;
          if (plan.complete) {
            rootLog().debug(op + " : File " + localFile + " with size " + std::to_string(size) +
                            " uploaded successfully ");
            watch.stop();
            const std::uint64_t micros = watch.elapsed() > 0 ? static_cast<std::uint64_t>(watch.elapsed()) : 1;
            std::ostringstream line;
            line << op << " Elapsed time = " << static_cast<float>(micros) / 1000000.0f << " secs, Size = " << size
                 << ", Speed=" << getPrintableSpeedValue(static_cast<std::uint64_t>(size), micros);
            rootLog().information(line.str());
          }
          remaining -= chunk;
          offset += chunk;
        }
        keepSession(std::move(session));
        if (sentSize) *sentSize = size;
        return true;
      },
      [&](const Failure& failure) { error = "Failed: " + failure.displayText; });
  if (!key.empty()) endUploadProgress(key);
  return ok;
}

bool QuovanConnector::uploadFile(const std::string& folder, const std::string& localFile, std::string& error,
                                 std::string app, std::int64_t /*unused*/, int descriptor) {
  static const std::string op = "uploadFile";
  ScopedULProg running;
  return guardedCall(
      op,
      [&]() -> bool {
        if (!isAuthenticated()) {
          rootLog().error(op + " : Not authenticated. Cannot upload file");
          error = std::string("Failed: ") + PX_TR("No Authentication to Upload File");
          return false;
        }
        rootLog().trace(op + " : Upload file [" + localFile + "] to [" + folder + "]");
        UploadFile file(localFile, descriptor);
        std::int64_t size = -1;
        Poco::Timestamp modified;
        if (!file.stat(size, modified)) {
          error = std::string("Failed: ") + PX_TR("Opening File for upload");
          return false;
        }
        UploadPlan plan;
        std::string localFolder;
        splitFolder(localFile, plan.name, localFolder);
        if (!nameServerCanHold(op, plan.name, error)) return false;
        plan.folder = folder;
        plan.app = app;
        plan.date = encodeDate(UtilGetUTCTimeStrFromUTCTimestamp(modified.utcTime()));
        DescriptorReader reader(file.fd);
        std::istream data(&reader);
        const int timeout = getTimeouts().upload;
        auto session = openKeptSession(timeout);
        if (!sendUploadRequest(*this, *session, op, plan, data, size, true, timeout, error)) return false;
        rootLog().debug(op + " : File " + localFile + " with size: " + std::to_string(size) +
                        " uploaded successfully ");
        keepSession(std::move(session));
        return true;
      },
      [&](const Failure& failure) { error = "Failed: " + failure.displayText; });
}

}  // namespace Quovan
