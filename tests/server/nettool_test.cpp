// nettool checked from outside by an independent Python checker (nettool_check.py).
#include "run_oracle.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(NetTool, OutsideChecks) {
  const std::string tool = std::string(VK_BINARY_DIR) + "/nettool";
  // The tool's path is the script's only argument. The script's standard error is folded into the
  // captured text, so a bad exit status is shown with the checker's messages.
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the nettool target first";
  int status = -1;
  std::string out = RunOracle("python3 " + std::string(VK_SOURCE_DIR) +
                                  "/tests/server/nettool_check.py " + tool + " 2>&1",
                              "", &status);
  EXPECT_EQ(status, 0) << out;
}
