// What the client knows of each server version is its own record, apart
// from the copy's times, on a real mount with a third party saving on the
// server: a save of another's of the same size in the same second is never
// taken for the version a change was made on (after this client's landed
// save, after its read); a file's bytes rewritten with a new time is the
// same version (no conflict copy); the proof that an upload landed needs no
// room on the local disk; and a file's time is the program's, before and
// after its upload lands and across a restart.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"

#include <Poco/DirectoryIterator.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace {

constexpr int64_t FIRST_TIME = 1600000000;

class VersionRecordTest : public UnsentChangesFixture {
 protected:
  void SetUp() override {
    UnsentChangesFixture::SetUp();
    previousSink = setUiEventSink(notifications);
  }
  void TearDown() override {
    setUiEventSink(previousSink);
    UnsentChangesFixture::TearDown();
  }
  // The contents of "<stem>.txt" and of its conflict copies in anna's folder.
  std::vector<std::string> versions(const std::string& stem) {
    const std::regex pattern(stem + R"(( \(conflict \d{4}-\d{2}-\d{2} \d{4}( \d+)?\))?\.txt)");
    std::vector<std::string> found;
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (std::regex_match(it.name(), pattern)) found.push_back(server.readFile("/anna/" + it.name()));
    return found;
  }
  size_t conflictCopies(const std::string& stem) {
    return versions(stem).size() - (server.exists("/anna/" + stem + ".txt") ? 1 : 0);
  }
  bool holds(const std::vector<std::string>& all, const std::string& content) {
    return std::find(all.begin(), all.end(), content) != all.end();
  }
  // The server's time of one of its files (-1: none).
  int64_t serverTime(const std::string& serverPath) {
    struct stat st;
    return ::stat(server.localPath(serverPath).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
  }
  // The modification time the volume shows for a file (-1: stat failed).
  int64_t shownTime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
  }
  // Saves `content` into a file of "/My Files" and waits until the server
  // holds it and nothing of it waits to be sent.
  void saveLanded(const std::string& name, const std::string& content) {
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), content}));
    ASSERT_TRUE(eventually([&] {
      return server.readFile("/anna/" + name) == content && volume->volume().holdsNoUnsentChange() &&
             journal().empty();
    })) << journal();
  }

  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
  std::shared_ptr<UiEventSink> previousSink;
};

// A third party saves other bytes of the same size in the second of the
// version this client knows (the one it just saved, or the one it just read),
// while that second lasts; then this client saves. Their save stands, this
// client's goes beside it as a conflict copy: every version told saved is
// still on the server, and the gone ones are counted over many rounds.
TEST_F(VersionRecordTest, SavesOfOneSizeInOneSecondAreNeverTakenForTheBase) {
  enum class After { LandedSave, Read };
  size_t gone = 0, rounds = 0;
  for (After after : {After::LandedSave, After::Read}) {
    for (int round = 0; round < 3; ++round) {
      const std::string stem = std::string(after == After::LandedSave ? "saved" : "read") + std::to_string(round);
      const std::string name = stem + ".txt";
      const std::string path = "/anna/" + name;
      SCOPED_TRACE(name);
      const std::string theirs(64, 't');
      const std::string ours = std::string("ours, ") + stem + std::string(64 - 6 - stem.size(), '.');
      ASSERT_EQ(theirs.size(), ours.size());
      // The third party's save comes while the second of the version this
      // client knows lasts; a round whose second passed first is tried again.
      bool staged = false;
      for (int attempt = 0; attempt < 40 && !staged; ++attempt) {
        if (after == After::LandedSave) {
          server.putFile(path, "v1", FIRST_TIME);
          volume->engine().expireListings();
          browse();
          ASSERT_EQ("v1", catVolume(name));
          const std::string mine1 = std::string(64, 'm');
          saveLanded(name, mine1);
        } else {
          server.putFile(path, std::string(64, 'r'), static_cast<int64_t>(std::time(nullptr)));
          volume->engine().expireListings();
          browse();
          ASSERT_EQ(std::string(64, 'r'), catVolume(name));
        }
        const int64_t second = serverTime(path);
        if (static_cast<int64_t>(std::time(nullptr)) != second) continue;
        server.putFile(path, theirs, second);
        staged = true;
      }
      ASSERT_TRUE(staged) << "no round could save within one second";
      ++rounds;
      ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), ours}));
      EXPECT_TRUE(eventually([&] { return journal().empty() && holds(versions(stem), ours); })) << journal();
      const auto all = versions(stem);
      for (const std::string& told : {theirs, ours})
        if (!holds(all, told)) {
          ADD_FAILURE() << name << ": the version \"" << told << "\" told saved is gone";
          ++gone;
        }
      EXPECT_EQ(theirs, server.readFile(path));
      EXPECT_EQ(1u, conflictCopies(stem));
    }
  }
  EXPECT_EQ(0u, gone) << "of " << rounds * 2 << " versions told saved";
}

