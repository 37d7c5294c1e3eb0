#include "connector/POManager.h"

#include "connector/VirtualFS.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <sstream>
#include <utility>
#include <vector>

namespace Connector {

namespace {

// Constant-initialised: the process-wide manager is built during static
// initialisation of another file, possibly before a std::string here would be.
constexpr char DEFAULT_LANGUAGE[] = "english";
const std::string CATALOGUE_EXTENSION = ".po";

Poco::Logger& logger() { return Poco::Logger::get("PoManager"); }

// One line without its line feed and without one trailing carriage return.
// False only when nothing could be read; a last line without a line feed is
// still a line.
bool readLine(std::istream& in, std::string& line) {
  line.clear();
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool isMsgid(const std::string& line) { return line.compare(0, 5, "msgid") == 0; }
bool isMsgstr(const std::string& line) { return line.compare(0, 6, "msgstr") == 0; }

// The line without its first and last character: the text of a quoted line.
std::string inner(const std::string& line) { return line.size() < 2 ? std::string() : line.substr(1, line.size() - 2); }

// What follows the keyword and its opening quote, without the last character.
// A line too short to hold a text gives the empty text.
std::string oneLineText(const std::string& line, std::size_t start) {
  if (line.size() < start + 1) return {};
  return line.substr(start, line.size() - start - 1);
}

const std::size_t MSGID_TEXT_START = 7;    // after `msgid "`
const std::size_t MSGSTR_TEXT_START = 8;   // after `msgstr "`
const std::size_t MULTILINE_MSGID = 8;     // `msgid ""`
const std::size_t MULTILINE_MSGSTR = 9;    // `msgstr ""`

// "]]>" cannot stand inside one CDATA section: split it across two.
std::string cdata(const std::string& text) {
  std::string out = "<![CDATA[";
  std::string::size_type from = 0, at;
  while ((at = text.find("]]>", from)) != std::string::npos) {
    out.append(text, from, at - from);
    out += "]]]]><![CDATA[>";
    from = at + 3;
  }
  out.append(text, from, std::string::npos);
  out += "]]>";
  return out;
}

std::string exceptionText(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Poco::Exception*>(&e)) return pe->displayText();
  return e.what();
}

}  // namespace

// --- PoLoader ----------------------------------------------------------------------

PoLoader::PoLoader() = default;

void PoLoader::store(const std::string& id, const std::string& text) {
  if (id.empty()) return;  // the header entry and ids that never came
  m_translations.emplace(id, text.empty() ? id : text);
  ++m_numStrings;
}

bool PoLoader::load(std::istream& in) {
  std::string line;
  while (in.good()) {
    if (!readLine(in, line)) break;
    std::string id, text;
    if (line.empty() || line[0] == '#') continue;

    if (isMsgid(line)) {
      if (line.size() == MULTILINE_MSGID) {
        bool ended = false;
        for (;;) {
          if (!readLine(in, line)) {
            ended = true;  // an unfinished id at the end of the input is dropped
            break;
          }
          if (isMsgstr(line)) break;
          if (!line.empty() && line[0] == '"') id += inner(line);
        }
        if (ended) break;
      } else {
        id = oneLineText(line, MSGID_TEXT_START);
        if (!readLine(in, line)) {
          store(id, std::string());
          break;
        }
      }
    }

    if (isMsgstr(line)) {
      if (line.size() == MULTILINE_MSGSTR) {
        while (readLine(in, line) && !line.empty()) text += inner(line);
      } else {
        text = oneLineText(line, MSGSTR_TEXT_START);
      }
    }
    store(id, text);
  }
  collectTemplates();
  m_valid = true;
  return true;
}

std::string PoLoader::getTranslation(const std::string& id) const {
  auto it = m_translations.find(id);
  return it == m_translations.end() ? std::string() : it->second;
}

namespace {

// The parts of a text around its "%s" places.
std::vector<std::string> partsAround(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", from)) {
    parts.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  parts.push_back(text.substr(from));
  return parts;
}

}  // namespace

void PoLoader::collectTemplates() {
  m_templates.clear();
  for (const auto& kv : m_translations) {
    if (kv.second.empty() || kv.first.find("%s") == std::string::npos) continue;
    Template entry{partsAround(kv.first), partsAround(kv.second), kv.first.size()};
    if (entry.translated.size() != entry.parts.size()) continue;
    m_templates.push_back(std::move(entry));
  }
}

bool PoLoader::translateComposed(const std::string& text, std::string& out) const {
  size_t covered = 0;
  ComposedMemo memo;
  return composedFrom(text, out, covered, memo);
}

bool PoLoader::composedFrom(const std::string& text, std::string& out, size_t& covered, ComposedMemo& memo) const {
  // Each text once per lookup, however many templates lead to it.
  if (const auto known = memo.find(text); known != memo.end()) {
    out = known->second.text;
    covered = known->second.covered;
    return known->second.found;
  }
  // Of the templates that fit, the one that explains most of the text: its
  // fixed words and those of the values it translates in turn. "%s failed:
  // %s; it will be retried" explains more than "%s failed: %s" of what the
  // first was filled into, and "Mount failed: %s" around "The folder “%s”
  // cannot be read (%s)" more than "%s cannot be read (%s)" around the rest.
  bool found = false;
  size_t bestCovered = 0;
  size_t bestFixed = 0;
  for (const Template& entry : m_templates) {
    const std::vector<std::string>& parts = entry.parts;
    const std::vector<std::string>& translated = entry.translated;
    const std::string& last = parts.back();
    if (text.compare(0, parts[0].size(), parts[0]) != 0 || text.size() < parts[0].size() + last.size() ||
        text.compare(text.size() - last.size(), last.size(), last) != 0)
      continue;
    // Each value runs to the next part's first place after it; the last one
    // to the text's fixed end.
    std::vector<std::string> values;
    size_t at = parts[0].size();
    const size_t end = text.size() - last.size();
    bool matched = true;
    for (size_t i = 1; i + 1 < parts.size() && matched; ++i) {
      const size_t next = parts[i].empty() ? at : text.find(parts[i], at);
      matched = next != std::string::npos && next + parts[i].size() <= end;
      if (matched) {
        values.push_back(text.substr(at, next - at));
        at = next + parts[i].size();
      }
    }
    if (!matched || at > end) continue;
    values.push_back(text.substr(at, end - at));
    const size_t fixed = entry.idSize - 2 * values.size();
    // A value that is itself a sentence of the catalogue (a reason inside
    // "... not cleared: %s", the network's "Connection refused"), or composed
    // from one of its templates, is shown in the language too. A value of
    // one word is taken for a name and kept as it is.
    std::string candidate = translated[0];
    size_t explained = fixed;
    for (size_t i = 0; i < values.size(); ++i) {
      std::string value;
      size_t inner = 0;
      const std::string own = values[i].find(' ') == std::string::npos ? std::string() : getTranslation(values[i]);
      if (!own.empty()) {
        value = own;
        inner = values[i].size();
      } else if (values[i].size() >= text.size() || !composedFrom(values[i], value, inner, memo)) {
        value = values[i];
        inner = 0;
      }
      explained += inner;
      candidate += value + translated[i + 1];
    }
    if (found && (explained < bestCovered || (explained == bestCovered && fixed <= bestFixed))) continue;
    found = true;
    bestCovered = explained;
    bestFixed = fixed;
    out = candidate;
  }
  covered = bestCovered;
  memo[text] = ComposedMemo::mapped_type{found, found ? out : std::string(), bestCovered};
  return found;
}

std::string PoLoader::getTranslationXML() const {
  std::string xml = "<translations>";
  for (const auto& kv : m_translations) {
    xml += "<translation><key>" + cdata(kv.first) + "</key><value>" + cdata(kv.second) + "</value></translation>";
  }
  xml += "</translations>";
  return xml;
}

void PoLoader::setTag(const std::string& tag) { m_tag = tag; }
const std::string& PoLoader::getTag() const { return m_tag; }
uint32_t PoLoader::getNumStrings() const { return m_numStrings; }
bool PoLoader::isValid() const { return m_valid; }

// --- PoManager ----------------------------------------------------------------------

PoManager::PoManager() : m_language(DEFAULT_LANGUAGE) {}

std::shared_ptr<PoLoader> PoManager::changeLanguage(const std::string& archivePath, const std::string& tag) {
  auto loader = std::make_shared<PoLoader>();
  loader->setTag(tag);
  const std::string member = m_language + CATALOGUE_EXTENSION;
  std::ostringstream bytes;
  try {
    VirtualFS vfs;
    vfs.setArchive(archivePath);
    uint32_t size = 0;
    vfs.readFile(member, bytes, size);
  } catch (const std::exception&) {
    return loader;  // not valid: lookups pass over it
  }
  std::istringstream in(bytes.str());
  loader->load(in);
  logger().trace("Loaded Po File " + member + " with " + std::to_string(loader->getNumStrings()) +
                 " strings successfully!");
  return loader;
}

bool PoManager::addPoVfs(const std::string& archivePath, const std::string& tag) {
  if (m_archives.count(archivePath) != 0) return false;
  auto loader = changeLanguage(archivePath, tag);
  m_archives[archivePath] = loader;
  return loader->isValid();
}

bool PoManager::addMasterPoVfs(const std::string& archivePath, const std::string& tag) {
  if (m_masterLoaded) return false;
  std::vector<std::string> members;
  try {
    VirtualFS vfs;
    vfs.setArchive(archivePath);
    vfs.getArchiveMembers(members, "");
  } catch (const std::exception& e) {
    logger().error("addMasterPoVfsException " + exceptionText(e));
    return false;
  }
  for (const auto& name : members) {
    const auto dot = name.rfind('.');
    m_languages.insert(dot == std::string::npos ? name : name.substr(0, dot));
  }
  m_masterLoaded = true;
  return addPoVfs(archivePath, tag);
}

bool PoManager::removePoVfs(const std::string& archivePath) { return m_archives.erase(archivePath) != 0; }

bool PoManager::setLanguage(const std::string& language) {
  m_language = language;
  for (auto& kv : m_archives) kv.second = changeLanguage(kv.first, kv.second->getTag());
  return true;
}

const std::string& PoManager::getLanguage() const { return m_language; }

void PoManager::initLanguage(const std::string& storedLanguage) {
  const std::string defaultLanguage = DEFAULT_LANGUAGE;
  logger().information("Default Language : " + defaultLanguage);
  const std::string chosen = storedLanguage.empty() ? defaultLanguage : storedLanguage;
  logger().trace("Setting language to " + chosen);
  setLanguage(chosen);
}

std::string PoManager::getTranslation(const std::string& id) {
  for (const auto& kv : m_archives) {
    if (!kv.second->isValid()) continue;
    std::string t = kv.second->getTranslation(id);
    if (!t.empty()) return t;
  }
  return id;
}

std::string PoManager::getShownTranslation(const std::string& text) {
  const std::string own = getTranslation(text);
  if (own != text) return own;
  for (const auto& kv : m_archives) {
    std::string composed;
    if (kv.second->isValid() && kv.second->translateComposed(text, composed)) return composed;
  }
  return text;
}

std::set<std::string>& PoManager::getTranslationLanguageList() { return m_languages; }

std::string PoManager::getTranslationXML(const std::string& tag) {
  for (const auto& kv : m_archives) {
    if (kv.second->isValid() && kv.second->getTag() == tag) return kv.second->getTranslationXML();
  }
  return "<translations></translations>";
}

}  // namespace Connector
