// The mark of a text this layer hands up to be shown (a reason a folder or a
// file is refused): the windows look it up in the translation catalogues. The
// mark changes nothing; it lets the catalogue's completeness test find the
// text. A text with a path or a figure in it is a template with "%s" for each,
// filled by fillText.
#pragma once

#include <initializer_list>
#include <string>

#define PX_PLATFORM_TR(text) text

namespace Platform {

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

}  // namespace Platform
