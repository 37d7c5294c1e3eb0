// Uploads against the test server: the chunk requests of a 70 MiB file (offsets,
// completion flag, progress table), exact chunk counts and lengths, the
// multipart framing, cancellation, refusals, a dropped chunk, a file that
// changes size while it is sent, an upload from a descriptor the caller
// opened, and the whole-file upload.
#include "FilesFixture.h"
#include "support/Eventually.h"

#include <Poco/Event.h>
#include <Poco/File.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

using PxFilesTest::FilesTest;
using PxTest::readWholeFile;
using PxTest::writeWholeFile;

namespace {

// Drives the connector's chunked and whole-file upload calls against a test server and checks both
// ends of the exchange. A test writes a local file, may tell the server to delay, refuse or drop
// requests, makes the call, and then reads the recorded requests and the stored file. Where timing
// matters, a helper thread runs beside the upload, polling the progress table or waiting for a
// recorded request before it acts. Results shared with such a thread are read after its join, and
// a fault must be injected before the upload it is meant for.
constexpr std::int64_t MiB = 1024 * 1024;
const std::string DATE = "2024-05-06%2007%3A08%3A09";

// The bytes follow i * 31 + 7 cut to a char; as 31 is odd, each run of 256 holds every byte value
// once, NUL and line breaks included. The last write is cut to what is left: 3 MiB + 17 gives
// three full blocks and one of 17 bytes.
void makeFile(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(MiB, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
  for (std::int64_t done = 0; done < size; done += MiB)
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(MiB, size - done)));
}

// Waits (bounded) until the server has seen `n` requests of `path`.
bool waitForRequests(PxTest::TestServer& server, const std::string& path, std::size_t n) {
  // Counts what is already recorded too, so a caller waiting for a new request must start from an
  // empty record. On a timeout the result is false and callers skip their action.
  return PxTest::eventually([&] { return server.requests(path).size() >= n; }, std::chrono::seconds(10));
}

const std::string UPLOAD_PATH = "/upload";

