// Encrypted secrets and storing the sign-in settings, on a real database file.
#include "client/settings/Settings.h"
#include "connector/Constants.h"

#include "SettingsTestEnv.h"

#include <gmock/gmock.h>

#include <fstream>
#include <set>

using namespace Quovan;
using SettingsTest::SettingsEnvTest;

namespace {

// Checks the cipher for stored secrets on its own, then saves whole records with setSettings and
// looks at the raw rows. The row SS holds the seed, and EE, PP and DD hold the password, proxy
// password and device code encrypted with it. Each save draws a new seed, so these rows are only
// readable as a set. The later tests therefore make a save fail part way and check that the
// earlier set is still complete.
const std::string SEED = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(SecretCipher, RoundTripsAnyBytes) {
  // The binary value needs its explicit length of 10: it starts with a zero byte, where a plain C
  // string would end.
  const std::vector<std::string> secrets = {
      "",
      "p",
      "correct horse battery staple",
      "\xC3\xA4\xC3\xB6\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",  // non-ASCII (UTF-8)
      std::string("\x00\x01\xFF binary", 10),
      std::string(1000, 'L') + "\xE2\x82\xAC",
  };
  for (const std::string& seed : {SEED, std::string()}) {
    for (const std::string& secret : secrets) {
      const std::string stored = Util::encryptAES(secret, seed);
      ASSERT_FALSE(stored.empty()) << "an empty secret still stores one padding block";
      // Shorter values prove nothing here: the empty string is found in any text, and "p" may well
      // turn up as a Base64 character.
      if (secret.size() >= 8) {
        EXPECT_EQ(stored.find(secret), std::string::npos);
      }
      EXPECT_EQ(Util::decryptAES(stored, seed), secret);
    }
  }
  // Long values carry the Base64 encoder's line breaks and still decrypt.
  const std::string longStored = Util::encryptAES(std::string(200, 'x'), SEED);
  // The 200 bytes are padded to 208, which makes 280 Base64 characters, more than the encoder puts
  // on one line.
  EXPECT_NE(longStored.find('\n'), std::string::npos);
}

// A round trip alone would not notice a change made to both directions at once, so each direction
// is held against a fixed text.
TEST(SecretCipher, StoredFormatIsStable) {
  // Files written by earlier versions must stay readable: the key derivation
  // and the encoding may not drift.
  EXPECT_EQ(Util::encryptAES("secret", SEED), std::string("p8LUOEnXhSikhqJT0kV6Ff=="));
  // The six bytes fill one padded 16-byte block, hence the 24 characters.
  EXPECT_EQ(Util::decryptAES(std::string("p8LUOEnXhSikhqJT0kV6Ff=="), SEED), "secret");
}

TEST(SecretCipher, WrongSeedOrDamagedTextGivesEmpty) {
  const std::string stored = Util::encryptAES("hunter2", SEED);
  // Starts non-empty, so that the check below shows a failed call clearing it.
  std::string out = "x";
  EXPECT_FALSE(Util::tryDecryptAES("not base64 !!", SEED, out));
  EXPECT_EQ(out, "");
  // Half of the 24 characters decodes to 9 bytes, which is not a whole cipher block.
  EXPECT_EQ(Util::decryptAES(stored.substr(0, stored.size() / 2), SEED), "");
  // Only the real text is ruled out, not every result: a wrong key can by chance leave valid
  // padding and give some bytes.
  EXPECT_NE(Util::decryptAES(stored, "another-seed"), "hunter2");
}

// Opens a real database for each test. The helper row reads a raw value and marks a missing one,
// and one wraps a record as the list that setSettings takes.
class StoreTest : public SettingsEnvTest {
 protected:
  void SetUp() override {
    SettingsEnvTest::SetUp();
    m_db = std::make_shared<FsDB>();
    ASSERT_TRUE(m_db->openDB(Util::getDBPath(), ""));
  }
  std::string row(const std::string& name) { return m_db->getConfigValue("config", name, "<missing>"); }
  static RecordList one(Record r) { return RecordList{std::make_shared<Record>(std::move(r))}; }

  std::shared_ptr<FsDB> m_db;
};

TEST_F(StoreTest, WritesAllRowsAndSecretsOnlyEncrypted) {
  // The quotes would break an SQL statement put together from plain text, and the length brings
  // line breaks into the encrypted value.
  const std::string password = "p\xC3\xA4ss'w\"ord" + std::string(300, '!');
  RecordList settings = one({{URL_KEY, "https://srv.example"},
                             {PROFILE_KEY, "joe"},
                             {PASSWORD_KEY, password},
                             {HTTP_PROXY_ENABLED, "1"},
                             {HTTP_PROXY_HOST, "proxy"},
                             {HTTP_PROXY_PASSWORD, "proxy-secret"},
                             {DEV_AUTH_CODE_KEY, "DEV-123"},
                             {LOGINMODE_KEY, "1"}});
  ASSERT_TRUE(Util::setSettings(m_db, settings));

  // Also names rows the record never mentioned, such as friendlyname and httpproxyport: a save
  // writes the full set.
  for (const char* name : {"friendlyname", "url", "profile", "mountpoint", "SS", "EE", "httpproxyenabled",
                           "httpproxyhost", "httpproxyport", "httpproxyuser", "PP", "httpproxypassword",
                           "loginmode", "DD"})
    EXPECT_TRUE(m_db->doesConfigExist("config", name)) << name;
  EXPECT_EQ(row("url"), "https://srv.example");
  EXPECT_EQ(row("mountpoint"), "");  // missing keys are stored empty ...
  EXPECT_EQ(settings[0]->count(MOUNTPOINT_KEY), 1u);  // ... and added to the record
  // The plain row exists but stays empty; the value itself is in PP.
  EXPECT_EQ(row("httpproxypassword"), "");
  EXPECT_THAT(row("SS"), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));

