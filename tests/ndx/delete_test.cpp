// B-tree delete against a model: inserts and deletes in batches over unique, non-unique, LONG and
// posting indexes; after every batch the walks equal the model and both checkers accept the
// files; deleting everything leaves only the super-index roots in use.
#include <map>
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;

// Drives index removal at three levels: single pairs through deletekey, whole indexes through
// deleteindex, and the emptying of a hit set through UresCsere. The tests open a set with
// initindexfile, add indexes with makeindex, fetch an INDEXFILE with prepare_ndx_ptr and then work
// through that handle or the id. Changes must be flushed before the files are read back or given
// to the external checker. The later tests also install engine-wide hooks, which their fixtures
// put back in TearDown so that the next test starts without them.
struct Pair {
  std::string key;
  std::string dref;
};

// Compares the first four bytes as a native uint32_t, then lets the remaining two decide, since
// memcmp is reached only when the first four are equal. A plain memcmp would order little-endian
// numbers wrongly: 256 is stored as 0,1,0,0 and would come before 1, stored as 1,0,0,0.
int DrefOrder(const std::string& a, const std::string& b) {
  uint32_t x, y;
  memcpy(&x, a.data(), 4);
  memcpy(&y, b.data(), 4);
  if (x != y) return x < y ? -1 : 1;
  int c = memcmp(a.data(), b.data(), 6);
  return (c > 0) - (c < 0);
}

class DeleteTest : public NdxFixture {
 protected:
  std::mt19937 rng{77};
  std::string RandDref() { return Dref48(1 + rng() % 3000); }
  std::string RandKey(uint16_t kt) {
    if (kt == LONG_FLD) {
      // The narrow range, -200 to 199, makes equal keys with different drefs frequent; one key in
      // three is then replaced by a full-range value.
      int32_t v = int32_t(rng() % 400) - 200;
      if (rng() % 3 == 0) v = int32_t(rng());
      return std::string(reinterpret_cast<char*>(&v), 4);
    }
    // One text in six has 90 to 126 letters and the others 1 to 10, so items of very different
    // sizes share pages. With only three letters, short texts repeat often.
    int len = rng() % 6 == 0 ? 90 + int(rng() % 37) : 1 + int(rng() % 10);
    std::string k;
    for (int i = 0; i < len; ++i) k += char('a' + rng() % 3);
    return k + '\0';
  }
};

