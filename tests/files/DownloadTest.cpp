// Downloads against the test server: the exact request, whole and ranged
// bodies and where they land in the local file, the one redirect (cookies only
// to the same origin, relative addresses resolved), and every way a body can
// fail, each leaving the local file as it was (a file changed on the server
// since its size was learned told as no error); the log names the file read
// once, whether the call named its path or its folder and name.
#include "FilesFixture.h"

#include "connector/Sha256.h"
#include "connector/StreamDigest.h"
#include "support/LogCapture.h"

#include <Poco/DigestEngine.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <functional>
#include <string>
#include <vector>

using PxFilesTest::FilesTest;
using PxTest::readWholeFile;
using PxTest::writeWholeFile;

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

std::string sha256(const std::string& bytes) {
  Quovan::Sha256 engine;
  engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
  return Poco::DigestEngine::digestToHex(engine.digest());
}

class DownloadTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    content = pattern(1000);
    server.putFile("/alice/a b.txt", content);
  }
  bool download(const std::string& target, std::string& error, std::int64_t start = -1, std::int64_t end = -1,
                std::int64_t expected = -1) {
    return conn->downloadFile("/alice/a b.txt", "a b.txt", target, error, "", start, end, expected);
  }
  // Names in the local folder (no temporary file may stay behind).
  std::vector<std::string> localNames() {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(tmp.path()), end; it != end; ++it) names.push_back(it.name());
    return names;
  }
  std::string content;
};

TEST_F(DownloadTest, WholeFileReplacesTheLocalFile) {
  const std::string target = local("copy.txt");
  writeWholeFile(target, std::string(5000, 'L'));
  std::string error;
  ASSERT_TRUE(download(target, error)) << error;
  EXPECT_EQ(readWholeFile(target), content);
  const auto req = server.lastRequest(Quovan::QUOVAN_DOWNLOADFILE_COMMAND);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/core/downloadfile?filepath=%2Falice%2Fa%20b.txt&filename=a%20b.txt&redirect=1");
  EXPECT_FALSE(req.hasHeader("Range"));
  EXPECT_EQ(localNames(), std::vector<std::string>{"copy.txt"});

  // The application value is encoded like every other query value.
  ASSERT_TRUE(conn->downloadFile("/alice/a b.txt", "a b.txt", target, error, "x&y=z")) << error;
  EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_DOWNLOADFILE_COMMAND).target,
            "/core/downloadfile?filepath=%2Falice%2Fa%20b.txt&filename=a%20b.txt&app=x%26y%3Dz&redirect=1");
  // An empty file is a file.
  server.putFile("/alice/empty", "");
  ASSERT_TRUE(conn->downloadFile("/alice/empty", "empty", target, error)) << error;
  EXPECT_EQ(readWholeFile(target), "");
}

TEST_F(DownloadTest, TheLogNamesTheFileOnce) {
  std::string error, digest;
  const struct {
    const char* redirect;
    std::function<bool()> call;
    const char* line;
  } cases[] = {
      {"none", [&] { return download(local("a.txt"), error); }, "downloadFile : /alice/a b.txt Download time"},
      {"same", [&] { return download(local("a.txt"), error); }, "downloadFile : /alice/a b.txt Download time"},
      {"none", [&] { return conn->downloadFile("/alice", "a b.txt", local("b.txt"), error); },
       "downloadFile : /alice/a b.txt Download time"},
      {"none", [&] { return conn->digestRemoteFile("/alice/a b.txt", 1000, digest, error); },
       "digestRemoteFile : /alice/a b.txt Download time"},
  };
  for (const auto& c : cases) {
    server.setSetting("downloadredirect", c.redirect);
    PxTest::LogCapture log;
    ASSERT_TRUE(c.call()) << error;
    EXPECT_TRUE(log.contains(c.line)) << log.all();
    EXPECT_FALSE(log.contains("a b.txt/a b.txt")) << log.all();
  }
}

TEST_F(DownloadTest, RangesLandWhereTheServerSaysTheyStart) {
  const std::string old(1000, 'L');
  struct Case {
    std::int64_t start, end;
    const char* header;
    std::string expected;
  } cases[] = {
      {100, 199, "bytes=100-199", old.substr(0, 100) + content.substr(100, 100) + old.substr(200)},
      {100, -1, "bytes=100-", old.substr(0, 100) + content.substr(100)},
      {0, 9, "bytes=0-9", content.substr(0, 10) + old.substr(10)},
      {-1, 500, "bytes=-500", content.substr(500)},  // the last 500 bytes into a fresh file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string target = local("ranged.txt");
    writeWholeFile(target, old);
    std::string error;
    ASSERT_TRUE(download(target, error, c.start, c.end)) << error;
    EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_DOWNLOADFILE_COMMAND).header("Range"), c.header);
    EXPECT_EQ(readWholeFile(target), c.expected);
  }
}

