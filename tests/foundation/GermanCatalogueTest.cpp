// The German catalogue against the texts the program looks up: every text
// that reaches a translation call (directly, through a helper that hands its
// argument on, or marked with PX_TR where it is written) has a German entry.
// The texts are found in the sources by their use, so a new text without its
// entry fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The calls whose argument is looked up in the catalogues, and the marks (the
// platform layer has its own).
const std::set<std::string> kTranslationCalls = {"uiTr", "getTranslation", "tr", "withFuse", "PX_TR", "PX_PLATFORM_TR"};

struct Token {
  enum Kind { Identifier, Text, Punctuation } kind;
  std::string value;  // a text as written between its quotes, adjacent ones joined
};

// The file's tokens, comments and preprocessor lines left out.
std::vector<Token> tokens(const std::string& source) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = source.size();
  bool lineStart = true;
  while (i < n) {
    const char c = source[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (lineStart && c == '#') {
      while (i < n && source[i] != '\n') i += source[i] == '\\' ? 2 : 1;
    } else if (source.compare(i, 2, "//") == 0) {
      while (i < n && source[i] != '\n') ++i;
    } else if (source.compare(i, 2, "/*") == 0) {
      const size_t end = source.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '"' || (c == 'R' && i + 1 < n && source[i + 1] == '"')) {
      lineStart = false;
      std::string text;
      if (c == 'R') {  // R"delim( ... )delim"
        const size_t open = source.find('(', i + 2);
        const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
        const size_t end = source.find(close, open);
        text = source.substr(open + 1, end - open - 1);
        i = end + close.size();
      } else {
        size_t j = i + 1;
        while (j < n && source[j] != '"') j += source[j] == '\\' ? 2 : 1;
        text = source.substr(i + 1, j - i - 1);
        i = j + 1;
      }
      if (!out.empty() && out.back().kind == Token::Text)
        out.back().value += text;
      else
        out.push_back({Token::Text, text});
    } else if (c == '\'') {
      lineStart = false;
      size_t j = i + 1;
      while (j < n && source[j] != '\'') j += source[j] == '\\' ? 2 : 1;
      i = j + 1;
      out.push_back({Token::Punctuation, "'"});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      lineStart = false;
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(source[j])) || source[j] == '_')) ++j;
      out.push_back({Token::Identifier, source.substr(i, j - i)});
      i = j;
    } else {
      lineStart = false;
      out.push_back({Token::Punctuation, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool is(const std::vector<Token>& t, size_t i, const char* punctuation) {
  return i < t.size() && t[i].kind == Token::Punctuation && t[i].value == punctuation;
}

// The index of the bracket that closes the one at `open`.
size_t closing(const std::vector<Token>& t, size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (is(t, i, "(") || is(t, i, "[") || is(t, i, "{")) ++depth;
    if ((is(t, i, ")") || is(t, i, "]") || is(t, i, "}")) && --depth == 0) return i;
  }
  return t.size();
}

// The arguments of the call whose "(" is at `open`: each as its token range.
std::vector<std::pair<size_t, size_t>> arguments(const std::vector<Token>& t, size_t open) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t end = closing(t, open);
  size_t from = open + 1;
  int depth = 0;
  for (size_t i = open + 1; i < end; ++i) {
    if (is(t, i, "(") || is(t, i, "[") || is(t, i, "{")) ++depth;
    if (is(t, i, ")") || is(t, i, "]") || is(t, i, "}")) --depth;
    if (depth == 0 && is(t, i, ",")) {
      out.emplace_back(from, i);
      from = i + 1;
    }
  }
  if (end > open + 1) out.emplace_back(from, end);
  return out;
}

// The texts an argument gives whole: a text alone, or the texts a choice
// (`a ? "x" : "y"`) picks from.
std::vector<std::string> textsOf(const std::vector<Token>& t, std::pair<size_t, size_t> arg) {
  std::vector<std::string> out;
  for (size_t i = arg.first; i < arg.second; ++i) {
    if (t[i].kind != Token::Text) continue;
    const bool startsOperand = i == arg.first || is(t, i - 1, "?") || is(t, i - 1, ":");
    const bool endsOperand = i + 1 == arg.second || is(t, i + 1, ":");
    if (startsOperand && endsOperand) out.push_back(t[i].value);
  }
  return out;
}

// Helpers of one file that hand a parameter on to a translation call
// (`label(parent, text)` calling uiTr(text)): name and the parameter's place.
std::map<std::string, size_t> handingHelpers(const std::vector<Token>& t) {
  std::map<std::string, size_t> out;
  for (size_t call = 0; call + 3 < t.size(); ++call) {
    if (t[call].kind != Token::Identifier || !kTranslationCalls.count(t[call].value) || !is(t, call + 1, "(") ||
        t[call + 2].kind != Token::Identifier || !is(t, call + 3, ")"))
      continue;
    const std::string& parameter = t[call + 2].value;
    // The nearest parameter list above the call that names it and opens a body.
    for (size_t close = call; close-- > 0;) {
      if (!is(t, close, ")")) continue;
      size_t body = close + 1;
      while (body < t.size() && t[body].kind == Token::Identifier && t[body].value == "const") ++body;
      if (!is(t, body, "{")) continue;
      size_t open = close;
      for (int depth = 0; open-- > 0;) {
        if (is(t, open, ")")) ++depth;
        if (is(t, open, "(") && depth-- == 0) break;
      }
      const auto params = arguments(t, open);
      for (size_t p = 0; p < params.size(); ++p) {
        size_t last = params[p].second;
        for (size_t i = params[p].first; i < params[p].second; ++i)
          if (is(t, i, "=")) last = i;  // a default value follows the name
        if (last > params[p].first && t[last - 1].kind == Token::Identifier && t[last - 1].value == parameter) {
          // A function's name, or a lambda's: `name = [...](...)`.
          std::string name;
          if (open > 0 && t[open - 1].kind == Token::Identifier) name = t[open - 1].value;
          if (open > 0 && is(t, open - 1, "]")) {
            size_t bracket = open - 1;
            while (bracket > 0 && !is(t, bracket, "[")) --bracket;
            if (bracket >= 2 && is(t, bracket - 1, "=") && t[bracket - 2].kind == Token::Identifier)
              name = t[bracket - 2].value;
          }
          if (!name.empty() && !kTranslationCalls.count(name)) out[name] = p;
        }
      }
      break;
    }
  }
  return out;
}

// Each source file of the program (its path below the source folder) with
// its tokens.
void forEachSource(const std::function<void(const std::string&, const std::vector<Token>&)>& visit) {
  for (const char* folder : {"client", "connector", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(PX_SOURCE_DIR) / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::stringstream source;
      source << in.rdbuf();
      visit(fs::relative(entry.path(), PX_SOURCE_DIR).string(), tokens(source.str()));
    }
  }
}

// Every text the sources look up in the catalogues, with the file it is in.
std::map<std::string, std::string> lookedUpTexts() {
  std::map<std::string, std::string> out;
  forEachSource([&out](const std::string& file, const std::vector<Token>& t) {
    const std::map<std::string, size_t> helpers = handingHelpers(t);
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].kind != Token::Identifier || !is(t, i + 1, "(")) continue;
      const bool translates = kTranslationCalls.count(t[i].value) != 0;
      const auto helper = helpers.find(t[i].value);
      if (!translates && helper == helpers.end()) continue;
      const auto args = arguments(t, i + 1);
      const size_t place = translates ? 0 : helper->second;
      if (place >= args.size()) continue;
      for (const std::string& text : textsOf(t, args[place]))
        if (!text.empty()) out.emplace(text, file);
    }
  });
  return out;
}

