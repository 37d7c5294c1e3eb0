// The volume path model: top-folder translation, NFC, splitting, cache paths
// and the local-only rules, on real folders of a hermetic cache root.
#include "client/model/CachePath.h"
#include "client/model/EntryNames.h"
#include "client/model/PxPath.h"
#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"

#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Quovan::Record;

const std::string USER = "demo";
const std::string SERVER = "https://server:8443";

struct SplitCase {
  std::string path, name, folder;
};

TEST(PathSplit, Table) {
  const SplitCase cases[] = {
      {"/", "", "/"},          {"/a", "a", "/"},       {"/a/b", "b", "/a/"},
      {"/a/b/", "", "/a/b/"},  {"a", "a", ""},         {"/a\\b", "a\\b", "/"},  // "/" only
      {"//a", "a", "//"},      {"", "<kept>", "<kept>"},
  };
  for (const auto& c : cases) {
    std::string name = "<kept>", folder = c.path.empty() ? "<kept>" : "";
    Quovan::Util::splitFolder(c.path, name, folder);
    EXPECT_EQ(c.name, name) << c.path;
    EXPECT_EQ(c.folder, folder) << c.path;
  }
  // The folder is appended to, not replaced.
  std::string name, folder = "x";
  Quovan::Util::splitFolder("/a/b", name, folder);
  EXPECT_EQ("x/a/", folder);
}

struct TranslateCase {
  std::string volumePath;
  std::string serverPath;
};

