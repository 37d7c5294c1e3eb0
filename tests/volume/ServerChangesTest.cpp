// Files that change on the server while the volume holds a copy of them, on a
// real mount: a changed file is read and appended to whole (also while the
// kernel still holds the old size), an edit of the same size is seen, a change
// made here never replaces someone else's newer version (it goes beside it as
// a conflict copy, and the user is told), also when it waited unsent through a
// restart, no save pattern or removal deletes such a version, and a
// truncating open that the lock check refuses changes nothing.
#include "MountedVolume.h"
#include "ToldUser.h"

#include "client/engine/UiEvents.h"
#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "support/LogCapture.h"

#include <Poco/DirectoryIterator.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

namespace {

constexpr int64_t FIRST_TIME = 1600000000;  // a server file's time before a change
constexpr int64_t LATER_TIME = 1600000100;  // after another client's change

class ServerChangesTest : public UnsentChangesFixture {
 protected:
  void SetUp() override {
    UnsentChangesFixture::SetUp();
    previousSink = setUiEventSink(notifications);
  }
  void TearDown() override {
    setUiEventSink(previousSink);
    UnsentChangesFixture::TearDown();
  }

  // The conflict copies of "<stem><extension>" in a server folder of anna's.
  std::vector<std::string> conflictCopies(const std::string& stem, const std::string& extension) {
    const std::regex pattern(std::regex_replace(stem, std::regex(R"([.()\[\]+*?])"), R"(\$&)") +
                             R"( \(conflict \d{4}-\d{2}-\d{2} \d{4}( \d+)?\))" +
                             std::regex_replace(extension, std::regex(R"(\.)"), R"(\.)"));
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (std::regex_match(it.name(), pattern)) names.push_back(it.name());
    return names;
  }
  // Waits for exactly one conflict copy; its name ("" when there is none).
  std::string conflictCopy(const std::string& stem, const std::string& extension) {
    eventually([&] { return conflictCopies(stem, extension).size() == 1; });
    const auto names = conflictCopies(stem, extension);
    EXPECT_EQ(1u, names.size());
    return names.size() == 1 ? names[0] : std::string();
  }
  // The user was told, in the activity log and by a notification, naming
  // the file and its conflict copy.
  void expectToldAbout(const std::string& name, const std::string& conflict) {
    const std::string both = "/anna/" + name + " was changed on the server by someone else";
    EXPECT_TRUE(eventually([&] { return hasActivity(both) && hasActivity("beside it as /anna/" + conflict); }));
    EXPECT_TRUE(eventually([&] { return notifications->any(both) && notifications->any("/anna/" + conflict); }));
  }

  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
  std::shared_ptr<UiEventSink> previousSink;
};

// The file grows on the server while the volume holds the old version and
// the kernel its old size. Read: the whole new content. Appended: the server
// ends with its own bytes and then the append, never the append over them.
TEST_F(ServerChangesTest, AFileGrownOnTheServerIsReadAndAppendedWhole) {
  struct Case {
    const char* name;
    bool readFirst;  // cat before the append (else the append's open fetches it)
    int delayMs;     // after the change is noticed, within the kernel's attribute time
  };
  const Case cases[] = {{"read-then-append.txt", true, 0},
                        {"append-at-once.txt", false, 0},
                        {"append-later.txt", false, 3000}};
  const std::string before = "LOCAL LINE\n";
  const std::string after = "LOCAL LINE\nSERVER NEW LINE, a good deal longer than the first one\n";
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.name, before, FIRST_TIME);
  browse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(before, catVolume(c.name));
    ASSERT_EQ(static_cast<int64_t>(before.size()), volumeSize(c.name));  // the kernel holds the old size
  }
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.name, after, LATER_TIME);
  // The heartbeat ages what the volume knows of the server's files.
  volume->engine().tick();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    if (c.readFirst) {
      EXPECT_EQ(after, catVolume(c.name));
      EXPECT_EQ(static_cast<int64_t>(after.size()), volumeSize(c.name));
    }
    std::string out;
    ASSERT_EQ(0, sh("printf 'APPENDED\\n' >> \"$1\"", {mine(std::string("/") + c.name)}, &out)) << out;
    EXPECT_EQ(after + "APPENDED\n", serverFileBecomes(std::string("/anna/") + c.name, after + "APPENDED\n"));
    EXPECT_EQ(after + "APPENDED\n", catVolume(c.name));
    EXPECT_EQ(static_cast<int64_t>(after.size() + 9), volumeSize(c.name));
    EXPECT_TRUE(conflictCopies(std::string(c.name).substr(0, std::string(c.name).size() - 4), ".txt").empty());
  }
}

// Two clients edit one file. An edit that keeps the size is seen by the next
// open once the volume asks the server again; a change made here on a version
// the server no longer has goes beside the server's file, whatever the sizes.
TEST_F(ServerChangesTest, TwoClientsEditingOneFileKeepBothVersions) {
  struct Case {
    const char* stem;
    std::string theirs;  // the other client's version (the first is "AAAA")
  };
  const Case cases[] = {{"same-size", "BBBB"}, {"longer", "BBBB, and then some more"}};
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.stem + ".txt", "AAAA", FIRST_TIME);
  browse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt";
    ASSERT_EQ("AAAA", catVolume(name));

    // Seen at the next open once the volume asks again (the heartbeat).
    server.putFile("/anna/" + name, c.theirs, LATER_TIME);
    volume->engine().tick();
    EXPECT_EQ(c.theirs, catVolume(name));

    // Changed again before the volume asks: the append goes into the copy it
    // holds, and its upload finds the server's file moved on. (Longer than
    // the copy, so that a read ended at the copy's size would show.)
    const std::string next = c.theirs + ", edited again elsewhere";
    server.putFile("/anna/" + name, next, LATER_TIME + 60);
    std::string out;
    ASSERT_EQ(0, sh("printf '+A' >> \"$1\"", {mine("/" + name)}, &out)) << out;
    const std::string conflict = conflictCopy(c.stem, ".txt");
    ASSERT_FALSE(conflict.empty());
    EXPECT_EQ(c.theirs + "+A", serverFileBecomes("/anna/" + conflict, c.theirs + "+A"));
    EXPECT_EQ(next, server.readFile("/anna/" + name));
    expectToldAbout(name, conflict);
    // The name shows the server's version; the conflict copy is a file of
    // its own on the volume too.
    EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
    EXPECT_EQ(next, catVolume(name));
    EXPECT_EQ(c.theirs + "+A", catVolume(conflict));
  }
}

// A change that could not be sent waits while a colleague edits the file on
// the server; once uploads are accepted, the heartbeat's retry keeps the
// colleague's version and puts the change beside it.
TEST_F(ServerChangesTest, AnUnsentChangeNeverReplacesALaterServerEdit) {
  server.putFile("/anna/report.txt", "v1", FIRST_TIME);
  browse();
  saveRefused("report.txt", "my unsent change");
  server.putFile("/anna/report.txt", "the colleague's edit", LATER_TIME);
  server.clearFaults();
  volume->engine().tick();

  const std::string conflict = conflictCopy("report", ".txt");
  ASSERT_FALSE(conflict.empty());
  EXPECT_EQ("my unsent change", serverFileBecomes("/anna/" + conflict, "my unsent change"));
  EXPECT_EQ("the colleague's edit", server.readFile("/anna/report.txt"));
  expectToldAbout("report.txt", conflict);
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  EXPECT_EQ("the colleague's edit", catVolume("report.txt"));
}

