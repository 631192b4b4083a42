// The B-tree against a model: random inserts in batches into unique and non-unique text indexes,
// a text index under a collation table, LONG, INT and DREF keys and text keys with postings; after
// every batch the walks both ways, exact and absent lookups and searchkey agree with the model,
// and both checkers accept the files.
#include <algorithm>
#include <iterator>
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

struct TextEntry {
  std::string key;   // a text key without its terminator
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
  // Flushes the index sets, then checks the set with the engine's own check and the file with the
  // independent checker.
  void CheckSetAndFile(int set, const std::string& file) {
    ASSERT_EQ(0, flushindexsets(-1));
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << (problems.empty() ? "" : problems[0]);
    int rc;
    std::string err = Sh(Checker() + " '" + P(file) + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << err;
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
// Text keys of 1-127 bytes (0x21-0x7E, whose order is their bytes' order) make trees of three and
// more levels in which full leaves share their items with a neighbour before they split. Unique
// and non-unique indexes take, in turn, random keys, random keys with random deletes between them,
// rising keys (past every key: the rightmost leaf gives to its left neighbour) and keys around a
// few common heads (the fingers' leaves share and are dropped); after each phase the walks both
// ways, the look-up of every entry and of absent keys agree with a model in a std::set, and both
// checkers accept the file. After the random keys alone the pages are more than three quarters
// full (splits at half alone leave about two thirds).
TEST_F(BtreeModelTest, FullLeavesShareWithANeighbourAndAgreeWithTheModel) {
  struct Case {
    const char* file;
    uint8_t status;
  } cases[] = {{"u.ndx", NDX_egyedi}, {"n.ndx", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int set = initindexfile(P(c.file).c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set, 0);
    const int id = set * 10 + 1;
    ASSERT_EQ(id, makeindex(set, id, CSTR_FLD, DREF_FLD, -1, 0, c.status, 0)) << MI_VAN;
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    const bool unique = c.status & NDX_egyedi;
    auto less = [unique](const TextEntry& x, const TextEntry& y) {
      if (x.key != y.key) return x.key < y.key;
      return !unique && DrefOrder(x.dref, y.dref) < 0;
    };
    std::set<TextEntry, decltype(less)> model(less);
    auto randomText = [&](size_t len) {
      std::string k(len, ' ');
      for (char& ch : k) ch = char(0x21 + rng() % (0x7E - 0x21 + 1));
      return k;
    };
    std::vector<std::string> texts;  // every key added: a non-unique index takes some again
    auto add = [&](std::string text) {
      if (!unique && !texts.empty() && rng() % 4 == 0) text = texts[rng() % texts.size()];
      texts.push_back(text);
      TextEntry e{text, Dref48(1 + rng() % (unique ? 1000000 : 40))};
      std::string key = text + std::string(8, '\0');
      const bool present = model.count(e) != 0;
      const int r = addkey(&idx, reinterpret_cast<const uint8_t*>(e.dref.data()), key.data());
      if (present) {
        EXPECT_EQ(unique ? KEY_EXIST_ERR : DREF_EXIST_ERR, r) << text;
      } else {
        ASSERT_EQ(0, r) << text;
        model.insert(e);
      }
    };
    auto remove = [&]() {
      auto it = model.begin();
      std::advance(it, long(rng() % model.size()));
      std::string key = it->key + std::string(8, '\0');
      ASSERT_EQ(0, deletekey(&idx, reinterpret_cast<const uint8_t*>(it->dref.data()), key.data()))
          << it->key;
      model.erase(it);
    };
    auto agree = [&](const char* phase) {
      SCOPED_TRACE(phase);
      ASSERT_EQ(model.size(), idx.ch.noofrefs + 0u);
      for (int dir : {1, -1}) {
        std::vector<TextEntry> walked;
        char key[NDX_MAX_KEYPART + 16];
        uint8_t d[NDX_MAX_DATA];
        clearkey(&idx);
        while (nextprev_exp(&idx, d, nullptr, key, 1, dir) == 0)
          walked.push_back({key, std::string(reinterpret_cast<char*>(d), 6)});
        ASSERT_EQ(model.size(), walked.size());
        if (dir < 0) std::reverse(walked.begin(), walked.end());
        size_t i = 0;
        for (const TextEntry& e : model) {
          ASSERT_EQ(e.key, walked[i].key) << i;
          ASSERT_EQ(e.dref, walked[i].dref) << i;
          ++i;
        }
      }
      const int mode = unique ? PONTOS : (PONTOS | REC_DREF);
      for (const TextEntry& e : model) {
        char key[NDX_MAX_KEYPART + 16] = {};
        memcpy(key, e.key.data(), e.key.size());
        uint8_t d[NDX_MAX_DATA] = {};
        memcpy(d, e.dref.data(), 6);
        ASSERT_EQ(0, findkey(&idx, d, key, mode)) << e.key;
        ASSERT_EQ(e.dref, std::string(reinterpret_cast<char*>(d), 6)) << e.key;
      }
      for (int q = 0; q < 300; ++q) {
        TextEntry a{randomText(8 + rng() % (NDX_MAX_TEXTKEY - 7)), Dref48(1 + rng() % 40)};
        char key[NDX_MAX_KEYPART + 16] = {};
        memcpy(key, a.key.data(), a.key.size());
        uint8_t d[NDX_MAX_DATA] = {};
        memcpy(d, a.dref.data(), 6);
        ASSERT_EQ(model.count(a) ? 0 : KEY_NOTEX_ERR, findkey(&idx, d, key, mode)) << a.key;
      }
      CheckSetAndFile(set, c.file);
    };

    for (int i = 0; i < 9000 && !HasFatalFailure(); ++i)
      add(randomText(1 + rng() % NDX_MAX_TEXTKEY));
    agree("random keys");
    // The share of the pages' item areas that items take (the set's super index is one page).
    {
      std::vector<uint8_t> f = ReadAll(P(c.file));
      long pages = 0, used = 0;
      for (size_t at = NDX_HEAD_SIZE; at + NDX_RECL <= f.size(); at += NDX_RECL) {
        if (f[at] != 0xFF) continue;
        NDX_STACKREC page;
        memcpy(&page, f.data() + at + 1, sizeof page);
        ++pages;
        used += NDX_PAGEBUF - page.empty;
      }
      EXPECT_GT(double(used) / double(pages * NDX_PAGEBUF), 0.76) << pages << " pages";
    }
    for (int i = 0; i < 6000; ++i) {
      if (rng() % 3 == 0)
        remove();
      else
        add(randomText(1 + rng() % NDX_MAX_TEXTKEY));
      if (HasFatalFailure()) return;
    }
    agree("random keys and deletes");
    for (int i = 0; i < 3000; ++i) {
      char n[16];
      snprintf(n, sizeof n, "%06d", i);
      add("~~~~~~~~" + std::string(n) + randomText(rng() % 100));
      if (HasFatalFailure()) return;
    }
    agree("rising keys");
    const std::string heads[] = {"M", "MMMM", "c/", "c/c/c/c/c/c/c/c/c/c/c/c/c/", "Z0"};
    for (int i = 0; i < 4000; ++i) {
      const std::string& h = heads[rng() % 5];
      add(h + randomText(1 + rng() % (NDX_MAX_TEXTKEY - h.size())));
      if (HasFatalFailure()) return;
    }
    agree("keys around a few heads");
    while (model.size() > 2000) {
      remove();
      if (HasFatalFailure()) return;
    }
    agree("after deletes");
    ASSERT_EQ(0, closeindexsets(-1));
  }
}

// Items small enough that a page reaches its item limit (NDX_MAX_ITEMS) before its bytes run out:
// fixed items of a 2-byte key and a 1-byte data part (6 bytes: 340 would fit a page's bytes), and
// text keys of two or three characters with a 1-byte data part (9 or 10 bytes with the offset).
// Such a page splits like a full one; random inserts that make three levels, then deletes of two
// thirds of the keys, agree with a model in a std::map through walks both ways and look-ups, and
// both checkers accept the file.
TEST_F(BtreeModelTest, PagesOfSmallItemsSplitAtTheItemLimit) {
  struct Case {
    const char* file;
    uint16_t ktype;
  } cases[] = {{"fixed.ndx", INT_FLD}, {"text.ndx", CSTR_FLD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int set = initindexfile(P(c.file).c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set, 0);
    const int id = set * 10 + 2;
    ASSERT_EQ(id, makeindex(set, id, c.ktype, BYTE_FLD, -1, 0, NDX_egyedi, 0)) << MI_VAN;
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    const bool text = c.ktype == CSTR_FLD;
    // The key part (a text's bytes and terminator, or 2 bytes) and its data byte, in the index's
    // order: texts by their bytes, INT_FLD keys as signed numbers.
    auto less = [text](const std::string& a, const std::string& b) {
      if (text) return a < b;
      int16_t x, y;
      memcpy(&x, a.data(), 2);
      memcpy(&y, b.data(), 2);
      return x < y;
    };
    std::map<std::string, uint8_t, decltype(less)> model(less);
    int depth = 0;  // of the first key's leaf, seen by the last forward walk
    auto randomKey = [&] {
      if (!text) {
        uint16_t v = uint16_t(rng());
        return std::string(reinterpret_cast<char*>(&v), 2);
      }
      std::string k(2 + rng() % 2, ' ');
      for (char& ch : k) ch = char(0x21 + rng() % (0x7E - 0x21 + 1));
      return k + '\0';
    };
    auto keyBuf = [](const std::string& k) { return k + std::string(8, '\0'); };
    using Walked = std::vector<std::pair<std::string, uint8_t>>;
    auto agree = [&](const char* phase) {
      SCOPED_TRACE(phase);
      ASSERT_EQ(model.size(), idx.ch.noofrefs + 0u);
      for (int dir : {1, -1}) {
        Walked walked;
        char key[NDX_MAX_KEYPART + 16];
        uint8_t d[NDX_MAX_DATA];
        clearkey(&idx);
        while (nextprev_exp(&idx, d, nullptr, key, 1, dir) == 0) {
          if (walked.empty() && dir > 0) depth = idx.pp;
          walked.emplace_back(std::string(key, size_t(ndx_keypart_len(&idx, key))), d[0]);
        }
        if (dir < 0) std::reverse(walked.begin(), walked.end());
        ASSERT_EQ(Walked(model.begin(), model.end()), walked);
      }
      for (int q = 0; q < 2000; ++q) {
        const std::string k = randomKey();
        std::string buf = keyBuf(k);
        uint8_t d[NDX_MAX_DATA] = {};
        auto it = model.find(k);
        ASSERT_EQ(it == model.end() ? KEY_NOTEX_ERR : 0, findkey(&idx, d, buf.data(), PONTOS));
        if (it != model.end()) {
          ASSERT_EQ(it->second, d[0]);
        }
      }
      CheckSetAndFile(set, c.file);
    };
    for (int i = 0; i < 60000 && !HasFatalFailure(); ++i) {
      const std::string k = randomKey();
      uint8_t d[8] = {uint8_t(rng())};
      std::string buf = keyBuf(k);
      ASSERT_EQ(model.count(k) ? KEY_EXIST_ERR : 0, addkey(&idx, d, buf.data())) << i;
      model.emplace(k, d[0]);
    }
    agree("random inserts");
    EXPECT_GE(depth, 3);  // a root above inner pages above the leaves
    std::vector<std::string> doomed;  // two thirds of the keys, in random order
    for (const auto& e : model) doomed.push_back(e.first);
    std::shuffle(doomed.begin(), doomed.end(), rng);
    doomed.resize(doomed.size() * 2 / 3);
    for (const std::string& k : doomed) {
      std::string buf = keyBuf(k);
      uint8_t d[8] = {model.at(k)};
      ASSERT_EQ(0, deletekey(&idx, d, buf.data())) << model.size();
      model.erase(k);
    }
    agree("after deletes");
    ASSERT_EQ(0, closeindexsets(-1));
  }
}
}  // namespace
