#include "connector/XmlParser.h"

#include "connector/XmlMend.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/SAX/DeclHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/XML/XMLException.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <memory>
#include <sstream>

namespace Quovan {

namespace {
const std::string META_ELEMENT = "meta";
}  // namespace

// --- driving a parse ---------------------------------------------------------

namespace {

// The parser's input: hands the document on mended (XmlMend.h) in blocks
// about the size the parser asks for, and ends it once the parser took
// MAX_SILENT_BYTES of the source since it last reported an event.
class SilenceGuardBuf : public std::streambuf {
 public:
  explicit SilenceGuardBuf(std::istream& in) : m_in(in) {}
  void noteEvent() { m_lastEvent = m_handed; }
  bool tripped() const { return m_tripped; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    m_out.clear();
    while (m_out.empty()) {
      if (m_tripped || m_ended) return traits_type::eof();
      if (m_handed - m_lastEvent > MAX_SILENT_BYTES) {
        m_tripped = true;
        return traits_type::eof();
      }
      std::streamsize got = 0;
      if (m_in) {
        m_in.read(m_buffer, sizeof m_buffer);
        got = m_in.gcount();
      }
      if (got <= 0) {
        m_ended = true;
        m_mender.finish(m_out);
        break;
      }
      m_handed += static_cast<std::size_t>(got);
      m_mender.mend(m_buffer, static_cast<std::size_t>(got), m_out);
    }
    if (m_out.empty()) return traits_type::eof();
    setg(&m_out[0], &m_out[0], &m_out[0] + m_out.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::istream& m_in;
  char m_buffer[4096];  // the parser's own block size
  std::string m_out;    // the block mended
  XmlMender m_mender;
  std::size_t m_handed = 0;
  std::size_t m_lastEvent = 0;
  bool m_tripped = false;
  bool m_ended = false;
};

// Passes every event on to the caller's handlers and tells the guard.
class EventWatch : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  EventWatch(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical, SilenceGuardBuf& guard)
      : m_content(content), m_lexical(lexical), m_guard(guard) {}

  void setDocumentLocator(const Poco::XML::Locator* loc) override { m_content.setDocumentLocator(loc); }
  void startDocument() override { m_content.startDocument(); }
  void endDocument() override { m_content.endDocument(); }
  void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override {
    m_guard.noteEvent();
    m_content.startElement(uri, localName, qname, attributes);
  }
  void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                  const Poco::XML::XMLString& qname) override {
    m_guard.noteEvent();
    m_content.endElement(uri, localName, qname);
  }
  void characters(const Poco::XML::XMLChar ch[], int start, int length) override {
    m_guard.noteEvent();
    m_content.characters(ch, start, length);
  }
  void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override {
    m_guard.noteEvent();
    m_content.ignorableWhitespace(ch, start, length);
  }
  void processingInstruction(const Poco::XML::XMLString& target, const Poco::XML::XMLString& data) override {
    m_guard.noteEvent();
    m_content.processingInstruction(target, data);
  }
  void startPrefixMapping(const Poco::XML::XMLString& prefix, const Poco::XML::XMLString& uri) override {
    m_content.startPrefixMapping(prefix, uri);
  }
  void endPrefixMapping(const Poco::XML::XMLString& prefix) override { m_content.endPrefixMapping(prefix); }
  void skippedEntity(const Poco::XML::XMLString& name) override {
    m_guard.noteEvent();
    m_content.skippedEntity(name);
  }
  void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                const Poco::XML::XMLString& systemId) override {
    m_guard.noteEvent();
    m_lexical.startDTD(name, publicId, systemId);
  }
  void endDTD() override {
    m_guard.noteEvent();
    m_lexical.endDTD();
  }
  void startEntity(const Poco::XML::XMLString& name) override { m_lexical.startEntity(name); }
  void endEntity(const Poco::XML::XMLString& name) override { m_lexical.endEntity(name); }
  void startCDATA() override {
    m_guard.noteEvent();
    m_lexical.startCDATA();
  }
  void endCDATA() override {
    m_guard.noteEvent();
    m_lexical.endCDATA();
  }
  void comment(const Poco::XML::XMLChar ch[], int start, int length) override {
    m_guard.noteEvent();
    m_lexical.comment(ch, start, length);
  }

