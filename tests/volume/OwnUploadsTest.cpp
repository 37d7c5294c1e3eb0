// What this client takes for its own upload on the server, and for the
// version a change was made on, on a real mount with other clients and a
// third party saving the same file: a save of another's in the same second
// and of the same size is never taken for this client's (before, during or as
// its upload lands, for a file read before and for one written after this
// client's own create), nor for the version this client last saved or read;
// saves crossing keep every version; an answer cut short is a lost answer,
// never a refusal; the same bytes with a new time are the same version; the
// proof that an upload landed needs no room on the local disk; what the
// client knows of a version is its own record, apart from the copy's times,
// which are the program's, before and after an upload lands and across a
// restart.
#include "MountedVolume.h"
#include "support/TempEnv.h"
#include "ToldUser.h"

#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/DirectoryIterator.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace {

constexpr int64_t FIRST_TIME = 1600000000;

// Another client of the same profile: an engine and volume of its own,
// reaching the server by another address (so with a cache of its own), called
// as its mount would be.
struct OtherClient {
  explicit OtherClient(const std::string& url) : volume(PxVolume::Volume::attach(engine)) {
    auto record = std::make_shared<Quovan::Record>();
    (*record)[Quovan::URL_KEY] = url;
    (*record)[Quovan::PROFILE_KEY] = "anna";
    (*record)[Quovan::PASSWORD_KEY] = "pw";
    (*record)[Quovan::LOGINMODE_KEY] = "0";
    Quovan::RecordList settings{record};
    engine.setServerSettings(settings);
    ok = engine.setupServerConnections(message);
  }
  Pexoria engine;
  PxVolume::Volume& volume;
  bool ok = false;
  std::string message;
};

// The server's time of the last upload request (-1: none readable).
int64_t lastUploadTime(PxTest::TestServer& server) {
  const auto uploads = server.requests("/upload");
  if (uploads.empty()) return -1;
  const std::string date = uploads.back().queryValue("date");
  struct tm parts {};
  if (::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr) return -1;
  return ::timegm(&parts);
}

