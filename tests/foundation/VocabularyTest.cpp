// The vocabulary's traps: values that look like typos, values that coincide,
// and the reserved set that request values are encoded with.
#include "connector/Constants.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

TEST(Vocabulary, SpellingsTheServerAndStoredDataDependOn) {
  EXPECT_EQ(Quovan::HIGH_LATENCY_MODE, "hightlatencymode");  // "hight", as stored
  EXPECT_EQ(Quovan::OS_KEY, "OS");                             // the one upper-case reply field
}

TEST(Vocabulary, SharedValuesMeanDifferentThingsPerCall) {
  EXPECT_EQ(Quovan::FAVORITEENTRY_RECORD, Quovan::ENTRY_RECORD);
  EXPECT_EQ(Quovan::PROFILE_RECORD, Quovan::PROFILE_KEY);
  EXPECT_EQ(Quovan::SUCCESS_VALUE, Quovan::DEVAUTH_USER_APPROVAL_REQ_VALUE);
  EXPECT_EQ(Quovan::REMOTE_LOGIN_REQ_VALUE, Quovan::DEVAUTH_ADMIN_APPROVAL_REQ_VALUE);
  EXPECT_EQ(Quovan::QUOVAN_GET_USER_ACCESS_FOR_SHARE, Quovan::QUOVAN_SHARE_GET_USER_ACCESS);
  EXPECT_NE(Quovan::DEV_AUTH_INVALID_VALUE, Quovan::SUCCESS_VALUE);
}

TEST(Vocabulary, OnlyTwoPathsCarryAQuery) {
  const std::string paths[] = {
      Quovan::QUOVAN_LOGINGUEST_COMMAND, Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND,
      Quovan::QUOVAN_2FALOGIN_COMMAND, Quovan::QUOVAN_GETAUTHENTICATIONINFO_COMMAND,
      Quovan::QUOVAN_AUTHENTICATEPROFILE_COMMAND, Quovan::QUOVAN_GET_RMC_COMMANDS,
      Quovan::QUOVAN_ACK_RMC_COMMANDS, Quovan::QUOVAN_GETFILELIST_COMMAND, Quovan::QUOVAN_FILEINFO_COMMAND,
      Quovan::QUOVAN_DOWNLOADFILE_COMMAND, Quovan::QUOVAN_LOCK_FILE_COMMAND, Quovan::QUOVAN_UNLOCK_FILE_COMMAND,
      Quovan::QUOVAN_DELETE_COMMAND, Quovan::QUOVAN_COPYFILE_COMMAND, Quovan::QUOVAN_RENAME_FILE_COMMAND,
      Quovan::QUOVAN_RENAME_COMMAND, Quovan::QUOVAN_CREATEFOLDER_COMMAND, Quovan::QUOVAN_PATHEXISTS_COMMAND,
      Quovan::QUOVAN_QUICKSHARE, Quovan::QUOVAN_SHARE_GET_FOR_PATH, Quovan::QUOVAN_APPLYACL_COMMAND,
      Quovan::QUOVAN_GETPLUGINLAUNCHLIST_COMMAND};
  for (const auto& p : paths) {
    EXPECT_EQ(p.front(), '/') << p;
    EXPECT_EQ(p.find_first_of("?="), std::string::npos) << p;
  }
  // The upload path ends where the application name is appended directly.
  EXPECT_EQ(Quovan::QUOVAN_UPLOADFILE_COMMAND.back(), '=');
  EXPECT_EQ(Quovan::QUOVAN_UPLOADFILE_COMMAND + Quovan::EXPLORER_NAME, "/upload?appname=explorer");
  EXPECT_NE(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND.find("?nousage=0"), std::string::npos);
}

TEST(Vocabulary, ReservedSetEncodesEveryOneOfItsCharacters) {
  const std::string& set = Quovan::URL_SPECIAL_CHARS;
  EXPECT_EQ(set.size(), 20u);
  EXPECT_EQ(std::count(set.begin(), set.end(), '\\'), 1);
  // Each character is percent-encoded except the hyphen: the encoder passes
  // unreserved characters through before it looks at the set, so listing the
  // hyphen has no effect (servers see "-" as is).
  for (char c : set) {
    std::string out;
    Poco::URI::encode(std::string("a") + c + "b", set, out);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
    EXPECT_EQ(out, c == '-' ? std::string("a-b") : std::string("a") + hex + "b") << c;
  }
  std::string plain;
  Poco::URI::encode("My Files/report_v2.txt", set, plain);
  EXPECT_EQ(plain, "My%20Files%2Freport_v2.txt");
}

}  // namespace
