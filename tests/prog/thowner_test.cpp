// The owner of a hit set across sessions: sets parked at a session's end, kept ones surviving it,
// the next session on the same node owning none of them.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "thfixture.h"
#include "thowner.h"
#include "thservice.h"

using namespace thfx;

namespace {

std::map<unsigned, TDref> g_sessions;

class ThOwner : public ThDbTest {
 protected:
  void SetUp() override {
    ThDbTest::SetUp();
    ThOwnerReset();
    g_sessions.clear();
    PrgNodeUserHook = [](unsigned node, TDref* u) {
      auto it = g_sessions.find(node);
      if (it == g_sessions.end()) return false;
      *u = it->second;
      return true;
    };
  }
  void TearDown() override {
    ThOwnerReset();
    ThDbTest::TearDown();
  }
  uint16_t HeaderOwner(int th) {
    INDEXFILE idx;
    EXPECT_EQ(0, prepare_ndx_ptr(th, &idx));
    return idx.ch.user;
  }
  void Keep(int th) {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
    NDX_FHD h = idx.ch;
    h.status = uint8_t(h.status & ~NDX_life);
    ASSERT_EQ(0, mod_super(&h));
  }
};

TEST_F(ThOwner, ASessionEndKillsTemporarySetsAndParksKeptOnes) {
  TDref anna = R(10, 44), bela = R(11, 44);
  g_sessions[5] = anna;
  int temp = NewThSet(0x1FF, 0, 5), kept = NewThSet(0x1FF, 0, 5);
  g_sessions[6] = bela;
  int other = NewThSet(0x1FF, 0, 6);
  Keep(kept);
  TDref u;
  ASSERT_TRUE(ThOwnerUser(kept, &u));
  EXPECT_TRUE(DREFEQ(&u, &anna));
  EXPECT_EQ(1, ThSessionEnd(5));
  INDEXFILE idx;
  EXPECT_NE(0, prepare_ndx_ptr(temp, &idx));  // killed
  EXPECT_FALSE(ThOwnerUser(temp, nullptr));
  EXPECT_EQ(0, HeaderOwner(kept));  // parked, its owner user kept
  ASSERT_TRUE(ThOwnerUser(kept, &u));
  EXPECT_TRUE(DREFEQ(&u, &anna));
  EXPECT_EQ(6, HeaderOwner(other));  // another node's session is untouched
  // The next connection on node 5 (another user) owns nothing of the old session.
  g_sessions[5] = bela;
  EXPECT_EQ(0, CheckThOwner(unsigned(kept), 5, 0, 1));
  EXPECT_EQ(0, CheckThOwner(unsigned(kept), 0, 0, 1));  // no node is 0
  // Handed to a node: owned there, with that node's user.
  EXPECT_EQ(0, ThSetNodeOwner(kept, 6));
  EXPECT_EQ(1, CheckThOwner(unsigned(kept), 6, 0, 1));
  ASSERT_TRUE(ThOwnerUser(kept, &u));
  EXPECT_TRUE(DREFEQ(&u, &bela));
}

TEST_F(ThOwner, StartUpParksEverySetThatNamesANode) {
  int a = NewThSet(0x1FF, 0, 3), b = NewThSet(0x1FF, 0, 4);
  EXPECT_EQ(2, ThParkAll());
  EXPECT_EQ(0, HeaderOwner(a));
  EXPECT_EQ(0, HeaderOwner(b));
  EXPECT_EQ(0, ThParkAll());
  EXPECT_EQ(0, CheckThOwner(unsigned(a), 3, 0, 1));
}

TEST_F(ThOwner, ASetNumberReusedByAnotherSessionGetsItsNewOwner) {
  g_sessions[5] = R(10, 44);
  int th = NewThSet(0x1FF, 0, 5);
  ASSERT_EQ(0, KillTh(th));
  EXPECT_FALSE(ThOwnerUser(th, nullptr));
  int again = NewThSet(0x1FF, 0, 7);  // node 7 has no session user
  if (again == th) {
    EXPECT_FALSE(ThOwnerUser(again, nullptr));
  }
}

// Owner users kept by set number: sets made on nodes with and without a session user and killed
// in random order, owners set and forgotten by number (the lowest and highest numbers a set can
// have among them), every number's owner as a model's after each step; numbers no set can have
// are never owned.
TEST_F(ThOwner, OwnersByNumberAgainstAModel) {
  std::map<int, TDref> model;
  std::vector<int> sets;
  std::mt19937 rng(3);
  g_sessions[1] = R(21, 44);
  g_sessions[2] = R(22, 44);  // node 3 has no session user
  const int edges[] = {SPECNDX_ID, SPECNDX_ID + 1, 32766, 32767};
  auto same = [&](int th) {
    TDref u;
    auto it = model.find(th);
    bool has = ThOwnerUser(th, &u);
    EXPECT_EQ(it != model.end(), has) << th;
    if (has && it != model.end()) {
      EXPECT_TRUE(DREFEQ(&u, &it->second)) << th;
    }
  };
  for (int step = 0; step < 400; step++) {
    unsigned what = rng() % 5;
    if (what == 0 || sets.empty()) {
      unsigned node = 1 + rng() % 3;
      int th = NewThSet(0x1FF, 0, uint16_t(node));
      ASSERT_GE(th, SPECNDX_ID);
      sets.push_back(th);
      if (g_sessions.count(node))
        model[th] = g_sessions[node];
      else
        model.erase(th);
    } else if (what == 1) {
      size_t i = rng() % sets.size();
      ASSERT_EQ(0, KillTh(sets[i]));
      model.erase(sets[i]);
      sets.erase(sets.begin() + std::ptrdiff_t(i));
    } else if (what == 2) {
      int th = edges[rng() % 4];
      TDref u = R(30 + rng() % 5, 44);
      ThOwnerSetUser(th, u);
      model[th] = u;
    } else if (what == 3) {
      int th = edges[rng() % 4];
      ThOwnerForget(th);
      model.erase(th);
    } else {
      int th = edges[rng() % 4];
      unsigned node = 1 + rng() % 3;
      ThOwnerMade(th, node);
      if (g_sessions.count(node))
        model[th] = g_sessions[node];
      else
        model.erase(th);
    }
    for (int th : sets) same(th);
    for (int th : edges) same(th);
  }
  for (int th : {-1, 0, SPECNDX_ID - 1, 32768, 70000}) {
    ThOwnerSetUser(th, R(40, 44));
    ThOwnerMade(th, 1);
    EXPECT_FALSE(ThOwnerUser(th, nullptr)) << th;
  }
  ThOwnerReset();
  for (auto& [th, u] : model) EXPECT_FALSE(ThOwnerUser(th, nullptr)) << th;
}

}  // namespace

