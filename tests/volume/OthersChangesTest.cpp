// What others do on the server shows here, and what this client did stays
// done, on a real mount with the server's own files changed underneath (as
// another client or the server's owner would): a file or folder removed
// there after it was read here is gone here too and can be made again; a
// folder renamed here leaves nothing at its old name; a listing that fails
// after a removal or rename here does not bring the old name back; a file
// changed there is read fresh once its folder is listed again; a removal
// here of what someone else removed already succeeds, and a folder removed
// here never takes along what someone else put in it.
#include "MountedVolume.h"

#include "client/volume/VolumeOps.h"
#include "connector/Constants.h"

#include <Poco/File.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

class OthersChangesTest : public MountedVolumeTest {
 protected:
  // Whether the volume says the name of "/My Files" exists.
  bool exists(const std::string& name) {
    struct stat st;
    return ::stat(mine("/" + name).c_str(), &st) == 0;
  }
  int statError(const std::string& name) {
    struct stat st;
    return ::stat(mine("/" + name).c_str(), &st) == 0 ? 0 : errno;
  }
  bool names(const std::vector<std::string>& listing, const std::string& name) {
    return std::find(listing.begin(), listing.end(), name) != listing.end();
  }
  // Someone else removes a server entry (file or folder with its content).
  void removeOnServer(const std::string& serverPath) { Poco::File(server.localPath(serverPath)).remove(true); }
  // The names the server's "/anna" holds (hidden ones too) that contain `part`.
  std::vector<std::string> serverNames(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(server.localPath("/anna"))) {
      const std::string name = entry.path().filename().string();
      if (name.find(part) != std::string::npos) found.push_back(name);
    }
    return found;
  }
};

// Read here, then removed on the server: once the folder is listed again the
// names are gone (stat: no such file, also for what the kernel kept), their
// copies too, and each can be made again at once.
TEST_F(OthersChangesTest, AFileAndAFolderRemovedElsewhereAfterTheyWereReadAreGoneAndCanBeMadeAgain) {
  server.putFile("/anna/gone.txt", "read here");
  server.makeFolder("/anna/gone-folder");
  server.putFile("/anna/gone-folder/x.txt", "inside");
  browse();
  EXPECT_EQ("read here", catVolume("gone.txt"));
  EXPECT_EQ("inside", catVolume("gone-folder/x.txt"));
  removeOnServer("/anna/gone.txt");
  removeOnServer("/anna/gone-folder");
  // The folder's listing ages out (the freshness period passes).
  volume->engine().expireListings();
  EXPECT_TRUE(eventually([&] { return statError("gone.txt") == ENOENT && statError("gone-folder") == ENOENT; }))
      << "gone.txt: " << statError("gone.txt") << ", gone-folder: " << statError("gone-folder");
  EXPECT_FALSE(names(ls(mine("")), "gone.txt"));
  EXPECT_EQ(ENOENT, statError("gone-folder/x.txt"));
  EXPECT_FALSE(Poco::File(volume->cachePath("/My Files/gone.txt")).exists());
  EXPECT_FALSE(Poco::File(volume->cachePath("/My Files/gone-folder")).exists());

  std::string out;
  ASSERT_EQ(0, run({"/bin/mkdir", "-p", mine("/gone-folder/sub")}, &out)) << out;
  EXPECT_TRUE(server.exists("/anna/gone-folder/sub"));
  EXPECT_EQ(std::vector<std::string>{"sub"}, ls(mine("/gone-folder")));
  ASSERT_EQ(0, sh("printf again > \"$1\"", {mine("/gone.txt")}, &out)) << out;
  EXPECT_EQ("again", serverFileBecomes("/anna/gone.txt", "again"));
  EXPECT_EQ("again", catVolume("gone.txt"));
}

