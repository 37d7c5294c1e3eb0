// The XML reply reader. Every XML document the client reads (web replies, the
// configuration and custom-data files, the update description, pushed
// configuration) is flattened by one SAX handler into a list of records: the
// caller names the element that makes a record, each such element becomes one
// name -> text map of the leaf elements inside it, and every "meta" element
// becomes one record of a second list. No tree is built; attributes and
// nesting do not reach the result.
//
// The free functions parseXmlStream / parseXmlFile / parseXmlText are the one
// place that sets up a SAX parser (namespace features on, the handler as both
// content and lexical handler), so every reader drives a parse the same way.
// They throw what the parser throws (Poco::Exception for malformed input or a
// failing stream); the caller decides what an error means.
//
// The parser's cost must stay in proportion to the document. It rescans a
// token that is not complete yet each time more input arrives, so one endless
// token (a name, an attribute value, a comment that never ends) would cost
// time in proportion to the square of its length. The drive therefore ends a
// parse with an error once the parser has taken MAX_SILENT_BYTES of input
// without reporting anything (no document the client reads goes that far
// without an element, a text or a comment); a long text is reported piece by
// piece and is not limited.
//
// One bad field never hides the rest of a document: bytes that are not UTF-8
// and characters XML does not allow reach the handler as a mark (XmlMend.h),
// and a field whose text holds it is unreadable: it is left out of its
// record, and its name is noted (unreadableFields) for the record's reader to
// judge the record (a listed entry without its name, a command without a
// field it needs) and to say so once.
//
// A caller may have a document refused at its first entity declaration
// (XmlEntities::Refused), before any entity is used: an internal entity may
// expand to any size (a few nested ones to gigabytes of text from a file of
// a kilobyte), so a document that needs none is better refused than read.
// The error names the entity.
//
// No document the client reads nests deeper than a few levels. The handler
// ends a parse whose elements nest deeper than MAX_ELEMENT_DEPTH with an
// error: the parser keeps every open element, so a reply nested a million
// levels deep would otherwise cost memory in proportion, and it is no
// document of ours anyway.
#pragma once

#include "connector/Record.h"

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <istream>
#include <functional>
#include <set>
#include <string>

namespace Poco {
namespace XML {
class Locator;
class Attributes;
}  // namespace XML
}  // namespace Poco

namespace Quovan {

// The most input the parser may take without reporting an event.
constexpr std::size_t MAX_SILENT_BYTES = 128 * 1024;

// Whether a document may declare entities (and use them).
enum class XmlEntities { Read, Refused };

// Parses exactly one document from `in` with `content` as content handler and
// `lexical` as lexical handler.
void parseXmlStream(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                    std::istream& in, XmlEntities entities = XmlEntities::Read);
// The same over the file at `path` (Poco::FileNotFoundException and friends
// when it cannot be opened).
void parseXmlFile(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                  const std::string& path, XmlEntities entities = XmlEntities::Read);
// The same over an in-memory text.
void parseXmlText(Poco::XML::ContentHandler& content, Poco::XML::LexicalHandler& lexical,
                  const std::string& text, XmlEntities entities = XmlEntities::Read);

// Convenience forms for a handler that implements both interfaces.
template <class Handler>
void parseXmlStream(Handler& h, std::istream& in) {
  parseXmlStream(static_cast<Poco::XML::ContentHandler&>(h), static_cast<Poco::XML::LexicalHandler&>(h), in);
}
template <class Handler>
void parseXmlFile(Handler& h, const std::string& path) {
  parseXmlFile(static_cast<Poco::XML::ContentHandler&>(h), static_cast<Poco::XML::LexicalHandler&>(h), path);
}
template <class Handler>
void parseXmlText(Handler& h, const std::string& text, XmlEntities entities = XmlEntities::Read) {
  parseXmlText(static_cast<Poco::XML::ContentHandler&>(h), static_cast<Poco::XML::LexicalHandler&>(h), text,
               entities);
}

class QuovanXmlHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  static constexpr int MAX_ELEMENT_DEPTH = 64;

  QuovanXmlHandler();
  explicit QuovanXmlHandler(const std::string& recordName);
  ~QuovanXmlHandler() override;

  QuovanXmlHandler(const QuovanXmlHandler&) = delete;
  QuovanXmlHandler& operator=(const QuovanXmlHandler&) = delete;

  // Applies to elements that start or end after the call.
  void setRecordName(const std::string& recordName);

  // Hands each record (not the meta records) to `sink` as soon as it is
  // complete instead of keeping it: a long listing is never held whole.
  void setRecordSink(std::function<void(Record&)> sink) { m_sink = std::move(sink); }

  // The names of the fields left out of the record last closed (or being
  // read) because their text could not be read; a sink may look at them.
  const std::set<std::string>& unreadableFields() const { return m_unreadable; }
  // How many fields the document held that could not be read, all records
  // together.
  std::size_t unreadableCount() const { return m_unreadableCount; }
  // The most text one field keeps (default: no cap); whether a field's text
  // went past it (the reply is then not to be trusted).
  void setTextCap(size_t bytes) { m_textCap = bytes; }
  bool textCut() const { return m_textCut; }

  // Copies of the lists; the record objects are shared with the handler.
  RecordList getParsedData();
  RecordList getMetaData();

  // Debug dump of both lists on the "root" logger.
  void printParsedData() const;

  // ContentHandler
  void setDocumentLocator(const Poco::XML::Locator* loc) override;
  void startDocument() override;
  void endDocument() override;
  void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override;
  void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                  const Poco::XML::XMLString& qname) override;
  void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
  void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override;
  void processingInstruction(const Poco::XML::XMLString& target, const Poco::XML::XMLString& data) override;
  void startPrefixMapping(const Poco::XML::XMLString& prefix, const Poco::XML::XMLString& uri) override;
  void endPrefixMapping(const Poco::XML::XMLString& prefix) override;
  void skippedEntity(const Poco::XML::XMLString& name) override;

  // LexicalHandler: reported, ignored.
  void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                const Poco::XML::XMLString& systemId) override;
  void endDTD() override;
  void startEntity(const Poco::XML::XMLString& name) override;
  void endEntity(const Poco::XML::XMLString& name) override;
  void startCDATA() override;
  void endCDATA() override;
  void comment(const Poco::XML::XMLChar ch[], int start, int length) override;

 private:
  void closeRecord(RecordList& into);

  const Poco::XML::Locator* m_locator = nullptr;
  std::string m_recordName;
  RecordList m_records;
  RecordList m_metaRecords;
  RecordPtr m_currentRecord;
  bool m_inRecord = false;
  std::string m_currentElement;
  std::string m_currentText;
  std::function<void(Record&)> m_sink;
  int m_depth = 0;  // elements open
  std::set<std::string> m_unreadable;
  std::size_t m_unreadableCount = 0;
  size_t m_textCap = static_cast<size_t>(-1);
  bool m_textCut = false;
};

class QuovanXmlParser {
 public:
  // Reads the whole stream as one document and returns the records named
  // `recordName`. A malformed document or failing stream is logged on "root"
  // and the records completed before the fault are returned.
  static RecordList parseQuovanXML(const std::string& recordName, std::istream& in);
};

}  // namespace Quovan