class OwnUploadsTest : public UnsentChangesFixture {
 protected:
  void SetUp() override {
    UnsentChangesFixture::SetUp();
    previousSink = setUiEventSink(notifications);
  }
  void TearDown() override {
    PxVolume::setStepHook(nullptr);
    setUiEventSink(previousSink);
    UnsentChangesFixture::TearDown();
  }
  // The contents of "<stem>.txt" and of its conflict copies in anna's folder.
  std::vector<std::string> versions(const std::string& stem) {
    const std::regex pattern(stem + R"(( \(conflict \d{4}-\d{2}-\d{2} \d{4}( \d+)?\))?\.txt)");
    std::vector<std::string> found;
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (std::regex_match(it.name(), pattern)) {
        // (A name moved aside by a change that lands is briefly absent.)
        try {
          found.push_back(server.readFile("/anna/" + it.name()));
        } catch (const std::exception&) {
        }
      }
    return found;
  }
  size_t conflictCopies(const std::string& stem) {
    size_t copies = 0;
    const std::regex pattern(stem + R"( \(conflict .*\)\.txt)");
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (std::regex_match(it.name(), pattern)) ++copies;
    return copies;
  }
  bool holds(const std::vector<std::string>& all, const std::string& content) {
    return std::find(all.begin(), all.end(), content) != all.end();
  }
  // The size of one of the server's files (-1: none).
  int64_t serverSize(const std::string& serverPath) {
    struct stat st;
    return ::stat(server.localPath(serverPath).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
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
    // (The name is briefly absent while the landing moves what it held aside.)
    EXPECT_EQ(content, serverFileBecomes("/anna/" + name, content));
    ASSERT_TRUE(eventually([&] { return volume->volume().holdsNoUnsentChange() && journal().empty(); })) << journal();
  }

  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
  std::shared_ptr<UiEventSink> previousSink;
};

// A save of this client's and another's save of the same file, the other's
// landing before this upload's flight, during it (the upload held by the
// server) or as it lands (between the move aside of what the name held and
// the move in of this upload), in the very second this upload sent and of
// its size, or of another size; for a file read before and for one written
// after this client's own create (a small file: it has no quicker way).
// Neither is lost, and the user is told: a version found at the name by the
// check before the upload, or at the name when the upload moves in, stands
// there and this client's goes beside it as a conflict copy; one that the
// move aside took (it landed during the upload, or before an upload over
// this client's own create, which has no check first) goes beside the name.
TEST_F(OwnUploadsTest, AnotherSaveAroundAnUploadIsNeverTakenForThisClients) {
  enum class When { Before, During, AsItLands };
  struct Case {
    bool created;  // written after this client's own create (else read before)
    When when;
    bool sameSize;
  };
  std::vector<Case> cases;
  for (bool created : {false, true})
    for (When when : {When::Before, When::During, When::AsItLands})
      for (bool sameSize : {true, false}) cases.push_back({created, when, sameSize});
  // The client's clock stands at one second: the other's save before the
  // upload is of the second the upload is then sent in.
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  int number = 0;
  for (const Case& c : cases) {
    const std::string stem = "save" + std::to_string(number++);
    const std::string name = stem + ".txt";
    const std::string path = "/anna/" + name;
    SCOPED_TRACE(name + (c.created ? " created" : " read") + " when " + std::to_string(static_cast<int>(c.when)) +
                 (c.sameSize ? " same size" : " other size"));
    const std::string ours = "this client's save of " + stem + ", forty bytes....";
    const std::string theirs = c.sameSize ? std::string(ours.size(), 't') : std::string(ours.size() + 9, 't');
    int fd = -1;
    if (c.created) {
      browse();
      fd = ::open(mine("/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
    } else {
      server.putFile(path, "v1", FIRST_TIME);
      volume->engine().expireListings();
      browse();
      ASSERT_EQ("v1", catVolume(name));
      fd = ::open(mine("/" + name).c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    const size_t uploads = count("/upload");
    if (c.when == When::Before) server.putFile(path, theirs, second);
    if (c.when == When::During) server.injectFault("/upload", PxTest::ServerFault::delay(1500).times(1));
    bool landed = false;
    if (c.when == When::AsItLands)
      PxVolume::setStepHook([&](const std::string& step, const std::string& at) {
        if (step != "moving" || at != path || landed) return;
        landed = true;
        server.putFile(path, theirs, lastUploadTime(server));
      });
    ASSERT_EQ(static_cast<ssize_t>(ours.size()), ::write(fd, ours.data(), ours.size())) << std::strerror(errno);
    ASSERT_EQ(0, ::close(fd));
    if (c.when == When::During) {
      // The upload's bytes have reached the server: the other save lands
      // in the second they were sent.
      ASSERT_TRUE(eventually([&] { return count("/upload") > uploads; }));
      server.putFile(path, theirs, lastUploadTime(server));
    }
    EXPECT_TRUE(eventually(
        [&] { return conflictCopies(stem) == 1 && holds(versions(stem), ours) && holds(versions(stem), theirs); }));
    PxVolume::setStepHook(nullptr);
    server.clearFaults();
    // After this client's own create it uploads without a check first:
    // what the move aside takes is judged then.
    const bool oursStands = c.when == When::During || (c.created && c.when == When::Before);
    EXPECT_EQ(oursStands ? ours : theirs, server.readFile(path));
    const auto all = versions(stem);
    EXPECT_TRUE(holds(all, ours)) << "this client's save is gone";
    EXPECT_TRUE(holds(all, theirs)) << "the other save is gone";
    EXPECT_EQ(2u, all.size());
    EXPECT_TRUE(eventually([&] {
      return notifications->any(path + (oursStands ? " was saved on the server by someone else"
                                                   : " was changed on the server by someone else"));
    }));
    EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  }
}

// Three clients save one file at once, each on the version it read, in
// twenty rounds of saves of one size and of different sizes; their checks all pass
// before any of them moves its upload over the file, and all are moved before
// any reads back (saves crossing). Every version told as saved is on the server: the last at the
// name, the others beside it.
TEST_F(OwnUploadsTest, ThreeClientsSavingOneFileAtOnceLoseNoVersion) {
  OtherClient second(server.url2());
  ASSERT_TRUE(second.ok) << second.message;
  OtherClient third("http://localhost:" + std::to_string(server.port("http2")));
  ASSERT_TRUE(third.ok) << third.message;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> reached;  // step -> clients there
  std::string target;
  // Each client's first landing waits (boundedly) for the others after its
  // check and upload, before it moves the name aside; the one that moved it
  // aside waits for the others to try the same before it moves its upload
  // in (they find the name empty).
  PxVolume::setStepHook([&](const std::string& step, const std::string& at) {
    if ((step != "land" && step != "aside" && step != "moving") || at != target) return;
    std::unique_lock<std::mutex> lock(mutex);
    ++reached[step];
    changed.notify_all();
    if (step == "aside" || reached[step] > (step == "land" ? 3 : 1)) return;
    const std::string awaited = step == "land" ? "land" : "aside";
    changed.wait_for(lock, PxTest::hangBound(std::chrono::seconds(10)), [&] { return reached[awaited] >= 3; });
  });
  size_t gone = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string stem = "round" + std::to_string(round);
    const std::string name = stem + ".txt";
    const std::string volumePath = "/My Files/" + name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      reached.clear();
      target = "/anna/" + name;
    }
    server.putFile(target, "v1", FIRST_TIME);
    volume->engine().expireListings();
    browse();
    ASSERT_EQ("v1", catVolume(name));
    const bool sameSize = round % 2 == 0;
    std::vector<std::string> saves;
    for (const char* who : {"mine.", "second", "third."})
      saves.push_back(std::string(who) + (sameSize ? "" : std::string(saves.size() * 5, '+')) + " r" +
                      std::to_string(round) + " saved");
    struct fuse_file_info secondFi {}, thirdFi {};
    secondFi.flags = thirdFi.flags = O_RDWR;
    char buffer[8];
    ASSERT_EQ(0, second.volume.Open(volumePath.c_str(), &secondFi));
    ASSERT_EQ(2, second.volume.Read(volumePath.c_str(), buffer, sizeof buffer, 0, &secondFi));
    ASSERT_EQ(0, third.volume.Open(volumePath.c_str(), &thirdFi));
    ASSERT_EQ(2, third.volume.Read(volumePath.c_str(), buffer, sizeof buffer, 0, &thirdFi));
    const auto save = [&](PxVolume::Volume& volume, struct fuse_file_info& fi, const std::string& content) {
      EXPECT_EQ(static_cast<int>(content.size()), volume.Write(volumePath.c_str(), content.data(), content.size(), 0, &fi));
      volume.Release(volumePath.c_str(), &fi);
    };
    std::thread secondSave([&] { save(second.volume, secondFi, saves[1]); });
    std::thread thirdSave([&] { save(third.volume, thirdFi, saves[2]); });
    std::string out;
    EXPECT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), saves[0]}, &out)) << out;
    secondSave.join();
    thirdSave.join();
    eventually([&] { return versions(stem).size() >= 3; });
    const auto all = versions(stem);
    for (const auto& content : saves)
      if (!holds(all, content)) {
        ADD_FAILURE() << "round " << round << ": " << content << " is gone";
        ++gone;
      }
  }
  EXPECT_EQ(0u, gone);
}

