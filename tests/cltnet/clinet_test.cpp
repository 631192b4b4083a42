// clinet driven by an independent scripted peer (clinet_check.py): hello, ids, split and joined
// frames, receipts, hostile frames, compression envelopes, transactions, refused and silent
// servers, and no packet left allocated at the end of any run.
#include <gtest/gtest.h>
#include <unistd.h>

#include "run_oracle.h"

TEST(ClientFacadeTool, ScriptedPeer) {
  const std::string tool = std::string(VK_BINARY_DIR) + "/clinet";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "build the clinet target first";
  int status = -1;
  std::string out = RunOracle(
      "python3 " + std::string(VK_SOURCE_DIR) + "/tests/cltnet/clinet_check.py " + tool + " 2>&1", "", &status);
  EXPECT_EQ(status, 0) << out;
}
