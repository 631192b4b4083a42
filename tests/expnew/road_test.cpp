// The road of the README on a few records: scripts/road.sh makes a fresh database, imports the
// first records of the sample catalogue with ostrana, starts dorvik on it, finds a title's record
// through the server and shows its ISO 2709 export with yaz-marcdump (the independent reader).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "impfix.h"
#include "scratch.h"

using namespace imptest;

namespace {

TEST(RoadTest, ImportServeFindAndExport) {
  int st = -1;
  RunCommand("command -v yaz-marcdump >/dev/null 2>&1", &st);
  if (st != 0) GTEST_SKIP() << "yaz-marcdump is not installed (package yaz)";
  TScratchDir dir("road");
  std::string out = RunCommand("ROAD_LIMIT=5 timeout 300 bash " + std::string(VK_SOURCE_DIR) + "/scripts/road.sh " +
                                   std::string(VK_BINARY_DIR) + " " + dir.path() + " 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find(u8"új:"), std::string::npos) << out;
  EXPECT_NE(out.find("word \"masterpieces\": a"), std::string::npos) << out;
  EXPECT_NE(out.find("245 10 $a 10 operatic masterpieces"), std::string::npos) << out;
  EXPECT_NE(out.find("100 10 $a Downes, $j Olin"), std::string::npos) << out;
}

}  // namespace
