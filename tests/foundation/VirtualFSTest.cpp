// The read-only zip archive over archives built at test time.
#include "connector/VirtualFS.h"
#include "support/LogCapture.h"
#include "support/TempEnv.h"
#include "ZipArchiveBuilder.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

using pxtest::ZipMember;

// Runs f and turns the outcome into text, so one EXPECT_EQ can check both that it threw and with
// what message. The order of the handlers matters: std::runtime_error is also a std::exception, so
// it must be caught first. Poco exceptions derive from std::exception only and come back with the
// "other: " prefix, which keeps them from matching a plain "VFS ..." text.
std::string runtimeErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no exception";
}

// Builds 63,890 bytes: each line is nine fixed bytes plus one to four digits of its number. Since
// the lines differ, lost, repeated or reordered output shows up in a comparison, and the two-byte
// character in each line shows that bytes pass through unchanged.
std::string bigText() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + " \xC3\xA9\n";
  return s;
}

class ZipArchive : public ::testing::Test {
 protected:
  // Writes under the test's own folder and returns the full path. A second call with the same name
  // goes to the same path, which the same-path test relies on.
  std::string makeZip(const std::string& name, const std::vector<ZipMember>& members) {
    const std::string p = env.file(name);
    pxtest::writeZip(p, members);
    return p;
  }
  PxTest::TempEnv env;
  Connector::VirtualFS vfs;
};

TEST_F(ZipArchive, StoredDeflatedAndEmptyMembersReadBackExactly) {
  const std::string big = bigText();
  // The explicit length of 6 is needed because the data starts and ends with a zero byte; built
  // from the bare literal, the string would stop at the first one and be empty. The CR LF pair
  // would expose any line-end translation.
  const std::string binary("\0\x01\xFF\r\n\0", 6);
  const std::string path = makeZip("a.zip", {{"stored.po", big, true},
                                             {"deflated.po", big, false},
                                             {"binary.bin", binary, true},
                                             {"empty.po", "", false},
                                             {"empty-stored.po", "", true}});
  vfs.setArchive(path);
  EXPECT_EQ(vfs.getArchive(), path);
  struct Want {
    const char* name;
    std::string bytes;
  } wants[] = {{"stored.po", big}, {"deflated.po", big}, {"binary.bin", binary}, {"empty.po", ""},
               {"empty-stored.po", ""}};
  for (const auto& w : wants) {
    std::ostringstream out;
    // A start value that fits none of the members, so a read that leaves size alone is noticed,
    // above all for the empty members, where 0 is expected.
    uint32_t size = 12345;
    vfs.readFile(w.name, out, size);
    EXPECT_EQ(out.str(), w.bytes) << w.name;
    EXPECT_EQ(size, w.bytes.size()) << w.name;
  }
}

TEST_F(ZipArchive, MembersListedInByteOrderAndFilteredByGlob) {
  const std::string path = makeZip("l.zip", {{"french.po", "f"},
                                             {"english.po", "e"},
                                             {"german.po", "g"},
                                             {"README.txt", "r"},
                                             {"po/", "", false, true},
                                             {"po/x.po", "x"}});
  vfs.setArchive(path);
  // The list starts with an entry to show that the call appends and does not clear; "kept" also
  // stays in front, so only the new names are in order among themselves.
  std::vector<std::string> all{"kept"};
  vfs.getArchiveMembers(all, "");
  // Byte order puts "README.txt" first, since 'R' (0x52) is below 'e' (0x65), and puts "po/"
  // before the longer name it begins.
  EXPECT_EQ(all, (std::vector<std::string>{"kept", "README.txt", "english.po", "french.po", "german.po", "po/",
                                           "po/x.po"}));
  std::vector<std::string> po;
  // The star also matches across a slash, so "po/x.po" is found although it lies in a folder. The
  // folder entry "po/" does not end in ".po" and drops out.
  vfs.getArchiveMembers(po, "*.po");
  EXPECT_EQ(po, (std::vector<std::string>{"english.po", "french.po", "german.po", "po/x.po"}));
  std::vector<std::string> dirs;
  vfs.getArchiveMembers(dirs, "po*");
  EXPECT_EQ(dirs, (std::vector<std::string>{"po/", "po/x.po"}));
}

