// The hit-set service: a model-based random run of the set operations with and without yields,
// the owner rule over the requests that take sets, malformed bodies, kills.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "file_fault.h"
#include "ndxbrowse.h"
#include "page_damage.h"
#include "qvdefs.h"
#include "qvfcache.h"
#include "thcont.h"
#include "thfixture.h"
#include "thowner.h"
#include "thsaved.h"
#include "thservice.h"

using namespace thfx;

namespace {

using Model = std::set<std::string>;  // reference keys (6 bytes)

std::string K(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

class ThService : public ThDbTest {
 protected:
  void SetUp() override {
    ThDbTest::SetUp();
    ThServiceInstall();
    rec_.keepPutback = true;
    saved_ = X_PckTimeOver;
  }
  void TearDown() override {
    X_PckTimeOver = saved_;
    ContHooksReset();
    ThDbTest::TearDown();
  }
  PPacket Req(const std::vector<uint8_t>& body, uint16_t node = 3) {
    PPacket p = _AllocPacket(body.size());
    memcpy(p, body.data(), body.size());
    GetPacketMem(p)->length = uint16_t(body.size());
    GetPacketMem(p)->client = node;
    GetPacketMem(p)->packetid = 40;
    return p;
  }
  // Serves a request and everything the server queues for itself meanwhile; the answers other
  // than progress answers.
  std::vector<Sent> Serve(PPacket p) {
    rec_.sent.clear();
    if (p) X_ServPackTh(p);
    while (!rec_.parked.empty()) {
      PPacket q = rec_.parked.front();
      rec_.parked.pop_front();
      // A queued kill runs without the always-over time slice (a page walk that yields before
      // its first page would never end).
      TPckTimeOver t = X_PckTimeOver;
      if (q->Code == srThKill || q->Code == srThKillItem) X_PckTimeOver = saved_;
      X_ServPackTh(q);
      X_PckTimeOver = t;
    }
    std::vector<Sent> v;
    for (const Sent& s : rec_.sent)
      if (s.error || s.Code() != saWorkSt) v.push_back(s);
    return v;
  }
  // The hit-set file written out and closed, to be damaged on disk and opened anew.
  void CloseHitSetFile() {
    ASSERT_EQ(0, ndx_put_pending_heads());
    ASSERT_EQ(0, writepages());
    ASSERT_EQ(0, closeindexsets(TH_FILE_ID));
  }
  // Opens the hit-set file anew (the engine's state dropped first); true when it opened as it was
  // (not set aside, not made anew).
  bool OpenHitSetFile() {
    ndx_reset_for_tests();
    NdxDbDir = ndxdir_;
    int e = ThSetOpen();
    RENDEZ_TBL = DbaseInfo->SortTbl;
    KERES_TBL = DbaseInfo->SortTbl;
    PRECKERES_TBL = DbaseInfo->FindTbl;
    HitSetInstall();
    return e == 0 && ThOpenInfo.aside.empty() && !ThOpenInfo.created;
  }
  TPckTimeOver saved_ = nullptr;
  static void U16(std::vector<uint8_t>* b, uint16_t v) {
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
  }
  static void Ref(std::vector<uint8_t>* b, const TDref& d) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
    b->insert(b->end(), p, p + 6);
  }
  // srThItem on set th: the command comm from the entry cur (a sorted set's key text after it);
  // the answer's error (0: the entry went out through PrgSendDbRecHook).
  int Item(int th, uint16_t comm, const TDref& cur, const std::string& recstr = "") {
    std::vector<uint8_t> b;
    U16(&b, srThItem);
    U16(&b, 0x1FF);
    U16(&b, 0);
    U16(&b, uint16_t(th));
    U16(&b, comm);
    Ref(&b, cur);
    b.insert(b.end(), recstr.begin(), recstr.end());
    b.push_back(0);
    auto a = Serve(Req(b));
    return a.empty() ? 0 : a[0].error;
  }
  Model Members(int th) {
    Model m;
    for (auto& e : Walk(th)) m.insert(K(e.second));
    return m;
  }
  int NewSet(const std::vector<TDref>& refs, uint16_t node = 3) {
    std::vector<uint8_t> b;
    U16(&b, srThNew);
    U16(&b, 0x1FF);
    U16(&b, uint16_t(refs.size()));
    for (auto& d : refs) Ref(&b, d);
    auto a = Serve(Req(b, node));
    if (a.size() != 1 || a[0].error || a[0].Code() != saThNew) return -1;
    return a[0].body[2] | a[0].body[3] << 8;
  }
};

TEST_F(ThService, SetOperationsAgainstAModel) {
  std::mt19937 rng(99);
  std::vector<TDref> pool;
  for (uint32_t r = 1; r <= 30; ++r) pool.push_back(R(r, uint8_t(r % 3 == 0 ? 53 : r % 3 == 1 ? 48 : 63)));
  TDref nul;
  MakeNullDref(&nul);
  const char* env = getenv("VK_SOAK_SECONDS");
  int steps = env ? atoi(env) * 40 : 60;
  for (int yields = 0; yields < 2; ++yields) {
    SCOPED_TRACE(yields ? "yield after every entry" : "no yields");
    X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_;
    std::map<int, Model> model;
    for (int step = 0; step < steps; ++step) {
      int what = model.size() < 3 ? 0 : int(rng() % 4);
      std::vector<int> ids;
      for (auto& m : model) ids.push_back(m.first);
      auto pick = [&] { return ids[rng() % ids.size()]; };
      if (what == 0) {  // srThNew: duplicates and null references included
        std::vector<TDref> refs;
        Model m;
        for (int n = int(rng() % 12); n > 0; --n) {
          TDref d = rng() % 8 ? pool[rng() % pool.size()] : nul;
          refs.push_back(d);
          if (!IsNullDref(&d)) m.insert(K(d));
        }
        int th = NewSet(refs);
        ASSERT_GE(th, SPECNDX_ID);
        model[th] = m;
      } else if (what == 1) {  // srThThOp
        uint16_t comm = uint16_t(rng() % 4);
        int16_t newTh = int16_t(rng() % 2);
        int16_t num = int16_t(rng() % 3);
        if (num == 0) newTh = 1;
        int target = pick();
        std::vector<int> ops;
        for (int i = 0; i < num; ++i) {
          int o = pick();
          if (o == target && !newTh) continue;
          ops.push_back(o);
        }
        num = int16_t(ops.size());
        if (num == 0) newTh = 1;
        std::vector<uint8_t> b;
        U16(&b, srThThOp);
        U16(&b, uint16_t(target));
        U16(&b, comm);
        U16(&b, 0x1FF);
        U16(&b, uint16_t(newTh));
        U16(&b, uint16_t(num));
        for (int o : ops) U16(&b, uint16_t(o));
        // The model: the operand list the service builds.
        std::vector<int> seq = ops;
        Model res;
        uint16_t c = comm;
        if (newTh) {
          seq.insert(seq.begin(), target);
          if (num == 0) c = TH_OR_TH;
        } else {
          res = model[target];
        }
        bool bad = false;
        for (size_t i = 0; i < seq.size(); ++i) {
          uint16_t cc = (newTh && i == 0 && seq.size() > 1) ? uint16_t(TH_OR_TH) : c;
          if (newTh && i == 0 && seq.size() == 1) cc = TH_OR_TH;
          const Model& o = model[seq[i]];
          if (!newTh && seq[i] == target) bad = true;
          if (o.empty()) {
            if (cc == TH_AND_TH) {
              res.clear();
              break;
            }
            continue;
          }
          if (res.empty() && (cc == TH_AND_TH || cc == TH_MIN_TH)) break;
          Model out;
          if (cc == TH_AND_TH) {
            for (auto& k : res)
              if (o.count(k)) out.insert(k);
          } else if (cc == TH_OR_TH) {
            out = res;
            out.insert(o.begin(), o.end());
          } else if (cc == TH_MIN_TH) {
            for (auto& k : res)
              if (!o.count(k)) out.insert(k);
          } else {
            out = res;
            for (auto& k : o)
              if (!out.erase(k)) out.insert(k);
          }
          res = out;
        }
        auto a = Serve(Req(b));
        ASSERT_EQ(1u, a.size());
        if (bad) continue;
        ASSERT_EQ(0, a[0].error) << "comm " << comm << " new " << newTh << " num " << num;
        EXPECT_EQ(newTh ? saThNew : saThMod, a[0].Code());
        int th = a[0].body[2] | a[0].body[3] << 8;
        int32_t size;
        memcpy(&size, a[0].body.data() + 4, 4);
        EXPECT_EQ(int32_t(res.size()), size);
        if (!newTh) {
          EXPECT_EQ(target, th);
        }
        model[th] = res;
      } else if (what == 2) {  // srThItemOp
        int th = pick();
        uint16_t comm = rng() % 2 ? TH_INS_ITEM : TH_DEL_ITEM;
        std::vector<uint8_t> b;
        U16(&b, srThItemOp);
        U16(&b, uint16_t(th));
        U16(&b, comm);
        int n = 1 + int(rng() % 4);
        U16(&b, uint16_t(n));
        for (int i = 0; i < n; ++i) {
          TDref d = pool[rng() % pool.size()];
          Ref(&b, d);
          if (comm == TH_INS_ITEM)
            model[th].insert(K(d));
          else
            model[th].erase(K(d));
        }
        auto a = Serve(Req(b));
        ASSERT_EQ(1u, a.size());
        EXPECT_EQ(saThMod, a[0].Code());
      } else {  // srThLimit
        int th = pick();
        uint8_t kill = uint8_t(rng() % 2);
        std::vector<int16_t> dfs;
        for (int16_t df : {48, 53, 63})
          if (rng() % 2) dfs.push_back(df);
        std::vector<uint8_t> b;
        U16(&b, srThLimit);
        U16(&b, uint16_t(th));
        U16(&b, 0x1FF);
        b.push_back(kill);
        b.push_back(uint8_t(dfs.size()));
        for (int16_t df : dfs) U16(&b, uint16_t(df));
        Model res;
        for (auto& k : model[th]) {
          bool listed = std::find(dfs.begin(), dfs.end(), int16_t(uint8_t(k[3]))) != dfs.end();
          if (listed != (kill != 0)) res.insert(k);
        }
        auto a = Serve(Req(b));
        ASSERT_EQ(1u, a.size());
        ASSERT_EQ(0, a[0].error);
        model[a[0].body[2] | a[0].body[3] << 8] = res;
      }
      for (auto& m : model) ASSERT_EQ(m.second, Members(m.first)) << "set " << m.first << " step " << step;
    }
    EXPECT_EQ(0u, RegHandleCount());
  }
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(ThService, OwnerRuleOverTheRequestsThatTakeSets) {
  int mine = NewSet({R(1), R(2)}, 3);
  int mine2 = NewSet({R(7)}, 3);
  int other = NewSet({R(1), R(5)}, 4);
  ASSERT_GE(other, SPECNDX_ID);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int errOther;  // the answer for another node's set
  };
  auto thThOp = [&](int target, int op, int16_t newTh) {
    std::vector<uint8_t> b;
    U16(&b, srThThOp);
    U16(&b, uint16_t(target));
    U16(&b, TH_OR_TH);
    U16(&b, 0x1FF);
    U16(&b, uint16_t(newTh));
    U16(&b, 1);
    U16(&b, uint16_t(op));
    return b;
  };
  auto one = [&](uint16_t code, int th, int extra = -1) {
    std::vector<uint8_t> b;
    U16(&b, code);
    U16(&b, uint16_t(th));
    if (extra >= 0) b.push_back(uint8_t(extra));
    return b;
  };
  auto limit = [&](int th) {
    std::vector<uint8_t> b = one(srThLimit, th);
    U16(&b, 0x1FF);
    b.push_back(0);
    b.push_back(0);
    return b;
  };
  auto itemOp = [&](int th) {
    std::vector<uint8_t> b = one(srThItemOp, th);
    U16(&b, TH_INS_ITEM);
    U16(&b, 1);
    Ref(&b, R(9));
    return b;
  };
  for (int pass = 0; pass < 3; ++pass) {
    int set = pass == 0 ? mine : pass == 1 ? other : 600;  // own, another node's, a posting id
    SCOPED_TRACE(pass);
    const Case cases[] = {
        {"target of a set operation", thThOp(set, mine2, 0), errThCheck4},
        {"operand of a set operation", thThOp(mine2, set, 0), errThCheck4},
        {"first operand of a new set", thThOp(set, mine2, 1), errThCheck4},
        {"limit", limit(set), errThCheck2},
        {"item change", itemOp(set), errThCheck6},
        {"index file", one(srThIndexFile, set), errThCheck},
        {"information", one(srThGetInfo, set), errThCheck},
        {"life", one(srThLifeEx, set, 1), errThCheck},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = Serve(Req(c.body, 3));
      ASSERT_EQ(1u, a.size());
      EXPECT_EQ(pass == 0 ? 0 : c.errOther, a[0].error);
    }
  }
  // Node 1003 (queued by the server for node 3) acts as node 3.
  auto a = Serve(Req(one(srThIndexFile, mine), 1003));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(saThNew, a[0].Code());
  EXPECT_EQ(start_packets_ + 0, PacketsAllocated());
}

TEST_F(ThService, MalformedBodiesAnswer133) {
  int th = NewSet({R(1)});
  auto mk = [&](std::initializer_list<uint16_t> words, size_t extraBytes = 0) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) U16(&b, w);
    b.resize(b.size() + extraBytes, 0);
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"kill: count past the end", mk({srThKill, 5, uint16_t(th)})},
      {"kill item: count past the end", mk({srThKillItem, 2, uint16_t(th)})},
      {"item op: too short", mk({srThItemOp, uint16_t(th), 0})},
      {"item op: references past the end", mk({srThItemOp, uint16_t(th), 0, 3}, 6)},
      {"item op: text without its zero", [&] {
         auto b = mk({srThItemOp, uint16_t(th), TH_INS_STR, 1});
         Ref(&b, R(1));
         b.push_back('a');
         return b;
       }()},
      {"set op: negative count", mk({srThThOp, uint16_t(th), 0, 0x1FF, 1, 0xFFFF})},
      {"set op: operands past the end", mk({srThThOp, uint16_t(th), 0, 0x1FF, 1, 4, uint16_t(th)})},
      {"new: references past the end", mk({srThNew, 0x1FF, 2}, 6)},
      {"limit: data files past the end", [&] {
         auto b = mk({srThLimit, uint16_t(th), 0x1FF});
         b.push_back(0);
         b.push_back(5);
         return b;
       }()},
      {"index file: too short", mk({srThIndexFile})},
      {"life: too short", mk({srThLifeEx, uint16_t(th)})},
      {"obsolete 0", mk({0, 0, 0})},
      {"obsolete 8", mk({8, uint16_t(th), 0})},
      {"obsolete 14", mk({14, uint16_t(th), 0})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.body;
    // Lengths below 16 are kept as given: the header says how many bytes the client sent.
    PPacket p = _AllocPacket(b.size());
    memcpy(p, b.data(), b.size());
    GetPacketMem(p)->length = uint16_t(b.size());
    GetPacketMem(p)->client = 3;
    GetPacketMem(p)->packetid = 40;
    auto a = Serve(p);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(errInvSerReq, a[0].error);
  }
  EXPECT_EQ(1, GetThSize(th));
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(ThService, KillsSkipForeignSetsAndIndexesAnd999NeedsTheServer) {
  int mine = NewSet({R(1)}, 3), other = NewSet({R(2)}, 4), keep = NewSet({R(3)}, 3);
  // keep survives the 999 kill: its life bit is cleared.
  std::vector<uint8_t> life = {uint8_t(srThLife), 0, uint8_t(keep), uint8_t(keep >> 8), 1};
  Serve(Req(life, 3));
  std::vector<uint8_t> b = {uint8_t(srThKill), 0, 3, 0, uint8_t(mine), uint8_t(mine >> 8),
                            uint8_t(other), uint8_t(other >> 8), 37, 0};
  auto a = Serve(Req(b, 3));
  EXPECT_TRUE(a.empty());  // no answer
  INDEXFILE idx;
  EXPECT_NE(0, prepare_ndx_ptr(mine, &idx));
  EXPECT_EQ(0, prepare_ndx_ptr(other, &idx));  // another node's: skipped silently
  // 999 from a connection kills nothing; from the server for node 4 it kills node 4's sets.
  PNHEADER h = AllocConnectionBlock(16 + 16);
  h->length = 16;
  h->client = 4;
  h->packetid = 5;
  PPacket c = reinterpret_cast<PPacket>(h + 1);
  uint16_t k999[3] = {srThKill, 1, TH_KILL_ALL};
  memcpy(c, k999, 6);
  Serve(c);
  EXPECT_EQ(0, prepare_ndx_ptr(other, &idx));
  int mine2 = NewSet({R(4)}, 3);
  std::vector<uint8_t> all = {uint8_t(srThKill), 0, 1, 0, uint8_t(TH_KILL_ALL & 0xFF), uint8_t(TH_KILL_ALL >> 8)};
  PPacket s = Req(all, 1003);
  GetPacketMem(s)->packetid = 0;
  Serve(s);
  EXPECT_NE(0, prepare_ndx_ptr(mine2, &idx));
  EXPECT_EQ(0, prepare_ndx_ptr(keep, &idx));
  EXPECT_EQ(0, prepare_ndx_ptr(other, &idx));
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

// A kill after the time slice is over (a logout, a browse with its kill bit, an index service's
// error path): KillTh gives the rest of the walk to a queued kill of the set's owner instead of
// asking the slice again in place, which inside one packet never clears.
int g_sliceCalls = 0, g_sliceFree = 0;
int SliceEndsAfterSome() {
  ++g_sliceCalls;
  if (g_sliceCalls > 100000) return 0;  // the old retry loop: let it end, and fail below
  return g_sliceCalls > g_sliceFree ? 1 : 0;
}

TEST_F(ThService, KillAfterTheSliceIsQueuedForTheOwnerNotRetriedInPlace) {
  std::vector<TDref> refs;
  for (uint32_t r = 1; r <= 3000; ++r) refs.push_back(R(r));
  struct Case {
    const char* what;
    int free;      // slice checks before the slice ends
    bool parked;   // the set has no owner node
  } cases[] = {{"over at once", 0, false}, {"over half way", 20, false},
               {"parked, over at once", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int th = NewSet(refs, 3);
    ASSERT_GE(th, SPECNDX_ID);
    if (c.parked) {
      ASSERT_EQ(0, ThSetNodeOwner(th, 0));
    }
    rec_.putback.clear();
    g_sliceCalls = 0;
    g_sliceFree = c.free;
    X_PckTimeOver = SliceEndsAfterSome;
    EXPECT_EQ(0, KillTh(th));
    EXPECT_LT(g_sliceCalls, 1000);
    X_PckTimeOver = saved_;
    INDEXFILE idx;
    if (c.parked) {  // nobody would serve a kill: finished in place
      EXPECT_TRUE(rec_.putback.empty());
      EXPECT_NE(0, prepare_ndx_ptr(th, &idx));
      continue;
    }
    ASSERT_EQ(1u, rec_.putback.size());
    EXPECT_EQ(1003, rec_.putback[0].client);
    EXPECT_EQ(srThKill, rec_.putback[0].Code());
    ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));  // still there until the kill is served
    Serve(nullptr);
    EXPECT_NE(0, prepare_ndx_ptr(th, &idx));
    EXPECT_FALSE(ThOwnerUser(th, nullptr));
  }
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(ThService, SessionEndWithManyLargeSetsYieldsAndEndsEverySet) {
  std::vector<int> sets;
  for (int i = 0; i < 5; ++i) {
    std::vector<TDref> refs;
    for (uint32_t r = 1; r <= 2000; ++r) refs.push_back(R(r + 5000 * uint32_t(i)));
    sets.push_back(NewSet(refs, 6));
  }
  int other = NewSet({R(1)}, 7);
  rec_.putback.clear();
  g_sliceCalls = 0;
  g_sliceFree = 30;
  X_PckTimeOver = SliceEndsAfterSome;
  ThSessionEnd(6);
  EXPECT_LT(g_sliceCalls, 1000);
  X_PckTimeOver = saved_;
  EXPECT_FALSE(rec_.putback.empty());
  Serve(nullptr);
  INDEXFILE idx;
  for (int th : sets) EXPECT_NE(0, prepare_ndx_ptr(th, &idx)) << th;
  EXPECT_EQ(0, prepare_ndx_ptr(other, &idx));
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(ThService, InformationPerDataFile) {
  for (int yields = 0; yields < 2; ++yields) {
    X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_;
    int th = NewSet({R(1, 53), R(2, 48), R(3, 53), R(4, 53), R(5, 63)});
    std::vector<uint8_t> b;
    U16(&b, srThGetInfo);
    U16(&b, uint16_t(th));
    auto a = Serve(Req(b));
    ASSERT_EQ(1u, a.size());
    const std::vector<uint8_t>& r = a[0].body;
    ASSERT_EQ(saThInfo, a[0].Code());
    uint16_t num = uint16_t(r[4] | r[5] << 8);
    ASSERT_EQ(3, num);
    std::map<int, int32_t> got;
    for (unsigned i = 0; i < num; ++i) {
      size_t off = 6 + 2 * num + size_t(r[6 + 2 * i] | r[7 + 2 * i] << 8);
      ASSERT_LT(off + 7, r.size());
      int32_t size;
      memcpy(&size, r.data() + off, 4);
      int16_t df;
      memcpy(&df, r.data() + off + 4, 2);
      got[df] = size;
      size_t z = off + 6;
      while (z < r.size() && r[z]) ++z;
      ASSERT_LT(z, r.size());  // the name is zero-terminated inside the answer
      EXPECT_GT(z, off + 6);   // and not empty
    }
    EXPECT_EQ((std::map<int, int32_t>{{48, 1}, {53, 3}, {63, 1}}), got);
  }
  X_PckTimeOver = saved_;
  std::vector<uint8_t> b;
  U16(&b, srThGetInfo);
  U16(&b, 32000);
  auto a = Serve(Req(b));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(KEY_PROC_ERR, a[0].error);
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(ThService, EdgeCases) {
  // And-combining with an empty operand leaves the target empty under its own number.
  int t = NewSet({R(1), R(2)}), empty = NewSet({});
  ASSERT_GE(empty, SPECNDX_ID);
  EXPECT_EQ(0, GetThSize(empty));  // an empty list makes a new empty set
  std::vector<uint8_t> b;
  U16(&b, srThThOp);
  U16(&b, uint16_t(t));
  U16(&b, TH_AND_TH);
  U16(&b, 0x1FF);
  U16(&b, 0);
  U16(&b, 1);
  U16(&b, uint16_t(empty));
  auto a = Serve(Req(b));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(saThMod, a[0].Code());
  EXPECT_EQ(t, a[0].body[2] | a[0].body[3] << 8);
  EXPECT_EQ(0, GetThSize(t));
  // Num 0 and NewTh 1 duplicates a set.
  int src = NewSet({R(3), R(4), R(5)});
  b.clear();
  U16(&b, srThThOp);
  U16(&b, uint16_t(src));
  U16(&b, TH_AND_TH);
  U16(&b, 0x1FF);
  U16(&b, 1);
  U16(&b, 0);
  a = Serve(Req(b));
  ASSERT_EQ(1u, a.size());
  int dup = a[0].body[2] | a[0].body[3] << 8;
  EXPECT_NE(src, dup);
  EXPECT_EQ(Members(src), Members(dup));
  // Limit with Kill and three data files keeps exactly the others.
  int mixed = NewSet({R(1, 48), R(2, 53), R(3, 63), R(4, 40), R(5, 44)});
  b.clear();
  U16(&b, srThLimit);
  U16(&b, uint16_t(mixed));
  U16(&b, 0x1FF);
  b.push_back(1);
  b.push_back(3);
  for (uint16_t df : {48, 53, 63}) U16(&b, df);
  a = Serve(Req(b));
  ASSERT_EQ(1u, a.size());
  int lim = a[0].body[2] | a[0].body[3] << 8;
  EXPECT_EQ((Model{K(R(4, 40)), K(R(5, 44))}), Members(lim));
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace

namespace {

// The hit sets in the hit-set file.
std::set<int> AllSets() {
  std::set<int> v;
  for (int id = SPECNDX_ID; id < SPECNDX_ID + 400; ++id) {
    INDEXFILE idx;
    if (prepare_ndx_ptr(id, &idx) == 0) v.insert(id);
  }
  return v;
}

// Random group-0 bodies (counts, numbers and texts drawn near the edges): one answer or none per
// request, and no set is left that no answer announced.
TEST_F(ThService, FuzzedBodies) {
  std::mt19937 rng(4242);
  const char* env = getenv("VK_SOAK_SECONDS");
  int rounds = env ? atoi(env) * 300 : 400;
  std::set<int> known = {NewSet({R(1), R(2, 53), R(3, 63)}), NewSet({R(2, 53)}), NewSet({}, 4)};
  // A full-page answer announces its set through the browse request.
  static std::set<int>* announced;
  announced = &known;
  PrgBrowseServiceHook = [](PPacket p) {
    int16_t th;
    memcpy(&th, reinterpret_cast<uint8_t*>(p) + 2, 2);
    announced->insert(th);
    _FreePacket(p);
    return 0;
  };
  known.insert(NewSet({R(5)}));
  for (int i = 0; i < rounds; ++i) {
    X_PckTimeOver = rng() % 3 ? saved_ : TPckTimeOver([] { return 1; });
    std::vector<uint8_t> b(2 + rng() % 40);
    for (auto& x : b) x = uint8_t(rng());
    uint16_t code = uint16_t(rng() % 24);
    b[0] = uint8_t(code);
    b[1] = 0;
    // Set numbers that exist, now and then.
    std::vector<int> ks(known.begin(), known.end());
    for (size_t off = 2; off + 2 <= b.size(); off += 2)
      if (rng() % 3 == 0 && !ks.empty()) {
        uint16_t t = uint16_t(ks[rng() % ks.size()]);
        b[off] = uint8_t(t);
        b[off + 1] = uint8_t(t >> 8);
      } else if (rng() % 4 == 0) {
        b[off] = uint8_t(rng() % 4);
        b[off + 1] = 0;
      }
    uint16_t node = rng() % 4 ? 3 : 4;
    size_t before = known.size();
    auto a = Serve(Req(b, node));
    ASSERT_LE(a.size() + (known.size() - before), 1u) << "code " << code;
    for (const Sent& s : a)
      if (!s.error && (s.Code() == saThNew || s.Code() == saThMod) && s.body.size() >= 4)
        known.insert(s.body[2] | s.body[3] << 8);
    for (int id : AllSets()) ASSERT_TRUE(known.count(id)) << "set " << id << " after code " << code;
    for (auto it = known.begin(); it != known.end();) {
      INDEXFILE idx;
      it = prepare_ndx_ptr(*it, &idx) == 0 ? std::next(it) : known.erase(it);
    }
  }
  X_PckTimeOver = saved_;
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace

namespace {

struct ItemAnswer {
  TDref dref;
  uint16_t flags = 0;
  int32_t size = 0;
  std::string recstr = "<null>";
  bool has = false;
};
ItemAnswer g_item;

// PrgSendDbRecHook: the entry an item request sends, into g_item.
int CatchItem(PPacket req, const TDref* d, uint16_t, uint16_t, int16_t, int32_t size,
              uint16_t flags, const char* rs) {
  g_item.dref = *d;
  g_item.flags = flags;
  g_item.size = size;
  g_item.recstr = rs ? rs : "<null>";
  g_item.has = true;
  _FreePacket(req);
  return 1;
}

TEST_F(ThService, ItemReadsWithPositionFlags) {
  PrgSendDbRecHook = CatchItem;
  int three = NewSet({R(5), R(1), R(3)});
  int one = NewSet({R(7)});
  int foreign = NewSet({R(8)}, 4);
  // cur by value: it may be g_item's own, which is cleared before the request goes.
  auto item = [&](int th, uint16_t comm, TDref cur, const std::string& recstr = "") {
    g_item = ItemAnswer();
    return Item(th, comm, cur, recstr);
  };
  const struct {
    const char* name;
    int th;
    uint16_t comm;
    TDref cur;
    int err;
    TDref want;
    uint16_t flags;
  } cases[] = {
      {"first", three, TH_FIRST, R(0), 0, R(1), TH_NEXT},
      {"next of the first", three, TH_NEXT, R(1), 0, R(3), TH_NEXT | TH_PREV},
      {"current", three, TH_CURR, R(3), 0, R(3), TH_NEXT | TH_PREV},
      {"last", three, TH_LAST, R(0), 0, R(5), TH_PREV},
      {"previous of the last", three, TH_PREV, R(5), 0, R(3), TH_NEXT | TH_PREV},
      {"previous of the first", three, TH_PREV, R(1), KEY_NOT_FOUND, R(0), 0},
      {"next of the last", three, TH_NEXT, R(5), KEY_NOT_FOUND, R(0), 0},
      {"current entry absent", three, TH_CURR, R(2), KEY_NOT_FOUND, R(0), 0},
      {"single is no command", three, TH_SINGLE, R(1), KEY_NOT_FOUND, R(0), 0},
      {"one entry", one, TH_FIRST, R(0), 0, R(7), TH_SINGLE},
      {"another node's set", foreign, TH_FIRST, R(0), errThCheck, R(0), 0},
      {"a posting id", 600, TH_FIRST, R(0), KEY_NOT_FOUND, R(0), 0},
      {"a super index", 1030, TH_FIRST, R(0), KEY_NOT_FOUND, R(0), 0},
      {"no such set", 32000, TH_FIRST, R(0), KEY_NOT_FOUND, R(0), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err, item(c.th, c.comm, c.cur));
    EXPECT_EQ(c.err == 0, g_item.has);
    if (c.err) continue;
    EXPECT_TRUE(DREFEQ(&c.want, &g_item.dref));
    EXPECT_EQ(c.flags, g_item.flags);
    EXPECT_EQ(GetThSize(c.th), g_item.size);
    EXPECT_EQ("<null>", g_item.recstr);  // a reference set has no record string
  }
  // A sorted set by key text: the key goes with the record.
  int sorted = NewThSet(0x1FF, 1, 3);
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(sorted, &idx));
  TDref a = R(11), b = R(12);
  std::string ka = O("alpha"), kb = O("beta");
  ASSERT_EQ(1, ThAddDel3(&idx, &a, ka.c_str(), 1));
  ASSERT_EQ(1, ThAddDel3(&idx, &b, kb.c_str(), 1));
  EXPECT_EQ(0, item(sorted, TH_NEXT, a, ka));
  EXPECT_TRUE(DREFEQ(&b, &g_item.dref));
  EXPECT_EQ(kb, g_item.recstr);
  EXPECT_EQ(TH_PREV, g_item.flags);
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace

namespace {

using ThSortFilter = ThService;

std::vector<uint8_t> SortBody(int th, uint16_t fl) {
  rpThSort r = {};
  r.Code = srThSort;
  r.FormaList = fl;
  MakeNullDref(&r.Dref);
  r.ThNum = uint16_t(th);
  std::vector<uint8_t> b(sizeof r);
  memcpy(b.data(), &r, sizeof r);
  return b;
}

// A filter body: one condition on the title (field 48) of any record, NewTh as given.
std::vector<uint8_t> FilterBody(int th, int16_t newTh, TFiltOp op) {
  rpThFilter h = {};
  h.Code = srThFilter_v2;
  h.ThNum = uint16_t(th);
  h.NewTh = newTh;
  h.And = 1;
  h.Num = h.Sum = 1;
  TOneFilter f;
  memset(&f, 0, sizeof f);
  memset(f._Dfs, 0xFF, sizeof f._Dfs);
  f.Fld = 48;
  f.FldRules = 1;
  f.Op = op;
  std::vector<uint8_t> b(sizeof h + sizeof f);
  memcpy(b.data(), &h, sizeof h);
  memcpy(b.data() + sizeof h, &f, sizeof f);
  return b;
}

// The same condition as the one leaf of a filter program.
std::vector<uint8_t> FilterExBody(int th, int16_t newTh, TFiltOp op) {
  std::vector<uint8_t> leaf = FilterBody(th, 1, op);
  rpThFilterEx h = {};
  h.Code = srThFilterEx;
  h.ThNum = uint16_t(th);
  h.NewTh = newTh;
  h.OpCount = 1;
  std::vector<uint8_t> b(sizeof h + 2);
  memcpy(b.data(), &h, sizeof h);
  uint16_t off = uint16_t(b.size());
  memcpy(b.data() + sizeof h, &off, 2);
  uint32_t w = FOP_LEAF | uint32_t(leaf.size() + 4);
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
  b.insert(b.end(), leaf.begin(), leaf.end());
  return b;
}

int ThOf(const Sent& s) { return s.body[2] | s.body[3] << 8; }
int32_t SizeOf(const Sent& s) {
  int32_t v;
  memcpy(&v, s.body.data() + 4, 4);
  return v;
}

TEST_F(ThSortFilter, SortByTheMainFieldWithAndWithoutYields) {
  TDref c = Book(O("Cseresznye")), a = Book(O("Alma")), b = Book(O("Barack"));
  long base = PacketsAllocated();  // the stored records' memory
  for (bool yields : {false, true}) {
    SCOPED_TRACE(yields);
    X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_;
    int src = NewSet({c, a, b});
    auto ans = Serve(Req(SortBody(src, rfMAIN_FIELD)));
    ASSERT_EQ(1u, ans.size());
    ASSERT_EQ(0, ans[0].error);
    EXPECT_EQ(saThNew, ans[0].Code());
    int sorted = ThOf(ans[0]);
    EXPECT_NE(src, sorted);
    EXPECT_EQ(3, SizeOf(ans[0]));
    auto w = Walk(sorted);
    ASSERT_EQ(3u, w.size());
    EXPECT_EQ(K(a), K(w[0].second));
    EXPECT_EQ(K(b), K(w[1].second));
    EXPECT_EQ(K(c), K(w[2].second));
    EXPECT_EQ(3, GetThSize(src));  // the source stays
  }
  X_PckTimeOver = saved_;
  EXPECT_EQ(base, PacketsAllocated());
}

TEST_F(ThSortFilter, SortRefusals) {
  int mine = NewSet({R(1)}), empty = NewSet({}), other = NewSet({R(2)}, 4);
  const struct {
    const char* name;
    int th;
    int err;
  } cases[] = {
      {"empty set", empty, OTHER_NDX_ERR},
      {"posting id", 600, OTHER_NDX_ERR},
      {"ordinary index", 37, OTHER_NDX_ERR},
      {"super index id", 1100, OTHER_NDX_ERR},
      {"no set", TH_NONE, OTHER_NDX_ERR},
      {"another node's set", other, errThCheck},
      {"missing set", 4000, errThCheck},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Serve(Req(SortBody(k.th, rfMAIN_FIELD)));
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(k.err, a[0].error);
  }
  auto a = Serve(Req(SortBody(mine, rfMAIN_FIELD)));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(0, a[0].error);
  // No set is left behind by the refusals: the own one, its sorted copy and the three made here.
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(ThSortFilter, FilterInPlaceAndIntoANewSet) {
  TDref t1 = Book(O("Alma")), t2 = Book(O("Barack"));
  PMemRec n = New(minta::DF_DOK);
  TDref none = Store(n);
  long base = PacketsAllocated();  // the stored records' memory
  for (bool ex : {false, true})
    for (bool yields : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ex " << ex << " yields " << yields);
      X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_;
      auto body = [&](int th, int16_t nt, TFiltOp op) {
        return ex ? FilterExBody(th, nt, op) : FilterBody(th, nt, op);
      };
      // Into a new set: the source stays.
      int src = NewSet({t1, none, t2});
      auto a = Serve(Req(body(src, 1, foNotEmpty)));
      ASSERT_EQ(1u, a.size());
      ASSERT_EQ(0, a[0].error);
      EXPECT_EQ(saThNew, a[0].Code());
      EXPECT_NE(src, ThOf(a[0]));
      EXPECT_EQ((Model{K(t1), K(t2)}), Members(ThOf(a[0])));
      EXPECT_EQ(3, GetThSize(src));
      // In place.
      a = Serve(Req(body(src, 0, foEmpty)));
      ASSERT_EQ(1u, a.size());
      EXPECT_EQ(saThMod, a[0].Code());
      EXPECT_EQ(src, ThOf(a[0]));
      EXPECT_EQ(1, SizeOf(a[0]));
      EXPECT_EQ(Model{K(none)}, Members(src));
      // In place deleting every entry answers size 0 under the same number.
      a = Serve(Req(body(src, 0, foNotEmpty)));
      ASSERT_EQ(1u, a.size());
      EXPECT_EQ(saThMod, a[0].Code());
      EXPECT_EQ(0, SizeOf(a[0]));
      // An empty source gives an empty result.
      a = Serve(Req(body(src, 1, foNotEmpty)));
      ASSERT_EQ(1u, a.size());
      EXPECT_EQ(saThNew, a[0].Code());
      EXPECT_EQ(0, SizeOf(a[0]));
    }
  X_PckTimeOver = saved_;
  EXPECT_EQ(base, PacketsAllocated());
}

TEST_F(ThSortFilter, FilterRefusals) {
  int mine = NewSet({R(1)}), other = NewSet({R(2)}, 4);
  std::vector<uint8_t> shortBody = FilterBody(mine, 1, foNotEmpty);
  shortBody.resize(shortBody.size() - 2);
  std::vector<uint8_t> badEx = FilterExBody(mine, 1, foNotEmpty);
  badEx[14] = 5;  // Start past OpCount
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    int err;
  } cases[] = {
      {"another node's set", FilterBody(other, 1, foNotEmpty), errThCheck3},
      {"another node's set (program)", FilterExBody(other, 0, foNotEmpty), errThCheck3},
      {"posting id", FilterBody(600, 1, foNotEmpty), OTHER_NDX_ERR},
      {"ordinary index", FilterBody(37, 1, foNotEmpty), OTHER_NDX_ERR},
      {"condition past the end", shortBody, errInvSerReq},
      {"program start past its operations", badEx, errInvSerReq},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Serve(Req(k.body));
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(k.err, a[0].error);
  }
  EXPECT_EQ(1, GetThSize(other));
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace

namespace {

// Projections over stored records and the index sets: a book (record type 53) with two authors
// (field 70), two copies of it in the copy index 37.
class ThProjection : public ThService {
 protected:
  void SetUp() override {
    ThService::SetUp();
    ASSERT_EQ(0, IdxSetCreate(0));
    PMemRec a = New(minta::DF_SZEMELY);
    ModCstr(a, 48, O("Arany").c_str());
    p1 = Store(a);
    PMemRec b = New(minta::DF_SZEMELY);
    ModCstr(b, 48, O("Babits").c_str());
    p2 = Store(b);
    PMemRec k = New(minta::DF_DOK);
    ModCstr(k, 48, O("Versek").c_str());
    ModDrefR(k, 70, 0, &p1);
    ModDrefR(k, 70, 1, &p2);
    book = Store(k);
    for (TDref* c : {&c1, &c2}) {
      PMemRec m = New(minta::DF_PELDANY);
      ModDref(m, 53, &book);
      *c = Store(m);
      uint8_t data[NDX_MAX_DATA] = {};
      memcpy(data, c, sizeof *c);
      char key[NDX_MAX_KEYPART + 8] = {};
      memcpy(key, &book, sizeof book);
      ASSERT_EQ(0, add_or_del(37, data, key, 1));
    }
    for (auto [ref, name] : {std::pair<TDref, const char*>{p1, "ARANY"}, {p2, "BABITS"}}) {
      uint8_t data[NDX_MAX_DATA] = {};
      memcpy(data, &ref, sizeof ref);
      ASSERT_EQ(0, add_or_del(38, data, O(name).c_str(), 1));
    }
    base_ = PacketsAllocated();
  }
  void TearDown() override {
    IdxSetClose();
    ThService::TearDown();
  }
  static rpThProj Default(uint16_t th) {
    rpThProj r;
    memset(&r, 0, sizeof r);
    r.Code = srThProj;
    r.ThNum = th;
    memset(&r.Dref, 0xFF, sizeof r.Dref);
    for (int i = 0; i < 40; ++i) r.ResDfiles[i] = -1;
    for (int i = 0; i < 4; ++i) r.ResRtypes[i] = -1;
    r.MaxStep = 1;
    r.ProjNum = 1;
    for (int i = 0; i < 16; ++i) {
      r.Proj[i].Dfile = r.Proj[i].Rtype = -1;
      r.Proj[i].Ifile = 0;
      memset(r.Proj[i].Fld, 0, 8);
    }
    r.FormaList = 0x11FF;
    r.MaxNum = r.KeyNum = 0xFFFF;
    r.Lock = NO_LOCK_REQ;
    return r;
  }  // Copy -> book (field 53 of record type 54) -> authors (field 70 of 53).
  static rpThProj CopyToBookToAuthors(uint16_t th) {
    rpThProj r = Default(th);
    r.MaxStep = 2;
    r.ProjNum = 2;
    r.Proj[0].Rtype = 54;
    r.Proj[0].Fld[0] = 53;
    r.Proj[1].Rtype = 53;
    r.Proj[1].Fld[0] = 70;
    return r;
  }

  static std::vector<uint8_t> Body(const rpThProj& r, const std::string& key = "") {
    std::vector<uint8_t> b(sizeof r);
    memcpy(b.data(), &r, sizeof r);
    b.insert(b.end(), key.begin(), key.end());
    b.push_back(0);
    return b;
  }
  // The result set of a projection answered saThNew; -1 for anything else.
  int Result(const std::vector<Sent>& a) {
    if (a.size() != 1 || a[0].error || a[0].Code() != saThNew) return -1;
    return ThOf(a[0]);
  }
  TDref p1{}, p2{}, book{}, c1{}, c2{};
  long base_ = 0;
};

TEST_F(ThProjection, FieldAndIndexStepsFromASetTheOneRecordFormAndAnIndexSearch) {
  for (bool yields : {false, true}) {
    SCOPED_TRACE(yields);
    X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_;
    std::set<int> before = AllSets();
    int src = NewSet({book});
    // Field 70 of the book: its authors.
    rpThProj r = Default(uint16_t(src));
    r.Proj[0].Rtype = 53;
    r.Proj[0].Fld[0] = 70;
    int res = Result(Serve(Req(Body(r))));
    ASSERT_GE(res, SPECNDX_ID);
    EXPECT_EQ((Model{K(p1), K(p2)}), Members(res));
    EXPECT_EQ(Model{K(book)}, Members(src));
    // The index step through the copy index 37.
    rpThProj x = Default(uint16_t(src));
    x.Proj[0].Ifile = 37;
    int res2 = Result(Serve(Req(Body(x))));
    ASSERT_GE(res2, SPECNDX_ID);
    EXPECT_EQ((Model{K(c1), K(c2)}), Members(res2));
    // The one record form.
    rpThProj one = r;
    one.ThNum = 0xFFFF;
    one.Dref = book;
    int res3 = Result(Serve(Req(Body(one))));
    EXPECT_EQ((Model{K(p1), K(p2)}), Members(res3));
    // From a search of the ordinary index 38 (names): the persons, then the start records are
    // the end points of a projection with no step that applies.
    rpThProj s = Default(38);
    s.ProcStartDref = 1;
    s.Proj[0].Rtype = 53;
    s.Proj[0].Fld[0] = 70;
    int res4 = Result(Serve(Req(Body(s, O("ARANY")))));
    EXPECT_EQ(Model{K(p1)}, Members(res4));
    // Only the sets answered are left: the source, three results and the search's result.
    std::set<int> after = AllSets();
    for (int id : {src, res, res2, res3, res4}) after.erase(id);
    EXPECT_EQ(before, after);
  }
  X_PckTimeOver = saved_;
  EXPECT_EQ(base_, PacketsAllocated());
}

// A projection whose add into one of its sets fails (a page refused: 110; a set that cannot be
// made: 86) fails with that answer, never a short set answered whole, and leaves no set of its
// own. The k-th add fails, for every k until the projection runs out of adds.
int g_addsLeft = 0, g_addFails = 0;
int FailingAdd(int th, const TDref* ref, const char* key, int add, int* err) {
  if (g_addsLeft-- > 0) return ThAddDel(th, ref, key, add, err);
  ++g_addFails;
  if (err) *err = errBadDbase;
  return 0;
}
int g_setsLeft = 0;
int FailingNewTh(uint16_t fl, int sort, uint16_t owner) {
  return g_setsLeft-- > 0 ? NewThSet(fl, sort, owner) : -1;
}

TEST_F(ThProjection, AFailedAddFailsTheProjection) {
  int src = NewSet({c1, c2});
  rpThProj r = CopyToBookToAuthors(uint16_t(src));
  // Every record on the way enters.
  r.ProcAllDref = 1;
  const Model whole = {K(book), K(p1), K(p2)};
  std::set<int> before = AllSets();
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    g_addsLeft = k;
    g_addFails = 0;
    ProjThAddDelHook = FailingAdd;
    auto a = Serve(Req(Body(r)));
    ProjThAddDelHook = nullptr;
    HitSetInstall();
    ASSERT_EQ(1u, a.size());
    if (g_addFails == 0) {  // every add done
      int res = Result(a);
      ASSERT_GE(res, SPECNDX_ID);
      EXPECT_EQ(whole, Members(res));
      EXPECT_GT(k, 2);
      KillTh(res);
      break;
    }
    EXPECT_EQ(errBadDbase, a[0].error);
    EXPECT_EQ(before, AllSets());
    ASSERT_LT(k, 100);
  }
  // The next level's set cannot be made.
  g_setsLeft = 1;  // the result set only
  ProjNewThHook = FailingNewTh;
  auto a = Serve(Req(Body(r)));
  HitSetInstall();
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(OTHER_NDX_ERR, a[0].error);
  EXPECT_EQ(before, AllSets());
  EXPECT_EQ(base_, PacketsAllocated());
}

// A projection whose progress count cannot be read (the hit-set file's pages refused right after
// the add into its result set) fails at once with 110: no progress answer goes out with a count
// read as 0 from a set that could not be opened.
TDref g_damageAfter{};
std::function<void()>* g_damage = nullptr;
int DamagingAdd(int th, const TDref* ref, const char* key, int add, int* err) {
  int r = ThAddDel(th, ref, key, add, err);
  if (r && g_damage && memcmp(ref, &g_damageAfter, sizeof *ref) == 0) {
    (*g_damage)();
    g_damage = nullptr;
  }
  return r;
}

TEST_F(ThProjection, AProgressCountThatCannotBeReadFailsTheProjection) {
  int src = NewSet({c1});
  rpThProj r = CopyToBookToAuthors(uint16_t(src));
  r.ProcAllDref = 1;  // the book enters the result last of its record's adds
  const std::string f = ThOpenInfo.path;
  std::vector<uint8_t> good;
  size_t damagedAt = 0;
  std::function<void()> damage = [&] {
    ASSERT_EQ(0, ndx_put_pending_heads());
    ASSERT_EQ(0, writepages());
    good = ReadFileBytes(f);
    std::vector<uint8_t> bad = good;
    std::fill(bad.begin() + long(ndx_rec_pos(1)), bad.end(), 0);
    ASSERT_TRUE(PutFileBytes(f, bad));
    ndx_cache_forget_set(TH_FILE_ID);
    damagedAt = rec_.sent.size();
    rec_.clock += 100000;  // a progress answer is due at the next yield
  };
  g_damage = &damage;
  g_damageAfter = book;
  ProjThAddDelHook = DamagingAdd;
  X_PckTimeOver = [] { return 1; };
  auto a = Serve(Req(Body(r)));
  X_PckTimeOver = saved_;
  ProjThAddDelHook = nullptr;
  HitSetInstall();
  const bool damaged = g_damage == nullptr;
  g_damage = nullptr;
  ASSERT_TRUE(damaged) << "the book never entered the result";
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(errBadDbase, a[0].error);
  for (size_t i = damagedAt; i < rec_.sent.size(); ++i)
    EXPECT_TRUE(rec_.sent[i].error || rec_.sent[i].Code() != saWorkSt) << "a progress answer";
  ASSERT_TRUE(PutFileBytes(f, good));
  ndx_cache_forget_set(TH_FILE_ID);
}

TEST_F(ThProjection, TwoLevelsAndTheEndPoints) {
  int src = NewSet({c1, c2});
  rpThProj r = CopyToBookToAuthors(uint16_t(src));
  std::set<int> before = AllSets();
  int res = Result(Serve(Req(Body(r))));
  EXPECT_EQ((Model{K(p1), K(p2)}), Members(res));
  // With ProcAllDref every record on the way enters (not the start records).
  r.ProcAllDref = 1;
  int res2 = Result(Serve(Req(Body(r))));
  EXPECT_EQ((Model{K(book), K(p1), K(p2)}), Members(res2));
  // Limited to the persons' data file.
  r.ResDfiles[0] = minta::DF_SZEMELY;
  int res3 = Result(Serve(Req(Body(r))));
  EXPECT_EQ((Model{K(p1), K(p2)}), Members(res3));
  std::set<int> after = AllSets();
  for (int id : {res, res2, res3}) after.erase(id);
  EXPECT_EQ(before, after);  // the levels' sets are gone
  EXPECT_EQ(base_, PacketsAllocated());
}

TEST_F(ThProjection, Refusals) {
  int mine = NewSet({book}), other = NewSet({book}, 4), empty = NewSet({});
  std::set<int> before = AllSets();
  rpThProj many = Default(38);
  many.ProjNum = 17;
  std::vector<uint8_t> noZero = Body(Default(uint16_t(mine)));
  noZero.back() = 'x';
  rpThProj nul = Default(0xFFFF);
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    int err;
  } cases[] = {
      {"another node's set", Body(Default(uint16_t(other))), errThCheck5},
      {"posting id", Body(Default(600)), KEY_PROC_ERR},
      {"one record form without a record", Body(nul), KEY_NOT_FOUND},
      {"missing set", Body(Default(4000)), errThCheck5},
      {"search finds nothing", Body(Default(38), O("NINCS")), KEY_NOT_FOUND},
      {"too many steps", Body(many), errInvSerReq},
      {"key without its zero", noZero, errInvSerReq},
      {"too short", std::vector<uint8_t>(200, 0), errInvSerReq},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> b = k.body;
    if (b.size() >= 2 && b[0] == 0) b[0] = srThProj;
    auto a = Serve(Req(b));
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(k.err, a[0].error);
  }
  // An empty source answers an empty result at once.
  auto a = Serve(Req(Body(Default(uint16_t(empty)))));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(saThNew, a[0].Code());
  EXPECT_EQ(0, SizeOf(a[0]));
  std::set<int> after = AllSets();
  after.erase(ThOf(a[0]));
  EXPECT_EQ(before, after);
  // 17 from a connection is refused before any field is read.
  PNHEADER h = AllocConnectionBlock(sizeof(_NHEADER_) + 4);
  h->length = 4;
  h->client = 3;
  PPacket p = reinterpret_cast<PPacket>(h + 1);
  uint16_t c17 = xxThProj;
  memcpy(p, &c17, 2);
  a = Serve(p);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(errInvSerReq, a[0].error);
  EXPECT_EQ(base_, PacketsAllocated());
}

}  // namespace

namespace {

// Mutated valid bodies of the sort, filter, filter-program and projection requests and of the
// saved-set requests 0x0120/0x0121 (a book's author field as the reference field): one answer or
// none per request, no set left that no answer announced, no packet or handle left behind.
TEST_F(ThProjection, FuzzedBodiesOfTheWalksAndSavedSets) {
  ASSERT_EQ(0, InitFileCache());
  std::mt19937 rng(777);
  const char* env = getenv("VK_SOAK_SECONDS");
  int rounds = env ? atoi(env) * 200 : 300;
  std::set<int> known = {NewSet({book, c1, p1}), NewSet({p2}), NewSet({}, 4)};
  static std::set<int>* announced;
  announced = &known;
  PrgBrowseServiceHook = [](PPacket p) {
    int16_t th;
    memcpy(&th, reinterpret_cast<uint8_t*>(p) + 2, 2);
    announced->insert(th);
    _FreePacket(p);
    return 0;
  };
  long base = PacketsAllocated();
  for (int i = 0; i < rounds; ++i) {
    X_PckTimeOver = rng() % 3 ? saved_ : TPckTimeOver([] { return 1; });
    std::vector<int> ks(known.begin(), known.end());
    int th = ks[rng() % ks.size()];
    std::vector<uint8_t> b;
    switch (rng() % 6) {
      case 0: b = SortBody(th, uint16_t(rng() % 2 ? rfMAIN_FIELD : 0x1FF)); break;
      case 1: b = FilterBody(th, int16_t(rng() % 2), TFiltOp(rng() % 22)); break;
      case 2: b = FilterExBody(th, int16_t(rng() % 2), TFiltOp(rng() % 22)); break;
      case 3: {
        rpThProj r = Default(uint16_t(rng() % 4 ? th : 38));
        r.MaxStep = uint16_t(rng() % 6);
        r.ProjNum = uint16_t(1 + rng() % 2);
        r.Proj[0].Rtype = 53;
        r.Proj[0].Fld[0] = 70;
        r.Proj[1].Ifile = int16_t(rng() % 2 ? 37 : 57);
        b = Body(r, rng() % 2 ? O("ARANY") : "");
        break;
      }
      default: {
        rpStoreSet s = {uint16_t(rng() % 2 ? srStoreSet : srLoadSet), uint16_t(rng() % 3), book,
                        uint16_t(rng() % 3 ? 70 : rng() % 100), uint16_t(rng() % 4 ? th : 0)};
        b.resize(sizeof s);
        memcpy(b.data(), &s, sizeof s);
      }
    }
    for (int k = int(rng() % 5); k > 0; --k) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 8 == 0) b.resize(rng() % b.size() + 2);
    uint16_t code = uint16_t(b[0] | b[1] << 8);
    uint16_t node = rng() % 4 ? 3 : 4;
    size_t before = known.size();
    std::vector<Sent> a;
    if (code == srStoreSet || code == srLoadSet) {
      rec_.sent.clear();
      ServeSavedSet(Req(b, node));
      for (const Sent& s : rec_.sent) a.push_back(s);
    } else {
      a = Serve(Req(b, node));
    }
    ASSERT_LE(a.size() + (known.size() - before), 1u) << "code " << code;
    for (const Sent& s : a)
      if (!s.error && (s.Code() == saThNew || s.Code() == saThMod) && s.body.size() >= 4)
        known.insert(s.body[2] | s.body[3] << 8);
    // Kills queued by the saved-set requests.
    Serve(nullptr);
    for (int id : AllSets()) ASSERT_TRUE(known.count(id)) << "set " << id << " after code " << code;
    for (auto it = known.begin(); it != known.end();) {
      INDEXFILE idx;
      it = prepare_ndx_ptr(*it, &idx) == 0 ? std::next(it) : known.erase(it);
    }
    if (known.empty()) known.insert(NewSet({book}));
  }
  X_PckTimeOver = saved_;
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(base, PacketsAllocated());
}

}  // namespace

// Entries that no record can have (null references in all their forms, as an older server or a
// damaged file may hold them): no request adds one, and every walk over them ends, even when each
// slice ends after one entry. A walk that took such an entry for "no position saved" would start
// again from the first entry for ever.
namespace {
const uint8_t kOdd[][6] = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},  // null record number, data file 255
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // record 0 of data file 0
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0x00, 0x07, 0x00},  // null record number, data file 0
};
}  // namespace

TEST_F(ThProjection, WalksOverEntriesOfAnyBytesEndEvenWhenEverySliceEndsAtOnce) {
  // Serves like Serve, but fails instead of looping when the server's own work never ends.
  auto serveCapped = [&](PPacket p) {
    rec_.sent.clear();
    X_ServPackTh(p);
    int steps = 0;
    while (!rec_.parked.empty()) {
      if (++steps > 500) {
        ADD_FAILURE() << "the walk did not end within 500 slices";
        break;
      }
      PPacket q = rec_.parked.front();
      rec_.parked.pop_front();
      TPckTimeOver t = X_PckTimeOver;
      if (q->Code == srThKill || q->Code == srThKillItem) X_PckTimeOver = saved_;
      X_ServPackTh(q);
      X_PckTimeOver = t;
    }
    while (!rec_.parked.empty()) {
      _FreePacket(rec_.parked.front());
      rec_.parked.pop_front();
    }
    std::vector<Sent> v;
    for (const Sent& s : rec_.sent)
      if (s.error || s.Code() != saWorkSt) v.push_back(s);
    return v;
  };
  // The set-item request refuses a null reference before any change (86); a good one goes in.
  int src = NewSet({book});
  for (const auto& odd : kOdd) {
    TDref d;
    memcpy(&d, odd, sizeof d);
    if (!IsNullDref(&d)) continue;
    std::vector<uint8_t> b;
    U16(&b, srThItemOp);
    U16(&b, uint16_t(src));
    U16(&b, 0);  // TH_INS_ITEM
    U16(&b, 2);
    Ref(&b, c1);
    Ref(&b, d);
    auto a = Serve(Req(b));
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(OTHER_NDX_ERR, a[0].error);
    EXPECT_EQ(Model{K(book)}, Members(src));
  }
  // Every add takes a null reference as done and stores nothing.
  {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(src, &idx));
    TDref d;
    memcpy(&d, kOdd[0], sizeof d);
    EXPECT_EQ(1, ThEntryChange(&idx, &d, "", 1));
    EXPECT_EQ(1, ThAddDel2(&idx, &d, nullptr, 1));
    EXPECT_EQ(1, AddDrefToTh2(src, &book, &d));
    EXPECT_EQ(1, GetThSize(src));
  }
  // Entries an older server stored, put in below the service.
  {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(src, &idx));
    for (const auto& odd : kOdd) {
      uint8_t data[NDX_MAX_DATA] = {};
      char key[NDX_MAX_KEYPART + 8] = {};
      memcpy(data, odd, 6);
      memcpy(key, odd, 6);
      ASSERT_EQ(0, addkey(&idx, data, key));
    }
    ASSERT_EQ(5, GetThSize(src));
  }
  X_PckTimeOver = [] { return 1; };
  // Projection through field 70 (the repro of a walk that never ended): the authors.
  rpThProj r = Default(uint16_t(src));
  r.Proj[0].Rtype = 53;
  r.Proj[0].Fld[0] = 70;
  int res = Result(serveCapped(Req(Body(r))));
  ASSERT_GE(res, SPECNDX_ID);
  EXPECT_EQ((Model{K(p1), K(p2)}), Members(res));
  // A copy (set operation with no operand): the odd entries stay out of the new set.
  std::vector<uint8_t> dup;
  U16(&dup, srThThOp);
  U16(&dup, uint16_t(src));
  U16(&dup, 1);  // TH_OR_TH
  U16(&dup, 0);
  U16(&dup, 1);  // a new set
  U16(&dup, 0);
  auto a = serveCapped(Req(dup));
  ASSERT_EQ(1u, a.size());
  ASSERT_EQ(0, a[0].error);
  EXPECT_EQ(Model{K(book)}, Members(ThOf(a[0])));
  // The information walk counts every entry once.
  std::vector<uint8_t> info;
  U16(&info, srThGetInfo);
  U16(&info, uint16_t(src));
  a = serveCapped(Req(info));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(0, a[0].error);
  // Filtering in place ends too (what it keeps is the filter's business).
  a = serveCapped(Req(FilterBody(src, 0, foTrue)));
  EXPECT_EQ(1u, a.size());
  X_PckTimeOver = saved_;
}

namespace {

// A page of the hit-set file damaged on disk (zeroed: its layout check refuses it) is no end of
// a set: a walk through its entries (first, then next) lists them all or ends with 110, the
// database is damaged, never with "no more entries" short of the last one. Each page of the file
// is damaged in turn; the walk over the undamaged file is checked against the refs stored.
TEST_F(ThService, ADamagedPageEndsAWalkWith110NeverShort) {
  PrgSendDbRecHook = CatchItem;
  std::vector<TDref> refs;
  for (uint32_t r = 1; r <= 1500; ++r) refs.push_back(R(r));
  int th = NewSet(refs);
  ASSERT_GE(th, 0);
  auto item = [&](uint16_t comm, TDref cur) {  // cur by value: it may be g_item's own
    g_item = ItemAnswer();
    return Item(th, comm, cur);
  };
  // The entries a walk lists, and the error that ended it.
  auto walk = [&](std::vector<std::string>* seen) {
    int e = item(TH_FIRST, R(0));
    while (e == 0) {
      seen->push_back(K(g_item.dref));
      if (!(g_item.flags & TH_NEXT)) return 0;
      e = item(TH_NEXT, g_item.dref);
    }
    return e;
  };
  std::vector<std::string> whole, want;
  for (const TDref& d : refs) want.push_back(K(d));
  std::sort(want.begin(), want.end());
  ASSERT_EQ(0, walk(&whole));
  std::vector<std::string> got = whole;
  std::sort(got.begin(), got.end());
  ASSERT_EQ(want, got);  // each ref once (in the set's own order)
  // The pages reach the file; each damage is then written over the file in place while it stays
  // open (its cached pages dropped), as damage met at run time.
  const std::string f = ThOpenInfo.path;
  ASSERT_EQ(0, ndx_put_pending_heads());
  ASSERT_EQ(0, writepages());
  ASSERT_GT(ReadFileBytes(f).size(), ndx_rec_pos(4));
  {  // the set as the file holds it
    ndx_cache_forget_set(TH_FILE_ID);
    std::vector<std::string> again;
    ASSERT_EQ(0, walk(&again));
    ASSERT_EQ(whole, again);
  }
  // The set's header page damaged is damage too (110), never "not your set" (152).
  int damaged = 0;
  ASSERT_NO_FATAL_FAILURE(ZeroEachPage({f}, [&](const std::string&, uint64_t at) {
    ndx_cache_forget_set(TH_FILE_ID);
    std::vector<std::string> seen;
    int e = walk(&seen);
    if (e == errBadDbase)
      damaged++;
    else
      EXPECT_EQ(whole, seen) << "page at " << at << ": " << e;
  }));
  ndx_cache_forget_set(TH_FILE_ID);
  EXPECT_GT(damaged, 0);
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace

namespace {

// The requests that combine sets or ask whether a record is in one (AND, OR, MINUS, exclusive
// or, a limit by data file, a filter "the author is in the set", an AND in place), each page of
// the hit-set file zeroed in turn: every answer is the one the sets' rules give (a model of
// std::set built from the references stored) or 110, never fewer or more entries, never 152 for
// the node's own set. The membership and owner primitives under the same damage answer the
// model's membership or say the set is damaged.
TEST_F(ThSortFilter, ASetOperationOverADamagedPageAnswersTheModelOr110) {
  const int N = 1200;
  const uint8_t dfs[] = {48, 53, 63};
  auto ref = [&](int r) { return R(uint32_t(r), dfs[r % 3]); };
  auto made = [&](bool (*in)(int)) {
    std::vector<TDref> v;
    Model m;
    for (int r = 1; r <= N; ++r)
      if (in(r)) {
        v.push_back(ref(r));
        m.insert(K(ref(r)));
      }
    return std::make_pair(v, m);
  };
  auto [ra, ma] = made([](int r) { return r % 2 == 0; });
  auto [rb, mb] = made([](int r) { return r % 3 == 0; });
  auto [rc, mc] = made([](int r) { return r % 5 == 0; });
  const int A = NewSet(ra), B = NewSet(rb), C = NewSet(rc);
  ASSERT_GE(A, SPECNDX_ID);
  ASSERT_GE(B, SPECNDX_ID);
  ASSERT_GE(C, SPECNDX_ID);
  // Books whose author (field 70) is one of the references: the filter's source set.
  std::vector<TDref> books;
  Model inA;  // the books whose author is in A
  for (int i = 1; i <= 60; ++i) {
    PMemRec b = New(minta::DF_DOK);
    TDref author = ref(i * 7 % N + 1);
    ASSERT_EQ(1, ModDrefR(b, 70, 0, &author));
    books.push_back(Store(b));
    if (ma.count(K(author))) inA.insert(K(books.back()));
  }
  const int S = NewSet(books);
  ASSERT_GE(S, SPECNDX_ID);
  // Kept past the session (the file is opened anew for each damage, as at a start).
  for (int th : {A, B, C, S}) {
    std::vector<uint8_t> keep;
    U16(&keep, srThLife);
    U16(&keep, uint16_t(th));
    keep.push_back(1);
    EXPECT_TRUE(Serve(Req(keep)).empty());
  }
  auto setOp = [&](int target, uint16_t comm, bool fresh, std::vector<int> ops) {
    std::vector<uint8_t> b;
    U16(&b, srThThOp);
    U16(&b, uint16_t(target));
    U16(&b, comm);
    U16(&b, 0x1FF);
    U16(&b, fresh ? 1 : 0);
    U16(&b, uint16_t(ops.size()));
    for (int o : ops) U16(&b, uint16_t(o));
    return b;
  };
  std::vector<uint8_t> limit;
  U16(&limit, srThLimit);
  U16(&limit, uint16_t(A));
  U16(&limit, 0x1FF);
  limit.push_back(0);  // keep the listed data files
  limit.push_back(1);
  U16(&limit, 53);
  std::vector<uint8_t> inSet = FilterBody(S, 1, foInSet);
  {
    TOneFilter f;
    memcpy(&f, inSet.data() + sizeof(rpThFilter), sizeof f);
    f.Fld = 70;
    f.Val.IntFelt = A;
    memcpy(inSet.data() + sizeof(rpThFilter), &f, sizeof f);
  }
  auto both = [](const Model& x, const Model& y, int how) {  // 0 and, 1 or, 2 minus, 3 xor
    Model m;
    for (auto& k : x)
      if ((how == 0 && y.count(k)) || how == 1 || (how == 2 && !y.count(k)) ||
          (how == 3 && !y.count(k)))
        m.insert(k);
    if (how == 1 || how == 3)
      for (auto& k : y)
        if (!x.count(k)) m.insert(k);
    return m;
  };
  Model limited;
  for (int r = 1; r <= N; ++r)
    if (r % 2 == 0 && dfs[r % 3] == 53) limited.insert(K(ref(r)));
  struct Op {
    const char* name;
    std::vector<uint8_t> body;
    Model want;
    int result;  // the set answered in place, or -1 a new set
  };
  // The in-place AND comes last: it changes A.
  const std::vector<Op> ops = {
      {"A and B", setOp(A, TH_AND_TH, true, {B}), both(ma, mb, 0), -1},
      {"A or C", setOp(A, TH_OR_TH, true, {C}), both(ma, mc, 1), -1},
      {"A minus B", setOp(A, TH_MIN_TH, true, {B}), both(ma, mb, 2), -1},
      {"B xor C", setOp(B, TH_XOR_TH, true, {C}), both(mb, mc, 3), -1},
      {"A and B and C", setOp(A, TH_AND_TH, true, {B, C}), both(both(ma, mb, 0), mc, 0), -1},
      {"A limited to 53", limit, limited, -1},
      {"books whose author is in A", inSet, inA, -1},
      {"A and C in place", setOp(A, TH_AND_TH, false, {C}), both(ma, mc, 0), A},
  };
  // The entries of a set, or the walk's error.
  auto entries = [](int th, Model* m) {
    TDref d;
    char key[TH_KEY_BUF];
    int err;
    for (const char* k = GetThFirst(th, &d, key, &err); k;) {
      m->insert(K(d));
      TDref nd;
      char nk[TH_KEY_BUF];
      k = GetThNext(th, &d, key, &nd, nk, &err);
      d = nd;
      memcpy(key, nk, sizeof key);
    }
    return err;
  };
  int damaged = 0;
  // Runs everything over the file as it is; false on a fault (reported).
  auto run = [&](const std::string& at, bool whole) {
    SCOPED_TRACE(at);
    // The owner rule: the node's own set passes, another node's is refused, unless the set's
    // header cannot be read.
    int own = ThOwnerError(unsigned(A), 3, 0, 1, errThCheck);
    int other = ThOwnerError(unsigned(A), 4, 0, 1, errThCheck);
    EXPECT_TRUE(own == 0 || (!whole && own == errBadDbase)) << own;
    EXPECT_TRUE(other == errThCheck || (!whole && other == errBadDbase)) << other;
    // The same through the index service's operand rule (searches, browses, information).
    EXPECT_EQ(own, IdxCheckOperand(A, 3));
    EXPECT_EQ(other, IdxCheckOperand(A, 4));
    INDEXFILE idx;
    if (prepare_ndx_ptr(A, &idx) == 0)
      for (int r = 1; r <= N; ++r) {
        TDref d = ref(r);
        int want = ma.count(K(d)) ? 1 : 0;
        int in = ThHasEntry(&idx, &d, nullptr), f = FilterInSetHook(A, &d, 3);
        if (in < 0 || f < 0) ++damaged;
        if (in >= 0) {
          EXPECT_EQ(want, in) << r;
        }
        if (f >= 0) {
          EXPECT_EQ(want, f) << r;
        }
        EXPECT_FALSE(whole && (in < 0 || f < 0)) << r;
      }
    for (const Op& op : ops) {
      auto a = Serve(Req(op.body));
      ASSERT_EQ(1u, a.size()) << op.name;
      if (a[0].error == errBadDbase && !whole) {
        ++damaged;
        continue;
      }
      ASSERT_EQ(0, a[0].error) << op.name;
      int th = ThOf(a[0]);
      if (op.result >= 0) {
        EXPECT_EQ(op.result, th) << op.name;
      }
      EXPECT_EQ(int32_t(op.want.size()), SizeOf(a[0])) << op.name;
      Model got;
      int e = entries(th, &got);
      if (e == errBadDbase && !whole) {  // the set answered lies on a damaged page
        ++damaged;
        continue;
      }
      EXPECT_EQ(0, e) << op.name;
      EXPECT_EQ(op.want, got) << op.name;
    }
  };
  // The file as it is on disk, opened anew for each damage.
  const std::string f = ThOpenInfo.path;
  ASSERT_NO_FATAL_FAILURE(CloseHitSetFile());
  auto open = [&] { return OpenHitSetFile(); };
  ASSERT_TRUE(open());
  run("the whole file", true);
  // Each damage written over the file closed (the sets are dropped without writing first).
  ndx_reset_for_tests();
  int pages = 0;
  ASSERT_NO_FATAL_FAILURE(ZeroEachPage({f}, [&](const std::string&, uint64_t at) {
    ++pages;
    if (!open()) {  // refused at the open: set aside, a new file made
      if (!ThOpenInfo.aside.empty()) std::remove(ThOpenInfo.aside.c_str());
    } else {
      run("page at " + std::to_string(at), false);
    }
    ndx_reset_for_tests();
  }));
  ASSERT_TRUE(open());
  EXPECT_GT(pages, 10);
  EXPECT_GT(damaged, 0);
}

int g_damageMet = 0;

// A kill over each page of the hit-set file zeroed in turn (in the file at the open, and written
// over it while open): the set is gone, or the damage is met (the run keeps its open mark for the
// repair); a kill never ends at a refused page unheard. The same for emptying a set, for the 999
// kill of a node's temporary sets and for KillTh. The size of a set is its size or damage, never 0
// for a set that holds entries.
TEST_F(ThService, AKillOverADamagedPageEndsTheSetOrIsDamageMet) {
  std::vector<TDref> refs;
  for (uint32_t r = 1; r <= 1500; ++r) refs.push_back(R(r));
  const int A = NewSet(refs), B = NewSet(refs);
  ASSERT_GE(A, SPECNDX_ID);
  ASSERT_GE(B, SPECNDX_ID);
  for (int th : {A, B}) {  // kept past the session: the file is opened anew for each damage
    std::vector<uint8_t> keep;
    U16(&keep, srThLife);
    U16(&keep, uint16_t(th));
    keep.push_back(1);
    EXPECT_TRUE(Serve(Req(keep)).empty());
  }
  const std::string f = ThOpenInfo.path;
  ASSERT_NO_FATAL_FAILURE(CloseHitSetFile());
  auto open = [&] {
    const bool whole = OpenHitSetFile();
    PrgDamageMetHook = [] { ++g_damageMet; };
    return whole;
  };
  auto kill = [&](uint16_t code, uint16_t th) {
    std::vector<uint8_t> b;
    U16(&b, code);
    U16(&b, 1);
    U16(&b, th);
    return b;
  };
  struct Way {
    const char* name;
    std::function<void()> run;
    bool empties;  // the set stays, empty
  };
  const std::vector<Way> ways = {
      {"srThKill", [&] { EXPECT_TRUE(Serve(Req(kill(srThKill, uint16_t(A)))).empty()); }, false},
      {"srThKillItem", [&] { EXPECT_TRUE(Serve(Req(kill(srThKillItem, uint16_t(A)))).empty()); },
       true},
      {"KillTh", [&] { KillTh(A); }, false},
      {"999",
       [&] {
         std::vector<uint8_t> life;  // A a temporary set again
         U16(&life, srThLifeEx);
         U16(&life, uint16_t(A));
         life.push_back(0);
         auto a = Serve(Req(life));
         ASSERT_EQ(1u, a.size());
         if (a[0].error) return;  // its header cannot be written: damage answered
         PPacket p = Req(kill(srThKill, TH_KILL_ALL), 1003);
         GetPacketMem(p)->packetid = 0;
         EXPECT_TRUE(Serve(p).empty());
       },
       false},
  };
  int met = 0, pages = 0;
  // good: the file's bytes without the damage, for damage written over the file open (its cached
  // pages dropped) as met at run time; empty: the damage is in the file at the open.
  auto check = [&](const std::string& at, bool whole, const std::vector<uint8_t>& good) {
    const std::vector<uint8_t> bad = ReadFileBytes(f);
    for (const Way& w : ways) {
      SCOPED_TRACE(at + " " + w.name + (good.empty() ? " at the open" : " while open"));
      if (!good.empty()) {
        ASSERT_TRUE(PutFileBytes(f, good));
      }
      if (!open()) {  // refused at the open: set aside, a new file made
        if (!ThOpenInfo.aside.empty()) std::remove(ThOpenInfo.aside.c_str());
        ndx_reset_for_tests();
        return;
      }
      if (!good.empty()) {
        ASSERT_TRUE(PutFileBytes(f, bad));
        ndx_cache_forget_set(TH_FILE_ID);
      }
      int err = -1;
      int32_t size = GetThSize(A, &err);
      EXPECT_TRUE(err == errBadDbase || (err == 0 && size == 1500)) << err << " " << size;
      EXPECT_FALSE(whole && err);
      g_damageMet = 0;
      rec_.sent.clear();
      w.run();
      INDEXFILE idx;
      int o = prepare_ndx_ptr(A, &idx);
      bool done = w.empties ? o == 0 && idx.ch.noofrefs == 0 : o == NDX_NUM_ERR;
      bool answered = false;
      for (const Sent& s : rec_.sent) answered = answered || s.error == errBadDbase;
      EXPECT_TRUE(done || g_damageMet > 0 || answered) << o;
      EXPECT_FALSE(whole && (g_damageMet > 0 || !done));
      if (g_damageMet > 0) ++met;
      ndx_reset_for_tests();
    }
  };
  ASSERT_TRUE(open());
  ndx_reset_for_tests();
  check("the whole file", true, {});
  ASSERT_NO_FATAL_FAILURE(
      ZeroEachPage({f}, [&](const std::string&, uint64_t at, const std::vector<uint8_t>& good) {
        ++pages;
        check("page at " + std::to_string(at), false, good);
        check("page at " + std::to_string(at), false, {});  // last: a refusal sets the file aside
      }));
  ASSERT_TRUE(open());
  EXPECT_GT(pages, 10);
  EXPECT_GT(met, 0);
}

// A kill and an emptying whose writes fail (a full disk: every write from the k-th on, for each k
// the request makes) fail with the write's error, which the kill's test line names; a write that
// fails is no damage: the run keeps no open mark for it. The page cache holds 8 pages, so the
// kill's walk writes changed pages out as it reads others.
TEST_F(ThService, AKillWhoseWriteFailsIsNoDamage) {
  std::vector<TDref> refs;
  for (uint32_t r = 1; r <= 4000; ++r) refs.push_back(R(r));
  const std::string f = ThOpenInfo.path;
  for (const uint16_t code : {uint16_t(srThKill), uint16_t(srThKillItem)}) {
    // A fresh hit-set file, opened with the small cache.
    auto fresh = [&] {
      ASSERT_NO_FATAL_FAILURE(CloseHitSetFile());
      ASSERT_EQ(0, std::remove(f.c_str()));
      ndx_reset_for_tests();
      NdxDbDir = ndxdir_;
      WANTED_PGS = 8;
      ASSERT_EQ(0, ThSetOpen());
      ASSERT_EQ(8u, MAIN_SET.psize);
      RENDEZ_TBL = KERES_TBL = DbaseInfo->SortTbl;
      PRECKERES_TBL = DbaseInfo->FindTbl;
      HitSetInstall();
      PrgDamageMetHook = [] { ++g_damageMet; };
    };
    auto kill = [&](int th) {
      std::vector<uint8_t> b;
      U16(&b, code);
      U16(&b, 1);
      U16(&b, uint16_t(th));
      rec_.lines.clear();
      EXPECT_TRUE(Serve(Req(b)).empty());
    };
    auto made = [&] {
      int th = NewSet(refs);
      EXPECT_GE(th, SPECNDX_ID);
      EXPECT_EQ(0, ndx_put_pending_heads());
      EXPECT_EQ(0, writepages());
      return th;
    };
    ASSERT_NO_FATAL_FAILURE(fresh());
    int writes;
    {
      const int th = made();
      TFileOpCounter count(TFileOp::Write);
      kill(th);
      writes = count.Calls();
    }
    ASSERT_GT(writes, 0);
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE(std::string(code == srThKill ? "srThKill" : "srThKillItem") + ", write " +
                   std::to_string(k) + " of " + std::to_string(writes) + " fails");
      ASSERT_NO_FATAL_FAILURE(fresh());
      const int th = made();
      g_damageMet = 0;
      {
        TFileFault full(TFileOp::Write, k, ENOSPC, TFileFault::kFromThenOn);
        kill(th);
        EXPECT_TRUE(full.Fired());
      }
      EXPECT_EQ(0, g_damageMet);
      std::string failed;
      for (const std::string& l : rec_.lines)
        if (l.rfind("ThKill hiba:", 0) == 0) failed = l;
      EXPECT_EQ("/" + std::to_string(DF_WR_ERR),
                failed.substr(failed.size() < 2 ? 0 : failed.rfind('/')))
          << failed;
    }
  }
}

}  // namespace
