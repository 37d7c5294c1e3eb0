// Translation catalogues.
//
// PoLoader holds one catalogue of one language in memory: a subset of the PO
// format (one-line and multi-line msgid/msgstr, comments, the header entry),
// English id -> translated text; an entry without a translation maps to its id
// and the first definition of an id wins. PoManager registers zip archives of
// catalogues (member "<language>.po"), keeps one loader per archive for the
// current language and answers lookups, falling back to the English id.
//
// Every archive access goes through a fresh Connector::VirtualFS; lookups read
// only the catalogues in memory. The manager has no lock: registration, the
// language switch and the lookups all run on the GUI thread.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Connector {

class PoLoader {
 public:
  PoLoader();

  // Reads one catalogue, adding to what the loader holds, and makes the
  // loader valid. Lines of any length; one trailing carriage return per line
  // is dropped so CRLF files read like LF files. Always returns true.
  bool load(std::istream& in);

  // The stored translation, or the empty text when the id is unknown.
  std::string getTranslation(const std::string& id) const;
  // The translation of a text composed from a template entry (an id holding
  // "%s" for each value, see connector/UiText.h): the entry's translation
  // filled with the values the text holds in their places; a value that a
  // template matches whole is translated the same way. Of several templates
  // that fit, the one that explains most of the text (its fixed words and
  // those of the values it translates in turn; on a tie the one with the
  // most fixed words). False when no template matches the whole text.
  bool translateComposed(const std::string& text, std::string& out) const;
  // "<translations><translation><key><![CDATA[id]]></key><value>...</translations>"
  std::string getTranslationXML() const;

  void setTag(const std::string& tag);
  const std::string& getTag() const;
  // Entries read, repeated ids included.
  uint32_t getNumStrings() const;
  bool isValid() const;

 private:
  void store(const std::string& id, const std::string& text);
  // translateComposed, also telling how many characters of `text` the
  // chosen templates explain; `memo` keeps each text's answer for the
  // lookup.
  struct Composed {
    bool found = false;
    std::string text;
    size_t covered = 0;
  };
  using ComposedMemo = std::map<std::string, Composed>;
  bool composedFrom(const std::string& text, std::string& out, size_t& covered, ComposedMemo& memo) const;

  // The template entries (an id holding "%s" whose translation holds as
  // many), split around their places once when read, in the ids' order: a
  // lookup of a composed text only compares.
  struct Template {
    std::vector<std::string> parts;
    std::vector<std::string> translated;
    size_t idSize = 0;
  };
  void collectTemplates();

  bool m_valid = false;
  std::string m_tag;
  std::map<std::string, std::string> m_translations;
  std::vector<Template> m_templates;
  uint32_t m_numStrings = 0;
};

class PoManager {
 public:
  PoManager();

  // Registers the master archive, collects the language names from its member
  // names and loads the current language. False when already done, when the
  // archive cannot be listed, or when the catalogue could not be loaded.
  bool addMasterPoVfs(const std::string& archivePath, const std::string& tag);
  // Registers an archive and loads its catalogue; false when the path is
  // already registered or the catalogue could not be loaded.
  bool addPoVfs(const std::string& archivePath, const std::string& tag);
  bool removePoVfs(const std::string& archivePath);
  // A new loader with the current language's catalogue of the archive; not
  // valid when it cannot be read. Registers nothing.
  std::shared_ptr<PoLoader> changeLanguage(const std::string& archivePath, const std::string& tag);

  bool setLanguage(const std::string& language);
  const std::string& getLanguage() const;
  // Picks the stored language, "english" when it is empty, and switches to it.
  void initLanguage(const std::string& storedLanguage);

  // The first non-empty translation in archive-path order, else the id.
  std::string getTranslation(const std::string& id);
  // A text as shown to the user: its own translation, else the filled
  // translation of the template it was composed from, else the text itself
  // (the server's words, a composed text without a template).
  std::string getShownTranslation(const std::string& text);
  std::set<std::string>& getTranslationLanguageList();
  std::string getTranslationXML(const std::string& tag);

 private:
  std::map<std::string, std::shared_ptr<PoLoader>> m_archives;
  std::string m_language;
  bool m_masterLoaded = false;
  std::set<std::string> m_languages;
};

}  // namespace Connector
