// The query runner's test harness: the real packet queues, internal requests and system service,
// with the group-0 and group-3 services replaced by fakes that record every sub-request and answer
// it (sets numbered from 2000 with a size, kills counted), and the run request sent as from node
// 5 with packet id 77.
#pragma once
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
#include "kerkerd.h"
#include "intreq.h"
#include "kercomp.h"
#include "pktreg.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "sample_desc.h"
#include "srvloop.h"
#include "srvprog.h"
#include "srvroute.h"
#include "srvuser.h"

namespace qrun_harness {

typedef std::vector<uint8_t> Bytes;

inline void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline uint16_t W(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline int32_t L(const Bytes& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

inline std::string Own(const char* ascii) {
  char buf[512];
  AsciiToUserN(ascii, buf, sizeof buf);
  return buf;
}

inline Bytes PacketBytes(PPacket p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return Bytes(b, b + GetPacketMem(p)->length);
}
inline Bytes Take(PPacket p) {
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
  std::vector<int32_t> findSizes;  // sizes of the next finds, in order (then findSize)
  // Stored queries by name or reference text (ASCII) and their texts (ASCII); sort names.
  std::map<std::string, std::pair<std::string, std::string>> stored;  // name -> (ref, text)
  std::map<std::string, std::string> sorts;                            // name -> ref
};
inline FakeServices g;

inline int NewSet(int32_t size) {
  int s = g.next++;
  g.live[s] = size;
  return s;
}

inline void AnswerThNew(PPacket req, int set, int32_t size) {
  PPacket a = X_AllocPacket(8, req);
  uint8_t* b = reinterpret_cast<uint8_t*>(a);
  KerSetWord(b, 0x8002);
  KerSetWord(b + 2, uint16_t(set));
  std::memcpy(b + 4, &size, 4);
  if (!X_SendPacket(a, req)) _FreePacket(a);
}

inline int FakeGroup(PPacket p) {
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
  int32_t size = g.opSize;
  if (code == 769 || code == 773) {
    size = g.findSize;
    if (!g.findSizes.empty()) {
      size = g.findSizes.front();
      g.findSizes.erase(g.findSizes.begin());
    }
  }
  if (size == 0) {
    X_SendError(p, KEY_NOT_FOUND);
    return 0;
  }
  AnswerThNew(p, NewSet(size), size);
  _FreePacket(p);
  return 0;
}

inline int FakeFindStored(const char*, const char* ascii, TDref* d) {
  std::string name = ascii;
  for (auto& e : g.stored) {
    if (e.first == name || "&&" + e.second.first == name)
      return check_dref(e.second.first.c_str(), 0, d) == 0 ? 0 : KEY_NOT_FOUND;
  }
  if (name.compare(0, 2, "&&") == 0 && check_dref(name.c_str() + 2, 0, d) == 0) return 0;
  return KEY_NOT_FOUND;
}
inline int FakeReadStored(const TDref& d, std::string* text) {
  for (auto& e : g.stored) {
    TDref r;
    if (check_dref(e.second.first.c_str(), 0, &r) == 0 && std::memcmp(&r, &d, sizeof r) == 0) {
      *text = Own(e.second.second.c_str());
      return text->empty() ? -1 : 0;
    }
  }
  return 12;  // a read error
}
inline int FakeFindSort(const char* name, TDref* d) {
  char ascii[256];
  UserToAsciiN(name, ascii, sizeof ascii);
  auto it = g.sorts.find(ascii);
  if (it == g.sorts.end()) return KEY_NOT_FOUND;
  return check_dref(it->second.c_str(), 0, d) == 0 ? 0 : OTHER_NDX_ERR;
}

inline void FakeKill(int ThNum, int node) {
  EXPECT_EQ(node, 5);
  g.kills[ThNum]++;
  g.live.erase(ThNum);
}

struct ClientAns {
  uint16_t client, pckid;
  Bytes body;
};

}  // namespace qrun_harness
using namespace qrun_harness;

class QRunHarness : public QueueTest {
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
    RouteGroupForTests(0, FakeGroup);
    RouteGroupForTests(3, FakeGroup);
    saved_kill_ = QRunKillSetHook;
    saved_find_ = QRunFindStoredHook;
    saved_read_ = QRunReadStoredHook;
    saved_sort_ = QRunFindSortHook;
    QRunKillSetHook = FakeKill;
    QRunFindStoredHook = FakeFindStored;
    QRunReadStoredHook = FakeReadStored;
    QRunFindSortHook = FakeFindSort;
  }
  void TearDown() override {
    X_DestroyAllRequests();
    while (TakeAndFree()) {
    }
    QRunKillSetHook = saved_kill_;
    QRunFindStoredHook = saved_find_;
    QRunReadStoredHook = saved_read_;
    QRunFindSortHook = saved_sort_;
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
      ActNode = ClientNode(GetPacketMem(p)->client);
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
  TQRunKillSet saved_kill_ = nullptr;
  TQRunFindStored saved_find_ = nullptr;
  TQRunReadStored saved_read_ = nullptr;
  TQRunFindSort saved_sort_ = nullptr;
};
inline TDbaseInfo* QRunHarness::desc_ = nullptr;

