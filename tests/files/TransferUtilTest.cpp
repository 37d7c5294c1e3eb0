// The small transfer pieces that need no server: path splitting, bounded
// copies, seeks past 4 GiB on a sparse file, the multipart framing, the
// acceptance test of an upload reply, Content-Range and the speed text.
#include "connector/Network.h"
#include "connector/TransferUtil.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

namespace {

// The folder keeps its closing slash, so folder and name joined give the path again: "/a/b/" and
// "c.txt". A path that ends in a slash has an empty name, and one without a slash an empty folder.
TEST(TransferUtil, SplitFolderTable) {
  struct Case {
    std::string path, name, folder;
  } cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b/"},
      {"c.txt", "c.txt", ""},
      {"/a/b/", "", "/a/b/"},
      {"a\\b\\c", "a\\b\\c", ""},  // a backslash is part of a name
      {"/d/x\\report.txt", "x\\report.txt", "/d/"},
  };
  for (const auto& c : cases) {
    std::string name = "untouched", folder;
    Quovan::splitFolder(c.path, name, folder);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(folder, c.folder) << c.path;
  }
  // An empty path leaves both outputs as they were, unlike "/a/b/", which sets the name to empty.
  std::string name = "keep", folder = "keep";
  Quovan::splitFolder("", name, folder);
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(folder, "keep");
}

TEST(TransferUtil, CopyStreamStopsAtCountOrInputEnd) {
  const std::string data(300000, 'x');
  std::istringstream in(data);
  std::ostringstream out;
  EXPECT_EQ(Quovan::copyStream64(in, out, 123457), 123457);
  EXPECT_EQ(out.str().size(), 123457u);
  std::ostringstream rest;
  // The second copy goes on where the first stopped, so 176543 bytes are left. The result is the
  // number of bytes copied, not the number asked for.
  EXPECT_EQ(Quovan::copyStream64(in, rest, 1000000), 300000 - 123457);  // input ended first
}

TEST(TransferUtil, StepwiseSeekPastFourGiBOnSparseFile) {
  Poco::TemporaryFile file;
  // The offset is 5368709127. Cut to 32 bits it would be 1073741831, and the size check below
  // would notice.
  const std::int64_t offset = 5LL * 1024 * 1024 * 1024 + 7;  // needs three steps
  {
    // The block closes the stream, which flushes "tail" to the file before its size is read and it
    // is opened again.
    Poco::FileOutputStream out(file.path(), std::ios::out | std::ios::binary);
    ASSERT_TRUE(Quovan::quovancbfs_largeFileSeekgOut(&out, offset));
    out << "tail";
  }
  EXPECT_EQ(static_cast<std::int64_t>(Poco::File(file.path()).getSize()), offset + 4);
  Poco::FileInputStream in(file.path());
  ASSERT_TRUE(Quovan::quovancbfs_largeFileSeekg(&in, offset));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "tail");
  EXPECT_FALSE(Quovan::quovancbfs_largeFileSeekg(&in, -1));
}

TEST(TransferUtil, MultipartFramingAndBoundary) {
  const std::string a = Quovan::makeMultipartBoundary(), b = Quovan::makeMultipartBoundary();
  // 27 dashes and 15 digits make the 42 characters.
  ASSERT_EQ(a.size(), 42u);
  EXPECT_EQ(a.substr(0, 27), std::string(27, '-'));
  EXPECT_EQ(a.find_first_not_of("0123456789", 27), std::string::npos);
  EXPECT_NE(a, b);
  // A bare quote would end the quoted file name early and a line break would end its header line,
  // so all three characters are percent-encoded.
  EXPECT_EQ(Quovan::escapeMultipartFileName("a\"b\r\nc.txt"), "a%22b%0D%0Ac.txt");
  // 150 bytes of head and 50 of tail around a name, as the server expects.
  const std::string name = "report.pdf";
  // The tail is 4 + 42 + 4 = 50 bytes. With the 10 bytes of this name, which needs no escaping,
  // head and tail come to 210.
  EXPECT_EQ(Quovan::multipartHead(a, name).size() + Quovan::multipartTail(a).size(), 200 + name.size());
  EXPECT_EQ(Quovan::multipartTail(a), "\r\n--" + a + "--\r\n");
}