TEST_F(DownloadTest, WholeFileAnswerToARangedRequestStartsAtZero) {
  const std::string target = local("ranged.txt");
  writeWholeFile(target, std::string(3000, 'L'));
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND,
                     PxTest::ServerFault::reply(200, content, "application/octet-stream").times(1));
  std::string error;
  ASSERT_TRUE(download(target, error, 100, 199)) << error;
  EXPECT_EQ(readWholeFile(target), content);
}

TEST_F(DownloadTest, BrokenBodiesKeepThePreviousContent) {
  struct Case {
    const char* label;
    PxTest::ServerFault fault;
    std::int64_t expected;
  } cases[] = {
      {"cut in the middle", PxTest::ServerFault::cut(400), -1},
      {"dropped before the reply", PxTest::ServerFault::drop(), -1},
      {"401", PxTest::ServerFault::reply(401, "no"), -1},
      {"404", PxTest::ServerFault::reply(404, "gone"), -1},
      {"302 without Location", PxTest::ServerFault::reply(302, ""), -1},
      {"206 without Content-Range", PxTest::ServerFault::reply(206, "abc", "application/octet-stream"), -1},
      {"206 of a part nobody asked for",
       PxTest::ServerFault::reply(206, "abc", "application/octet-stream").header("Content-Range: bytes 0-2/1000"), -1},
      {"size differs from the known size", PxTest::ServerFault::reply(200, "short", "application/octet-stream"), 1000},
  };
  const std::string target = local("keep.txt");
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeWholeFile(target, "previous content");
    server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, c.fault.times(1));
    std::string error;
    EXPECT_FALSE(download(target, error, -1, -1, c.expected));
    EXPECT_EQ(error.rfind("Failed", 0), 0u) << error;
    EXPECT_EQ(readWholeFile(target), "previous content");
    EXPECT_EQ(localNames(), std::vector<std::string>{"keep.txt"});
    server.clearFaults();
  }
  std::string error;
  EXPECT_TRUE(download(target, error, -1, -1, 1000)) << error;  // the right size passes
}

// A file that changed on the server since its size was learned (someone
// else's save) is no error: the call fails, the log says what the server
// holds at information level, whole or as a part, read into the copy or only
// its digest taken.
TEST_F(DownloadTest, AFileChangedOnTheServerIsToldAsNoError) {
  const std::string target = local("changed.txt");
  std::string error, digest;
  struct Case {
    const char* label;
    std::function<bool()> call;
    const char* told;
  };
  const std::vector<Case> cases = {
      {"the whole file", [&] { return download(target, error, -1, -1, 900); },
       "downloadFile : Server file size 1000 differs from the expected 900"},
      {"a part", [&] { return download(target, error, 0, 9, 900); },
       "downloadFile : Server file size 1000 differs from the expected 900"},
      {"its digest", [&] { return conn->digestRemoteFile("/alice/a b.txt", 1100, digest, error); },
       "digestRemoteFile : Server file size 1000 differs from the expected 1100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeWholeFile(target, "previous content");
    PxTest::LogCapture log;
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(log.contains(c.told)) << log.all();
    EXPECT_EQ(0, log.count(Poco::Message::PRIO_ERROR)) << log.all();
    EXPECT_EQ(readWholeFile(target), "previous content");
  }
}

// The digest a download gives is of the bytes it wrote as the whole file,
// taken as they came in: bodies of one block and of several (the digest then
// runs beside the stream and its blocks are used again), a body cut while
// its digest runs (no digest, and the next download's is of its own bytes
// alone), the one redirect, a part of the file (no digest).
TEST_F(DownloadTest, DigestIsOfTheWholeFileAsWritten) {
  const std::size_t block = Quovan::StreamDigest::blockSize();
  const std::string target = local("d.bin");
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, block, block + 1, 5 * block + 4321}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    server.putFile("/alice/d.bin", bytes);
    std::string error, digest = "stale";
    ASSERT_TRUE(conn->downloadFile("/alice/d.bin", "d.bin", target, error, "", -1, -1, -1, &digest)) << error;
    EXPECT_EQ(readWholeFile(target), bytes);
    EXPECT_EQ(digest, sha256(bytes));
  }

  const std::string bytes = pattern(5 * block + 4321);
  std::string error, digest = "stale";
  server.injectFault(Quovan::QUOVAN_DOWNLOADFILE_COMMAND, PxTest::ServerFault::cut(3 * block + 17).times(1));
  EXPECT_FALSE(conn->downloadFile("/alice/d.bin", "d.bin", target, error, "", -1, -1, -1, &digest));
  EXPECT_EQ(digest, "");
  ASSERT_TRUE(conn->downloadFile("/alice/d.bin", "d.bin", target, error, "", -1, -1,
                                 static_cast<std::int64_t>(bytes.size()), &digest))
      << error;
  EXPECT_EQ(digest, sha256(bytes));

  server.setSetting("downloadredirect", "same");
  ASSERT_TRUE(conn->downloadFile("/alice/d.bin", "d.bin", target, error, "", -1, -1, -1, &digest)) << error;
  EXPECT_EQ(digest, sha256(bytes));
  ASSERT_TRUE(conn->downloadFile("/alice/d.bin", "d.bin", target, error, "", 10, 19, -1, &digest)) << error;
  EXPECT_EQ(digest, "") << "a part is spliced in: its bytes are not the file's";
}

