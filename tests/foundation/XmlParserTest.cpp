// The reply reader: how XML documents flatten into record lists.
#include "connector/Constants.h"
#include "connector/XmlMend.h"
#include "connector/XmlParser.h"
#include "support/LogCapture.h"
#include "support/Eventually.h"

#include <Poco/Exception.h>
#include <Poco/XML/XMLException.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

using Quovan::Record;
using Quovan::RecordList;

namespace {

// Holds copies of the records, so the result stays valid after the handler that read them is gone.
struct Parsed {
  std::vector<Record> records;
  std::vector<Record> meta;
};

// The lists hold pointers to records. Comparing them directly would compare addresses, so the
// tests compare these copies by content, in list order.
std::vector<Record> values(const RecordList& l) {
  std::vector<Record> out;
  for (const auto& r : l) out.push_back(*r);
  return out;
}

// Uses a new handler for each document, so no record, meta entry or unreadable field carries over
// from an earlier case. Parser exceptions pass through to the caller.
Parsed parse(const std::string& recordName, const std::string& xml) {
  Quovan::QuovanXmlHandler h(recordName);
  Quovan::parseXmlText(h, xml);
  return {values(h.getParsedData()), values(h.getMetaData())};
}

// One document with the records and meta records expected from it. The text in what names the case
// in failure output.
struct XmlCase {
  const char* what;
  std::string recordName;
  std::string xml;
  std::vector<Record> records;
  std::vector<Record> meta;
};

// These rows also feed the mender test, so a new row is checked there as well. Some literals are
// split after a hex escape because a following letter such as e would be read as one more hex
// digit. In the nested record row the inner entry takes the place of the open one: a=1 is lost,
// b=2 is listed when the inner entry closes, and c=3 then finds no open record and is dropped.
const XmlCase kCases[] = {
    {"command reply, wrapper leaves no trace", "command",
     "<commands><command><result>1</result><message>OK</message></command></commands>",
     {{{"message", "OK"}, {"result", "1"}}},
     {}},
    {"whitespace inside a leaf is kept, between fields it is not", "entry",
     "<r><entry>\n  <name> x\n</name>\n  <type>file</type>\n</entry></r>",
     {{{"name", " x\n"}, {"type", "file"}}},
     {}},
    {"empty leaf gives empty field, repeated leaf keeps last", "entry",
     "<r><entry><name/><size>1</size><size>2</size></entry></r>",
     {{{"name", ""}, {"size", "2"}}},
     {}},
    {"entity references are joined into one value", "entry",
     "<r><entry><name>a &amp; b</name><q>&lt;&#x41;&gt;&quot;</q></entry></r>",
     {{{"name", "a & b"}, {"q", "<A>\""}}},
     {}},
    {"CDATA is joined with the text around it", "entry",
     "<r><entry><name>a <![CDATA[<b>]]></name></entry></r>",
     {{{"name", "a <b>"}}},
     {}},
    {"attributes are ignored", "entry",
     "<r><entry name=\"n\" size=\"3\"/><entry><a x=\"1\">v</a></entry></r>",
     {{}, {{"a", "v"}}},
     {}},
    {"an element with children stores under its last child", "entry",
     "<r><entry><a><b>1</b>\n</a></entry></r>",
     {{{"b", "1\n"}}},
     {}},
    {"meta records go to their own list", "entry",
     "<r><meta><total>2</total><path>/x</path></meta>"
     "<entry><name>a</name></entry><entry><name>b</name></entry></r>",
     {{{"name", "a"}}, {{"name", "b"}}},
     {{{"path", "/x"}, {"total", "2"}}}},
    {"record name meta makes meta ordinary records", "meta",
     "<r><meta><a>1</a></meta></r>",
     {{{"a", "1"}}},
     {}},
    {"prefixed element counts by local name, case matters", "entry",
     "<r xmlns:p=\"urn:x\"><p:entry><p:name>a</p:name></p:entry><Entry><name>b</name></Entry></r>",
     {{{"name", "a"}}},
     {}},
    {"no matching element gives nothing", "status",
     "<r><entry><name>a</name></entry></r>",
     {},
     {}},
    {"empty record name collects meta only", "",
     "<r><entry><name>a</name></entry><meta><m>1</m></meta></r>",
     {},
     {{{"m", "1"}}}},
    {"text outside records and directly in a record is ignored", "entry",
     "<r>lead<x>outside</x><entry>stray<name>a</name>tail</entry></r>",
     {{{"name", "a"}}},
     {}},
    {"comments, processing instructions and a DTD change nothing", "entry",
     "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"ee\">]><r><!-- c --><?pi x?>"
     "<entry><name>a<!-- inner -->b&e;</name></entry></r>",
     {{{"name", "abee"}}},
     {}},
    {"UTF-8 text passes through unchanged", "entry",
     "<r><entry><name>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC</name></entry></r>",
     {{{"name", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"}}},
     {}},
    // One field that cannot be read costs that field, never the document.
    {"a byte that is not UTF-8 leaves out its field only", "entry",
     "<r><entry><name>a\xFF" "b</name><size>1</size></entry><entry><name>c</name></entry></r>",
     {{{"size", "1"}}, {{"name", "c"}}},
     {}},
    {"sequences cut, overlong, surrogate or past the last code point are unreadable", "entry",
     "<r><entry><a>\xC3</a><b>\xC3(</b><c>\xC0\xAF</c><d>\xED\xA0\x80</d><e>\xF4\x90\x80\x80</e>"
     "<f>\xE2\x82</f><g>\xF0\x9F\x98\x80</g></entry></r>",
     {{{"g", "\xF0\x9F\x98\x80"}}},
     {}},
    {"references to characters XML does not allow leave out their field", "config",
     "<r><config><bell>a&#x7;b</bell><nul>&#0;</nul><far>&#x110000;</far><huge>&#99999999999999999999;</huge>"
     "<fffe>&#xFFFE;</fffe><ok>&#65;&#x42;&#x1F600;&#9;</ok><mute>1</mute></config></r>",
     {{{"mute", "1"}, {"ok", "AB\xF0\x9F\x98\x80\t"}}},
     {}},
    {"raw control characters and U+FFFF are unreadable, tab and line ends are not", "config",
     "<r><config><c>\x07</c><f>\xEF\xBF\xBF</f><ok>a\tb\nc</ok><own>\xEF\xB7\x90</own></config></r>",
     {{{"ok", "a\tb\nc"}}},
     {}},
    {"inside CDATA and comments a reference is text", "config",
     "<r><!-- &#x7; \xFF --><config><p><![CDATA[<a>&#x7;</a>]]></p><q>&amp;#x7;</q></config></r>",
     {{{"p", "<a>&#x7;</a>"}, {"q", "&#x7;"}}},
     {}},
    {"an unreadable meta field leaves the meta record's others", "entry",
     "<r><meta><total>\xFF</total><realpath>/a</realpath></meta><entry><name>x</name></entry></r>",
     {{{"name", "x"}}},
     {{{"realpath", "/a"}}}},
    {"a repeated field once unreadable stays out", "entry",
     "<r><entry><n>\xFF</n><n>b</n><m>c</m></entry></r>",
     {{{"m", "c"}}},
     {}},
    {"another encoding declared: its bytes are its characters", "entry",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><entry><name>\xFF</name></entry></r>",
     {{{"name", "\xC3\xBF"}}},
     {}},
    {"UTF-8 declared with a byte-order mark: mended", "entry",
     "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><r><entry><name>\xFF</name><k>v</k></entry></r>",
     {{{"k", "v"}}},
     {}},
    // A record opened inside an open one replaces it; it must be listed once.
    {"nested record is appended once", "entry",
     "<r><entry><a>1</a><entry><b>2</b></entry><c>3</c></entry><entry><d>4</d></entry></r>",
     {{{"b", "2"}}, {{"d", "4"}}},
     {}},
    {"meta inside a record is listed once, as meta", "entry",
     "<r><entry><a>1</a><meta><m>1</m></meta></entry></r>",
     {},
     {{{"m", "1"}}}},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// XmlCase. Without it, a failing case would be printed as a dump of the object's bytes.
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.what; }

class XmlReplies : public ::testing::TestWithParam<XmlCase> {};

// Rows with unreadable bytes must parse without an exception too: one thrown by parse would fail
// the test before either list is compared.
TEST_P(XmlReplies, FlattenAsExpected) {
  const XmlCase& c = GetParam();
  Parsed p = parse(c.recordName, c.xml);
  EXPECT_EQ(p.records, c.records) << c.what;
  EXPECT_EQ(p.meta, c.meta) << c.what;
}

// The cases are numbered by their position in the table, so a row inserted in the middle changes
// the test names of those after it.
INSTANTIATE_TEST_SUITE_P(Table, XmlReplies, ::testing::ValuesIn(kCases));

// A reader learns which fields of a record were left out, while the record
// is handed on, and how many in all; a sequence or a reference cut by the
// parser's blocks is read whole.
TEST(XmlReader, UnreadableFieldsAreToldPerRecordAndCutsBetweenBlocksAreWhole) {
  const std::string pad(4093, 'p');  // puts what follows across the first block's end
  const std::vector<std::string> across = {"\xE2\x82\xAC", "&#x1F600;", "&#65;"};
  for (const std::string& cut : across) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(cut + " shifted " + std::to_string(shift));
      // The first record has an unreadable name, spoiled by the byte after the sequence, and a
      // readable k holding the same sequence alone. In the second both fields are unreadable, and
      // the third is intact.
      const std::string xml = "<r><entry><pad>" + pad.substr(shift) + "</pad><name>" + cut + "\xFF</name><k>" + cut +
                              "</k></entry><entry><name>b&#x7;</name><x>\x01</x></entry><entry><name>c</name></entry></r>";
      Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
      std::vector<std::set<std::string>> told;
      std::vector<Record> records;
      // The sink asks the handler from inside the callback because the set belongs to the record
      // being handed on. Both the set and the record are copied, as the parse goes on after each
      // call.
      h.setRecordSink([&](Record& r) {
        told.push_back(h.unreadableFields());
        records.push_back(r);
      });
      Quovan::parseXmlText(h, xml);
      // The second record has no readable field left, yet it is still handed on; dropping it would
      // give two.
      ASSERT_EQ(3u, records.size());
      EXPECT_EQ((std::set<std::string>{"name"}), told[0]);
      EXPECT_EQ((std::set<std::string>{"name", "x"}), told[1]);
      EXPECT_TRUE(told[2].empty());
      EXPECT_EQ(0u, records[0].count("name"));
      // The raw euro sign comes through as its own three bytes, &#65; is decoded to A, and
      // &#x1F600; becomes the four UTF-8 bytes of that code point.
      const std::string read = cut == "\xE2\x82\xAC" ? cut : cut == "&#65;" ? "A" : "\xF0\x9F\x98\x80";
      EXPECT_EQ(read, records[0]["k"]);
      EXPECT_EQ("c", records[2]["name"]);
      // Counts fields over the whole document, not records: one in the first, two in the second,
      // none in the third.
      EXPECT_EQ(3u, h.unreadableCount());
    }
  }
}

// The mender reads a document in any pieces as it reads it whole: a
// declaration, a sequence or a reference cut anywhere.
TEST(XmlMender, PiecesOfAnySizeMendAsTheWhole) {
  for (const XmlCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string whole;
    Quovan::XmlMender once;
    // Mending in one call gives the reference that each piecewise run is compared with. finish
    // must follow the last piece in both, since input may end in the middle of a sequence and
    // whatever is still held back has to come out.
    once.mend(c.xml.data(), c.xml.size(), whole);
    once.finish(whole);
    // A piece of one byte cuts at every position; the other sizes give pieces that hold the end of
    // one sequence and the start of the next.
    for (std::size_t piece : {1, 2, 3, 5, 7}) {
      std::string mended;
      // A mender carries its state from one call to the next, so each piece size starts with a new
      // one.
      Quovan::XmlMender pieces;
      for (std::size_t at = 0; at < c.xml.size(); at += piece)
        pieces.mend(c.xml.data() + at, std::min(piece, c.xml.size() - at), mended);
      pieces.finish(mended);
      EXPECT_EQ(whole, mended) << piece;
      // Equal text alone is not enough: the marks made while mending have to agree as well,
      // wherever the cuts fall.
      EXPECT_EQ(once.marks(), pieces.marks()) << piece;
    }
  }
}

// The order comes from the record, not from the document, where result stands first. Capitals sort
// before small letters, so Zed leads.
TEST(XmlReader, FieldsIterateInByteOrder) {
  Parsed p = parse("command", "<c><command><result>1</result><Zed>z</Zed><message>OK</message></command></c>");
  ASSERT_EQ(p.records.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : p.records[0]) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "message", "result"}));
}

