// The on-disk record of unsent changes: what it holds survives a new reader
// (a restart), a torn last line is ignored, renames carry entries along, the
// file is private to the user, what it reads is checked, a change that
// cannot be saved leaves it as it was, a damaged list says so, a line of a
// later format is kept, and what a killed write left beside it goes.
#include "client/model/UnsentJournal.h"

#include "support/TempEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <string>
#include <vector>

namespace {

UnsentEntry entry(const std::string& remote, const std::string& volume) {
  return UnsentEntry{"http://h:1", "anna", remote, "/c/h:1" + remote, volume};
}

TEST(UnsentJournalTest, EntriesOutliveTheReaderAndTornLinesAreSkipped) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/data/unsent";
  {
    UnsentJournal journal(file, "/c/");
    EXPECT_TRUE(journal.empty());
    ASSERT_TRUE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
    // Names may hold anything a file name can: tabs, line ends, "%".
    ASSERT_TRUE(journal.add(entry("/anna/odd\tname\n100%.txt", "/My Files/odd\tname\n100%.txt")));
    ASSERT_TRUE(journal.add(entry("/anna/b.txt", "/My Files/b.txt")));
    EXPECT_TRUE(journal.remove("/c/h:1/anna/b.txt"));
    EXPECT_FALSE(journal.contains("/c/h:1/anna/b.txt"));
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  ASSERT_EQ(0, ::stat((dir.path() + "/data").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);

  // A crash in the middle of a line written by hand leaves a line without end.
  PxTest::writeWholeFile(file, PxTest::readWholeFile(file) + "http://h:1\tanna\t/anna/torn");
  UnsentJournal again(file, "/c/");
  const auto entries = again.entries();
  ASSERT_EQ(2u, entries.size());
  UnsentEntry found;
  ASSERT_TRUE(again.lookup("/c/h:1/anna/odd\tname\n100%.txt", found));
  EXPECT_EQ("/My Files/odd\tname\n100%.txt", found.volumePath);
  EXPECT_EQ("anna", found.profile);
  EXPECT_TRUE(again.contains("/c/h:1/anna/a.txt"));
  EXPECT_FALSE(again.contains("/c/h:1/anna/torn"));
}

TEST(UnsentJournalTest, MoveCarriesAFolderAndReplacesTheTarget) {
  PxTest::TempDir dir;
  UnsentJournal journal(dir.path() + "/unsent", "/c/");
  ASSERT_TRUE(journal.add(entry("/anna/d/x.txt", "/My Files/d/x.txt")));
  ASSERT_TRUE(journal.add(entry("/anna/d2", "/My Files/d2")));  // a sibling, not below "/anna/d"
  ASSERT_TRUE(journal.add(entry("/anna/e/x.txt", "/My Files/e/x.txt")));  // replaced by the move
  ASSERT_TRUE(journal.move("/c/h:1/anna/d", "/c/h:1/anna/e", "/My Files/d", "/My Files/e"));

  UnsentJournal reread(dir.path() + "/unsent", "/c/");
  UnsentEntry moved;
  ASSERT_TRUE(reread.lookup("/c/h:1/anna/e/x.txt", moved));
  EXPECT_EQ("/anna/e/x.txt", moved.remotePath);
  EXPECT_EQ("/My Files/e/x.txt", moved.volumePath);
  EXPECT_FALSE(reread.contains("/c/h:1/anna/d/x.txt"));
  EXPECT_TRUE(reread.contains("/c/h:1/anna/d2"));
  EXPECT_EQ(2u, reread.entries().size());
}

// The server's version a change was made on is kept with it; lines written
// before it was kept load with an unknown base, and a base that is no pair of
// numbers makes the line unreadable rather than a guess.
TEST(UnsentJournalTest, TheBaseVersionIsKeptAndOlderLinesLoadWithoutIt) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  {
    UnsentJournal journal(file, "/c/");
    UnsentEntry withBase = entry("/anna/a.txt", "/My Files/a.txt");
    withBase.baseSize = 12;
    withBase.baseMtime = 1700000000;
    ASSERT_TRUE(journal.add(withBase));
    // Base not known, no attempt, a conflict copy begun (its name with blanks).
    UnsentEntry withConflict = entry("/anna/d/b.txt", "/My Files/d/b.txt");
    withConflict.conflictPath = "/anna/d/b (conflict 2026-01-02 0304)\t.txt";
    withConflict.conflictSize = 7;
    withConflict.conflictMtime = 1700000011;
    ASSERT_TRUE(journal.add(withConflict));
    // A new base of the same entry is written too, and so is an attempt.
    withBase.baseMtime = 1700000005;
    ASSERT_TRUE(journal.add(withBase));
    withBase.attemptSize = 14;
    withBase.attemptMtime = 1700000009;
    ASSERT_TRUE(journal.add(withBase));
    // A conflict copy lies beside the old name: it does not follow a move.
    withBase.conflictPath = "/anna/a (conflict 2026-01-02 0304).txt";
    withBase.conflictSize = withBase.conflictMtime = 1;
    ASSERT_TRUE(journal.add(withBase));
    journal.move("/c/h:1/anna/a.txt", "/c/h:1/anna/c.txt", "/My Files/a.txt", "/My Files/c.txt");
  }
  // Lines of older clients: five fields (no base), six (no attempt).
  const std::string older = "http://h:1\tanna\t/anna/old.txt\t/c/h:1/anna/old.txt\t/My Files/old.txt\n"
                            "http://h:1\tanna\t/anna/six.txt\t/c/h:1/anna/six.txt\t/My Files/six.txt\t3 1700000001\n";
  const std::vector<std::string> unreadable = {"x 1", "12", "-1 5", "12 5 7", "12  5", "3 1\t4", "3 1\t1 2\t5 6"};
  std::string text = PxTest::readWholeFile(file) + older;
  for (const auto& base : unreadable)
    text += "http://h:1\tanna\t/anna/bad" + std::to_string(text.size()) + "\t/c/h:1/anna/bad" +
            std::to_string(text.size()) + "\t/My Files/bad\t" + base + "\n";
  PxTest::writeWholeFile(file, text);

  UnsentJournal reread(file, "/c/");
  EXPECT_EQ(4u, reread.entries().size());
  UnsentEntry found;
  ASSERT_TRUE(reread.lookup("/c/h:1/anna/c.txt", found));
  EXPECT_EQ(12, found.baseSize);
  EXPECT_EQ(1700000005, found.baseMtime);
  EXPECT_EQ(14, found.attemptSize);
  EXPECT_EQ(1700000009, found.attemptMtime);
  EXPECT_EQ("", found.conflictPath);
  EXPECT_EQ(-1, found.conflictSize);
  ASSERT_TRUE(reread.lookup("/c/h:1/anna/d/b.txt", found));
  EXPECT_EQ("/anna/d/b (conflict 2026-01-02 0304)\t.txt", found.conflictPath);
  EXPECT_EQ(7, found.conflictSize);
  EXPECT_EQ(1700000011, found.conflictMtime);
  ASSERT_TRUE(reread.lookup("/c/h:1/anna/six.txt", found));
  EXPECT_EQ(3, found.baseSize);
  EXPECT_EQ(-1, found.attemptSize);
  for (const std::string path : {"/c/h:1/anna/d/b.txt", "/c/h:1/anna/old.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(reread.lookup(path, found));
    EXPECT_EQ(-1, found.baseSize);
    EXPECT_EQ(-1, found.baseMtime);
    EXPECT_EQ(-1, found.attemptSize);
  }
}

// The last attempt goes to the side file without a save of the list: a new
// reader (a restart after a kill) has it, the last line of a copy wins,
// lines that are torn, unreadable or of copies the list does not hold change
// nothing, and the next save of the list takes the attempts in and empties
// the side file. A link in the side file's place is neither followed nor
// emptied through.
TEST(UnsentJournalTest, AttemptsGoToASideFileThatTheNextSaveTakesIn) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  const std::string side = file + ".attempts";
  const std::string a = "/c/h:1/anna/a.txt", b = "/c/h:1/anna/b\tx.txt";
  {
    UnsentJournal journal(file, "/c/");
    ASSERT_TRUE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
    ASSERT_TRUE(journal.add(entry("/anna/b\tx.txt", "/My Files/b\tx.txt")));
    const std::string listed = PxTest::readWholeFile(file);
    ASSERT_TRUE(journal.noteAttempt(a, 5, 1700000001));
    ASSERT_TRUE(journal.noteAttempt(a, 6, 1700000002));
    ASSERT_TRUE(journal.noteAttempt(b, 7, 1700000003));
    ASSERT_TRUE(journal.noteAttempt("/c/h:1/anna/none.txt", 1, 1));  // no entry: nothing to record
    EXPECT_EQ(listed, PxTest::readWholeFile(file));
    UnsentEntry found;
    ASSERT_TRUE(journal.lookup(a, found));
    EXPECT_EQ(6, found.attemptSize);
  }
  PxTest::writeWholeFile(side, PxTest::readWholeFile(side) + "%2Fc%2Fh:1%2Fanna%2Fa.txt\tx 1\n" +
                                   "/c/h:1/anna/gone.txt\t9 9\n/c/h:1/anna/a.txt\t99 9");
  {
    UnsentJournal reread(file, "/c/");
    UnsentEntry found;
    ASSERT_TRUE(reread.lookup(a, found));
    EXPECT_EQ(6, found.attemptSize);
    EXPECT_EQ(1700000002, found.attemptMtime);
    ASSERT_TRUE(reread.lookup(b, found));
    EXPECT_EQ(7, found.attemptSize);
    EXPECT_FALSE(reread.contains("/c/h:1/anna/gone.txt"));
    ASSERT_TRUE(reread.remove(b));  // a save of the list
    EXPECT_EQ("", PxTest::readWholeFile(side));
  }
  UnsentJournal third(file, "/c/");
  UnsentEntry found;
  ASSERT_TRUE(third.lookup(a, found));
  EXPECT_EQ(6, found.attemptSize);
  EXPECT_FALSE(third.contains(b));

  const std::string elsewhere = dir.path() + "/elsewhere";
  PxTest::writeWholeFile(elsewhere, "someone's file\n");
  ::unlink(side.c_str());
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), side.c_str()));
  UnsentJournal linked(file, "/c/");
  EXPECT_TRUE(linked.noteAttempt(a, 8, 1700000004));  // recorded by a save of the list instead
  ASSERT_TRUE(linked.remove(a));
  EXPECT_EQ("someone's file\n", PxTest::readWholeFile(elsewhere));
  EXPECT_TRUE(UnsentJournal(file, "/c/").empty());
}