// A third party writes the same bytes again (a new time) after this client
// read the file: the version is the same, so this client's save replaces it
// with no conflict copy, and nobody is told someone else changed it.
TEST_F(VersionRecordTest, ATouchByAThirdPartyIsNoConflict) {
  server.putFile("/anna/touched.txt", "the same bytes", FIRST_TIME);
  browse();
  ASSERT_EQ("the same bytes", catVolume("touched.txt"));
  server.putFile("/anna/touched.txt", "the same bytes", FIRST_TIME + 3600);
  saveLanded("touched.txt", "this client's save");
  EXPECT_EQ(std::vector<std::string>{"this client's save"}, versions("touched"));
  EXPECT_FALSE(notifications->any("/anna/touched.txt was changed on the server by someone else"));
}

// The proof that an upload landed reads the server's file back as it
// streams: with less room for files than the file's size (here the
// process's own limit on the size of a file it writes, which holds as root
// or not), a save lands once, and is neither told failed nor sent again.
TEST_F(VersionRecordTest, ASaveLandsWithLessRoomInTheCacheThanTheFile) {
  const size_t size = 3u * 1024 * 1024;
  const std::string content = [&] {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return bytes;
  }();
  ASSERT_LT(static_cast<int64_t>(size), static_cast<int64_t>(volume->engine().getMaxDownloadSize()) * 1024 * 1024);
  server.putFile("/anna/doc.bin", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("doc.bin"));
  const int fd = ::open(mine("/doc.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(size), ::write(fd, content.data(), size)) << std::strerror(errno);
  // From the close on, no file of this process may grow past 1 MB: the
  // copy is written, the upload only reads it.
  struct rlimit before {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  const size_t uploads = count("/upload");
  ASSERT_EQ(0, ::close(fd));
  const bool landed = eventually([&] {
    return volume->volume().holdsNoUnsentChange() && journal().empty() &&
           Poco::File(server.localPath("/anna/doc.bin")).getSize() == size;
  });
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldSignal);
  ASSERT_TRUE(landed) << journal();
  EXPECT_EQ(content, server.readFile("/anna/doc.bin"));
  EXPECT_FALSE(hasActivity("Upload of /anna/doc.bin failed"));
  // One upload of its bytes (its chunks), none sent again.
  volume->engine().tick();
  volume->engine().waitForUnsentRetry();
  const size_t chunks = (size + UPLOAD_CHUNK_SIZE - 1) / UPLOAD_CHUNK_SIZE;
  EXPECT_EQ(uploads + chunks, count("/upload"));
}

// A file's time is the program's: one a program set (cp -p, touch -d, tar x)
// and one written in one second and closed in a later one show the same
// time before their upload lands, after it, and after a restart; an archive
// of the tree just written, made while its uploads land, reads it unchanged
// (and so does one after the restart).
TEST_F(VersionRecordTest, AFilesTimeIsTheProgramsBeforeAndAfterItsUploadAndARestart) {
  const std::string source = volume->env().root() + "/source";
  Poco::File(source + "/tree").createDirectories();
  std::string out;
  ASSERT_EQ(0, sh("cd \"$1\" && printf old > old.txt && touch -d @1577836800 old.txt && "
                  "printf one > tree/a.txt && printf two > tree/b.txt && touch -d @1500000000 tree/a.txt tree/b.txt && "
                  "tar -cf tree.tar tree",
                  {source}, &out))
      << out;
  browse();
  // Every upload waits at the server until the times were read once.
  server.injectFault("/upload", PxTest::ServerFault::delay(1500));
  ASSERT_EQ(0, run({"/bin/cp", "-p", source + "/old.txt", mine("/copied.txt")}, &out)) << out;
  ASSERT_EQ(0, sh("printf touched > \"$1\" && touch -d @1400000000 \"$1\"", {mine("/touched.txt")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/tar", "-xf", source + "/tree.tar", "-C", mine("")}, &out)) << out;
  // Written in one second, closed in a later one.
  ASSERT_EQ(0, sh("exec 3>\"$1\"; printf slow >&3; t=$(stat -c %Y \"$1\") || exit 1\n"
                  "until touch \"$2\" && [ \"$(stat -c %Y \"$2\")\" -gt \"$t\" ]; do :; done; exec 3>&-",
                  {mine("/slow.txt"), source + "/clock"}, &out))
      << out;
  const std::vector<std::string> names = {"/copied.txt", "/touched.txt", "/tree/a.txt", "/tree/b.txt", "/slow.txt"};
  std::map<std::string, int64_t> times;
  for (const std::string& name : names) times[name] = shownTime(mine(name));
  EXPECT_EQ(1577836800, times["/copied.txt"]);
  EXPECT_EQ(1400000000, times["/touched.txt"]);
  EXPECT_EQ(1500000000, times["/tree/a.txt"]);
  const auto sameTimes = [&](const char* when) {
    for (const std::string& name : names) EXPECT_EQ(times[name], shownTime(mine(name))) << name << " " << when;
  };
  // An archive of the tree while its uploads land reads it unchanged.
  ASSERT_EQ(0, run({"/bin/tar", "-cf", source + "/out.tar", "-C", mine(""), "tree", "slow.txt"}, &out)) << out;
  server.clearFaults();
  ASSERT_TRUE(eventually([&] {
    return volume->volume().holdsNoUnsentChange() && journal().empty() && server.readFile("/anna/slow.txt") == "slow";
  })) << journal();
  sameTimes("after the upload landed");
  volume->engine().expireListings();
  sameTimes("after the listing was asked again");
  volume->restart();
  ASSERT_TRUE(volume->ok()) << volume->skipReason();
  browse();
  sameTimes("after a restart");
  EXPECT_EQ("slow", catVolume("slow.txt"));
  sameTimes("after a read after a restart");
  EXPECT_EQ(0, run({"/bin/tar", "-cf", source + "/again.tar", "-C", mine(""), "tree", "slow.txt"}, &out)) << out;
}

// The journal line of a change torn where its base is written: the record
// still knows the version the change was made on, so the unchanged server
// file is replaced by the change, with no conflict copy.
TEST_F(VersionRecordTest, AJournalLineThatLostItsBaseStillSendsNoConflictCopy) {
  server.putFile("/anna/base.txt", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("base.txt"));
  saveRefused("base.txt", "the change");
  volume->unmount();
  // Its sixth field (the base) and what follows are cut from the line.
  std::string list = PxTest::readWholeFile(journalFile());
  const size_t line = list.find("/anna/base.txt");
  ASSERT_NE(std::string::npos, line) << list;
  size_t tab = list.rfind('\n', line);
  tab = tab == std::string::npos ? 0 : tab + 1;
  for (int field = 0; field < 5; ++field) tab = list.find('\t', tab) + 1;
  const size_t end = list.find('\n', tab);
  list.erase(tab - 1, end - tab + 1);
  PxTest::writeWholeFile(journalFile(), list);
  server.clearFaults();
  volume->restart();
  ASSERT_TRUE(volume->ok()) << volume->skipReason();
  volume->engine().tick();
  volume->engine().waitForUnsentRetry();
  EXPECT_TRUE(eventually([&] {
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    return journal().empty();
  })) << journal();
  EXPECT_EQ("the change", server.readFile("/anna/base.txt"));
  EXPECT_EQ(std::vector<std::string>{"the change"}, versions("base"));
}

}  // namespace