 private:
  Poco::XML::ContentHandler& m_content;
  Poco::XML::LexicalHandler& m_lexical;
  SilenceGuardBuf& m_guard;
};

// Refuses the document at its first entity declaration (XmlEntities::Refused).
class EntityRefusal : public Poco::XML::DeclHandler {
 public:
  void attributeDecl(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString*,
                     const Poco::XML::XMLString*) override {}
  void elementDecl(const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {}
  void externalEntityDecl(const Poco::XML::XMLString& name, const Poco::XML::XMLString*,
                          const Poco::XML::XMLString&) override {
    refuse(name);
  }
  void internalEntityDecl(const Poco::XML::XMLString& name, const Poco::XML::XMLString&) override { refuse(name); }

 private:
  [[noreturn]] static void refuse(const Poco::XML::XMLString& name) {
    throw Poco::XML::XMLException("it declares the entity \"" + name + "\" (entities are refused)");
  }
};

void parseOnce(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical, std::istream& in,
               XmlEntities entities) {
  Poco::XML::SAXParser parser;
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
  // Replies come from the network: never let a document pull in other files
  // or addresses through external entities (these are also the defaults).
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
  parser.setContentHandler(&content);
  parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER, static_cast<void*>(&lexical));
  EntityRefusal refusal;
  if (entities == XmlEntities::Refused)
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_DECLARATION_HANDLER, static_cast<void*>(&refusal));
  Poco::XML::InputSource source(in);
  parser.parse(&source);
}

}  // namespace

void parseXmlStream(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                    std::istream& in, XmlEntities entities) {
  SilenceGuardBuf guard(in);
  std::istream guarded(&guard);
  // A source stream that throws on failure still does so through the guard.
  guarded.exceptions(in.exceptions());
  EventWatch watch(content, lexical, guard);
  const auto tooLong = [] {
    return Poco::XML::XMLException("no XML event within " + std::to_string(MAX_SILENT_BYTES) +
                                   " bytes (a token without end)");
  };
  try {
    parseOnce(watch, watch, guarded, entities);
  } catch (const Poco::Exception&) {
    if (guard.tripped()) throw tooLong();
    throw;
  }
  if (guard.tripped()) throw tooLong();
}

void parseXmlFile(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                  const std::string& path, XmlEntities entities) {
  Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
  parseXmlStream(content, lexical, in, entities);
}

void parseXmlText(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                  const std::string& text, XmlEntities entities) {
  std::istringstream in(text);
  parseXmlStream(content, lexical, in, entities);
}

// --- the record handler --------------------------------------------------------

QuovanXmlHandler::QuovanXmlHandler() = default;

QuovanXmlHandler::QuovanXmlHandler(const std::string& recordName) : m_recordName(recordName) {}

QuovanXmlHandler::~QuovanXmlHandler() = default;

void QuovanXmlHandler::setRecordName(const std::string& recordName) { m_recordName = recordName; }

RecordList QuovanXmlHandler::getParsedData() { return m_records; }

RecordList QuovanXmlHandler::getMetaData() { return m_metaRecords; }

void QuovanXmlHandler::printParsedData() const {
  // One message per field: the values are the server's, and a log stream
  // would start a new entry at each line feed in them.
  Poco::Logger& log = Poco::Logger::get("root");
  if (!log.debug()) return;
  log.debug(" === META DATA  ===");
  for (const auto& rec : m_metaRecords) {
    for (const auto& field : *rec) log.debug(field.first + " : " + field.second);
  }
  log.debug(" === RECORD DATA  ===");
  for (const auto& rec : m_records) {
    for (const auto& field : *rec) log.debug(field.first + " : " + field.second);
    log.debug(" ********************************** ");
  }
}