// Every conflict name of the minute is taken (twenty copies beside one file
// within a minute): the change is kept, its copy and its journal entry, the
// user is told so in words, and it goes beside the file at a later try once
// a name is free.
TEST_F(ServerChangesTest, AChangeWithEveryConflictNameOfTheMinuteTakenIsKept) {
  server.putFile("/anna/busy.txt", "AAAA", FIRST_TIME);
  browse();
  ASSERT_EQ("AAAA", catVolume("busy.txt"));
  // The program opens the file before the other save: its change is made on
  // "AAAA", however long what follows takes (a later open may find theirs).
  const int fd = ::open(mine("/busy.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  server.putFile("/anna/busy.txt", "theirs, later", LATER_TIME);
  // The client's clock stands still in one minute, every conflict name of
  // which is someone else's.
  struct ClockBack {
    ~ClockBack() { PxVolume::setWallClock(nullptr); }
  } clockBack;
  const std::time_t now = std::time(nullptr);
  PxVolume::setWallClock([now] { return static_cast<int64_t>(now); });
  std::vector<std::string> taken;
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32] = {0};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
  for (int number = 1; number <= 20; ++number) {
    taken.push_back(std::string("busy (conflict ") + stamp + (number > 1 ? " " + std::to_string(number) : std::string()) +
                    ").txt");
    server.putFile("/anna/" + taken.back(), "someone's");
  }
  ASSERT_EQ(5, ::write(fd, "+mine", 5)) << std::strerror(errno);
  ASSERT_EQ(0, ::close(fd)) << std::strerror(errno);
  const std::string told = "Upload of /anna/busy.txt failed: all names for a copy beside it are taken this minute; "
                           "your version is kept on this computer for the next try";
  EXPECT_TRUE(eventually([&] { return hasActivity(told); }));
  EXPECT_NE(std::string::npos, journal().find("/anna/busy.txt")) << journal();
  EXPECT_EQ("AAAA+mine", PxTest::readWholeFile(volume->cachePath("/My Files/busy.txt")));
  EXPECT_EQ("theirs, later", server.readFile("/anna/busy.txt"));

  for (const std::string& name : taken) ::unlink(server.localPath("/anna/" + name).c_str());
  volume->engine().tick();
  const std::string conflict = conflictCopy("busy", ".txt");
  ASSERT_FALSE(conflict.empty());
  EXPECT_EQ("AAAA+mine", serverFileBecomes("/anna/" + conflict, "AAAA+mine"));
  EXPECT_EQ("theirs, later", server.readFile("/anna/busy.txt"));
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
}

// The version a change was made on is kept with it in the journal, so that
// its upload after a restart can tell: a server file changed meanwhile is
// kept (the change goes beside it), an unchanged one is replaced. A change
// recorded without that version (an older journal line) replaces only a
// server file that already holds what the copy holds.
TEST_F(ServerChangesTest, AfterARestartTheChangeStillKnowsItsBaseVersion) {
  struct Case {
    const char* stem;
    bool editedOnServer;
    bool olderJournalLine;
    bool expectConflict;
  };
  const Case cases[] = {{"edited", true, false, true},
                        {"unchanged", false, false, false},
                        {"older-line", false, true, true}};
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.stem + ".txt", "v1", FIRST_TIME);
  browse();
  for (const auto& c : cases) saveRefused(std::string(c.stem) + ".txt", std::string("mine: ") + c.stem);
  volume->unmount();  // the process ends without sending

  for (const auto& c : cases)
    if (c.editedOnServer) server.putFile(std::string("/anna/") + c.stem + ".txt", "theirs", LATER_TIME);
  // An older client wrote five fields: the base goes from that line.
  std::string lines = journal(), rewritten;
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    // Six fields, and a seventh for the refused upload's attempt.
    ASSERT_LE(5, std::count(line.begin(), line.end(), '\t')) << line;
    if (line.find("older-line") != std::string::npos) {
      size_t fifth = 0;
      for (int i = 0; i < 5; ++i) fifth = line.find('\t', i == 0 ? 0 : fifth + 1);
      line = line.substr(0, fifth);
    }
    rewritten += line + "\n";
    start = end + 1;
  }
  PxTest::writeWholeFile(journalFile(), rewritten);
  // Nor did an older client keep a record of the versions its copies stand
  // for (with it, a line that lost its base still knows it).
  ::unlink((Platform::appSupportFolder("Pexoria", "Wendrix") + "data/known-versions").c_str());
  server.clearFaults();

  // The next process signs in to the same server and profile and sends.
  Pexoria restarted;
  PxVolume::Volume::attach(restarted);
  std::string message;
  ASSERT_TRUE(restarted.setupServerConnections(message)) << message;
  EXPECT_EQ(0u, restarted.sendUnsentChanges(false, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt";
    const std::string mineText = std::string("mine: ") + c.stem;
    if (c.expectConflict) {
      const std::string conflict = conflictCopy(c.stem, ".txt");
      ASSERT_FALSE(conflict.empty());
      EXPECT_EQ(mineText, server.readFile("/anna/" + conflict));
      EXPECT_EQ(c.editedOnServer ? "theirs" : "v1", server.readFile("/anna/" + name));
    } else {
      EXPECT_EQ(mineText, server.readFile("/anna/" + name));
      EXPECT_TRUE(conflictCopies(c.stem, ".txt").empty());
    }
  }
  EXPECT_TRUE(journal().empty()) << journal();
}