TEST_F(FilesTest, SeventyMiBGoesInThreeChunksWithProgress) {
  const std::string file = local("big.bin");
  makeFile(file, 70 * MiB);
  // Each chunk waits a little on the server so the table can be watched.
  server.injectFault(UPLOAD_PATH, PxTest::ServerFault::delay(150));
  // Touched by the watcher alone until it is joined and read here afterwards, so it needs no lock;
  // the flag both threads use at once is atomic.
  std::set<int> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      for (const auto& entry : conn->getCurrentUploadList()) {
        EXPECT_EQ(entry.first, "/alice/docs/big.bin");
        seen.insert(entry.second);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  server.makeFolder("/alice/docs");
  std::string error;
  Poco::Event cancel;
  const bool ok = conn->chunkedUploadFile("/alice/docs", file, error, cancel, "explorer", 30 * MiB, DATE);
  // Stop and join before the assertion: ASSERT_TRUE returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  done = true;
  watcher.join();
  ASSERT_TRUE(ok) << error;

  const auto reqs = server.requests(UPLOAD_PATH);
  ASSERT_EQ(reqs.size(), 3u);
  const std::int64_t offsets[] = {0, 31457280, 62914560};
  for (int i = 0; i < 3; ++i) {
    // The slashes of the folder arrive as %2F, while DATE is handed over already encoded and must
    // arrive unchanged, not encoded a second time.
    EXPECT_EQ(reqs[i].target, "/upload?appname=explorer&path=%2Falice%2Fdocs&expandzip=0&offset=" +
                                  std::to_string(offsets[i]) + (i == 2 ? "&complete=1" : "&complete=0") +
                                  "&date=" + DATE + "&overwrite=1");
    const std::int64_t chunk = i == 2 ? 10 * MiB : 30 * MiB;
    // The form framing adds 200 bytes and the name big.bin 7, so a 30 MiB chunk is announced as
    // 31457280 + 207 = 31457487 bytes.
    EXPECT_EQ(reqs[i].header("Content-Length"), std::to_string(chunk + 200 + 7));
    EXPECT_EQ(reqs[i].bodyLength, static_cast<std::uint64_t>(chunk + 200 + 7));
    EXPECT_EQ(reqs[i].hasHeader("Transfer-Encoding"), false);
  }
  // The table shows the share sent before the current chunk, rounded down: 0 of 70, 30 of 70
  // (42.86) and 60 of 70 (85.71). Comparing whole sets also rules out values in between and a 100.
  EXPECT_EQ(seen, (std::set<int>{0, 42, 85}));
  EXPECT_TRUE(conn->getCurrentUploadList().empty());
  EXPECT_EQ(Poco::File(server.localPath("/alice/docs/big.bin")).getSize(), static_cast<std::uint64_t>(70 * MiB));
  EXPECT_EQ(readWholeFile(server.localPath("/alice/docs/big.bin")), readWholeFile(file));
}

// The size is an exact multiple of the chunk size, the case where an off-by-one would send an
// empty fourth chunk or leave the third without complete=1.
TEST_F(FilesTest, ExactlyKChunksAndTheirFraming) {
  const std::string name = "q\"uote.txt";  // the quote is escaped in the part header
  const std::string file = local(name);
  makeFile(file, 3 * MiB);
  std::string error;
  Poco::Event cancel;
  ASSERT_TRUE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, "")) << error;
  const auto reqs = server.requests(UPLOAD_PATH);
  ASSERT_EQ(reqs.size(), 3u);
  // The escaped quote takes three characters, so the name adds 12 bytes to the length, not 10:
  // 1048576 + 200 + 12 = 1048788 per request.
  const std::string escaped = "q%22uote.txt";
  std::set<std::string> boundaries;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].queryValue("complete"), i == 2 ? "1" : "0");
    EXPECT_EQ(reqs[i].queryValue("offset"), std::to_string(i * MiB));
    EXPECT_EQ(reqs[i].header("Content-Length"), std::to_string(MiB + 200 + escaped.size()));
    const std::string type = reqs[i].header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string boundary = type.substr(30);
    // The 200 bytes of framing rest on this length. With 42 characters the part's head, without
    // the file name, takes 150 bytes; the other 50 fit a line break, the closing boundary with its
    // four dashes and a line break.
    EXPECT_EQ(boundary.size(), 42u);
    boundaries.insert(boundary);
    EXPECT_EQ(reqs[i].body.rfind("--" + boundary + "\r\nContent-Disposition: form-data; name=\"filedata\"; filename=\"" +
                                     escaped + "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                                 0),
              0u);
  }
  EXPECT_EQ(boundaries.size(), 3u) << "a fresh boundary per request";
  // The date was taken from the file and encoded.
  EXPECT_NE(reqs[0].query().find("&date=20"), std::string::npos);
  EXPECT_NE(reqs[0].query().find("%3A"), std::string::npos);
  EXPECT_EQ(readWholeFile(server.localPath("/alice/" + name)), readWholeFile(file));
}

// With no data there is no chunk to number: the single request carries neither offset nor
// complete, as in a whole-file upload. Its body is framing alone, 200 + 9 bytes for empty.txt.
TEST_F(FilesTest, EmptyFileThroughTheChunkedCallIsOneEmptyUpload) {
  const std::string file = local("empty.txt");
  writeWholeFile(file, "");
  std::string error;
  Poco::Event cancel;
  ASSERT_TRUE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE)) << error;
  const auto reqs = server.requests(UPLOAD_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(200 + 9));
  EXPECT_EQ(reqs[0].target, "/upload?appname=explorer&path=%2Falice&expandzip=0&date=" + DATE + "&overwrite=1");
  EXPECT_TRUE(server.exists("/alice/empty.txt"));
  EXPECT_EQ(readWholeFile(server.localPath("/alice/empty.txt")), "");
}