TEST(UnsentJournalTest, AnUnwritableJournalSaysSo) {
  PxTest::TempDir dir;
  PxTest::writeWholeFile(dir.path() + "/blocker", "a file where the folder should be");
  UnsentJournal journal(dir.path() + "/blocker/unsent", "/c/");
  EXPECT_FALSE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
  EXPECT_FALSE(journal.contains("/c/h:1/anna/a.txt"));
}

// The journal is input: an entry that would make a wipe move or send
// something else than a copy of the cache under its own server path is
// ignored, the good ones stay, and the next save drops the bad lines.
TEST(UnsentJournalTest, EntriesThatLeadElsewhereAreIgnored) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  const std::vector<UnsentEntry> bad = {
      {"http://h:1", "anna", "/anna/x.txt", "/home/u/Documents/x.txt", "/My Files/x.txt"},  // outside the cache
      {"http://h:1", "anna", "/anna/x.txt", "/c/h:1/anna/y.txt", "/My Files/x.txt"},  // not its own copy
      {"http://h:1", "anna", "/anna/../../../x", "/c/h:1/anna/../../../x", "/My Files/x"},
      {"http://h:1", "anna", "/anna/./x.txt", "/c/h:1/anna/./x.txt", "/My Files/x.txt"},
      {"http://h:1", "anna", "/anna//x.txt", "/c/h:1/anna//x.txt", "/My Files/x.txt"},
      {"http://h:1", "anna", "anna/x.txt", "/c/h:1anna/x.txt", "/My Files/x.txt"},  // not absolute
      {"http://h:1", "anna", "/anna/x.txt", "/c/h:1/anna/x.txt", "/My Files/../x.txt"},
      {"http://..", "anna", "/x.txt", "/c/../x.txt", "/My Files/x.txt"},  // the address leaves the root
  };
  std::string text = UnsentJournal::encodeLine(entry("/anna/good.txt", "/My Files/good.txt")) + "\n";
  for (const UnsentEntry& e : bad) text += UnsentJournal::encodeLine(e) + "\n";
  PxTest::writeWholeFile(file, text);

  UnsentJournal journal(file, "/c/");
  EXPECT_TRUE(journal.readable());
  const auto entries = journal.entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("/anna/good.txt", entries[0].remotePath);
  for (const UnsentEntry& e : bad) {
    SCOPED_TRACE(e.cachePath + " " + e.remotePath + " " + e.volumePath);
    EXPECT_FALSE(UnsentJournal::refusalOf(e, "/c/").empty());
    EXPECT_FALSE(journal.add(e));
  }
  EXPECT_TRUE(UnsentJournal::refusalOf(entry("/anna/a b/c.txt", ""), "/c/").empty());
  // An address with a path or a trailing slash is an address like any other.
  for (const std::string address : {"https://h:1/sub", "https://h:1/"}) {
    const std::string host = address.substr(8);
    EXPECT_TRUE(UnsentJournal::refusalOf({address, "anna", "/anna/a.txt", "/c/" + host + "/anna/a.txt", ""}, "/c/")
                    .empty())
        << address;
  }

  ASSERT_TRUE(journal.add(entry("/anna/other.txt", "/My Files/other.txt")));
  EXPECT_EQ(std::string::npos, PxTest::readWholeFile(file).find("Documents"));
  EXPECT_EQ(2u, UnsentJournal(file, "/c/").entries().size());
}

