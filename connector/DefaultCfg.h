// Property lists and the administrator's defaults.
//
// PLISTHandler flattens an XML property list into a flat key -> string map:
// only <key> and <string> elements carry data, nesting (dict, array) is
// ignored and the first value seen for a key wins. QuovanDefaultCfg reads the
// administrator's defaults file once, at construction, and answers lookups
// with "${USER}" and "${HOME}" expanded; a reader that looks up several keys
// (the settings merge) reads it once for all of them. A missing or broken
// file simply gives no (or fewer) defaults; it never fails the caller. Only a
// regular file of at most DEFAULT_CFG_FILE_LIMIT bytes is read: a pipe, a
// device or a folder at the name, or a larger file, gives no defaults at once,
// as an unreadable one. A file that declares an entity gives none either (an
// entity may expand to gigabytes from a file of a kilobyte; no defaults file
// needs one). A file refused or broken is logged with the reason once, and
// again only when it changed (every settings merge reads it: several per
// start and one per sign-in); a missing one is not. What was said last is
// the process's, behind a lock of its own (merges run on several threads).
//
// The defaults file lies in the per-user preferences folder
// (Platform::preferencesFolder()) under DEFAULT_CFG_FILE_NAME.
#pragma once

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Quovan {

inline const std::string DEFAULT_CFG_FILE_NAME = "com.pexoria.wendrix.defaultcfg.plist";
// The largest defaults file that is read.
constexpr std::size_t DEFAULT_CFG_FILE_LIMIT = 1024 * 1024;

class PLISTHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  // The handler only adds to `out`; it never clears it.
  explicit PLISTHandler(std::map<std::string, std::string>& out);
  ~PLISTHandler() override;

  PLISTHandler(const PLISTHandler&) = delete;
  PLISTHandler& operator=(const PLISTHandler&) = delete;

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

  void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                const Poco::XML::XMLString& systemId) override;
  void endDTD() override;
  void startEntity(const Poco::XML::XMLString& name) override;
  void endEntity(const Poco::XML::XMLString& name) override;
  void startCDATA() override;
  void endCDATA() override;
  void comment(const Poco::XML::XMLChar ch[], int start, int length) override;

 private:
  const Poco::XML::Locator* m_locator = nullptr;
  std::string m_text;
  std::string m_key;
  std::map<std::string, std::string>& m_out;
};

class QuovanDefaultCfg {
 public:
  // Reads the defaults file (init).
  QuovanDefaultCfg();
  virtual ~QuovanDefaultCfg();

  // Reads the defaults file into the map; never fails to its caller.
  void init();

  // The stored value, or the empty text.
  std::string getString(const std::string& key);
  // expandString(getString(key)).
  std::string getExpandedString(const std::string& key);
  // Replaces "${USER}" by the user name, then "${HOME}" by the home folder.
  // Throws Poco::NotFoundException when no user name can be found at all.
  std::string expandString(const std::string& text);
  // Appends every stored key in ascending byte order.
  void getAllKeys(std::vector<std::string>& keys);

  // The full path of the defaults file.
  static std::string defaultsFilePath();

 private:
  // The error line of a file not read (or read only up to a fault), unless
  // the same file (`held`: what it holds or, unread, its kind, size and
  // time) was refused for the same reason last.
  void refused(const std::string& path, const std::string& why, const std::string& held);

  int m_source;
  std::map<std::string, std::string> m_defaults;
};

// The home folder without a trailing separator.
std::string getCurrentHomePath();
// $USER, else the password database's name of the running user. Throws
// Poco::NotFoundException("USER") when neither gives a name.
std::string getCurrentUserName();

}  // namespace Quovan