// Given an open descriptor, both uploads send what it holds, however the path
// changed meanwhile (here another file was renamed over it), and leave the
// descriptor open at its own offset.
TEST_F(FilesTest, AnUploadGivenADescriptorSendsWhatItHolds) {
  struct Case {
    const char* name;
    bool chunked;
  };
  // The chunk size of 5 splits the 16 bytes into 5, 5, 5 and 1, so the chunked case has to come
  // back to the descriptor after its first read.
  for (const Case& c : {Case{"chunked.txt", true}, Case{"whole.txt", false}}) {
    SCOPED_TRACE(c.name);
    const std::string file = local(c.name);
    writeWholeFile(file, "the opened bytes");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writeWholeFile(local("other"), "another file renamed over the path");
    // The path now leads to another file while fd still refers to the first one, so an upload that
    // opened the path again would send the wrong text.
    ASSERT_EQ(0, ::rename(local("other").c_str(), file.c_str()));
    std::string error;
    Poco::Event cancel;
    Quovan::UploadOptions options;
    options.descriptor = fd;
    const bool ok = c.chunked
                        ? conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", 5, DATE, nullptr, options)
                        : conn->uploadFile("/alice", file, error, "explorer", -1, fd);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ("the opened bytes", readWholeFile(server.localPath(std::string("/alice/") + c.name)));
    // Seeking by 0 reports the offset without moving it. Plain reads through fd would have left it
    // at 16.
    EXPECT_EQ(0, ::lseek(fd, 0, SEEK_CUR));
    EXPECT_EQ(0, ::close(fd));
  }
}

TEST_F(FilesTest, WholeFileUpload) {
  const std::string file = local("w.txt");
  writeWholeFile(file, "whole content");
  std::string error;
  ASSERT_TRUE(conn->uploadFile("/alice", file, error, "explorer", -1)) << error;
  const auto req = server.lastRequest(UPLOAD_PATH);
  EXPECT_EQ(req.target.rfind("/upload?appname=explorer&path=%2Falice&expandzip=0&date=", 0), 0u);
  EXPECT_EQ(req.target.find("offset="), std::string::npos);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(13 + 200 + 5));
  EXPECT_EQ(readWholeFile(server.localPath("/alice/w.txt")), "whole content");

  EXPECT_FALSE(conn->uploadFile("/alice", local("missing.txt"), error, "explorer", -1));
  EXPECT_EQ(error.rfind("Failed: ", 0), 0u) << error;
}

TEST_F(FilesTest, CancellationBeforeAndBetweenChunks) {
  const std::string file = local("c.bin");
  makeFile(file, 3 * MiB);
  std::string error;
  // A manual-reset event stays set however often the upload looks at it. The default kind resets
  // itself once a wait succeeds, so a later check could miss the cancellation.
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  cancel.set();
  EXPECT_FALSE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE));
  EXPECT_EQ(error, "Canceled by user");
  EXPECT_TRUE(server.requests(UPLOAD_PATH).empty());

  cancel.reset();
  // Holds the first chunk at the server so that the canceller can set the event while that request
  // is still running. The upload must then stop before the second chunk, which leaves one request
  // on record.
  server.injectFault(UPLOAD_PATH, PxTest::ServerFault::delay(300).times(1));
  std::thread canceller([&] {
    if (waitForRequests(server, UPLOAD_PATH, 1)) cancel.set();
  });
  EXPECT_FALSE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE));
  canceller.join();
  EXPECT_EQ(error, "Canceled by user");
  EXPECT_EQ(server.requests(UPLOAD_PATH).size(), 1u);
  EXPECT_TRUE(conn->getCurrentUploadList().empty());
}