// A change whose new list cannot be written (here a folder stands where the
// new list is written first) is refused and leaves memory and disk alike.
TEST(UnsentJournalTest, AChangeThatCannotBeSavedChangesNothing) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  UnsentJournal journal(file, "/c/");
  ASSERT_TRUE(journal.add(entry("/anna/d/x.txt", "/My Files/d/x.txt")));
  // Neither a save nor a removal can write its new list.
  ASSERT_EQ(0, ::mkdir(journal.temporaryFile().c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(journal.removalFile().c_str(), 0700));

  EXPECT_FALSE(journal.writable());
  EXPECT_NE(std::string::npos, journal.problem().find("cannot be written")) << journal.problem();
  EXPECT_FALSE(journal.move("/c/h:1/anna/d", "/c/h:1/anna/e", "/My Files/d", "/My Files/e"));
  EXPECT_FALSE(journal.remove("/c/h:1/anna/d/x.txt"));
  EXPECT_FALSE(journal.add(entry("/anna/y.txt", "/My Files/y.txt")));
  const UnsentJournal reread(file, "/c/");
  for (const UnsentJournal* seen : std::vector<const UnsentJournal*>{&journal, &reread}) {
    ASSERT_EQ(1u, seen->entries().size());
    EXPECT_TRUE(seen->contains("/c/h:1/anna/d/x.txt"));
  }

  ASSERT_EQ(0, ::rmdir(journal.temporaryFile().c_str()));
  ASSERT_EQ(0, ::rmdir(journal.removalFile().c_str()));
  EXPECT_TRUE(journal.move("/c/h:1/anna/d", "/c/h:1/anna/e", "/My Files/d", "/My Files/e"));
  EXPECT_TRUE(journal.problem().empty());
  EXPECT_TRUE(UnsentJournal(file, "/c/").contains("/c/h:1/anna/e/x.txt"));
}