TEST_F(DeleteTest, InsertsAndDeletesAgreeWithTheModelAndEmptyIndexesFreeEveryPage) {
  int set = initindexfile(P("d.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  struct Spec {
    int id;
    uint16_t kt;
    uint8_t st;
  } specs[] = {{1, CSTR_FLD, NDX_egyedi}, {2, CSTR_FLD, 0}, {3, LONG_FLD, 0}, {7, CSTR_FLD, NDX_posting}};
  for (auto& s : specs) ASSERT_EQ(s.id, makeindex(set, s.id, s.kt, DREF_FLD, -1, 0, s.st, 0));
  std::map<int, std::vector<Pair>> model;
  int batches = getenv("NDX_SOAK") ? 30 : 8;
  for (int b = 0; b <= batches; ++b) {
    bool last = b == batches;  // the last batch deletes everything
    for (auto& s : specs) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(s.id, &idx));
      bool unique = s.st == NDX_egyedi;
      // The model's order has to be the index's own order, because the walk is later compared
      // position by position. In the unique index equal keys count as the same entry whatever
      // their dref, so lower_bound also finds a key held with another dref.
      auto less = [&](const Pair& x, const Pair& y) {
        int r = comp_keys(&idx, x.key.data(), y.key.data(), PONTOS);
        if (r) return r < 0;
        if (unique) return false;
        return DrefOrder(x.dref, y.dref) < 0;
      };
      auto& m = model[s.id];
      int ops = last ? int(m.size()) : 300;
      for (int i = 0; i < ops; ++i) {
        // Odd batches delete about 70 times in 100 and even ones about 35, so the indexes shrink
        // and grow in turn. An empty model forces an insert.
        bool del = last || (!m.empty() && rng() % 100 < (b % 2 ? 70 : 35));
        if (del) {
          // Both forms stay within 0 to size - 1; with 10 entries and a remainder of 3, the last
          // batch takes position 6. The model cannot run out there, because ops was fixed at its
          // starting size and each step erases one pair.
          size_t at = last ? m.size() - 1 - (rng() % m.size()) : rng() % m.size();
          Pair p = m[at];
          std::string key = p.key + std::string(8, '\0');
          ASSERT_EQ(0, deletekey(&idx, reinterpret_cast<const uint8_t*>(p.dref.data()), key.data()))
              << "index " << s.id << " batch " << b;
          m.erase(m.begin() + long(at));
          // An absent pair answers 15 and changes nothing.
          if (rng() % 10 == 0) {
            ASSERT_EQ(KEY_NOTEX_ERR, deletekey(&idx, reinterpret_cast<const uint8_t*>(p.dref.data()), key.data()));
          }
        } else {
          Pair p{RandKey(s.kt), RandDref()};
          auto it = std::lower_bound(m.begin(), m.end(), p, less);
          // lower_bound returns the first entry not less than p, so the two are equal exactly when
          // p is not less than that entry either.
          bool present = it != m.end() && !less(p, *it);
          std::string key = p.key + std::string(8, '\0');
          int r = addkey(&idx, reinterpret_cast<const uint8_t*>(p.dref.data()), key.data());
          if (present) {
            ASSERT_NE(0, r);
          } else {
            ASSERT_EQ(0, r) << "index " << s.id;
            m.insert(it, p);
          }
        }
      }
      // noofrefs counts pairs, not distinct keys, in the posting index too. Adding 0u hands the
      // macro a temporary value instead of a reference to the field.
      ASSERT_EQ(m.size(), idx.ch.noofrefs + 0u) << "index " << s.id << " batch " << b;
      std::vector<Pair> fw;
      char key[160];
      uint8_t d[40];
      clearkey(&idx);
      // Any nonzero answer ends the walk, an error as well as the end of the index; the size check
      // below catches a walk that stopped early.
      while (nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0)
        fw.push_back({std::string(key, size_t(ndx_keypart_len(&idx, key))), std::string(reinterpret_cast<char*>(d), 6)});
      ASSERT_EQ(m.size(), fw.size()) << "index " << s.id << " batch " << b;
      for (size_t i = 0; i < m.size(); ++i) {
        ASSERT_EQ(0, comp_keys(&idx, m[i].key.data(), fw[i].key.data(), PONTOS)) << s.id << " " << i;
        ASSERT_EQ(m[i].dref, fw[i].dref) << s.id << " " << i;
      }
      if (last) { EXPECT_EQ(0u, rpt_get(idx.ch.root)) << "index " << s.id; }
    }
    ASSERT_EQ(0, flushindexsets(-1));
    std::vector<std::string> problems;
    ASSERT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << problems[0];
    IDATASET* s;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    ASSERT_EQ(0, ndx_check_set(s->pos_file, NDX_KIND_POS, &problems)) << problems[0];
    int rc;
    std::string err = Sh(Checker() + " '" + P("d.ndx") + "' 2>&1", &rc);
    ASSERT_EQ(0, rc) << "batch " << b << "\n" << err;
  }
  // Only the super-index roots are in use.
  for (int f : {0, 1}) {
    DATAFILE* df = prepare_datf_ptr(f);
    ASSERT_TRUE(df);
    // One record, the root of the super-index, may remain in use: a file of 40 records must show
    // 39 free.
    EXPECT_EQ(df->file_head.numrec - 1, df->file_head.numberfree) << f;
  }
}