// A folder renamed here takes its listing along: a folder made at the old
// name is empty, the moved file is in the new one.
TEST_F(OthersChangesTest, AFolderMadeAtTheNameOfOneRenamedHereIsEmpty) {
  server.makeFolder("/anna/A");
  server.putFile("/anna/A/x.txt", "x");
  browse();
  EXPECT_EQ(std::vector<std::string>{"x.txt"}, ls(mine("/A")));
  EXPECT_EQ("x", catVolume("A/x.txt"));
  std::string out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/A"), mine("/B")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mkdir", mine("/A")}, &out)) << out;
  EXPECT_TRUE(ls(mine("/A")).empty());
  EXPECT_EQ(ENOENT, statError("A/x.txt"));
  EXPECT_EQ(std::vector<std::string>{"x.txt"}, ls(mine("/B")));
  EXPECT_EQ("x", catVolume("B/x.txt"));
  ASSERT_EQ(0, run({"/bin/rm", "-rf", mine("/A")}, &out)) << out;
  EXPECT_FALSE(server.exists("/anna/A"));
}

// Every listing fails right after a removal and a rename here succeeded: the
// removed and the old name stay gone, the new name stays, and a file can be
// made at the removed name. A listing that answers at all answers so.
TEST_F(OthersChangesTest, AFailedListingAfterARemovalAndARenameHereDoesNotBringTheOldNamesBack) {
  server.putFile("/anna/del.txt", "del");
  server.putFile("/anna/mv.txt", "mv");
  browse();
  server.injectFault(Quovan::QUOVAN_GETFILELIST_COMMAND, PxTest::ServerFault::httpStatus(500));
  std::string out;
  ASSERT_EQ(0, run({"/bin/rm", mine("/del.txt")}, &out)) << out;
  ASSERT_EQ(0, run({"/bin/mv", mine("/mv.txt"), mine("/mv2.txt")}, &out)) << out;
  for (bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "after the listing aged out" : "within the listing's freshness");
    if (aged) volume->engine().expireListings();
    EXPECT_EQ(ENOENT, statError("del.txt"));
    EXPECT_EQ(ENOENT, statError("mv.txt"));
    EXPECT_EQ(0, statError("mv2.txt"));
    std::string listing;
    if (run({"/bin/ls", "-1A", mine("")}, &listing) == 0) {
      EXPECT_EQ(std::string::npos, listing.find("del.txt")) << listing;
      EXPECT_EQ(std::string::npos, listing.find("mv.txt\n")) << listing;
      EXPECT_NE(std::string::npos, listing.find("mv2.txt")) << listing;
    }
  }
  ASSERT_EQ(0, sh("printf new > \"$1\"", {mine("/del.txt")}, &out)) << out;
  EXPECT_EQ("new", serverFileBecomes("/anna/del.txt", "new"));
  server.clearFaults();
  volume->engine().expireListings();
  const auto listing = ls(mine(""));
  EXPECT_TRUE(names(listing, "del.txt") && names(listing, "mv2.txt") && !names(listing, "mv.txt"));
}

// Someone else changes a file this client has read: once its folder is
// listed again (within the listing's period, long before the heartbeat
// forgets what it knew of the server's files) the new content is read.
TEST_F(OthersChangesTest, AFileChangedElsewhereIsReadFreshOnceItsFolderIsListedAgain) {
  server.putFile("/anna/f.txt", "version one", 1600000000);
  browse();
  EXPECT_EQ("version one", catVolume("f.txt"));
  server.putFile("/anna/f.txt", "version two, longer", 1600000100);
  volume->engine().expireListings();
  std::string out;
  EXPECT_TRUE(eventually([&] {
    ls(mine(""));
    return run({"/bin/cat", mine("/f.txt")}, &out) == 0 && out == "version two, longer";
  })) << out;
}

