#include "connector/WebPage.h"

#include <Poco/String.h>

namespace Quovan {

namespace {

// Where the text after `at` begins, past blanks.
std::size_t skipBlanks(const std::string& text, std::size_t at) {
  const std::size_t next = text.find_first_not_of(" \t\r\n", at);
  return next == std::string::npos ? text.size() : next;
}

bool startsWithNoCase(const std::string& text, std::size_t at, const std::string& prefix) {
  return text.size() - at >= prefix.size() && Poco::icompare(text.substr(at, prefix.size()), prefix) == 0;
}

}  // namespace

bool isWebPage(int status, const std::string& body) {
  if (status >= 300 && status < 400) return true;
  std::size_t at = body.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  at = skipBlanks(body, at);
  // An XHTML page may open with an XML declaration, and any page with
  // comments; its first element tells. A page may leave out its <html> and
  // begin with its head or body.
  for (;;) {
    const bool declaration = startsWithNoCase(body, at, "<?xml");
    if (!declaration && !startsWithNoCase(body, at, "<!--")) break;
    const std::size_t end = body.find(declaration ? "?>" : "-->", at + 4);
    if (end == std::string::npos) return false;
    at = skipBlanks(body, end + (declaration ? 2 : 3));
  }
  for (const char* opening : {"<!doctype html", "<html", "<head", "<body"})
    if (startsWithNoCase(body, at, opening)) return true;
  return false;
}

std::string webPageText(int status) { return fillText(WEB_PAGE_WORDS, {std::to_string(status)}); }

}  // namespace Quovan
