// The B-tree against a model: random inserts in batches into unique and non-unique text indexes,
// a text index under a collation table, LONG, INT and DREF keys and text keys with postings; after
// every batch the walks both ways, exact and absent lookups and searchkey agree with the model,
// and both checkers accept the files.
#include <map>
#include <random>
#include <set>

#include "ndxtest.h"

namespace {
using namespace ndxt;

struct Spec {
  int id;
  uint16_t ktype;
  uint8_t status;
  int ctbl;
};

struct Entry {
  std::string key;   // key part with its terminator
  std::string dref;  // 6 bytes
};

int DrefOrder(const std::string& a, const std::string& b) {
  uint32_t x, y;
  memcpy(&x, a.data(), 4);
  memcpy(&y, b.data(), 4);
  if (x != y) return x < y ? -1 : 1;
  int c = memcmp(a.data(), b.data(), 6);
  return (c > 0) - (c < 0);
}

class BtreeModelTest : public NdxFixture {
 protected:
  std::mt19937 rng{1234};

  std::string RandDref() {
    std::string d(6, '\0');
    uint32_t rec = 1 + rng() % 50000;
    d[0] = char(rec);
    d[1] = char(rec >> 8);
    d[2] = char(rec >> 16);
    d[3] = char(48 + rng() % 3);
    d[4] = char(1 + rng() % 2);
    return d;
  }
  std::string RandKey(const Spec& s) {
    switch (s.ktype) {
      case CSTR_FLD: {
        int len = rng() % 8 == 0 ? 100 + int(rng() % 60) : 1 + int(rng() % 12);
        std::string k;
        for (int i = 0; i < len; ++i) k += char('a' + rng() % 4);
        if (k.size() > 127) k.resize(127);
        return k + '\0';
      }
      case LONG_FLD: {
        uint32_t v = rng();
        if (rng() % 4 == 0) v = uint32_t(int32_t(rng() % 200) - 100);
        return std::string(reinterpret_cast<char*>(&v), 4);
      }
      case INT_FLD: {
        uint16_t v = uint16_t(rng() % 3000);
        return std::string(reinterpret_cast<char*>(&v), 2);
      }
      default:
        return RandDref();
    }
  }
};

TEST_F(BtreeModelTest, WalksLookupsAndFilesAgreeWithTheModel) {
  int set = initindexfile(P("m.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  std::vector<Spec> specs = {{1, CSTR_FLD, NDX_egyedi, -1}, {2, CSTR_FLD, 0, -1},
                             {3, LONG_FLD, 0, -1},          {4, INT_FLD, NDX_egyedi, -1},
                             {5, DREF_FLD, 0, -1},          {6, CSTR_FLD, 0, 9},
                             {7, CSTR_FLD, NDX_posting, -1}};
  for (auto& s : specs) ASSERT_EQ(s.id, makeindex(set, s.id, s.ktype, DREF_FLD, s.ctbl, 0, s.status, 0)) << MI_VAN;
  std::map<int, std::vector<Entry>> model;
  int batches = 6, per = 250;
  if (getenv("NDX_SOAK")) batches = 40;
  for (int b = 0; b < batches; ++b) {
    for (auto& s : specs) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(s.id, &idx));
      bool post = (s.status & NDX_posting) != 0;
      bool unique = (s.status & NDX_egyedi) != 0 && !post;  // postings: a model of pairs
      auto less = [&](const Entry& x, const Entry& y) {
        int r = comp_keys(&idx, x.key.data(), y.key.data(), PONTOS | OWN_DREF);
        if (r) return r < 0;
        if (unique) return false;
        return DrefOrder(x.dref, y.dref) < 0;
      };
      auto& m = model[s.id];
      for (int i = 0; i < per; ++i) {
        Entry e{RandKey(s), RandDref()};
        if (s.ktype == CSTR_FLD && (unique || post) && rng() % 5 == 0 && !m.empty())
          e.key = m[rng() % m.size()].key;  // an existing key again
        auto it = std::lower_bound(m.begin(), m.end(), e, less);
        bool present = it != m.end() && !less(e, *it);
        std::string key = e.key + std::string(8, '\0');
        int r = addkey(&idx, reinterpret_cast<const uint8_t*>(e.dref.data()), key.data());
        if (present) {
          ASSERT_EQ(unique ? KEY_EXIST_ERR : DREF_EXIST_ERR, r) << "index " << s.id;
        } else {
          ASSERT_EQ(0, r) << "index " << s.id << " batch " << b;
          m.insert(it, e);
        }
      }
      ASSERT_EQ(m.size(), idx.ch.noofrefs + 0u) << "index " << s.id;
      // Forward and backward walks (postings expanded).
      std::vector<Entry> fw, bw;
      char key[160];
      uint8_t d[NDX_MAX_DATA];
      clearkey(&idx);
      while (nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0)
        fw.push_back({std::string(key, size_t(ndx_keypart_len(&idx, key))), std::string(reinterpret_cast<char*>(d), 6)});
      clearkey(&idx);
      while (nextprev_exp(&idx, d, nullptr, key, 1, -1) == 0)
        bw.push_back({std::string(key, size_t(ndx_keypart_len(&idx, key))), std::string(reinterpret_cast<char*>(d), 6)});
      ASSERT_EQ(m.size(), fw.size()) << "index " << s.id;
      ASSERT_EQ(m.size(), bw.size()) << "index " << s.id;
      for (size_t i = 0; i < m.size(); ++i) {
        ASSERT_EQ(0, comp_keys(&idx, m[i].key.data(), fw[i].key.data(), PONTOS | OWN_DREF)) << s.id << " " << i;
        ASSERT_EQ(m[i].dref, fw[i].dref) << s.id << " " << i;
        ASSERT_EQ(m[i].dref, bw[m.size() - 1 - i].dref) << s.id << " " << i;
      }
      // Lookups of present pairs and of absent ones.
      for (int q = 0; q < 60 && !m.empty(); ++q) {
        const Entry& e = m[rng() % m.size()];
        char kb[160] = {};
        memcpy(kb, e.key.data(), e.key.size());
        uint8_t db[NDX_MAX_DATA] = {};
        memcpy(db, e.dref.data(), 6);
        int mode = unique ? PONTOS : (PONTOS | REC_DREF);
        ASSERT_EQ(0, findkey(&idx, db, kb, mode)) << "index " << s.id;
        ASSERT_EQ(e.dref, std::string(reinterpret_cast<char*>(db), 6));
        Entry a{RandKey(s), RandDref()};
        auto it = std::lower_bound(m.begin(), m.end(), a, less);
        bool present = it != m.end() && !less(a, *it);
        memset(kb, 0, sizeof kb);
        memcpy(kb, a.key.data(), a.key.size());
        memcpy(db, a.dref.data(), 6);
        int r = findkey(&idx, db, kb, mode);
        if (!present) { ASSERT_NE(0, r) << "index " << s.id; }
        if (present) { ASSERT_EQ(0, r) << "index " << s.id; }
        // searchkey: the first entry whose key is not below.
        memset(kb, 0, sizeof kb);
        memcpy(kb, a.key.data(), a.key.size());
        Entry lowest{a.key, std::string(6, '\0')};
        bool u = unique;
        unique = false;
        auto lb = std::lower_bound(m.begin(), m.end(), lowest, less);
        unique = u;
        r = searchkey(&idx, db, kb);
        if (lb == m.end()) {
          ASSERT_EQ(KEY_NOTEX_ERR, r) << "index " << s.id;
        } else {
          ASSERT_EQ(0, r) << "index " << s.id;
          ASSERT_EQ(0, comp_keys(&idx, kb, lb->key.data(), PONTOS | OWN_DREF)) << "index " << s.id;
          ASSERT_EQ(lb->dref, std::string(reinterpret_cast<char*>(db), 6)) << "index " << s.id;
        }
      }
    }
    ASSERT_EQ(0, flushindexsets(-1));
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << (problems.empty() ? "" : problems[0]);
    IDATASET* s;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    EXPECT_EQ(0, ndx_check_set(s->pos_file, NDX_KIND_POS, &problems)) << (problems.empty() ? "" : problems[0]);
    int rc;
    std::string tabs;
    for (int n : {7, 8, 9}) {
      std::string f = P("t" + std::to_string(n));
      if (b == 0) {
        std::vector<uint8_t> w(1024);
        memcpy(w.data(), Dbase_ConvTable(desc_.get(), n)->w, 1024);
        WriteAll(f, w);
      }
      tabs += " --table " + std::to_string(n) + "=" + f;
    }
    std::string err = Sh(Checker() + " --keres 8" + tabs + " '" + P("m.ndx") + "' 2>&1", &rc);
    ASSERT_EQ(0, rc) << err;
  }
}