// Removed here while someone else removes it too: before this client
// asked (a name listed, never read), or between its check and its request
// (the server answers "File not found"); and a folder the server no longer
// has. Each removal succeeds and the name is gone.
TEST_F(OthersChangesTest, RemovingWhatTheServerNoLongerHasSucceeds) {
  server.putFile("/anna/listed.txt", "listed");
  server.putFile("/anna/raced.txt", "raced");
  server.makeFolder("/anna/gone-folder");
  browse();
  ASSERT_TRUE(exists("listed.txt") && exists("raced.txt") && exists("gone-folder"));
  removeOnServer("/anna/listed.txt");
  removeOnServer("/anna/gone-folder");
  std::string out;
  EXPECT_EQ(0, run({"/bin/rm", mine("/listed.txt")}, &out)) << out;
  EXPECT_EQ(0, run({"/bin/rmdir", mine("/gone-folder")}, &out)) << out;
  PxVolume::setStepHook([&](const std::string& step, const std::string& path) {
    if (step == "remove" && path == "/anna/raced.txt") removeOnServer(path);
  });
  EXPECT_EQ(0, run({"/bin/rm", mine("/raced.txt")}, &out)) << out;
  PxVolume::setStepHook(nullptr);
  for (const char* name : {"listed.txt", "raced.txt", "gone-folder"}) EXPECT_EQ(ENOENT, statError(name)) << name;
}

// A folder found empty here gets a file from someone else before the server
// is asked to remove it: the server deletes a folder with its content, so
// the folder is taken aside first and looked into there. A file put in
// before it was taken aside keeps the folder (ENOTEMPTY, nothing deleted);
// one put at the folder's path after it was taken aside lands in a folder
// of its own, which stays.
TEST_F(OthersChangesTest, ARemovedFolderNeverTakesAlongAFileSomeoneElsePutInIt) {
  struct Case {
    const char* step;
    bool removed;
  };
  const Case cases[] = {{"rmdir", false}, {"rmdir-aside", true}};
  for (const Case& c : cases) server.makeFolder(std::string("/anna/box-") + c.step);
  browse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string folder = std::string("/anna/box-") + c.step;
    ASSERT_TRUE(ls(mine(folder.substr(5))).empty());
    PxVolume::setStepHook([&](const std::string& step, const std::string&) {
      if (step == c.step) server.putFile(folder + "/late.txt", "theirs");
    });
    std::string out;
    const int status = run({"/bin/rmdir", mine(folder.substr(5))}, &out);
    PxVolume::setStepHook(nullptr);
    EXPECT_EQ(c.removed, status == 0) << out;
    EXPECT_EQ("theirs", server.readFile(folder + "/late.txt"));
    if (!c.removed) {
      EXPECT_NE(std::string::npos, out.find("not empty")) << out;
      EXPECT_EQ(std::vector<std::string>{"late.txt"}, ls(mine(folder.substr(5))));
    }
  }
  // Nothing is left under a private name.
  for (const auto& name : ls(mine(""))) EXPECT_EQ(std::string::npos, name.find("removing")) << name;
  std::string out;
  ASSERT_EQ(0, run({"/bin/ls", "-A", server.localPath("/anna")}, &out));
  EXPECT_EQ(std::string::npos, out.find(".removing-")) << out;
}

