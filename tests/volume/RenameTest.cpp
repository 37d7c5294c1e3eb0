// Rename, create-folder and delete through the mounted volume, including the
// save of an editor that moves the document aside and renames its temporary
// over it, and local-only names that reach the server once renamed; a folder
// renamed or moved onto an empty folder lists what it holds at once, and a
// rename onto what it may not replace is refused.
#include "MountedVolume.h"

#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"
#include "support/LogCapture.h"
#include "support/TempEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(MountedVolumeTest, EditorSaveMovesAsideAndRenamesTheTemporaryOver) {
  server.putFile("/anna/doc.txt", "old text");
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/doc.txt")}, &out));  // the editor opens it
  ASSERT_EQ(0, run({"/bin/mv", mine("/doc.txt"), mine("/~WRL0001.tmp")}));
  EXPECT_EQ("old text", server.readFile("/anna/doc.txt"));

  ASSERT_EQ(0, sh("printf 'new text' > \"$1\"", {mine("/~WRD0000.tmp")}));
  EXPECT_EQ(0u, count("/upload"));  // the temporary stays local
  ASSERT_EQ(0, run({"/bin/mv", mine("/~WRD0000.tmp"), mine("/doc.txt")}));
  ASSERT_EQ(0, run({"/bin/rm", mine("/~WRL0001.tmp")}));

  EXPECT_EQ("new text", serverFileBecomes("/anna/doc.txt", "new text"));
  EXPECT_FALSE(server.exists("/anna/~WRD0000.tmp"));
  EXPECT_FALSE(server.exists("/anna/~WRL0001.tmp"));
  // The server moved nothing of the user's: the moves are the upload's
  // own, the document's version read moved aside to a private name and the
  // upload's temporary landing its bytes at the document's name.
  for (const auto& move : server.requests(Quovan::QUOVAN_RENAME_COMMAND)) {
    if (move.formValue("fromname") == "/anna/doc.txt") {
      EXPECT_EQ(0u, move.formValue("toname").find("/anna/.removing-")) << move.formValue("toname");
      continue;
    }
    EXPECT_EQ("/anna/doc.txt", move.formValue("toname"));
    EXPECT_EQ(0u, move.formValue("fromname").find("/anna/.doc.txt.")) << move.formValue("fromname");
  }
  EXPECT_EQ(2u, server.requests(Quovan::QUOVAN_RENAME_COMMAND).size());
  const auto names = ls(mine(""));
  EXPECT_TRUE(listed(names, "doc.txt"));
  EXPECT_FALSE(listed(names, "~WRL0001.tmp"));
  ASSERT_EQ(0, run({"/bin/cat", mine("/doc.txt")}, &out));
  EXPECT_EQ("new text", out);
}

TEST_F(MountedVolumeTest, RenameAndMoveFilesAndFoldersOnTheServer) {
  server.putFile("/anna/a.txt", "A");
  server.makeFolder("/anna/sub");
  browse();
  ASSERT_EQ(0, run({"/bin/mv", mine("/a.txt"), mine("/b.txt")}));
  EXPECT_FALSE(server.exists("/anna/a.txt"));
  EXPECT_EQ("A", server.readFile("/anna/b.txt"));
  ASSERT_EQ(0, run({"/bin/mv", mine("/b.txt"), mine("/sub/b.txt")}));
  EXPECT_EQ("A", server.readFile("/anna/sub/b.txt"));
  EXPECT_TRUE(listed(ls(mine("/sub")), "b.txt"));

  ASSERT_EQ(0, run({"/bin/mkdir", mine("/made")}));
  EXPECT_TRUE(server.exists("/anna/made"));
  ASSERT_EQ(0, run({"/bin/mv", mine("/sub"), mine("/made/moved")}));
  EXPECT_EQ("A", server.readFile("/anna/made/moved/b.txt"));
  // Entries exist for the system once their folder has been listed.
  EXPECT_TRUE(listed(ls(mine("/made/moved")), "b.txt"));
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/made/moved/b.txt")}, &out));
  EXPECT_EQ("A", out);

  const auto renames = server.requests(Quovan::QUOVAN_RENAME_COMMAND);
  ASSERT_EQ(3u, renames.size());
  EXPECT_EQ("/anna/a.txt", renames[0].formValue("fromname"));
  EXPECT_EQ("/anna/b.txt", renames[0].formValue("toname"));
  EXPECT_FALSE(renames[0].hasFormValue("overwrite"));
}

