// The volume's listing, attribute and extended-attribute operations called
// directly on an engine signed in to the test server (no mount), with a
// filler that records what FUSE would receive.
#include "client/volume/ModeString.h"
#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/volume/MountThread.h"
#include "client/volume/Volume.h"
#include "connector/Constants.h"

#include "platform/Xattr.h"
#include "support/VolumeMount.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/xattr.h>

namespace {

// FUSE hands its fill callback an opaque buffer pointer. The tests pass the Filler itself as that
// buffer, so the static function can reach the object's state.
struct Filler {
  std::vector<std::string> names;
  size_t capacity = 1000;  // names accepted before the buffer is "full"
  // A return of 1 tells the volume that the buffer is full, as in FUSE's own contract. The check
  // comes before the push, so with a capacity of 3 the fourth name is refused and not recorded.
  static int fill(void* buffer, const char* name, const struct stat*, off_t) {
    auto* self = static_cast<Filler*>(buffer);
    if (self->names.size() >= self->capacity) return 1;
    self->names.push_back(name);
    return 0;
  }
};

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.makeFolder("/EXTERNAL");
    server.makeFolder("/SHARED");
    server.addProfile("anna", "pw");
    // The content is 12 bytes long, which a later test compares with st_size. With "docs" it makes
    // "/My Files" a listing of four names: ".", "..", "docs" and "readme.txt".
    server.putFile("/anna/readme.txt", "hello volume", 1500000000);
    server.makeFolder("/anna/docs");
    volume = std::make_unique<PxTest::VolumeMount>(server, "anna", "pw", PxTest::Fields{}, false);
  }

  Pexoria& engine() { return volume->engine(); }
  PxVolume::Volume& vol() { return volume->volume(); }
  // Puts a cache copy in place (with its folders) as the volume would have.
  void writeCopy(const std::string& volumePath, const std::string& content) {
    // The last slash splits the folder from the file name. The stream is a temporary that closes
    // at the end of its statement, so the content is on disk before the helper returns.
    const std::string copy = volume->cachePath(volumePath);
    Poco::File(copy.substr(0, copy.rfind('/'))).createDirectories();
    std::ofstream(copy) << content;
  }
  // Hands back the names collected so far even when the call fails, so a test can check a partial
  // listing together with its error. The return code goes out through `result` if one is given.
  std::vector<std::string> readdir(const std::string& path, int* result = nullptr, size_t capacity = 1000) {
    Filler filler;
    filler.capacity = capacity;
    int rc = vol().Readdir(path.c_str(), &filler, &Filler::fill, 0, nullptr);
    if (result) *result = rc;
    return filler.names;
  }
  // The text must be followed directly by " # ", so it has to match up to its end: a search ending
  // in "/" does not count a row for "/My Files". The two spaces before the path belong to the
  // message.
  int activityCount(const std::string& text) {
    std::map<int, std::string> rows;
    engine().getActivityMessages(rows);
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [&](const auto& r) {
      return r.second.find(" : " + text + " # ") != std::string::npos;
    }));
  }
  // Seeds a folder's listing without asking the server. The fetch time is set to now so that the
  // listing counts as fresh, and a record without a name makes at() throw.
  void putListing(const std::string& folder, const std::vector<Quovan::Record>& records) {
    auto listing = std::make_shared<PxVolume::FolderListing>();
    for (const auto& r : records) listing->put(r.at(Quovan::NAME_KEY), r);
    listing->fetched = std::chrono::steady_clock::now();
    vol().putListing(folder, listing);
  }

  // Members are destroyed in reverse order, so the volume goes first, while the server it was
  // built on still exists. Keep this order.
  PxTest::TestServer server;
  std::unique_ptr<PxTest::VolumeMount> volume;
};

