/*
 * Pins down when one dotted version counts as newer than another, with the flag choosing which
 * argument must be the newer one.
 */
#include "client/engine/VersionCompare.h"

#include <gtest/gtest.h>

namespace {

using Quovan::Util::compareVersions;

TEST(VersionCompare, CandidateAgainstBuiltInVersion) {
  const std::string builtIn = "17.3.0.37689";
  // A text without exactly four parts is never newer: "17.4" gives false although 4 > 3. An empty
  // part still counts as a part, so "17.3..37690" wins on 37690 > 37689.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"17.3.0.37690", true},   {"17.3.1.0", true},        {"18.0.0.0beta", true},
      {" 18 .0.0.0", true},     {"17.3.0.37689", false},   {"17.03.0.037689", false},
      {"16.9.9.99999", false},  {"17.3.0.x", false},       {"17.3..37690", true},
      {"17.4", false},          {"17.3.0.37690.1", false}, {"", false},
      {"99999999999.0.0.0", true},
      // Parts are numbers, not texts: a longer part is the larger one.
      {"17.10.0.0", true},      {"17.3.0.100000", true},   {"9.9.9.9", false},
      {"17.3.0.4000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, compareVersions(builtIn, c.first, true)) << "[" << c.first << "]";
}

TEST(VersionCompare, FlagClearComparesTheOtherWay) {
  EXPECT_TRUE(compareVersions("18.0.0.0", "17.9.9.9", false));
  EXPECT_FALSE(compareVersions("17.9.9.9", "18.0.0.0", false));
  EXPECT_FALSE(compareVersions("", "17.9.9.9", false));
  // Reading the missing fourth part as 0 would give true here, since 4 > 0.
  EXPECT_FALSE(compareVersions("1.2.3", "1.2.3.4", true));
}

}  // namespace