// msgid to msgstr of a shipped catalogue (one line each).
std::map<std::string, std::string> catalogue(const std::string& name) {
  std::ifstream in(std::string(PX_SOURCE_DIR) + "/client/resources/translations/" + name);
  std::map<std::string, std::string> out;
  std::string line, id;
  bool haveId = false;
  while (std::getline(in, line)) {
    if (line.rfind("msgid \"", 0) == 0) {
      id = line.substr(7, line.size() - 8);
      haveId = true;
    } else if (line.rfind("msgstr \"", 0) == 0 && haveId) {
      out[id] = line.substr(8, line.size() - 9);
      haveId = false;
    }
  }
  return out;
}

TEST(GermanCatalogueTest, EveryLookedUpTextHasItsGermanEntry) {
  const std::map<std::string, std::string> texts = lookedUpTexts();
  // The scan finds the texts of each way of looking one up: a call's own text,
  // a helper's argument, a choice of two, a marked constant, a text marked in
  // the platform layer.
  for (const char* known : {"Open Drive", "Account:", "Enable Proxy:", "server not answering",
                            "The proxy port must be a number from 1 to 65535.", "Invalid Server URL",
                            "the folder %s belongs to another user (user id %s); it is not used"})
    EXPECT_EQ(1u, texts.count(known)) << known;
  ASSERT_GT(texts.size(), 100u);

  const std::map<std::string, std::string> german = catalogue("german.po");
  for (const auto& [text, file] : texts) {
    SCOPED_TRACE(file + ": \"" + text + "\"");
    const auto entry = german.find(text);
    if (entry == german.end())
      ADD_FAILURE() << "no German entry";
    else
      EXPECT_FALSE(entry->second.empty()) << "an empty German entry";
  }
}