TEST_F(OperationsTest, RootAnswersBeforeAnyListingAndTopFoldersAfterIt) {
  struct stat st;
  ASSERT_EQ(0, vol().Getattr("/", &st));
  EXPECT_EQ(S_IFDIR | 0755u, st.st_mode);
  // The root reports no links and a zero time, unlike a listed folder, which has two links.
  EXPECT_EQ(0u, st.st_nlink);
  EXPECT_EQ(getuid(), st.st_uid);
  EXPECT_EQ(0, st.st_mtim.tv_sec);
  // A lookup in a folder never listed lists it first (one request), and the
  // listing then answers the next lookups and the folder's own listing.
  server.clearRequests();
  ASSERT_EQ(0, vol().Getattr("/My Files", &st));
  EXPECT_EQ(S_IFDIR | 0755u, st.st_mode);
  EXPECT_EQ(2u, st.st_nlink);
  EXPECT_EQ(-ENOENT, vol().Getattr("/Nothing", &st));
  EXPECT_EQ((std::vector<std::string>{".", "..", "My Files", "Network Shares", "Shared with me"}), readdir("/"));
  // Two lookups, one of them for an absent name, and a full readdir share this single request.
  EXPECT_EQ(1u, server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).size());
  EXPECT_EQ(1, activityCount("Call from OS to get listing for  /"));
}

TEST_F(OperationsTest, DeepPathRightAfterMountingListsEachFolderOnTheWay) {
  // The file is added before anything is listed, so the lookup meets no older listing that lacks
  // "deep". It has to go through "/", "/My Files", "docs" and "deep" before "er" can answer.
  server.putFile("/anna/docs/deep/er/note.txt", "deep");
  struct stat st;
  ASSERT_EQ(0, vol().Getattr("/My Files/docs/deep/er/note.txt", &st));
  EXPECT_EQ(S_IFREG | 0755u, st.st_mode);
  EXPECT_EQ(4, st.st_size);
  EXPECT_EQ(-ENOENT, vol().Getattr("/My Files/docs/deep/er/other.txt", &st));
}

TEST_F(OperationsTest, ListingIsReusedWithinItsFreshnessAndAsksAgainAfterIt) {
  ASSERT_EQ(4u, readdir("/My Files").size());
  // Added after the listing was taken, so the volume can learn of it only from a new request.
  server.putFile("/anna/new.txt", "n");
  server.clearRequests();
  struct stat st;
  // Within the freshness period the listing answers everything.
  EXPECT_EQ(4u, readdir("/My Files").size());
  EXPECT_EQ(0, vol().Getattr("/My Files/readme.txt", &st));
  // The file is already on the server, but a fresh listing is trusted for absence as well as
  // presence. The cost is that a new name can stay unseen until the listing ages.
  EXPECT_EQ(-ENOENT, vol().Getattr("/My Files/new.txt", &st));
  EXPECT_EQ(0u, server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).size());
  // Aged out: a lookup asks the server again before calling a name absent.
  engine().expireListings();
  EXPECT_EQ(0, vol().Getattr("/My Files/new.txt", &st));
  EXPECT_EQ(5u, readdir("/My Files").size());
  // The count was still zero before the expiry, so the lookup made this request and the readdir
  // after it reused the result: ".", "..", "docs", "new.txt" and "readme.txt".
  EXPECT_EQ(1u, server.requests(Quovan::QUOVAN_GETFILELIST_COMMAND).size());
}

TEST_F(OperationsTest, ListedEntriesAreKeptCompactly) {
  // A folder of many entries, listed repeatedly, keeps one small entry each.
  Quovan::Record record{{Quovan::NAME_KEY, "a.txt"}, {Quovan::PATH_KEY, "/anna/a.txt"}, {Quovan::TYPE_KEY, "file"},
                        {Quovan::FULL_SIZE_KEY, "12"}, {Quovan::MODIFIED_EPOCH_KEY, "1500000000"},
                        {"ext", "txt"}, {"modified", "2017-07-14 02:40:00"}, {"canupload", "1"}, {"canrename", "1"},
                        {"dirpath", "/anna"}};
  const auto entry = PxVolume::ListedEntry::fromRecord(record);
  // sizeof does not include the characters a string keeps on the heap, so the path's capacity is
  // added to get nearer the real cost of an entry.
  EXPECT_LE(sizeof entry + entry.path.capacity(), 1024u);
  // The caller supplies the name on the way back, just as a listing is keyed by name. The five
  // fields checked below must survive the round trip, while others such as "ext" are dropped.
  const Quovan::Record back = entry.toRecord("a.txt");
  for (const char* key : {Quovan::NAME_KEY.c_str(), Quovan::PATH_KEY.c_str(), Quovan::TYPE_KEY.c_str(),
                          Quovan::FULL_SIZE_KEY.c_str(), Quovan::MODIFIED_EPOCH_KEY.c_str()})
    EXPECT_EQ(record.at(key), back.at(key)) << key;
  EXPECT_EQ(0u, back.count("ext"));
}