// One rule for "at or below" wherever paths are matched: by whole
// components, and the root holds everything.
TEST(PathAtOrBelow, Table) {
  struct Case {
    const char* path;
    const char* base;
    bool expected;
  };
  const Case cases[] = {
      {"/a", "/a", true},     {"/a/b", "/a", true},  {"/ab", "/a", false}, {"/a", "/a/b", false},
      {"/a", "/", true},      {"/", "/", true},      {"/a/b", "/a/", true}, {"/a", "/a/", false},
      {"/x/a/b", "/a", false}, {"", "/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, Quovan::Util::atOrBelow(c.path, c.base)) << c.path << " at or below " << c.base;
}

TEST(PathTranslate, DefaultTopFolders) {
  const TranslateCase cases[] = {
      {"/My Files", "/demo"},
      {"/My Files/docs/a.txt", "/demo/docs/a.txt"},
      {"/My Filesx/a", "/My Filesx/a"},  // a whole component, not a text prefix
      {"/My Files2", "/My Files2"},
      {"/my files/a", "/my files/a"},
      {"/Network Shares/dept/x", "/EXTERNAL/dept/x"},
      {"/Team Folders/Proj/a", "/SHARED//Proj/a"},  // no account known
      {"/Shared with me/a", "/SHARED/a"},
      {"/Shared with Me/a", "/SHARED/a"},
      {"/shared with me/a", "/shared with me/a"},
      {"/elsewhere/a", "/elsewhere/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.serverPath, Quovan::Util::translateVolumePath(c.volumePath, USER, nullptr)) << c.volumePath;
}

// Only a path below one of the top folders names a server entry; any other
// name at the root maps to nothing.
TEST(PathTranslate, OnlyTopFoldersAreMapped) {
  const std::pair<std::string, bool> cases[] = {
      {"/My Files", true},      {"/My Files/a", true},     {"/Shared with Me/x", true},
      {"/Network Shares", true}, {"/My Files2", false},     {"/My Filesx/a", false},
      {"/rootfile.txt", false}, {"/demo/a", false},        {"/my files", false},
  };
  for (const auto& c : cases) {
    bool mapped = !c.second;
    Quovan::Util::translateVolumePath(c.first, USER, nullptr, &mapped);
    EXPECT_EQ(c.second, mapped) << c.first;
    EXPECT_EQ(c.second, PxPath(c.first, USER, SERVER).isMapped()) << c.first;
  }
  EXPECT_TRUE(PxPath("/", USER, SERVER).isMapped());
}

TEST(PathTranslate, FolderNamesFromServerStatus) {
  Record status{{Quovan::NETWORKFOLDER_NAME_KEY, "Shares"}, {Quovan::TEAMFOLDER_ACCOUNT_KEY, "tfadmin"}};
  const TranslateCase cases[] = {
      {"/Shares/dept/x", "/EXTERNAL/dept/x"},
      {"/Network Shares/dept/x", "/Network Shares/dept/x"},
      {"/Team Folders/Proj/a", "/SHARED/tfadmin/Proj/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.serverPath, Quovan::Util::translateVolumePath(c.volumePath, USER, &status)) << c.volumePath;

  // "My Files" is tested first: a network folder of that name loses.
  Record clash{{Quovan::NETWORKFOLDER_NAME_KEY, "My Files"}, {Quovan::TEAMFOLDER_NAME_KEY, "Teams"}};
  EXPECT_EQ("/demo/a", Quovan::Util::translateVolumePath("/My Files/a", USER, &clash));
  EXPECT_EQ("/SHARED//x", Quovan::Util::translateVolumePath("/Teams/x", USER, &clash));
  // An empty value counts as missing.
  Record empty{{Quovan::NETWORKFOLDER_NAME_KEY, ""}};
  EXPECT_EQ("/EXTERNAL/x", Quovan::Util::translateVolumePath("/Network Shares/x", USER, &empty));
}

TEST(PathScheme, Stripped) {
  EXPECT_EQ("server:8443", Quovan::Util::stripScheme("https://server:8443"));
  EXPECT_EQ("server", Quovan::Util::stripScheme("http://server"));
  EXPECT_EQ("server/pexoria", Quovan::Util::stripScheme("server/pexoria"));
  // Only a leading scheme is removed.
  EXPECT_EQ("host/x?u=http://y", Quovan::Util::stripScheme("https://host/x?u=http://y"));
}

class PxPathTest : public ::testing::Test {
 protected:
  PxTest::TempEnv env;
  std::string root() const { return Quovan::Util::getCachePath("Pexoria", "Wendrix") + "server:8443"; }
  static bool isFolder(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

TEST_F(PxPathTest, ThreeViewsOfOneEntry) {
  struct Case {
    std::string volume, localName, localParent, remotePath, remoteName, remoteParent;
  };
  const Case cases[] = {
      {"/", "", "/", "", "", ""},
      {"/My Files", "My Files", "/", "/demo", "demo", "/"},
      {"/My Files/docs/a.txt", "a.txt", "/My Files/docs", "/demo/docs/a.txt", "a.txt", "/demo/docs"},
      // A backslash is part of a name, never a separator.
      {"/My Files/a\\b.txt", "a\\b.txt", "/My Files", "/demo/a\\b.txt", "a\\b.txt", "/demo"},
      {"/Shared with Me/x", "x", "/Shared with Me", "/SHARED/x", "x", "/SHARED"},
  };
  for (const auto& c : cases) {
    PxPath p(c.volume, USER, SERVER);
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ(c.volume, p.getLocalPath());
    EXPECT_EQ(c.localName, p.getLocalName()) << c.volume;
    EXPECT_EQ(c.localParent, p.getLocalParent()) << c.volume;
    EXPECT_EQ(c.remotePath, p.getRemotePath()) << c.volume;
    EXPECT_EQ(c.remoteName, p.getRemoteName()) << c.volume;
    EXPECT_EQ(c.remoteParent, p.getRemoteParent()) << c.volume;
    EXPECT_EQ(root() + c.remotePath, p.getCachePath()) << c.volume;
  }
}

TEST_F(PxPathTest, BuildingCreatesNothingAndTwinTopFoldersShareOneCopy) {
  PxPath p("/My Files/docs/a.txt", USER, SERVER);
  EXPECT_FALSE(isFolder(root()));
  EXPECT_FALSE(p.doesCacheExist());
  EXPECT_TRUE(p.isConfined());
  EXPECT_EQ(PxPath("/Shared with me/x", USER, SERVER).getCachePath(),
            PxPath("/Shared with Me/x", USER, "http://server:8443").getCachePath());
}

TEST_F(PxPathTest, NfcNormalisation) {
  const std::string decomposed = "/My Files/Cafe\xCC\x81/Re\xCC\x81sume\xCC\x81.txt";  // e + combining acute
  const std::string composed = "/My Files/Caf\xC3\xA9/R\xC3\xA9sum\xC3\xA9.txt";
  PxPath p(decomposed, USER, SERVER);
  EXPECT_EQ(composed, p.getLocalPath());
  EXPECT_EQ("R\xC3\xA9sum\xC3\xA9.txt", p.getLocalName());
  EXPECT_EQ("/demo/Caf\xC3\xA9/R\xC3\xA9sum\xC3\xA9.txt", p.getRemotePath());
  EXPECT_EQ(composed, Quovan::Util::toNFC(composed));
}

TEST_F(PxPathTest, InvalidUtf8IsKeptAndFlagged) {
  const std::string bad = "/My Files/a\xFF.txt";
  PxPath p(bad, USER, SERVER);
  EXPECT_FALSE(p.isValid());
  EXPECT_EQ(bad, p.getLocalPath());
  std::string out = "unchanged";
  EXPECT_FALSE(Quovan::Util::toNFC("\xC3", out));
  EXPECT_EQ("unchanged", out);
}

TEST_F(PxPathTest, LocalOnlyRules) {
  const std::pair<std::string, bool> cases[] = {
      {"/My Files/~$Report.docx", true},
      {"/My Files/.DS_Store", true},
      {"/My Files/draft.tmp", true},
      {"/My Files/x.idlk", true},
      {"/My Files/Book.xlsx.sb-5a1-Xy", true},
      {"/My Files/Book.xlsx.sb-5a1-Xy/inner", true},
      {"/.Trashes/501/file", true},
      {"/.hidden-top", true},
      {"/My Files/.git", true},
      // Inside a local-only folder, at any depth: that folder never reaches
      // the server, so neither can its content.
      {"/My Files/.git/config", true},
      {"/My Files/repo/.git/objects/ab/cdef", true},
      {"/My Files/New.tmp/sub/a.txt", true},
      {"/My Files/~$x/a.txt", true},
      {"/My Files/repo/src/main.c", false},
      {"/My Files/a.git/b", false},
      {"/My Files/NOTES.TMP", false},
      {"/My Files/Report.docx", false},
      {"/My Files", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, PxPath(c.first, USER, SERVER).isLocalOnly()) << c.first;
}

TEST(EntryNameRules, NewNamesAndLockFileDocuments) {
  using EntryNames::NewNameRefusal;
  const std::pair<std::string, NewNameRefusal> fresh[] = {
      {"report.txt", NewNameRefusal::None},      {"a\\b", NewNameRefusal::Backslash},
      {"\\", NewNameRefusal::Backslash},        {" x", NewNameRefusal::BlankEdge},
      {"x ", NewNameRefusal::BlankEdge},         {"a b", NewNameRefusal::None},
      {"a\x01" "b", NewNameRefusal::ControlCharacter}, {"\x1f", NewNameRefusal::ControlCharacter},
      {"a\x7f", NewNameRefusal::ControlCharacter},   {"caf\xc3\xa9", NewNameRefusal::None},
  };
  for (const auto& c : fresh) EXPECT_EQ(c.second, EntryNames::refusalOfNewName(c.first)) << c.first;
  const std::pair<std::string, std::string> locks[] = {
      {"~$Report.docx", "Report.docx"}, {"~$", ""}, {"~$.", ""}, {"~$..", ""},
      {"~$a\\b", ""},                   {"~$...", "..."}, {"Report.docx", ""},
  };
  for (const auto& c : locks) EXPECT_EQ(c.second, EntryNames::officeLockDocumentName(c.first)) << c.first;
}

// A path whose cache path would climb out of the cache root is flagged (the
// operations refuse it); "." and ".." inside a name are harmless.
TEST_F(PxPathTest, CachePathMustStayBelowTheRoot) {
  const std::pair<std::string, bool> cases[] = {
      {"/My Files/a..b/c.txt", true},
      {"/My Files/..x", true},
      {"/My Files/../../outside", false},
      {"/My Files/a/./b", false},
      {"/elsewhere/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, PxPath(c.first, USER, SERVER).isConfined()) << c.first;
  // Also through the server address.
  EXPECT_FALSE(PxPath("/My Files/a", USER, "http://host/../..").isConfined());
  EXPECT_FALSE(Quovan::Util::staysBelow("/elsewhere/x", Quovan::Util::getCachePath("Pexoria", "Wendrix")));
}

// Copies and their folders are made beneath the cache folder as it was
// checked: with the cache moved away and a link to another folder put in its
// place, nothing is made or written through the link (the next check refuses
// it and says why).
TEST_F(PxPathTest, CopiesAreMadeBeneathTheCheckedCacheFolderNeverThroughALinkInItsPlace) {
  const std::string cache = Quovan::Util::getCachePath("Pexoria", "Wendrix");
  ASSERT_EQ(0, PxVolume::makeCacheFolder(root() + "/demo/docs"));
  const int first = PxVolume::openCopy(root() + "/demo/docs/a.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(first, 0);
  ::close(first);

  // The other folder holds the same layout, so a followed link would find
  // every folder on the way.
  PxTest::TempDir outside;
  for (const char* sub : {"/server:8443/demo/docs", "/server:8443/demo/new"})
    Poco::File(outside.path() + sub).createDirectories();
  const std::string moved = env.root() + "/moved-cache";
  ASSERT_EQ(0, ::rename(cache.substr(0, cache.size() - 1).c_str(), moved.c_str()));
  ASSERT_EQ(0, ::symlink(outside.path().c_str(), cache.substr(0, cache.size() - 1).c_str()));
  // A folder that exists (fast path) and one that does not (made anew).
  for (const std::string& folder : {root() + "/demo/docs", root() + "/demo/new"}) {
    SCOPED_TRACE(folder);
    (void)PxVolume::makeCacheFolder(folder);
    const int fd = PxVolume::openCopy(folder + "/b.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      EXPECT_EQ(1, ::write(fd, "x", 1));
      ::close(fd);
    }
  }
  for (const char* sub : {"/server:8443/demo/docs", "/server:8443/demo/new"}) {
    std::vector<std::string> planted;
    Poco::File(outside.path() + sub).list(planted);
    EXPECT_TRUE(planted.empty()) << sub << ": " << planted.front();
  }
  EXPECT_TRUE(Poco::File(moved + "/server:8443/demo/docs/a.txt").exists());
}

TEST_F(PxPathTest, ClearCacheCopy) {
  PxPath folder("/My Files/tree", USER, SERVER);
  PxPath inner("/My Files/tree/sub/f.txt", USER, SERVER);
  Poco::File(root() + "/demo/tree/sub").createDirectories();
  std::ofstream(inner.getCachePath()) << "data";
  ASSERT_TRUE(folder.doesCacheExist());
  EXPECT_TRUE(folder.clearCacheCopy());
  EXPECT_FALSE(folder.doesCacheExist());
  EXPECT_FALSE(folder.clearCacheCopy());

  // A link in the cache is removed itself; its target stays.
  PxTest::TempDir outside;
  std::ofstream(outside.file("keep.txt")) << "keep";
  PxPath link("/My Files/link", USER, SERVER);
  Poco::File(root() + "/demo").createDirectories();
  ASSERT_EQ(0, ::symlink(outside.path().c_str(), link.getCachePath().c_str()));
  EXPECT_TRUE(link.doesCacheExist());
  EXPECT_TRUE(link.clearCacheCopy());
  EXPECT_FALSE(link.doesCacheExist());
  EXPECT_TRUE(Poco::File(outside.file("keep.txt")).exists());
}

}  // namespace