TEST_F(DownloadTest, RedirectKeepsCookiesOnlyOnTheSameOrigin) {
  const std::string target = local("r.txt");
  struct Case {
    const char* mode;      // the server's redirect behaviour
    std::string listener;  // where the second request must arrive
    bool cookies;
  } cases[] = {
      {"relative", "http", true},  // Location without scheme and host
      {"same", "http", true},
      {"second", "http2", false},  // another origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    server.setSetting("downloadredirect", c.mode);
    server.clearRequests();
    writeWholeFile(target, std::string(1000, 'L'));
    std::string error;
    ASSERT_TRUE(conn->downloadFile("/alice/a b.txt", "a b.txt", target, error, "", 10, 19)) << error;
    EXPECT_EQ(readWholeFile(target), std::string(10, 'L') + content.substr(10, 10) + std::string(980, 'L'));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, Quovan::QUOVAN_DOWNLOADFILE_COMMAND);
    EXPECT_EQ(reqs[1].path.rfind("/dl/", 0), 0u);
    EXPECT_EQ(reqs[1].listener, c.listener);
    EXPECT_EQ(reqs[1].header("Range"), "bytes=10-19");
    EXPECT_EQ(reqs[1].hasHeader("Cookie"), c.cookies);
    if (c.cookies) {
      EXPECT_EQ(reqs[1].header("Cookie"), cookieHeader());
    }
  }
}

TEST_F(DownloadTest, NoRedirectFromHttpsToHttp) {
  PxFilesTest::SecureServer secure;
  secure.putFile("/alice/a.txt", "secret");
  auto tlsConn = PxFilesTest::signedIn(secure.httpsUrl());
  secure.setSetting("downloadredirect", "secondhttp");
  secure.clearRequests();
  const std::string target = local("a.txt");
  std::string error;
  EXPECT_FALSE(tlsConn->downloadFile("/alice/a.txt", "a.txt", target, error));
  EXPECT_EQ(error, "Failed: Refused insecure redirect for Download File");
  EXPECT_FALSE(Poco::File(target).exists());
  EXPECT_EQ(secure.requests().size(), 1u) << "nothing goes to the plain address";
  secure.setSetting("downloadredirect", "secondhttps");
  EXPECT_TRUE(tlsConn->downloadFile("/alice/a.txt", "a.txt", target, error)) << error;
  EXPECT_EQ(readWholeFile(target), "secret");
}

TEST_F(DownloadTest, OnlyOneRedirectIsFollowed) {
  const std::string target = local("r.txt");
  writeWholeFile(target, "before");
  server.setSetting("downloadredirect", "loop");  // the second address redirects again
  server.clearRequests();
  std::string error;
  EXPECT_FALSE(conn->downloadFile("/alice/a b.txt", "a b.txt", target, error));
  EXPECT_EQ(error, "Failed: Bad HTTP Status for Download File");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(readWholeFile(target), "before");
}

TEST_F(DownloadTest, RangeBeyondFourGiBOnASparseFile) {
  const std::uint64_t size = 5ULL * 1024 * 1024 * 1024;
  server.putSparseFile("/alice/big.bin", size);
  const std::int64_t start = 4LL * 1024 * 1024 * 1024 + 12345;
  const std::string target = local("big.bin");
  std::string error;
  ASSERT_TRUE(conn->downloadFile("/alice/big.bin", "big.bin", target, error, "", start, start + 99)) << error;
  EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_DOWNLOADFILE_COMMAND).header("Range"),
            "bytes=" + std::to_string(start) + "-" + std::to_string(start + 99));
  EXPECT_EQ(Poco::File(target).getSize(), static_cast<std::uint64_t>(start + 100));
}

TEST_F(DownloadTest, NotSignedInOrNoLocalFolder) {
  const std::string target = local("x.txt");
  writeWholeFile(target, "mine");
  auto anonymous = PxFilesTest::notSignedIn(server.url());
  server.clearRequests();
  std::string error;
  EXPECT_FALSE(anonymous->downloadFile("/alice/a b.txt", "a b.txt", target, error));
  EXPECT_EQ(error, "Failed: No Authentication to Download File");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(readWholeFile(target), "mine");

  EXPECT_FALSE(download(local("missing/dir/x.txt"), error));
  EXPECT_EQ(error.rfind("Failed:", 0), 0u);
  EXPECT_FALSE(Poco::File(local("missing")).exists());
}

}  // namespace
