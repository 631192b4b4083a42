// The queue-length averages checked from outside (nettool avg against avg_check.py's model).
#include "run_oracle.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(CommStat, AveragesAgainstModel) {
  const std::string tool = std::string(VK_BINARY_DIR) + "/nettool";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the nettool target first";
  int status = -1;
  std::string out = RunOracle("python3 " + std::string(VK_SOURCE_DIR) +
                                  "/tests/ser_comm/avg_check.py " + tool + " 2>&1",
                              "", &status);
  EXPECT_EQ(status, 0) << out;
}