TEST_F(OperationsTest, AttributesFromListedRecords) {
  // One listed record and the attributes Getattr must derive from it.
  struct Case {
    const char* name;
    Quovan::Record record;
    mode_t mode;
    nlink_t links;
    off_t size;
    time_t mtime;
  };
  using R = Quovan::Record;
  // Only the exact type "dir" makes a folder: "DIR" or a missing type gives a regular file.
  // Numbers are read strictly, so "abc", "x" and " 10" with its leading blank all give 0, as does
  // a missing field. Size and time are read independently.
  const Case cases[] = {
      {"dir", R{{"name", "dir"}, {"type", "dir"}}, S_IFDIR | 0755, 2, 0, 0},
      {"dated", R{{"name", "dated"}, {"type", "dir"}, {"modifiedepoch", "1500000000"}}, S_IFDIR | 0755, 2, 0, 1500000000},
      {"baddir", R{{"name", "baddir"}, {"type", "dir"}, {"modifiedepoch", "x"}}, S_IFDIR | 0755, 2, 0, 0},
      {"file", R{{"name", "file"}, {"type", "file"}, {"fullsize", "1048576"}, {"modifiedepoch", "1500000000"}},
       S_IFREG | 0755, 1, 1048576, 1500000000},
      // A size that cannot be read does not take the time along.
      {"badsize", R{{"name", "badsize"}, {"fullsize", "abc"}, {"modifiedepoch", "1500000000"}}, S_IFREG | 0755, 1, 0,
       1500000000},
      {"notime", R{{"name", "notime"}, {"type", "DIR"}, {"fullsize", "10"}}, S_IFREG | 0755, 1, 10, 0},
      {"blank", R{{"name", "blank"}, {"fullsize", " 10"}, {"modifiedepoch", "5"}}, S_IFREG | 0755, 1, 0, 5},
  };
  std::vector<Quovan::Record> records;
  for (const auto& c : cases) records.push_back(c.record);
  // The server has no such folder, so the attributes checked below can come only from these seeded
  // records.
  putListing("/My Files/t", records);
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(0, vol().Getattr((std::string("/My Files/t/") + c.name).c_str(), &st)) << c.name;
    EXPECT_EQ(c.mode, st.st_mode) << c.name;
    EXPECT_EQ(c.links, st.st_nlink) << c.name;
    EXPECT_EQ(c.size, st.st_size) << c.name;
    EXPECT_EQ(c.mtime, st.st_mtim.tv_sec) << c.name;
    EXPECT_EQ(0, st.st_mtim.tv_nsec) << c.name;
    EXPECT_EQ(0, st.st_atim.tv_sec) << c.name;
    EXPECT_EQ(getgid(), st.st_gid) << c.name;
  }
  struct stat st;
  EXPECT_EQ(-ENOENT, vol().Getattr("/My Files/t/missing", &st));
  // This folder is neither seeded nor on the server. An unknown parent gives the same "no such
  // file" as an unknown name, not an I/O error.
  EXPECT_EQ(-ENOENT, vol().Getattr("/My Files/other/x", &st));
  // The byte 0xFF cannot occur in valid UTF-8, so this name is malformed. It is answered as
  // absent.
  EXPECT_EQ(-ENOENT, vol().Getattr("/My Files/a\xFF", &st));

  // Mode, owner and time changes are accepted and change nothing.
  EXPECT_EQ(0, vol().Chmod("/My Files/t/file", 0600));
  EXPECT_EQ(0, vol().Chown("/My Files/t/file", 1, 1));
  EXPECT_EQ(0, vol().Utime("/My Files/t/file", nullptr));
  // Chmod asked for 0600, yet the mode must still be 0755, because attributes are derived from the
  // listed record again.
  ASSERT_EQ(0, vol().Getattr("/My Files/t/file", &st));
  EXPECT_EQ(S_IFREG | 0755u, st.st_mode);
  EXPECT_EQ(1048576, st.st_size);
}