// A removal writes its list outside the lock the other changes take, which
// may go on meanwhile: a list saved after the removal was made is newer
// (holds the removal) and stays in place; an attempt noted meanwhile stays
// in the side file; a removal whose list cannot be put in place leaves the
// entry in memory as on disk.
TEST(UnsentJournalTest, ChangesDuringARemovalStayOnDisk) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  UnsentJournal journal(file, "/c/");
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(journal.add(entry(std::string("/anna/") + name + ".txt", std::string("/My Files/") + name + ".txt")));

  // A newer list is put in place while the removal of a.txt writes its own.
  journal.setRemovalStep([&] { ASSERT_TRUE(journal.add(entry("/anna/new.txt", "/My Files/new.txt"))); });
  EXPECT_TRUE(journal.remove("/c/h:1/anna/a.txt"));
  {
    const UnsentJournal reread(file, "/c/");
    EXPECT_FALSE(reread.contains("/c/h:1/anna/a.txt"));
    EXPECT_TRUE(reread.contains("/c/h:1/anna/new.txt"));
  }

  // An attempt noted while the removal of b.txt writes: its list is put in
  // place, and the side file keeps the attempt.
  journal.setRemovalStep([&] { ASSERT_TRUE(journal.noteAttempt("/c/h:1/anna/c.txt", 7, 1500000000)); });
  EXPECT_TRUE(journal.remove("/c/h:1/anna/b.txt"));
  {
    const UnsentJournal reread(file, "/c/");
    EXPECT_FALSE(reread.contains("/c/h:1/anna/b.txt"));
    UnsentEntry found;
    ASSERT_TRUE(reread.lookup("/c/h:1/anna/c.txt", found));
    EXPECT_EQ(7, found.attemptSize);
    EXPECT_EQ(1500000000, found.attemptMtime);
  }

  // The list of the removal of d.txt cannot be put in place (a folder at the
  // list's name meanwhile): d.txt stays, in memory as on disk.
  const std::string aside = file + ".aside";
  journal.setRemovalStep([&] {
    ASSERT_EQ(0, ::rename(file.c_str(), aside.c_str()));
    ASSERT_EQ(0, ::mkdir(file.c_str(), 0700));
  });
  EXPECT_FALSE(journal.remove("/c/h:1/anna/d.txt"));
  EXPECT_TRUE(journal.contains("/c/h:1/anna/d.txt"));
  journal.setRemovalStep(nullptr);
  ASSERT_EQ(0, ::rmdir(file.c_str()));
  ASSERT_EQ(0, ::rename(aside.c_str(), file.c_str()));
  EXPECT_TRUE(UnsentJournal(file, "/c/").contains("/c/h:1/anna/d.txt"));
  EXPECT_TRUE(journal.remove("/c/h:1/anna/d.txt"));
  EXPECT_FALSE(UnsentJournal(file, "/c/").contains("/c/h:1/anna/d.txt"));
}