// Each call returns its own list, but the entries point to the same records. A caller that changes
// a record through one list changes it for the holders of the others too, and must copy the record
// to avoid that.
TEST(XmlReader, ListsShareRecordObjects) {
  Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
  Quovan::parseXmlText(h, "<r><entry><name>a</name></entry></r>");
  RecordList a = h.getParsedData();
  RecordList b = h.getParsedData();
  ASSERT_EQ(a.size(), 1u);
  (*a[0])["name"] = "changed";
  EXPECT_EQ(b[0]->at("name"), "changed");
}

TEST(XmlReader, MalformedDocumentThrowsFromTheDriver) {
  Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
  // The end tag does not match the open name element. Such an error reaches the caller from
  // parseXmlText, unlike parseQuovanXML, which logs it and returns what it has.
  EXPECT_THROW(Quovan::parseXmlText(h, "<r><entry><name>a</entry></r>"), Poco::Exception);
  EXPECT_THROW(Quovan::parseXmlText(h, "<r><x:entry/></r>"), Poco::Exception);  // unbound prefix
  EXPECT_THROW(Quovan::parseXmlFile(h, "/nonexistent/px-no-such-file.xml"), Poco::Exception);
}

TEST(XmlReader, ExternalEntitiesAreNotFetched) {
  // A reply must not be able to pull a local file into a record.
  Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
  // Refusing the document and reading it without the entity are both accepted. What counts is
  // checked afterwards on whatever records the handler holds.
  try {
    Quovan::parseXmlText(h,
                         "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                         "<r><entry><name>a&x;</name></entry></r>");
  } catch (const Poco::Exception&) {
  }
  for (const auto& r : h.getParsedData()) {
    // A local password file normally starts with the root account, so "root:" in the field would
    // mean that the file's text got in.
    auto it = r->find("name");
    if (it != r->end()) {
      EXPECT_EQ(it->second.find("root:"), std::string::npos);
    }
  }
}

// CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
  // CPU time does not advance while the thread waits for a processor, so other load on the machine
  // distorts the limits below far less than wall-clock time would.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The parser rescans a token that is not complete yet each time input
// arrives; a token without end must fail long before that costs time, and
// the cost of many long tokens stays in proportion to their bytes. Long texts
// are reported piece by piece and parse whatever their length.
TEST(XmlReader, CostStaysInProportionToTheDocument) {
  const std::size_t limit = Quovan::MAX_SILENT_BYTES;
  // At 16 MiB, rescanning the token from its start for each new block would mean quadratic work,
  // enough to break the time limit if the parser were not stopped early.
  const std::string endless(16u * 1024 * 1024, 'x');
  const struct {
    const char* what;
    std::string xml;
  } endlessTokens[] = {
      {"a name before the first element", endless},
      {"an attribute value", "<entries><entry a=\"" + endless},
      {"an attribute value with '>' inside", "<entries a=\"" + [] {
         // A '>' follows every 1000 letters, but inside a quoted value it does not end the tag. A
         // guard that took each '>' for the end of a token would let this one run on without
         // limit.
         std::string s;
         while (s.size() < 4u * 1024 * 1024) s += std::string(1000, 'x') + ">";
         return s;
       }()},
      {"a comment", "<entries><!--" + endless},
      {"an element name", "<entries><" + endless},
  };
  for (const auto& c : endlessTokens) {
    SCOPED_TRACE(c.what);
    Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
    const double start = threadCpuSeconds();
    try {
      Quovan::parseXmlText(h, c.xml);
      // Reaching this line means the document was accepted, although its token has no end. An
      // exception of another type is not caught here and fails the test as well.
      ADD_FAILURE() << "parsed";
    } catch (const Poco::XML::XMLException& e) {
      // Each of these documents is also incomplete and would fail as malformed at its end. The
      // text tells the early stop from that late error.
      EXPECT_NE(e.displayText().find("no XML event within"), std::string::npos) << e.displayText();
    }
    EXPECT_LT(threadCpuSeconds() - start, PxTest::hangBoundSeconds(2.0));
  }

  // Tokens just short of the limit, one after another: 8 MiB of them.
  std::string manyLong = "<entries>";
  // Each attribute value is 1024 bytes short of the limit, which leaves room for the tag around
  // it. The parser must report an event for every element, so the silent stretch starts again each
  // time and the limit is not reached.
  while (manyLong.size() < 8u * 1024 * 1024)
    manyLong += "<entry><name a=\"" + std::string(limit - 1024, 'v') + "\">n</name></entry>";
  manyLong += "</entries>";
  // A text of 8 MiB, and one of entity references.
  std::string longText = "<entries><entry><name>" + std::string(8u * 1024 * 1024, 't') + "</name></entry>";
  longText += "<entry><name>";
  // One million bytes of references that decode to 200,000 ampersands, all joined into a single
  // field.
  for (int i = 0; i < 200000; ++i) longText += "&amp;";
  longText += "</name></entry></entries>";
  // Goes through pointers because a braced list of strings would copy both documents of 8 MiB and
  // more.
  for (const std::string* xml : {&manyLong, &longText}) {
    Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
    const double start = threadCpuSeconds();
    EXPECT_NO_THROW(Quovan::parseXmlText(h, *xml));
    EXPECT_LT(threadCpuSeconds() - start, PxTest::hangBoundSeconds(4.0));
    EXPECT_FALSE(h.getParsedData().empty());
  }
}

// The stream ends inside an end tag. The parser's error does not leave parseQuovanXML: it is
// logged as one line, and the records already closed are returned. The third never closed, so its
// version is missing from the result.
TEST(ParseQuovanXML, StreamCutInsideThirdRecordKeepsTheFirstTwo) {
  PxTest::LogCapture log("root");
  std::istringstream in(
      "<reply><info><version>1</version></info><info><version>2</version></info>"
      "<info><version>3</vers");
  RecordList l = Quovan::QuovanXmlParser::parseQuovanXML("info", in);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]->at("version"), "1");
  EXPECT_EQ(l[1]->at("version"), "2");
  auto texts = log.lines();
  ASSERT_EQ(texts.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // length check after it asks for some error text behind the prefix without fixing the parser's
  // wording.
  EXPECT_EQ(texts[0].rfind("parseQuovanXML : ", 0), 0u) << texts[0];
  EXPECT_GT(texts[0].size(), std::string("parseQuovanXML : ").size());
}

