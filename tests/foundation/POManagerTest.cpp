// Translation catalogues: reading PO text, and the manager over zip archives.
#include "connector/POManager.h"
#include "connector/UiText.h"
#include "support/LogCapture.h"
#include "support/TempEnv.h"
#include "ZipArchiveBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using Map = std::map<std::string, std::string>;

// One row of the table below: a PO text and what a loader must answer after reading it.
struct PoCase {
  const char* what;
  std::string text;
  Map expected;  // id -> translation, checked through getTranslation
  // Counts entries read, not distinct ids: the duplicate row expects 2 although one id can be
  // looked up.
  uint32_t count;
  // The loader answers an empty string for an id it does not hold, which is how absence is
  // checked. The manager differs: it gives the id back.
  std::vector<std::string> absent;  // ids that must not be found
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PoCase. Without it a failing row would be printed as raw bytes instead of its description.
void PrintTo(const PoCase& c, std::ostream* os) { *os << c.what; }

// Defined ahead of the table because the rows join these strings in while the table is
// initialised, and objects in one source file are initialised in order of definition.
const std::string kLongId(5000, 'x');
const std::string kLongText(3000, 'y');

// Some expected values look odd because a text loses its first and last character whatever they
// are. In the swallowing row the lines after msgstr give x, then a space from "# c", then sgid "B
// from msgid "B", joined to x sgid "B. In the row with two carriage returns one is dropped and the
// other is taken for the closing quote, so the id stays A" with its quote. Rows that expect an id
// to map to itself cover a missing or empty translation, which still counts as an entry.
const PoCase kPoCases[] = {
    {"empty input", "", {}, 0, {}},
    {"one-line pair", "msgid \"Open Drive\"\nmsgstr \"Ouvrir le lecteur\"\n", {{"Open Drive", "Ouvrir le lecteur"}}, 1, {}},
    {"duplicate id keeps the first, counts both",
     "msgid \"Open Drive\"\nmsgstr \"first\"\n\nmsgid \"Open Drive\"\nmsgstr \"second\"\n",
     {{"Open Drive", "first"}}, 2, {}},
    {"empty translation maps to the id", "msgid \"Exit\"\nmsgstr \"\"\n\n", {{"Exit", "Exit"}}, 1, {}},
    {"header entry stores nothing",
     "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Language: fr\\n\"\n\n"
     "msgid \"Help\"\nmsgstr \"Aide\"\n",
     {{"Help", "Aide"}}, 1, {""}},
    {"msgstr without an id stores nothing", "msgstr \"orphan\"\n", {}, 0, {"orphan"}},
    {"multi-line id and text are joined",
     "msgid \"\"\n\"Hello \"\n\"world\"\nmsgstr \"\"\n\"Bonjour \"\n\"monde\"\n\n",
     {{"Hello world", "Bonjour monde"}}, 1, {}},
    {"comments and contexts are passed over",
     "# translator comment\n#, fuzzy\nmsgctxt \"menu\"\nmsgid \"Save\"\nmsgstr \"Sichern\"\n",
     {{"Save", "Sichern"}}, 1, {}},
    {"one-line id followed by a comment maps to itself",
     "msgid \"Cancel\"\n# lost\nmsgstr \"Abbrechen\"\n", {{"Cancel", "Cancel"}}, 1, {"Abbrechen"}},
    {"one-line id on the last line maps to itself", "msgid \"Last\"", {{"Last", "Last"}}, 1, {}},
    {"multi-line id reaching the end stores nothing", "msgid \"Keep\"\nmsgstr \"K\"\nmsgid \"\"\n\"Lost\"\n",
     {{"Keep", "K"}}, 1, {"Lost"}},
    {"backslashes stay as written", "msgid \"Say \\\"hi\\\"\"\nmsgstr \"Dis \\\"salut\\\"\\n\"\n",
     {{"Say \\\"hi\\\"", "Dis \\\"salut\\\"\\n"}}, 1, {}},
    {"multi-line text swallows a following comment until an empty line",
     "msgid \"A\"\nmsgstr \"\"\n\"x\"\n# c\nmsgid \"B\"\n\nmsgid \"C\"\nmsgstr \"c\"\n",
     {{"A", "x sgid \"B"}, {"C", "c"}}, 2, {"B"}},
    {"plural forms are not understood", "msgid \"file\"\nmsgid_plural \"files\"\nmsgstr[0] \"Datei\"\n",
     {{"file", "file"}}, 1, {"files"}},
    // Line ends written by other tools.
    {"CRLF one-line entries", "msgid \"Open\"\r\nmsgstr \"Ouvrir\"\r\n\r\nmsgid \"Close\"\r\nmsgstr \"Fermer\"\r\n",
     {{"Open", "Ouvrir"}, {"Close", "Fermer"}}, 2, {"Open\""}},
    {"CRLF multi-line entries and header",
     "msgid \"\"\r\nmsgstr \"\"\r\n\"Language: de\\n\"\r\n\r\nmsgid \"\"\r\n\"Two \"\r\n\"words\"\r\nmsgstr \"\"\r\n"
     "\"Zwei \"\r\n\"Worte\"\r\n\r\nmsgid \"Next\"\r\nmsgstr \"Weiter\"\r\n",
     {{"Two words", "Zwei Worte"}, {"Next", "Weiter"}}, 2, {""}},
    {"only one carriage return is dropped", "msgid \"A\"\r\r\nmsgstr \"B\"\r\n", {{"A\"", "B"}}, 1, {"A"}},
    // Lines of any length.
    {"long lines are read whole",
     "msgid \"" + kLongId + "\"\nmsgstr \"" + kLongText + "\"\nmsgid \"After\"\nmsgstr \"Apres\"\n",
     {{kLongId, kLongText}, {"After", "Apres"}}, 2, {}},
    {"long continuation lines are read whole",
     "msgid \"\"\n\"" + kLongId + "\"\nmsgstr \"\"\n\"" + kLongText + "\"\n\nmsgid \"After\"\nmsgstr \"Apres\"\n",
     {{kLongId, kLongText}, {"After", "Apres"}}, 2, {}},
    // Lines too short to hold a text never read outside the line.
    {"short keyword lines give empty texts",
     "msgid\nmsgstr \"x\"\nmsgid \"\nmsgstr\nmsgid \"Ok\"\nmsgstr \"\nmsgid \"Z\"\nmsgstr \"z\"\n",
     {{"Ok", "Ok"}, {"Z", "z"}}, 2, {}},
    {"last continuation line without a line feed is used",
     "msgid \"Hi\"\nmsgstr \"\"\n\"Sal\"\n\"ut\"", {{"Hi", "Salut"}}, 1, {}},
    {"UTF-8 texts pass through",
     "msgid \"Language:\"\nmsgstr \"\xE8\xAF\xAD\xE8\xA8\x80:\"\n", {{"Language:", "\xE8\xAF\xAD\xE8\xA8\x80:"}}, 1, {}},
};

class PoCatalogues : public ::testing::TestWithParam<PoCase> {};

// Each row gets a fresh loader, so no entry can carry over from another row.
TEST_P(PoCatalogues, Read) {
  const PoCase& c = GetParam();
  Connector::PoLoader loader;
  // Validity tells whether a load has taken place, not whether entries exist: the empty input row
  // must turn it true with a count of 0.
  EXPECT_FALSE(loader.isValid());
  std::istringstream in(c.text);
  EXPECT_TRUE(loader.load(in));
  EXPECT_TRUE(loader.isValid());
  EXPECT_EQ(loader.getNumStrings(), c.count);
  // The id is cut to 40 characters in the failure message, since the long rows use ids of 5000.
  for (const auto& kv : c.expected) EXPECT_EQ(loader.getTranslation(kv.first), kv.second) << kv.first.substr(0, 40);
  for (const auto& id : c.absent) EXPECT_EQ(loader.getTranslation(id), "") << id;
}

INSTANTIATE_TEST_SUITE_P(Table, PoCatalogues, ::testing::ValuesIn(kPoCases));

// The input gives b before a, and the XML must list a first, so the order comes from the ids and
// not from the file. A CDATA section cannot hold "]]>", so the id a]]>x is split across two: the
// first ends after a]] and the second starts with >x. An XML parser joins them back to the same
// id.
TEST(PoLoader, TranslationXmlIsOrderedAndSurvivesCdataTerminators) {
  Connector::PoLoader loader;
  std::istringstream in("msgid \"b\"\nmsgstr \"B\"\nmsgid \"a]]>x\"\nmsgstr \"<A>\"\n");
  loader.load(in);
  const std::string xml = loader.getTranslationXML();
  EXPECT_EQ(xml,
            "<translations>"
            "<translation><key><![CDATA[a]]]]><![CDATA[>x]]></key><value><![CDATA[<A>]]></value></translation>"
            "<translation><key><![CDATA[b]]></key><value><![CDATA[B]]></value></translation>"
            "</translations>");
  // Without entries the root element is still written, so a reader gets well-formed XML.
  Connector::PoLoader empty;
  std::istringstream none("");
  empty.load(none);
  EXPECT_EQ(empty.getTranslationXML(), "<translations></translations>");
}

// --- the manager over real archives -------------------------------------------------

const char* kFrench = "msgid \"Open Drive\"\nmsgstr \"Ouvrir le lecteur\"\n\nmsgid \"Exit\"\nmsgstr \"Quitter\"\n";
// The literal is split after \xB6 because a hex escape takes in as many hex digits as follow, and
// the two f of "ffnen" would be read as part of it.
const char* kGerman = "msgid \"Open Drive\"\nmsgstr \"Laufwerk \xC3\xB6" "ffnen\"\n";
// An empty translation stands for the id itself, so this catalogue answers Exit with Exit and
// counts as one string.
const char* kEnglish = "msgid \"Exit\"\nmsgstr \"\"\n";

// Gives each test a new manager and its own place for archives. Members are destroyed in reverse
// order, so the manager goes before the environment that supplied its archive paths.
class Translations : public ::testing::Test {
 protected:
  // Returns the path because the manager knows an archive by it: the same string serves to add, to
  // add again and to remove.
  std::string archive(const std::string& name, const std::vector<pxtest::ZipMember>& members) {
    const std::string p = env.file(name);
    pxtest::writeZip(p, members);
    return p;
  }
  PxTest::TempEnv env;
  Connector::PoManager mgr;
};

// Follows one master archive through registration, a first language, a switch, and a language
// without a catalogue. The steps build on each other, so their order matters.
TEST_F(Translations, MasterArchiveGivesLanguagesAndTranslates) {
  PxTest::LogCapture log("PoManager");
  const std::string path = archive("translationsdc.zip", {{"french.po", kFrench},
                                                          {"german.po", kGerman, true},
                                                          {"english.po", kEnglish},
                                                          {"README.txt", "r"},
                                                          {"NOTES", "n"}});
  EXPECT_TRUE(mgr.addMasterPoVfs(path, "core"));
  // The list comes from the member names with their ending cut off, and is not limited to .po
  // files: README.txt appears as README, and NOTES, which has no ending, as it is.
  EXPECT_EQ(mgr.getTranslationLanguageList(),
            (std::set<std::string>{"NOTES", "README", "english", "french", "german"}));
  // No language has been chosen yet, so this is answered with the default, english.
  EXPECT_EQ(mgr.getTranslation("Exit"), "Exit");
  mgr.initLanguage("french");
  EXPECT_EQ(mgr.getLanguage(), "french");
  EXPECT_EQ(mgr.getTranslation("Open Drive"), "Ouvrir le lecteur");
  // An id the catalogue lacks comes back unchanged, so the caller has something to show in any
  // case.
  EXPECT_EQ(mgr.getTranslation("Unknown text"), "Unknown text");
  EXPECT_EQ(mgr.getTranslation(""), "");
  EXPECT_TRUE(mgr.setLanguage("german"));
  EXPECT_EQ(mgr.getTranslation("Open Drive"), "Laufwerk \xC3\xB6" "ffnen");
  // german.po has no entry for Exit. Getting the id, and not the French Quitter, shows that the
  // previous language's entries are gone after a switch.
  EXPECT_EQ(mgr.getTranslation("Exit"), "Exit");
  // A language no member carries: every lookup falls back to its id.
  EXPECT_TRUE(mgr.setLanguage("klingon"));
  EXPECT_EQ(mgr.getTranslation("Open Drive"), "Open Drive");
  // The tag is still registered, but its archive has no member for this language, so the XML has
  // no entries.
  EXPECT_EQ(mgr.getTranslationXML("core"), "<translations></translations>");
  // Second registration of the master does nothing.
  EXPECT_FALSE(mgr.addMasterPoVfs(path, "core"));

  const auto texts = log.lines();
  // Written while the master was added, as english is the default. The count is 1 because an entry
  // with an empty translation is counted too. These checks look for the lines anywhere in the log
  // and do not fix their order.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Loaded Po File english.po with 1 strings successfully!"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Default Language : english"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Setting language to french"), texts.end());
}

// A false result from addMasterPoVfs has two meanings. Here the archive opens but holds no
// english.po, and it stays registered; with an unreadable archive, tested below, nothing is
// registered.
TEST_F(Translations, MissingEnglishCatalogueStillRegistersTheArchive) {
  const std::string path = archive("t.zip", {{"french.po", kFrench}});
  EXPECT_FALSE(mgr.addMasterPoVfs(path, "core"));
  EXPECT_EQ(mgr.getTranslation("Exit"), "Exit");
  EXPECT_FALSE(mgr.addPoVfs(path, "core"));  // already registered
  mgr.initLanguage("french");
  // The French catalogue comes from the archive whose registration returned false above.
  EXPECT_EQ(mgr.getTranslation("Exit"), "Quitter");
  EXPECT_NE(mgr.getTranslationXML("core").find("<![CDATA[Quitter]]>"), std::string::npos);
  // A tag that no archive was added under gives the empty document, not an error.
  EXPECT_EQ(mgr.getTranslationXML("other"), "<translations></translations>");
}

// Covers two ways to fail: a path where no file was made, and a file named .zip whose content is
// plain PO text.
TEST_F(Translations, UnreadableArchiveLogsAndRegistersNothing) {
  PxTest::LogCapture log("PoManager");
  EXPECT_FALSE(mgr.addMasterPoVfs(env.file("missing.zip"), "core"));
  const std::string notZip = env.write("text.zip", "msgid \"a\"\nmsgstr \"b\"\n");
  EXPECT_FALSE(mgr.addMasterPoVfs(notZip, "core"));
  EXPECT_TRUE(mgr.getTranslationLanguageList().empty());
  EXPECT_EQ(mgr.getTranslation("a"), "a");
  const auto texts = log.lines();
  // An assertion that ends the test, because the next lines index both entries and would read past
  // the end of a shorter list.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "addMasterPoVfsException VFS Load Failed");
  // rfind with position 0 matches at the start of the string alone, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(texts[1].rfind("addMasterPoVfsException ", 0), 0u);
  // A good archive can still become the master afterwards.
  EXPECT_TRUE(mgr.addMasterPoVfs(archive("ok.zip", {{"english.po", kEnglish}}), "core"));
}

// B is added before A, yet the first lookup must give A's Sortir, so the path decides and not the
// order of registration. Both archives translate Exit, but only B has Open Drive.
TEST_F(Translations, ArchivesAreSearchedInPathOrder) {
  const std::string a = archive("A.zip", {{"french.po", "msgid \"Exit\"\nmsgstr \"Sortir\"\n"}});
  const std::string b = archive("B.zip", {{"french.po", kFrench}});
  // The language is chosen before an archive exists, so each archive added below has to bring in
  // its French catalogue at once.
  mgr.setLanguage("french");
  EXPECT_TRUE(mgr.addPoVfs(b, "b"));
  EXPECT_TRUE(mgr.addPoVfs(a, "a"));
  EXPECT_EQ(mgr.getTranslation("Exit"), "Sortir");
  // A.zip has no such entry, so the search must go on to B.zip instead of stopping at the first
  // archive.
  EXPECT_EQ(mgr.getTranslation("Open Drive"), "Ouvrir le lecteur");
  EXPECT_TRUE(mgr.removePoVfs(a));
  EXPECT_FALSE(mgr.removePoVfs(a));
  // With A gone, the same id is now answered from B.
  EXPECT_EQ(mgr.getTranslation("Exit"), "Quitter");
}

// Calls changeLanguage directly with a path and a tag, without adding the archive first, and
// examines the loader it returns. The member read is english.po because no other language was set.
TEST_F(Translations, EmptyCatalogueIsValidWithoutEntries) {
  PxTest::LogCapture log("PoManager");
  auto loader = mgr.changeLanguage(archive("e.zip", {{"english.po", ""}}), "core");
  EXPECT_TRUE(loader->isValid());
  EXPECT_EQ(loader->getTag(), "core");
  EXPECT_EQ(loader->getNumStrings(), 0u);
  // Compares the whole log, so one extra message would fail the test too.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Loaded Po File english.po with 0 strings successfully!"}));
}

TEST(TranslationsNoArchive, LookupBeforeRegistrationReturnsTheId) {
  Connector::PoManager mgr;
  EXPECT_EQ(mgr.getLanguage(), "english");
  EXPECT_EQ(mgr.getTranslation("Authentication Required"), "Authentication Required");
  EXPECT_TRUE(mgr.getTranslationLanguageList().empty());
  // An empty name leaves the default language in place.
  mgr.initLanguage("");
  EXPECT_EQ(mgr.getLanguage(), "english");
}

}  // namespace