// Every change's new list reaches the disk before it is put in place, and
// its folder (which holds the name) after: a power loss leaves the old list
// or the new one whole, never an empty file at the list's name.
TEST(UnsentJournalTest, EveryListIsSyncedBeforeItIsPutInPlaceAndItsFolderAfter) {
  PxTest::TempDir dir;
  const std::string folder = dir.path() + "/data";
  const std::string file = folder + "/unsent";
  std::mutex mutex;
  std::vector<std::string> steps;
  UnsentJournal::setDiskSteps([&](const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex);
    if (step.find(dir.path()) != std::string::npos) steps.push_back(step);
  });
  UnsentJournal journal(file, "/c/");
  ASSERT_TRUE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
  const std::vector<std::pair<std::string, std::function<bool()>>> changes = {
      {"add", [&] { return journal.add(entry("/anna/b.txt", "/My Files/b.txt")); }},
      {"move",
       [&] { return journal.move("/c/h:1/anna/b.txt", "/c/h:1/anna/c.txt", "/My Files/b.txt", "/My Files/c.txt"); }},
      {"remove", [&] { return journal.remove("/c/h:1/anna/c.txt"); }},
      {"written again", [&] { return journal.writable(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      steps.clear();
    }
    ASSERT_TRUE(change());
    std::lock_guard<std::mutex> lock(mutex);
    const auto at = [&](const std::string& step) {
      return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    // Exactly one list put in place: "rename TEMP".
    const auto isRename = [](const std::string& step) { return step.rfind("rename ", 0) == 0; };
    ASSERT_EQ(1, std::count_if(steps.begin(), steps.end(), isRename)) << ::testing::PrintToString(steps);
    const auto renamed = std::find_if(steps.begin(), steps.end(), isRename);
    const std::string temp = renamed->substr(7);
    EXPECT_LT(at("sync " + temp), renamed - steps.begin()) << ::testing::PrintToString(steps);
    const auto folderSynced = std::find(renamed, steps.end(), "sync " + folder);
    EXPECT_NE(steps.end(), folderSynced) << ::testing::PrintToString(steps);
  }
  UnsentJournal::setDiskSteps(nullptr);
}

// A list that cannot be read is never written over, and every change is
// refused until it can be read again.
TEST(UnsentJournalTest, AnUnreadableListRefusesChangesUntilItCanBeRead) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  ASSERT_EQ(0, ::mkdir(file.c_str(), 0700));
  UnsentJournal journal(file, "/c/");
  EXPECT_FALSE(journal.readable());
  EXPECT_NE(std::string::npos, journal.problem().find(file)) << journal.problem();
  EXPECT_FALSE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
  EXPECT_FALSE(journal.writable());

  // Put right (the folder removed): the next change reads the list again.
  ASSERT_EQ(0, ::rmdir(file.c_str()));
  PxTest::writeWholeFile(file, UnsentJournal::encodeLine(entry("/anna/kept.txt", "/My Files/kept.txt")) + "\n");
  EXPECT_TRUE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
  EXPECT_TRUE(journal.readable());
  EXPECT_TRUE(journal.problem().empty());
  EXPECT_EQ(2u, UnsentJournal(file, "/c/").entries().size());
}

}  // namespace