// "OK" counts only as a word of its own: "status=OK" and "<r>OK</r>" pass, while "TOKEN", "BROKEN"
// and "OKAY" merely contain it.
TEST(TransferUtil, UploadReplyAcceptance) {
  struct Case {
    const char* body;
    bool accepted;
  } cases[] = {{"OK", true},          {"Upload OK.", true},       {"<r>OK</r>", true}, {"Succeeded", true},
               {"TOKEN", false},      {"BROKEN", false},          {"", false},        {"OKAY", false},
               {"Failed: no", false}, {"status=OK\n", true},
               // A portal's page is no answer of the server's, whatever it says.
               {"<html><body><button>OK</button></body></html>", false},
               {"\n<!DOCTYPE html><p>Succeeded</p>", false},
               // A page that leaves out its <html>, or opens with a comment.
               {"<head><title>Portal</title></head><body>OK</body>", false},
               {"\xEF\xBB\xBF <BODY>OK</BODY>", false},
               {"<!-- portal -->\n<html><body>OK</body></html>", false},
               {"<?xml version=\"1.0\"?><!-- a --><!-- b --><html><p>OK</p></html>", false}};
  for (const auto& c : cases) EXPECT_EQ(Quovan::uploadReplyAccepted(c.body), c.accepted) << c.body;
}

TEST(TransferUtil, ContentRange) {
  std::int64_t first = 0, last = 0, total = 0;
  ASSERT_TRUE(Quovan::parseContentRange("bytes 100-199/1000", first, last, total));
  EXPECT_EQ(first, 100);
  EXPECT_EQ(last, 199);
  EXPECT_EQ(total, 1000);
  // Positions past 32 bits must come through whole, and a total given as "*" is reported as -1.
  ASSERT_TRUE(Quovan::parseContentRange("bytes 5368709120-5368709129/*", first, last, total));
  EXPECT_EQ(first, 5368709120LL);
  EXPECT_EQ(total, -1);
  // In turn: nothing at all, no range, an end before its start, an end that reaches the total (the
  // last byte of 10 is number 9), another unit, and no total.
  for (const char* bad : {"", "bytes */1000", "bytes 9-1/10", "bytes 0-10/10", "items 0-1/2", "bytes 0-1"})
    EXPECT_FALSE(Quovan::parseContentRange(bad, first, last, total)) << bad;
}

TEST(TransferUtil, SpeedUnitsAndDateText) {
  // The time is given in microseconds, so with one second the byte count is also the speed.
  const std::uint64_t second = 1000000;
  EXPECT_EQ(Quovan::QuovanConnector::getPrintableSpeedValue(1023, second), "1023 Bytes/s");
  EXPECT_EQ(Quovan::QuovanConnector::getPrintableSpeedValue(1024, second), "1 KB/s");
  EXPECT_EQ(Quovan::QuovanConnector::getPrintableSpeedValue(1048576, second), "1 MB/s");
  EXPECT_EQ(Quovan::QuovanConnector::getPrintableSpeedValue(1073741824, second), "1 GB/s");
  // No time elapsed must give a zero speed and not a division by zero.
  EXPECT_EQ(Quovan::QuovanConnector::getPrintableSpeedValue(0, 0), "0 Bytes/s");
  // 2024-05-06 07:08:09 UTC in 100 ns units since 1582-10-15.
  const Poco::Timestamp::UtcTimeVal utc = (1714979289LL * 10000000LL) + 0x01B21DD213814000LL;
  // The text comes ready for a URL, with the space as %20 and the colons as %3A.
  EXPECT_EQ(Quovan::UtilGetUTCTimeStrFromUTCTimestamp(utc), "2024-05-06%2007%3A08%3A09");
}

}  // namespace
