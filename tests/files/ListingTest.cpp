// Folder listing and file information against the test server: the exact
// request, plain and gzip replies, real entries of the server's folder,
// failures that must not look like an empty folder, and the record count rule
// of the file information (a name the server does not hold is no error).
#include "FilesFixture.h"

#include "support/LogCapture.h"

#include <Poco/DeflatingStream.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using PxFilesTest::FilesTest;
using Quovan::RecordList;

namespace {

// Packs the text with a gzip header and trailer, not the zlib framing that Poco also offers, so
// that it fits a reply sent with "Content-Encoding: gzip".
std::string gzip(const std::string& text) {
  std::ostringstream out;
  Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
  deflate << text;
  // Closing writes out what the deflater still buffers and the gzip trailer. Without it, out.str()
  // would return a stream that breaks off before its end.
  deflate.close();
  return out.str();
}

// A missing key reads as an empty string, just like a key whose value is empty. A test that must
// tell the two apart has to ask the record itself with count().
std::string field(const RecordList& list, std::size_t i, const std::string& key) {
  const auto it = list.at(i)->find(key);
  return it == list.at(i)->end() ? std::string() : it->second;
}

TEST_F(FilesTest, ListingSendsItsRequestAndReadsRealEntries) {
  // The file is made before the folder, yet the checks below expect "a dir" at index 0 and "b.txt"
  // at index 1, so the order of creation is not the order of the listing. The five bytes and the
  // time given here come back as full size "5" and epoch "1700000000".
  server.putFile("/alice/Docs/b.txt", "12345", 1700000000);
  server.makeFolder("/alice/Docs/a dir");
  RecordList entries, meta;
  std::string error;
  ASSERT_TRUE(conn->getFileList("/alice/Docs", entries, meta, error)) << error;

  const auto req = server.lastRequest(Quovan::QUOVAN_GETFILELIST_COMMAND);
  EXPECT_EQ(req.method, "POST");
  // The body is compared as a whole, so the order of the parameters and the encoding of each slash
  // as %2F are part of what is checked.
  EXPECT_EQ(req.body, "path=%2Falice%2FDocs&showhidden=0");
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip");

  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(field(entries, 0, Quovan::NAME_KEY), "a dir");
  EXPECT_EQ(field(entries, 0, Quovan::TYPE_KEY), Quovan::DIR_TYPE_VALUE);
  EXPECT_EQ(field(entries, 1, Quovan::NAME_KEY), "b.txt");
  EXPECT_EQ(field(entries, 1, Quovan::PATH_KEY), "/alice/Docs/b.txt");
  EXPECT_EQ(field(entries, 1, Quovan::FULL_SIZE_KEY), "5");
  EXPECT_EQ(field(entries, 1, Quovan::MODIFIED_EPOCH_KEY), "1700000000");
  EXPECT_NE(field(entries, 1, Quovan::TYPE_KEY), Quovan::DIR_TYPE_VALUE);

  // Only the request matters here, so the result is not looked at. The first flag adds px=1 and
  // the second filestate=1, both after the parameters that are sent by default.
  conn->getFileList("/alice/Docs", entries, meta, error, 0, true, true);
  EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_GETFILELIST_COMMAND).body,
            "path=%2Falice%2FDocs&showhidden=0&px=1&filestate=1");
}