namespace {

// A pid no process has: a child that ended and was waited for.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

// A list damaged on disk says so until the caller kept what it may have lost,
// and is written without its end line meanwhile (found damaged again after a
// crash): emptied, garbage, its last line cut short, NUL bytes over part of
// it, its end line gone, lines of more. A line of a later format (more fields
// than today's) is no damage: it is read, and keeps its fields when the list
// is written again.
TEST(UnsentJournalTest, ADamagedListSaysSoAndALaterFormatsLineIsKept) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  std::string whole;
  {
    UnsentJournal journal(file, "/c/");
    ASSERT_TRUE(journal.add(entry("/anna/a.txt", "/My Files/a.txt")));
    ASSERT_TRUE(journal.add(entry("/anna/b.txt", "/My Files/b.txt")));
    EXPECT_EQ("", journal.damage());
    whole = PxTest::readWholeFile(file);
  }
  const std::string first = whole.substr(0, whole.find('\n') + 1);
  const std::string later = first.substr(0, first.size() - 1) + "\t\t\tnext\tfields\n";
  struct Case {
    const char* name;
    std::string text;
    size_t entries;  // read from it
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"garbage", "\x89PNG\r\n\x1a\n\xff\xfe garbage\n", 0},
      {"last line cut short", whole.substr(0, whole.size() - 4), 2},
      {"NUL bytes", whole.substr(0, 5) + std::string(10, '\0') + whole.substr(15), 1},
      {"end line gone (a cut at a line's end)", first, 1},
      {"a line of today's format after the end", whole + first, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PxTest::writeWholeFile(file, c.text);
    {
      UnsentJournal journal(file, "/c/");
      EXPECT_TRUE(journal.readable());
      EXPECT_NE("", journal.damage());
      EXPECT_EQ(c.entries, journal.entries().size());
      ASSERT_TRUE(journal.writable());
    }
    UnsentJournal again(file, "/c/");
    EXPECT_NE("", again.damage()) << "written whole before its lost copies were kept";
    ASSERT_TRUE(again.damageSettled());
    EXPECT_EQ("", again.damage());
    EXPECT_EQ("", UnsentJournal(file, "/c/").damage());
    EXPECT_EQ(c.entries, UnsentJournal(file, "/c/").entries().size());
  }

  PxTest::writeWholeFile(file, later + "#end\t1\n");
  UnsentJournal journal(file, "/c/");
  EXPECT_EQ("", journal.damage());
  UnsentEntry found;
  ASSERT_TRUE(journal.lookup("/c/h:1/anna/a.txt", found));
  EXPECT_EQ("next\tfields", found.laterFields);
  found.baseSize = 5;
  found.baseMtime = 1700000000;
  ASSERT_TRUE(journal.add(found));
  ASSERT_TRUE(journal.add(entry("/anna/c.txt", "/My Files/c.txt")));
  EXPECT_NE(std::string::npos, PxTest::readWholeFile(file).find("5 1700000000\t\t\tnext\tfields\n"))
      << PxTest::readWholeFile(file);
  EXPECT_EQ(2u, UnsentJournal(file, "/c/").entries().size());
}

// What a killed write left beside the list (a save's or a removal's new
// list, named for a process that no longer runs) is removed when the list is
// read; the temporaries of this process and of one still running, and names
// that are not the list's temporaries, stay.
TEST(UnsentJournalTest, WhatAKilledWriteLeftIsRemovedAtTheNextStart) {
  PxTest::TempDir dir;
  const std::string file = dir.path() + "/unsent";
  const std::string ended = std::to_string(endedProcess());
  const std::string own = std::to_string(::getpid());
  const std::string running = std::to_string(::getppid());
  const std::vector<std::string> leftovers = {file + ".new." + ended + ".1.removal", file + ".new." + ended + ".3"};
  const std::vector<std::string> others = {file + ".new." + own + ".999.removal", file + ".new." + running + ".1",
                                           file + ".newer", file + ".new." + ended, dir.path() + "/other.new." + ended + ".1"};
  for (const auto& name : leftovers) PxTest::writeWholeFile(name, "a whole list");
  for (const auto& name : others) PxTest::writeWholeFile(name, "not a leftover");
  UnsentJournal journal(file, "/c/");
  for (const auto& name : leftovers) EXPECT_NE(0, ::access(name.c_str(), F_OK)) << name;
  for (const auto& name : others) EXPECT_EQ(0, ::access(name.c_str(), F_OK)) << name;
}