TEST_F(MountedVolumeTest, LocalOnlyNamesStayLocalUntilRenamedToANormalName) {
  browse();
  ASSERT_EQ(0, sh("echo draft > \"$1\"", {mine("/notes.tmp")}));
  ASSERT_EQ(0, run({"/bin/mkdir", volume->path("/.stash")}));
  ASSERT_EQ(0, run({"/bin/mkdir", volume->path("/.stash/sub")}));
  ASSERT_EQ(0, sh("echo a > \"$1\" && echo b > \"$2\"", {volume->path("/.stash/a.txt"),
                                                        volume->path("/.stash/sub/b.txt")}));
  EXPECT_EQ(0u, count("/upload"));
  EXPECT_EQ(0u, count(Quovan::QUOVAN_CREATEFOLDER_COMMAND));
  EXPECT_FALSE(server.exists("/anna/notes.tmp"));
  EXPECT_TRUE(listed(ls(mine("")), "notes.tmp"));

  ASSERT_EQ(0, run({"/bin/mv", mine("/notes.tmp"), mine("/notes.txt")}));
  EXPECT_EQ("draft\n", serverFileBecomes("/anna/notes.txt", "draft\n"));
  ASSERT_EQ(0, run({"/bin/mv", volume->path("/.stash"), mine("/stash")}));
  EXPECT_EQ("a\n", server.readFile("/anna/stash/a.txt"));
  EXPECT_EQ("b\n", server.readFile("/anna/stash/sub/b.txt"));
  EXPECT_TRUE(listed(ls(mine("")), "stash"));
}