// Another client's save lands while the server holds this client's first
// move (delayed four seconds) before it carries it out: this client's save
// over the file, and its removal of the file. However late the server
// carries out the move, it takes nothing it was not meant to: every version
// a program was told is saved stays on the server, at the name or beside it,
// and the user is told. (Each first move of this client's is the one that
// takes the version it read out of others' reach.)
TEST_F(OwnUploadsTest, AMoveTheServerCarriesOutLateReplacesNoVersionThatLandedMeanwhile) {
  OtherClient second(server.url2());
  ASSERT_TRUE(second.ok) << second.message;
  PxTest::TempDir outside;
  for (const bool removal : {false, true}) {
    const std::string stem = removal ? "removed" : "saved";
    const std::string name = stem + ".txt";
    const std::string path = "/anna/" + name;
    const std::string volumePath = "/My Files/" + name;
    SCOPED_TRACE(stem);
    server.putFile(path, "v1", FIRST_TIME);
    volume->engine().expireListings();
    browse();
    ASSERT_EQ("v1", catVolume(name));
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    char buffer[8];
    ASSERT_EQ(0, second.volume.Open(volumePath.c_str(), &fi));
    ASSERT_EQ(2, second.volume.Read(volumePath.c_str(), buffer, sizeof buffer, 0, &fi));
    const std::string ours(270 * 1024, 'o');
    const std::string theirs(1300, 't');
    const std::string source = outside.path() + "/" + name;
    PxTest::writeWholeFile(source, ours);
    const size_t moves = server.requests(Quovan::QUOVAN_RENAME_COMMAND).size();
    server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::delay(4000).times(1));
    int status = -1;
    std::thread first([&] {
      status = removal ? run({"/bin/rm", mine("/" + name)}) : sh("cat \"$2\" > \"$1\"", {mine("/" + name), source});
    });
    // The server holds this client's move: the other client saves.
    EXPECT_TRUE(eventually([&] { return server.requests(Quovan::QUOVAN_RENAME_COMMAND).size() > moves; }));
    EXPECT_EQ(static_cast<int>(theirs.size()), second.volume.Write(volumePath.c_str(), theirs.data(), theirs.size(), 0, &fi));
    EXPECT_EQ(0, second.volume.Release(volumePath.c_str(), &fi));
    first.join();
    EXPECT_EQ(0, status);
    server.clearFaults();
    EXPECT_TRUE(eventually([&] {
      const auto all = versions(stem);
      return holds(all, theirs) && (removal || holds(all, ours));
    })) << "a version told as saved is gone";
    const auto all = versions(stem);
    EXPECT_FALSE(holds(all, "v1"));
    EXPECT_EQ(removal ? 1u : 2u, all.size());
    EXPECT_TRUE(eventually([&] { return notifications->any(path + " was "); }));
  }
}