// An editor saves by writing a local-only temporary and renaming it over the
// document, some after moving the document aside. That save replaces the
// server's file only while the server holds the version the document was
// opened as (or, for a file never opened here, the version the listing
// showed); a colleague's later version stays, the save goes beside it, the
// user is told, and the rename still succeeds for the editor.
TEST_F(ServerChangesTest, AnEditorSaveNeverReplacesALaterServerEdit) {
  struct Case {
    const char* stem;
    bool opened;       // the editor read the document first
    bool movesAside;   // the document goes to a local-only name before the save
    bool colleague;    // another client saves the document after it was read
    bool expectConflict;
  };
  const Case cases[] = {{"edited", true, false, true, true},
                        {"aside-edited", true, true, true, true},
                        {"unopened-edited", false, false, true, true},
                        {"unchanged", true, false, false, false},
                        {"aside-unchanged", true, true, false, false},
                        {"unopened", false, false, false, false}};
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.stem + ".txt", "v1", FIRST_TIME);
  browse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt";
    const std::string saved = std::string("saved by the editor: ") + c.stem;
    const std::string temporary = "/~WRD0000.tmp", aside = "/~WRL0001.tmp";
    if (c.opened) { ASSERT_EQ("v1", catVolume(name)); }
    // The colleague's edit lands before the document is moved aside, so that
    // the listing taken then already shows it.
    if (c.colleague) server.putFile("/anna/" + name, "the colleague's edit", LATER_TIME);
    if (c.movesAside) { ASSERT_EQ(0, run({"/bin/mv", mine("/" + name), mine(aside)})); }
    std::string out;
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine(temporary), saved}, &out)) << out;
    const size_t infoCalls = count(Quovan::QUOVAN_FILEINFO_COMMAND);
    ASSERT_EQ(0, run({"/bin/mv", mine(temporary), mine("/" + name)}, &out)) << out;
    if (c.movesAside) { ASSERT_EQ(0, run({"/bin/rm", mine(aside)})); }
    for (const auto& listed : ls(mine(""))) EXPECT_EQ(std::string::npos, listed.find("~WR")) << listed;

    if (c.expectConflict) {
      const std::string conflict = conflictCopy(c.stem, ".txt");
      ASSERT_FALSE(conflict.empty());
      EXPECT_EQ(saved, server.readFile("/anna/" + conflict));
      EXPECT_EQ("the colleague's edit", server.readFile("/anna/" + name));
      expectToldAbout(name, conflict);
      // The name shows the server's version, the conflict copy the save.
      EXPECT_EQ("the colleague's edit", catVolume(name));
      EXPECT_EQ(saved, catVolume(conflict));
    } else {
      EXPECT_EQ(saved, server.readFile("/anna/" + name));
      EXPECT_TRUE(conflictCopies(c.stem, ".txt").empty());
      EXPECT_EQ(saved, catVolume(name));
      // The check costs one file-information call, and two more once the
      // bytes are on the server (the temporary's, the file's), before they
      // are moved over the file.
      EXPECT_LE(count(Quovan::QUOVAN_FILEINFO_COMMAND), infoCalls + 3);
    }
  }
  EXPECT_TRUE(journal().empty()) << journal();
}

// A name as long as the server allows (250 bytes here, in two-byte
// characters) opens (the download's temporary does not grow the name), and a
// conflict on it is resolved: the conflict copy's stem is cut, at a
// character's start, so that the whole name still fits.
TEST_F(ServerChangesTest, ALongNameOpensAndItsConflictCopyFits) {
  std::string stem = "x";
  for (int i = 0; i < 122; ++i) stem += "\xC3\xA9";  // é
  stem += "y";
  const std::string name = stem + ".txt";
  ASSERT_EQ(250u, name.size());
  server.putFile("/anna/" + name, "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume(name));

  server.putFile("/anna/" + name, "theirs", LATER_TIME);
  std::string out;
  ASSERT_EQ(0, sh("printf '+mine' >> \"$1\"", {mine("/" + name)}, &out)) << out;
  // 255 bytes in all: the stem keeps 223 of its bytes (the 224th would split
  // a character), then the conflict mark and the extension.
  const std::regex pattern("x(\xC3\xA9){111}" R"( \(conflict \d{4}-\d{2}-\d{2} \d{4}\)\.txt)");
  std::string conflict;
  ASSERT_TRUE(eventually([&] {
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (std::regex_match(it.name(), pattern)) conflict = it.name();
    return !conflict.empty() && journal().empty();
  })) << journal();
  EXPECT_EQ(254u, conflict.size());
  EXPECT_EQ("v1+mine", server.readFile("/anna/" + conflict));
  EXPECT_EQ("theirs", server.readFile("/anna/" + name));
  expectToldAbout(name, conflict);
  EXPECT_EQ("theirs", catVolume(name));
  EXPECT_EQ("v1+mine", catVolume(conflict));
}

// A change that waited unsent while someone else removed its file, or its
// folder, on the server is not retried for ever and does not bring the name
// back silently: the user is told, then the folder is made again and the
// change goes to its path. Meanwhile the removed folder still lists.
TEST_F(ServerChangesTest, AChangeWhoseFileOrFolderWasRemovedOnTheServerComesBackAfterTheUserIsTold) {
  struct Case {
    const char* name;     // below "/My Files"
    const char* removed;  // what the other user removed, below "/anna"
    const char* told;
  };
  const Case cases[] = {
      {"gone.txt", "/gone.txt",
       "/anna/gone.txt was removed or renamed on the server by someone else; your unsent version goes"},
      {"project/plan.txt", "/project", "The folder /anna/project was removed or renamed on the server by someone else"},
  };
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.name, "v1", FIRST_TIME);
  browse();
  ls(mine("/project"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saveRefused(c.name, std::string("mine: ") + c.name);
    Poco::File(server.localPath(std::string("/anna") + c.removed)).remove(true);
    // Still listed while the change waits, the folder's own listing too.
    volume->engine().expireListings();
    const auto top = ls(mine(""));
    const std::string first = std::string(c.name).substr(0, std::string(c.name).find('/'));
    EXPECT_EQ(1, std::count(top.begin(), top.end(), first)) << ::testing::PrintToString(top);
    if (std::string(c.removed) == "/project") {
      const auto inside = ls(mine("/project"));
      EXPECT_EQ(std::vector<std::string>{"plan.txt"}, inside);
    }

    server.clearFaults();
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    EXPECT_EQ(std::string("mine: ") + c.name, server.readFile(std::string("/anna/") + c.name));
    EXPECT_TRUE(hasActivity(c.told)) << c.told;
    EXPECT_TRUE(notifications->any(c.told)) << c.told;
    EXPECT_TRUE(journal().empty()) << journal();
  }
  volume->engine().expireListings();
  EXPECT_EQ(std::vector<std::string>{"plan.txt"}, ls(mine("/project")));
}

// With locking on edit, a truncating open that the lock check refuses (the
// session ended, or another user holds the lock) is refused whole: the copy,
// its size and the journal stay as they were, and nothing is sent later.
TEST_F(ServerChangesTest, ARefusedTruncatingOpenChangesNothing) {
  struct Case {
    const char* name;
    bool sessionExpired;  // else: locked by another user
    const char* error;    // what the program is told
  };
  // Once the server ended the session every failure is an I/O error; a lock
  // another user holds is a refused permission.
  const Case cases[] = {{"expired.txt", true, "Input/output error"}, {"locked.txt", false, "Permission denied"}};
  const std::string original = "original content";
  server.addProfile("bob", "pw2");
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.name, original, FIRST_TIME);
  browse();
  for (const auto& c : cases) ASSERT_EQ(original, catVolume(c.name));
  volume->engine().setLockOnEdit(true);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/anna/") + c.name;
    if (c.sessionExpired)
      server.expireSessions("anna");
    else
      server.lockAs("bob", path);
    const size_t uploads = count("/upload");
    std::string out;
    EXPECT_NE(0, sh("printf new > \"$1\"", {mine(std::string("/") + c.name)}, &out));
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    EXPECT_EQ(original, PxTest::readWholeFile(volume->cachePath(std::string("/My Files/") + c.name)));
    EXPECT_EQ(std::string::npos, journal().find(c.name)) << journal();

    // Signed in again (or the other lock aside): nothing goes up because of it.
    std::string message;
    if (c.sessionExpired) {
      ASSERT_TRUE(volume->engine().setupServerConnections(message)) << message;
    }
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    EXPECT_EQ(static_cast<int64_t>(original.size()), volumeSize(c.name));
    EXPECT_EQ(original, server.readFile(path));
    EXPECT_EQ(uploads, count("/upload"));
  }
  volume->engine().setLockOnEdit(false);
}

