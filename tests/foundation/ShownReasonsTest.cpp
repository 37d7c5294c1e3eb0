// The network's and the system's reasons as the user reads them: told in the
// chosen language by what they mean, with the library's own words after
// them, whether shown alone or inside a composed line. The shipped
// catalogues are read as the program reads them (from a zip archive).
#include "ZipArchiveBuilder.h"

#include "connector/POManager.h"
#include "platform/Desktop.h"
#include "support/Eventually.h"
#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::string shipped(const std::string& name) {
  std::ifstream in(std::string(PX_SOURCE_DIR) + "/client/resources/translations/" + name);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class ShownReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string archive = m_dir.file("translations.zip");
    pxtest::writeZip(archive, {{"english.po", shipped("english.po")}, {"german.po", shipped("german.po")}});
    ASSERT_TRUE(m_catalogues.addMasterPoVfs(archive, "core"));
  }
  std::string shown(const std::string& language, const std::string& text) {
    m_catalogues.setLanguage(language);
    return m_catalogues.getShownTranslation(text);
  }
  PxTest::TempDir m_dir;
  Connector::PoManager m_catalogues;
};

// The words of a system program that ended with status 3: a stand-in for
// xdg-open that finds no program for the address.
std::string xdgOpenStatus3(const PxTest::TempDir& dir) {
  const std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 3\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  PxTest::TempEnv env;
  env.set("PATH", bin + ":/usr/bin:/bin");
  std::mutex mutex;
  std::string told;
  std::string error;
  EXPECT_TRUE(Platform::openWithDesktop("https://files.example.com", error, [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    told = why;
  })) << error;
  EXPECT_TRUE(PxTest::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !told.empty();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  return told;
}

TEST_F(ShownReasonsTest, NetworkAndSystemReasonsAreToldByWhatTheyMean) {
  struct Case {
    std::string words;    // as the library says it
    std::string german;   // what it means, in German
    std::string english;  // what it means, in English
  };
  const std::vector<Case> cases = {
      {Poco::Net::HostNotFoundException("files.example.invalid").displayText(), "Der Servername wurde nicht gefunden",
       "The server's name was not found"},
      {Poco::Net::ConnectionRefusedException().displayText(), "Der Server hat die Verbindung abgelehnt",
       "The server refused the connection"},
      {Poco::Net::ConnectionRefusedException("127.0.0.1:9").displayText(), "Der Server hat die Verbindung abgelehnt",
       "The server refused the connection"},
      {Poco::TimeoutException("no complete reply within 20 s").displayText(), "Keine Antwort in der erwarteten Zeit",
       "No answer in time"},
      {Poco::Net::NetException("Network is unreachable").displayText(), "Keine Netzverbindung",
       "No network connection"},
      {Poco::Net::NetException("No route to host").displayText(), "Kein Weg zum Server im Netz",
       "No way to the server in the network"},
      {xdgOpenStatus3(m_dir), "Es gibt kein Programm, das dies öffnen kann", "There is no program to open it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    ASSERT_FALSE(c.words.empty());
    // Alone (a box's reason) and inside an engine line.
    EXPECT_EQ(c.german + " (" + c.words + ")", shown("german", c.words));
    EXPECT_EQ(c.english + " (" + c.words + ")", shown("english", c.words));
    EXPECT_EQ("Anmeldung beim Server fehlgeschlagen: " + c.german + " (" + c.words + ")",
              shown("german", "Error Authenticating with server with message : " + c.words));
    EXPECT_EQ("Upload of /My Files/a.txt failed: " + c.english + " (" + c.words + "); it will be retried",
              shown("english", "Upload of /My Files/a.txt failed: " + c.words + "; it will be retried"));
  }
  // The server's own words, and a name of one word, stay as they are.
  EXPECT_EQ("Quota exceeded for anna", shown("german", "Quota exceeded for anna"));
  EXPECT_EQ("Angemeldet bei https://files.example.com (Status)",
            shown("german", "Logged into https://files.example.com (Status)"));
}

// The connector's and the drive's reasons, the server's replies and the
// lines they stand in, as the activity, the boxes and the notices show them:
// in the chosen language whole, "Failed" said once, the server's words after
// what they mean.
TEST_F(ShownReasonsTest, ConnectorAndServerReasonsAreToldInTheChosenLanguage) {
  const struct {
    std::string text;  // as the engine writes it
    std::string german;
    std::string english;
  } cases[] = {
      {" Error Failed: Incomplete download (100000 of 200000 bytes) downloading file /demo/big.bin",
       "Herunterladen fehlgeschlagen: Unvollständig heruntergeladen (100000 von 200000 Bytes) (Datei /demo/big.bin)",
       "Download failed: Incomplete download (100000 of 200000 bytes) (file /demo/big.bin)"},
      {" Error Failed: Bad HTTP Status for Download File downloading file /demo/a.txt",
       "Herunterladen fehlgeschlagen: Der Server hat das Herunterladen mit einem Fehlerstatus beantwortet (Datei "
       "/demo/a.txt)",
       "Download failed: The server answered the download with an error status (file /demo/a.txt)"},
      {"Upload of /demo/report.txt failed: Opening File for upload; it will be retried",
       "Das Hochladen von /demo/report.txt ist fehlgeschlagen: Die Datei kann zum Hochladen nicht geöffnet werden; es "
       "wird erneut versucht",
       "Upload of /demo/report.txt failed: The file cannot be opened for upload; it will be retried"},
      {"The file /demo/new.txt could not be created on the server: Upload refused with HTTP status 500",
       "Die Datei /demo/new.txt konnte auf dem Server nicht angelegt werden: Hochladen mit HTTP-Status 500 abgelehnt",
       "The file /demo/new.txt could not be created on the server: Upload refused with HTTP status 500"},
      {"Error Authenticating with server with message : Invalid username or password",
       "Anmeldung beim Server fehlgeschlagen: Benutzername oder Passwort ist falsch (Invalid username or password)",
       "Error Authenticating with server with message : Invalid username or password"},
      {"[/demo/a\\b.txt]: A backslash in a name is not allowed !",
       "[/demo/a\\b.txt]: Ein umgekehrter Schrägstrich in einem Namen ist nicht erlaubt!",
       "[/demo/a\\b.txt]: A backslash in a name is not allowed !"},
      {"[/demo/ a.txt]: Leading or trailing spaces in path is not allowed !",
       "[/demo/ a.txt]: Leerzeichen am Anfang oder Ende eines Namens sind nicht erlaubt!",
       "[/demo/ a.txt]: Leading or trailing spaces in path is not allowed !"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.german, shown("german", c.text));
    EXPECT_EQ(c.english, shown("english", c.text));
  }
}

// The system's words for a failed file operation (strerror) are told by
// what they mean, inside a sentence too, with the words themselves after it.
TEST_F(ShownReasonsTest, SystemErrorsAreToldByWhatTheyMean) {
  for (const int error : {EACCES, ENOENT, EISDIR, ENOTDIR, ENOSPC, EROFS, EEXIST, ENOTEMPTY, EIO, EPERM, ELOOP,
                          ENAMETOOLONG, EDQUOT, EBUSY, ENOTCONN, EMFILE, ENODEV, EINVAL, EXDEV}) {
    const std::string words = std::strerror(error);
    SCOPED_TRACE(words);
    const std::string alone = shown("german", words);
    EXPECT_NE(words, alone);
    EXPECT_EQ(" (" + words + ")", alone.substr(alone.size() - std::min(alone.size(), words.size() + 3)));
    EXPECT_EQ("Der Autostart-Eintrag konnte in /home/anna/.config/autostart nicht geschrieben werden (" + alone + ").",
              shown("german", "The autostart entry could not be written in /home/anna/.config/autostart (" + words +
                                  ")."));
  }
}

}  // namespace

