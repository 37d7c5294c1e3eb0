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

}  // namespace