// Programs save in many ways: in place, emptied and then appended to, through
// a dot-named temporary, through an ordinary-named one (`sed -i`, mkstemp and
// rename), or by writing through a handle opened before another open fetched
// a newer version. Each replaces the server's file only while the server
// holds the version the program read: with a colleague's later version there,
// that version stays, the save goes beside it and the user is told; without
// one, the save replaces the file and no conflict copy is made.
TEST_F(ServerChangesTest, EverySavePatternKeepsALaterServerEdit) {
  struct Pattern {
    const char* stem;
    const char* script;  // $1 the document, $2 the content saved, $3 its folder; none: the old handle
  };
  const Pattern patterns[] = {
      {"in-place", "printf %s \"$2\" > \"$1\""},
      {"emptied", ": > \"$1\"; printf %s \"$2\" >> \"$1\""},
      {"dot-temporary", "printf %s \"$2\" > \"$3/.doc.swp\" && mv \"$3/.doc.swp\" \"$1\""},
      {"sed", "sed -i \"s/.*/$2/\" \"$1\""},
      {"mkstemp", "t=$(mktemp \"$3/tmpXXXXXX\") && printf %s \"$2\" > \"$t\" && mv \"$t\" \"$1\""},
      {"old-handle", nullptr},
      {"old-handle-truncated", nullptr},
  };
  const std::string theirs = "the colleague's later edit";
  for (const auto& p : patterns)
    for (const char* who : {"-theirs", "-alone"})
      server.putFile(std::string("/anna/") + p.stem + who + ".txt", "v1", FIRST_TIME);
  browse();
  for (const auto& p : patterns) {
    for (const bool colleague : {true, false}) {
      const std::string stem = std::string(p.stem) + (colleague ? "-theirs" : "-alone");
      const std::string name = stem + ".txt", doc = mine("/" + name);
      const std::string saved = "mine: " + stem;
      SCOPED_TRACE(name);
      std::string out;
      if (p.script) {
        ASSERT_EQ("v1", catVolume(name));
        // The volume knows "v1" as the server's version when the program
        // saves: the folder is listed now, so its listing stays fresh through
        // the save. (Listed at some earlier moment, the listing could age out
        // between the read and the save on a slow machine; the save's open
        // would then list the colleague's edit, and the program would
        // rightly save over a version it opened.)
        std::string err;
        ASSERT_TRUE(volume->volume().refreshListing("/My Files", "/anna", err)) << err;
        if (colleague) server.putFile("/anna/" + name, theirs, LATER_TIME);
        ASSERT_EQ(0, sh(p.script, {doc, saved, mine("")}, &out)) << out;
      } else {
        // The program reads through its handle; another open then fetches
        // what the server has; the program writes through the handle it kept.
        const int fd = ::open(doc.c_str(), O_RDWR);
        ASSERT_LE(0, fd);
        char read[8] = {0};
        ASSERT_EQ(2, ::pread(fd, read, sizeof read, 0));
        if (colleague) server.putFile("/anna/" + name, theirs, LATER_TIME);
        volume->engine().tick();
        EXPECT_EQ(colleague ? theirs : "v1", catVolume(name));
        if (std::string(p.stem).find("truncated") != std::string::npos) { EXPECT_EQ(0, ::ftruncate(fd, 0)); }
        EXPECT_EQ(static_cast<ssize_t>(saved.size()), ::pwrite(fd, saved.data(), saved.size(), 0));
        ::close(fd);
      }
      if (colleague) {
        // (Emptied and then written, the save may also leave an empty
        // conflict copy beside the one holding the content.)
        std::string conflict;
        EXPECT_TRUE(eventually([&] {
          for (const auto& copy : conflictCopies(stem, ".txt"))
            if (server.holds("/anna/" + copy, saved)) conflict = copy;
          return !conflict.empty();
        }));
        ASSERT_FALSE(conflict.empty());
        EXPECT_EQ(theirs, server.readFile("/anna/" + name));
        expectToldAbout(name, conflict);
        EXPECT_TRUE(eventually([&] { return catVolume(name) == theirs; }));
      } else {
        EXPECT_EQ(saved, serverFileBecomes("/anna/" + name, saved));
        EXPECT_EQ(saved, catVolume(name));
        EXPECT_TRUE(conflictCopies(stem, ".txt").empty());
      }
      // No temporary (sedXXXXXX, tmpXXXXXX) is left on the server.
      EXPECT_TRUE(eventually([&] {
        for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
          if (it.name().find('.') == std::string::npos) return false;
        return true;
      }));
    }
  }
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  EXPECT_FALSE(notifications->any("failed"));
}

// Another open's download never falls between the steps of an open (the
// download, opening the copy, keeping the version its handle read) or of a
// truncate through an older handle (putting its version back, truncating):
// at that step the server gets a newer version and another open fetches it.
// The handle's save goes beside that version, which stays untouched.
TEST_F(ServerChangesTest, ADownloadNeverFallsBetweenTheStepsOfAnOpenOrATruncate) {
  struct Case {
    const char* stem;
    const char* step;
  };
  const Case cases[] = {{"gap-open", "open"}, {"gap-truncate", "ftruncate"}};
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.stem + ".txt", "v1", FIRST_TIME);
  browse();
  const std::string newest = "the newest server version";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt", doc = mine("/" + name);
    const std::string volumePath = "/My Files/" + name, saved = std::string("mine: ") + c.stem;
    ASSERT_EQ("v1", catVolume(name));
    // The hook runs on a thread of the volume: it starts the other open, and
    // says when it is done (`other` is then this thread's to join).
    std::atomic<bool> fired{false}, fetched{false}, hooked{false};
    std::thread other;
    PxVolume::setStepHook([&](const std::string& step, const std::string& cachePath) {
      if (step != c.step || cachePath.size() < name.size() ||
          cachePath.compare(cachePath.size() - name.size(), name.size(), name) != 0 || fired.exchange(true))
        return;
      server.putFile("/anna/" + name, newest, LATER_TIME + 100);
      volume->engine().tick();
      other = std::thread([&] {
        volume->volume().Open(volumePath.c_str(), nullptr);
        fetched = true;
      });
      // The other open is done, or waits for the copy's lock.
      EXPECT_TRUE(eventually([&] { return fetched.load() || volume->volume().pathLockUsers(cachePath) > 1; }));
      hooked = true;
    });
    int fd = -1;
    if (std::string(c.step) == "open") {
      // The open downloads the colleague's version.
      server.putFile("/anna/" + name, "v2", LATER_TIME);
      volume->engine().tick();
      fd = ::open(doc.c_str(), O_RDWR);
      ASSERT_LE(0, fd);
    } else {
      // A handle reads v1; another open fetches v2; the handle truncates.
      fd = ::open(doc.c_str(), O_RDWR);
      ASSERT_LE(0, fd);
      char read[8] = {0};
      ASSERT_EQ(2, ::pread(fd, read, sizeof read, 0));
      server.putFile("/anna/" + name, "v2", LATER_TIME);
      volume->engine().tick();
      ASSERT_EQ("v2", catVolume(name));
      EXPECT_EQ(0, ::ftruncate(fd, 0));
    }
    EXPECT_TRUE(fired.load());
    EXPECT_EQ(static_cast<ssize_t>(saved.size()), ::pwrite(fd, saved.data(), saved.size(), 0));
    ::close(fd);
    // The hook's end, seen here, orders its start of the other open before
    // this thread's join (the call that ran it returned through the kernel,
    // which orders nothing a race detector sees).
    EXPECT_TRUE(!fired.load() || eventually([&] { return hooked.load(); }));
    if (hooked.load() && other.joinable()) other.join();
    PxVolume::setStepHook(nullptr);
    const std::string conflict = conflictCopy(c.stem, ".txt");
    EXPECT_EQ(newest, server.readFile("/anna/" + name));
    ASSERT_FALSE(conflict.empty());
    EXPECT_EQ(saved, server.readFile("/anna/" + conflict));
    EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
    EXPECT_EQ(newest, catVolume(name));
  }
}

