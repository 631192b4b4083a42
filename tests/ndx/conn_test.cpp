// Connected-key indexes: key groups sharing one posting list.
#include <array>
#include <random>
#include <set>

#include "ndxtest.h"

namespace {
using namespace ndxt;

class ConnTest : public NdxFixture {
 protected:
  int set_ = -1;
  uint8_t owner_[6] = {7, 0, 0, 40, 1, 0};
  void SetUp() override {
    NdxFixture::SetUp();
    set_ = initindexfile(P("c.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set_, 0);
    ASSERT_EQ(8, makeindex(set_, 8, CSTR_FLD, DREF_FLD, -1, 0, NDX_kapcsolodo | NDX_posting, 0));
  }
  std::vector<std::string> Group(std::initializer_list<const char*> t) {
    std::vector<std::string> g;
    for (auto* s : t) g.push_back(connected_key(s, owner_));
    return g;
  }
  // Raw walk: "text list:COUNT" per item.
  std::string Raw() {
    INDEXFILE idx;
    EXPECT_EQ(0, prepare_ndx_ptr(8, &idx));
    std::string out;
    char key[160];
    uint8_t d[40];
    clearkey(&idx);
    while (nextprev_exp(&idx, d, nullptr, key, 0, 1) == 0)
      out += std::string(key) + (d[3] == 0xFF ? " list:" + std::to_string(d[0]) : " single") + "\n";
    return out;
  }
  void Checked() {
    ASSERT_EQ(0, flushindexsets(-1));
    int rc;
    std::string err = Sh(Checker() + " '" + P("c.ndx") + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << err;
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set_, NDX_KIND_SET, &problems))
        << (problems.empty() ? "" : problems[0]);
  }
  // A group added for two drefs shares one list (an existing pair is success; every key counts
  // once per dref), then goes with its last dref (an absent one is nothing to do).
  void AddTwiceAndDelete(std::initializer_list<const char*> keys) {
    uint8_t A[40] = {1, 0, 0, 48, 1, 0}, B[40] = {2, 0, 0, 48, 1, 0};
    auto g = Group(keys);
    auto lists = [&](int n) {
      std::string out;
      for (const char* k : keys) out += std::string(k) + " list:" + std::to_string(n) + "\n";
      return out;
    };
    ASSERT_EQ(0, it_caddkey(8, A, g));
    EXPECT_EQ(lists(1), Raw());
    ASSERT_EQ(0, it_caddkey(8, B, g));
    EXPECT_EQ(lists(2), Raw());
    EXPECT_EQ(0, it_caddkey(8, B, g));
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(8, &idx));
    EXPECT_EQ(2 * keys.size(), idx.ch.noofrefs + 0u);
    Checked();
    ASSERT_EQ(0, it_cdeletekey(8, A, g));
    EXPECT_EQ(lists(1), Raw());
    ASSERT_EQ(0, it_cdeletekey(8, B, g));
    EXPECT_EQ("", Raw());
    EXPECT_EQ(0, it_cdeletekey(8, B, g));
    ASSERT_EQ(0, prepare_ndx_ptr(8, &idx));
    EXPECT_EQ(0u, idx.ch.noofrefs + 0u);
    Checked();
  }
};

TEST_F(ConnTest, AGroupSharesOneListAndGoesWithItsLastDref) {
  AddTwiceAndDelete({"lead", "second", "third"});
}

// A group of one key (the common case: one main heading) takes the short way, which must leave
// the same list as a larger group does for its leader.
TEST_F(ConnTest, ALoneLeaderKeepsItsListLikeAGroup) { AddTwiceAndDelete({"lone"}); }

TEST_F(ConnTest, ConnkeyReplacesTextsAndUndoesAFailedStep) {
  uint8_t A[40] = {1, 0, 0, 48, 1, 0}, B[40] = {2, 0, 0, 48, 1, 0};
  ASSERT_EQ(0, it_caddkey(8, A, Group({"x", "y"})));
  ASSERT_EQ(0, it_caddkey(8, B, Group({"x", "y"})));
  std::vector<std::string> none;
  EXPECT_EQ(0, it_connkey(8, "absent", nullptr, &none, owner_));  // absent leader: nothing
  std::vector<std::string> oldv = {"x", "y"}, newv = {"y", "z"};
  ASSERT_EQ(0, it_connkey(8, nullptr, &oldv, &newv, owner_));
  EXPECT_EQ("y list:2\nz list:2\n", Raw());
  Checked();
  // A step that fails half-way is undone: a new text of another owner's group is fine, but a
  // key of 150 characters is cut to 121 and then collides with an existing one.
  std::string long1 = std::string(121, 'w') + "1", long2 = std::string(121, 'w') + "2";
  std::vector<std::string> old2 = {"y", "z"}, new2 = {long1, long2};
  EXPECT_EQ(KEY_PROC_ERR, it_connkey(8, nullptr, &old2, &new2, owner_));
  EXPECT_EQ("y list:2\nz list:2\n", Raw());
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(8, &idx));
  EXPECT_EQ(4u, idx.ch.noofrefs + 0u);
  Checked();
  // A 150-character text is stored with its first 121 characters.
  uint8_t C[40] = {3, 0, 0, 48, 1, 0};
  ASSERT_EQ(0, it_caddkey(8, C, Group({std::string(150, 'v').c_str()})));
  EXPECT_NE(std::string::npos, Raw().find(std::string(121, 'v') + " list:1\n"));
  EXPECT_EQ(std::string::npos, Raw().find(std::string(122, 'v')));
  Checked();
}