TEST_F(DeleteTest, TheDeleteCasesOfThePostingsAndUniqueIndexes) {
  int set = initindexfile(P("c.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_EQ(3, makeindex(set, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  ASSERT_EQ(4, makeindex(set, 4, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  INDEXFILE u;
  ASSERT_EQ(0, prepare_ndx_ptr(4, &u));
  uint8_t A[8] = {1, 0, 0, 48, 1, 0}, B[8] = {2, 0, 0, 48, 1, 0}, C[8] = {3, 0, 0, 48, 1, 0};
  ASSERT_EQ(0, addkey(&u, A, "login"));
  ASSERT_EQ(0, flushindexsets(-1));
  auto before = ReadAll(P("c.ndx"));
  // (key, B) in a unique index holding (key, A) is absent: nothing changes.
  EXPECT_EQ(KEY_NOTEX_ERR, deletekey(&u, B, "login"));
  // Without this flush a page changed only in the cache would go unnoticed by the comparison of
  // the file's bytes.
  ASSERT_EQ(0, flushindexsets(-1));
  EXPECT_EQ(before, ReadAll(P("c.ndx")));
  EXPECT_EQ(0, deletekey(&u, A, "login"));
  EXPECT_EQ(0u, rpt_get(u.ch.root));
  EXPECT_EQ(0u, u.ch.noofrefs + 0u);
  // Postings: 3 -> 2 -> inline, the list's entries gone.
  INDEXFILE p;
  ASSERT_EQ(0, prepare_ndx_ptr(3, &p));
  for (uint8_t* d : {A, B, C}) ASSERT_EQ(0, addkey(&p, d, "k"));
  ASSERT_EQ(0, deletekey(&p, C, "k"));
  ASSERT_EQ(0, flushindexsets(-1));
  int rc;
  EXPECT_EQ("k\tlist:2:1\n", Sh(Tool() + " walk '" + P("c.ndx") + "' 3 --raw", &rc));
  ASSERT_EQ(0, deletekey(&p, B, "k"));
  ASSERT_EQ(0, flushindexsets(-1));
  EXPECT_EQ("k\t48:1:1\n", Sh(Tool() + " walk '" + P("c.ndx") + "' 3 --raw", &rc));
  EXPECT_EQ("", Sh(Tool() + " walk '" + P("c.pos") + "' 515", &rc));
  EXPECT_EQ(KEY_NOTEX_ERR, deletekey(&p, B, "k"));  // an inline dref must be the given one
  // DREF_LAST for an inline dref: the key goes.
  ASSERT_EQ(0, prepare_ndx_ptr(3, &p));
  ACT_PAGE ap;
  uint32_t root = rpt_get(p.ch.root);
  ASSERT_EQ(0, readpage(&p, &root, &ap, nullptr, nullptr, 0));
  // del_posting only reports the last dref here and leaves the pair in place: the deletekey that
  // follows still finds it and answers 0.
  EXPECT_EQ(DREF_LAST, del_posting(&p, root, 0, A));
  ASSERT_EQ(0, deletekey(&p, A, "k"));
  EXPECT_EQ(0u, rpt_get(p.ch.root));
  ASSERT_EQ(0, flushindexsets(-1));
  std::string err = Sh(Checker() + " '" + P("c.ndx") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
}
}  // namespace

namespace {
using namespace ndxt;

int g_asked = 0;
// Answers 1 on calls 7, 14, 21 and so on, counted from the last reset of g_asked.
int EverySeventh() { return ++g_asked % 7 == 0 ? 1 : 0; }

class DeleteIndexTest : public NdxFixture {
 protected:
  void TearDown() override {
    X_PckTimeOver = [] { return 0; };
    NdxFixture::TearDown();
  }
};

// deleteindex answers 2 when its time slice ran out, and is called again with the same INDEXFILE
// until it answers something else.
TEST_F(DeleteIndexTest, TimeSlicedDeletionFreesEveryPageOnceAndRemovesHitSets) {
  int set = initindexfile(P("x.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_EQ(5, makeindex(set, 5, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(5, &idx));
  for (int i = 0; i < 2500; ++i) {
    uint8_t d[8] = {uint8_t(i), uint8_t(i >> 8), 0, 48, 1, 0};
    // The two remainders repeat together every 900 steps, the least common multiple of 300 and 90.
    // That gives 900 distinct keys: the first 700 get three drefs and the other 200 get two, so
    // every key has a posting list.
    std::string k = "k" + std::to_string(i % 300) + std::string(size_t(i % 90), 'z');
    ASSERT_EQ(0, addkey(&idx, d, k.c_str()));
  }
  ASSERT_EQ(0, flushindexsets(-1));
  DATAFILE* nd = prepare_datf_ptr(1);
  DATAFILE* pd = prepare_datf_ptr(0);
  uint32_t nrec = nd->file_head.numrec, prec = pd->file_head.numrec;
  ASSERT_GT(nrec, 20u);
  X_PckTimeOver = EverySeventh;
  g_asked = 0;
  int calls = 0, r;
  do {
    ++calls;
    r = deleteindex(&idx, 1);
  } while (r == 2);
  ASSERT_EQ(0, r);
  // More than three calls prove that the deletion really was interrupted and resumed.
  EXPECT_GT(calls, 3);
  ASSERT_EQ(0, flushindexsets(-1));
  // Every page but the super roots is on the free chain; the files did not grow.
  EXPECT_EQ(nrec, nd->file_head.numrec);
  EXPECT_EQ(prec, pd->file_head.numrec);
  EXPECT_EQ(nrec - 1, nd->file_head.numberfree);
  EXPECT_EQ(prec - 1, pd->file_head.numberfree);
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems));
  EXPECT_EQ(0, ndx_check_set(0, NDX_KIND_POS, &problems));
  // Mode 1 empties the index but keeps its id usable, unlike mode 0 below, after which the id is
  // no longer found.
  ASSERT_EQ(0, prepare_ndx_ptr(5, &idx));
  EXPECT_EQ(0u, rpt_get(idx.ch.root));
  EXPECT_EQ(0u, idx.ch.noofrefs + 0u);

  // A hit set removed with mode 0.
  int th = initindexfile(P("h.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  int hs = makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi | NDX_life, 0);
  ASSERT_GE(hs, SPECNDX_ID);
  INDEXFILE h;
  ASSERT_EQ(0, prepare_ndx_ptr(hs, &h));
  for (uint32_t i = 1; i < 400; ++i) {
    uint8_t d[8] = {uint8_t(i), uint8_t(i >> 8), 0, 48, 1, 0};
    ASSERT_EQ(0, addkey(&h, d, reinterpret_cast<char*>(d)));
  }
  g_asked = 0;
  do r = deleteindex(&h, 0);
  while (r == 2);
  ASSERT_EQ(0, r);
  IDATASET* s;
  EXPECT_EQ(NDX_NUM_ERR, prepare_set_ptr(-1, hs, &s));
  INDEXFILE gone;
  X_PckTimeOver = [] { return 0; };
  ASSERT_EQ(0, prepare_set_ptr(th, -1, &s));
  int out;
  EXPECT_EQ(0, check_super(th, hs, &out, nullptr));  // the id is free again
  ASSERT_EQ(0, flushindexsets(-1));
  int rc;
  std::string err = Sh(Checker() + " '" + P("h.qth") + "' '" + P("x.ndx") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
  (void)gone;
}
}  // namespace

namespace {
using namespace ndxt;

int g_th = -1;
// Serves as the NewTh hook, which is given no set, so the target set comes from g_th. Sorted hit
// sets are keyed by text, the others by dref and unique.
int MakeTh(uint16_t flista, int sorted, uint16_t user) {
  return makeindex(g_th, -1, sorted ? CSTR_FLD : DREF_FLD, DREF_FLD, RENDEZ_TBL, flista,
                   uint8_t((sorted ? unsigned(QTH_sorted) : unsigned(NDX_egyedi)) | NDX_life),
                   user);
}

class HitSetSwap : public NdxFixture {
 protected:
  void TearDown() override {
    NewTh = nullptr;
    NdxFixture::TearDown();
  }
};

TEST_F(HitSetSwap, EmptyingAHitSetExchangesItsIds) {
  g_th = initindexfile(P("h.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  int id = makeindex(g_th, -1, DREF_FLD, DREF_FLD, -1, 3, NDX_egyedi, 7);
  ASSERT_GE(id, 0);
  for (uint8_t i = 1; i < 50; ++i) {
    uint8_t d[40] = {i, 0, 0, 48, 1, 0};
    ASSERT_EQ(0, add_or_del(id, d, reinterpret_cast<char*>(d), 1));
  }
  EXPECT_EQ(-1, UresCsere(id));  // no maker of hit sets yet
  NewTh = MakeTh;
  int nid = UresCsere(id);
  ASSERT_GT(nid, id);
  INDEXFILE a, b;
  ASSERT_EQ(0, prepare_ndx_ptr(id, &a));
  ASSERT_EQ(0, prepare_ndx_ptr(nid, &b));
  // The caller's id now names an empty hit set that still shows user 7 and flista 3, while the 49
  // entries are reached through the new id.
  EXPECT_EQ(0u, a.ch.noofrefs + 0u);
  EXPECT_EQ(49u, b.ch.noofrefs + 0u);
  EXPECT_EQ(7, int(a.ch.user));
  EXPECT_EQ(3, int(a.ch.flista));
  EXPECT_EQ(NDX_NUM_ERR, add_or_del(9999, nullptr, "x", 1));
  ASSERT_EQ(0, flushindexsets(-1));
  int rc;
  std::string err = Sh(Checker() + " '" + P("h.qth") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
}
}  // namespace