// A folder renamed or moved onto an empty folder whose listing is cached (a
// folder made here a moment ago, or listed empty) lists what it holds as
// soon as the rename returns, and so do the folders below it.
TEST_F(MountedVolumeTest, AFolderRenamedOntoAnEmptyFolderListsWhatItHoldsAtOnce) {
  const auto fill = [&](const std::string& folder) {
    return sh("mkdir \"$1/sub\" && echo a > \"$1/a.txt\" && echo b > \"$1/b.txt\" && echo c > \"$1/c.txt\" && "
              "echo d > \"$1/sub/d.txt\"",
              {folder});
  };
  const auto sorted = [&](const std::string& folder) {
    auto names = ls(folder);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> held{"a.txt", "b.txt", "c.txt", "sub"};
  const std::vector<std::string> inSub{"d.txt"};
  server.makeFolder("/anna/box");
  browse();
  const struct {
    const char* what;
    std::string source, target;
    bool serverSource;  // the source is a server folder (else a local-only one)
  } cases[] = {
      {"a local-only folder onto a folder made here", "/.stage", "/dest", false},
      {"a server folder onto a folder made here", "/src", "/dest2", true},
      {"a server folder moved into another folder, onto an empty one there", "/src3", "/box/dest3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, run({"/bin/mkdir", mine(c.source)}));
    ASSERT_EQ(0, fill(mine(c.source)));
    if (c.serverSource) {
      ASSERT_TRUE(eventually([&] { return server.exists("/anna" + c.source + "/sub/d.txt"); }));
    }
    ASSERT_EQ(0, run({"/bin/mkdir", mine(c.target)}));
    EXPECT_TRUE(ls(mine(c.target)).empty());
    ASSERT_EQ(0, run({"/bin/mv", "-T", mine(c.source), mine(c.target)}));
    EXPECT_EQ(held, sorted(mine(c.target)));
    EXPECT_EQ(inSub, sorted(mine(c.target + "/sub")));
    EXPECT_EQ("d\n", catVolume(c.target.substr(1) + "/sub/d.txt"));
    EXPECT_EQ("a\n", server.readFile("/anna" + c.target + "/a.txt"));
  }
}

// A rename that what stands at the new name on the server does not allow is
// refused with the error a local rename gives, asks the server to move
// nothing, and changes neither name: a folder replaces only an empty folder
// (also one listed empty here that someone filled since), never a file, and
// a file never a folder (also where the listing here does not show it yet).
TEST_F(MountedVolumeTest, ARenameOntoWhatItMayNotReplaceChangesNothing) {
  server.putFile("/anna/folder/a.txt", "a");
  server.putFile("/anna/doc.txt", "d");
  server.putFile("/anna/full/theirs.txt", "theirs");
  server.makeFolder("/anna/filled");
  browse();
  EXPECT_TRUE(ls(mine("/filled")).empty());
  const struct {
    const char* what;
    const char* source;
    const char* target;
    std::function<void()> since;  // the server's change after the listing
    int error;
  } cases[] = {
      {"a folder onto one that holds a file", "/folder", "/full", [] {}, ENOTEMPTY},
      {"a folder onto one listed empty, filled since", "/folder", "/filled",
       [&] { server.putFile("/anna/filled/theirs.txt", "theirs"); }, ENOTEMPTY},
      {"a folder onto a file not listed yet", "/folder", "/later.txt",
       [&] { server.putFile("/anna/later.txt", "theirs"); }, ENOTDIR},
      {"a file onto an empty folder not listed yet", "/doc.txt", "/later", [&] { server.makeFolder("/anna/later"); },
       EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.since();
    server.clearRequests();
    EXPECT_EQ(-1, ::rename(mine(c.source).c_str(), mine(c.target).c_str()));
    EXPECT_EQ(c.error, errno) << std::strerror(errno);
    EXPECT_EQ(0u, count(Quovan::QUOVAN_RENAME_COMMAND));
  }
  EXPECT_EQ("a", server.readFile("/anna/folder/a.txt"));
  EXPECT_EQ("d", server.readFile("/anna/doc.txt"));
  EXPECT_EQ("theirs", server.readFile("/anna/full/theirs.txt"));
  EXPECT_EQ("theirs", server.readFile("/anna/filled/theirs.txt"));
  EXPECT_EQ("theirs", server.readFile("/anna/later.txt"));
  EXPECT_TRUE(server.exists("/anna/later"));
  EXPECT_EQ("a", catVolume("folder/a.txt"));
  EXPECT_EQ("d", catVolume("doc.txt"));
}

TEST_F(MountedVolumeTest, DeleteFilesAndFolders) {
  server.putFile("/anna/gone.txt", "x");
  server.makeFolder("/anna/tree");
  server.makeFolder("/anna/tree/inner");
  server.putFile("/anna/tree/inner/leaf.txt", "leaf");
  server.putFile("/anna/tree/top.txt", "top");
  browse();
  ASSERT_EQ(0, run({"/bin/rm", mine("/gone.txt")}));
  EXPECT_FALSE(server.exists("/anna/gone.txt"));
  EXPECT_FALSE(listed(ls(mine("")), "gone.txt"));

  // rmdir refuses a folder that still holds files; rm -r empties it first.
  EXPECT_NE(0, run({"/bin/rmdir", mine("/tree")}));
  EXPECT_TRUE(server.exists("/anna/tree/top.txt"));
  ASSERT_EQ(0, run({"/bin/rm", "-r", mine("/tree")}));
  EXPECT_FALSE(server.exists("/anna/tree"));

  ASSERT_EQ(0, run({"/bin/mkdir", mine("/empty")}));
  ASSERT_EQ(0, run({"/bin/rmdir", mine("/empty")}));
  EXPECT_FALSE(server.exists("/anna/empty"));
  EXPECT_FALSE(listed(ls(mine("")), "empty"));
}

// A rename over a file whose old content was read here: the next read gives
// the moved content and an append sends it with the append, whether the
// source was read before (its copy moves) or not (the server's file is
// fetched), with sizes alike (no size tells the old copy from the new file)
// or not. No conflict copy: nobody else changed anything.
TEST_F(MountedVolumeTest, RenameOverAFileReadBeforeLeavesNoOldCopyOfIt) {
  struct Case {
    const char* name;
    bool sourceRead;
    const char* source;  // the target holds "B"
  };
  const Case cases[] = {{"read-same", true, "A"}, {"read-other", true, "AAA"},
                        {"unread-same", false, "A"}, {"unread-other", false, "AAA"}};
  for (const Case& c : cases) {
    server.putFile(std::string("/anna/") + c.name + "-a.txt", c.source, 1600000000);
    server.putFile(std::string("/anna/") + c.name + "-b.txt", "B", 1600000050);
  }
  browse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = mine(std::string("/") + c.name + "-a.txt");
    const std::string b = mine(std::string("/") + c.name + "-b.txt");
    std::string out;
    ASSERT_EQ(0, run({"/bin/cat", b}, &out));
    EXPECT_EQ("B", out);
    if (c.sourceRead) {
      ASSERT_EQ(0, run({"/bin/cat", a}, &out));
    }
    ASSERT_EQ(0, run({"/bin/mv", a, b}));
    ASSERT_EQ(0, run({"/bin/cat", b}, &out));
    EXPECT_EQ(c.source, out);
    ASSERT_EQ(0, sh("printf ' more' >> \"$1\"", {b}));
    const std::string expected = std::string(c.source) + " more";
    EXPECT_EQ(expected, serverFileBecomes(std::string("/anna/") + c.name + "-b.txt", expected));
    EXPECT_FALSE(server.exists(std::string("/anna/") + c.name + "-a.txt"));
  }
  for (const auto& name : ls(mine(""))) EXPECT_EQ(std::string::npos, name.find("conflict")) << name;
}

// A program's temporary of an ordinary name, whose upload at close was
// answered by a page the server never stored, renamed over the document it
// was made from: what the server holds of the temporary (the empty file its
// create sent) is not what the program wrote, so it never lands on the
// document. What the program wrote does, by the time the rename returns, and
// the temporary leaves the server.
TEST_F(MountedVolumeTest, ATemporaryRenamedOverAFileLandsWithWhatTheProgramWrote) {
  server.putFile("/anna/doc.txt", "v1", 1600000000);
  browse();
  ASSERT_EQ("v1", catVolume("doc.txt"));
  // Past the empty file the create sends first.
  server.injectFault("/upload", PxTest::ServerFault::reply(200, "OK", "text/plain").after(1).times(1));
  ASSERT_EQ(0, sh("printf %s \"$2\" > \"$1\"", {mine("/sedAb12"), "what the program wrote"}));
  ASSERT_TRUE(eventually([&] { return hasActivity("Upload of /anna/sedAb12 failed"); }));
  ASSERT_EQ("", server.readFile("/anna/sedAb12"));
  ASSERT_EQ(0, ::rename(mine("/sedAb12").c_str(), mine("/doc.txt").c_str())) << std::strerror(errno);
  EXPECT_EQ("what the program wrote", server.readFile("/anna/doc.txt"));
  EXPECT_FALSE(server.exists("/anna/sedAb12"));
  EXPECT_EQ("what the program wrote", catVolume("doc.txt"));
}

// A rename whose answer is lost on its way (the server did it): the volume
// asks the server, says the rename succeeded, and the moved file is what a
// later rename over it and an append replace, with no conflict copy; one
// the server refused is still an error and changes nothing.
TEST_F(MountedVolumeTest, ARenameWhoseAnswerWasLostIsTakenAsDoneWhenTheServerDidIt) {
  server.putFile("/anna/first.txt", "first", 1600000000);
  server.putFile("/anna/second.txt", "second", 1600000050);
  server.putFile("/anna/kept.txt", "kept", 1600000000);
  server.putFile("/anna/stays.txt", "stays");
  browse();
  std::string out;
  ASSERT_EQ(0, run({"/bin/cat", mine("/second.txt")}, &out));
  server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::cut().times(1));
  ASSERT_EQ(0, run({"/bin/mv", mine("/first.txt"), mine("/second.txt")}, &out)) << out;
  EXPECT_EQ("first", server.readFile("/anna/second.txt"));
  ASSERT_EQ(0, run({"/bin/cat", mine("/second.txt")}, &out));
  EXPECT_EQ("first", out);
  ASSERT_EQ(0, run({"/bin/mv", mine("/kept.txt"), mine("/second.txt")}, &out)) << out;
  ASSERT_EQ(0, sh("printf ' more' >> \"$1\"", {mine("/second.txt")}));
  EXPECT_EQ("kept more", serverFileBecomes("/anna/second.txt", "kept more"));
  for (const auto& name : ls(mine(""))) EXPECT_EQ(std::string::npos, name.find("conflict")) << name;

  server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::httpStatus(500).times(1));
  EXPECT_NE(0, run({"/bin/mv", mine("/stays.txt"), mine("/moved.txt")}, &out));
  EXPECT_TRUE(server.exists("/anna/stays.txt"));
  EXPECT_FALSE(server.exists("/anna/moved.txt"));
  EXPECT_TRUE(listed(ls(mine("")), "stays.txt"));

  // Another client removed the source meanwhile and the rename went
  // unanswered without being done: the target's own version is no sign of
  // it, and the rename fails.
  PxVolume::setStepHook([&](const std::string& step, const std::string&) {
    if (step != "rename") return;
    ::unlink(server.localPath("/anna/stays.txt").c_str());
    server.injectFault(Quovan::QUOVAN_RENAME_COMMAND, PxTest::ServerFault::drop().times(1));
  });
  EXPECT_NE(0, run({"/bin/mv", mine("/stays.txt"), mine("/second.txt")}, &out));
  PxVolume::setStepHook(nullptr);
  EXPECT_FALSE(server.exists("/anna/stays.txt"));
  EXPECT_EQ("kept more", server.readFile("/anna/second.txt"));
  ASSERT_EQ(0, run({"/bin/cat", mine("/second.txt")}, &out));
  EXPECT_EQ("kept more", out);
}