// A group removed with no new texts takes its posting list with it, and the posting index's
// count drops by the list's length (the header written last must be the one after the removal).
TEST_F(ConnTest, ConnkeyWithoutNewTextsRemovesTheListAndItsCount) {
  uint8_t A[40] = {1, 0, 0, 48, 1, 0}, B[40] = {2, 0, 0, 48, 1, 0};
  uint8_t other[6] = {9, 0, 0, 40, 1, 0};
  ASSERT_EQ(0, it_caddkey(8, A, Group({"x", "y"})));
  ASSERT_EQ(0, it_caddkey(8, B, Group({"x", "y"})));
  ASSERT_EQ(0, it_caddkey(8, A, {connected_key("kept", other)}));
  for (int list : {2, 1}) {
    SCOPED_TRACE(list);
    std::vector<std::string> oldv = {"x", "y"};
    if (list == 1) {
      ASSERT_EQ(0, it_caddkey(8, A, Group({"x", "y"})));
    }
    ASSERT_EQ(0, it_connkey(8, nullptr, &oldv, nullptr, owner_));
    EXPECT_EQ("kept list:1\n", Raw());
    INDEXFILE pos;
    ASSERT_EQ(0, prepare_ndx_ptr(8 + POSTING_ID, &pos));
    EXPECT_EQ(1u, pos.ch.noofrefs + 0u);
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(8, &idx));
    EXPECT_EQ(1u, idx.ch.noofrefs + 0u);
    Checked();
  }
}
}  // namespace

namespace {
using namespace ndxt;

// A group whose leading text is empty adds nothing: its other keys never take the list reference
// that an earlier add left (here a lone leader's).
TEST_F(ConnTest, AGroupWithAnEmptyLeaderAddsNothing) {
  uint8_t A[40] = {1, 0, 0, 48, 1, 0}, B[40] = {2, 0, 0, 48, 1, 0};
  ASSERT_EQ(0, it_caddkey(8, A, Group({"lone"})));
  EXPECT_EQ(KEY_PROC_ERR, it_caddkey(8, B, Group({"", "other"})));
  EXPECT_EQ("lone list:1\n", Raw());
  Checked();
}

TEST_F(ConnTest, RandomGroupOperationsAgreeWithTheModel) {
  std::mt19937 rng(31);
  const int kGroups = 12;
  std::vector<std::vector<std::string>> groups;
  std::vector<std::array<uint8_t, 6>> owners;
  for (int g = 0; g < kGroups; ++g) {
    std::array<uint8_t, 6> o = {uint8_t(g + 1), 0, 0, 40, 1, 0};
    owners.push_back(o);
    std::vector<std::string> grp;
    for (const char* t : {"alma", "barack", "citrom"}) grp.push_back(connected_key(t, o.data()));
    if (g % 3 == 0) grp.resize(1);  // some groups of one key
    groups.push_back(grp);
  }
  std::vector<std::set<int>> model(kGroups);
  int batches = getenv("NDX_SOAK") ? 20 : 5;
  for (int b = 0; b <= batches; ++b) {
    bool last = b == batches;
    for (int op = 0; op < (last ? 0 : 200); ++op) {
      int g = int(rng() % kGroups);
      int r = 1 + int(rng() % 40);
      uint8_t d[40] = {uint8_t(r), 0, 0, 48, 1, 0};
      if (rng() % 100 < 60) {
        ASSERT_EQ(0, it_caddkey(8, d, groups[size_t(g)]));
        model[size_t(g)].insert(r);
      } else {
        ASSERT_EQ(0, it_cdeletekey(8, d, groups[size_t(g)]));
        model[size_t(g)].erase(r);
      }
    }
    if (last) {
      for (int g = 0; g < kGroups; ++g)
        for (int r : std::set<int>(model[size_t(g)])) {
          uint8_t d[40] = {uint8_t(r), 0, 0, 48, 1, 0};
          ASSERT_EQ(0, it_cdeletekey(8, d, groups[size_t(g)]));
          model[size_t(g)].erase(r);
        }
    }
    // Every key of a group holds the group's count and the leader's list reference; the leader's
    // list holds its drefs.
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(8, &idx));
    uint64_t refs = 0;
    for (int g = 0; g < kGroups; ++g) {
      uint8_t lead[8] = {};
      for (auto& k : groups[size_t(g)]) {
        INDEXFILE c = idx;
        c.ch.status &= uint8_t(~NDX_posting);
        char kb[160] = {};
        memcpy(kb, k.data(), k.size() < 150 ? k.size() : 150);
        uint8_t d[40] = {};
        int e = tafindkey(&c, d, kb, PONTOS | OWN_DREF);
        if (model[size_t(g)].empty()) {
          ASSERT_EQ(KEY_NOTEX_ERR, e) << "group " << g;
        } else {
          ASSERT_EQ(0, e) << "group " << g;
          ASSERT_EQ(0xFF, d[3]);
          ASSERT_EQ(model[size_t(g)].size(), size_t(d[0] | d[1] << 8)) << "group " << g;
          if (&k == &groups[size_t(g)][0]) memcpy(lead, d, 8);
          ASSERT_EQ(0, memcmp(lead, d, 8))
              << "group " << g << ": the list of a key other than the leader";
          refs += model[size_t(g)].size();
        }
      }
    }
    EXPECT_EQ(refs, uint64_t(idx.ch.noofrefs));
    Checked();
  }
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(8, &idx));
  EXPECT_EQ(0u, rpt_get(idx.ch.root));
}
}  // namespace
