// What the XML parser would refuse in one field, turned into a mark it reads.
//
// The parser ends a whole document at the first byte that is not UTF-8 and
// at the first reference to a character XML does not allow (`&#x7;`): one
// file name of another system's encoding in one entry of a listing, one
// control character in one pushed setting, would hide every other record of
// the document. The mender passes the document on with each such byte,
// character and reference replaced by MARK (U+FDD0, a noncharacter, reserved
// for a program's internal use and never a character of any text); the
// record handler (XmlParser.h) then leaves out every field whose text holds
// the mark. Nothing is guessed: a field is either read exactly as sent or
// not at all.
//
// Mended:
// - each byte of a sequence that is not UTF-8 (a stray or cut sequence, an
//   overlong form, a surrogate, a code point past U+10FFFF);
// - a raw character XML 1.0 does not allow: C0 controls but tab, line feed
//   and carriage return; U+FFFE and U+FFFF;
// - a decimal or hexadecimal character reference to such a character or
//   past U+10FFFF. Inside CDATA sections, comments and processing
//   instructions a reference is plain text and stays as it is.
// The document's own U+FDD0 makes its field unreadable too. A mark inside
// markup (an element's name) is refused by the parser: such a document is
// malformed as before.
//
// A document that starts with a UTF-16 byte-order mark or a NUL byte, or
// whose declaration names an encoding other than UTF-8 (or ASCII), is passed
// on unchanged: its bytes mean something else.
//
// One object mends one document, piece by piece in order; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quovan {

class XmlMender {
 public:
  // U+FDD0 in UTF-8.
  static const std::string MARK;

  // Appends the mended form of the piece to `out`. Bytes that may go on in
  // the next piece (a cut sequence, a reference without its ";" yet) are
  // held back until then.
  void mend(const char* data, std::size_t size, std::string& out);
  // The end of the document: appends what was held back.
  void finish(std::string& out);
  // How many marks were put in so far.
  std::size_t marks() const { return m_marks; }

 private:
  enum class Mode { Undecided, Mend, Pass };
  enum class Context { Text, CData, Comment, Instruction };

  void decide(const char* data, std::size_t size);
  void byte(unsigned char b, std::string& out);
  void ascii(unsigned char b, std::string& out);
  void codePoint(std::uint32_t cp, std::string& out);
  void mark(std::string& out);
  void flushReference(std::string& out);
  void flushSequence(std::string& out);
  void note(unsigned char b);

  Mode m_mode = Mode::Undecided;
  Context m_context = Context::Text;
  std::string m_head;        // the first bytes while the mode is undecided
  std::string m_sequence;    // a multi-byte sequence begun
  std::size_t m_need = 0;    // its bytes still to come
  std::uint32_t m_cp = 0;    // its code point so far
  unsigned char m_low = 0x80, m_high = 0xBF;  // the range of its next byte
  std::string m_reference;   // "&#..." begun, in text
  std::uint64_t m_recent = 0;  // the last eight bytes, for the context
  unsigned char m_ninth = 0;   // the byte before them
  std::size_t m_marks = 0;
};

}  // namespace Quovan