// A re-save of a version this client sent and proved, once that version's
// second has passed (the client's clock a minute on): nothing is downloaded
// before its upload, and at most once in all (what its landing moved aside,
// whose second was still open when the client learned it). The bytes down
// and up per re-save are printed as figures.
TEST_F(OwnUploadsTest, AReSaveOfThisClientsOwnVersionDownloadsNothingBeforeItsUpload) {
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  PxTest::TempDir outside;
  const auto landed = [&](const std::string& name, size_t size, char fill) {
    return eventually([&] {
      struct stat st {};
      if (::stat(server.localPath("/anna/" + name).c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size)
        return false;
      char first = 0;
      const int fd = ::open(server.localPath("/anna/" + name).c_str(), O_RDONLY);
      const bool same = fd >= 0 && ::read(fd, &first, 1) == 1 && first == fill;
      if (fd >= 0) ::close(fd);
      return same && volume->volume().holdsNoUnsentChange() && journal().empty();
    });
  };
  const auto save = [&](const std::string& name, size_t size, char fill) {
    const std::string source = outside.path() + "/" + name;
    PxTest::writeWholeFile(source, std::string(size, fill));
    ASSERT_EQ(0, sh("cat \"$2\" > \"$1\"", {mine("/" + name), source}));
    ASSERT_TRUE(landed(name, size, fill));
  };
  for (const size_t size : {size_t(1) << 10, size_t(2) << 20, size_t(25) << 20}) {
    const std::string name = "resave" + std::to_string(size) + ".bin";
    SCOPED_TRACE(name);
    PxVolume::setWallClock(nullptr);
    save(name, size, 'a');
    const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 60;
    PxVolume::setWallClock([later] { return later; });
    const auto before = server.requests("");
    const uint64_t since = before.empty() ? 0 : before.back().seq;
    save(name, size, 'b');
    uint64_t down = 0, up = 0, firstUpload = 0;
    size_t downloads = 0, downloadsBefore = 0;
    for (const auto& request : server.requests("")) {
      if (request.seq <= since) continue;
      if (request.path == "/upload") {
        up += request.bodyLength;
        if (firstUpload == 0) firstUpload = request.seq;
      } else if (request.path == Quovan::QUOVAN_DOWNLOADFILE_COMMAND && request.queryValue("filename") == name) {
        ++downloads;
        down += size;
        if (firstUpload == 0) ++downloadsBefore;
      }
    }
    std::cout << "[ figure ] re-save of " << size << " bytes: " << down << " bytes down (" << downloads
              << " downloads, " << downloadsBefore << " before the upload), " << up << " bytes up\n";
    EXPECT_EQ(0u, downloadsBefore);
    EXPECT_LE(downloads, 1u);
  }
}

// An answer cut short (its length announced, chunked, or ended by the
// connection's close) is a lost answer: the server is asked, finds this
// client's own upload, and the create, the save or the copy succeeds. No
// conflict copy, nobody told that someone else changed it.
TEST_F(OwnUploadsTest, AnAnswerCutShortIsALostAnswerNeverARefusal) {
  using Fault = PxTest::ServerFault;
  const std::pair<const char*, Fault> kinds[] = {
      {"cut", Fault::cut()}, {"cutchunked", Fault::cutChunked()}, {"cutclose", Fault::cutClose()}};
  PxTest::TempDir outside;
  const std::string source = outside.path() + "/source.txt";
  for (const auto& kind : kinds) {
    for (const std::string op : {"create", "save", "copy"}) {
      const std::string stem = op + "-" + kind.first;
      const std::string name = stem + ".txt";
      SCOPED_TRACE(name);
      const std::string content = "content of " + stem;
      if (op == "save") server.putFile("/anna/" + name, "v1", FIRST_TIME);
      volume->engine().expireListings();
      browse();
      if (op == "save") {
        ASSERT_EQ("v1", catVolume(name));
      }
      // The first upload's answer is cut: the create's empty file, the
      // save's bytes.
      Fault fault = kind.second;
      server.injectFault("/upload", fault.times(1));
      std::string out;
      if (op == "copy") {
        ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {source, content}, &out)) << out;
        EXPECT_EQ(0, run({"/bin/cp", source, mine("/" + name)}, &out)) << out;
      } else {
        EXPECT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), content}, &out)) << out;
      }
      EXPECT_EQ(content, serverFileBecomes("/anna/" + name, content));
      server.clearFaults();
      EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
      EXPECT_EQ(0u, conflictCopies(stem));
      EXPECT_EQ(content, catVolume(name));
    }
  }
  EXPECT_FALSE(notifications->any("changed on the server by someone else"));
}