// The two misses differ from the stored name in one way each: a capital letter, then a missing
// extension. Neither case folding nor prefix matching may find the member.
TEST_F(ZipArchive, NamesMatchExactlyAndCaseSensitively) {
  vfs.setArchive(makeZip("c.zip", {{"french.po", "f"}}));
  std::ostringstream out;
  uint32_t size = 0;
  EXPECT_EQ(runtimeErrorText([&] { vfs.readFile("French.po", out, size); }), "VFS File Not Found");
  EXPECT_EQ(runtimeErrorText([&] { vfs.readFile("french", out, size); }), "VFS File Not Found");
  // A failed read leaves the archive usable.
  vfs.readFile("french.po", out, size);
  EXPECT_EQ(out.str(), "f");
}

TEST_F(ZipArchive, NothingLoadedFailsEveryAccess) {
  // Must exist before the failing calls, as it collects what they log. The final comparison covers
  // the whole log, so it also shows that the failed listing and the empty setArchive write nothing
  // there.
  PxTest::LogCapture log("VirtualFS");
  std::vector<std::string> names;
  std::ostringstream out;
  uint32_t size = 0;
  EXPECT_EQ(runtimeErrorText([&] { vfs.getArchiveMembers(names, ""); }), "VFS Not Loaded");
  vfs.setArchive("");  // empty path on a new object: no error, still unloaded
  EXPECT_EQ(runtimeErrorText([&] { vfs.readFile("x.po", out, size); }), "VFS Not Loaded");
  EXPECT_EQ(runtimeErrorText([&] { vfs.readFileGZ("x.po", out, size); }), "VFS Not Loaded");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"readFile: VFS is not loaded. Unable to read x.po",
                                                   "readFileGZ: VFS is not loaded. Unable to read x.po"}));
}

// A failed load does not fall back to the archive that was open: the path reads back empty,
// neither the old nor the failed one, and listing fails as on a new object.
TEST_F(ZipArchive, FailedLoadUnloadsThePreviousArchive) {
  vfs.setArchive(makeZip("ok.zip", {{"english.po", "e"}}));
  EXPECT_EQ(runtimeErrorText([&] { vfs.setArchive(env.file("missing.zip")); }), "VFS Load Failed");
  EXPECT_EQ(vfs.getArchive(), "");
  std::vector<std::string> names;
  EXPECT_EQ(runtimeErrorText([&] { vfs.getArchiveMembers(names, ""); }), "VFS Not Loaded");
}

TEST_F(ZipArchive, SamePathIsNotReloaded) {
  const std::string path = makeZip("same.zip", {{"a.po", "1"}});
  vfs.setArchive(path);
  // Replaces the file on disk under the path that is already loaded. Were the second setArchive to
  // load again, the listing would show b.po; a.po shows that an equal path is enough to skip the
  // load, whatever the file now holds.
  makeZip("same.zip", {{"b.po", "2"}});
  vfs.setArchive(path);
  std::vector<std::string> names;
  vfs.getArchiveMembers(names, "");
  EXPECT_EQ(names, (std::vector<std::string>{"a.po"}));
}

