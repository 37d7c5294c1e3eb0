// A reply that is a web page where the web API answers with a reply of its
// own (a sign-in portal, a proxy's or a gateway's page, a redirection to
// one): told as what it is, never in a parser's words nor as a refusal or
// an acceptance of the call.
#pragma once

#include "connector/UiText.h"

#include <string>

namespace Quovan {

inline const char WEB_PAGE_WORDS[] = PX_TR("The server answered with a web page, not a reply (HTTP status %s)");

// Whether a reply of HTTP `status` whose body begins with `body` is a web
// page: a redirection, or an HTML document (whatever its content type says:
// servers send their XML replies as text/html too), told by its first element
// past an XML declaration and comments: a doctype, <html>, <head> or <body>.
bool isWebPage(int status, const std::string& body);

// WEB_PAGE_WORDS for a reply of `status`.
std::string webPageText(int status);

}  // namespace Quovan