TEST_F(FilesTest, RefusedOrDroppedChunksFailTheUpload) {
  const std::string file = local("r.bin");
  makeFile(file, 2 * MiB);
  // Acceptance needs the right word and a good status: TOKEN merely contains OK, and OK with
  // status 500 is still a refusal. In both rows the server's reply becomes the error text as it
  // stands. With after(1) the first chunk passes and the failure falls on the second of two.
  struct Case {
    const char* label;
    PxTest::ServerFault fault;
    std::string error;  // empty: only the "Failed" prefix is checked
  } cases[] = {
      {"TOKEN is no OK", PxTest::ServerFault::reply(200, "TOKEN"), "TOKEN"},
      {"OK with 500", PxTest::ServerFault::reply(500, "OK"), "OK"},
      {"empty reply", PxTest::ServerFault::reply(200, ""), ""},
      {"connection dropped mid-chunk", PxTest::ServerFault::dropBody(100000), ""},
      {"second chunk dropped", PxTest::ServerFault::dropBody(100000).after(1), ""},
      {"reply too large", PxTest::ServerFault::reply(200, std::string(2 * MiB, 'K')), ""},
      // A portal's or a proxy's page is no answer of the server's, whatever
      // words it holds.
      {"a web page saying OK",
       PxTest::ServerFault::reply(200, "<html><body><p>Sign in to the network.</p><button>OK</button></body></html>"),
       "Failed: The server answered with a web page, not a reply (HTTP status 200)"},
      {"an XHTML page saying Succeeded",
       PxTest::ServerFault::reply(200, "<?xml version=\"1.0\"?>\n<!DOCTYPE html><html><p>Succeeded</p></html>",
                                  "application/xhtml+xml"),
       "Failed: The server answered with a web page, not a reply (HTTP status 200)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clearRequests();
    server.injectFault(UPLOAD_PATH, c.fault);
    std::string error;
    Poco::Event cancel;
    EXPECT_FALSE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE));
    if (!c.error.empty())
      EXPECT_EQ(error, c.error);
    else
      EXPECT_EQ(error.rfind("Failed", 0), 0u) << error;
    EXPECT_TRUE(conn->getCurrentUploadList().empty());
    // A static call, separate from the table of conn: each way of failing must leave both clear.
    EXPECT_FALSE(Quovan::QuovanConnector::isUploadInProgress());
    server.clearFaults();
  }
  // "Succeeded" with a 2xx status is acceptance too.
  server.injectFault(UPLOAD_PATH, PxTest::ServerFault::reply(201, "Upload Succeeded"));
  std::string error;
  Poco::Event cancel;
  EXPECT_TRUE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE)) << error;
}

TEST_F(FilesTest, FileThatChangesSizeDuringTheUploadFails) {
  // Both new sizes keep the first MiB whole, so the change has to be noticed before the second
  // chunk. After shrinking, that chunk would find only 10 bytes; after growing it would still be
  // full, so a short read alone would not reveal the change.
  struct Case {
    const char* label;
    std::int64_t newSize;
  } cases[] = {{"shrinks", MiB + 10}, {"grows", 3 * MiB + 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clearRequests();
    const std::string file = local("s.bin");
    makeFile(file, 3 * MiB);
    server.injectFault(UPLOAD_PATH, PxTest::ServerFault::delay(300).times(1));
    std::thread changer([&] {
      if (waitForRequests(server, UPLOAD_PATH, 1)) Poco::File(file).setSize(static_cast<Poco::File::FileSize>(c.newSize));
    });
    std::string error;
    Poco::Event cancel;
    EXPECT_FALSE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE));
    changer.join();
    EXPECT_EQ(error, "Failed: File changed during upload");
    EXPECT_EQ(server.requests(UPLOAD_PATH).size(), 1u);
    // The first chunk did reach the server, yet no partial file may show under the final name.
    EXPECT_FALSE(server.exists("/alice/s.bin"));
    server.clearFaults();
  }
}

// A local file whose name holds a backslash is not uploaded, neither whole
// nor in chunks: split there, it would replace the server's file of the name
// after the backslash.
TEST_F(FilesTest, ANameWithABackslashIsNotUploaded) {
  server.makeFolder("/alice/docs");
  server.putFile("/alice/docs/report.txt", "theirs");
  // On Linux a backslash is an ordinary character, so this is one file name, not a file in a
  // folder x.
  const std::string file = local("x\\report.txt");
  writeWholeFile(file, "OVERWRITTEN");
  server.clearRequests();
  std::string error;
  Poco::Event cancel;
  EXPECT_FALSE(conn->chunkedUploadFile("/alice/docs", file, error, cancel, "explorer", MiB, DATE));
  EXPECT_NE(error.find("backslash"), std::string::npos) << error;
  // Emptied so that the next check cannot pass on the message the chunked call left.
  error.clear();
  EXPECT_FALSE(conn->uploadFile("/alice/docs", file, error, "explorer"));
  EXPECT_NE(error.find("backslash"), std::string::npos) << error;
  EXPECT_TRUE(server.requests(UPLOAD_PATH).empty());
  EXPECT_EQ(readWholeFile(server.localPath("/alice/docs/report.txt")), "theirs");
}