// A third party saves other bytes of the same size in the second of the
// version this client knows (the one it just saved, or the one it just read),
// while that second lasts; then this client saves. Their save stands, this
// client's goes beside it as a conflict copy: every version told saved is
// still on the server, and the gone ones are counted over many rounds. The
// client's clock stands at one second through each round, so that second
// lasts however slowly the machine runs it.
TEST_F(OwnUploadsTest, SavesOfOneSizeInOneSecondAreNeverTakenForTheBase) {
  enum class After { LandedSave, Read };
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  size_t gone = 0, rounds = 0;
  int64_t second = static_cast<int64_t>(std::time(nullptr));
  for (After after : {After::LandedSave, After::Read}) {
    for (int round = 0; round < 3; ++round) {
      const std::string stem = std::string(after == After::LandedSave ? "saved" : "read") + std::to_string(round);
      const std::string name = stem + ".txt";
      const std::string path = "/anna/" + name;
      SCOPED_TRACE(name);
      const std::string theirs(64, 't');
      const std::string ours = std::string("ours, ") + stem + std::string(64 - 6 - stem.size(), '.');
      ASSERT_EQ(theirs.size(), ours.size());
      ++second;
      PxVolume::setWallClock([second] { return second; });
      server.putFile(path, "v1", FIRST_TIME);
      volume->engine().expireListings();
      browse();
      ASSERT_EQ("v1", catVolume(name));
      if (after == After::LandedSave) {
        // This client's save is dated by its clock: the second it lands in.
        saveLanded(name, std::string(64, 'm'));
        ASSERT_EQ(second, serverTime(path));
      } else {
        server.putFile(path, std::string(64, 'r'), second);
        volume->engine().expireListings();
        browse();
        ASSERT_EQ(std::string(64, 'r'), catVolume(name));
      }
      server.putFile(path, theirs, second);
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

// The version a download fetched counts as learned when the download was
// asked for, not when it ended: a download that ends seconds after the
// second its version is dated in leaves that second open, so another's save
// of the same size dated in it is compared by its bytes (where this client's
// save lands, once the second has passed) and kept beside the name.
TEST_F(OwnUploadsTest, ADownloadedVersionIsLearnedWhenItsDownloadWasAsked) {
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr)) + 30;
  PxVolume::setWallClock([second] { return second; });
  server.putFile("/anna/slow.txt", "v1", second);
  browse();
  // The clock moves on once the download has reached the server.
  const size_t reads = fetches();
  PxVolume::setWallClock([this, reads, second] { return fetches() > reads ? second + 20 : second; });
  ASSERT_EQ("v1", catVolume("slow.txt"));
  PxVolume::setWallClock([second] { return second + 20; });
  server.putFile("/anna/slow.txt", "t1", second);
  ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/slow.txt"), "mine"}));
  EXPECT_TRUE(eventually([&] { return journal().empty() && holds(versions("slow"), "mine"); })) << journal();
  EXPECT_EQ("mine", server.readFile("/anna/slow.txt"));
  EXPECT_TRUE(holds(versions("slow"), "t1"));
  EXPECT_EQ(1u, conflictCopies("slow"));
}

// A server time past what a file can carry (here the largest number a
// listing can give) is taken as the latest a file can carry: nothing
// computed from it overflows, and its second is still open, so another's
// save of the same size under that time is compared by its bytes and kept,
// this client's save going beside it.
TEST_F(OwnUploadsTest, AServerTimeNearTheLargestNumberStillComparesTheBytes) {
  const std::string entry =
      "<entries><entry><name>far.txt</name><path>/anna/far/far.txt</path><type>file</type><fullsize>2</fullsize>"
      "<modifiedepoch>9223372036854775807</modifiedepoch></entry></entries>";
  server.putFile("/anna/far/far.txt", "v1");
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND,
                     PxTest::ServerFault::reply(200, entry, "text/xml").onlyWhere("path", "/anna/far"));
  server.injectFault(Quovan::QUOVAN_FILEINFO_COMMAND,
                     PxTest::ServerFault::reply(200, entry, "text/xml").onlyWhere("file", "/anna/far/far.txt"));
  browse();
  ASSERT_EQ("v1", catVolume("far/far.txt"));
  server.putFile("/anna/far/far.txt", "t1");
  ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/far/far.txt"), "mine"}));
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  EXPECT_EQ("t1", server.readFile("/anna/far/far.txt"));
  std::vector<std::string> beside;
  for (Poco::DirectoryIterator it(server.localPath("/anna/far")), end; it != end; ++it)
    if (it.name() != "far.txt") beside.push_back(server.readFile("/anna/far/" + it.name()));
  EXPECT_EQ(std::vector<std::string>{"mine"}, beside);
}

