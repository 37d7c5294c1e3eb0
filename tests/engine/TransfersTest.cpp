// The engine's transfers: the log upload, the upload-queue view and the
// update check over HTTP and HTTPS.
#include "EngineServer.h"
#include "support/Eventually.h"

#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/TlsMaterial.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include <thread>

namespace {

class TransfersTest : public EngineServerTest {
 protected:
  std::string logFolder() { return Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix") + "data/"; }
  std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) names.push_back(it.name());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The logs and their copies in the log folder. The settings database lives
  // there too, and its "-journal" comes and goes as other threads (the
  // activity writer) write to it: only the files these tests are about.
  std::vector<std::string> logsIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : filesIn(folder))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) names.push_back(name);
    return names;
  }
};

TEST_F(TransfersTest, LogUploadGoesIn20MiBChunksAndTheCopyIsRemoved) {
  standardUser();
  ASSERT_TRUE(signIn());
  m_server->makeFolder("/anna/logs");
  const int64_t size = 25LL * 1024 * 1024 + 123;
  // Held open for writing while it is sent, as the log channel holds it:
  // only the file the process writes to is its log.
  Poco::FileOutputStream out(logFolder() + "Wendrix.log");
  {
    std::string block(1024 * 1024, 'L');
    for (int64_t written = 0; written < size; written += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - written)));
    }
    out.flush();
  }
  const auto before = logsIn(logFolder());
  m_server->clearRequests();
  m_engine->sendLogs("/anna/logs");

  const auto uploads = m_server->requests("/upload");
  ASSERT_EQ(2u, uploads.size());
  EXPECT_EQ("0", uploads[0].queryValue("offset"));
  EXPECT_EQ("20971520", uploads[1].queryValue("offset"));
  EXPECT_EQ("/anna/logs", uploads[0].queryValue("path"));
  EXPECT_EQ("explorer", uploads[0].queryValue("appname"));

  // The server holds the copy, named after the log with a time stamp.
  std::vector<std::string> names = filesIn(m_server->localPath("/anna/logs"));
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(0u, names[0].find("Wendrix_"));
  EXPECT_EQ(static_cast<Poco::File::FileSize>(size), Poco::File(m_server->localPath("/anna/logs/" + names[0])).getSize());
  // The copy is gone, the log stays.
  EXPECT_EQ(before, logsIn(logFolder()));
}

TEST_F(TransfersTest, LogUploadCopyIsRemovedAlsoWhenTheUploadFails) {
  standardUser();
  ASSERT_TRUE(signIn());
  writeCustom({{{Quovan::PRODUCTNAME, "Acme Drive Pro"}}});
  Pexoria branded;  // reads the product name with blanks
  // The branded engine has no connection: it does not copy or send anything.
  const std::string log = logFolder() + "AcmeDrivePro.log";
  Poco::FileOutputStream(log) << "line\n";
  const auto before = logsIn(logFolder());
  branded.sendLogs("/anna");
  EXPECT_EQ(before, logsIn(logFolder()));

  // A refused upload still removes the copy (the log held open for writing,
  // as the log channel holds it).
  Poco::FileOutputStream written(logFolder() + "Wendrix.log");
  written << "line\n" << std::flush;
  m_server->injectFault("/upload", PxTest::ServerFault::httpStatus(500));
  const auto withLog = logsIn(logFolder());
  m_engine->sendLogs("/anna");
  EXPECT_EQ(1u, m_server->requests("/upload").size());
  EXPECT_EQ(withLog, logsIn(logFolder()));

  // No log file: nothing is sent.
  written.close();
  Poco::File(logFolder() + "Wendrix.log").remove();
  m_server->clearRequests();
  m_engine->sendLogs("/anna");
  EXPECT_TRUE(m_server->requests("/upload").empty());
}