TEST_F(OperationsTest, CacheCopyWinsOverTheListing) {
  // Both folders are listed first, so the volume already knows the server's size of 12 bytes when
  // the copy appears.
  readdir("/");
  readdir("/My Files");
  const std::string copy = volume->cachePath("/My Files/readme.txt");
  writeCopy("/My Files/readme.txt", "longer than the server's copy");
  struct stat st;
  ASSERT_EQ(0, vol().Getattr("/My Files/readme.txt", &st));
  // The copy's text is 29 bytes long, so this size can only have come from the cache file.
  EXPECT_EQ(29, st.st_size);
  EXPECT_EQ(getuid(), st.st_uid);

  // A local-only name exists exactly when its copy does.
  for (const char* name : {".DS_Store", ".hidden"}) {
    EXPECT_EQ(-ENOENT, vol().Getattr((std::string("/My Files/") + name).c_str(), &st)) << name;
    writeCopy(std::string("/My Files/") + name, "x");
    EXPECT_EQ(0, vol().Getattr((std::string("/My Files/") + name).c_str(), &st)) << name;
  }
  writeCopy("/My Files/._Report.docx", "xy");
  ASSERT_EQ(0, vol().Getattr("/My Files/._Report.docx", &st));
  EXPECT_EQ(2, st.st_size);
}

TEST_F(OperationsTest, ListingAddsCacheOnlyNamesAndNormalisesServerNames) {
  // An "e" followed by the combining accent U+0301. The listing must show the single composed
  // character U+00E9, so that a lookup with the composed name finds the entry.
  server.putFile("/anna/Cafe\xCC\x81.txt", "x");  // decomposed on the server
  PxPath folder = vol().makePxPath("/My Files/x");  // creates the cache folder of "My Files"
  const std::string cache = volume->cachePath("/My Files");
  Poco::File(cache).createDirectories();
  // "readme.txt" is also on the server, so it must appear once, among the server's names. The
  // other four exist only in the cache.
  for (const char* name : {"~$Report.docx", "Report.docx.tmp", ".DS_Store", "readme.txt", "Book.xlsx.sb-12-Ab"})
    std::ofstream(cache + "/" + name) << "x";
  auto names = readdir("/My Files");
  // Checked as a precondition, since the ranges below start at begin() + 5.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{".", "..", "Caf\xC3\xA9.txt", "docs", "readme.txt"}),
            std::vector<std::string>(names.begin(), names.begin() + 5));
  // Names found only in the cache follow the server's names. They are sorted here because a
  // directory scan promises no order.
  std::vector<std::string> extra(names.begin() + 5, names.end());
  std::sort(extra.begin(), extra.end());
  EXPECT_EQ((std::vector<std::string>{".DS_Store", "Book.xlsx.sb-12-Ab", "Report.docx.tmp", "~$Report.docx"}), extra);
  Quovan::Record entry;
  ASSERT_TRUE(vol().getListedEntry("/My Files", "Caf\xC3\xA9.txt", entry));
  // The path kept in the record is composed too, although the server's own file name is
  // decomposed.
  EXPECT_EQ("/anna/Caf\xC3\xA9.txt", entry[Quovan::PATH_KEY]);
}