// A third party writes the same bytes again (a new time) after this client
// read the file: the version is the same, so this client's save replaces it
// with no conflict copy, and nobody is told someone else changed it.
TEST_F(OwnUploadsTest, ATouchByAThirdPartyIsNoConflict) {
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
TEST_F(OwnUploadsTest, ASaveLandsWithLessRoomInTheCacheThanTheFile) {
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
           serverSize("/anna/doc.bin") == static_cast<int64_t>(size);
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
TEST_F(OwnUploadsTest, AFilesTimeIsTheProgramsBeforeAndAfterItsUploadAndARestart) {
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
    return volume->volume().holdsNoUnsentChange() && journal().empty() && server.holds("/anna/slow.txt", "slow");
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
TEST_F(OwnUploadsTest, AJournalLineThatLostItsBaseStillSendsNoConflictCopy) {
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

// An upload is taken for landed only once the server shows it: an
// acceptance from a portal's page (whatever it says) or an "OK" for a file
// the server does not hold is no landing. The program is told the create
// failed, or what it was told written reaches the server once the fault is
// gone; a copy is never dropped for a listing that lacks a file that never
// landed.
TEST_F(OwnUploadsTest, AnAcceptanceTheServerDoesNotShowIsNoLanding) {
  struct Case {
    const char* name;
    const char* body;
    const char* type;
  } cases[] = {
      {"portal.bin", "<html><body><p>Sign in to the network.</p><button>OK</button></body></html>", "text/html"},
      {"lost.bin", "OK", "text/plain"},
  };
  const std::string content(20 * 1024, 'n');
  PxTest::TempDir dir;
  const std::string source = dir.path() + "/20k.bin";
  PxTest::writeWholeFile(source, content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.injectFault("/upload", PxTest::ServerFault::reply(200, c.body, c.type));
    const int copied = sh("cp \"$1\" \"$2\"", {source, mine(std::string("/") + c.name)});
    // Whatever the client took for sent has run its course before the
    // fault is gone.
    EXPECT_TRUE(eventually([&] { return journal().empty() && volume->volume().holdsNoUnsentChange(); }))
        << journal();
    server.clearFaults();
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    volume->engine().expireListings();
    browse();
    const std::string path = std::string("/anna/") + c.name;
    if (copied == 0) {
      EXPECT_TRUE(eventually([&] {
        volume->engine().tick();
        volume->engine().waitForUnsentRetry();
        return server.holds(path, content);
      })) << "cp was told the file was written; the server " << (server.exists(path) ? "holds other bytes" : "has none");
      EXPECT_TRUE(catVolume(c.name) == content) << "the volume lost it";
    } else {
      struct stat st;
      EXPECT_NE(0, ::stat(mine(std::string("/") + c.name).c_str(), &st));
      EXPECT_FALSE(server.exists(path));
    }
    // The create was refused to the program: nothing was told written.
    EXPECT_NE(0, copied);
  }
}

// A save finds another's version at the name as it lands, and the removal of
// its temporary is refused: the temporary stays on the server with that
// save's bytes (or someone else puts a file there), of the size the next
// save sends and in its second (the client's clock stands at one second).
// The program reads the other's version and saves again (over it, through a
// temporary of its own renamed over it, or into the file made anew after
// removing it), and the upload of that save is answered by a page that only
// looks like an acceptance. What the temporary left holds never replaces
// anything: the new save lands at the name once it is sent (a rename that
// could not be sent fails, and lands when tried again).
TEST_F(OwnUploadsTest, ATemporaryLandsOnlyWithTheBytesThisAttemptSent) {
  enum class Save { Over, ByRename, Anew };
  struct Case {
    bool planted;  // someone else's file at the temporary's name (else what the save left there)
    Save save;
  } cases[] = {{false, Save::Over}, {true, Save::Over}, {false, Save::ByRename}, {false, Save::Anew}};
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  const std::string refusal =
      "<commands><command><result>0</result><message>File is locked by another user: bob</message></command>"
      "</commands>";
  int number = 0;
  for (const Case& c : cases) {
    const std::string stem = "left" + std::to_string(number++);
    const std::string name = stem + ".txt", path = "/anna/" + name;
    SCOPED_TRACE(name + (c.planted ? " planted" : " left") + " save " + std::to_string(static_cast<int>(c.save)));
    server.putFile(path, "v1", FIRST_TIME);
    volume->engine().expireListings();
    browse();
    ASSERT_EQ("v1", catVolume(name));
    // Every removal is refused while the third save lands beside.
    server.injectFault(Quovan::QUOVAN_DELETE_COMMAND, PxTest::ServerFault::reply(200, refusal, "text/xml"));
    const std::string theirs = "their version of " + stem;
    bool put = false;
    // Theirs lands between the move of v1 aside and the move in, which the
    // server then refuses.
    PxVolume::setStepHook([&](const std::string& step, const std::string& at) {
      if (step != "moving" || at != path || put) return;
      put = true;
      server.putFile(path, theirs);
    });
    const std::string third = "v3 of " + stem;
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), third}));
    ASSERT_TRUE(eventually([&] { return journal().empty() && conflictCopies(stem) == 1; })) << journal();
    PxVolume::setStepHook(nullptr);
    server.clearFaults();
    // The temporary it left, whose removal stays refused.
    std::vector<std::string> left;
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (it.name().rfind("." + name + ".", 0) == 0 && it.name().size() > 7 &&
          it.name().compare(it.name().size() - 7, 7, ".upload") == 0)
        left.push_back(it.name());
    ASSERT_EQ(1u, left.size());
    const std::string flight = "/anna/" + left[0];
    server.injectFault(Quovan::QUOVAN_DELETE_COMMAND,
                       PxTest::ServerFault::reply(200, refusal, "text/xml").onlyWhere("name", left[0]));
    ASSERT_EQ(third, server.readFile(flight));
    ASSERT_EQ(second, serverTime(flight));
    const std::string fourth = "v4 of " + stem;
    ASSERT_EQ(third.size(), fourth.size());
    if (c.planted) server.putFile(flight, std::string(fourth.size(), 'p'), second);
    ASSERT_EQ(theirs, catVolume(name));
    const std::string own = mine("/." + stem + ".new");
    if (c.save == Save::ByRename) {
      ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {own, fourth}));
    }
    if (c.save == Save::Anew) {
      ASSERT_EQ(0, ::unlink(mine("/" + name).c_str())) << std::strerror(errno);
    }
    // Past the empty file a create sends first.
    server.injectFault("/upload", PxTest::ServerFault::reply(200, "OK", "text/plain")
                                      .after(c.save == Save::Anew ? 1 : 0)
                                      .times(1));
    if (c.save == Save::ByRename) {
      int renamed = ::rename(own.c_str(), mine("/" + name).c_str());
      if (renamed != 0) {
        EXPECT_EQ(EIO, errno) << std::strerror(errno);
        renamed = ::rename(own.c_str(), mine("/" + name).c_str());
      }
      ASSERT_EQ(0, renamed) << std::strerror(errno);
    } else {
      ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), fourth}));
    }
    EXPECT_TRUE(eventually([&] {
      volume->engine().tick();
      volume->engine().waitForUnsentRetry();
      return journal().empty() && volume->volume().holdsNoUnsentChange();
    })) << journal();
    server.clearFaults();
    EXPECT_EQ(fourth, server.readFile(path));
    EXPECT_EQ(1u, conflictCopies(stem));
    EXPECT_TRUE(holds(versions(stem), third)) << "the save that went beside is gone";
  }
}