// Two clients save over one file at once after a third changed it, while
// uploads are slow: both pick the same free conflict name, one gets it and
// the other the next free name; both changes are on the server.
TEST_F(ServerChangesTest, TwoClientsConflictingAtOnceBothKeepTheirChange) {
  const std::string path = "/My Files/shared.txt";
  server.putFile("/anna/shared.txt", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("shared.txt"));
  // The other client: an engine of its own reaching the server by its second
  // address (so with a cache of its own), called as its volume would be.
  Pexoria other;
  PxVolume::Volume& otherVolume = PxVolume::Volume::attach(other);
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = server.url2();
  (*record)[Quovan::PROFILE_KEY] = "anna";
  (*record)[Quovan::PASSWORD_KEY] = "pw";
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::RecordList settings{record};
  other.setServerSettings(settings);
  std::string message;
  ASSERT_TRUE(other.setupServerConnections(message)) << message;
  struct fuse_file_info fi {};
  fi.flags = O_RDWR;
  ASSERT_EQ(0, otherVolume.Open(path.c_str(), &fi));
  char read[8] = {0};
  ASSERT_EQ(2, otherVolume.Read(path.c_str(), read, sizeof read, 0, &fi));

  server.putFile("/anna/shared.txt", "the third's edit", LATER_TIME);
  server.injectFault("/upload", PxTest::ServerFault::delay(1500));
  const std::string theirs = "the other client's change", ours = "this client's change";
  std::thread otherSave([&] {
    EXPECT_EQ(static_cast<int>(theirs.size()), otherVolume.Write(path.c_str(), theirs.data(), theirs.size(), 0, &fi));
    EXPECT_EQ(0, otherVolume.Release(path.c_str(), &fi));
  });
  std::string out;
  EXPECT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/shared.txt"), ours}, &out)) << out;
  otherSave.join();

  EXPECT_TRUE(eventually([&] { return conflictCopies("shared", ".txt").size() == 2; }));
  server.clearFaults();
  std::vector<std::string> contents;
  for (const auto& name : conflictCopies("shared", ".txt")) contents.push_back(server.readFile("/anna/" + name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ((std::vector<std::string>{theirs, ours}), contents);
  EXPECT_EQ("the third's edit", server.readFile("/anna/shared.txt"));
}

// This client's own upload is never someone else's change: when the server
// stored an upload whose answer was lost, the next try replaces it (no
// conflict copy), also in the next process after a kill, and so does a save
// by rename over the name.
TEST_F(ServerChangesTest, TheClientsOwnUnansweredUploadIsNoConflict) {
  for (const char* stem : {"answer-lost", "killed", "renamed-over"})
    server.putFile(std::string("/anna/") + stem + ".txt", "v1", FIRST_TIME);
  browse();
  // The server puts the upload in place (the move over the file); its answer
  // is cut off, and the server cannot be asked after it (the check before the
  // upload and the move aside pass).
  const auto saveUnanswered = [&](const std::string& stem) {
    const std::string name = stem + ".txt";
    ASSERT_EQ("v1", catVolume(name));
    unprovenLanding("/anna/" + name);
    ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/" + name), "mine: " + stem}));
    ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/" + name + " failed: "); }));
    server.clearFaults();
    EXPECT_EQ("mine: " + stem, server.readFile("/anna/" + name));
  };
  // The next try in this process.
  saveUnanswered("answer-lost");
  // (A beat leaves a file a handle still holds to its release.)
  EXPECT_TRUE(eventually([&] {
    volume->engine().tick();
    volume->engine().waitForUnsentRetry();
    return journal().empty();
  })) << journal();
  // An editor's save by rename over the name before the next try.
  saveUnanswered("renamed-over");
  std::string out;
  ASSERT_EQ(0, sh("printf %s \"$2\" > \"$3/.renamed-over.swp\" && mv \"$3/.renamed-over.swp\" \"$1\"",
                  {mine("/renamed-over.txt"), "saved by rename", mine("")}, &out))
      << out;
  EXPECT_EQ("saved by rename", catVolume("renamed-over.txt"));
  // The next try in the next process: the process ends before it.
  saveUnanswered("killed");
  volume->unmount();
  Pexoria restarted;
  PxVolume::Volume::attach(restarted);
  std::string message;
  ASSERT_TRUE(restarted.setupServerConnections(message)) << message;
  EXPECT_EQ(0u, restarted.sendUnsentChanges(false, false));
  for (const std::string stem : {"answer-lost", "killed", "renamed-over"}) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(stem == "renamed-over" ? "saved by rename" : "mine: " + stem, server.readFile("/anna/" + stem + ".txt"));
    EXPECT_TRUE(conflictCopies(stem, ".txt").empty());
  }
  EXPECT_TRUE(journal().empty()) << journal();
  EXPECT_FALSE(notifications->any("changed on the server by someone else"));
}

// One change makes one conflict copy: the client's own conflict copy whose
// answer was lost, or that a kill cut short of its answer, is known as its
// own (in this process by the version sent, in the next by the journal), and
// a save that lands while the change goes beside the server's file replaces
// that copy rather than making another. Probing a free name is no error.
TEST_F(ServerChangesTest, OneChangeMakesOneConflictCopy) {
  struct Case {
    const char* stem;
    const char* script;  // $1 the document, $2 the change
    bool killed;         // the answer is lost and the server cannot be asked after it: the process ends
  };
  const Case cases[] = {
      {"answer-lost", "printf %s \"$2\" > \"$1\"", false},
      {"saved-twice", ": > \"$1\"; printf %s \"$2\" >> \"$1\"", false},
      {"killed", "printf %s \"$2\" > \"$1\"", true},  // last: it ends the process
  };
  PxTest::LogCapture rootLog("root", Poco::Message::PRIO_ERROR);  // errors and worse
  const std::string theirs = "the colleague's later edit";
  for (const auto& c : cases) server.putFile(std::string("/anna/") + c.stem + ".txt", "v1", FIRST_TIME);
  browse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt", change = std::string("mine: ") + c.stem;
    ASSERT_EQ("v1", catVolume(name));
    server.putFile("/anna/" + name, theirs, LATER_TIME);
    if (std::string(c.stem) == "saved-twice") {
      // The second write lands while the first save goes beside the file.
      server.injectFault("/upload", PxTest::ServerFault::delay(1500));
    } else {
      server.injectFault("/upload", PxTest::ServerFault::cut(1).times(1));
      if (c.killed) server.injectFault(Quovan::QUOVAN_FILEINFO_COMMAND, PxTest::ServerFault::httpStatus(500).after(1));
    }
    std::string out;
    ASSERT_EQ(0, sh(c.script, {mine("/" + name), change}, &out)) << out;
    if (c.killed) {
      ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/" + name + " failed: "); }));
      EXPECT_EQ(1u, conflictCopies(c.stem, ".txt").size());
    } else {
      EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
    }
    server.clearFaults();
  }
  // The process ends; the next one sends what is left.
  volume->unmount();
  Pexoria restarted;
  PxVolume::Volume::attach(restarted);
  std::string message;
  ASSERT_TRUE(restarted.setupServerConnections(message)) << message;
  EXPECT_EQ(0u, restarted.sendUnsentChanges(false, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const auto copies = conflictCopies(c.stem, ".txt");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ(std::string("mine: ") + c.stem, server.readFile("/anna/" + copies[0]));
    EXPECT_EQ(theirs, server.readFile(std::string("/anna/") + c.stem + ".txt"));
  }
  EXPECT_TRUE(journal().empty()) << journal();
  EXPECT_FALSE(rootLog.contains("Remote Path Doesn't Exist"));
}

// A file emptied and written again and again: every upload records what it
// sent, so the next never takes it for someone else's change, and a write
// landing during an upload means one more upload, not a failure.
TEST_F(ServerChangesTest, RewritingAFileOverAndOverMakesNoConflict) {
  server.putFile("/anna/loop.txt", "v1", FIRST_TIME);
  browse();
  PxTest::LogCapture rootLog("root", Poco::Message::PRIO_ERROR);  // errors and worse
  std::string out;
  ASSERT_EQ(0, sh("for i in $(seq 50); do : > \"$1\"; echo \"content $i\" >> \"$1\"; done", {mine("/loop.txt")}, &out))
      << out;
  EXPECT_EQ("content 50\n", serverFileBecomes("/anna/loop.txt", "content 50\n"));
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  EXPECT_EQ("content 50\n", catVolume("loop.txt"));
  EXPECT_TRUE(conflictCopies("loop", ".txt").empty());
  EXPECT_FALSE(hasActivity("Upload of /anna/loop.txt failed"));
  EXPECT_FALSE(notifications->any("failed"));
  EXPECT_FALSE(rootLog.contains("File changed while it was being uploaded"));
}

// Copies kept in the cache from an earlier run: after a restart, one that
// still is the server's version (same size and time) stands for it, so an
// append to it, in place or after a rename, replaces it with no conflict
// copy; one whose server file was edited meanwhile to the same size is
// fetched anew and the append goes onto the server's edit.
TEST_F(ServerChangesTest, ACopyKeptOverARestartIsAppendedToWithoutAConflict) {
  server.putFile("/anna/kept.txt", "v1 kept\n", FIRST_TIME);
  server.putFile("/anna/moved.txt", "v1 moved\n", FIRST_TIME);
  server.putFile("/anna/edited.txt", "v1 edit\n", FIRST_TIME);
  browse();
  for (const char* name : {"kept.txt", "moved.txt", "edited.txt"}) catVolume(name);
  volume->restart();
  server.putFile("/anna/edited.txt", "v2 EDIT\n", LATER_TIME);
  browse();
  ASSERT_EQ(0, ::rename(mine("/moved.txt").c_str(), mine("/there.txt").c_str())) << std::strerror(errno);
  for (const char* name : {"kept.txt", "there.txt", "edited.txt"})
    ASSERT_EQ(0, sh("echo more >> \"$1\"", {mine("/") + name}));
  EXPECT_EQ("v1 kept\nmore\n", serverFileBecomes("/anna/kept.txt", "v1 kept\nmore\n"));
  EXPECT_EQ("v1 moved\nmore\n", serverFileBecomes("/anna/there.txt", "v1 moved\nmore\n"));
  EXPECT_EQ("v2 EDIT\nmore\n", serverFileBecomes("/anna/edited.txt", "v2 EDIT\nmore\n"));
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  for (const char* stem : {"kept", "there", "edited"}) EXPECT_TRUE(conflictCopies(stem, ".txt").empty()) << stem;
}

// An upload refused because the session ended says so: the change is kept
// and goes up after the next sign-in.
TEST_F(ServerChangesTest, AnUploadAfterTheSessionEndedWaitsForTheNextSignIn) {
  server.putFile("/anna/late.txt", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("late.txt"));
  server.expireSessions("anna");
  std::string out;
  sh("printf late > \"$1\"", {mine("/late.txt")}, &out);
  const std::string told = "The session ended before /anna/late.txt was uploaded; the change is kept and sent after "
                           "the next sign-in";
  // The notification follows the activity line.
  EXPECT_TRUE(eventually([&] { return hasActivity(told) && notifications->any(told); }));
  EXPECT_FALSE(hasActivity("could not say"));
  std::string message;
  ASSERT_TRUE(volume->engine().setupServerConnections(message)) << message;
  volume->engine().tick();
  EXPECT_EQ("late", serverFileBecomes("/anna/late.txt", "late"));
  EXPECT_TRUE(conflictCopies("late", ".txt").empty());
}

// A create that meets a file another client put on the server while its
// empty upload was on its way: the upload goes without overwrite, so their
// file stands; the program's content, written into its new copy, is a change
// of no server version and goes beside their file as a conflict copy.
TEST_F(ServerChangesTest, ACreateRacingAnotherClientsFileLeavesTheirFileStanding) {
  browse();
  const size_t uploads = count("/upload");
  server.injectFault("/upload", PxTest::ServerFault::delay(3000));
  int created = -1;
  std::string out;
  std::thread program([&] { created = sh("printf mine > \"$1\"", {mine("/race.txt")}, &out); });
  // The create's empty upload has reached the server: the other client's
  // file lands before it is carried out.
  const bool arrived = eventually([&] { return count("/upload") > uploads; });
  server.putFile("/anna/race.txt", "theirs", LATER_TIME);
  program.join();
  server.clearFaults();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(0, created) << out;

  const std::string conflict = conflictCopy("race", ".txt");
  ASSERT_FALSE(conflict.empty());
  EXPECT_EQ("theirs", server.readFile("/anna/race.txt"));
  EXPECT_EQ("mine", server.readFile("/anna/" + conflict));
  expectToldAbout("race.txt", conflict);
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  EXPECT_EQ("theirs", catVolume("race.txt"));
}

// Three clients create one new name at once: this client's empty create
// reaches the server, and another's empty file lands first, with the very
// time this create sent. The server refuses this create on its first
// attempt; that refusal is never taken for this client's own upload (whose
// answer was lost). Their file stands; the program's content goes beside it
// as a conflict copy.
TEST_F(ServerChangesTest, ACreateRefusedOnItsFirstAttemptNeverTakesAnotherClientsFile) {
  browse();
  const size_t uploads = count("/upload");
  server.injectFault("/upload", PxTest::ServerFault::delay(3000).times(1));
  int created = -1;
  std::string out;
  std::thread program([&] { created = sh("printf mine > \"$1\"", {mine("/same.txt")}, &out); });
  const bool arrived = eventually([&] { return count("/upload") > uploads; });
  // The time the create sent with its empty file.
  int64_t sentTime = -1;
  if (arrived) {
    const std::string date = server.requests("/upload").back().queryValue("date");
    struct tm parts {};
    if (::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &parts) != nullptr) sentTime = ::timegm(&parts);
  }
  server.putFile("/anna/same.txt", "", sentTime);
  program.join();
  server.clearFaults();
  ASSERT_TRUE(arrived);
  ASSERT_NE(-1, sentTime);
  EXPECT_EQ(0, created) << out;
  const std::string conflict = conflictCopy("same", ".txt");
  ASSERT_FALSE(conflict.empty());
  EXPECT_EQ("", server.readFile("/anna/same.txt"));
  EXPECT_EQ("mine", server.readFile("/anna/" + conflict));
  expectToldAbout("same.txt", conflict);
}