void QuovanXmlHandler::setDocumentLocator(const Poco::XML::Locator* loc) { m_locator = loc; }

void QuovanXmlHandler::startDocument() {
  m_records.clear();
  m_metaRecords.clear();
  m_depth = 0;
  m_unreadable.clear();
  m_unreadableCount = 0;
}

void QuovanXmlHandler::endDocument() {}

void QuovanXmlHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                    const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
  if (++m_depth > MAX_ELEMENT_DEPTH)
    throw Poco::XML::XMLException("elements nested deeper than " + std::to_string(MAX_ELEMENT_DEPTH) + " levels");
  if (localName == m_recordName || localName == META_ELEMENT) {
    // A record opened inside another one replaces it; the outer one is lost.
    m_currentRecord = std::make_shared<Record>();
    m_inRecord = true;
    m_unreadable.clear();
    return;
  }
  m_currentElement = localName;
  m_currentText.clear();
}

void QuovanXmlHandler::closeRecord(RecordList& into) {
  // Only the element that opened the current record appends it: when records
  // nest, the outer end tag finds the record already closed and adds nothing,
  // so no record stands twice in a list.
  if (!m_inRecord) return;
  m_inRecord = false;
  into.push_back(m_currentRecord);
}

void QuovanXmlHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                  const Poco::XML::XMLString&) {
  --m_depth;
  if (localName == m_recordName) {
    if (m_sink && m_inRecord) {
      m_inRecord = false;
      m_sink(*m_currentRecord);
      m_currentRecord.reset();
      return;
    }
    closeRecord(m_records);
  } else if (localName == META_ELEMENT) {
    closeRecord(m_metaRecords);
  } else if (m_inRecord) {
    // Stored under the most recently started element, which for an element
    // holding children is the last child, not the element ending here.
    if (m_currentText.find(XmlMender::MARK) != std::string::npos) {
      // Left out whole (a value spelled otherwise than sent is no value),
      // and so is any other of the same name in this record.
      m_currentRecord->erase(m_currentElement);
      if (m_unreadable.insert(m_currentElement).second) ++m_unreadableCount;
    } else if (m_unreadable.count(m_currentElement) == 0) {
      (*m_currentRecord)[m_currentElement] = m_currentText;
    }
  }
}

void QuovanXmlHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
  // Text outside a record is never kept (an endless one would grow without
  // bound); a field's text stops at the cap, and the reply is marked.
  if (length <= 0 || !m_inRecord) return;
  if (m_currentText.size() + static_cast<size_t>(length) > m_textCap) {
    m_textCut = true;
    return;
  }
  m_currentText.append(ch + start, static_cast<size_t>(length));
}

void QuovanXmlHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void QuovanXmlHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void QuovanXmlHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void QuovanXmlHandler::endPrefixMapping(const Poco::XML::XMLString&) {}
void QuovanXmlHandler::skippedEntity(const Poco::XML::XMLString&) {}
void QuovanXmlHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                                const Poco::XML::XMLString&) {}
void QuovanXmlHandler::endDTD() {}
void QuovanXmlHandler::startEntity(const Poco::XML::XMLString&) {}
void QuovanXmlHandler::endEntity(const Poco::XML::XMLString&) {}
void QuovanXmlHandler::startCDATA() {}
void QuovanXmlHandler::endCDATA() {}
void QuovanXmlHandler::comment(const Poco::XML::XMLChar[], int, int) {}

// --- one-call reader -------------------------------------------------------------

RecordList QuovanXmlParser::parseQuovanXML(const std::string& recordName, std::istream& in) {
  QuovanXmlHandler handler(recordName);
  try {
    parseXmlStream(handler, in);
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error("parseQuovanXML : " + e.displayText());
  }
  return handler.getParsedData();
}

}  // namespace Quovan