// A file larger than the download limit is not read back: its size and time
// stand for its bytes at its landing and at the check of the next save, so
// a second save of the same size in the second still open lands once.
TEST_F(OwnUploadsTest, ASecondSaveOfAFileOverTheDownloadLimitLandsOnce) {
  volume->engine().setMaxDownloadSize(1);
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  PxVolume::setWallClock([second] { return second; });
  const size_t size = 1200 * 1024;
  const auto save = [&](char fill) {
    const std::string bytes(size, fill);
    const int fd = ::open(mine("/large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(size), ::write(fd, bytes.data(), size)) << std::strerror(errno);
    ASSERT_EQ(0, ::close(fd)) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] {
      volume->engine().tick();
      volume->engine().waitForUnsentRetry();
      return volume->volume().holdsNoUnsentChange() && journal().empty() &&
             server.readFile("/anna/large.bin") == bytes;
    })) << journal();
  };
  save('a');
  const size_t uploads = count("/upload");
  save('b');
  const size_t chunks = (size + UPLOAD_CHUNK_SIZE - 1) / UPLOAD_CHUNK_SIZE;
  volume->engine().tick();
  volume->engine().waitForUnsentRetry();
  EXPECT_EQ(uploads + chunks, count("/upload"));
  EXPECT_FALSE(hasActivity("Upload of /anna/large.bin failed"));
}

// The clocks of two computers differ: this client's landing, later by its
// clock than the second its save is dated in, still counts that second open
// for a while, so another's save of the same size dated in that second
// (by a clock a little behind) is compared by its bytes and kept beside the
// name. The same holds when the clock moves on during the question that
// proves the landing: the version counts as learned when that question was
// asked, not when its answer came.
TEST_F(OwnUploadsTest, AnotherClockBehindDatesASaveInASecondStillOpen) {
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  struct Case {
    int later;        // seconds this clock moves on as the upload lands
    bool atReadBack;  // once the landing's file information was asked (else as the landing begins)
  };
  int64_t second = static_cast<int64_t>(std::time(nullptr));
  for (const Case& c : {Case{2, false}, Case{4, false}, Case{20, true}}) {
    const std::string stem = "skew" + std::to_string(c.later);
    const std::string name = stem + ".txt", path = "/anna/" + name;
    SCOPED_TRACE(name);
    second += 30;
    PxVolume::setWallClock([second] { return second; });
    server.putFile(path, "v1", FIRST_TIME);
    volume->engine().expireListings();
    browse();
    ASSERT_EQ("v1", catVolume(name));
    const int64_t then = second + c.later;
    PxVolume::setStepHook([&, then](const std::string& step, const std::string& at) {
      if (step != "land" || at != path) return;
      if (!c.atReadBack) {
        PxVolume::setWallClock([then] { return then; });
        return;
      }
      const size_t reads = count(Quovan::QUOVAN_FILEINFO_COMMAND);
      PxVolume::setWallClock([this, reads, second, then] {
        return count(Quovan::QUOVAN_FILEINFO_COMMAND) > reads ? then : second;
      });
    });
    saveLanded(name, std::string(64, 'm'));
    PxVolume::setStepHook(nullptr);
    PxVolume::setWallClock([then] { return then; });
    ASSERT_EQ(second, serverTime(path));
    const std::string theirs(64, 't');
    const std::string ours = std::string("ours, ") + stem + std::string(64 - 6 - stem.size(), '.');
    server.putFile(path, theirs, second);
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), ours}));
    EXPECT_TRUE(eventually([&] { return journal().empty() && holds(versions(stem), ours); })) << journal();
    EXPECT_TRUE(holds(versions(stem), theirs)) << "their save is gone";
    EXPECT_EQ(1u, conflictCopies(stem));
  }
}