TEST_F(OperationsTest, FullFillerAndFailedListing) {
  readdir("/");
  int rc = 0;
  // The folder has four names, so with room for three the filler refuses "readme.txt" and the call
  // ends in -ENOMEM. A listing cut short leaves no activity row.
  EXPECT_EQ(3u, readdir("/My Files", &rc, 3).size());
  EXPECT_EQ(-ENOMEM, rc);
  EXPECT_EQ(0, activityCount("Call from OS to get listing for  /My Files"));

  readdir("/My Files");
  // A failed listing is an error, never an empty folder.
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::httpStatus(500));
  // Without this the fresh listing would answer and the injected fault would not be reached.
  engine().expireListings();
  readdir("/My Files", &rc);
  EXPECT_EQ(-EIO, rc);
  EXPECT_EQ(1, activityCount("Call from OS to get listing for  /My Files"));  // the successful one only
  // The previous listing still answers.
  struct stat st;
  // A readdir reports the failure, but a lookup falls back on the older listing, so known files do
  // not vanish while the server is failing.
  EXPECT_EQ(0, vol().Getattr("/My Files/readme.txt", &st));
  EXPECT_EQ(12, st.st_size);
}

// A hidden server entry (an editor moved it aside) has no attributes of its
// own, so it is not listed either; a copy at its name is both.
TEST_F(OperationsTest, HiddenServerEntriesAreListedOnlyWithACopyAtTheirName) {
  readdir("/");
  // Takes the server's path, not the volume's: "/anna/readme.txt" here is "/My Files/readme.txt"
  // to the user.
  vol().hideServerPath("/anna/readme.txt");
  auto names = readdir("/My Files");
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "readme.txt"));
  struct stat st;
  EXPECT_EQ(-ENOENT, vol().Getattr("/My Files/readme.txt", &st));
  writeCopy("/My Files/readme.txt", "new");
  names = readdir("/My Files");
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "readme.txt"));
  EXPECT_EQ(0, vol().Getattr("/My Files/readme.txt", &st));
}

TEST_F(OperationsTest, LocalOnlyFolderListsItsCacheFolder) {
  int rc = 0;
  // The two dot names are filled in before the missing cache folder is noticed, so they arrive
  // along with the error.
  EXPECT_EQ((std::vector<std::string>{".", ".."}), readdir("/My Files/.git", &rc));
  EXPECT_EQ(-ENOENT, rc);
  const std::string cache = volume->cachePath("/My Files/.git");
  Poco::File(cache + "/objects").createDirectories();
  std::ofstream(cache + "/config") << "x";
  auto names = readdir("/My Files/.git", &rc);
  EXPECT_EQ(0, rc);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", "config", "objects"}), names);
  // Even the successful readdir leaves no activity row for a folder that is kept only locally.
  EXPECT_EQ(0, activityCount("Call from OS to get listing for  /My Files/.git"));
}

