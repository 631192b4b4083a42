// The query runner's runs over the real packet queues and internal requests, with the group-0 and
// group-3 services replaced by fakes that record every sub-request and answer it: statements in
// order, byte for byte as the request builders make them, results and errors to the client,
// registers and sets killed once, cancels, nesting limits.
#include "qrun.h"
#include "qrunbuild.h"
#include "qrunroute.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../ser_comm/queue_fixture.h"
#include "dbdesc.h"
#include "errans.h"
#include "findkeyrec.h"
#include "intreq.h"
#include "kercomp.h"
#include "pktreg.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "sample_desc.h"
#include "srvloop.h"
#include "srvprog.h"
#include "srvuser.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
uint16_t W(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
int32_t L(const Bytes& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

std::string Own(const char* ascii) {
  char buf[512];
  AsciiToUserN(ascii, buf, sizeof buf);
  return buf;
}

Bytes PacketBytes(PPacket p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return Bytes(b, b + GetPacketMem(p)->length);
}
Bytes Take(PPacket p) {
  Bytes b = PacketBytes(p);
  _FreePacket(p);
  return b;
}

// The fake services: sets are numbers from 2000 on with a size; every sub-request is recorded.
struct FakeServices {
  std::vector<Bytes> subs;
  std::map<int, int32_t> live;   // sets alive and their sizes
  std::map<int, int> kills;      // set -> times killed
  int next = 2000;
  int32_t findSize = 5;          // size of a find's set; 0 answers KEY_NOT_FOUND
  int32_t opSize = 3;            // size of the set of any other operation
  int failCode = 0;              // when set, every group-0/3 request is answered with it
  bool progress = false;         // a progress answer before each result
};
FakeServices g;

int NewSet(int32_t size) {
  int s = g.next++;
  g.live[s] = size;
  return s;
}

void AnswerThNew(PPacket req, int set, int32_t size) {
  PPacket a = X_AllocPacket(8, req);
  uint8_t* b = reinterpret_cast<uint8_t*>(a);
  KerSetWord(b, 0x8002);
  KerSetWord(b + 2, uint16_t(set));
  std::memcpy(b + 4, &size, 4);
  if (!X_SendPacket(a, req)) _FreePacket(a);
}

int FakeGroup(PPacket p) {
  g.subs.push_back(PacketBytes(p));
  uint16_t code = p->Code;
  if (g.failCode) {
    X_SendError(p, g.failCode);
    return 0;
  }
  if (g.progress) {
    PPacket w = X_AllocPacket(10, p);
    KerSetWord(w, 0x8304);
    if (!X_SendPacket(w, p)) _FreePacket(w);
  }
  if (code == 774) {  // index / set information
    int16_t set = int16_t(KerWord(reinterpret_cast<uint8_t*>(p) + 2));
    PPacket a = X_AllocPacket(43, p);
    uint8_t* b = reinterpret_cast<uint8_t*>(a);
    KerSetWord(b, 0x8305);
    KerSetWord(b + 2, uint16_t(set));
    int32_t size = g.live.count(set) ? g.live[set] : 0;
    std::memcpy(b + 6, &size, 4);
    if (!X_SendPacket(a, p)) _FreePacket(a);
    _FreePacket(p);
    return 0;
  }
  int32_t size = (code == 769 || code == 773) ? g.findSize : g.opSize;
  if (size == 0) {
    X_SendError(p, KEY_NOT_FOUND);
    return 0;
  }
  AnswerThNew(p, NewSet(size), size);
  _FreePacket(p);
  return 0;
}

void FakeKill(int ThNum, int node) {
  EXPECT_EQ(node, 5);
  g.kills[ThNum]++;
  g.live.erase(ThNum);
}

struct ClientAns {
  uint16_t client, pckid;
  Bytes body;
};

}  // namespace

class QueryRunner : public QueueTest {
 public:
  static void SetUpTestSuite() { desc_ = MakeSampleDescription().release(); }
  static void TearDownTestSuite() {
    delete desc_;
    desc_ = nullptr;
  }

 protected:
  void SetUp() override {
    QueueTest::SetUp();
    RegHandleReset();
    ResetMainLoopForTests();
    DbaseInfo = desc_;
    g = FakeServices();
    FreePacketHook = ServerFreePacketHook;
    InstallSystemService();
    InstallProgServerHooks();
    InstallQRunBuilders();
    GroupFuncs[0] = FakeGroup;
    GroupFuncs[3] = FakeGroup;
    QRunKillSetHook = FakeKill;
  }
  void TearDown() override {
    X_DestroyAllRequests();
    while (TakeAndFree()) {
    }
    QRunKillSetHook = nullptr;
    QRunBuilders = TQRunBuilders();
    ResetMainLoopForTests();
    ResetSystemServiceForTests();
    RegHandleReset();
    DbaseInfo = nullptr;
    QueueTest::TearDown();
  }

  static Bytes Compiled(const char* ascii) {
    COMP_KERD_RESULT r{};
    TKerKerd* k = CompKerdEx(Own(ascii).c_str(), KERC_OWNSET | KERC_OPTIMISE, &r);
    EXPECT_NE(k, nullptr) << ascii << " " << r.ErrorText;
    if (!k) return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(k);
    Bytes b(p, p + uint16_t(k->Size));
    std::free(k);
    return b;
  }
  static Bytes RunReq(const Bytes& kerd, uint16_t flags = 1, const Bytes& extra = {}) {
    Bytes b;
    Add16(b, srQRun);
    Add16(b, flags);
    Add16(b, uint16_t(kerd.size()));
    b.insert(b.end(), kerd.begin(), kerd.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  }
  static Bytes Params(const std::vector<std::string>& v) {
    Bytes b(4, 0);
    for (const std::string& s : v) {
      b.insert(b.end(), s.begin(), s.end());
      b.push_back(0);
    }
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    b[2] = uint8_t(v.size());
    return b;
  }
  // The client request (node 5, packet id 77) handed to the route, then the queues served until
  // they are empty (at most `turns` packets; -1 all). The answers that reached the client.
  std::vector<ClientAns> Run(const Bytes& body, int turns = -1) {
    Start(body);
    return Pump(turns);
  }
  void Start(const Bytes& body) {
    PNHEADER h = C_GetPacketMemory(sizeof(_NHEADER_) + (body.size() < 16 ? 16 : body.size()));
    ASSERT_NE(h, nullptr);
    h->client = 5;
    h->packetid = 77;
    h->length = uint16_t(body.size() < 16 ? 16 : body.size());
    std::memcpy(h + 1, body.data(), body.size());
    ActNode = 5;
    QRunRoute(Body(h));
  }
  std::vector<ClientAns> Pump(int turns = -1) {
    while (turns != 0 && ReadPacket()) {
      PPacket p = Actual();
      actual_packet = nullptr;
      ActNode = GetPacketMem(p)->client % 1000;
      X_ServicePacket(p);
      if (turns > 0) turns--;
    }
    return Answers();
  }
  std::vector<ClientAns> Answers() {
    std::vector<ClientAns> out;
    while (PNHEADER s = C_NextSendPacket(AllFree)) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(s + 1);
      out.push_back({s->client, s->packetid, Bytes(b, b + s->length)});
      C_AttachSendPacket(s, 0);
    }
    return out;
  }
  static std::string ErrText(const ClientAns& a) {
    return std::string(reinterpret_cast<const char*>(a.body.data() + 12));
  }
  // Every set that the fakes made was killed once, except `kept`.
  static void ExpectClean(int kept = 0) {
    for (auto& k : g.kills) EXPECT_EQ(k.second, 1) << "set " << k.first << " killed twice";
    for (auto& s : g.live) EXPECT_EQ(s.first, kept) << "set " << s.first << " left";
    EXPECT_EQ(InternalKeys(), 0);
  }

  static TDbaseInfo* desc_;
};
TDbaseInfo* QueryRunner::desc_ = nullptr;

TEST_F(QueryRunner, OneKeySearchAnswersItsSetToTheClient) {
  Bytes kerd = Compiled("KERESS CIM=alma");
  std::vector<ClientAns> ans = Run(RunReq(kerd));
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(ans[0].client, 5);
  EXPECT_EQ(ans[0].pckid, 77);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002);
  EXPECT_EQ(W(ans[0].body, 2), 2000);
  EXPECT_EQ(L(ans[0].body, 4), 5);
  ASSERT_EQ(g.subs.size(), 1u);
  // The find request as the builder makes it from the statement's index and data-file lists.
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(kerd.data());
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
  EXPECT_EQ(g.kills.count(2000), 0u);
}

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

TEST_F(QueryRunner, CancelBetweenStatementsSendsNothingAndLeavesNoSet) {
  Bytes kerd = Compiled("KERESS CIM=alma ES SZERZO=korte");
  for (int turns = 0; turns < 4; turns++) {
    SCOPED_TRACE(turns);
    g = FakeServices();
    size_t live = PacketsAllocated();
    Start(RunReq(kerd));
    std::vector<ClientAns> before = Pump(turns);
    Cancel(5, 77, PCK_ERR_KILL);
    std::vector<ClientAns> after = Pump();
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(InternalKeys(), 0);
    for (auto& k : g.kills) EXPECT_EQ(k.second, 1);
    if (before.empty()) EXPECT_TRUE(g.live.empty()) << "a set left after the cancel";
    EXPECT_EQ(PacketsAllocated(), live);
  }
}