// Reads the same folder twice, once as a list and once through the callback, and compares the
// records by value and in order. The pointers differ because the callback stores copies.
TEST_F(FilesTest, ListingEntryByEntryHandsOverWhatTheListHolds) {
  server.putFile("/alice/Docs/b.txt", "12345", 1700000000);
  server.makeFolder("/alice/Docs/a dir");
  RecordList entries, meta, handed, handedMeta;
  std::string error;
  ASSERT_TRUE(conn->getFileList("/alice/Docs", entries, meta, error)) << error;
  // The callback gets a reference, so it copies each record into one of its own. What is compared
  // later then does not depend on what becomes of the record after the callback returns.
  ASSERT_TRUE(conn->getFileListEach(
      "/alice/Docs", [&](Quovan::Record& r) { handed.push_back(std::make_shared<Quovan::Record>(r)); }, handedMeta,
      error))
      << error;
  // This has to stop the test when the counts differ, because the loop below uses the index of one
  // list on the other.
  ASSERT_EQ(entries.size(), handed.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(*entries[i], *handed[i]) << i;
  EXPECT_EQ(meta.size(), handedMeta.size());
  // A failure is a failure, also when entries were handed over before it.
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::cut());
  // Only the result and the error text are checked; how many entries arrive before the cut is left
  // open.
  EXPECT_FALSE(conn->getFileListEach("/alice/Docs", [](Quovan::Record&) {}, handedMeta, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(FilesTest, ListingPlainAndGzipRepliesReadAlike) {
  // The three entries differ on purpose: the second has an empty fullsize and the third has
  // nothing but a name. Both must still come out as records, in the order of the text.
  const std::string xml =
      "<entries><meta><total>3</total></meta>"
      "<entry><name>x</name><path>/alice/x</path></entry>"
      "<entry><name>y</name><fullsize></fullsize></entry>"
      "<entry><name>z</name></entry></entries>";
  struct Case {
    const char* label;
    PxTest::ServerFault fault;
  } cases[] = {
      {"plain", PxTest::ServerFault::reply(200, xml, "text/xml")},
      {"gzip", PxTest::ServerFault::reply(200, gzip(xml), "text/xml").header("Content-Encoding: gzip")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fault holds for one request, so each round uses up its own and the listing after the
    // loop gets the server's real answer.
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, c.fault.times(1));
    RecordList entries, meta;
    std::string error;
    ASSERT_TRUE(conn->getFileList("/alice", entries, meta, error)) << error;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(field(entries, 0, "name"), "x");
    EXPECT_EQ(field(entries, 2, "name"), "z");
    // Asked with count(), since field() would return an empty string whether the key is there with
    // no value or was dropped.
    EXPECT_TRUE(entries[1]->count("fullsize"));
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(field(meta, 0, "total"), "3");
  }
  // The server's own gzip reply of a real folder.
  server.putFile("/alice/one.txt", "1");
  RecordList entries, meta;
  std::string error;
  ASSERT_TRUE(conn->getFileList("/alice", entries, meta, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
}

TEST_F(FilesTest, FailedListingIsAFailureNotAnEmptyFolder) {
  // One record that stands for what a caller already holds. Each failing call below starts from a
  // copy of this list and must leave it as it was.
  const RecordList before{std::make_shared<Quovan::Record>(Quovan::Record{{"name", "kept"}})};
  struct Case {
    const char* label;
    PxTest::ServerFault fault;
  } cases[] = {
      {"500 with an empty listing", PxTest::ServerFault::reply(500, "<entries></entries>", "text/xml")},
      {"401", PxTest::ServerFault::reply(401, "<entries></entries>", "text/xml")},
      {"html page", PxTest::ServerFault::nonXml()},
      // Well-formed, answered 200, but not the server's listing form.
      {"another root", PxTest::ServerFault::reply(200, "<?xml version=\"1.0\"?><response><status>ok</status></response>",
                                                  "text/xml")},
      {"an entry without a name",
       PxTest::ServerFault::reply(200, "<entries><entry><name>a.txt</name></entry><entry><type>file</type></entry></entries>",
                                  "text/xml")},
      {"empty body", PxTest::ServerFault::reply(200, "")},
      {"gzip under another name", PxTest::ServerFault::reply(200, gzip("<e></e>"), "text/xml")
                                      .header("Content-Encoding: GZIP")},
      {"broken gzip", PxTest::ServerFault::reply(200, "not gzip", "text/xml").header("Content-Encoding: gzip")},
      {"dropped", PxTest::ServerFault::drop()},
      {"chunked, cut inside its chunk", PxTest::ServerFault::cutChunked()},
      // Every byte of the listing came, the last (empty) chunk did not.
      {"chunked, its last chunk missing", PxTest::ServerFault::cutChunked(std::int64_t(1) << 30)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, c.fault.times(1));
    // Starting with a filled list shows that a failed call neither clears the list nor adds to it;
    // an empty one would not reveal a clearing.
    RecordList entries = before, meta;
    std::string error;
    EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(error.rfind("Failed getFileList: ", 0), 0u) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(entries, 0, "name"), "kept");
  }
  // Without a sign-in the call fails with a fixed text of its own, which lacks the "Failed
  // getFileList: " prefix of the failures above.
  auto anonymous = PxFilesTest::notSignedIn(server.url());
  RecordList entries = before, meta;
  std::string error;
  EXPECT_FALSE(anonymous->getFileList("/alice", entries, meta, error));
  EXPECT_EQ(error, "Failed: No Authentication to get filelist");
  EXPECT_EQ(entries.size(), 1u);
}

// Resident memory of this process in bytes, now and at its highest so far.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages, so the second number is multiplied by the page size: 2000 pages of 4096
  // bytes are 8192000 bytes. If the file can't be read, the result is 0.
  return resident * ::sysconf(_SC_PAGESIZE);
}
long peakResidentBytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in units of 1024 bytes. It is a high-water mark that does not fall when
  // memory is given back, so it also shows a short-lived peak.
  return usage.ru_maxrss * 1024L;
}

// A well-formed listing nested a million levels deep (7 MB, sent compressed)
// fails as an error at once, neither holding nor leaving memory in
// proportion to its depth (the parser keeps every open element).
TEST_F(FilesTest, DeeplyNestedListingFailsWithoutLastingMemory) {
  std::string nested = "<entries>";
  for (int i = 0; i < 1000000; ++i) nested += "<a>";
  for (int i = 0; i < 1000000; ++i) nested += "</a>";
  nested += "</entries>";
  // No times() here: the fault has to answer all three rounds below and stays until clearFaults().
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     PxTest::ServerFault::reply(200, gzip(nested), "text/xml").header("Content-Encoding: gzip"));
  // clear() alone keeps the capacity. The 7 MB of text should be given back before the first
  // measurement, so that its release can't hide growth caused by the calls.
  nested.clear();
  nested.shrink_to_fit();

  RecordList entries, meta;
  std::string error;
  const long before = residentBytes();
  const long peakBefore = peakResidentBytes();
  // Memory left behind by each call would add up over the rounds, while the limits below stay the
  // same for all three together.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(conn->getFileList("/alice", entries, meta, error));
    EXPECT_NE(std::string::npos, error.find("nested deeper")) << error;
    EXPECT_TRUE(entries.empty());
  }
  // 32 MiB is 33554432 bytes, about 33 for each of the million levels, too little to keep a record
  // of every open element.
  EXPECT_LT(residentBytes() - before, 32L * 1024 * 1024);
  EXPECT_LT(peakResidentBytes() - peakBefore, 32L * 1024 * 1024);

  // The fault would otherwise answer this request too. The same connection must then list a real
  // folder as usual.
  server.clearFaults();
  server.putFile("/alice/one.txt", "1");
  ASSERT_TRUE(conn->getFileList("/alice", entries, meta, error)) << error;
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(FilesTest, ListingTextIsTheInflatedReply) {
  const std::string xml = "<entries><entry><name>x</name></entry></entries>";
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     PxTest::ServerFault::reply(200, gzip(xml), "text/xml").header("Content-Encoding: gzip").times(1));
  std::string reply, error;
  // The last argument adds px=1 to the request; the body below has no filestate.
  ASSERT_TRUE(conn->getFileListStr("/alice", reply, error, 0, true)) << error;
  EXPECT_EQ(reply, xml);
  EXPECT_EQ(server.lastRequest(Quovan::QUOVAN_GETFILELIST_COMMAND).body, "path=%2Falice&showhidden=0&px=1");
}