TEST_F(OperationsTest, ExtendedAttributesOnTheCacheCopy) {
  const char* path = "/My Files/readme.txt";
  char buf[64] = {};
  // No cache copy: no attributes. The list is empty, and a get or a removal
  // finds no such attribute.
  EXPECT_EQ(-Platform::xattrMissingError(), vol().Getxattr(path, "user.a", buf, sizeof buf, 0));
  EXPECT_EQ(0, vol().Listxattr(path, buf, sizeof buf));
  EXPECT_EQ(-Platform::xattrMissingError(), vol().Removexattr(path, "user.a"));
  // Access-control lists and security labels are not kept: not supported,
  // whatever is asked.
  for (const char* name : {"system.posix_acl_access", "security.selinux"}) {
    // Which names are refused depends on the platform, so each is checked only where the platform
    // layer says so.
    if (Platform::xattrNameUnsupported(name)) {
      EXPECT_EQ(-ENOTSUP, vol().Getxattr(path, name, buf, sizeof buf, 0)) << name;
      EXPECT_EQ(-ENOTSUP, vol().Setxattr(path, name, "x", 1, 0)) << name;
      EXPECT_EQ(-ENOTSUP, vol().Removexattr(path, name)) << name;
    }
  }
  // None of the calls above, refused writes included, may create a cache copy as a side effect.
  EXPECT_FALSE(Poco::File(volume->cachePath(path)).exists());

  writeCopy(path, "x");
  const std::string security = "com.apple.system.Security";
  EXPECT_EQ(0, vol().Setxattr(path, security.c_str(), "acl", 3, 0));
  // Only the hidden name: the size query counts it, the list is empty.
  const int sizeNeeded = vol().Listxattr(path, nullptr, 0);
  // The size query is thus an upper bound: a caller may allocate for it and then receive fewer
  // bytes, here none.
  EXPECT_GT(sizeNeeded, 0);
  EXPECT_EQ(0, vol().Listxattr(path, buf, sizeof buf));

  EXPECT_EQ(3, vol().Getxattr(path, security.c_str(), buf, sizeof buf, 0));
  EXPECT_EQ("acl", std::string(buf, 3));
  // Both spellings reach the same stored attribute, so a value set under "com." reads back under
  // "org.", and the removal at the end takes both away.
  EXPECT_EQ(3, vol().Getxattr(path, "org.apple.system.Security", buf, sizeof buf, 0));
  // A null buffer of size 0 asks for the length of the value alone.
  EXPECT_EQ(3, vol().Getxattr(path, security.c_str(), nullptr, 0, 0));

  EXPECT_EQ(0, vol().Setxattr(path, "user.colour", "blue", 4, 0));
  EXPECT_EQ(0, vol().Setxattr(path, "user.colour", "red", 3, 0));  // replaces
  std::memset(buf, 0, sizeof buf);
  const int length = vol().Listxattr(path, buf, sizeof buf);
  // Names are returned with their terminating zero, so this list is 12 bytes: 11 characters and
  // the zero. The security name stays hidden.
  EXPECT_EQ(std::string("user.colour") + '\0', std::string(buf, static_cast<size_t>(length)));

  // The value "red" needs three bytes. A buffer that is too small gives an error rather than a cut
  // value.
  EXPECT_EQ(-ERANGE, vol().Getxattr(path, "user.colour", buf, 1, 0));
  EXPECT_EQ(-ENODATA, vol().Getxattr(path, "user.none", buf, sizeof buf, 0));
  EXPECT_EQ(-ENODATA, vol().Removexattr(path, "user.none"));
  EXPECT_EQ(-EINVAL, vol().Getxattr(path, "user.colour", buf, sizeof buf, 4));  // no positions here
  EXPECT_EQ(0, vol().Removexattr(path, security.c_str()));
  EXPECT_EQ(-ENODATA, vol().Getxattr(path, "org.apple.system.Security", buf, sizeof buf, 0));
}

TEST_F(OperationsTest, FiguresAndTimes) {
  struct statvfs vfs = {};
  EXPECT_EQ(0, vol().Statfs("/anything", &vfs));
  EXPECT_GT(vfs.f_blocks, 0u);

  // Seeded with 7 so that a field left alone can be told from one set to zero.
  struct timespec backup = {7, 7}, created = {7, 7};
  EXPECT_EQ(0, vol().Getxtimes("/My Files/readme.txt", &backup, &created));
  EXPECT_EQ(7, backup.tv_sec);  // no cache copy: untouched
  EXPECT_EQ(7, created.tv_nsec);
  writeCopy("/My Files/readme.txt", "x");
  EXPECT_EQ(0, vol().Getxtimes("/My Files/readme.txt", &backup, &created));
  EXPECT_EQ(0, backup.tv_sec);  // this system keeps no backup time
  EXPECT_EQ(0, backup.tv_nsec);
}

