// The mark of a user-facing text that is looked up in the translation
// catalogues somewhere other than where it is written: a constant, a table
// entry, a text a lower layer hands to a window that translates it. The mark
// changes nothing; it lets the catalogue's completeness test find the text
// (beside the literal arguments of the translation calls themselves).
//
// A text composed with names, paths or figures is written as a template with
// "%s" for each of them and filled by fillText: a window finds the template's
// catalogue entry by the shown text (PoManager::getShownTranslation) and shows
// the translation filled with the same values.
#pragma once

#include <initializer_list>
#include <string>

#define PX_TR(text) text

namespace Quovan {

// The template with each "%s" replaced by the next value, in order; a "%s"
// beyond the values stays as it is.
inline std::string fillText(const std::string& pattern, std::initializer_list<std::string> values) {
  std::string out;
  size_t from = 0;
  auto value = values.begin();
  for (size_t at = pattern.find("%s"); at != std::string::npos && value != values.end();
       at = pattern.find("%s", from)) {
    out.append(pattern, from, at - from);
    out += *value++;
    from = at + 2;
  }
  out.append(pattern, from, std::string::npos);
  return out;
}

}  // namespace Quovan