TEST_F(FilesTest, FileInfoNeedsExactlyOneEntry) {
  server.putFile("/alice/a b.txt", std::string(1048576, 'x'));
  Quovan::RecordPtr record;
  ASSERT_TRUE(conn->getFileInfo("/alice/a b.txt", record));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["fullsize"], "1048576");
  const auto req = server.lastRequest(Quovan::QUOVAN_FILEINFO_COMMAND);
  EXPECT_EQ(req.method, "GET");
  // The path travels in the query of a GET, with its slashes as %2F and its space as %20, not as a
  // plus sign.
  EXPECT_EQ(req.target, "/core/fileinfo?file=%2Falice%2Fa%20b.txt");

  // Any other count is an error, also a "not found" that holds records; a
  // name the server does not hold (not found, no record) is none.
  const Quovan::RecordPtr kept = record;
  const std::string two = "<entries><entry><name>a</name></entry><entry><name>b</name></entry></entries>";
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {{200, "<entries></entries>"},
                                   {200, two},
                                   {404, two},
                                   // one entry, but not in the server's form
                                   {200, "<r><entry><name>a</name><fullsize>1</fullsize></entry></r>"},
                                   {200, "<entries><entry><fullsize>1</fullsize></entry></entries>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A new capture for each round, so the count of one error belongs to this call alone.
    PxTest::LogCapture log;
    server.injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, PxTest::ServerFault::reply(c.status, c.body, "text/xml").times(1));
    EXPECT_FALSE(conn->getFileInfo("/alice/a b.txt", record));
    EXPECT_EQ(record, kept);
    EXPECT_EQ(1, log.count(Poco::Message::PRIO_ERROR)) << log.all();
  }
  // The call returns false here as well, so only the log tells a missing name from an error: no
  // entry of error priority, but a line with the status and the record count.
  PxTest::LogCapture log;
  EXPECT_FALSE(conn->getFileInfo("/alice/none.txt", record));
  EXPECT_EQ(record, kept);
  EXPECT_EQ(0, log.count(Poco::Message::PRIO_ERROR)) << log.all();
  EXPECT_TRUE(log.contains("getFileInfo : [/alice/none.txt] : not on the server (HTTP 404), 0 records received"))
      << log.all();
}

}  // namespace
