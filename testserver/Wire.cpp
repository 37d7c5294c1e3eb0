/*
 * Turns text between wire form and in-memory name/value pairs in both directions. Incoming forms
 * are split on their separators first and decoded piece by piece into a Form, which is then
 * searched linearly in arrival order. Outgoing data is escaped value by value while a string is
 * built up, either as a percent-encoded line or as an XML document. The functions keep no shared
 * state except the random generator, of which each thread has its own.
 */
#include "testserver/Wire.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>

namespace PxServer {

bool Form::has(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name) return true;
    return false;
}

// A name that is present with an empty value returns that empty value, not `def`; only an absent
// name yields the default.
std::string Form::get(const std::string& name, const std::string& def) const {
    for (const auto& f : fields)
        if (f.first == name) return f.second;
    return def;
}

std::vector<std::string> Form::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& f : fields)
        if (f.first == name) out.push_back(f.second);
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied literally. A decoded
        // byte skips the plus check below: "%2B" gives "+", while a bare "+" may become a blank.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '+' && plusAsSpace)
            out.push_back(' ');
        else
            out.push_back(c);
    }
    return out;
}

void parseForm(const std::string& text, Form& into) {
    std::size_t pos = 0;
    // With `<=` the last piece is handled even when it is empty; `pos` then becomes size + 1 and
    // ends the loop.
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        // Splitting comes before decoding, so "a=1%262" stays one pair with the value "1&2". Only
        // the first "=" separates: "a=b=c" gives "b=c".
        std::string pair = text.substr(pos, amp - pos);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string::npos)
                into.add(percentDecode(pair, true), std::string());
            else
                into.add(percentDecode(pair.substr(0, eq), true), percentDecode(pair.substr(eq + 1), true));
        }
        pos = amp + 1;
    }
}

std::string percentEncodeAll(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps the table index in range for bytes above 0x7F: 0xE9 becomes hex[14]
    // and hex[9], "%E9".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string formLine(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& f : fields) {
        // Even a pair with an empty name leaves "=" in `out`, so emptiness reliably marks the
        // first pair.
        if (!out.empty()) out.push_back('&');
        out += percentEncodeAll(f.first);
        out.push_back('=');
        out += percentEncodeAll(f.second);
    }
    return out;
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences whole.
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 carries no control characters besides tab, CR and LF.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Only values are escaped; names are written as they are, so callers must pass valid element
// names.
static void appendFields(std::string& out, const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& f : fields) {
        out += "<" + f.first + ">";
        out += xmlEscape(f.second);
        out += "</" + f.first + ">";
    }
}

std::string commandXml(const std::string& result, const std::string& message,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commands><command>";
    // Extra fields precede the result and message in the record.
    appendFields(out, extra);
    appendFields(out, {{"result", result}, {"message", message}});
    out += "</command></commands>\n";
    return out;
}

std::string recordsXml(const std::string& root, const std::string& recordName,
                       const std::vector<std::vector<std::pair<std::string, std::string>>>& records) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">";
    for (const auto& r : records) {
        out += "<" + recordName + ">";
        appendFields(out, r);
        out += "</" + recordName + ">";
    }
    out += "</" + root + ">\n";
    return out;
}

std::string randomToken(std::size_t bytes) {
    // One generator per thread needs no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned v = static_cast<unsigned>(gen() & 0xff);
        out.push_back(hex[v >> 4]);
        out.push_back(hex[v & 15]);
    }
    return out;
}

std::int64_t toInt(const std::string& text, std::int64_t def) {
    if (text.empty()) return def;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so a stale error would
    // otherwise reject a good number. "12x" stops at "x" and gives `def`; leading blanks and a
    // sign are accepted.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return def;
    return v;
}

}  // namespace PxServer