// An upload whose landing could not be proven (its read-back failed) is
// this client's last attempt at the name; the file is renamed, and written
// again at once with the same size. The server's file at the new name is
// still known as this client's own by the bytes the attempt sent (the
// copy no longer holds them), so the new save replaces it and nothing goes
// beside it as someone else's; also when the rename's answer was lost and
// the server shows it done.
TEST_F(OwnUploadsTest, ARenamedFileKeepsItsLastAttemptsProof) {
  server.putFile("/anna/f1.txt", "v1", FIRST_TIME);
  server.putFile("/anna/g1.txt", "v1", FIRST_TIME);
  browse();
  for (const bool renameAnswerLost : {false, true}) {
    SCOPED_TRACE(renameAnswerLost ? "the rename's answer lost" : "the rename answered");
    const std::string from = renameAnswerLost ? "g1" : "f1", to = renameAnswerLost ? "g7" : "f7";
    ASSERT_EQ("v1", catVolume(from + ".txt"));
    const std::string first(3000, 'a'), second(3000, 'b');
    // The upload lands, but the move's answer is lost and the file's
    // information cannot be had: not proven either way.
    unprovenLanding("/anna/" + from + ".txt");
    int fd = ::open(mine("/" + from + ".txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(first.size()), ::write(fd, first.data(), first.size()));
    ASSERT_EQ(0, ::close(fd));
    ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/" + from + ".txt failed"); }));
    server.clearFaults();
    ASSERT_EQ(first, server.readFile("/anna/" + from + ".txt"));
    // The server does the rename and its answer never comes (the folder
    // listed again, so that the version listed is the one it moves).
    if (renameAnswerLost) {
      volume->engine().expireListings();
      ls(mine(""));
      server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::cut().times(1));
    }
    ASSERT_EQ(0, ::rename(mine("/" + from + ".txt").c_str(), mine("/" + to + ".txt").c_str()))
        << std::strerror(errno);
    server.clearFaults();
    fd = ::open(mine("/" + to + ".txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(second.size()), ::write(fd, second.data(), second.size()));
    ASSERT_EQ(0, ::close(fd));
    EXPECT_TRUE(eventually([&] {
      volume->engine().tick();
      volume->engine().waitForUnsentRetry();
      return journal().empty() && volume->volume().holdsNoUnsentChange();
    })) << journal();
    EXPECT_TRUE(server.readFile("/anna/" + to + ".txt") == second) << "the name keeps the older content";
    EXPECT_FALSE(server.exists("/anna/" + from + ".txt"));
    EXPECT_EQ(0u, conflictCopies(to));
  }
}

// The same proof stays with a file when another file whose name is the
// start of its own ("doc" of "doc.txt") is renamed: only what lies at or
// below the renamed name moves with it.
TEST_F(OwnUploadsTest, ARenameMovesOnlyTheAttemptsAtOrBelowItsName) {
  server.putFile("/anna/doc.txt", "v1", FIRST_TIME);
  server.putFile("/anna/doc", "another file", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("doc.txt"));
  const std::string first(3000, 'a'), second(3000, 'b');
  unprovenLanding("/anna/doc.txt");
  ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/doc.txt"), first}));
  ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/doc.txt failed"); }));
  server.clearFaults();
  ASSERT_EQ(first, server.readFile("/anna/doc.txt"));
  ASSERT_EQ(0, ::rename(mine("/doc").c_str(), mine("/doc7").c_str())) << std::strerror(errno);
  ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/doc.txt"), second}));
  EXPECT_TRUE(eventually([&] {
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    return journal().empty() && volume->volume().holdsNoUnsentChange();
  })) << journal();
  EXPECT_TRUE(server.readFile("/anna/doc.txt") == second) << "the name keeps the older content";
  EXPECT_EQ(0u, conflictCopies("doc"));
}

}  // namespace
