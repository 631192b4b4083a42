// The page search's quick comparisons and the remembered places of index headers in the super
// index: key orders at their edges (bytes above 0x7F, keys that are prefixes of others, lengths
// around the sixteen-byte steps of the page check, signed and unsigned numbers at their ends),
// before and after the pages come back from the file; headers that stay right while the super
// index grows, splits and is rolled back.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "../../ndx/it_inner.h"
#include "ndxtest.h"

namespace {
using namespace ndxt;

std::string Num32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Num16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// Text keys whose order decides on bytes above 0x7F, on a missing tail or deep inside long keys.
std::vector<std::string> TextKeys() {
  std::vector<std::string> k = {"a", "ab", "abc", "ab\x80", "ab\xff", "\x80", "\xff", "\xc3\xa9",
                                "~", "!", "a\x7f", "b"};
  for (int len : {14, 15, 16, 17, 18, 31, 32, 33, 47, 48, 49, 100, 126, 127}) {
    std::string base(size_t(len), 'k');
    k.push_back(base);
    k.push_back(base.substr(0, size_t(len - 1)) + "\x90");
    k.push_back(base.substr(0, size_t(len - 1)) + "j");
  }
  for (int i = 0; i < 300; ++i) k.push_back("fill" + std::to_string(i * 7919 % 1000) + std::string(size_t(i % 40), 'z'));
  return k;
}

struct Kind {
  const char* name;
  uint16_t ktype;
  std::vector<std::string> keys;        // stored key parts without the text terminator
  std::vector<std::string> absent;      // keys not stored
  std::function<bool(const std::string&, const std::string&)> less;
};

std::vector<Kind> Kinds() {
  auto bytes = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return uint8_t(x) < uint8_t(y);
    });
  };
  auto s32 = [](const std::string& a, const std::string& b) {
    int32_t x, y;
    memcpy(&x, a.data(), 4);
    memcpy(&y, b.data(), 4);
    return x < y;
  };
  auto u32 = [](const std::string& a, const std::string& b) {
    uint32_t x, y;
    memcpy(&x, a.data(), 4);
    memcpy(&y, b.data(), 4);
    return x < y;
  };
  auto s16 = [](const std::string& a, const std::string& b) {
    int16_t x, y;
    memcpy(&x, a.data(), 2);
    memcpy(&y, b.data(), 2);
    return x < y;
  };
  std::vector<std::string> n32, n32absent, n16, n16absent;
  for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000001u}) n32.push_back(Num32(v));
  for (uint32_t i = 1; i < 2000; ++i) n32.push_back(Num32(i * 2654435761u | 1u));
  for (uint32_t v : {2u, 0x7FFFFFFEu, 0x80000002u, 0xFFFFFFFCu}) n32absent.push_back(Num32(v));
  for (uint16_t v : {0, 1, 0x7FFF, 0x8000, 0xFFFF}) n16.push_back(Num16(v));
  for (uint32_t i = 1; i < 1500; ++i) n16.push_back(Num16(uint16_t(i * 40503u | 1u)));
  for (uint16_t v : {2, 0x7FFE, 0x8002, 0xFFFC}) n16absent.push_back(Num16(v));
  std::vector<std::string> text = TextKeys();
  std::vector<std::string> textAbsent = {"", "aa", "ab\x7f", "ab\x81", "\xfe", std::string(16, 'k') + "a",
                                         std::string(32, 'k') + "\xff", "zzzz"};
  textAbsent.erase(textAbsent.begin());  // an empty text key is never searched
  std::vector<Kind> kinds = {{"text", CSTR_FLD, text, textAbsent, bytes},
                             {"long", LONG_FLD, n32, n32absent, s32},
                             {"dword", DWORD_FLD, n32, n32absent, u32},
                             {"int", INT_FLD, n16, n16absent, s16}};
  // Distinct keys, none of them among the absent ones.
  for (Kind& k : kinds) {
    std::set<std::string> seen(k.absent.begin(), k.absent.end());
    std::vector<std::string> keys;
    for (const std::string& key : k.keys)
      if (seen.insert(key).second) keys.push_back(key);
    k.keys = keys;
  }
  return kinds;
}

class PageSearchTest : public NdxFixture {
 protected:
  std::string Part(const Kind& k, const std::string& key) {
    std::string p = key;
    if (k.ktype == CSTR_FLD) p += '\0';
    p.resize(p.size() + 8, '\0');
    return p;
  }
  static std::string Dref(size_t i) {
    uint8_t d[6] = {uint8_t(i + 1), uint8_t((i + 1) >> 8), 0, 48, 1, 0};
    return std::string(reinterpret_cast<char*>(d), 6);
  }
  // Walk, exact lookups of every key and of absent ones, searchkey of absent ones.
  void Verify(int id, const Kind& k, const std::vector<std::string>& sorted) {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    char key[160];
    uint8_t d[NDX_MAX_DATA];
    std::vector<std::string> walked;
    clearkey(&idx);
    while (nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0)
      walked.push_back(k.ktype == CSTR_FLD ? std::string(key) : std::string(key, size_t(ndx_type_size(k.ktype))));
    ASSERT_EQ(sorted, walked) << k.name;
    for (size_t i = 0; i < k.keys.size(); ++i) {
      char p[160] = {};
      std::string part = Part(k, k.keys[i]);
      memcpy(p, part.data(), part.size());
      uint8_t db[NDX_MAX_DATA] = {};
      ASSERT_EQ(0, findkey(&idx, db, p, PONTOS)) << k.name << " key " << i;
      EXPECT_EQ(Dref(i), std::string(reinterpret_cast<char*>(db), 6)) << k.name << " key " << i;
    }
    for (const std::string& a : k.absent) {
      std::string part = Part(k, a);
      char p[160] = {};
      memcpy(p, part.data(), part.size());
      uint8_t db[NDX_MAX_DATA] = {};
      EXPECT_EQ(KEY_NOTEX_ERR, findkey(&idx, db, p, PONTOS)) << k.name;
      auto next = std::upper_bound(sorted.begin(), sorted.end(), a, k.less);
      memset(p, 0, sizeof p);
      memcpy(p, part.data(), part.size());
      int e = searchkey(&idx, db, p);
      if (next == sorted.end()) {
        EXPECT_NE(0, e) << k.name;
      } else {
        ASSERT_EQ(0, e) << k.name;
        std::string got = k.ktype == CSTR_FLD ? std::string(p) : std::string(p, next->size());
        EXPECT_EQ(*next, got) << k.name;
      }
    }
  }
};

