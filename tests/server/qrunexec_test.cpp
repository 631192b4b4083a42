// The query runner's runs over the real packet queues and internal requests, with the group-0 and
// group-3 services replaced by fakes (qrun_harness.h): statements in order, byte for byte as the
// request builders make them, results and errors to the client, registers and sets killed once,
// cancels.
#include "qrun_harness.h"

// Adds nothing to the harness but the suite name; the sample description is built once for the
// whole suite and shared by its tests.
class QueryRunner : public QRunHarness {};

TEST_F(QueryRunner, OneKeySearchAnswersItsSetToTheClient) {
  Bytes kerd = Compiled("KERESS CIM=alma");
  std::vector<ClientAns> ans = Run(RunReq(kerd));
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(ans[0].client, 5);
  EXPECT_EQ(ans[0].pckid, 77);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002);
  EXPECT_EQ(W(ans[0].body, 2), 2000);
  EXPECT_EQ(L(ans[0].body, 4), 5);
  // One statement must cause exactly one sub-request, which is compared below byte for byte.
  ASSERT_EQ(g.subs.size(), 1u);
  // The find request as the builder makes it from the statement's index and data-file lists.
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(kerd.data());
  // The statement pointer leads into kerd, so kerd has to stay alive and unchanged while the
  // expected request is put together.
  const PRETER* u = KerUt(k, KER_HEADSIZE);
  int index = KerUtData(u, u->IfOff);
  std::vector<uint8_t> dfs;
  for (int i = 0; i < u->DfNum; i++) dfs.push_back(uint8_t(KerUtData(u, u->DfOff + i)));
  std::string key = QRunGetToken(k, uint16_t(u->op1));
  const char* keys[1] = {key.c_str()};
  Bytes want = Layout_FindKeyRec2(1, &index, keys, 0xFFFF, 25, 1, 0x11FF, 1, int(dfs.size()),
                                  dfs.data(), NO_LOCK_REQ);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(g.subs[0], want);
  ExpectClean(2000);
  // ExpectClean would also accept a result set that was killed once, so this line proves that the
  // set was left alive for the client.
  EXPECT_EQ(g.kills.count(2000), 0u);
}

// A find size of 0 makes the fake answer with an error and create no set. The client gets the code
// with an empty text, unlike other errors, which carry the step suffix.
TEST_F(QueryRunner, NothingFoundAnswersKeyNotFoundWithoutSuffix) {
  g.findSize = 0;
  std::vector<ClientAns> ans = Run(RunReq(Compiled("KERESS CIM=alma")));
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8FF0);
  EXPECT_EQ(W(ans[0].body, 2), srQRun);
  EXPECT_EQ(W(ans[0].body, 4), KEY_NOT_FOUND);
  EXPECT_EQ(ErrText(ans[0]), "");
  ExpectClean();
}

TEST_F(QueryRunner, SetOperatorsCombineTheStatementsAndKillTemporaries) {
  std::vector<ClientAns> ans = Run(RunReq(Compiled("KERESS CIM=alma ES SZERZO=korte")));
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002);
  // The result's number depends on how many sub-requests the optimised block makes, so it is read
  // from the answer. All other sets must be gone by then.
  int result = W(ans[0].body, 2);
  EXPECT_GE(g.subs.size(), 1u);
  ExpectClean(result);
}

TEST_F(QueryRunner, AServiceErrorEndsTheRunWithTheStepSuffix) {
  g.failCode = errThCheck;
  std::vector<ClientAns> ans = Run(RunReq(Compiled("KERESS CIM=alma")));
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8FF0);
  EXPECT_EQ(W(ans[0].body, 4), errThCheck);
  EXPECT_NE(ErrText(ans[0]).find("U1:KERESS"), std::string::npos) << ErrText(ans[0]);
  ExpectClean();
}

// A progress answer is passed on at once and must not be taken for the statement's result.
TEST_F(QueryRunner, ProgressAnswersReachTheClientAndTheRunGoesOn) {
  g.progress = true;
  std::vector<ClientAns> ans = Run(RunReq(Compiled("KERESS CIM=alma")));
  ASSERT_EQ(ans.size(), 2u);
  EXPECT_EQ(W(ans[0].body, 0), 0x8304);
  EXPECT_EQ(W(ans[1].body, 0), 0x8002);
}

TEST_F(QueryRunner, ProfileAnswerPrecedesTheResult) {
  std::vector<ClientAns> ans = Run(RunReq(Compiled("KERESS CIM=alma"), 1 | QRUN_PROFILE));
  ASSERT_EQ(ans.size(), 2u);
  ASSERT_EQ(W(ans[0].body, 0), saQProfile);
  EXPECT_EQ(W(ans[0].body, 4), 1);
  EXPECT_EQ(ans[0].body.size() >= 10, true);
  EXPECT_EQ(W(ans[1].body, 0), 0x8002);
}

// Cancels after 0, 1, 2 and 3 served packets, so the cut falls at different stages of the run.
// Whatever the stage, the client hears nothing more, no set is killed twice and the packet count
// returns to its starting value.
TEST_F(QueryRunner, CancelBetweenStatementsSendsNothingAndLeavesNoSet) {
  Bytes kerd = Compiled("KERESS CIM=alma ES SZERZO=korte");
  for (int turns = 0; turns < 4; turns++) {
    SCOPED_TRACE(turns);
    // SetUp runs once for the whole test, so the recorded kills and sets have to be cleared for
    // each round.
    g = FakeServices();
    size_t live = PacketsAllocated();
    Start(RunReq(kerd));
    std::vector<ClientAns> before = Pump(turns);
    Cancel(5, 77, PCK_ERR_KILL);
    std::vector<ClientAns> after = Pump();
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(InternalKeys(), 0);
    for (auto& k : g.kills) EXPECT_EQ(k.second, 1);
    // If an answer had already gone out, its set belongs to the client and may stay alive;
    // otherwise no set may remain.
    if (before.empty()) {
      EXPECT_TRUE(g.live.empty()) << "a set left after the cancel";
    }
    EXPECT_EQ(PacketsAllocated(), live);
  }
}