// The product name of the custom-data file names the log file and its copy
// only when it is a file name: one that would lead out of the data folder
// ("../", "/") gives the product's own name, so the copy stays inside and the
// log itself is what is sent.
TEST_F(TransfersTest, AProductNameThatIsNoFileNameKeepsTheLogCopyInsideTheDataFolder) {
  standardUser();
  ASSERT_TRUE(signIn());
  const std::string data = logFolder();
  const std::string above = Poco::Path(data).parent().parent().toString();
  Poco::FileOutputStream written(data + "Wendrix.log");
  written << "the log\n" << std::flush;
  for (const std::string product : {"../../outside", "/tmp/elsewhere", "..", "a/../../b"}) {
    SCOPED_TRACE(product);
    writeCustom({{{Quovan::PRODUCTNAME, product}}});
    m_engine->loadCustomData();
    ASSERT_EQ(product, m_engine->getProductName());
    const auto aboveBefore = filesIn(above);
    m_server->clearRequests();
    m_engine->sendLogs("/anna");
    EXPECT_EQ(1u, m_server->requests("/upload").size());
    EXPECT_EQ(aboveBefore, filesIn(above));
  }
  std::vector<std::string> sent = filesIn(m_server->localPath("/anna"));
  sent.erase(std::remove_if(sent.begin(), sent.end(), [](const std::string& n) { return n.rfind("Wendrix_", 0) != 0; }),
             sent.end());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ("the log\n", m_server->readFile("/anna/" + sent[0]));
}

TEST_F(TransfersTest, UploadQueueShowsRunningUploadsInKeyOrder) {
  standardUser();
  ASSERT_TRUE(signIn());
  std::vector<std::string> lines{"stale"};
  m_engine->getUploadQueue(lines);
  EXPECT_TRUE(lines.empty());

  m_server->makeFolder("/anna/up");
  for (const char* name : {"b.txt", "B.txt"}) Poco::FileOutputStream(m_work + name) << "content";
  // Hold both uploads on the server until the queue has shown them.
  m_server->injectFault("/upload", PxTest::ServerFault::stall());
  auto conn = m_engine->connector();
  std::vector<std::thread> uploads;
  for (const char* name : {"b.txt", "B.txt"}) {
    uploads.emplace_back([this, conn, name] {
      std::string error;
      Poco::Event cancel(Poco::Event::EVENT_AUTORESET);
      conn->chunkedUploadFile("/anna/up", m_work + name, error, cancel, "explorer", 1024, "");
    });
  }
  do {
    m_engine->getUploadQueue(lines);
    std::this_thread::yield();
  } while (lines.size() < 2);
  EXPECT_EQ((std::vector<std::string>{"/anna/up/B.txt#Uploading (0% completed)",
                                      "/anna/up/b.txt#Uploading (0% completed)"}),
            lines);
  m_server->clearFaults("/upload");
  // Release the stalled requests: a fresh server state drops them.
  m_server.reset();
  for (auto& t : uploads) t.join();
  m_engine->getUploadQueue(lines);
  EXPECT_TRUE(lines.empty());
}

const std::string UPDATE_PATH = "/quovandrive/live/pexoriadriveversion.xml";

std::string description(const std::string& version, const std::string& url, bool withUrl = true) {
  return "<?xml version=\"1.0\"?><update><info><version>" + version + "</version>" +
         (withUrl ? "<osxurl>" + url + "</osxurl>" : std::string()) +
         "</info><info><version>99.0.0.0</version><osxurl>http://127.0.0.1/other</osxurl></info></update>";
}