// A filled text has no entry of its own: its template is looked up, then
// filled (or the filled text is shown through getShownTranslation, which
// finds the template). A lookup of the filled text itself stays English in
// every language.
TEST(GermanCatalogueTest, NoLookupIsOfAFilledText) {
  int lookups = 0;
  forEachSource([&lookups](const std::string& file, const std::vector<Token>& t) {
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].kind != Token::Identifier || t[i].value == "PX_TR" || t[i].value == "PX_PLATFORM_TR" ||
          !kTranslationCalls.count(t[i].value) || !is(t, i + 1, "("))
        continue;
      const auto args = arguments(t, i + 1);
      if (args.empty()) continue;
      ++lookups;
      for (size_t k = args[0].first; k < args[0].second; ++k)
        if (t[k].kind == Token::Identifier && t[k].value == "fillText")
          ADD_FAILURE() << file << ": " << t[i].value << " looks up a filled text";
    }
  });
  EXPECT_GT(lookups, 100);
}

// A connector's or the drive's reason is written after its "Failed: " head as
// a text of its own that the catalogues hold (`"Failed: " + PX_TR(...)`), so
// the sentence it stands in is said in the chosen language whole. A head
// written together with its reason ("Failed: Incomplete download ...") is
// English in every language.
TEST(GermanCatalogueTest, EveryReasonAfterTheFailedHeadIsATextOfTheCatalogue) {
  const std::map<std::string, std::string> german = catalogue("german.po");
  size_t heads = 0;
  forEachSource([&](const std::string& file, const std::vector<Token>& t) {
    for (const Token& token : t) {
      if (token.kind != Token::Text || token.value.rfind("Failed:", 0) != 0) continue;
      ++heads;
      if (token.value == "Failed: " || token.value == "Failed:" || german.count(token.value) != 0) continue;
      ADD_FAILURE() << file << ": \"" << token.value
                    << "\" holds its reason; write it as \"Failed: \" + PX_TR(\"<reason>\")";
    }
  });
  EXPECT_GT(heads, 20u);
}

// What a user reads in either catalogue (the translation, or the id where
// there is none), outside the brackets that quote the system's own words:
// one German word for the cache, no English head before a German reason,
// no build command or internal call name, and no blank before a line.
TEST(GermanCatalogueTest, ShownTextsSayOneWordForTheCacheAndNothingForDevelopers) {
  // The text without the bracketed parts it quotes from its id.
  auto ownWords = [](const std::string& id, std::string shown) {
    for (size_t open = shown.find('('); open != std::string::npos; open = shown.find('(', open + 1)) {
      const size_t close = shown.find(')', open);
      if (close == std::string::npos) break;
      const std::string quoted = shown.substr(open + 1, close - open - 1);
      if (quoted.empty() || id.find(quoted) == std::string::npos) continue;
      const size_t from = open > 0 && shown[open - 1] == ' ' ? open - 1 : open;  // with its blank
      shown.erase(from, close - from + 1);
      open = from;
    }
    return shown;
  };
  const struct {
    const char* language;
    std::vector<std::string> notSaid;
  } languages[] = {
      {"german.po", {"Cache", "cache", "Failed", "Fehler Fehl", "cmake", "Rmc", "getFileList", "  "}},
      {"english.po", {"cmake", "Rmc", "getFileList", "login into", "SSL engine", "  "}},
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language.language);
    const std::map<std::string, std::string> entries = catalogue(language.language);
    ASSERT_GT(entries.size(), 100u);
    for (const auto& [id, translation] : entries) {
      const std::string shown = translation.empty() ? id : translation;
      const std::string own = ownWords(id, shown);
      for (const std::string& word : language.notSaid)
        EXPECT_EQ(std::string::npos, own.find(word)) << "\"" << shown << "\" says \"" << word << "\"";
      EXPECT_NE(' ', shown.front()) << "\"" << shown << "\" begins with a blank";
    }
  }
}

}  // namespace