TEST_F(ZipArchive, FilesThatAreNotZipArchivesAreRefused) {
  const std::string cases[] = {
      "plain text, certainly not a zip archive\n",
      "",
      std::string("PK\x03\x04", 4) + "short",
      std::string("PK\x05\x06", 4),  // a bare signature without its record
  };
  int i = 0;
  for (const auto& bytes : cases) {
    // The counter moves on here, so the failure message further down counts from one: bad0.zip is
    // reported as "input 1".
    const std::string p = env.write("bad" + std::to_string(i++) + ".zip", bytes);
    bool threw = false;
    // Only the fact of a throw is checked, not its type or text, because these inputs may fail at
    // different stages of loading.
    try {
      vfs.setArchive(p);
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << "input " << i;
    EXPECT_EQ(vfs.getArchive(), "");
    std::vector<std::string> names;
    EXPECT_EQ(runtimeErrorText([&] { vfs.getArchiveMembers(names, ""); }), "VFS Not Loaded");
  }
}

// An archive cut short (a download or copy that ended early) is refused, or
// each of its members reads back whole or fails: never a member cut short,
// which would pass for a catalogue that lacks its last entries.
TEST_F(ZipArchive, TruncatedArchiveFailsCleanly) {
  const std::string path = makeZip("t.zip", {{"a.po", bigText()}, {"b.po", bigText()}});
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The cuts fall in different places: a quarter and half of the way through, and 30 bytes before
  // the end. A zip end record without a comment is 22 bytes, so the last cut removes it whole
  // together with the tail of the directory before it.
  for (std::size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 30}) {
    SCOPED_TRACE(cut);
    const std::string p = env.write("cut.zip", bytes.substr(0, cut));
    // A new object for each cut, because all cuts are written to the same path and an object that
    // had loaded it once would skip the later loads.
    Connector::VirtualFS v;
    const std::string refused = runtimeErrorText([&] { v.setArchive(p); });
    if (refused != "no exception") {
      // Refused: nothing stays loaded.
      EXPECT_EQ("", v.getArchive());
      std::vector<std::string> names;
      EXPECT_EQ("VFS Not Loaded", runtimeErrorText([&] { v.getArchiveMembers(names, ""); }));
      continue;
    }
    std::vector<std::string> names;
    v.getArchiveMembers(names, "");
    for (const auto& n : names) {
      SCOPED_TRACE(n);
      std::ostringstream out;
      uint32_t size = 0;
      // Stays empty when the read succeeds. Only then are the bytes compared; a member that throws
      // is an accepted outcome here.
      std::string failure;
      try {
        v.readFile(n, out, size);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure.empty()) {
        EXPECT_EQ(bigText(), out.str()) << "a member of a cut archive read back cut short";
        EXPECT_EQ(bigText().size(), size);
      }
    }
  }
}

// The .gz member is unpacked at two levels: the zip entry first, then the gzip data in it. The
// reported size is that of the final text, not of the gzip data.
TEST_F(ZipArchive, GzipMemberIsInflated) {
  const std::string text = bigText();
  vfs.setArchive(makeZip("gz.zip", {{"cat.po.gz", pxtest::gzip(text), true}, {"plain.po", "this is plain text, not gzip data"}}));
  std::ostringstream out;
  uint32_t size = 0;
  vfs.readFileGZ("cat.po.gz", out, size);
  EXPECT_EQ(out.str(), text);
  EXPECT_EQ(size, text.size());
  std::ostringstream bad;
  EXPECT_THROW(vfs.readFileGZ("plain.po", bad, size), std::exception);
}

}  // namespace