// A text composed from a template ("%s" for each name, path or figure) is
// shown in the catalogue's language with its values kept; a text no template
// matches whole is left alone, and a template without a translation gives
// the text as it was.
TEST(PoLoader, ComposedTextsTranslateThroughTheirTemplates) {
  // Checks translateComposed first against a small catalogue made to have overlapping templates,
  // then against the shipped German one, and last fillText by itself.
  Connector::PoLoader loader;
  std::istringstream po(
      "msgid \"Uploading changed file %s\"\nmsgstr \"Geänderte Datei %s wird hochgeladen\"\n"
      "msgid \"The file %s is over %s MB.\"\nmsgstr \"Die Datei %s ist über %s MB.\"\n"
      "msgid \"Upload of %s failed: %s\"\nmsgstr \"Hochladen von %s fehlgeschlagen: %s\"\n"
      "msgid \"Upload of %s failed: %s; it will be retried\"\nmsgstr \"Hochladen von %s fehlgeschlagen: %s; neuer Versuch folgt\"\n"
      "msgid \"Mount failed: %s\"\nmsgstr \"Einbinden fehlgeschlagen: %s\"\n"
      "msgid \"%s cannot be read (%s)\"\nmsgstr \"%s kann nicht gelesen werden (%s)\"\n"
      "msgid \"The folder %s cannot be read (%s)\"\nmsgstr \"Der Ordner %s kann nicht gelesen werden (%s)\"\n"
      "msgid \"Kept in %s\"\nmsgstr \"\"\n"
      );
  loader.load(po);
  struct Case {
    const char* text;
    const char* shown;  // nullptr: no template matches
  };
  // Values may be empty: with nothing after "file " the template still fits, and both spaces
  // around the gap remain. In the row with /y the first value is /x and the second is "/y is over
  // 5". "Kept in /r" counts as a match although its text does not change, unlike the nullptr rows,
  // where the call must return false.
  const Case cases[] = {
      {"Uploading changed file /anna/a.txt", "Geänderte Datei /anna/a.txt wird hochgeladen"},
      {"Uploading changed file ", "Geänderte Datei  wird hochgeladen"},
      {"The file /a/b is over 30 MB.", "Die Datei /a/b ist über 30 MB."},
      // A value holding the words that follow it: the first place they fit.
      {"The file /x is over /y is over 5 MB.", "Die Datei /x ist über /y is over 5 MB."},
      {"The file /a/b is over 30 MB", nullptr},  // the end differs
      {"Uploading changed files", nullptr},
      {"Kept in /r", "Kept in /r"},
      // Of two templates that fit, the one with more fixed words.
      {"Upload of /a failed: timed out; it will be retried", "Hochladen von /a fehlgeschlagen: timed out; neuer Versuch folgt"},
      {"Upload of /a failed: timed out", "Hochladen von /a fehlgeschlagen: timed out"},  // an entry without a translation stands for itself
      // Of two that fit, the one that explains more of the text with the
      // values it translates in turn: "Mount failed: %s" around the folder's
      // sentence, not "%s cannot be read (%s)" around the rest.
      {"Mount failed: The folder /m cannot be read (Permission denied)",
       "Einbinden fehlgeschlagen: Der Ordner /m kann nicht gelesen werden (Permission denied)"},
      {"The key /k cannot be read (bad)", "The key /k kann nicht gelesen werden (bad)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset so that a call which finds no template but still writes to the output is caught.
    std::string out = "untouched";
    EXPECT_EQ(c.shown != nullptr, loader.translateComposed(c.text, out));
    EXPECT_EQ(c.shown ? c.shown : "untouched", out);
  }
  // The shipped German catalogue, with reasons composed inside reasons: the
  // proxy's refusal, a certificate refused, the TLS set-up refused, the cache
  // not cleared because of what stands at its folder.
  Connector::PoLoader german;
  // Reads the catalogue from the source tree, so rewording one of these entries in german.po means
  // changing the expected texts below as well.
  std::ifstream shipped(std::string(PX_SOURCE_DIR) + "/client/resources/translations/german.po");
  german.load(shipped);
  // The outer sentence and the reason inside it must both come out in German, while values stay as
  // they were: paths, the host name, the 407 status and the library's words in brackets, such as
  // "self-signed certificate".
  const Case shippedCases[] = {
      {"The proxy refused the connection: the proxy px.lan did not accept the proxy user name and password (407 "
       "Proxy Authentication Required); check them in the proxy settings",
       "Der Proxy hat die Verbindung abgelehnt: der Proxy px.lan hat den Benutzernamen und das Passwort für den "
       "Proxy nicht angenommen (407 Proxy Authentication Required); bitte prüfen Sie sie in den Proxy-Einstellungen"},
      {"The server's certificate is not trusted: it is not issued by the CA file /c/ca.pem (self-signed "
       "certificate). (SSL Exception: handshake failed)",
       "Dem Zertifikat des Servers wird nicht vertraut: Es ist nicht ausgestellt von dem, was hier als "
       "vertrauenswürdig gilt: die CA-Datei /c/ca.pem (self-signed certificate). (SSL Exception: handshake failed)"},
      {"TLS set-up failed: the CA file /c/ca.pem is a folder, not a file of certificates. No HTTPS connection is "
       "made until this is corrected; the next sign-in reads it again",
       "TLS-Einrichtung fehlgeschlagen: die CA-Datei /c/ca.pem ist ein Ordner, keine Datei mit Zertifikaten. Bis "
       "dies behoben ist, wird keine HTTPS-Verbindung aufgebaut; die nächste Anmeldung liest es erneut"},
      {"The cached data was not cleared: the folder /h/.cache/W belongs to another user (user id 0); it is not used",
       "Die zwischengespeicherten Daten wurden nicht gelöscht: der Ordner /h/.cache/W gehört einem anderen Benutzer "
       "(Benutzer-ID 0); er wird nicht verwendet"},
      {"The cache cannot be used: a symbolic link stands in place of the folder /h/.cache/W; it is not followed and "
       "not used",
       "Der Zwischenspeicher kann nicht verwendet werden: an der Stelle des Ordners /h/.cache/W steht ein symbolischer "
       "Link; er wird weder verfolgt noch verwendet"},
  };
  for (const Case& c : shippedCases) {
    SCOPED_TRACE(c.text);
    std::string out = "untouched";
    EXPECT_TRUE(german.translateComposed(c.text, out));
    EXPECT_EQ(c.shown, out);
  }
  // With no value to put in, the placeholder stays in the text.
  EXPECT_EQ("The file %s is larger", Quovan::fillText("The file %s is larger", {}));
  // Values fill the placeholders from left to right.
  EXPECT_EQ("a 1 b 2 c", Quovan::fillText("a %s b %s c", {"1", "2"}));
}
