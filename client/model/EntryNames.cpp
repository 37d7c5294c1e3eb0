/*
 * Classifies names by their text alone, without touching the disk: those that match temporary or
 * lock-file patterns, those that can be a server entry, and new ones to refuse. A refusal takes
 * two steps: refusalOfNewName picks the first reason that applies, and refusalText words it for
 * the path.
 */
#include "client/model/EntryNames.h"

#include "connector/UiText.h"

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
// Without the cast, the bytes of non-ASCII UTF-8 letters would be negative where char is signed
// and would count as control characters.
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20) || c == 0x7f; }

}  // namespace

namespace EntryNames {

bool isLocalOnlyName(const std::string& name) {
  return startsWith(name, "~$") || startsWith(name, ".") || endsWith(name, ".tmp") || endsWith(name, ".idlk") ||
         contains(name, ".xlsx.sb-") || contains(name, ".docx.sb-") || contains(name, ".pptx.sb-");
}

bool isServerEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

NewNameRefusal refusalOfNewName(const std::string& name) {
  if (name.find('\\') != std::string::npos) return NewNameRefusal::Backslash;
  for (char c : name)
    if (isControl(c)) return NewNameRefusal::ControlCharacter;
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) return NewNameRefusal::BlankEdge;
  return NewNameRefusal::None;
}

std::string refusalText(NewNameRefusal refusal, const std::string& path) {
  switch (refusal) {
    case NewNameRefusal::Backslash:
      return Quovan::fillText(PX_TR("[%s]: A backslash in a name is not allowed !"), {path});
    case NewNameRefusal::ControlCharacter: {
      // The whole path is masked, parent folders included, so a line break in it cannot split the
      // message.
      std::string shown = path;
      for (char& c : shown)
        if (isControl(c)) c = '?';
      return Quovan::fillText(PX_TR("[%s]: A control character in a name is not allowed !"), {shown});
    }
    case NewNameRefusal::BlankEdge:
      return Quovan::fillText(PX_TR("[%s]: Leading or trailing spaces in path is not allowed !"), {path});
    case NewNameRefusal::None:
      break;
  }
  return std::string();
}

bool isOfficeLockName(const std::string& name) { return startsWith(name, "~$"); }

std::string officeLockDocumentName(const std::string& lockName) {
  if (!isOfficeLockName(lockName)) return std::string();
  // "~$report.docx" gives "report.docx"; a bare "~$" leaves an empty name, which the next check
  // turns down.
  const std::string document = lockName.substr(2);
  return isServerEntryName(document) ? document : std::string();
}

}  // namespace EntryNames