namespace {

TEST_F(ZipArchive, StreamedArchiveWithDataDescriptorsReadsBack) {
  const std::string big = bigText();
  const std::string path = env.file("streamed.zip");
  // With data descriptors the sizes follow the data instead of standing in the local header. The
  // stored member b.po is the hard one: unlike deflated data it has no end mark of its own, so its
  // length must come from elsewhere.
  pxtest::writeZip(path, {{"a.po", big, false}, {"b.po", "short", true}, {"c.po", "", false}}, false);
  vfs.setArchive(path);
  for (const auto& want : std::vector<std::pair<std::string, std::string>>{{"a.po", big}, {"b.po", "short"}, {"c.po", ""}}) {
    std::ostringstream out;
    uint32_t size = 0;
    vfs.readFile(want.first, out, size);
    EXPECT_EQ(out.str(), want.second) << want.first;
    EXPECT_EQ(size, want.second.size()) << want.first;
  }
}

// An archive without members is valid and differs from a failed load: listing succeeds and adds
// nothing, where an unloaded object would throw.
TEST_F(ZipArchive, EmptyArchiveLoadsWithoutMembers) {
  vfs.setArchive(makeZip("none.zip", {}));
  std::vector<std::string> names;
  vfs.getArchiveMembers(names, "");
  EXPECT_TRUE(names.empty());
}

TEST_F(ZipArchive, HeaderSizeDisagreeingWithDataIsAnAssertionAndLeavesTheArchiveUsable) {
  const std::string path = makeZip("m.zip", {{"a.po", "0123456789", true}, {"b.po", "fine", true}});
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The patch below relies on fixed offsets from the start of the file, so the test stops here
  // unless the file begins with a local header.
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  bytes[22] = 11;  // uncompressed size of the first local header: 10 -> 11
  env.write("m.zip", bytes);
  PxTest::LogCapture log("VirtualFS");
  vfs.setArchive(path);
  std::ostringstream out;
  // The value must survive the failed read, which shows that size is set only once the member has
  // passed its check.
  uint32_t size = 77;
  EXPECT_THROW(vfs.readFile("a.po", out, size), Poco::AssertionViolationException);
  EXPECT_EQ(size, 77u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "File: a.po size mismatch! Uncompressed :11StreamSize: 10");
  // A second stream, since the failed read may have left bytes of a.po in the first.
  std::ostringstream other;
  vfs.readFile("b.po", other, size);
  EXPECT_EQ(other.str(), "fine");
}

// A member is never inflated past the cap: one whose header says it holds
// more is refused before it is read, one whose data runs past what its
// header says stops one byte past it, and a gzip member that inflates past
// the cap is refused with nothing appended. A catalogue-sized member reads.
TEST_F(ZipArchive, MembersInflateWithinTheCap) {
  const std::size_t past = Connector::VirtualFS::MEMBER_CAP + 1024;
  const std::string lots(past, 'x');
  // Long runs of one letter shrink to little, so the files stay small while their contents exceed
  // the cap by 1024 bytes. The gzip member is small by its zip header too, so only the inflating
  // of its gzip data can reveal its size.
  const std::string path = makeZip("bomb.zip", {{"lying.po", lots, false},
                                                {"large.po", lots, false},
                                                {"bomb.po.gz", pxtest::gzip(lots), false},
                                                {"fine.po.gz", pxtest::gzip(bigText()), false}});
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // The field is four bytes, low byte first, and all four are replaced because the true size needs
  // more than one. The explicit length keeps the zero bytes in the string.
  bytes.replace(22, 4, std::string("\x0A\0\0\0", 4));  // the first member says it holds 10 bytes
  env.write("bomb.zip", bytes);
  vfs.setArchive(path);
  uint32_t size = 0;
  std::ostringstream lying;
  EXPECT_THROW(vfs.readFile("lying.po", lying, size), Poco::AssertionViolationException);
  // Ten bytes as the header says, plus the one that proves there is more.
  EXPECT_EQ(11u, lying.str().size());
  std::ostringstream large;
  EXPECT_EQ("VFS File Too Large", runtimeErrorText([&] { vfs.readFile("large.po", large, size); }));
  EXPECT_TRUE(large.str().empty());
  std::ostringstream bomb;
  EXPECT_EQ("VFS File Too Large", runtimeErrorText([&] { vfs.readFileGZ("bomb.po.gz", bomb, size); }));
  EXPECT_TRUE(bomb.str().empty());
  std::ostringstream fine;
  vfs.readFileGZ("fine.po.gz", fine, size);
  EXPECT_EQ(bigText(), fine.str());
}

}  // namespace
