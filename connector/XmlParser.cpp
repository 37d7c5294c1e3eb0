#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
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

void parseXmlStream(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                    std::istream& in) {
  Poco::XML::SAXParser parser;
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
  // Replies come from the network: never let a document pull in other files
  // or addresses through external entities (these are also the defaults).
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
  parser.setContentHandler(&content);
  parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER, static_cast<void*>(&lexical));
  Poco::XML::InputSource source(in);
  parser.parse(&source);
}

void parseXmlFile(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                  const std::string& path) {
  Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
  parseXmlStream(content, lexical, in);
}

void parseXmlText(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                  const std::string& text) {
  std::istringstream in(text);
  parseXmlStream(content, lexical, in);
}

// --- the record handler --------------------------------------------------------

QuovanXmlHandler::QuovanXmlHandler() = default;

QuovanXmlHandler::QuovanXmlHandler(const std::string& recordName) : m_recordName(recordName) {}

QuovanXmlHandler::~QuovanXmlHandler() = default;

void QuovanXmlHandler::setRecordName(const std::string& recordName) { m_recordName = recordName; }

RecordList QuovanXmlHandler::getParsedData() { return m_records; }

RecordList QuovanXmlHandler::getMetaData() { return m_metaRecords; }

void QuovanXmlHandler::printParsedData() const {
  Poco::LogStream log(Poco::Logger::get("root"));
  log.debug() << " === META DATA  ===" << std::endl;
  for (const auto& rec : m_metaRecords) {
    for (const auto& field : *rec) log.debug() << field.first << " : " << field.second << std::endl;
  }
  log.debug() << " === RECORD DATA  ===" << std::endl;
  for (const auto& rec : m_records) {
    for (const auto& field : *rec) log.debug() << field.first << " : " << field.second << std::endl;
    log.debug() << " ********************************** " << std::endl;
  }
}

void QuovanXmlHandler::setDocumentLocator(const Poco::XML::Locator* loc) { m_locator = loc; }

void QuovanXmlHandler::startDocument() {
  m_records.clear();
  m_metaRecords.clear();
  m_depth = 0;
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
    (*m_currentRecord)[m_currentElement] = m_currentText;
  }
}

void QuovanXmlHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
  if (length > 0) m_currentText.append(ch + start, static_cast<size_t>(length));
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