TEST_F(BtreeModelTest, EdgeCasesOfTheInsert) {
  int set = initindexfile(P("e.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_EQ(9, makeindex(set, 9, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(9, &idx));
  uint8_t d[8] = {1, 0, 0, 48, 1, 0};
  EXPECT_EQ(0, addkey(&idx, d, ""));  // an empty text key changes nothing
  EXPECT_EQ(0u, idx.ch.noofrefs + 0u);
  EXPECT_EQ(0u, rpt_get(idx.ch.root));
  EXPECT_EQ(0, addkey(&idx, d, "first"));
  EXPECT_EQ(1u, idx.ch.noofrefs + 0u);
  EXPECT_NE(0u, rpt_get(idx.ch.root));
  uint8_t d2[8] = {2, 0, 0, 48, 1, 0};
  EXPECT_EQ(KEY_EXIST_ERR, addkey(&idx, d2, "first"));
  EXPECT_EQ(1u, idx.ch.noofrefs + 0u);
  // A full super-index page of 45 items splits 22 / 1 / 23.
  int th = initindexfile(P("s.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  for (int i = 0; i < 45; ++i) ASSERT_GE(makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0), 0);
  IDATASET* s;
  ASSERT_EQ(0, prepare_set_ptr(th, -1, &s));
  uint32_t root = rpt_get(s->ndx.ch.root);
  ACT_PAGE ap;
  ASSERT_EQ(0, readpage(&s->ndx, &root, &ap, nullptr, nullptr, 0));
  EXPECT_EQ(45, int(ap.page->items));
  ASSERT_GE(makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0), 0);
  root = rpt_get(s->ndx.ch.root);
  ASSERT_EQ(0, readpage(&s->ndx, &root, &ap, nullptr, nullptr, 0));
  ASSERT_EQ(1, int(ap.page->items));
  uint32_t left = rpt_get(ap.page->back), right = prepare_go_ptr(&s->ndx, ap.page, 0);
  ACT_PAGE lp, rp;
  ASSERT_EQ(0, readpage(&s->ndx, &left, &lp, &ap, nullptr, 0));
  EXPECT_EQ(22, int(lp.page->items));
  ASSERT_EQ(0, readpage(&s->ndx, &right, &rp, &ap, &lp, 0));
  EXPECT_EQ(23, int(rp.page->items));
  // The hit-set counter hands out ids in turn.
  EXPECT_EQ(1198, QTH_MAXAZON);
  QTH_MAXAZON = 32752;
  EXPECT_EQ(32752, makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  EXPECT_EQ(1198, makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  EXPECT_EQ(-1, NdxKeyCmp(4000, "a", "b"));
  EXPECT_EQ(-1, makeindex(th, 1160, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  EXPECT_EQ(KEY_EXIST_ERR, MI_VAN);
  EXPECT_EQ(-1, makeindex(set, 20, FLOAT_FLD, DREF_FLD, -1, 0, 0, 0));
  EXPECT_EQ(NDX_PAR_ERR, MI_VAN);
  EXPECT_EQ(-1, makeindex(set, 20, 0x4281, DREF_FLD, -1, 0, 0, 0));
  EXPECT_EQ(NDX_PAR_ERR, MI_VAN);
  EXPECT_EQ(20, makeindex(set, 20, 0x4280, DREF_FLD, -1, 0, 0, 0));
  EXPECT_EQ(-1, makeindex(set, 21, 0x427B, DREF_FLD, -1, 0, NDX_kapcsolodo, 0));
  ASSERT_EQ(0, flushindexsets(-1));
  int rc;
  std::string err = Sh(Checker() + " '" + P("s.qth") + "' '" + P("e.ndx") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
}

TEST_F(BtreeModelTest, PostingsMoveToAListOnTheSecondDref) {
  int set = initindexfile(P("p.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_EQ(3, makeindex(set, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(3, &idx));
  EXPECT_EQ(0x0A08, int(idx.ch.dtype));
  uint8_t a[8] = {5, 0, 0, 48, 1, 0}, b[8] = {2, 0, 0, 48, 1, 0}, c[8] = {9, 0, 0, 48, 1, 0};
  ASSERT_EQ(0, addkey(&idx, a, "kulcs"));
  char key[160] = "kulcs";
  uint8_t d[40] = {};
  ASSERT_EQ(0, tafindkey(&idx, d, key, PONTOS));
  ASSERT_EQ(0, addkey(&idx, b, "kulcs"));
  ASSERT_EQ(0, addkey(&idx, c, "kulcs"));
  EXPECT_EQ(DREF_EXIST_ERR, addkey(&idx, b, "kulcs"));
  EXPECT_EQ(3u, idx.ch.noofrefs + 0u);
  uint8_t bad[8] = {1, 0, 0, 0xFF, 1, 0};
  EXPECT_EQ(NDX_PAR_ERR, addkey(&idx, bad, "other"));
  ASSERT_EQ(0, flushindexsets(-1));
  int rc;
  EXPECT_EQ("kulcs\tlist:3:1\n", Sh(Tool() + " walk '" + P("p.ndx") + "' 3 --raw", &rc));
  EXPECT_EQ("kulcs\t48:2:1\nkulcs\t48:5:1\nkulcs\t48:9:1\n", Sh(Tool() + " walk '" + P("p.ndx") + "' 3", &rc));
  EXPECT_EQ("kulcs\t48:9:1\nkulcs\t48:5:1\nkulcs\t48:2:1\n", Sh(Tool() + " walk '" + P("p.ndx") + "' 3 --back", &rc));
  std::string err = Sh(Checker() + " '" + P("p.ndx") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
}
}  // namespace
