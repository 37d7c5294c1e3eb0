#include "connector/DefaultCfg.h"

#include "connector/XmlParser.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <exception>
#include <functional>
#include <mutex>

namespace Quovan {

namespace {

const int SOURCE_USER_PLIST = 1;

std::string trimmed(const std::string& s) {
  static const char* const WS = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(WS);
  return s.substr(first, last - first + 1);
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  std::string::size_type pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();  // the replacement is not scanned again
  }
}

// The refusal said last in this process (the file's path, the reason and what
// the file held), or empty once a file was read whole or was missing. Every
// settings merge reads the file: one that stays refused is said once, and
// again when it changed.
std::mutex& saidMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& lastSaid() {
  static std::string said;  // guarded by saidMutex
  return said;
}

// Whether the refusal `identity` is new (and remembers it as said).
bool notSaidYet(const std::string& identity) {
  std::lock_guard<std::mutex> lock(saidMutex());
  if (lastSaid() == identity) return false;
  lastSaid() = identity;
  return true;
}

void forgetSaid() {
  std::lock_guard<std::mutex> lock(saidMutex());
  lastSaid().clear();
}

// What a file not read is, as far as its name tells: its kind, size and time.
std::string fileMarks(const std::string& path) {
  try {
    Poco::File file(path);
    return std::string(file.isDirectory() ? "folder " : file.isFile() ? "file " : "other ") +
           std::to_string(file.getSize()) + " " + std::to_string(file.getLastModified().epochMicroseconds());
  } catch (const Poco::Exception&) {
    return "unknown";
  }
}

}  // namespace

// --- PLISTHandler ------------------------------------------------------------------

PLISTHandler::PLISTHandler(std::map<std::string, std::string>& out) : m_out(out) {}
PLISTHandler::~PLISTHandler() = default;

void PLISTHandler::setDocumentLocator(const Poco::XML::Locator* loc) { m_locator = loc; }

void PLISTHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
  if (localName == "key") m_key.clear();
}

void PLISTHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                              const Poco::XML::XMLString&) {
  m_text = trimmed(m_text);
  if (localName == "key") {
    m_key = m_text;
  } else if (localName == "string") {
    // The key is not reset: further strings before the next key (an array of
    // strings) try the same key again and lose to the first one.
    if (!m_key.empty()) m_out.emplace(m_key, m_text);
  }
  m_text.clear();
}

void PLISTHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
  if (length > 0) m_text.append(ch + start, static_cast<size_t>(length));
}

void PLISTHandler::startDocument() {}
void PLISTHandler::endDocument() {}
void PLISTHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void PLISTHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void PLISTHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void PLISTHandler::endPrefixMapping(const Poco::XML::XMLString&) {}
void PLISTHandler::skippedEntity(const Poco::XML::XMLString&) {}
void PLISTHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                            const Poco::XML::XMLString&) {}
void PLISTHandler::endDTD() {}
void PLISTHandler::startEntity(const Poco::XML::XMLString&) {}
void PLISTHandler::endEntity(const Poco::XML::XMLString&) {}
void PLISTHandler::startCDATA() {}
void PLISTHandler::endCDATA() {}
void PLISTHandler::comment(const Poco::XML::XMLChar[], int, int) {}

// --- QuovanDefaultCfg ---------------------------------------------------------------

QuovanDefaultCfg::QuovanDefaultCfg() : m_source(SOURCE_USER_PLIST) { init(); }

QuovanDefaultCfg::~QuovanDefaultCfg() = default;

std::string QuovanDefaultCfg::defaultsFilePath() {
  return Platform::preferencesFolder() + DEFAULT_CFG_FILE_NAME;
}

void QuovanDefaultCfg::init() {
  if (m_source != SOURCE_USER_PLIST) return;
  // Only a regular file of at most DEFAULT_CFG_FILE_LIMIT bytes is read: a
  // pipe at the name would otherwise hold the start until someone writes
  // into it. Anything else counts as an unreadable file.
  const std::string path = defaultsFilePath();
  std::string text, why;
  switch (Platform::readSmallRegularFile(path, DEFAULT_CFG_FILE_LIMIT, text, why)) {
    case Platform::SmallFileRead::Missing:
      forgetSaid();
      return;
    case Platform::SmallFileRead::Refused:
      refused(path, why, fileMarks(path));
      return;
    case Platform::SmallFileRead::Read:
      break;
  }
  try {
    PLISTHandler handler(m_defaults);
    parseXmlText(handler, text, XmlEntities::Refused);
    forgetSaid();
  } catch (const Poco::Exception& e) {
    // A malformed file gives only the pairs read before the fault; defaults
    // are optional by nature.
    refused(path, e.displayText(), std::to_string(std::hash<std::string>()(text)));
  } catch (const std::exception& e) {
    refused(path, e.what(), std::to_string(std::hash<std::string>()(text)));
  }
}

void QuovanDefaultCfg::refused(const std::string& path, const std::string& why, const std::string& held) {
  if (!notSaidYet(path + '\n' + why + '\n' + held)) return;
  Poco::Logger::get("root").error("The administrator's defaults file " + path +
                                  (m_defaults.empty() ? " is not read: " : " is read only up to a fault: ") + why);
}

std::string QuovanDefaultCfg::getString(const std::string& key) {
  auto it = m_defaults.find(key);
  return it == m_defaults.end() ? std::string() : it->second;
}

std::string QuovanDefaultCfg::getExpandedString(const std::string& key) { return expandString(getString(key)); }

std::string QuovanDefaultCfg::expandString(const std::string& text) {
  std::string out = text;
  replaceAll(out, "${USER}", getCurrentUserName());
  replaceAll(out, "${HOME}", getCurrentHomePath());
  return out;
}

void QuovanDefaultCfg::getAllKeys(std::vector<std::string>& keys) {
  for (const auto& kv : m_defaults) keys.push_back(kv.first);
}

std::string getCurrentHomePath() {
  std::string home = Platform::homeFolder();
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

std::string getCurrentUserName() {
  std::string name = Platform::userName();
  if (name.empty()) throw Poco::NotFoundException("USER");
  return name;
}

}  // namespace Quovan
