// Folder listing and file information: read-only calls on the server's files.
//
// - The listing asks for a gzip body and parses it while it arrives, through
//   an inflater when the reply says "gzip". A reply that is not a 2xx status
//   or not a well-formed document in the server's listing form (root
//   element <entries>, no command record, a name in every entry) is a
//   failure, never an empty folder; on failure the caller's lists keep what
//   they held. Only the server's own "not found" (404 with its command
//   record) says that the folder does not exist.
// - An entry whose name or path the reader could not read (not UTF-8, a
//   character XML does not allow) reaches the caller without both, one line
//   telling how many; the rest of the listing stands.
// - The text form of the listing reads the (inflated) body whole, capped.
// - The file information is one GET answered in the listing's form by
//   exactly one "entry" record.
// None of them touches the last error. No exception leaves a call.
#include "connector/CallClock.h"
#include "connector/Network.h"

#include "connector/Constants.h"
#include <Poco/Exception.h>
#include "connector/TransferUtil.h"
#include "connector/UiText.h"
#include "connector/WebPage.h"
#include "connector/XmlParser.h"
#include "platform/Memory.h"

#include <Poco/InflatingStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Stopwatch.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <vector>

namespace Quovan {

namespace {

Poco::Logger& rootLog() { return Poco::Logger::get("root"); }

bool isSuccessStatus(const Poco::Net::HTTPResponse& response) {
  return response.getStatus() >= 200 && response.getStatus() < 300;
}

// The root element of the server's listing form (and of its file
// information, which has the same form).
const std::string LISTING_ROOT = "entries";

// The reply reader of the listing and the file information, judging the
// reply's shape while it hands each entry on (`onEntry`). Only the server's
// listing form is a listing: its root element <entries>, no command record
// (the server's error form), and a name in every entry. An entry whose name
// or path the reader could not read (not UTF-8, a character XML does not
// allow) goes on without both, so that the caller leaves it out of what it
// shows and still counts it (a folder holding it is not empty); an entry
// that has no name at all is no entry of the server's.
class ListingHandler : public QuovanXmlHandler {
 public:
  ListingHandler() : QuovanXmlHandler(ENTRY_RECORD) {}
  // Hands each entry to `onEntry` as soon as it is complete.
  void setEntrySink(std::function<void(Record&)> onEntry) {
    setRecordSink([this, onEntry = std::move(onEntry)](Record& record) {
      const auto& unreadable = unreadableFields();
      if (unreadable.count(NAME_KEY) != 0 || unreadable.count(PATH_KEY) != 0) {
        record.erase(NAME_KEY);
        record.erase(PATH_KEY);
      } else if (record.count(NAME_KEY) == 0) {
        ++m_unnamed;
      }
      onEntry(record);
    });
  }
  void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override {
    if (!m_sawRoot) {
      m_sawRoot = true;
      m_root = localName;
    }
    if (localName == COMMAND_RECORD) m_sawCommand = true;
    QuovanXmlHandler::startElement(uri, localName, qname, attributes);
  }
  // Empty for a reply in the listing's form; else what the reply is instead.
  std::string otherShape() const {
    if (m_root != LISTING_ROOT) return "its root element is <" + m_root + ">";
    if (m_sawCommand) return "it holds a command record";
    if (m_unnamed != 0) return std::to_string(m_unnamed) + (m_unnamed == 1 ? " entry has" : " entries have") + " no name";
    return std::string();
  }