TEST(ModeString, Table) {
  // Only a folder gets a type letter: the link 0120777 starts with "-" like a file. The
  // set-user-ID bit in 04755 is not shown either, so its owner part is plain "rwx".
  const std::pair<unsigned short, const char*> cases[] = {
      {040755, "drwxr-xr-x"}, {0100644, "-rw-r--r--"}, {0120777, "-rwxrwxrwx"}, {04755, "-rwxr-xr-x"}, {0, "----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Quovan::Util::getModeString(c.first)) << std::oct << c.first;
}

// Builds the smallest settings list that getFsName and FuseThread need: one record with a profile
// and a URL.
Quovan::RecordList settingsOf(const std::string& profile, const std::string& url) {
  auto r = std::make_shared<Quovan::Record>();
  (*r)[Quovan::PROFILE_KEY] = profile;
  (*r)[Quovan::URL_KEY] = url;
  return {r};
}

TEST(MountThread, NameAndArguments) {
  EXPECT_EQ("demo@server:8443", Quovan::Util::getFsName(settingsOf("demo", "https://server:8443")));
  EXPECT_EQ("demo@server", Quovan::Util::getFsName(settingsOf("demo", "http://server")));
  // With no settings at all both parts are empty and only the separator remains.
  EXPECT_EQ("@", Quovan::Util::getFsName({}));

  Quovan::FuseThread thread(settingsOf("demo", "https://server:8443"), "/home/demo/cloud mount");
  auto args = thread.mountArguments();
  ASSERT_EQ(3u, args.size());
  // The first argument stands where a program name would, and FUSE's parser skips it. The mount
  // point is an element of its own, so its space needs no quoting.
  EXPECT_EQ("/", args[0]);
  EXPECT_EQ("/home/demo/cloud mount", args[1]);
  // The kernel keeps attributes and names as long as a listing stays fresh,
  // and takes large writes.
  const std::string cache = ",attr_timeout=10,entry_timeout=10,big_writes,max_write=131072";
  EXPECT_EQ("-odefault_permissions,-f,hard_remove,intr,fsname=demo@server:8443" + cache, args[2]);
  // The flag is read when the arguments are built, so it may still be set after construction.
  thread.debug = true;
  EXPECT_EQ("-odefault_permissions,-f,hard_remove,intr,debug,fsname=demo@server:8443" + cache, thread.mountArguments()[2]);
  // A comma in the name stays inside the one option.
  Quovan::FuseThread odd(settingsOf("a,b", "http://h"), "/m");
  // FUSE splits its options at commas, so the one in the profile name is escaped with a backslash
  // (doubled here for C++). Unescaped, "b@h" would be read as another option.
  EXPECT_EQ("-odefault_permissions,-f,hard_remove,intr,fsname=a\\,b@h" + cache, odd.mountArguments()[2]);
  // Never started: stopping returns at once.
  thread.stopActivity();
  // Stopping a thread that was not started does not mark it as stopped.
  EXPECT_FALSE(thread.isStopped());
}

// Records what would be shown to the user. The lock is there because events may be posted from the
// mount thread while the test runs.
class Events : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int value) override {
    std::lock_guard<std::mutex> lock(mutex);
    posted.emplace_back(type, text);
  }
  std::mutex mutex;
  std::vector<std::pair<uiEventType, std::string>> posted;
};

TEST_F(OperationsTest, FailedMountIsReportedOnce) {
  // The test keeps its own reference, so the recorded events outlive the reset of the sink below.
  auto events = std::make_shared<Events>();
  setUiEventSink(events);
  const std::string missing = volume->env().root() + "/no such folder";
  Quovan::FuseThread thread(engine().getServerSettings(), missing);
  thread.start();
  thread.stopActivity();
  // The sink is shared by the whole process, so it is reset before the checks, where a failed
  // ASSERT would leave the test early.
  setUiEventSink(nullptr);
  EXPECT_TRUE(thread.isStopped());
  EXPECT_FALSE(engine().isMounted());
  // An ASSERT, because the lines below read the first element.
  ASSERT_EQ(1u, events->posted.size());
  EXPECT_EQ(SHOW_MESSAGE, events->posted[0].first);
  // The real cause, not a guess with a command that would fail here.
  EXPECT_NE(std::string::npos, events->posted[0].second.find("The folder \u201c" + missing + "\u201d does not exist"))
      << events->posted[0].second;
  EXPECT_EQ(std::string::npos, events->posted[0].second.find("fusermount")) << events->posted[0].second;
}

}  // namespace