TEST_F(FilesTest, NotSignedInSendsNothing) {
  const std::string file = local("n.txt");
  writeWholeFile(file, "x");
  auto anonymous = PxFilesTest::notSignedIn(server.url());
  // Drops whatever setting up the connector may have sent, because the last check counts requests
  // to every path, not just uploads.
  server.clearRequests();
  std::string error;
  Poco::Event cancel;
  EXPECT_FALSE(anonymous->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE));
  EXPECT_EQ(error, "Failed: No Authentication to Upload File");
  EXPECT_FALSE(anonymous->uploadFile("/alice", file, error, "explorer"));
  EXPECT_EQ(error, "Failed: No Authentication to Upload File");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FilesTest, TwoUploadsAtOnceShareTheTableSafely) {
  const std::string a = local("a.bin"), b = local("b.bin");
  makeFile(a, 3 * MiB);
  makeFile(b, 3 * MiB);
  // Each chunk waits on the server, so both uploads stay in the table a
  // while (three chunks each) and the table is seen holding both.
  server.injectFault(UPLOAD_PATH, PxTest::ServerFault::delay(200));
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::set<std::string> seen;
  std::thread watcher([&] {
    while (!done) {
      const auto table = conn->getCurrentUploadList();
      most = std::max(most, table.size());
      for (const auto& entry : table) seen.insert(entry.first);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool okA = false, okB = false;
  std::string errA, errB;
  std::thread t1([&] {
    // Each upload has its own event and error string, so on the caller's side the two share only
    // the connector.
    Poco::Event cancel;
    okA = conn->chunkedUploadFile("/alice", a, errA, cancel, "explorer", MiB, DATE);
  });
  std::thread t2([&] {
    Poco::Event cancel;
    okB = conn->chunkedUploadFile("/alice", b, errB, cancel, "explorer", MiB, DATE);
  });
  t1.join();
  t2.join();
  done = true;
  watcher.join();
  EXPECT_TRUE(okA) << errA;
  EXPECT_TRUE(okB) << errB;
  EXPECT_EQ(2u, most) << "both uploads are in the table at once, each once";
  EXPECT_EQ((std::set<std::string>{"/alice/a.bin", "/alice/b.bin"}), seen);
  EXPECT_TRUE(conn->getCurrentUploadList().empty());
  EXPECT_FALSE(Quovan::QuovanConnector::isUploadInProgress());
}

}  // namespace

namespace {

// Chunks and a download over HTTPS: the bodies go to and come from the TLS
// connection directly.
TEST(FilesOverTls, ChunkedUploadAndDownload) {
  // Locals are destroyed in reverse order, so the connector goes first and the environment last.
  PxTest::TempEnv env;
  PxTest::TempDir tmp;
  PxFilesTest::SecureServer secure;
  auto conn = PxFilesTest::signedIn(secure.httpsUrl());

  const std::string file = tmp.file("t.bin");
  // Three full chunks and one of 17 bytes, hence four requests.
  makeFile(file, 3 * MiB + 17);
  std::string error;
  Poco::Event cancel;
  ASSERT_TRUE(conn->chunkedUploadFile("/alice", file, error, cancel, "explorer", MiB, DATE)) << error;
  EXPECT_EQ(secure.requests(UPLOAD_PATH).size(), 4u);
  EXPECT_EQ(readWholeFile(secure.localPath("/alice/t.bin")), readWholeFile(file));

  const std::string back = tmp.file("back.bin");
  ASSERT_TRUE(conn->downloadFile("/alice/t.bin", "t.bin", back, error)) << error;
  EXPECT_EQ(readWholeFile(back), readWholeFile(file));
}

}  // namespace