 private:
  bool m_sawRoot = false;
  std::string m_root;
  bool m_sawCommand = false;
  std::size_t m_unnamed = 0;
};

bool isGzip(const Poco::Net::HTTPResponse& response) {
  return response.has("Content-Encoding") && response.get("Content-Encoding") == "gzip";
}

// A listing that passed on this much hands what it freed back to the system.
constexpr std::size_t GIVE_BACK_BYTES = 16 * 1024 * 1024;

// The longest text a listed entry's field holds (a path is far shorter).
constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;

// What every listing in flight costs together: the (inflated) bytes passed
// on and the records parsed from them.
std::atomic<std::size_t> g_listingBytesInFlight{0};

// What a parsed record costs in memory where it is kept (its texts and the
// maps' nodes around them), as an estimate on the high side of what the
// volume keeps of an entry.
std::size_t recordCost(const Record& record) {
  std::size_t cost = 128;
  for (const auto& field : record) cost += field.first.size() + field.second.size();
  return cost;
}

// Passes at most `cap` bytes of a stream on; past that it ends the stream and
// remembers why, so a reply that would expand without end (a compressed bomb,
// an endless body) costs neither memory nor time beyond the cap. The records
// parsed from it are charged too (charge), at most `cap` of them. Both draw
// on the budget that all listings in flight share (LISTINGS_IN_FLIGHT_CAP):
// several listings at once cannot multiply the cap, whatever they hold.
class CappedBuf : public std::streambuf {
 public:
  CappedBuf(std::istream& in, std::size_t cap) : m_in(in), m_cap(cap), m_buffer(64 * 1024) {}
  ~CappedBuf() override {
    g_listingBytesInFlight.fetch_sub(m_total + m_charged);
    // A long listing's buffers and texts go back to the system with it.
    if (m_total + m_charged >= GIVE_BACK_BYTES) Platform::giveBackFreedMemory();
  }
  bool exceeded() const { return m_exceeded; }
  bool overBudget() const { return m_overBudget; }
  // Charges `bytes` of parsed records; over the cap or the budget, the
  // stream ends at the next read (the parse fails, the listing with it).
  void charge(std::size_t bytes) {
    m_charged += bytes;
    const std::size_t together = g_listingBytesInFlight.fetch_add(bytes) + bytes;
    if (m_charged > m_cap) m_exceeded = true;
    if (together > QuovanConnector::LISTINGS_IN_FLIGHT_CAP) {
      m_exceeded = true;
      m_overBudget = true;
    }
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (m_exceeded || !m_in) return traits_type::eof();
    m_in.read(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
    const std::streamsize got = m_in.gcount();
    if (got <= 0) return traits_type::eof();
    m_total += static_cast<std::size_t>(got);
    const std::size_t together = g_listingBytesInFlight.fetch_add(static_cast<std::size_t>(got)) + got;
    if (m_total > m_cap) {
      m_exceeded = true;
      return traits_type::eof();
    }
    if (together > QuovanConnector::LISTINGS_IN_FLIGHT_CAP) {
      m_exceeded = true;
      m_overBudget = true;
      return traits_type::eof();
    }
    setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& m_in;
  std::size_t m_cap;
  std::vector<char> m_buffer;
  std::size_t m_total = 0;
  std::size_t m_charged = 0;
  bool m_exceeded = false;
  bool m_overBudget = false;
};

// Hands read() the reply body, inflated when the reply says "gzip", and
// capped after inflation, with the cap (to charge parsed records to). A body
// over the cap fails the call.
template <typename Read>
void readReply(const Poco::Net::HTTPResponse& response, std::istream& in, std::size_t cap, Read read) {
  std::unique_ptr<Poco::InflatingInputStream> inflated;
  if (isGzip(response)) inflated.reset(new Poco::InflatingInputStream(in, Poco::InflatingStreamBuf::STREAM_GZIP));
  CappedBuf capped(inflated ? static_cast<std::istream&>(*inflated) : in, cap);
  std::istream body(&capped);
  const auto tooLarge = [&] {
    if (capped.overBudget())
      return Poco::DataException("the listings in flight together hold more than " +
                                 std::to_string(QuovanConnector::LISTINGS_IN_FLIGHT_CAP) + " bytes");
    return Poco::DataException("reply body larger than " + std::to_string(cap) + " bytes");
  };
  try {
    read(body, capped);
  } catch (const Poco::Exception&) {
    if (capped.exceeded()) throw tooLarge();
    throw;
  }
  if (capped.exceeded()) throw tooLarge();
  if (in.bad() || (inflated && inflated->bad()))
    throw Poco::IOException("reply body could not be read (the connection failed or closed before its end)");
}

// The error of a listing answered with a status other than 2xx. Only the
// server's own "not found" (404 with its one command record, read whole)
// says that the folder does not exist ("Bad HTTP Status 404"); a 404 in any
// other form (a proxy's or a portal's page, a plain text) is no answer of
// the server's, and no more than any other status says the folder is gone.
std::string refusedListingError(const Poco::Net::HTTPResponse& response, std::istream& in) {
  const int status = response.getStatus();
  if (status != Poco::Net::HTTPResponse::HTTP_NOT_FOUND)
    return "Failed getFileList: Bad HTTP Status " + std::to_string(status);
  std::string body;
  readReply(response, in, MAX_WHOLE_REPLY_BYTES + 1,
            [&](std::istream& reply, CappedBuf&) { body = QuovanConnector::readReplyBody(reply, MAX_WHOLE_REPLY_BYTES); });
  if (!isWebPage(status, body)) {
    try {
      std::string result, message;
      if (QuovanConnector::judgeCommandReply(QuovanConnector::parseRecords(COMMAND_RECORD, body), result, message) ==
              QuovanConnector::CommandReply::Refused &&
          !QuovanConnector::saysSessionRefused(message))
        return "Failed getFileList: Bad HTTP Status 404";
    } catch (const Poco::Exception&) {
      // Not a document of the server's.
    }
  }
  rootLog().error("getFileList : HTTP status 404 in no form of the server's");
  return "Failed getFileList: HTTP status 404 in no form of the server's";
}

}  // namespace

std::istream& QuovanConnector::sendFileListRequest(Poco::Net::HTTPClientSession& session, const std::string& path,
                                                   int showHidden, bool px, bool fileState,
                                                   Poco::Net::HTTPResponse& response) const {
  std::string body;
  appendField(body, "path", path);
  body += "&showhidden=" + std::to_string(showHidden);
  if (px) body += "&px=1";
  if (fileState) body += "&filestate=1";
  const std::string command = QUOVAN_GETFILELIST_COMMAND;
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, command, Poco::Net::HTTPMessage::HTTP_1_1);
  createPostMessage(request, command);
  rootLog().trace(getServerURI() + command + " " + body);
  request.set("Accept-Encoding", "gzip");
  // Listings are judged per folder too.
  if (Watched* watched = watchedOf(session)) watched->setSubject(path);
  // A listing changes nothing on the server: safe to send again.
  return sendForm(session, request, body, response);
}

bool QuovanConnector::getFileList(const std::string& path, RecordList& entries, RecordList& meta,
                                  std::string& error, int showHidden, bool px, bool fileState) {
  RecordList received, receivedMeta;
  const auto keep = [&](Record& record) { received.push_back(std::make_shared<Record>(std::move(record))); };
  if (!getFileListEach(path, keep, receivedMeta, error, showHidden, px, fileState)) return false;
  entries = std::move(received);
  meta = std::move(receivedMeta);
  return true;
}

bool QuovanConnector::getFileListEach(const std::string& path, const std::function<void(Record&)>& onEntry,
                                      RecordList& meta, std::string& error, int showHidden, bool px,
                                      bool fileState) {
  static const std::string op = "getFileList";
  Poco::Stopwatch watch;
  watch.start();
  bool sent = false;
  const bool ok = guardedCall(
      op,
      [&]() -> bool {
        if (!isAuthenticated()) {
          rootLog().error("Not authenticated. Cannot get File list");
          error = std::string("Failed: ") + PX_TR("No Authentication to get filelist");
          return false;
        }
        sent = true;
        auto session = openKeptSession(getTimeouts().fileList);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendFileListRequest(*session, path, showHidden, px, fileState, response);
        if (!isSuccessStatus(response)) {
          rootLog().error(op + " : Bad HTTP Status: " + std::to_string(response.getStatus()));
          error = refusedListingError(response, in);
          return false;
        }
        ListingHandler handler;
        handler.setTextCap(MAX_FIELD_BYTES);
        std::size_t count = 0, nameless = 0;
        try {
          readReply(response, in, getListingCap(), [&](std::istream& body, CappedBuf& capped) {
            handler.setEntrySink([&](Record& record) {
              ++count;
              if (record.count(NAME_KEY) == 0) ++nameless;
              capped.charge(recordCost(record));
              onEntry(record);
            });
            parseXmlStream(handler, body);
          });
        } catch (const Poco::Exception&) {
          // A listing ended by its clock reads as a cut document: the
          // clock's words say why (out of time, too slow, no progress).
          if (Watched* watched = watchedOf(*session)) watched->clock().throwIfExpired();
          throw;
        }
        if (handler.textCut()) {
          rootLog().error(op + " : An entry's field is longer than " + std::to_string(MAX_FIELD_BYTES) + " bytes");
          error = "Failed getFileList: An entry's field is too long";
          return false;
        }
        if (const std::string shape = handler.otherShape(); !shape.empty()) {
          rootLog().error(op + " : [" + path + "] : The reply is no listing: " + shape);
          error = "Failed getFileList: The reply is no listing";
          return false;
        }
        meta = handler.getMetaData();
        if (nameless != 0)
          rootLog().warning(op + " : [" + path + "] : " + std::to_string(nameless) +
                            (nameless == 1 ? " entry has" : " entries have") +
                            " no readable name (not UTF-8, or a character XML does not allow) and " +
                            (nameless == 1 ? "is" : "are") + " left out");
        noteAnsweredWhole(CallKind::Listing, path);
        rootLog().debug(op + " : [" + path + "] : " + std::to_string(count) + " records received ");
        keepSession(std::move(session));
        return true;
      },
      [&](const Failure& failure) { error = "Failed getFileList: " + failure.displayText; });
  watch.stop();
  if (sent) {
    const std::int64_t micros = watch.elapsed() > 0 ? watch.elapsed() : 1;
    std::ostringstream line;
    line << op << " : [" << path << "] : " << " Elapsed time = " << static_cast<float>(micros) / 1000000.0f
         << " secs";
    rootLog().information(line.str());
  }
  return ok;
}

void QuovanConnector::probeListing(const std::string& folder) const {
  std::unique_ptr<Poco::Net::HTTPClientSession> session = openSessionTo(getServerURI(), PROBE_SECONDS);
  Watched* watched = watchedOf(*session);
  if (watched) {
    watched->setStatusObserver(nullptr);
    watched->setReachObserver(nullptr);
    watched->setSilenceObserver(nullptr);
    watched->setWholeObserver(nullptr);
    watched->clock().setFirm(true);
  }
  Poco::Net::HTTPResponse response;
  std::istream& in = sendFileListRequest(*session, folder, 0, false, false, response);
  if (!isSuccessStatus(response)) {
    // A refusal (the folder removed or forbidden meanwhile) read whole is an
    // answer: the program's own listing then gets the refusal, not silence.
    readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
    if (watched) {
      watched->clock().throwIfExpired();
      if (!watched->replyWhole(false)) throw Poco::IOException("the listing probe's refusal did not come whole");
    }
    return;
  }
  // The whole listing, or a good part of a long one, within the probe's
  // firm limit: a trickle never passes.
  bool enough = false;
  readReply(response, in, getListingCap(), [&](std::istream& body, CappedBuf&) {
    char sink[8192];
    while (body.read(sink, sizeof sink) || body.gcount() > 0) {
      if (watched && watched->receivedSinceRequest() >= PROBE_ENOUGH_BYTES) {
        enough = true;
        return;
      }
    }
  });
  if (watched) {
    watched->clock().throwIfExpired();
    if (!enough && !watched->replyWhole(false)) throw Poco::IOException("the listing probe's reply did not come whole");
  }
}

bool QuovanConnector::getFileListStr(const std::string& path, std::string& reply, std::string& error, int showHidden,
                                     bool px) {
  static const std::string op = "getFileListStr";
  return guardedCall(
      op,
      [&]() -> bool {
        if (!isAuthenticated()) {
          rootLog().error("Not authenticated. Cannot get File list");
          error = std::string("Failed: ") + PX_TR("No Authentication to get filelist");
          return false;
        }
        auto session = openKeptSession(getTimeouts().fileList);
        Poco::Net::HTTPResponse response;
        std::istream& in = sendFileListRequest(*session, path, showHidden, px, false, response);
        if (!isSuccessStatus(response)) {
          error = refusedListingError(response, in);
          return false;
        }
        std::string text;
        readReply(response, in, MAX_WHOLE_REPLY_BYTES + 1,
                  [&](std::istream& body, CappedBuf&) { text = readReplyBody(body, MAX_WHOLE_REPLY_BYTES); });
        reply = std::move(text);
        keepSession(std::move(session));
        return true;
      },
      [&](const Failure& failure) { error = "Failed getFileList: " + failure.displayText; });
}

bool QuovanConnector::getFileInfo(const std::string& path, RecordPtr& record) {
  static const std::string op = "getFileInfo";
  return guardedCall(op, [&]() -> bool {
    if (!isAuthenticated()) {
      rootLog().error("Not authenticated. Cannot get File info");
      return false;
    }
    auto session = openKeptSession(getTimeouts().fileInfo);
    const std::string target = QUOVAN_FILEINFO_COMMAND + "?file=" + encodeValue(path);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    createGetMessage(request, target);
    Poco::Net::HTTPResponse response;
    std::istream& in = sendGet(*session, request, response);
    const std::string body = readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
    keepSession(std::move(session));
    RecordList records;
    ListingHandler handler;
    handler.setEntrySink([&](Record& entry) { records.push_back(std::make_shared<Record>(std::move(entry))); });
    parseXmlText(handler, body);
    if (const std::string shape = handler.otherShape(); !shape.empty()) {
      rootLog().error(op + " : [" + path + "] : The reply is no file information: " + shape);
      return false;
    }
    if (records.size() != 1) {
      // No record with "not found" is the answer for a name the server does
      // not hold (a new name is asked about before it is made): no error.
      if (records.empty() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_NOT_FOUND)
        rootLog().debug(op + " : [" + path + "] : not on the server (HTTP 404), 0 records received");
      else
        rootLog().error(std::to_string(records.size()) + " records received!");
      logRecords(records);
      return false;
    }
    record = records.front();
    return true;
  });
}

}  // namespace Quovan