TEST_F(PageSearchTest, KeysAtTheEdgesOfEachOrderAreFoundBeforeAndAfterTheirPagesComeBack) {
  std::vector<Kind> kinds = Kinds();
  int set = initindexfile(P("q.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  std::vector<std::vector<std::string>> sorted;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Kind& k = kinds[i];
    int id = int(i) + 3;
    ASSERT_EQ(id, makeindex(set, id, k.ktype, DREF_FLD, -1, 0, NDX_egyedi, 0)) << MI_VAN;
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    for (size_t j = 0; j < k.keys.size(); ++j) {
      std::string p = Part(k, k.keys[j]);
      std::string d = Dref(j);
      ASSERT_EQ(0, addkey(&idx, reinterpret_cast<const uint8_t*>(d.data()), p.data())) << k.name << " " << j;
    }
    // Each key again: refused as present, found on the way down.
    for (size_t j = 0; j < k.keys.size(); j += 7) {
      std::string p = Part(k, k.keys[j]);
      std::string d = Dref(j + 5000);
      EXPECT_EQ(KEY_EXIST_ERR, addkey(&idx, reinterpret_cast<const uint8_t*>(d.data()), p.data())) << k.name;
    }
    std::vector<std::string> s = k.keys;
    std::sort(s.begin(), s.end(), k.less);
    sorted.push_back(s);
  }
  for (size_t i = 0; i < kinds.size(); ++i) Verify(int(i) + 3, kinds[i], sorted[i]);

  // Closed and opened again: every page is read from the file and checked on the way.
  ASSERT_EQ(0, closeindexsets(-1));
  set = initindexfile(P("q.ndx").c_str(), NDX_KIND_TEXT, 1, 1);
  ASSERT_GE(set, 0);
  for (size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_EQ(int(i) + 3, openindex(set, int(i) + 3)) << MI_VAN;
    Verify(int(i) + 3, kinds[i], sorted[i]);
  }
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << (problems.empty() ? "" : problems[0]);
}

TEST_F(PageSearchTest, HeadersStayRightWhileTheSuperIndexGrowsSplitsAndRollsBack) {
  ndx_install_tr_hooks();
  int set = initindexfile(P("s.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  ASSERT_EQ(3, makeindex(set, 3, LONG_FLD, DREF_FLD, -1, 0, 0, 0));
  ASSERT_EQ(4, makeindex(set, 4, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  uint32_t added3 = 0, added4 = 0;
  auto add = [&](int id, int n, uint32_t* count) {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    for (int i = 0; i < n; ++i) {
      uint32_t v = (*count + 1) * 2654435761u;
      uint8_t d[8] = {uint8_t(*count + 1), uint8_t((*count + 1) >> 8), uint8_t((*count + 1) >> 16), 48, 1, 0};
      std::string key = id == 3 ? Num32(v) : "k" + std::to_string(*count % 50);
      key.resize(key.size() + 8, '\0');
      ASSERT_EQ(0, addkey(&idx, d, key.data())) << id << " " << *count;
      ++*count;
    }
  };
  auto expectHeaders = [&](const char* when) {
    for (auto [id, want] : {std::pair<int, uint32_t>{3, added3}, {4, added4}}) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(id, &idx)) << when;
      uint32_t got = idx.ch.noofrefs;  // a packed field: by value
      EXPECT_EQ(want, got) << when << ": index " << id;
    }
  };
  add(3, 50, &added3);
  add(4, 50, &added4);
  expectHeaders("at the start");
  // Enough new indexes (ids on both sides of 3 and 4) to split the super index's root twice.
  int next = 5;
  for (int round = 0; round < 6; ++round) {
    for (int j = 0; j < 20; ++j, ++next) {
      int id = next % 2 ? next : 500 - next;
      ASSERT_EQ(id, makeindex(set, id, INT_FLD, DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
    }
    add(3, 40, &added3);
    add(4, 40, &added4);
    expectHeaders("after new indexes");
  }
  // A rolled-back transaction that adds indexes and keys: the headers are those before it.
  ASSERT_EQ(0, flushindexsets(-1));
  ASSERT_EQ(0, fc_begin());
  uint32_t keep3 = added3, keep4 = added4;
  for (int j = 0; j < 50; ++j, ++next) ASSERT_GE(makeindex(set, 200 + j, INT_FLD, DREF_FLD, -1, 0, 0, 0), 0);
  add(3, 300, &added3);
  add(4, 300, &added4);
  INDEXFILE inside;  // a header as it was inside the transaction
  ASSERT_EQ(0, prepare_ndx_ptr(3, &inside));
  ASSERT_EQ(0, update_super(&inside.ch));
  fc_cancel();
  fc_end();
  added3 = keep3;
  added4 = keep4;
  expectHeaders("after the rollback");
  // A header given again after the rollback is written again, though it was the last one
  // written before it.
  ASSERT_EQ(0, update_super(&inside.ch));
  {
    INDEXFILE now;
    ASSERT_EQ(0, prepare_ndx_ptr(3, &now));
    uint32_t got = now.ch.noofrefs, want = inside.ch.noofrefs;
    EXPECT_EQ(want, got);
    now.ch.noofrefs = keep3;
    ASSERT_EQ(0, update_super(&now.ch));
  }
  expectHeaders("after the rollback, the header put back");
  add(3, 100, &added3);
  add(4, 100, &added4);
  expectHeaders("after the rollback and more keys");
  ASSERT_EQ(0, flushindexsets(-1));
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << (problems.empty() ? "" : problems[0]);
}
// Every page of an index's tree, the root first; false when a page cannot be read.
bool TreePages(INDEXFILE* idx, std::vector<uint32_t>* pages) {
  *pages = {rpt_get(idx->ch.root)};
  for (size_t q = 0; q < pages->size(); ++q) {
    uint32_t p = (*pages)[q];
    ACT_PAGE ap;
    if (readpage(idx, &p, &ap, nullptr, nullptr, 0) != 0) return false;
    for (int it = -1; it < ap.page->items; ++it)
      if (uint32_t child = prepare_go_ptr(idx, ap.page, it)) pages->push_back(child);
  }
  return true;
}

// The binary search of a page with the full comparison of every item it visits.
int FullSearch(const INDEXFILE* idx, const NDX_STACKREC* page, const char* key, const uint8_t* dref,
               int mode, int* pos, bool* found) {
  int l = 1, r = page->items;
  while (l <= r) {
    int k = (l + r) / 2, err = 0;
    int c = tacompkeys(idx, key, dref, page, k - 1, mode, &err);
    if (err) return err;
    if (c <= 0) r = k - 1;
    if (c >= 0) l = k + 1;
  }
  *found = l - r > 1;
  *pos = r;
  return 0;
}

// Text indexes of several tables and kinds filled with texts from `text`: every page searched for
// stored and new texts in every mode answers as the full comparison of each item it visits.
void TextPagesAgree(std::mt19937& rng, const std::function<std::string()>& text,
                    const std::string& path) {
  struct Case {
    const char* what;
    int table;
    uint8_t status;
  } cases[] = {{"table 12, unique", 12, NDX_egyedi},
               {"search table, postings", KERES_TBL, NDX_posting},
               {"table 9, connected", 9, NDX_kapcsolodo},
               {"no table, connected", -1, NDX_kapcsolodo},
               {"no table, unique", -1, NDX_egyedi}};
  int set = initindexfile(path.c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  long pagesSeen = 0, searches = 0;
  for (size_t ci = 0; ci < sizeof cases / sizeof cases[0]; ++ci) {
    const Case& c = cases[ci];
    const bool conn = c.status & NDX_kapcsolodo;
    int id = int(ci) + 20;
    ASSERT_EQ(id, makeindex(set, id, CSTR_FLD, DREF_FLD, c.table, 0, c.status, 0)) << MI_VAN;
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    auto part = [&](const std::string& s, unsigned owner) {
      std::string k = s + '\0';
      if (conn) k += std::string{char(owner), char(owner >> 8), 0, 53, 1, 0};
      k.resize(k.size() + 8, '\0');
      return k;
    };
    std::vector<std::string> keys;
    for (unsigned j = 0; j < 1500; ++j) {
      std::string k = part(text(), rng() % 40);
      uint8_t dr[8] = {uint8_t(j + 1), uint8_t((j + 1) >> 8), 0, 48, 1, 0, 0, 0};
      int e = addkey(&idx, dr, k.data());
      ASSERT_TRUE(e == 0 || e == KEY_EXIST_ERR || e == DREF_EXIST_ERR) << c.what << " " << e;
      keys.push_back(k);
    }
    // Every page of the tree, each searched for stored and new texts in every mode.
    std::vector<uint32_t> pages, leaves;
    ASSERT_TRUE(TreePages(&idx, &pages));
    ASSERT_GT(pages.size(), 3u) << c.what;
    for (uint32_t p : pages) {
      ACT_PAGE ap;
      ASSERT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
      ++pagesSeen;
      for (int q = 0; q < 60; ++q) {
        std::string k = q % 2 ? keys[rng() % keys.size()] : part(text(), rng() % 40);
        if (q % 7 == 0)
          k = part(std::string(k.c_str()).substr(0, rng() % (strlen(k.c_str()) + 1)), rng() % 40);
        uint8_t dr[8] = {uint8_t(rng() % 1600), 0, 0, 48, 1, 0, 0, 0};
        for (int mode : {int(PONTOS), 0, int(CSONKA), OWN_DREF | PONTOS, REC_DREF | PONTOS,
                         OWN_DREF | REC_DREF}) {
          int pos1 = -9, pos2 = -9;
          bool f1 = false, f2 = false;
          int e1 = ndx_page_search(&idx, ap.page, k.data(), dr, mode, &pos1, &f1);
          int e2 = FullSearch(&idx, ap.page, k.data(), dr, mode, &pos2, &f2);
          ASSERT_EQ(e2, e1) << c.what;
          ASSERT_EQ(pos2, pos1) << c.what << " mode " << mode << " key '" << k.c_str() << "'";
          ASSERT_EQ(f2, f1) << c.what << " mode " << mode << " key '" << k.c_str() << "'";
          ++searches;
        }
      }
    }
    // A key made ready once serves every page of a descent: one per key and mode, taken to every
    // page of the tree in turn (what it worked out on one page, such as the second pass of a tie,
    // must hold on the next).
    for (int q = 0; q < 40; ++q) {
      std::string k = q % 2 ? keys[rng() % keys.size()] : part(text(), rng() % 40);
      uint8_t dr[8] = {uint8_t(rng() % 1600), 0, 0, 48, 1, 0, 0, 0};
      for (int mode : {int(PONTOS), int(CSONKA), REC_DREF | PONTOS, OWN_DREF | REC_DREF}) {
        NdxSearchKey sk;
        ndx_search_key(&sk, &idx, k.data(), dr, mode);
        for (size_t pi = 0; pi < pages.size(); ++pi) {
          uint32_t p = pages[(pi * 7 + size_t(q)) % pages.size()];
          ACT_PAGE ap;
          ASSERT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
          int pos1 = -9, pos2 = -9;
          bool f1 = false, f2 = false;
          int e1 = ndx_page_search(&sk, &idx, ap.page, &pos1, &f1);
          int e2 = FullSearch(&idx, ap.page, k.data(), dr, mode, &pos2, &f2);
          ASSERT_EQ(e2, e1) << c.what;
          ASSERT_EQ(pos2, pos1) << c.what << " mode " << mode << " key '" << k.c_str() << "'";
          ASSERT_EQ(f2, f1) << c.what << " mode " << mode << " key '" << k.c_str() << "'";
        }
      }
    }
  }
  EXPECT_GT(pagesSeen, 20);
  EXPECT_GT(searches, 5000);
}


TEST_F(PageSearchTest, TextPagesWithATableAnswerAsTheFullComparisonOfEachItem) {
  // Texts that collate alike under the search table (case, an article) but differ under the
  // index's own, long shared heads, markup; plain and connected indexes, unique and with postings.
  TConvTable t = *Dbase_ConvTable(DbaseInfo, KERES_TBL);
  t.w['~'] = uint16_t(0x2000 | t.w['a']);
  TDbaseInfo* d = desc_.get();
  size_t ti = size_t(12 - d->TblOff);
  if (d->ConvTables.size() <= ti) d->ConvTables.resize(ti + 1, nullptr);
  d->ConvTables[ti] = d->Own(t);
  std::mt19937 rng(5150);
  // Markup in some: a sort section (15-16), an escaped code (3), descending order (28), 14.
  const char* words[] = {"kert", "Kert",   "KERT",        "~kert", "ut",       "Ut",    "nyar",
                         "tel",  "hajnal", "k\017x\020o", "viz",   "\003\005", "\034a", "a\016b"};
  auto text = [&] {
    std::string s;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i)
      s += std::string(i ? " " : "") + words[rng() % (sizeof words / sizeof words[0])];
    if (rng() % 2) s += " " + std::to_string(rng() % 300);
    return s;
  };
  TextPagesAgree(rng, text, P("t.ndx"));
}

TEST_F(PageSearchTest, TextPagesWithLongSharedHeadsAnswerAsTheFullComparison) {
  // The page search finds the common head of the search key and an item eight bytes at a time
  // within both texts, from what it worked out of the key once: heads of every length around the
  // eight-byte steps, ending at a difference, at the end of either text, at markup (codes below
  // 30) or inside an escape, with articles and ignored characters in them.
  TConvTable t = *Dbase_ConvTable(DbaseInfo, KERES_TBL);
  t.w['~'] = uint16_t(0x2000 | t.w['a']);
  t.w['^'] = 0x2000;
  TDbaseInfo* d = desc_.get();
  size_t ti = size_t(12 - d->TblOff);
  if (d->ConvTables.size() <= ti) d->ConvTables.resize(ti + 1, nullptr);
  d->ConvTables[ti] = d->Own(t);
  std::mt19937 rng(8086);
  // '~' and '^' are articles: weighed (the first as 'a') only after a character that counts.
  const char* bases[] = {"",         "a",        "~",        "^~",           "kertesz",
                         "kertesz ", "~^kertesz", "Kertesz Janos", "kertesz janos es tarsa",
                         "~^kertesz janos es tarsai kft", "the long shared head of many titles.."};
  const char* tails[] = {"",  "a",  "A", "b",  "~b", "^", "~z", "^~z", " 1",   "\x03\x05", "\x0e",
                         "\x0fx\x10", "z", "Z", "12", "-", ".",  "\xe1", "\x1d", "\x1c",     "\x01"};
  auto text = [&] {
    std::string s = bases[rng() % (sizeof bases / sizeof bases[0])];
    if (rng() % 3 == 0) s = s.substr(0, rng() % (s.size() + 1));
    for (unsigned i = 0, n = rng() % 4; i < n; ++i) s += tails[rng() % (sizeof tails / sizeof tails[0])];
    return s.empty() ? std::string("e") : s;
  };
  TextPagesAgree(rng, text, P("h.ndx"));
}

TEST_F(PageSearchTest, FixedItemsWithEqualKeysAnswerAsTheFullComparisonOfEachItem) {
  // Fixed items whose keys repeat (a non-unique index of each fixed type): the page search
  // orders equal keys by their drefs from the item itself, in every mode, as the full comparison
  // does; drefs at their byte edges and the list form (0xFF at byte 3, eight bytes compared).
  const uint16_t types[] = {LONG_FLD, DWORD_FLD, INT_FLD, WORD_FLD, DATE_FLD, DREF_FLD};
  int set = initindexfile(P("f.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  std::mt19937 rng(6502);
  auto dref = [&](bool list) {
    std::vector<uint8_t> d(8, 0);
    for (int b = 0; b < 6; ++b) d[size_t(b)] = uint8_t(rng() % 4 == 0 ? (rng() % 2 ? 0xFF : 0) : rng());
    if (list) {
      d[3] = 0xFF;
      d[6] = uint8_t(rng());
      d[7] = uint8_t(rng());
    }
    return d;
  };
  long searches = 0;
  for (size_t ti = 0; ti < sizeof types / sizeof types[0]; ++ti) {
    int id = int(ti) + 40;
    ASSERT_EQ(id, makeindex(set, id, types[ti], DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    ASSERT_GT(idx.keylen, 0);
    const int ks = ndx_type_size(types[ti]);
    auto key = [&] {
      std::string k(size_t(ks), '\0');
      for (int b = 0; b < ks; ++b) k[size_t(b)] = char(rng() % 3);  // few keys, many drefs each
      if (rng() % 5 == 0) k[size_t(ks - 1)] = char(0x80 | rng());   // the sign byte too
      k.resize(k.size() + 8, '\0');
      return k;
    };
    for (int j = 0; j < 1200; ++j) {
      std::string k = key();
      std::vector<uint8_t> d = dref(false);
      int e = addkey(&idx, d.data(), k.data());
      ASSERT_TRUE(e == 0 || e == DREF_EXIST_ERR) << e;
    }
    std::vector<uint32_t> pages;
    ASSERT_TRUE(TreePages(&idx, &pages));
    ASSERT_GT(pages.size(), 3u) << types[ti];
    for (uint32_t p : pages) {
      ACT_PAGE ap;
      ASSERT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
      for (int q = 0; q < 40; ++q) {
        // Stored items (their own key and dref, or their key with another dref) and new ones.
        std::string k = key();
        std::vector<uint8_t> d = dref(q % 9 == 0);
        if (q % 2 && ap.page->items > 0) {
          const char* sk;
          const uint8_t* sd;
          ASSERT_TRUE(prepare_key_dref_ptr(&idx, ap.page, int(rng() % ap.page->items), &sk, &sd));
          memcpy(&k[0], sk, size_t(ks));
          if (q % 4 == 1) memcpy(d.data(), sd, 6);
        }
        for (int mode : {int(PONTOS), PONTOS | REC_DREF, PONTOS | POS_DREF, int(REC_DREF), 0}) {
          int pos1 = -9, pos2 = -9;
          bool f1 = false, f2 = false;
          ASSERT_EQ(0, ndx_page_search(&idx, ap.page, k.data(), d.data(), mode, &pos1, &f1));
          ASSERT_EQ(0, FullSearch(&idx, ap.page, k.data(), d.data(), mode, &pos2, &f2));
          ASSERT_EQ(pos2, pos1) << types[ti] << " mode " << mode;
          ASSERT_EQ(f2, f1) << types[ti] << " mode " << mode;
          ++searches;
        }
      }
    }
  }
  EXPECT_GT(searches, 2000);
}

// The header of an index as a fresh search of its super index finds it.
bool SearchedHeader(int id, NDX_FHD* h) {
  IDATASET* s = nullptr;
  if (prepare_set_ptr(-1, id, &s) != 0 || !s) return false;
  INDEXFILE cur = s->ndx;
  clearkey(&cur);
  char key[NDX_MAX_KEYPART + 8] = {};
  int16_t k = int16_t(id);
  memcpy(key, &k, 2);
  uint8_t data[NDX_MAX_DATA];
  if (tafindkey(&cur, data, key, PONTOS) != 0) return false;
  ndx_super_data_get(data, h);
  return true;
}

TEST_F(PageSearchTest, HeadersAnswerAsAFreshSearchThroughKeysTransactionsAndNewIndexes) {
  // Random steps (keys added and deleted, indexes made, transactions kept and rolled back, the
  // set closed and opened); after each, every index's header as the engine answers it (from the
  // place and header it remembers) against a fresh search of the super index.
  ndx_install_tr_hooks();
  int set = initindexfile(P("h.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  std::vector<int> ids;
  for (int id : {3, 4, 5}) {
    ASSERT_EQ(id, makeindex(set, id, id == 4 ? CSTR_FLD : LONG_FLD, DREF_FLD, -1, 0,
                            id == 4 ? NDX_posting : 0, 0));
    ids.push_back(id);
  }
  std::mt19937 rng(7);
  std::map<int, std::vector<std::string>> stored;
  int nextId = 6, checks = 0;
  bool inTx = false;
  auto key = [&](int id) {
    std::string k = id == 4 ? "w" + std::to_string(rng() % 30) : Num32(rng());
    k.resize(k.size() + 8, '\0');
    return k;
  };
  for (int step = 0; step < 400; ++step) {
    int what = int(rng() % 20);
    int id = ids[rng() % ids.size()];
    if (what < 10) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
      for (int i = 0, n = 1 + int(rng() % 20); i < n; ++i) {
        uint8_t d[8] = {uint8_t(rng()), uint8_t(rng()), 0, 48, 1, 0};
        int e = addkey(&idx, d, key(id).data());
        ASSERT_TRUE(e == 0 || e == KEY_EXIST_ERR || e == DREF_EXIST_ERR) << e;
      }
    } else if (what < 13) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
      uint8_t d[NDX_MAX_DATA] = {};
      char k[NDX_MAX_KEYPART + 8] = {};
      clearkey(&idx);
      if (nextprev_exp(&idx, d, nullptr, k, 1, 1) == 0) {
        int e = deletekey(&idx, d, k);
        ASSERT_TRUE(e == 0 || e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR) << e;
      }
    } else if (what < 15) {
      int nid = nextId % 2 ? nextId : 400 - nextId;
      ++nextId;
      ASSERT_EQ(nid, makeindex(set, nid, INT_FLD, DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
      ids.push_back(nid);
    } else if (what < 17 && !inTx) {
      ASSERT_EQ(0, flushindexsets(-1));
      ASSERT_EQ(0, fc_begin());
      inTx = true;
    } else if (what < 19 && inTx) {
      if (what == 17) {
        // A rollback forgets the indexes made inside the transaction.
        fc_cancel();
        fc_end();
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [](int i) {
                                   NDX_FHD h;
                                   return !SearchedHeader(i, &h);
                                 }),
                  ids.end());
      } else {
        ASSERT_EQ(0, fc_end());
      }
      inTx = false;
    } else if (!inTx) {
      ASSERT_EQ(0, closeindexsets(-1));
      set = initindexfile(P("h.ndx").c_str(), NDX_KIND_TEXT, 1, 1);
      ASSERT_GE(set, 0);
      for (int i : ids) ASSERT_EQ(i, openindex(set, i)) << MI_VAN;
    }
    // The engine's answers first (inside a transaction they may be headers still waiting for
    // their items), then the waiting headers put in: the items must then hold those answers.
    // The handle of each index (prepare_ndx_ptr, twice: the second from what the first left)
    // answers the same header and the header of its posting index.
    std::vector<NDX_FHD> answered(ids.size()), handle(ids.size()), posting(ids.size());
    for (size_t j = 0; j < ids.size(); ++j) {
      IDATASET* s = nullptr;
      ASSERT_EQ(0, prepare_set_ptr(-1, ids[j], &s));
      ASSERT_EQ(0, ndx_super_header(&s->ndx, ids[j], &answered[j])) << "step " << step << " index " << ids[j];
      for (int twice = 0; twice < 2; ++twice) {
        INDEXFILE idx;
        ASSERT_EQ(0, prepare_ndx_ptr(ids[j], &idx)) << "step " << step << " index " << ids[j];
        ASSERT_EQ(int(idx.ch.dset_no), set);
        ASSERT_EQ(ids[j] + POSTING_ID, int(ACTPOS_NDX.ch.azon)) << "step " << step;
        handle[j] = idx.ch;
        posting[j] = ACTPOS_NDX.ch;
      }
    }
    ASSERT_EQ(0, ndx_put_pending_heads());
    auto same = [&](const NDX_FHD& want, const NDX_FHD& got, int i) {
      uint32_t wr = want.noofrefs, gr = got.noofrefs;
      ASSERT_EQ(wr, gr) << "step " << step << " index " << i;
      ASSERT_EQ(rpt_get(want.root), rpt_get(got.root)) << "step " << step << " index " << i;
      ASSERT_EQ(int(want.azon), int(got.azon));  // packed fields: by value
      ASSERT_EQ(int(want.ktype), int(got.ktype));
      ASSERT_EQ(int(want.status), int(got.status));
    };
    for (size_t j = 0; j < ids.size(); ++j) {
      const int i = ids[j];
      NDX_FHD want{}, wantPos{};
      ASSERT_TRUE(SearchedHeader(i, &want)) << "step " << step << " index " << i;
      ASSERT_TRUE(SearchedHeader(i + POSTING_ID, &wantPos)) << "step " << step << " index " << i;
      ASSERT_NO_FATAL_FAILURE(same(want, answered[j], i));
      ASSERT_NO_FATAL_FAILURE(same(want, handle[j], i));
      ASSERT_NO_FATAL_FAILURE(same(wantPos, posting[j], i + POSTING_ID));
      ++checks;
    }
  }
  if (inTx) {
    ASSERT_EQ(0, fc_end());
  }
  EXPECT_GT(checks, 2000);
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems))
      << (problems.empty() ? "" : problems[0]);
}

}  // namespace

namespace {

class HitSetPlacesTest : public PageSearchTest {};

TEST_F(HitSetPlacesTest, HeadersAnswerAsAFreshSearchWhileHitSetsComeAndGo) {
  // Ordinary indexes change beside hit sets that are made, filled and killed, their ids used
  // again (a place or header remembered for a killed set must not answer for the next set of
  // its id), enough of them at once to split the hit-set file's super index and empty it again.
  // After every step each index and live set answers the header a fresh search of its super
  // index finds, and a killed set answers nothing.
  ndx_install_tr_hooks();
  int set = initindexfile(P("o.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  int th = initindexfile(P("o.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  ASSERT_GE(th, 0);
  TH_FILE_ID = th;
  std::vector<int> ids;
  for (int id : {3, 4}) {
    ASSERT_EQ(id, makeindex(set, id, id == 4 ? CSTR_FLD : LONG_FLD, DREF_FLD, -1, 0,
                            id == 4 ? NDX_posting : 0, 0));
    ids.push_back(id);
  }
  std::mt19937 rng(11);
  std::set<int> live;  // hit sets
  const int kFirst = SPECNDX_ID + 5, kIds = 90;
  int nextId = 5, checks = 0, made = 0, killed = 0, mostLive = 0;
  bool inTx = false;
  auto addRefs = [&](int id, int n) {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    for (int i = 0; i < n; ++i) {
      uint8_t d[8] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng() % 4), 48, 1, 0};
      int e = addkey(&idx, d, reinterpret_cast<const char*>(d));
      ASSERT_TRUE(e == 0 || e == KEY_EXIST_ERR) << e;
    }
  };
  for (int step = 0; step < 2000; ++step) {
    int what = int(rng() % 20);
    // Sets pile up in the first half and drain in the second, so the super index splits and
    // shrinks back to nothing.
    bool growing = (step / 250) % 2 == 0;
    if (what < 5) {
      int id = ids[rng() % ids.size()];
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
      for (int i = 0, n = 1 + int(rng() % 10); i < n; ++i) {
        uint8_t d[8] = {uint8_t(rng()), uint8_t(rng()), 0, 48, 1, 0};
        std::string k = id == 4 ? "w" + std::to_string(rng() % 30) : Num32(rng());
        k.resize(k.size() + 8, '\0');
        int e = addkey(&idx, d, k.data());
        ASSERT_TRUE(e == 0 || e == KEY_EXIST_ERR || e == DREF_EXIST_ERR) << e;
      }
    } else if (what < 6 && !inTx) {
      int nid = nextId % 2 ? nextId : 400 - nextId;
      ++nextId;
      ASSERT_EQ(nid, makeindex(set, nid, INT_FLD, DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
      ids.push_back(nid);
    } else if (what < 7 && !inTx) {
      ASSERT_EQ(0, flushindexsets(-1));
      ASSERT_EQ(0, fc_begin());
      inTx = true;
    } else if (what < 8 && inTx) {
      ASSERT_EQ(0, fc_end());
      inTx = false;
    } else if (inTx) {
      continue;  // hit-set work runs outside index transactions
    } else if (what < (growing ? 14 : 11) && int(live.size()) < kIds) {
      int id;
      do id = kFirst + int(rng() % kIds);
      while (live.count(id));
      ASSERT_EQ(id, makeindex(th, id, DREF_FLD, DREF_FLD, -1, 0, uint8_t(NDX_egyedi | NDX_life), 1))
          << MI_VAN;
      live.insert(id);
      ++made;
      mostLive = std::max(mostLive, int(live.size()));
      ASSERT_NO_FATAL_FAILURE(addRefs(id, int(rng() % 4 == 0 ? 1 + rng() % 200 : 1 + rng() % 3)));
    } else if (what < 18 && !live.empty()) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      int id = *it;
      if (rng() % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(addRefs(id, 1 + int(rng() % 5)));
      } else {
        ASSERT_EQ(0, it_deleteindex(id, 0)) << id;
        live.erase(it);
        ++killed;
      }
    }
    std::vector<int> all = ids;
    all.insert(all.end(), live.begin(), live.end());
    std::vector<NDX_FHD> handle(all.size());
    for (size_t j = 0; j < all.size(); ++j) {
      for (int twice = 0; twice < 2; ++twice) {
        INDEXFILE idx;
        ASSERT_EQ(0, prepare_ndx_ptr(all[j], &idx)) << "step " << step << " index " << all[j];
        ASSERT_EQ(int(idx.ch.dset_no), all[j] >= SPECNDX_ID ? th : set);
        handle[j] = idx.ch;
      }
    }
    ASSERT_EQ(0, ndx_put_pending_heads());
    for (size_t j = 0; j < all.size(); ++j) {
      NDX_FHD want{};
      ASSERT_TRUE(SearchedHeader(all[j], &want)) << "step " << step << " index " << all[j];
      uint32_t wr = want.noofrefs, gr = handle[j].noofrefs;
      ASSERT_EQ(wr, gr) << "step " << step << " index " << all[j];
      ASSERT_EQ(rpt_get(want.root), rpt_get(handle[j].root))
          << "step " << step << " index " << all[j];
      ASSERT_EQ(int(want.azon), int(handle[j].azon));
      ASSERT_EQ(int(want.status), int(handle[j].status));
      ++checks;
    }
    for (int id = kFirst; id < kFirst + kIds; ++id) {
      if (live.count(id)) continue;
      INDEXFILE idx;
      NDX_FHD h;
      ASSERT_NE(0, prepare_ndx_ptr(id, &idx)) << "step " << step << " killed set " << id;
      ASSERT_FALSE(SearchedHeader(id, &h)) << "step " << step << " killed set " << id;
    }
  }
  if (inTx) {
    ASSERT_EQ(0, fc_end());
  }
  EXPECT_GT(made, 300);
  EXPECT_GT(killed, 300);
  EXPECT_GT(mostLive, 60);  // the hit-set file's super index split
  EXPECT_GT(checks, 10000);
  ASSERT_EQ(0, flushindexsets(-1));
  for (auto [s, kind] : {std::pair<int, int>{set, NDX_KIND_SET}, {th, NDX_KIND_QTH}}) {
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(s, kind, &problems)) << (problems.empty() ? "" : problems[0]);
  }
}

TEST_F(HitSetPlacesTest, AHitSetMadeAndKilledLeavesTheHeadersOfOrdinaryIndexesRemembered) {
  // Looking up an ordinary index (its header and its posting index's) reads the same pages of
  // its super index before, during and after a hit set's whole life: what it remembers stays in
  // use. A new ordinary index moves the super index's items: its neighbours are searched again.
  int set = initindexfile(P("r.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  int th = initindexfile(P("r.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  ASSERT_GE(set, 0);
  ASSERT_GE(th, 0);
  TH_FILE_ID = th;
  ASSERT_EQ(3, makeindex(set, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
  INDEXFILE idx;
  uint8_t d[8] = {1, 0, 0, 48, 1, 0};
  ASSERT_EQ(0, prepare_ndx_ptr(3, &idx));
  ASSERT_EQ(0, addkey(&idx, d, std::string("alma\0\0\0\0\0", 9).data()));
  auto readsFor = [&](int id) {
    unsigned long before = NdxReadpageCalls;
    INDEXFILE c;
    EXPECT_EQ(0, prepare_ndx_ptr(id, &c));
    EXPECT_EQ(1u, uint32_t(c.ch.noofrefs));
    return NdxReadpageCalls - before;
  };
  readsFor(3);  // the places found
  const unsigned long steady = readsFor(3);
  EXPECT_EQ(steady, readsFor(3));
  for (int round = 0; round < 3; ++round) {
    int hs = makeindex(th, -1, DREF_FLD, DREF_FLD, -1, 0, uint8_t(NDX_egyedi | NDX_life), 1);
    ASSERT_GE(hs, SPECNDX_ID) << MI_VAN;
    EXPECT_EQ(steady, readsFor(3)) << "round " << round << ": a set made";
    INDEXFILE h;
    ASSERT_EQ(0, prepare_ndx_ptr(hs, &h));
    ASSERT_EQ(0, addkey(&h, d, reinterpret_cast<const char*>(d)));
    EXPECT_EQ(steady, readsFor(3)) << "round " << round << ": the set filled";
    ASSERT_EQ(0, it_deleteindex(hs, 0));
    EXPECT_EQ(steady, readsFor(3)) << "round " << round << ": the set killed";
  }
  ASSERT_EQ(4, makeindex(set, 4, LONG_FLD, DREF_FLD, -1, 0, 0, 0));
  EXPECT_GT(readsFor(3), steady);  // searched again
}

TEST_F(HitSetPlacesTest, ANewSetIsOpenedFromItsInsertAndItsHeaderGoesBackIntoItsOwnItem) {
  // makeindex remembers where its insert put the new set's item and what it holds, so the set
  // opens without reading a page. Then sets made after it move that item (made before it on its
  // page, or splitting the page): the first set's header, written after each, must land in its
  // own item and every set must answer what a fresh search of the super index finds.
  struct Case {
    const char* name;
    std::vector<int> order;  // offsets from the first id, in the order the sets are made
    bool splits;             // the super index splits: a split insert's set is searched for
  };
  std::vector<Case> cases = {
      {"into an empty super index", {0}, false},
      {"after the last item", {0, 1, 2}, false},
      {"before an item", {5, 4, 3, 0}, false},
      {"between items", {0, 9, 4, 6, 2}, false},
  };
  Case split{"through splits", {}, true};
  for (int i = 0; i < 120; ++i) split.order.push_back((i * 37) % 120);
  cases.push_back(split);
  int th = initindexfile(P("n.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  ASSERT_GE(th, 0);
  TH_FILE_ID = th;
  const int first = SPECNDX_ID + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> made;
    uint8_t d[8] = {1, 0, 0, 48, 1, 0};
    for (int off : c.order) {
      int id = first + off;
      ASSERT_EQ(id, makeindex(th, id, DREF_FLD, DREF_FLD, -1, 0, uint8_t(NDX_egyedi | NDX_life), 1))
          << MI_VAN;
      unsigned long before = NdxReadpageCalls;
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
      if (!c.splits) {
        EXPECT_EQ(0ul, NdxReadpageCalls - before) << "set " << id << " opened from its insert";
      }
      EXPECT_EQ(0u, uint32_t(idx.ch.noofrefs));
      made.push_back(id);
      // The first set grows by one reference after each set made, its header written back.
      INDEXFILE f;
      ASSERT_EQ(0, prepare_ndx_ptr(made[0], &f));
      d[0] = uint8_t(made.size());
      ASSERT_EQ(0, addkey(&f, d, reinterpret_cast<const char*>(d)));
      for (int m : made) {
        NDX_FHD want{};
        ASSERT_TRUE(SearchedHeader(m, &want)) << "set " << m;
        EXPECT_EQ(uint32_t(m == made[0] ? made.size() : 0), uint32_t(want.noofrefs)) << "set " << m;
        INDEXFILE got;
        ASSERT_EQ(0, prepare_ndx_ptr(m, &got)) << "set " << m;
        EXPECT_EQ(uint32_t(want.noofrefs), uint32_t(got.ch.noofrefs)) << "set " << m;
        EXPECT_EQ(rpt_get(want.root), rpt_get(got.ch.root)) << "set " << m;
      }
    }
    for (int m : made) ASSERT_EQ(0, it_deleteindex(m, 0)) << m;
  }
  std::vector<std::string> problems;
  ASSERT_EQ(0, flushindexsets(-1));
  EXPECT_EQ(0, ndx_check_set(th, NDX_KIND_QTH, &problems)) << (problems.empty() ? "" : problems[0]);
}

}  // namespace

TEST_F(PageSearchTest, ByteOrderTextPagesAnswerAsStrcmpOfTheTexts) {
  // A text index without a table compares the search key with its terminator against each item
  // eight bytes at a time. Every page, searched for texts of every length around the eight-byte
  // steps (0 to 20 bytes, prefixes of stored texts, stored texts with a byte changed, bytes at
  // 0x01, 0x7F, 0x80 and 0xFF), answers as strcmp of the texts: the count of texts below the key as
  // its place, and found when one is equal.
  int set = initindexfile(P("b.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  const int id = 60;
  ASSERT_EQ(id, makeindex(set, id, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0)) << MI_VAN;
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
  std::mt19937 rng(1979);
  const char alphabet[] = {'a', 'b', '\x01', '\x7f', '\x80', '\xff'};
  auto text = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % (rng() % 3 ? 2 : sizeof alphabet)];
    return s;
  };
  auto part = [](const std::string& s) {
    std::string k = s;
    k.resize(k.size() + 9, '\0');
    return k;
  };
  std::vector<std::string> stored;
  for (unsigned j = 0; j < 2500; ++j) {
    std::string s = text(1 + rng() % 20);
    uint8_t dr[8] = {uint8_t(j + 1), uint8_t((j + 1) >> 8), 0, 48, 1, 0, 0, 0};
    int e = addkey(&idx, dr, part(s).data());
    ASSERT_TRUE(e == 0 || e == KEY_EXIST_ERR) << e;
    if (e == 0) stored.push_back(s);
  }
  auto less = [](const std::string& a, const std::string& b) {
    return strcmp(a.c_str(), b.c_str()) < 0;  // the model: C's byte order, unsigned
  };
  std::vector<uint32_t> pages;
  ASSERT_TRUE(TreePages(&idx, &pages));
  ASSERT_GT(pages.size(), 3u);
  long searches = 0;
  for (uint32_t p : pages) {
    ACT_PAGE ap;
    ASSERT_EQ(0, readpage(&idx, &p, &ap, nullptr, nullptr, 0));
    std::vector<std::string> items;
    for (int i = 0; i < ap.page->items; ++i) {
      const char* k;
      const uint8_t* d;
      ASSERT_TRUE(prepare_key_dref_ptr(&idx, ap.page, i, &k, &d));
      items.push_back(k);
    }
    ASSERT_TRUE(std::is_sorted(items.begin(), items.end(), less));
    for (int q = 0; q < 120; ++q) {
      std::string s = items.empty() ? text(3) : items[rng() % items.size()];
      switch (q % 4) {
        case 0: s = s.substr(0, rng() % (s.size() + 1)); break;
        case 1:
          if (!s.empty()) s[rng() % s.size()] = alphabet[rng() % sizeof alphabet];
          break;
        case 2: s = text(rng() % 21); break;
        default: break;
      }
      const std::string k = part(s);
      const size_t below =
          size_t(std::lower_bound(items.begin(), items.end(), s, less) - items.begin());
      const bool equal = below < items.size() && items[below] == s;
      for (int mode : {int(PONTOS), 0}) {
        int pos = -9;
        bool found = false;
        uint8_t dr[8] = {uint8_t(rng()), 0, 0, 48, 1, 0, 0, 0};
        ASSERT_EQ(0, ndx_page_search(&idx, ap.page, k.data(), dr, mode, &pos, &found));
        EXPECT_EQ(equal, found) << "mode " << mode << " key of " << s.size() << " bytes";
        EXPECT_EQ(int(below), pos) << "mode " << mode << " key of " << s.size() << " bytes";
        ++searches;
      }
    }
  }
  EXPECT_GT(searches, 1000);
}
