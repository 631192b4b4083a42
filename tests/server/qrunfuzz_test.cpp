// Mutation run over the run and explain requests: blocks that the real compiler made, with random
// bytes changed, sent as run and as explain requests through the harness (qrun_harness.h). Every
// request gets exactly one answer (a result, an error or the listing), no request stays
// registered, no set is left and no packet is lost. A few seconds by default;
// VK_QRUN_FUZZ_ROUNDS sets the number of mutated blocks.
#include "qrun_harness.h"

#include <cstdlib>
#include <random>

class QueryRunnerFuzz : public QRunHarness {};

TEST_F(QueryRunnerFuzz, MutatedBlocksGetOneAnswerAndLeaveNothing) {
  const char* corpus[] = {
      "KERESS CIM=alma",
      "KERESS CIM=a ES EV=b",
      "KERESS CIM=a VAGY b ES c ES d DE NEM e",
      "KERESS CIM=a--b",
      "S1 = KERESS CIM=a\nS2 = KERESS CIM=b\nS0 = S1 VAGY S2",
      "S1 = (DREF = a1,b2)\nS0 = RENDEZD S1 ar1.2",
      "S1 = KERESS CIM=a\nS0 = RENDEZD S1 #CIM",
      "S1 = KERESS CIM=a\nS0 = S1 ES &15 ES &16",
      "S1 = KERESS CIM=?%1?\nS0 = S1",
      "S0 = &&\"tarolt\"",
  };
  std::vector<Bytes> blocks;
  for (const char* q : corpus) {
    Bytes b = Compiled(q);
    if (!b.empty()) blocks.push_back(b);
  }
  ASSERT_GE(blocks.size(), 4u);
  const char* env = std::getenv("VK_QRUN_FUZZ_ROUNDS");
  int rounds = env ? std::atoi(env) : 1500;
  std::mt19937 rng(12345);
  g.stored["tarolt"] = {"aq12", "KERESS CIM=alma ES &17"};
  int ran = 0;  // rounds whose block passed the checks and ran or was explained
  for (int r = 0; r < rounds; r++) {
    Bytes b = blocks[rng() % blocks.size()];
    int changes = 1 + int(rng() % 4);
    for (int i = 0; i < changes; i++) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = uint8_t(rng()); break;
        case 1: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        default: b[at] = uint8_t(rng() % 2 ? 0xFF : 0); break;
      }
    }
    uint16_t flags = (rng() % 3 == 0) ? 2 : 1;
    Bytes extra;
    if (rng() % 2) {
      flags |= QRUN_PARAMS;
      extra = Params({qrun_harness::Own("x"), qrun_harness::Own("15")});
    }
    FakeServices keepStored;
    keepStored.stored = g.stored;
    g = keepStored;
    g.live[15] = 2;
    g.live[16] = 3;
    g.live[17] = 4;
    size_t live = PacketsAllocated();
    std::vector<ClientAns> ans = Run(RunReq(b, flags, extra));
    ASSERT_EQ(ans.size(), 1u) << "round " << r;
    uint16_t code = W(ans[0].body, 0);
    EXPECT_TRUE(code == 0x8002 || code == 0x8FF0 || code == 0x8111) << std::hex << code;
    int err = code == 0x8FF0 ? W(ans[0].body, 4) : 0;
    if (err != errBadPacket && err != errBadKerdVersion && err != errInvSerReq) ran++;
    ASSERT_EQ(InternalKeys(), 0) << "round " << r;
    for (auto& k : g.kills) ASSERT_EQ(k.second, 1) << "round " << r << " set " << k.first;
    int kept = code == 0x8002 ? W(ans[0].body, 2) : 0;
    for (auto& s : g.live)
      ASSERT_TRUE(s.first == kept || s.first == 15 || s.first == 16 || s.first == 17)
          << "round " << r << " set " << s.first << " left";
    ASSERT_EQ(PacketsAllocated(), live) << "round " << r;
  }
  // The mutations must not all be refused at the door.
  EXPECT_GT(ran, rounds / 10) << ran << " of " << rounds << " ran";
  RecordProperty("ran", ran);
}
