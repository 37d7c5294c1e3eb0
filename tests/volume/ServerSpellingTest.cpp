// Names that the server spells other than in NFC (another computer's system
// may write a decomposed accent), on a real mount: the volume shows them in
// NFC, and reads, appends, renames, removals and listings reach the server's
// own spelling. Of two server names that differ only in normalisation, the
// NFC one is shown and nothing done through the volume touches the other.
#include "MountedVolume.h"

#include <algorithm>

namespace {

// "Naïve.txt" and "Café", composed (NFC) and decomposed as the server has them.
const std::string NAIVE = "Na\xc3\xafve.txt";
const std::string NAIVE_SPELLED = "Nai\xcc\x88ve.txt";
const std::string CAFE = "Caf\xc3\xa9";
const std::string CAFE_SPELLED = "Cafe\xcc\x81";

class ServerSpellingTest : public MountedVolumeTest {
 protected:
  bool listed(const std::string& folder, const std::string& name) {
    const auto names = ls(folder);
    return std::count(names.begin(), names.end(), name) == 1;
  }
  void append(const std::string& path, const std::string& text) {
    std::string out;
    ASSERT_EQ(0, sh("printf %s \"$2\" >> \"$1\"", {path, text}, &out)) << path << ": " << out;
  }
};

TEST_F(ServerSpellingTest, DecomposedFileAndFolderWorkLikeAnyOther) {
  server.putFile("/anna/" + NAIVE_SPELLED, "naive", 1600000000);
  server.putFile("/anna/" + CAFE_SPELLED + "/inner.txt", "in", 1600000000);
  browse();
  EXPECT_TRUE(listed(mine(""), NAIVE));
  EXPECT_TRUE(listed(mine(""), CAFE));

  // Both spellings of the name are the listed file.
  EXPECT_EQ(5, volumeSize(NAIVE));
  EXPECT_EQ(5, volumeSize(NAIVE_SPELLED));
  EXPECT_EQ("naive", catVolume(NAIVE));
  EXPECT_EQ("naive", catVolume(NAIVE_SPELLED));
  append(mine("/" + NAIVE), " more");
  EXPECT_EQ("naive more", serverFileBecomes("/anna/" + NAIVE_SPELLED, "naive more"));
  EXPECT_EQ(10, volumeSize(NAIVE));
  EXPECT_FALSE(server.exists("/anna/" + NAIVE));  // no second file beside it

  // The folder lists, reads and takes new files under the server's spelling.
  EXPECT_TRUE(listed(mine("/" + CAFE), "inner.txt"));
  EXPECT_EQ("in", catVolume(CAFE + "/inner.txt"));
  append(mine("/" + CAFE + "/new.txt"), "new");
  EXPECT_EQ("new", serverFileBecomes("/anna/" + CAFE_SPELLED + "/new.txt", "new"));
  EXPECT_FALSE(server.exists("/anna/" + CAFE));
  ASSERT_EQ(0, run({"/bin/mv", mine("/" + CAFE + "/inner.txt"), mine("/" + CAFE + "/" + NAIVE)}));
  EXPECT_EQ("in", server.readFile("/anna/" + CAFE_SPELLED + "/" + NAIVE));
  ASSERT_EQ(0, run({"/bin/rm", mine("/" + CAFE + "/" + NAIVE), mine("/" + CAFE + "/new.txt")}));
  EXPECT_FALSE(server.exists("/anna/" + CAFE_SPELLED + "/new.txt"));

  // Renamed and removed: the server's file itself moves and goes.
  ASSERT_EQ(0, run({"/bin/mv", mine("/" + NAIVE), mine("/plain.txt")}));
  EXPECT_FALSE(server.exists("/anna/" + NAIVE_SPELLED));
  EXPECT_EQ("naive more", server.readFile("/anna/plain.txt"));
  ASSERT_EQ(0, run({"/bin/mv", mine("/plain.txt"), mine("/" + CAFE + "/plain.txt")}));
  EXPECT_EQ("naive more", server.readFile("/anna/" + CAFE_SPELLED + "/plain.txt"));
  ASSERT_EQ(0, run({"/bin/rm", mine("/" + CAFE + "/plain.txt")}));
  ASSERT_EQ(0, run({"/bin/rmdir", mine("/" + CAFE)}));
  EXPECT_FALSE(server.exists("/anna/" + CAFE_SPELLED));
  EXPECT_FALSE(listed(mine(""), CAFE));
}

TEST_F(ServerSpellingTest, OfTwinSpellingsTheNfcOneIsShownAndTheOtherIsLeftAlone) {
  server.putFile("/anna/" + NAIVE, "composed", 1600000000);
  server.putFile("/anna/" + NAIVE_SPELLED, "decomposed!", 1600000000);
  server.putFile("/anna/" + CAFE_SPELLED + "/x.txt", "x", 1600000000);
  server.putFile("/anna/" + CAFE + "/y.txt", "y", 1600000000);
  browse();
  EXPECT_TRUE(listed(mine(""), NAIVE));
  EXPECT_EQ(8, volumeSize(NAIVE));
  EXPECT_EQ("composed", catVolume(NAIVE));
  append(mine("/" + NAIVE), "+");
  EXPECT_EQ("composed+", serverFileBecomes("/anna/" + NAIVE, "composed+"));
  EXPECT_EQ((std::vector<std::string>{"y.txt"}), ls(mine("/" + CAFE)));

  ASSERT_EQ(0, run({"/bin/rm", mine("/" + NAIVE)}));
  EXPECT_FALSE(server.exists("/anna/" + NAIVE));
  EXPECT_EQ("decomposed!", server.readFile("/anna/" + NAIVE_SPELLED));
  // What is left is the one file of that name now.
  volume->engine().expireListings();
  EXPECT_TRUE(listed(mine(""), NAIVE));
  EXPECT_EQ("decomposed!", catVolume(NAIVE));
  EXPECT_EQ("x", server.readFile("/anna/" + CAFE_SPELLED + "/x.txt"));
}


// Someone else has just made "Café" decomposed; this client's listing does
// not know it yet. mkdir -p of "Café/sub" in NFC goes into their folder
// (under the server's spelling) instead of making a twin beside it; so does
// a plain mkdir, which says the folder exists.
TEST_F(ServerSpellingTest, MkdirOverAFolderTheServerSpellsDecomposedMakesNoTwin) {
  browse();
  server.makeFolder("/anna/" + CAFE_SPELLED);
  std::string out;
  ASSERT_EQ(0, run({"/bin/mkdir", "-p", mine("/" + CAFE + "/sub")}, &out)) << out;
  EXPECT_TRUE(server.exists("/anna/" + CAFE_SPELLED + "/sub"));
  EXPECT_FALSE(server.exists("/anna/" + CAFE));
  EXPECT_TRUE(listed(mine(""), CAFE));
  EXPECT_TRUE(listed(mine("/" + CAFE), "sub"));

  server.makeFolder("/anna/" + NAIVE_SPELLED);
  EXPECT_NE(0, run({"/bin/mkdir", mine("/" + NAIVE)}, &out));
  EXPECT_NE(std::string::npos, out.find("File exists")) << out;
  EXPECT_FALSE(server.exists("/anna/" + NAIVE));
}

}  // namespace
