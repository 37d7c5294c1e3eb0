// The sign-in window's checks as one table: which entry is refused first and
// with which message, and the record an accepted submission stores.
#include "client/settings/SignInValidation.h"

#include "connector/Constants.h"

#include <gtest/gtest.h>

namespace {

// Runs sign-in entries through checkSignInEntries and compares both results: the refusal, with its
// message, detail and title, and the record filled on acceptance. The builders start from entries
// that pass once an address is given, so a table row spells out little beyond what it tests.
// passwordPage is the base, devicePage derives from it, and withProxy wraps either. One table pins
// the outcomes and the precedence between checks, two tests pin the stored fields, and the last
// two cover dropOfferedScheme and an address that cannot be parsed.
SignInEntries passwordPage(const std::string& url, const std::string& account = "anna",
                           const std::string& password = "pw", const std::string& mount = "/home/a/mnt") {
  SignInEntries e;
  e.passwordPage = true;
  e.url = url;
  e.account = account;
  e.password = password;
  e.mountPoint = mount;
  return e;
}

SignInEntries devicePage(const std::string& url, const std::string& account = "anna",
                         const std::string& mount = "/home/a/mnt") {
  SignInEntries e = passwordPage(url, account, "", mount);
  e.passwordPage = false;
  return e;
}

// Takes the entries by value and returns the changed copy, so it can wrap the result of either
// page builder. The port is text, which lets rows pass "", "31a" or " 3128" as a user could type
// them.
SignInEntries withProxy(SignInEntries e, const std::string& server, const std::string& port,
                        const std::string& user, const std::string& password) {
  e.proxyOn = true;
  e.proxyServer = server;
  e.proxyPort = port;
  e.proxyUser = user;
  e.proxyPassword = password;
  return e;
}

// Rows fill this by position, and message, detail and title are all strings, so swapping two of
// them still compiles. Keep the field order in step with the table.
struct RefusalCase {
  const char* name;
  SignInEntries entries;
  std::string message;  // "" = accepted
  std::string detail;
  std::string title;
};

const std::string kScheme = "Invalid Server URL specified! URL must be of the form http://xyz or https://xyz";
// Ends in a blank because the suggested address is not part of the message; it is compared
// separately as the detail.
const std::string kForm = "Invalid Server URL specified, please specify URL like ";
const std::string kCred = "Invalid Credentials";
const std::string kUrl = "Invalid Server URL";
const std::string kProxy = "Invalid Proxy Settings";
// Covers a port that was typed but is unusable. An empty proxy port has its own message, "Enter
// proxy port to connect!".
const std::string kPortRange = "The proxy port must be a number from 1 to 65535.";
const std::string kUser =
    "Invalid Server URL specified! Enter the account and password in their own fields, not in the URL";
const std::string kPort =
    "Invalid Server URL specified! The port after the server name must be a number from 1 to 65535";

// Precedence shows in rows that break several rules at once. The first has a blank in the mount
// point, a wrong scheme, no account and no password, and must report the mount point. "proxy
// without server" leaves all four proxy fields empty and must name the server.
TEST(SignInValidation, FirstFailingCheckWins) {
  const std::vector<RefusalCase> cases = {
      {"blank in mount point", passwordPage("ftp://x", "", "", "/a b"), "Mount point cannot contain any spaces", "",
       "Invalid Mount point"},
      {"tab in mount point passes that check", passwordPage("https://h", "anna", "pw", "/a\tb"), "", "", ""},
      {"device page ignores blanks in mount point", devicePage("https://h", "anna", "/a b"), "", "", ""},
      {"capital scheme", passwordPage("HTTPS://h"), kScheme, "", kUrl},
      {"leading blank", passwordPage(" https://h"), kScheme, "", kUrl},
      {"no scheme", devicePage("h.example.com"), kScheme, "", kUrl},
      {"single trailing slash is stripped, not a path", passwordPage("https://h.example.com/"), "", "", ""},
      {"two trailing slashes are a path", passwordPage("https://h.example.com//"), kForm, "https://h.example.com",
       kUrl},
      {"slash after a port", devicePage("https://h:8443/"), "", "", ""},
      {"path and query keep a non-default port", passwordPage("http://h:8080/x?y=1"), kForm, "http://h:8080",
       kUrl},
      {"http on 443 keeps the port", passwordPage("http://h:443/x"), kForm, "http://h:443", kUrl},
      {"https on 80 keeps the port", passwordPage("https://h:80/x"), kForm, "https://h:80", kUrl},
      {"https 443 written is dropped", passwordPage("https://h:443/x"), kForm, "https://h", kUrl},
      {"http 80 written is dropped", passwordPage("http://h:80/x#f"), kForm, "http://h", kUrl},
      {"query alone", devicePage("https://h?a=1"), kForm, "https://h", kUrl},
      {"fragment alone passes", passwordPage("https://h#frag"), "", "", ""},
      {"scheme prefix only", passwordPage("https://"), kScheme, "", kUrl},
      {"empty host with a port", passwordPage("https://:8443"), kScheme, "", kUrl},
      {"user information", passwordPage("https://u:p@host"), kUser, "", kUrl},
      {"user name alone", devicePage("https://u@host"), kUser, "", kUrl},
      {"user information with a path", passwordPage("http://u:p@h:80/x#f"), kUser, "", kUrl},
      {"proxy port 0", withProxy(passwordPage("https://h"), "p", "0", "u", "s"), kPortRange, "", kProxy},
      {"proxy port 99999", withProxy(passwordPage("https://h"), "p", "99999", "u", "s"), kPortRange, "", kProxy},
      {"proxy port not a number", withProxy(passwordPage("https://h"), "p", "31a", "u", "s"), kPortRange, "", kProxy},
      {"proxy port with a blank", withProxy(devicePage("https://h"), "p", " 3128", "u", "s"), kPortRange, "", kProxy},
      {"proxy port 65535", withProxy(passwordPage("https://h"), "p", "65535", "u", "s"), "", "", ""},
      {"empty account even with a password", passwordPage("https://h", ""), "Invalid account specified", "", kCred},
      {"one blank is an account", passwordPage("https://h", " "), "", "", ""},
      {"empty password", passwordPage("https://h", "anna", ""), "Enter account password to connect!", "", kCred},
      {"device page needs no password", devicePage("https://h"), "", "", ""},
      {"proxy without server", withProxy(passwordPage("https://h"), "", "", "", ""), "Enter proxy url to connect!",
       "", kProxy},
      {"proxy without port", withProxy(devicePage("https://h"), "p", "", "u", "s"), "Enter proxy port to connect!",
       "", kProxy},
      {"proxy without user", withProxy(passwordPage("https://h"), "p", "3128", "", ""),
       "Enter proxy user account name to connect!", "", kProxy},
      {"proxy without password", withProxy(passwordPage("https://h"), "p", "3128", "u", ""),
       "Enter proxy user account password to connect!", "", kProxy},
      {"port without path is kept", passwordPage("https://h:8443"), "", "", ""},
      {"empty port", passwordPage("http://127.0.0.1:"), kPort, "", kUrl},
      {"empty port before a trailing slash", devicePage("https://h:/"), kPort, "", kUrl},
      {"empty port before a path", passwordPage("https://h:/x"), kPort, "", kUrl},
      {"port 0", passwordPage("http://127.0.0.1:0"), kPort, "", kUrl},
      {"port 65536", passwordPage("http://127.0.0.1:65536"), kPort, "", kUrl},
      {"port 99999", devicePage("https://h:99999"), kPort, "", kUrl},
      {"port 99999999", passwordPage("https://h:99999999"), kPort, "", kUrl},
      {"port with a sign", passwordPage("https://h:+443"), kPort, "", kUrl},
      {"port of letters", passwordPage("https://h:x"), kPort, "", kUrl},
      {"port 1", passwordPage("http://127.0.0.1:1"), "", "", ""},
      {"port 65535", passwordPage("https://h:65535"), "", "", ""},
      {"IPv6 address without a port", passwordPage("https://[::1]"), "", "", ""},
      {"IPv6 address with a port", passwordPage("https://[::1]:8443"), "", "", ""},
      {"IPv6 address with an empty port", passwordPage("https://[::1]:"), kPort, "", kUrl},
      {"proxy complete", withProxy(passwordPage("https://h"), "p", "3128", "u", "s"), "", "", ""},
      // Every stored name and address is one line; the secrets are not
      // names and are sent as typed.
      {"line feed in the address", passwordPage("https://h\n.example.com"),
       "Invalid Server URL specified! It must not hold a line break", "", kUrl},
      {"carriage return after the address", devicePage("https://h\r"),
       "Invalid Server URL specified! It must not hold a line break", "", kUrl},
      {"line feed in the account", passwordPage("https://h", "anna\nroot"),
       "Invalid account specified! It must not hold a line break", "", kCred},
      {"line feed in the mount point", devicePage("https://h", "anna", "/home/a/m\nnt"),
       "Mount point cannot contain a line break", "", "Invalid Mount point"},
      {"line feed in the proxy server", withProxy(passwordPage("https://h"), "p\nq", "3128", "u", "s"),
       "The proxy server and user cannot contain a line break", "", kProxy},
      {"line feed in the proxy user", withProxy(devicePage("https://h"), "p", "3128", "u\nv", "s"),
       "The proxy server and user cannot contain a line break", "", kProxy},
      {"line feeds in the secrets", withProxy(passwordPage("https://h", "anna", "p\nw"), "p", "3128", "u", "s\nt"),
       "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row; one shared between rows would still hold an accepted row's fields
    // when a later refusal expects it empty.
    Quovan::Record record;
    auto refusal = checkSignInEntries(c.entries, record);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when a refusal
      // exists to read it from.
      EXPECT_FALSE(refusal.has_value()) << refusal->message;
      // Acceptance writes the same eleven fields whichever page is used and whether or not the
      // proxy is on; those that don't apply are stored empty rather than left out.
      EXPECT_EQ(11u, record.size());
    } else {
      // Must be an ASSERT, since the lines below read through refusal. A failure here leaves the
      // whole test, so later rows do not run.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(c.message, refusal->message);
      EXPECT_EQ(c.detail, refusal->detail);
      EXPECT_EQ(c.title, refusal->title);
      // A refusal must leave the record untouched, with no fields written before the failing check
      // was reached.
      EXPECT_TRUE(record.empty());
    }
  }
}

TEST(SignInValidation, PasswordPageRecord) {
  Quovan::Record record;
  // The account mixes ASCII capitals with a two-byte UTF-8 letter to show that only the ASCII ones
  // are lowered. The host keeps its capitals and the password its outer blanks. The \x84 escape
  // ends at "l" because that is no hex digit; a following a to f would be read into it.
  SignInEntries e = withProxy(passwordPage("https://Files.Example.com\\", "Anna.M\xC3\x84ller", " p w ", "/m"),
                              "proxy", "3128", "pu", "pp");
  ASSERT_FALSE(checkSignInEntries(e, record));
  // Compared as a whole, so an extra field fails the test just as a missing or different one does.
  const Quovan::Record expected = {
      {Quovan::URL_KEY, "https://Files.Example.com"},  // one trailing "\\" removed
      {Quovan::PROFILE_KEY, "anna.m\xC3\x84ller"},  // non-ASCII letters keep their case
      {Quovan::PASSWORD_KEY, " p w "},
      {Quovan::LOGINMODE_KEY, "0"},
      {Quovan::DEV_AUTH_CODE_KEY, ""},
      {Quovan::MOUNTPOINT_KEY, "/m"},
      {Quovan::HTTP_PROXY_ENABLED, "1"},
      {Quovan::HTTP_PROXY_HOST, "proxy"},
      {Quovan::HTTP_PROXY_PORT, "3128"},
      {Quovan::HTTP_PROXY_USER, "pu"},
      {Quovan::HTTP_PROXY_PASSWORD, "pp"},
  };
  EXPECT_EQ(expected, record);
}

TEST(SignInValidation, DeviceCodePageRecordClearsSecretsAndProxyWhenOff) {
  Quovan::Record record;
  // An empty mount point is accepted here and stored as empty, and the account is lowered as on
  // the password page.
  SignInEntries e = devicePage("https://h", "ANNA", "");
  e.proxyServer = "left over";  // the proxy is off: its fields are not stored
  ASSERT_FALSE(checkSignInEntries(e, record));
  EXPECT_EQ("https://h", record[Quovan::URL_KEY]);
  EXPECT_EQ("anna", record[Quovan::PROFILE_KEY]);
  EXPECT_EQ("", record[Quovan::PASSWORD_KEY]);
  EXPECT_EQ("1", record[Quovan::LOGINMODE_KEY]);
  EXPECT_EQ("", record[Quovan::MOUNTPOINT_KEY]);
  EXPECT_EQ("0", record[Quovan::HTTP_PROXY_ENABLED]);
  EXPECT_EQ("", record[Quovan::HTTP_PROXY_HOST]);
}

TEST(SignInValidation, OfferedSchemeGoesBeforeAWholeAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://http://127.0.0.1:45915", "http://127.0.0.1:45915"},
      {"https://https://h/", "https://h/"},
      {"https://HTTP://h", "HTTP://h"},
      {"https://h", "https://h"},
      {"https://httpd.lan", "https://httpd.lan"},
      {"https://http:", "https://http:"},
      {"http://https://h", "http://https://h"},  // only the offered scheme goes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, dropOfferedScheme(c.first)) << c.first;
}

TEST(SignInValidation, UnparsableAddressIsRefused) {
  Quovan::Record record;
  // An address literal left open.
  auto refusal = checkSignInEntries(passwordPage("https://[::1"), record);
  // Stops the test when nothing was refused, because the next line reads the refusal's message.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(kScheme, refusal->message);
  EXPECT_TRUE(record.empty());
}

}  // namespace