// Only the record list is returned, so the meta record in front leaves no trace, and a complete
// document gives the fields of info as they stand.
TEST(ParseQuovanXML, DropsMetaAndReadsTheUpdateDescription) {
  std::istringstream in(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><meta><x>1</x></meta>"
      "<info><version>17.3.0.40000</version><osxurl>https://h/x.pkg</osxurl></info></root>");
  RecordList l = Quovan::QuovanXmlParser::parseQuovanXML("info", in);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(*l[0], (Record{{"osxurl", "https://h/x.pkg"}, {"version", "17.3.0.40000"}}));
}

// No input at all is not a well-formed document, so this takes the same path as a cut stream: one
// log line and an empty list, with no exception for the caller.
TEST(ParseQuovanXML, EmptyStreamGivesNothing) {
  PxTest::LogCapture log("root");
  std::istringstream in("");
  EXPECT_TRUE(Quovan::QuovanXmlParser::parseQuovanXML("info", in).empty());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(XmlReader, DumpWritesHeadersFieldsAndSeparators) {
  PxTest::LogCapture log("root");
  Quovan::QuovanXmlHandler h(Quovan::ENTRY_RECORD);
  // The meta fields stand in reverse order and the first entry is empty, so the dump has to show
  // both sorting and a record without fields.
  Quovan::parseXmlText(h, "<r><meta><b>2</b><a>1</a></meta><entry/><entry><n>x</n></entry></r>");
  h.printParsedData();
  const std::string stars = " " + std::string(34, '*') + " ";
  // A separator follows each record, not each field. The empty entry therefore gives a bare line
  // of stars right after the header, and the second gives its field and then another. Meta records
  // get none.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{" === META DATA  ===", "a : 1", "b : 2",
                                                   " === RECORD DATA  ===", stars, "n : x", stars}));
  for (auto p : log.priorities()) EXPECT_EQ(p, Poco::Message::PRIO_DEBUG);
}

// The meta header is printed even when there is no meta record, so a reader of the log can tell an
// empty section from a missing one.
TEST(XmlReader, DumpOfEmptyRecordIsHeadersAndOneSeparator) {
  PxTest::LogCapture log("root");
  Quovan::QuovanXmlHandler h("command");
  Quovan::parseXmlText(h, "<r><command/></r>");
  h.printParsedData();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{" === META DATA  ===", " === RECORD DATA  ===",
                                                   " " + std::string(34, '*') + " "}));
}

TEST(XmlReader, SetRecordNameAppliesToLaterElements) {
  // Without a record name no element counts as a record, so the first parse finds nothing. The
  // same handler then reads the same text under a new name, which shows that the name is consulted
  // during parsing and not fixed at construction.
  Quovan::QuovanXmlHandler h;
  Quovan::parseXmlText(h, "<r><entry><a>1</a></entry></r>");
  EXPECT_TRUE(h.getParsedData().empty());
  h.setRecordName(Quovan::ENTRY_RECORD);
  Quovan::parseXmlText(h, "<r><entry><a>1</a></entry></r>");
  EXPECT_EQ(h.getParsedData().size(), 1u);
}

}  // namespace