  // No secret rests in plain anywhere in the file.
  std::ifstream file(Util::getDBPath(), std::ios::binary);
  // The extra parentheses around the first argument are needed: without them the line would
  // declare a function.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // For the password the first 12 bytes are searched, its 11 varied ones and one exclamation mark,
  // so a partial copy is found too.
  for (const std::string& secret : {std::string("proxy-secret"), std::string("DEV-123"), password.substr(0, 12)})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

  EXPECT_EQ(Util::decryptAES(row("EE"), row("SS")), password);
  EXPECT_EQ(Util::decryptAES(row("PP"), row("SS")), "proxy-secret");
  EXPECT_EQ(Util::decryptAES(row("DD"), row("SS")), "DEV-123");
}

TEST_F(StoreTest, EachSaveDrawsANewSeed) {
  RecordList settings = one({{URL_KEY, "u"}, {PROFILE_KEY, "p"}, {PASSWORD_KEY, "same"}});
  // Sets drop duplicates, so two entries at the end mean that the two saves differed, although the
  // record was the same.
  std::set<std::string> seeds, passwords;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Util::setSettings(m_db, settings));
    seeds.insert(row("SS"));
    passwords.insert(row("EE"));
    EXPECT_EQ(Util::decryptAES(row("EE"), row("SS")), "same");
    EXPECT_EQ(Util::decryptAES(row("PP"), row("SS")), "");  // no proxy password: encryption of ""
    EXPECT_FALSE(row("PP").empty());
  }
  EXPECT_EQ(seeds.size(), 2u);
  EXPECT_EQ(passwords.size(), 2u);
}

// A stored password whose per-save value is gone is unreadable, always: the
// row is never tried with an empty key, which now and then yields bytes that
// end in a valid padding, taken for a password. These rows are two such.
TEST_F(StoreTest, APasswordWithoutItsPerSaveValueIsAlwaysUnreadable) {
  ASSERT_TRUE(m_db->setConfigValue("config", "SS", ""));
  for (const std::string seed : {"seed-319", "seed-956"}) {
    SCOPED_TRACE(seed);
    const std::string row = Util::encryptAES("pw", seed);
    std::string luck;
    ASSERT_TRUE(Util::tryDecryptAES(row, "", luck)) << "the row no longer shows the padding's luck";
    ASSERT_TRUE(m_db->setConfigValue("config", "EE", row));
    // The query and the reading of the settings must agree: a password reported as unreadable is
    // left out of the record as well.
    EXPECT_TRUE(Util::storedPasswordUnreadable(m_db));
    EXPECT_EQ(0u, Util::getDBSettings(m_db, false)[0]->count(PASSWORD_KEY));
  }
}

TEST_F(StoreTest, FailedEncryptionKeepsPreviousRows) {
  ASSERT_TRUE(Util::setSettings(m_db, one({{URL_KEY, "old"}, {PASSWORD_KEY, "old-pw"}})));
  const std::string oldSeed = row("SS"), oldEE = row("EE");

  SettingsTest::LogCapture log("root");
  // Fails for the device code alone and passes everything else on to the real cipher, so one bad
  // secret has to stop the whole save.
  auto failOnDeviceCode = [](const std::string& plain, const std::string& seed, std::string& out) {
    if (plain == "DEV") return false;
    return Util::tryEncryptAES(plain, seed, out);
  };
  EXPECT_FALSE(Util::setSettings(m_db, one({{URL_KEY, "new"}, {PASSWORD_KEY, "new-pw"}, {DEV_AUTH_CODE_KEY, "DEV"}}),
                                 failOnDeviceCode));
  EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR), 1);
  EXPECT_THAT(log.all(), ::testing::Not(::testing::HasSubstr("new-pw")));
  EXPECT_EQ(row("url"), "old");
  // Seed and password have to survive together: the old EE under a new SS could no longer be
  // decrypted.
  EXPECT_EQ(row("SS"), oldSeed);
  EXPECT_EQ(row("EE"), oldEE);
  EXPECT_EQ(Util::decryptAES(row("EE"), row("SS")), "old-pw");
}

TEST_F(StoreTest, RefusedRowRollsBackTheWholeSave) {
  ASSERT_TRUE(Util::setSettings(m_db, one({{URL_KEY, "old"}, {PASSWORD_KEY, "old-pw"}})));
  const std::string oldSeed = row("SS");
  {
    // A second connection adds the trigger and closes with this scope, before the save runs.
    wxSQLite3Database raw;
    raw.Open(wxString::FromUTF8(Util::getDBPath().c_str()));
    // Fires only on an update of DD. The first save has created that row, and the second writes it
    // although its record has no device code, because missing keys are stored too.
    raw.ExecuteUpdate("CREATE TRIGGER refuse BEFORE UPDATE ON CONFIG WHEN NEW.NAME='DD' "
                      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  }
  EXPECT_FALSE(Util::setSettings(m_db, one({{URL_KEY, "new"}, {PASSWORD_KEY, "new-pw"}})));
  // Rows accepted before the refusal must go back to their old values along with the rest.
  EXPECT_EQ(row("url"), "old");
  EXPECT_EQ(row("SS"), oldSeed);
  EXPECT_EQ(Util::decryptAES(row("EE"), row("SS")), "old-pw");
}

TEST_F(StoreTest, NothingToStoreIsReported) {
  EXPECT_FALSE(Util::setSettings(m_db, RecordList{}));
  EXPECT_FALSE(Util::setSettings(nullptr, one({{URL_KEY, "u"}})));
  // Neither the empty list nor the missing database may leave a trace in the open one.
  EXPECT_FALSE(m_db->doesConfigExist("config", "url"));
}

}  // namespace