namespace {

TEST_F(ThOwner, SetThOwnerHandsASetToAnotherLoggedInUser) {
  ThServiceInstall();
  TDref anna = R(10, 44), bela = R(11, 44);
  g_sessions[3] = anna;
  g_sessions[6] = bela;
  PrgFindUserNodeHook = [](const TDref* u, int) {
    for (auto& s : g_sessions)
      if (DREFEQ(&s.second, u)) return s.first;
    return 0u;
  };
  int th = NewThSet(0x1FF, 0, 3);
  auto req = [&](int set, const TDref& to, uint16_t node) {
    rpSetThOwner r = {srSetThOwner, uint16_t(set), 0, to, 0};
    PPacket p = _AllocPacket(sizeof r);
    memcpy(p, &r, sizeof r);
    GetPacketMem(p)->client = node;
    GetPacketMem(p)->packetid = 9;
    rec_.sent.clear();
    X_ServPackTh(p);
    EXPECT_EQ(1u, rec_.sent.size());
    return rec_.sent.empty() ? -1 : rec_.sent[0].error ? rec_.sent[0].error : rec_.sent[0].Code();
  };
  EXPECT_EQ(errThCheck7, req(th, bela, 6));      // not the sender's set
  EXPECT_EQ(errThCheck7, req(th, R(99, 44), 3)); // nobody logged in with that record
  EXPECT_EQ(errThCheck7, req(1030, bela, 3));    // a super index
  EXPECT_EQ(saOk, req(th, bela, 3));
  EXPECT_EQ(0, CheckThOwner(unsigned(th), 3, 0, 1));
  EXPECT_EQ(1, CheckThOwner(unsigned(th), 6, 0, 1));
  TDref u;
  ASSERT_TRUE(ThOwnerUser(th, &u));
  EXPECT_TRUE(DREFEQ(&u, &bela));
  // Bela's session ends: the set (still temporary) is killed with it.
  ThSessionEnd(6);
  INDEXFILE idx;
  EXPECT_NE(0, prepare_ndx_ptr(th, &idx));
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace
