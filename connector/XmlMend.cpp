/*
 * Replaces what an XML parser would refuse as a character (malformed UTF-8, forbidden control
 * characters, references to forbidden characters) with a fixed mark, and counts the marks. Input
 * is held in m_head until decide() can settle the encoding; documents in another encoding then
 * pass unchanged. Otherwise byte() assembles UTF-8 sequences and hands ASCII to ascii(), which
 * holds back a possible character reference until it is complete. This state carries over between
 * calls, so a piece may end anywhere, and finish() must follow the last mend() to release what is
 * still held.
 */
#include "connector/XmlMend.h"

#include <algorithm>
#include <cctype>

namespace Quovan {

const std::string XmlMender::MARK = "\xEF\xB7\x90";

namespace {

// The declaration, if any, is decided on within this many bytes.
constexpr std::size_t HEAD_BYTES = 512;

// The last character lands in the lowest byte, as in m_recent: tail("<?", 2) is 0x3C3F. No more
// than eight characters fit.
constexpr std::uint64_t tail(const char* text, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(text[i]);
  return value;
}

// Length 8 is a case of its own because shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t mask(std::size_t length) { return length >= 8 ? ~0ULL : (1ULL << (8 * length)) - 1; }

bool endsWith(std::uint64_t recent, const char* text, std::size_t length) {
  return (recent & mask(length)) == tail(text, length);
}

// byte() never assembles a surrogate, but a reference such as "&#xD800;" can name one, so the gap
// before 0xE000 matters to ascii().
bool allowedInXml(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

void XmlMender::decide(const char* data, std::size_t size) {
  // Only the first HEAD_BYTES count, however the document came in pieces.
  const std::string head(data, std::min(size, HEAD_BYTES));
  // A zero byte this early shows UTF-16 or UTF-32 without a byte order mark, where '<' is stored
  // with zero bytes beside it.
  if (head.compare(0, 2, "\xFE\xFF") == 0 || head.compare(0, 2, "\xFF\xFE") == 0 ||
      head.substr(0, 4).find('\0') != std::string::npos) {
    m_mode = Mode::Pass;
    return;
  }
  m_mode = Mode::Mend;
  const std::size_t start = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (head.compare(start, 5, "<?xml") != 0) return;
  const std::size_t end = head.find("?>", start);
  const std::string declaration = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t at = declaration.find("encoding");
  if (at == std::string::npos) return;
  at = declaration.find_first_of("\"'", at);
  if (at == std::string::npos) return;
  const std::size_t close = declaration.find(declaration[at], at + 1);
  const std::string encoding = lower(declaration.substr(at + 1, close == std::string::npos ? std::string::npos
                                                                                           : close - at - 1));
  // ASCII is a subset of UTF-8 and can be mended alike. In "iso-8859-1", for one, valid letters
  // above 0x7F would look like broken sequences.
  if (encoding != "utf-8" && encoding != "utf8" && encoding != "us-ascii" && encoding != "ascii") m_mode = Mode::Pass;
}

void XmlMender::mend(const char* data, std::size_t size, std::string& out) {
  if (m_mode == Mode::Undecided) {
    m_head.append(data, size);
    // Undecided while a declaration may have begun and has not ended yet.
    const std::string bom = "\xEF\xBB\xBF", opening = "<?xml";
    const std::string& h = m_head;
    bool declarationOpen = false;
    if (h.size() < bom.size() && bom.compare(0, h.size(), h) == 0) {
      declarationOpen = true;
    } else {
      const std::size_t start = h.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
      // May be shorter than the opening: "<?x" keeps waiting, while "<roo" already differs and is
      // decided at once.
      const std::string begun = h.substr(start, opening.size());
      declarationOpen = opening.compare(0, begun.size(), begun) == 0 &&
                        (begun.size() < opening.size() || h.find("?>", start) == std::string::npos);
    }
    // The first four bytes tell a UTF-16 or UTF-32 document.
    if ((declarationOpen || m_head.size() < 4) && m_head.size() < HEAD_BYTES) return;
    std::string head;
    // The swap empties m_head and decide() always leaves Undecided, so the nested mend() handles
    // these bytes by mode and goes no deeper.
    head.swap(m_head);
    decide(head.data(), head.size());
    mend(head.data(), head.size(), out);
    return;
  }
  if (m_mode == Mode::Pass) {
    out.append(data, size);
    return;
  }
  for (std::size_t i = 0; i < size; ++i) byte(static_cast<unsigned char>(data[i]), out);
}

void XmlMender::finish(std::string& out) {
  // Reached by a document that ended too early for a decision, such as "<a>" with its three bytes.
  if (m_mode == Mode::Undecided) {
    std::string head;
    head.swap(m_head);
    decide(head.data(), head.size());
    mend(head.data(), head.size(), out);
  }
  flushSequence(out);
  flushReference(out);
}

void XmlMender::mark(std::string& out) {
  out += MARK;
  ++m_marks;
}

// One mark per held byte: E2 82 followed by 'A' gives two marks, then the 'A'. With nothing held,
// only the expected range is reset.
void XmlMender::flushSequence(std::string& out) {
  for (std::size_t i = 0; i < m_sequence.size(); ++i) mark(out);
  m_sequence.clear();
  m_need = 0;
  m_low = 0x80;
  m_high = 0xBF;
}

void XmlMender::flushReference(std::string& out) {
  out += m_reference;
  m_reference.clear();
}

void XmlMender::note(unsigned char b) {
  // "<![CDATA[" is nine characters, one more than m_recent holds, so the byte about to be shifted
  // out is kept for the test of its '<'.
  m_ninth = static_cast<unsigned char>(m_recent >> 56);
  m_recent = (m_recent << 8) | b;
  // Contexts do not nest: each is left only by its own end, so a "<!--" inside CDATA changes
  // nothing.
  switch (m_context) {
    case Context::Text:
      if (endsWith(m_recent, "<?", 2))
        m_context = Context::Instruction;
      else if (endsWith(m_recent, "<!--", 4))
        m_context = Context::Comment;
      else if (m_ninth == '<' && endsWith(m_recent, "![CDATA[", 8))
        m_context = Context::CData;
      break;
    case Context::CData:
      if (endsWith(m_recent, "]]>", 3)) m_context = Context::Text;
      break;
    case Context::Comment:
      if (endsWith(m_recent, "-->", 3)) m_context = Context::Text;
      break;
    case Context::Instruction:
      if (endsWith(m_recent, "?>", 2)) m_context = Context::Text;
      break;
  }
}

void XmlMender::byte(unsigned char b, std::string& out) {
  if (m_need > 0) {
    if (b >= m_low && b <= m_high) {
      m_sequence.push_back(static_cast<char>(b));
      // Each continuation byte adds six bits: E2 82 AC grows from 0x2 through 0x82 to 0x20AC.
      m_cp = (m_cp << 6) | (b & 0x3F);
      // Only the second byte of a sequence can have a narrowed range.
      m_low = 0x80;
      m_high = 0xBF;
      if (--m_need == 0) codePoint(m_cp, out);
      return;
    }
    // Cut short: each byte of it is marked, and this one starts afresh.
    flushSequence(out);
  }
  if (b < 0x80) {
    ascii(b, out);
    return;
  }
  // No reference contains such a byte, so the held text goes out first to keep the order.
  flushReference(out);
  // One 0x80 stands for the whole sequence; it matches no delimiter and keeps the characters
  // around it from joining into one.
  note(0x80);
  m_low = 0x80;
  m_high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    m_need = 1;
    m_cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    m_need = 2;
    m_cp = b & 0x0F;
    if (b == 0xE0) m_low = 0xA0;   // no overlong form
    if (b == 0xED) m_high = 0x9F;  // no surrogate
  } else if (b >= 0xF0 && b <= 0xF4) {
    m_need = 3;
    m_cp = b & 0x07;
    if (b == 0xF0) m_low = 0x90;   // no overlong form
    if (b == 0xF4) m_high = 0x8F;  // nothing past U+10FFFF
  } else {
    mark(out);
    return;
  }
  m_sequence.assign(1, static_cast<char>(b));
}

void XmlMender::codePoint(std::uint32_t cp, std::string& out) {
  // A complete but forbidden character, such as U+FFFE, gets one mark, not one per byte.
  if (allowedInXml(cp))
    out += m_sequence;
  else
    mark(out);
  m_sequence.clear();
}

void XmlMender::ascii(unsigned char b, std::string& out) {
  note(b);
  if (!m_reference.empty()) {
    const std::size_t n = m_reference.size();
    const bool hex = n >= 3 && m_reference[2] == 'x';
    if (n == 1 && b == '#') {
      m_reference.push_back('#');
      return;
    }
    if (n == 2 && (b == 'x' || std::isdigit(b))) {
      m_reference.push_back(static_cast<char>(b));
      return;
    }
    // The length limit bounds what is held; a longer reference is released as it came.
    if (n >= 3 && (hex ? std::isxdigit(b) : std::isdigit(b)) && n < 24) {
      m_reference.push_back(static_cast<char>(b));
      return;
    }
    const std::size_t digitsFrom = hex ? 3 : 2;
    if (n > digitsFrom && b == ';') {
      std::uint32_t cp = 0;
      // Stopping once the value passes 0x10FFFF keeps it within 32 bits. "&#x41;" gives 4 * 16 + 1
      // = 65 and is kept; "&#1;" becomes a mark.
      for (std::size_t i = digitsFrom; i < n && cp <= 0x10FFFF; ++i) {
        const unsigned char c = static_cast<unsigned char>(m_reference[i]);
        const std::uint32_t digit = std::isdigit(c) ? c - '0' : static_cast<std::uint32_t>(std::tolower(c) - 'a' + 10);
        cp = cp * (hex ? 16 : 10) + digit;
      }
      if (allowedInXml(cp)) {
        out += m_reference;
        out.push_back(';');
      } else {
        mark(out);
      }
      m_reference.clear();
      return;
    }
    // No character reference: its bytes go on as they came.
    flushReference(out);
  }
  // Elsewhere '&' is literal. The character that broke off a reference can begin the next one
  // here, as in "&&#65;".
  if (m_context == Context::Text && b == '&') {
    m_reference.assign(1, '&');
    return;
  }
  if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
    mark(out);
    return;
  }
  out.push_back(static_cast<char>(b));
}

}  // namespace Quovan
