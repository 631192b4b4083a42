/*
 * Checks the TCP framing code against fixed vectors, then the whole transport. The first two tests
 * work in memory: headers go to bytes and back, and the validity predicates get values on both
 * sides of their limits. The last one hands a prebuilt stub program to a Python script and judges
 * by exit status.
 */
#include "run_oracle.h"
#include "tcpframe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

// Golden bytes of every frame command, both ways.
TEST(TcpFrame, GoldenBytes) {
  const struct {
    TCP_CONT_HEADER h;
    const char* hex;
  } cases[] = {
      {{TCP_CMD_HELLO, 3, TCP_MAGIC, 3}, "8c000300baab0300"},
      {{TCP_CMD_HELLO, 130, TCP_MAGIC_NOARRIVED, 130}, "8c008200abba8200"},
      {{TCP_CMD_HELLO_REPLY, 3, TCP_MAGIC, 3}, "0c000300baab0300"},
      {{TCP_CMD_DATA, 3, 0x0102, 56}, "0d00030002013800"},
      {{TCP_CMD_SERVER_DATA, 3, 0x8001, 65016}, "8d0003000180f8fd"},
      {{TCP_CMD_ARRIVED, 3, 0x0102, 3}, "8b00030002010300"},
      {{TCP_CMD_NOMEM, 3, 0xFFFE, 3}, "8a000300feff0300"},
      {{TCP_CMD_CLOSE, 3, TCP_MAGIC, 3}, "0f000300baab0300"},
  };
  for (auto& c : cases) {
    uint8_t b[8];
    EncodeFrameHeader(c.h, b);
    char hex[17];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // hex[16], hence 17 bytes.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
    EXPECT_STREQ(hex, c.hex);
    TCP_CONT_HEADER d = DecodeFrameHeader(b);
    EXPECT_EQ(std::memcmp(&d, &c.h, 8), 0) << c.hex;
    // Holds only where the host stores 16-bit fields low byte first and the struct has no padding:
    // 0x0102 must lie in memory as 02 01.
    EXPECT_EQ(std::memcmp(&c.h, b, 8), 0) << "the struct is the wire layout";
  }
}

TEST(TcpFrame, AcceptanceRules) {
  const struct {
    TCP_CONT_HEADER h;
    bool ok;
  } replies[] = {
      {{TCP_CMD_HELLO_REPLY, 5, TCP_MAGIC, 5}, true},
      {{TCP_CMD_HELLO_REPLY, 5, TCP_MAGIC_NOARRIVED, 5}, true},
      {{TCP_CMD_HELLO_REPLY, 5, 0x1234, 5}, false},
      {{TCP_CMD_HELLO_REPLY, 6, TCP_MAGIC, 5}, false},
      {{TCP_CMD_HELLO_REPLY, 5, TCP_MAGIC, 6}, false},
      {{TCP_CMD_DATA, 5, TCP_MAGIC, 5}, false},
  };
  for (auto& r : replies) EXPECT_EQ(HelloReplyValid(r.h, 5), r.ok) << r.h.packetid;
  // Info passes from 32 to 65016 inclusive, so 31 and 65017 probe the edges; id 0 and a node other
  // than 5 are refused.
  const struct {
    uint16_t node, id, info;
    bool ok;
  } data[] = {{5, 2, 32, true},    {5, 2, 65016, true}, {5, 0, 40, false}, {5, 2, 31, false},
              {5, 2, 65017, false}, {5, 2, 0, false},    {6, 2, 40, false}, {5, 2, 65280, false}};
  for (auto& d : data)
    EXPECT_EQ(DataHeaderValid(TCP_CONT_HEADER{TCP_CMD_DATA, d.node, d.id, d.info}, 5), d.ok)
        << d.node << " " << d.id << " " << d.info;
  // The frame's info must be the body length plus 16: 40 + 16 = 56, so 60 and 54 fail below.
  EXPECT_TRUE(DataBodyValid(2, 56, 2, 40, 0x1013));
  EXPECT_FALSE(DataBodyValid(2, 56, 4, 40, 0));
  EXPECT_FALSE(DataBodyValid(2, 60, 2, 40, 0));
  EXPECT_FALSE(DataBodyValid(2, 54, 2, 40, 0));
  // Differs from the accepted 0x08 only in bit 0x04.
  EXPECT_FALSE(DataBodyValid(2, 56, 2, 40, 0x0C));
  EXPECT_TRUE(DataBodyValid(2, 56, 2, 40, 0x08));
}

namespace {
void RunScenarios(const std::string& args) {
  const std::string stub = std::string(VK_BINARY_DIR) + "/tcpstub";
  // GTEST_SKIP returns from this helper only, which must therefore be void.
  if (access(stub.c_str(), X_OK) != 0) GTEST_SKIP() << "build the tcpstub target first";
  // Starts nonzero so that a status never filled in fails the check.
  int status = -1;
  std::string out = RunOracle("timeout 900 python3 " + std::string(VK_SOURCE_DIR) +
                                  "/tests/ser_comm/tcp_scenarios.py " + stub + " " + args +
                                  " 2>&1",
                              "", &status);
  EXPECT_EQ(status, 0) << out;
}
}  // namespace

// The scenario table, the Python client against the harness over loopback; then the load: 130
// clients with 100 requests each (VK_LOAD_REQUESTS=1000 for the long run), plain and with the
// signals masked and RLIMIT_SIGPENDING 2. One test, so that the two never compete for the machine.
TEST(TcpTransport, ScenariosAndLoad) { RunScenarios("--load"); }
