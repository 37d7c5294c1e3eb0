// Small wire helpers shared by every part of the test server: decoding of
// standard percent-encoded forms, the percent-encoding of the control
// interface's line format, XML escaping and the one XML reply shape the
// server's command calls answer with.
//
// The line format (used by every list the control interface hands out): one
// item per line, "name=value" pairs joined by "&", every value percent-encoded
// byte for byte (only A-Z a-z 0-9 - _ . ~ stay as they are). It is a form body
// per line, so the same decoder reads it back on the test side.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace PxServer {

// Name/value pairs in arrival order; repeated names are kept.
struct Form {
    std::vector<std::pair<std::string, std::string>> fields;

    bool has(const std::string& name) const;
    // The first value of a name, or `def` when absent.
    std::string get(const std::string& name, const std::string& def = std::string()) const;
    std::vector<std::string> all(const std::string& name) const;
    void add(const std::string& name, const std::string& value) { fields.emplace_back(name, value); }
};

// Decodes %XX escapes (either case); a malformed escape stays as it is.
// With plusAsSpace a "+" becomes a blank, as standard forms want.
std::string percentDecode(const std::string& text, bool plusAsSpace);

// Parses "a=1&b=2" (a form body or a query) into `into`, appending.
void parseForm(const std::string& text, Form& into);

// Encodes every byte except A-Z a-z 0-9 - _ . ~ as %XX (upper case).
std::string percentEncodeAll(const std::string& text);

// One line of the control interface's line format (without the line feed).
std::string formLine(const std::vector<std::pair<std::string, std::string>>& fields);

// Escapes & < > " ' for XML text; drops bytes that XML 1.0 cannot carry.
std::string xmlEscape(const std::string& text);

// A document with one command record: <commands><command>...</command></commands>.
std::string commandXml(const std::string& result, const std::string& message,
                       const std::vector<std::pair<std::string, std::string>>& extra = {});

// A document of records: <root><record>fields</record>...</root>.
std::string recordsXml(const std::string& root, const std::string& recordName,
                       const std::vector<std::vector<std::pair<std::string, std::string>>>& records);

// A random lower-case hexadecimal token of `bytes` random bytes.
std::string randomToken(std::size_t bytes = 16);

// Decimal parse with a default for anything that is not entirely a number.
std::int64_t toInt(const std::string& text, std::int64_t def);

}  // namespace PxServer
