// The cached listings and this client's own changes: a listing asked for
// before an own change dropped its folder's listings (a folder renamed onto
// it, removed, renamed away) is published aged, for it and the folders below
// it; one asked for after the change is published fresh.
#include "client/volume/FileStateTable.h"
#include "client/volume/ListingTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using PxVolume::FileStateTable;
using PxVolume::FolderListing;
using PxVolume::ListingTable;

std::shared_ptr<FolderListing> askedNow() {
  auto listing = std::make_shared<FolderListing>();
  listing->fetched = std::chrono::steady_clock::now();
  return listing;
}

TEST(ListingTableTest, AListingAskedForBeforeAnOwnChangeOfItsFolderIsPublishedAged) {
  const struct {
    const char* what;
    std::function<void(ListingTable&)> change;
  } changes[] = {
      {"a folder renamed onto it", [](ListingTable& t) { t.noteOwnFilling("/My Files/dest"); }},
      {"renamed away", [](ListingTable& t) { t.noteOwnRename("/My Files", "dest", "/My Files", "moved", "/anna/moved"); }},
      {"removed", [](ListingTable& t) { t.noteOwnRemoval("/My Files", "dest"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ListingTable table;
    FileStateTable files;
    auto before = askedNow(), below = askedNow(), beside = askedNow();
    // The clock moves between the asking and the change.
    const auto asked = before->fetched;
    while (std::chrono::steady_clock::now() == asked) std::this_thread::yield();
    c.change(table);
    table.publish("/My Files/dest", before, files);
    table.publish("/My Files/dest/sub", below, files);
    table.publish("/My Files/dest.txt.d", beside, files);
    EXPECT_TRUE(table.hasListing("/My Files/dest"));
    EXPECT_FALSE(table.hasFreshListing("/My Files/dest"));
    EXPECT_FALSE(table.hasFreshListing("/My Files/dest/sub"));
    EXPECT_TRUE(table.hasFreshListing("/My Files/dest.txt.d")) << "a folder whose name only begins alike";
    const auto changed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() == changed) std::this_thread::yield();
    auto after = askedNow();
    table.publish("/My Files/dest", after, files);
    EXPECT_TRUE(table.hasFreshListing("/My Files/dest"));
  }
}

}  // namespace