// A kill between the steps of a folder's removal (moved aside, then removed
// or put back) leaves it under a private name on the server, and one during
// an upload over a file leaves its temporary. The next run's listing of the
// parent puts the folder back at its name (free), beside it (taken since),
// or removes it (empty), and removes the temporary, whose file is gone.
TEST_F(OthersChangesTest, WhatAKillLeftOnTheServerIsClearedAtTheNextListing) {
  struct Case {
    std::string name;
    bool holds;  // something was put in it
    bool taken;  // someone else made a folder of its name since
  };
  // A name so long that its aside name holds it cut.
  const std::string longName = std::string(240, 'k');
  const Case cases[] = {
      {"kept", true, false}, {"taken", true, true}, {"emptied", false, false}, {longName, true, false}};
  for (const Case& c : cases) server.makeFolder("/anna/" + c.name);
  server.putFile("/anna/doc.txt", "v0");
  server.putFile("/anna/" + std::string(240, 'l') + ".txt", "v0");
  browse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10));
    const std::string folder = "/anna/" + c.name;
    std::string aside;
    // The client's own files of this moment (a note of a name cut in the
    // aside name), as a kill would leave them.
    const std::string data = Platform::appSupportFolder("Pexoria", "Wendrix") + "data";
    std::map<std::string, std::string> notes;
    PxVolume::setStepHook([&](const std::string& step, const std::string& path) {
      if (step != "rmdir-aside" || path != folder) return;
      const std::string end = "-" + c.name.substr(0, 100);
      for (const std::string& name : serverNames(".removing-"))
        if (name.size() > end.size() && name.find(end) != std::string::npos &&
            (c.name.size() > 100 || name.compare(name.size() - end.size(), end.size(), end) == 0))
          aside = "/anna/" + name;
      if (c.holds) server.putFile(aside + "/late.txt", "theirs");
      for (const auto& entry : std::filesystem::directory_iterator(data))
        if (entry.path().filename().string().rfind("aside-", 0) == 0)
          notes[entry.path().string()] = PxTest::readWholeFile(entry.path().string());
    });
    std::string out;
    run({"/bin/rmdir", mine(folder.substr(5))}, &out);
    PxVolume::setStepHook(nullptr);
    ASSERT_FALSE(aside.empty()) << out;
    // What a kill before the folder was put back or removed leaves.
    for (const auto& note : notes) PxTest::writeWholeFile(note.first, note.second);
    if (c.holds)
      ASSERT_EQ(0, std::rename(server.localPath(folder).c_str(), server.localPath(aside).c_str()));
    else
      server.makeFolder(aside);
    if (c.taken) server.makeFolder(folder);
  }
  // An upload over a file, its temporary kept as a kill before the move
  // would leave it; the file is removed by someone else since. So too of a
  // name so long that its temporary's name holds it cut.
  for (const std::string& doc : {std::string("doc.txt"), std::string(240, 'l') + ".txt"}) {
    SCOPED_TRACE(doc.substr(0, 10));
    std::string flight, flown;
    PxVolume::setStepHook([&](const std::string& step, const std::string&) {
      if (step != "land") return;
      for (const std::string& name : serverNames(".upload"))
        if (name.rfind("." + doc.substr(0, 5), 0) == 0) flight = "/anna/" + name;
      flown = server.readFile(flight);
    });
    ASSERT_EQ(0, sh("printf v1 > \"$1\"", {mine("/" + doc)}));
    EXPECT_EQ("v1", serverFileBecomes("/anna/" + doc, "v1"));
    PxVolume::setStepHook(nullptr);
    ASSERT_FALSE(flight.empty());
    server.putFile(flight, flown);
    removeOnServer("/anna/" + doc);
  }

  volume->restart();
  const std::vector<std::string> listed = ls(mine(""));
  EXPECT_TRUE(names(listed, "kept"));
  EXPECT_EQ("theirs", catVolume("kept/late.txt"));
  EXPECT_TRUE(names(listed, "taken"));
  EXPECT_TRUE(ls(mine("/taken")).empty());
  std::vector<std::string> beside;
  for (const std::string& name : listed)
    if (name.rfind("taken (conflict ", 0) == 0) beside.push_back(name);
  ASSERT_EQ(1u, beside.size());
  EXPECT_EQ("theirs", catVolume(beside[0] + "/late.txt"));
  EXPECT_FALSE(names(listed, "emptied"));
  EXPECT_TRUE(names(listed, longName));
  if (names(listed, longName)) {
    EXPECT_EQ("theirs", catVolume(longName + "/late.txt"));
  }
  EXPECT_TRUE(serverNames(".removing-").empty());
  EXPECT_TRUE(serverNames(".upload").empty());
}

}  // namespace