// A removal whose answer is lost on its way: the volume asks the server, and
// when the server did it, the removal succeeded here too (the name is gone
// and can be made again); one that failed on the server still fails and
// leaves the entry where it was.
TEST_F(MountedVolumeTest, ARemovalWhoseAnswerWasLostIsTakenAsDoneWhenTheServerDidIt) {
  struct Case {
    const char* name;
    bool folder;
    PxTest::ServerFault fault;
    bool done;  // the server carried it out
  };
  const Case cases[] = {{"cut.txt", false, PxTest::ServerFault::cut(), true},
                        {"cut-folder", true, PxTest::ServerFault::cut(), true},
                        {"failed.txt", false, PxTest::ServerFault::httpStatus(502), false}};
  for (const auto& c : cases) {
    if (c.folder)
      server.makeFolder(std::string("/anna/") + c.name);
    else
      server.putFile(std::string("/anna/") + c.name, "content");
  }
  browse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.injectFault(Quovan::QUOVAN_DELETE_COMMAND, PxTest::ServerFault(c.fault).times(1));
    std::string out;
    const int status = run({c.folder ? "/bin/rmdir" : "/bin/rm", mine(std::string("/") + c.name)}, &out);
    EXPECT_EQ(c.done, status == 0) << out;
    EXPECT_EQ(!c.done, server.exists(std::string("/anna/") + c.name));
    EXPECT_EQ(!c.done, listed(ls(mine("")), c.name));
    if (c.done) {
      EXPECT_EQ(0, c.folder ? run({"/bin/mkdir", mine(std::string("/") + c.name)}, &out)
                            : sh("printf again > \"$1\"", {mine(std::string("/") + c.name)}, &out))
          << out;
      EXPECT_TRUE(eventually([&] { return server.exists(std::string("/anna/") + c.name); }));
    }
  }
}

// A folder that another client made since the last listing exists: mkdir
// says so, and mkdir -p goes on below it. What mkdir -p expects is no error
// in the log.
TEST_F(MountedVolumeTest, MkdirOfAFolderMadeOnTheServerMeanwhileSaysItExists) {
  browse();
  server.makeFolder("/anna/theirs/inner");
  PxTest::LogCapture rootErrors("root", Poco::Message::PRIO_ERROR);
  PxTest::LogCapture volumeErrors("pxwendrix", Poco::Message::PRIO_ERROR);
  std::string out;
  EXPECT_NE(0, run({"/bin/mkdir", mine("/theirs")}, &out));
  EXPECT_NE(std::string::npos, out.find("File exists")) << out;
  ASSERT_EQ(0, run({"/bin/mkdir", "-p", mine("/theirs/inner/mine")}, &out)) << out;
  EXPECT_TRUE(server.exists("/anna/theirs/inner/mine"));
  EXPECT_TRUE(listed(ls(mine("/theirs/inner")), "mine"));
  EXPECT_EQ("", rootErrors.all() + volumeErrors.all());
}

}  // namespace