TEST_F(TransfersTest, UpdateDescriptionOverHttp) {
  struct Case {
    std::string body;
    bool newer;
  };
  const std::vector<Case> cases = {
      {description("17.3.1.0", "http://127.0.0.1/get/client.pkg"), true},
      {description("17.3.1.0", "https://127.0.0.1/get/client.pkg"), true},
      {description("17.3.0.37689", "http://127.0.0.1/get/client.pkg"), false},
      {description("17.2.9.0", "http://127.0.0.1/get/client.pkg"), false},
      {description("17.3.1.0", "file:///etc/passwd"), false},
      {description("17.3.1.0", "-a Terminal"), false},
      {description("17.3.1.0", "", false), false},
      {"<update><nothing/></update>", false},
      {"not xml at all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    m_server->clearFaults(UPDATE_PATH);
    m_server->injectFault(UPDATE_PATH, PxTest::ServerFault::reply(200, c.body, "text/xml"));
    std::string download = "untouched";
    EXPECT_EQ(c.newer, m_engine->checkForUpdates(m_server->url() + UPDATE_PATH, download));
    if (c.newer) {
      EXPECT_EQ(0u, download.find("http"));
      EXPECT_NE(std::string::npos, download.find("/get/client.pkg"));
    } else {
      EXPECT_EQ("untouched", download);
    }
  }
  std::string download = "untouched";
  m_server->injectFault(UPDATE_PATH, PxTest::ServerFault::httpStatus(404));
  EXPECT_FALSE(m_engine->checkForUpdates(m_server->url() + UPDATE_PATH, download));
  EXPECT_FALSE(m_engine->checkForUpdates("http://127.0.0.1:1" + UPDATE_PATH, download));
  EXPECT_FALSE(m_engine->checkForUpdates("::not a uri::", download));
  EXPECT_EQ("untouched", download);
}

TEST_F(TransfersTest, UpdateCheckEndsAtItsDeadline) {
  const auto defaults = Quovan::QuovanConnector::getDefaultTimeouts();
  auto shortened = defaults;
  shortened.document = 1;
  Quovan::QuovanConnector::setDefaultTimeouts(shortened);
  for (const auto& fault : {PxTest::ServerFault::stall(),
                            PxTest::ServerFault::trickle(description("17.3.1.0", "http://127.0.0.1/d"), 150)}) {
    SCOPED_TRACE(fault.kind);
    m_server->clearFaults(UPDATE_PATH);
    m_server->injectFault(UPDATE_PATH, fault);
    std::string download = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_engine->checkForUpdates(m_server->url() + UPDATE_PATH, download));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              PxTest::hangBoundSeconds(4.0));
    EXPECT_EQ("untouched", download);
  }
  Quovan::QuovanConnector::setDefaultTimeouts(defaults);
}

TEST(UpdateCheckTls, UpdateDescriptionOverHttps) {
  PxTest::TempEnv env;
  PxTest::TlsMaterial tls;
  PxTest::TestServer server(PxTest::TestServerOptions::withTls(tls));
  // The process's TLS context trusts the test CA.
  Poco::File(tls.caCert).copyTo(env.root() + "/clientca.pem");
  Quovan::QuovanConnector::initSSL("", "", "", env.root());
  server.injectFault(UPDATE_PATH, PxTest::ServerFault::reply(200, description("18.0.0.0", "https://127.0.0.1/d"),
                                                             "text/xml"));
  // The check needs no signed-in engine; a fresh one in its own folder serves.
  PxTest::TempDir work;
  const std::string previous = Poco::Path::current();
  ASSERT_EQ(0, chdir(work.path().c_str()));
  PxTest::writeWholeFile(work.file("config.xml"), "<s><config><loglevel>trace</loglevel></config></s>");
  {
    Pexoria engine;
    std::string download;
    EXPECT_TRUE(engine.checkForUpdates(server.httpsUrl() + UPDATE_PATH, download));
    EXPECT_EQ("https://127.0.0.1/d", download);
    // The same description from an untrusted server is not read.
    PxTest::TestServerOptions untrusted;
    untrusted.certFile = tls.untrustedServerCert;
    untrusted.keyFile = tls.untrustedServerKey;
    PxTest::TestServer other(untrusted);
    other.injectFault(UPDATE_PATH, PxTest::ServerFault::reply(200, description("18.0.0.0", "https://127.0.0.1/d"),
                                                              "text/xml"));
    download = "untouched";
    EXPECT_FALSE(engine.checkForUpdates(other.httpsUrl() + UPDATE_PATH, download));
    EXPECT_EQ("untouched", download);
  }
  ASSERT_EQ(0, chdir(previous.c_str()));
}

}  // namespace
