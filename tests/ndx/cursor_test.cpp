// Cursors: fresh steps both ways, the end of an index, the tree estimate, the depth limit, two
// cursors on two indexes with postings, and files that come out the same for the same work.
#include <set>

#include "file_fault.h"
#include "ndxtest.h"

namespace {
using namespace ndxt;

class CursorTest : public NdxFixture {
 protected:
  int set_ = -1;
  void Make(const std::string& name) {
    set_ = initindexfile(P(name).c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set_, 0);
  }
  // Dref48 with the two bytes an item's data part has beyond it.
  static std::string Dref(uint32_t rec) { return Dref48(rec) + std::string(2, '\0'); }
};

TEST_F(CursorTest, FreshStepsGiveTheEndsAndAStepPastTheEndStartsAgain) {
  Make("c.ndx");
  ASSERT_EQ(4, makeindex(set_, 4, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(4, &idx));
  for (auto& kd : std::vector<std::pair<const char*, uint32_t>>{
           {"b", 7}, {"b", 3}, {"a", 5}, {"c", 1}, {"c", 9}})
    ASSERT_EQ(0, addkey(&idx, reinterpret_cast<const uint8_t*>(Dref(kd.second).data()), kd.first));
  char key[160];
  uint8_t d[40];
  clearkey(&idx);
  ASSERT_EQ(0, nextprev_exp(&idx, d, nullptr, key, 1, 1));
  EXPECT_STREQ("a", key);
  EXPECT_EQ(5, d[0]);
  clearkey(&idx);
  ASSERT_EQ(0, nextprev_exp(&idx, d, nullptr, key, 1, -1));
  EXPECT_STREQ("c", key);
  EXPECT_EQ(9, d[0]);  // the largest dref of the last key's list
  ASSERT_EQ(0, nextprev_exp(&idx, d, nullptr, key, 1, -1));
  EXPECT_EQ(1, d[0]);
  // Forward to the end: 15, then the first entry again.
  clearkey(&idx);
  int n = 0;
  while (nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0) ++n;
  EXPECT_EQ(5, n);
  EXPECT_EQ(0, idx.pp);
  ASSERT_EQ(0, nextprev_exp(&idx, d, nullptr, key, 1, 1));
  EXPECT_STREQ("a", key);
  EXPECT_EQ(INACTIVE_NDX_ERR, ([&] {
              INDEXFILE fresh = idx;
              clearkey(&fresh);
              return nextprev_exp(&fresh, d, nullptr, key, 0, 0);
            }()));
  // searchkey between two keys gives the greater, above all keys 15.
  char k2[160] = "bb";
  ASSERT_EQ(0, searchkey(&idx, d, k2));
  EXPECT_STREQ("c", k2);
  char k3[160] = "d";
  EXPECT_EQ(KEY_NOTEX_ERR, searchkey(&idx, d, k3));
  // A prefix search finds a key that begins with the text.
  char k4[160] = "b";
  uint8_t z[40] = {};
  ASSERT_EQ(0, findkey(&idx, z, k4, CSONKA));
  EXPECT_STREQ("b", k4);
  EXPECT_EQ(2u, chain_len(&idx, (const uint8_t*)"\x02\x00\x00\xff\x01\x00\x00\x00"));
}

// Steps forward through a tree of three levels, in an index with postings (lists and single
// drefs) and in one without: every entry in the model's order, and after each step onto a key the
// path (pages, places, counts and estimates of every level) that a fresh search of that key
// leaves. The search moves the one posting cursor, so in the index with postings the paths are
// compared on a walk of the keys alone.
TEST_F(CursorTest, StepsGiveTheModelOrderAndThePathASearchLeaves) {
  Make("s.ndx");
  for (int id : {5, 6}) {
    SCOPED_TRACE(id == 5 ? "postings" : "no postings");
    ASSERT_EQ(id, makeindex(set_, id, CSTR_FLD, DREF_FLD, -1, 0, id == 5 ? NDX_posting : 0, 0));
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    std::set<std::pair<std::string, uint32_t>> model;
    for (uint32_t i = 0; i < 6000; ++i) {
      char k[80];
      snprintf(k, sizeof k, "key%05u-%060u", (i * 7919u) % 2500u, 0u);  // most keys 2-3 times
      uint32_t rec = 1 + (i * 104729u) % 100000u;
      if (!model.insert({k, rec}).second) continue;
      ASSERT_EQ(0, addkey(&idx, reinterpret_cast<const uint8_t*>(Dref(rec).data()), k));
    }
    uint32_t p = rpt_get(idx.ch.root);
    int depth = 0;
    for (; p; ++depth) {
      ACT_PAGE ap;
      ASSERT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
      p = rpt_get(ap.page->back);
    }
    ASSERT_GE(depth, 3);
    for (int expand : {1, 0}) {
      SCOPED_TRACE(expand ? "every dref" : "keys alone");
      bool paths = id == 6 || !expand;
      char key[160];
      uint8_t d[40];
      clearkey(&idx);
      auto m = model.begin();
      std::string last;
      while (nextprev_exp(&idx, d, nullptr, key, expand, 1) == 0) {
        if (!expand && id == 5)
          while (m != model.end() && m->first == last) ++m;  // a list is one entry
        ASSERT_NE(model.end(), m);
        ASSERT_EQ(m->first, key);
        bool single = std::next(m) == model.end() || std::next(m)->first != m->first;
        if (expand || id == 6 || (m->first != last && single)) {
          uint32_t rec = d[0] | d[1] << 8 | d[2] << 16;
          ASSERT_EQ(m->second, rec) << key;
        }
        ++m;
        if (key == last) continue;  // the search below stands on a key's first entry
        last = key;
        if (!paths) continue;
        INDEXFILE fresh = idx;
        char k2[160] = {};
        memcpy(k2, key, strlen(key) + 1);
        uint8_t d2[40] = {};
        ASSERT_EQ(0, searchkey(&fresh, d2, k2));
        ASSERT_EQ(idx.pp, fresh.pp) << key;
        for (int l = 1; l <= idx.pp; ++l) {
          EXPECT_EQ(fresh.path[l].pptr, idx.path[l].pptr) << key << " level " << l;
          EXPECT_EQ(fresh.path[l].item_no, idx.path[l].item_no) << key << " level " << l;
          EXPECT_EQ(fresh.path[l].items, idx.path[l].items) << key << " level " << l;
          EXPECT_EQ(fresh.path[l].tree, idx.path[l].tree) << key << " level " << l;
        }
        if (HasFailure()) return;
      }
      if (!expand && id == 5)
        while (m != model.end() && m->first == last) ++m;
      EXPECT_EQ(model.end(), m);
    }
  }
}

TEST_F(CursorTest, TreeEstimateOfTheFirstLevel) {
  INDEXFILE idx;
  idx.ch.noofrefs = 1000;
  idx.ch.azon = 3;
  clearkey(&idx);
  NDX_STACKREC page{};
  page.items = 9;
  idx.pp = 1;
  mod_searchstep(&idx, 0, &page, 5, 0);
  EXPECT_EQ(100u, idx.path[1].tree);
  EXPECT_EQ(5u, idx.path[1].pptr);
}

TEST_F(CursorTest, InsertsAreRefusedAtTheDepthLimitAndChangeNothing) {
  Make("d.ndx");
  ASSERT_EQ(2, makeindex(set_, 2, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(2, &idx));
  NDX_DEPTH_LIMIT = 3;
  int added = 0, e = 0;
  for (int i = 0; i < 20000 && e == 0; ++i) {
    char k[16];
    snprintf(k, sizeof k, "%06d", i);
    std::string key = std::string(k) + std::string(121, 'x');
    e = addkey(&idx, reinterpret_cast<const uint8_t*>(Dref(uint32_t(i + 1)).data()), key.c_str());
    if (e == 0) ++added;
  }
  NDX_DEPTH_LIMIT = NDX_MAX_DEPTH;
  EXPECT_EQ(ITEM_NUM_ERR, e);
  EXPECT_EQ(uint32_t(added), idx.ch.noofrefs + 0u);
  ASSERT_EQ(0, flushindexsets(-1));
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set_, NDX_KIND_SET, &problems));
  // Three levels: root, inner, leaves.
  uint32_t p = rpt_get(idx.ch.root);
  int depth = 0;
  while (p) {
    ACT_PAGE ap;
    ASSERT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
    ++depth;
    p = rpt_get(ap.page->back);
  }
  EXPECT_EQ(3, depth);
  char key[160];
  uint8_t d[40];
  clearkey(&idx);
  int n = 0;
  while (nextprev_exp(&idx, d, nullptr, key, 0, -1) == 0) ++n;
  EXPECT_EQ(added, n);
}

TEST_F(CursorTest, TwoCursorsOnTwoIndexesWithPostingsNeverMixTheirDrefs) {
  Make("t.ndx");
  ASSERT_EQ(1, makeindex(set_, 1, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  ASSERT_EQ(2, makeindex(set_, 2, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  INDEXFILE a, b;
  ASSERT_EQ(0, prepare_ndx_ptr(1, &a));
  for (uint32_t r : {10u, 11u, 12u})
    ASSERT_EQ(0, addkey(&a, reinterpret_cast<const uint8_t*>(Dref(r).data()), "k"));
  ASSERT_EQ(0, prepare_ndx_ptr(2, &b));
  for (uint32_t r : {20u, 21u, 22u})
    ASSERT_EQ(0, addkey(&b, reinterpret_cast<const uint8_t*>(Dref(r).data()), "k"));
  ASSERT_EQ(0, prepare_ndx_ptr(1, &a));
  ASSERT_EQ(0, prepare_ndx_ptr(2, &b));
  char key[160];
  uint8_t d[40];
  clearkey(&a);
  clearkey(&b);
  for (int step = 0; step < 6; ++step) {
    INDEXFILE& c = step % 2 ? b : a;
    int e = nextprev_exp(&c, d, nullptr, key, 1, 1);
    if (e == 0) {
      if (&c == &a) {
        EXPECT_TRUE(d[0] >= 10 && d[0] <= 12) << int(d[0]);
      } else {
        EXPECT_TRUE(d[0] >= 20 && d[0] <= 22) << int(d[0]);
      }
    } else {
      EXPECT_EQ(INACTIVE_NDX_ERR, e);
    }
  }
}

TEST_F(CursorTest, TheSameWorkGivesTheSameFiles) {
  int rc;
  std::string in;
  for (int i = 0; i < 600; ++i)
    in += "key" + std::to_string(i * 7919 % 1000) + "\t48:" + std::to_string(i + 1) + ":1\n";
  for (const char* d : {"x", "y"}) {
    std::string dir = P(d);
    mkdir(dir.c_str(), 0755);
    Sh(Tool() + " create '" + dir + "/s.ndx'", &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ("3\n",
              Sh(Tool() + " makeindex '" + dir + "/s.ndx' 3 --ktype 0x4100 --status 2", &rc));
    Sh(Tool() + " add '" + dir + "/s.ndx' 3 -", &rc, in);
    ASSERT_EQ(0, rc);
    Sh(Tool() + " add '" + dir + "/s.ndx' 3 -", &rc,
       in.substr(0, in.find('\n', 300) + 1) + "key5\t48:9999:1\n");
    ASSERT_EQ(0, rc);
  }
  EXPECT_EQ(ReadAll(P("x/s.ndx")), ReadAll(P("y/s.ndx")));
  EXPECT_EQ(ReadAll(P("x/s.pos")), ReadAll(P("y/s.pos")));
  std::string out = Sh(Tool() + " find '" + P("x") + "/s.ndx' 3 --mode 36 -", &rc,
                       "key5\nkey5\t48:9999:1\nkey5\t48:1:1\nnone\n");
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("key5\t48:9999:1\n"));
  EXPECT_NE(std::string::npos, out.find("-\t15\n"));
  std::string err = Sh(Checker() + " '" + P("x") + "/s.ndx' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
}
}  // namespace

namespace {
using namespace ndxt;

class PostingNumbers : public NdxFixture {};

TEST_F(PostingNumbers, NewListsFollowTheGreatestNumberAndStopBeforeTheWrap) {
  int set = initindexfile(P("n.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_EQ(3, makeindex(set, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(3, &idx));
  auto D = [](uint32_t r) {
    static uint8_t d[8];
    memset(d, 0, 8);
    d[0] = uint8_t(r);
    d[3] = 48;
    d[4] = 1;
    return d;
  };
  // A, B, C on one key: inline, a list of 2, then 3.
  ASSERT_EQ(0, addkey(&idx, D(1), "a"));
  ASSERT_EQ(0, addkey(&idx, D(2), "a"));
  // The item's data as stored (a raw walk).
  auto raw = [&](const char* k, uint8_t* out) {
    char key[160];
    clearkey(&idx);
    while (nextprev_exp(&idx, out, nullptr, key, 0, 1) == 0)
      if (strcmp(key, k) == 0) return true;
    return false;
  };
  uint8_t d[40] = {};
  ASSERT_TRUE(raw("a", d));
  EXPECT_EQ(0xFF, d[3]);
  EXPECT_EQ(2, d[0]);
  int32_t num;
  memcpy(&num, d + 4, 4);
  EXPECT_EQ(1, num);  // the first list of an empty posting index
  // With lists 1 and 5 present the next gets 6.
  char k5[8] = {};
  int32_t five = 5;
  memcpy(k5, &five, 4);
  ASSERT_EQ(0, addkey(&ACTPOS_NDX, D(9), k5));
  ASSERT_EQ(0, addkey(&idx, D(3), "b"));
  ASSERT_EQ(0, addkey(&idx, D(4), "b"));
  ASSERT_TRUE(raw("b", d));
  memcpy(&num, d + 4, 4);
  EXPECT_EQ(6, num);
  // A greatest list number of 2^31 - 1 cannot be followed.
  char kmax[8] = {};
  int32_t mx = INT32_MAX;
  memcpy(kmax, &mx, 4);
  ASSERT_EQ(0, addkey(&ACTPOS_NDX, D(9), kmax));
  ASSERT_EQ(0, addkey(&idx, D(5), "c"));
  EXPECT_EQ(POST_NUM_ERR, addkey(&idx, D(6), "c"));
  ASSERT_TRUE(raw("c", d));
  EXPECT_NE(0xFF, d[3]);  // the key keeps its single dref
  EXPECT_EQ(5, d[0]);
}

TEST_F(PostingNumbers, EveryHitSetIdInUseIsRefused) {
  if (!getenv("NDX_SOAK")) GTEST_SKIP() << "31601 hit sets: set NDX_SOAK";
  int th = initindexfile(P("full.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  for (int i = SPECNDX_ID; i <= SPECNDX_MAX; ++i)
    ASSERT_EQ(i, makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  QTH_MAXAZON = 2000;
  EXPECT_EQ(-1, makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  EXPECT_EQ(KEY_EXIST_ERR, MI_VAN);
}
}  // namespace

namespace {
using namespace ndxt;

class CachedLookups : public NdxFixture {
 protected:
  // The reads of the set files made by `times` look-ups of one key in a set opened afresh. With
  // the counter in place every read is a pread (the files' read mapping waits for the real table).
  int SetFileReads(int times) {
    int set = initindexfile(P("s.ndx").c_str(), nullptr, 1, 1);
    EXPECT_GE(set, 0);
    INDEXFILE idx;
    EXPECT_EQ(0, prepare_ndx_ptr(3, &idx));
    char key[NDX_MAX_KEYPART + 16] = "k1234";
    uint8_t d[NDX_MAX_DATA] = {};
    TFileOpCounter reads(TFileOp::Read);
    for (int i = 0; i < times; ++i) EXPECT_EQ(0, findkey(&idx, d, key, PONTOS));
    int n = reads.Calls();
    EXPECT_EQ(0, closeindexsets(-1));
    return n;
  }
};

TEST_F(CachedLookups, RepeatedLookupsReadNoPageAfterTheFirst) {
  ASSERT_EQ(0, closeindexsets(-1));
  int set = initindexfile(P("s.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  ASSERT_EQ(3, makeindex(set, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(3, &idx));
  for (int i = 0; i < 3000; ++i) {
    char key[NDX_MAX_KEYPART + 16] = {};
    std::snprintf(key, sizeof key, "k%d", i);
    uint8_t d[NDX_MAX_DATA] = {};
    std::memcpy(d, &i, 3);
    ASSERT_EQ(0, addkey(&idx, d, key));
  }
  ASSERT_EQ(0, closeindexsets(-1));
  int one = SetFileReads(1);
  EXPECT_GT(one, 0);
  EXPECT_EQ(one, SetFileReads(1000));
}
}  // namespace

namespace {
using namespace ndxt;

class DeepTree : public NdxFixture {};

// About half a million ascending keys of 127 characters make a seventh level.
TEST_F(DeepTree, SevenLevelsOfAscendingLongKeys) {
  int set = initindexfile(P("deep.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_EQ(2, makeindex(set, 2, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(2, &idx));
  auto depth = [&] {
    uint32_t p = rpt_get(idx.ch.root);
    int d = 0;
    while (p) {
      ACT_PAGE ap;
      EXPECT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
      ++d;
      p = rpt_get(ap.page->back);
    }
    return d;
  };
  int n = 0;
  char key[140];
  for (; n < 2000000; ++n) {
    snprintf(key, sizeof key, "%08d%0119d", n, 0);
    uint8_t d[40] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 48, 1, 0};
    ASSERT_EQ(0, addkey(&idx, d, key));
    if (n % 1000 == 999 && depth() >= 7) break;
  }
  EXPECT_GE(depth(), 7);
  RecordProperty("keys", n + 1);
  ASSERT_EQ(0, flushindexsets(-1));
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems));
  char k[160];
  uint8_t d[40];
  int fw = 0, bw = 0;
  clearkey(&idx);
  while (nextprev_exp(&idx, d, nullptr, k, 0, 1) == 0) ++fw;
  clearkey(&idx);
  while (nextprev_exp(&idx, d, nullptr, k, 0, -1) == 0) ++bw;
  EXPECT_EQ(n + 1, fw);
  EXPECT_EQ(n + 1, bw);
  for (int i = 0; i <= n; i += 9973) {
    snprintf(key, sizeof key, "%08d%0119d", i, 0);
    uint8_t z[40] = {};
    EXPECT_EQ(0, findkey(&idx, z, key, PONTOS)) << i;
  }
}
}  // namespace