// A create of a name the folder's listing did not show, that another client
// put on the server since it was listed (`ls; <their save>; echo mine > x`).
// A program that asked to empty it (`>`, O_TRUNC) was told there is no such
// file, so its create replaces nothing: their file stands, the program's
// content goes beside it as a conflict copy, and the user is told. One that
// did not (`>>`, a plain O_CREAT) opens their file, as an open would: the
// append goes after their bytes, a write into it over them. O_EXCL finds it.
TEST_F(ServerChangesTest, ACreateOverANameTheListingDidNotShowOpensOrKeepsTheirFile) {
  struct Case {
    const char* stem;
    int flags;           // of the open (O_CREAT | O_WRONLY and these)
    int result;          // of the open: 0 or -errno
    const char* server;  // what the name holds in the end
    bool beside;         // the program's content goes beside as a conflict copy
  };
  const Case cases[] = {{"truncating", O_TRUNC, 0, "theirs", true},
                        {"appending", O_APPEND, 0, "theirsmine", false},
                        {"writing", 0, 0, "miners", false},
                        {"exclusive", O_EXCL, -EEXIST, "theirs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt";
    browse();
    server.putFile("/anna/" + name, "theirs", LATER_TIME);
    const int fd = ::open(mine("/" + name).c_str(), O_WRONLY | O_CREAT | c.flags, 0644);
    ASSERT_EQ(c.result, fd < 0 ? -errno : 0) << std::strerror(errno);
    if (fd >= 0) {
      ASSERT_EQ(4, ::write(fd, "mine", 4)) << std::strerror(errno);
      ASSERT_EQ(0, ::close(fd));
    }
    if (c.beside) {
      const std::string conflict = conflictCopy(c.stem, ".txt");
      ASSERT_FALSE(conflict.empty());
      EXPECT_EQ("mine", serverFileBecomes("/anna/" + conflict, "mine"));
      expectToldAbout(name, conflict);
    }
    EXPECT_EQ(c.server, serverFileBecomes("/anna/" + name, c.server));
    EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
    if (!c.beside) {
      EXPECT_TRUE(conflictCopies(c.stem, ".txt").empty());
    }
    EXPECT_EQ(c.server, catVolume(name));
  }
}

// A handle created with open(O_RDWR | O_CREAT) over a name another client
// had just put on the server, read, then written after another open fetched
// a newer version: the handle keeps what it opened, so its change is a
// change of that, never a mix of both versions; the newer version stands.
TEST_F(ServerChangesTest, AHandleCreatedOverAServerFileKeepsWhatItOpened) {
  browse();
  server.putFile("/anna/pinned.txt", "their first version", FIRST_TIME);
  const std::string path = mine("/pinned.txt");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char buffer[64];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ASSERT_GE(n, 0) << std::strerror(errno);
  const std::string opened(buffer, static_cast<size_t>(n));

  const std::string newer = "their second, much longer version";
  server.putFile("/anna/pinned.txt", newer, LATER_TIME);
  volume->engine().tick();
  EXPECT_EQ(newer, catVolume("pinned.txt"));
  ASSERT_EQ(4, ::pwrite(fd, "mine", 4, 0)) << std::strerror(errno);
  ASSERT_EQ(0, ::close(fd));

  const std::string conflict = conflictCopy("pinned", ".txt");
  ASSERT_FALSE(conflict.empty());
  const std::string change = "mine" + (opened.size() > 4 ? opened.substr(4) : std::string());
  EXPECT_EQ(change, serverFileBecomes("/anna/" + conflict, change));
  EXPECT_EQ(newer, server.readFile("/anna/pinned.txt"));
  expectToldAbout("pinned.txt", conflict);
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
}

// An upload over a server file whose bytes take long to arrive, while
// another client saves the file: the landing moves the other save aside
// before this one goes in, finds it is not the version read, and keeps it
// beside the name as a conflict copy; the user is told. Nothing of the
// upload's own temporary, nor of what was moved aside, is left under a
// private name on the server.
TEST_F(ServerChangesTest, AnotherSaveDuringALongUploadIsKeptBeside) {
  server.putFile("/anna/flight.txt", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("flight.txt"));
  const size_t uploads = count("/upload");
  server.injectFault("/upload", PxTest::ServerFault::delay(3000).times(1));
  int saved = -1;
  std::string out;
  std::thread program([&] { saved = sh("printf %s \"$2\" > \"$1\"", {mine("/flight.txt"), "mine"}, &out); });
  // The upload's bytes have reached the server: the other save lands while
  // they are on their way.
  const bool arrived = eventually([&] { return count("/upload") > uploads; });
  const std::string theirs = "the other client's save";
  server.putFile("/anna/flight.txt", theirs, LATER_TIME);
  program.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(0, saved) << out;

  const std::string conflict = conflictCopy("flight", ".txt");
  ASSERT_FALSE(conflict.empty());
  EXPECT_EQ(theirs, serverFileBecomes("/anna/" + conflict, theirs));
  EXPECT_EQ("mine", server.readFile("/anna/flight.txt"));
  const std::string told = "/anna/flight.txt was saved on the server by someone else";
  EXPECT_TRUE(eventually([&] { return hasActivity(told) && hasActivity("kept as /anna/" + conflict); }));
  EXPECT_TRUE(eventually([&] { return notifications->any(told) && notifications->any("/anna/" + conflict); }));
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  std::vector<std::string> left;
  for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
    if (it.name().rfind(".flight", 0) == 0 || it.name().rfind(".removing-", 0) == 0) left.push_back(it.name());
  EXPECT_TRUE(left.empty()) << (left.empty() ? std::string() : left.front());
  EXPECT_EQ("mine", catVolume("flight.txt"));
}

// An editor's save by rename (~WRD0000.tmp over the document) whose upload
// reached the server but whose answer was cut: the volume asks, finds the
// server holding the save as sent, and the save succeeds. No conflict copy,
// nobody is told that someone else changed it.
TEST_F(ServerChangesTest, ASaveByRenameWhoseAnswerWasLostSucceeds) {
  server.putFile("/anna/doc.txt", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("doc.txt"));
  std::string out;
  ASSERT_EQ(0, sh("printf saved > \"$1\"", {mine("/~WRD0000.tmp")}, &out)) << out;
  const size_t uploads = count("/upload");
  server.injectFault("/upload", PxTest::ServerFault::cut());
  EXPECT_EQ(0, run({"/bin/mv", mine("/~WRD0000.tmp"), mine("/doc.txt")}, &out)) << out;
  server.clearFaults();
  EXPECT_GT(count("/upload"), uploads);
  EXPECT_EQ("saved", server.readFile("/anna/doc.txt"));
  EXPECT_TRUE(conflictCopies("doc", ".txt").empty());
  EXPECT_FALSE(notifications->any("someone else"));
  EXPECT_FALSE(hasActivity("someone else"));
  EXPECT_EQ("saved", catVolume("doc.txt"));
  struct stat st;
  EXPECT_NE(0, ::lstat(mine("/~WRD0000.tmp").c_str(), &st));
}


// The same save whose move over the document was done on the server but
// whose answer was cut, while the server cannot be asked after it: the
// program gets an error, and its retry is known as the client's own upload
// (no conflict copy, nobody told).
TEST_F(ServerChangesTest, ASaveByRenameTriedAgainAfterALostAnswerIsNoConflict) {
  server.putFile("/anna/doc.txt", "v1", FIRST_TIME);
  browse();
  ASSERT_EQ("v1", catVolume("doc.txt"));
  std::string out;
  ASSERT_EQ(0, sh("printf saved > \"$1\"", {mine("/~WRD0000.tmp")}, &out)) << out;
  const size_t moves = count(Quovan::QUOVAN_RENAME_COMMAND);
  // The move that puts the upload in place is done, its answer cut, and the
  // server cannot be asked after it.
  unprovenLanding("/anna/doc.txt");
  EXPECT_NE(0, run({"/bin/mv", mine("/~WRD0000.tmp"), mine("/doc.txt")}, &out));
  server.clearFaults();
  ASSERT_GT(count(Quovan::QUOVAN_RENAME_COMMAND), moves);
  ASSERT_EQ("saved", server.readFile("/anna/doc.txt"));  // stored, its answer lost

  ASSERT_EQ(0, run({"/bin/mv", mine("/~WRD0000.tmp"), mine("/doc.txt")}, &out)) << out;
  EXPECT_EQ("saved", server.readFile("/anna/doc.txt"));
  EXPECT_TRUE(conflictCopies("doc", ".txt").empty());
  EXPECT_FALSE(notifications->any("someone else"));
  EXPECT_FALSE(hasActivity("someone else"));
  EXPECT_EQ("saved", catVolume("doc.txt"));
}

// The save patterns of programs, over a version a colleague saved after this
// client read the file: rename over it, remove it then rename into place
// (through a local temporary and through one the server has), rename over
// it a temporary the server has that is still open with writes the server
// has not received, an editor's backup then write (the backup removed
// last), write in place, truncate then write, and a plain removal. Every
// version saved elsewhere is still on the server afterwards (at its name or
// as a conflict copy), so is the program's save, and the user is told.
// Without the colleague, the same patterns replace and remove as asked: no
// conflict copy, no temporary or backup left behind.
TEST_F(ServerChangesTest, NoSavePatternDeletesAVersionSavedElsewhere) {
  struct Pattern {
    const char* stem;
    const char* script;  // $1 the document, $2 the content saved, $3 its folder
    bool saves;          // the program's content ends on the server
  };
  const Pattern patterns[] = {
      {"rename-over", "printf %s \"$2\" > \"$3/.doc.swp\" && mv \"$3/.doc.swp\" \"$1\"", true},
      {"remove-rename", "printf %s \"$2\" > \"$1.tmp\" && rm \"$1\" && mv \"$1.tmp\" \"$1\"", true},
      {"remove-rename-kept",
       "t=$(mktemp \"$3/tmpXXXXXX\") && printf %s \"$2\" > \"$t\" && rm \"$1\" && mv \"$t\" \"$1\"", true},
      {"rename-open-temporary",
       "t=$(mktemp \"$3/tmpXXXXXX\") && exec 3>\"$t\" && printf %s \"$2\" >&3 && mv \"$t\" \"$1\" && exec 3>&-", true},
      {"backup-write", "mv \"$1\" \"$1~\" && printf %s \"$2\" > \"$1\" && rm \"$1~\"", true},
      {"in-place", "printf %s \"$2\" > \"$1\"", true},
      {"truncate-write", ": > \"$1\"; printf %s \"$2\" >> \"$1\"", true},
      {"removed", "rm \"$1\"", false},
  };
  // Every file of anna's folder on the server, by content (a temporary of
  // an upload may go between the folder's reading and the file's).
  const auto onServer = [&](const std::string& content) {
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it) {
      try {
        if (it->isFile() && server.readFile("/anna/" + it.name()) == content) return true;
      } catch (const Poco::FileNotFoundException&) {
      }
    }
    return false;
  };
  for (const auto& p : patterns)
    for (const char* who : {"-theirs", "-alone"})
      server.putFile(std::string("/anna/") + p.stem + who + ".txt", "v1 of " + std::string(p.stem) + who,
                     FIRST_TIME);
  browse();
  for (const auto& p : patterns) {
    for (const bool colleague : {true, false}) {
      const std::string stem = std::string(p.stem) + (colleague ? "-theirs" : "-alone");
      const std::string name = stem + ".txt", doc = mine("/" + name);
      const std::string saved = "mine: " + stem, theirs = "the colleague's: " + stem;
      SCOPED_TRACE(name);
      ASSERT_EQ("v1 of " + stem, catVolume(name));
      std::string err;
      ASSERT_TRUE(volume->volume().refreshListing("/My Files", "/anna", err)) << err;
      if (colleague) server.putFile("/anna/" + name, theirs, LATER_TIME);
      std::string out;
      ASSERT_EQ(0, sh(p.script, {doc, saved, mine("")}, &out)) << out;
      if (p.saves) {
        EXPECT_TRUE(eventually([&] { return onServer(saved); })) << "the save is not on the server";
      }
      if (colleague) {
        // Told, and every change sent: only then is what the server holds
        // the outcome (their version was there before the program ran).
        EXPECT_TRUE(eventually([&] {
          return notifications->any("/anna/" + name) && notifications->any("someone else");
        }));
        EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
        EXPECT_TRUE(onServer(theirs)) << "the colleague's version was deleted";
        EXPECT_TRUE(eventually([&] { return !conflictCopies(stem, ".txt").empty(); }));
      } else {
        EXPECT_TRUE(eventually([&] { return !onServer("v1 of " + stem); }));
        if (p.saves) {
          EXPECT_EQ(saved, serverFileBecomes("/anna/" + name, saved));
        } else {
          EXPECT_FALSE(server.exists("/anna/" + name));
        }
        EXPECT_TRUE(conflictCopies(stem, ".txt").empty());
      }
      // No temporary or backup is left on the server.
      EXPECT_TRUE(eventually([&] {
        return !server.exists("/anna/" + name + "~") && !server.exists("/anna/" + name + ".tmp");
      }));
    }
  }
  EXPECT_TRUE(eventually([&] {
    for (Poco::DirectoryIterator it(server.localPath("/anna")), end; it != end; ++it)
      if (it.name().rfind("tmp", 0) == 0) return false;
    return true;
  }));
  EXPECT_TRUE(eventually([&] { return journal().empty(); })) << journal();
  EXPECT_FALSE(notifications->any("failed"));
}

}  // namespace
