// Key search over index sets made in a scratch directory, against a model of the records' keys
// (exact, prefix, pattern, interval, AND, OR, counts, data-file filters, reference keys), the
// limit rule, the operand rule and malformed requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "browse_own.h"
#include "dbdesc.h"
#include "findkeyrec.h"
#include "keysearch.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "page_damage.h"
#include "qvdefs.h"
#include "sample_desc.h"
#include "scratch.h"
#include "srchpck.h"

using browseown::Own;
using find_key_rec::find_key_rec_builder;
using find_key_rec::key_entry;
namespace fk = find_key_rec;

namespace {

enum { NAMES = 38, WORDS = 50, YEARS = 52, REFS = 37 };

TDref Ref(unsigned df, unsigned rec) {
  TDref d;
  d.RecId.Dfile = df & 0xFF;
  d.RecId.RecNo = rec;
  d.UniqNum = 1;
  return d;
}
std::string K(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

std::string Ascii(const std::string& s) {
  std::wstring w(s.begin(), s.end());
  return Own(w.c_str());
}

// The records of the model: words, a name and a year per record.
struct Rec {
  TDref ref;
  std::vector<std::string> words;  // ASCII
  std::string name;
  int32_t year;
};

class KeySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    fk::UseDescription(desc_.get());
    ndx_reset_for_tests();
    KERES_TBL = DbaseInfo->SortTbl;
    PRECKERES_TBL = DbaseInfo->FindTbl;
    RENDEZ_TBL = DbaseInfo->SortTbl;
    IdxBrowseReset();
    dir_ = std::make_unique<TScratchDir>("keysrch", VK_BINARY_DIR);
    snprintf(path_, sizeof path_, "%s", dir_->path().c_str());
    NdxDbDir = path_;
    ASSERT_EQ(0, IdxSetCreate(1));
  }
  void TearDown() override {
    IdxSetClose();
    ndx_reset_for_tests();
    NdxDbDir = nullptr;
    IdxBrowseReset();
    fk::UseDescription(nullptr);
    dir_.reset();
    DbaseInfo = saved_;
  }
  void Add(int id, const char* key, const TDref& d) {
    uint8_t data[NDX_MAX_DATA] = {};
    std::memcpy(data, &d, sizeof d);
    ASSERT_EQ(0, add_or_del(id, data, key, 1)) << id;
  }
  void AddRec(const Rec& r) {
    recs_.push_back(r);
    for (const std::string& w : r.words) Add(WORDS, Ascii(w).c_str(), r.ref);
    Add(NAMES, Ascii(r.name).c_str(), r.ref);
    char y[8] = {};
    std::memcpy(y, &r.year, 4);
    Add(YEARS, y, r.ref);
  }
  // Generated records: words from a small vocabulary, names "n<i>", years 1900-1999.
  void Generate(int n, unsigned seed) {
    static const char* vocab[] = {"alma", "alom", "bor", "borsos", "cica", "dal", "dalol",
                                  "eper", "fa", "fal", "gomba", "hal", "ir", "jeg", "kert"};
    std::mt19937 rng(seed);
    for (int i = 0; i < n; i++) {
      Rec r;
      r.ref = Ref(i % 3 ? 48 : 63, unsigned(i + 1));
      int nw = 1 + int(rng() % 3);
      std::set<std::string> ws;
      for (int j = 0; j < nw; j++) ws.insert(vocab[rng() % 15]);
      r.words.assign(ws.begin(), ws.end());
      r.name = "n" + std::to_string(1000 + i);
      r.year = 1900 + int32_t(rng() % 100);
      AddRec(r);
    }
  }
  int Search(const find_key_rec_builder& b, TFindResult* res, unsigned node = 1) {
    std::vector<uint8_t> v = b.bytes();
    std::unique_ptr<uint8_t[]> body(new uint8_t[v.size()]);
    std::memcpy(body.get(), v.data(), v.size());
    if (!yield_every_) return FindKeySearch(body.get(), v.size(), node, res);
    // In slices of one index entry each.
    TFindRunPtr run;
    if (int e = FindKeyStart(body.get(), v.size(), node, &run, res)) return e;
    if (!run) return 0;
    int err = 0;
    slices_ = 0;
    while (FindKeyStep(run.get(), [] { return 1; }, res, &err) == FIND_YIELD) slices_++;
    return err;
  }
  // FindKeyHits on the same request: its answer, and its hits into *res.
  int SearchHits(const find_key_rec_builder& b, bool checked, TFindResult* res, unsigned node = 1) {
    std::vector<uint8_t> v = b.bytes();
    std::unique_ptr<uint8_t[]> body(new uint8_t[v.size()]);
    std::memcpy(body.get(), v.data(), v.size());
    return FindKeyHits(body.get(), v.size(), node, checked, res);
  }
  std::set<std::string> Hits(const TFindResult& r) {
    std::set<std::string> s;
    for (const TDref& d : r.hits) s.insert(K(d));
    return s;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::unique_ptr<TScratchDir> dir_;
  char path_[1024];
  std::vector<Rec> recs_;
  bool yield_every_ = false;  // searches yield after every index entry
  long slices_ = 0;
};

// A condition of the model on one record.
struct Cond {
  int index;
  std::string text;  // ASCII search text as the user types it ('(' truncation, ";;" interval)
};

bool Glob(const std::string& t, const std::string& p) {  // '*' any run
  size_t ti = 0, pi = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      pi++;
      ti++;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

bool TextMatches(const std::string& key, std::string q) {
  size_t iv = q.find(";;");
  if (iv != std::string::npos) {
    std::string lo = q.substr(0, iv), hi = q.substr(iv + 2);
    return key >= lo && (hi.empty() || key <= hi);
  }
  size_t par = q.find('(');
  if (par == std::string::npos) return key == q;
  if (par + 1 == q.size()) return key.compare(0, par, q, 0, par) == 0;
  std::replace(q.begin(), q.end(), '(', '*');
  return Glob(key, q);
}

bool Matches(const Rec& r, const Cond& c) {
  if (c.index == WORDS) {
    for (const std::string& w : r.words)
      if (TextMatches(w, c.text)) return true;
    return false;
  }
  if (c.index == NAMES) return TextMatches(r.name, c.text);
  // Years: numbers, intervals by value; a number the key cannot hold names no key.
  size_t iv = c.text.find(";;");
  auto num = [](const std::string& t) { return std::stoll(t); };
  auto fits = [](long long v) { return v >= -0x80000000LL && v <= 0xFFFFFFFFLL; };
  if (iv == std::string::npos) return fits(num(c.text)) && r.year == num(c.text);
  long long lo = num(c.text.substr(0, iv));
  std::string hi = c.text.substr(iv + 2);
  if (!fits(lo) || (!hi.empty() && !fits(num(hi)))) return false;
  return r.year >= lo && (hi.empty() || r.year <= num(hi));
}

// A search of the model tables: its kind, its conditions and its data-file filter (none: every
// file).
struct Query {
  fk::flags::SearchType type;
  std::vector<Cond> conds;
  std::vector<unsigned> dfs;
};

}  // namespace

TEST_F(KeySearch, AgainstTheModel) {
  Generate(400, 7);
  const Query queries[] = {
      {fk::flags::And, {{WORDS, "alma"}}, {}},
      {fk::flags::And, {{WORDS, "al("}}, {}},         // prefix
      {fk::flags::And, {{WORDS, "b(s(s"}}, {}},       // pattern
      {fk::flags::And, {{WORDS, "d(l"}}, {}},         // pattern: dal, dalol
      {fk::flags::And, {{WORDS, "dal;;fal"}}, {}},    // interval of texts
      {fk::flags::And, {{WORDS, "h;;"}}, {}},         // open upper bound
      {fk::flags::And, {{YEARS, "1950;;1960"}}, {}},  // interval of numbers
      {fk::flags::And, {{YEARS, "1990;;"}}, {}},
      {fk::flags::And, {{YEARS, "1977"}}, {63}},      // data-file filter
      {fk::flags::And, {{YEARS, "4294969273"}}, {}},  // 1977 + 2^32: no key, no wrap
      {fk::flags::And, {{YEARS, "1950;;4294969273"}}, {}},
      {fk::flags::Or, {{YEARS, "4294969273"}, {YEARS, "1977"}}, {}},
      {fk::flags::And, {{WORDS, "alma"}, {WORDS, "bor"}}, {}},
      {fk::flags::And, {{WORDS, "alma"}, {YEARS, "1900;;1950"}, {NAMES, "n1("}}, {48}},
      {fk::flags::Or, {{WORDS, "cica"}, {WORDS, "eper"}}, {}},
      {fk::flags::Or, {{WORDS, "cica"}, {YEARS, "1999"}, {NAMES, "n1010"}}, {63}},
      {fk::flags::Or, {{WORDS, "nincs"}, {NAMES, "n1011"}}, {}},
      {fk::flags::And, {{NAMES, "n1003;;n1007"}}, {}},
  };
  // Without yields and with a yield after every index entry: the same results.
  for (bool yields : {false, true})
  for (auto& q : queries) {
    yield_every_ = yields;
    SCOPED_TRACE(yields ? "yield after every entry" : "no yields");
    find_key_rec_builder b(0, q.type);
    std::string what;
    for (const Cond& c : q.conds) {
      b.push_back(key_entry(c.index, Ascii(c.text)));
      what += std::to_string(c.index) + ":" + c.text + " ";
    }
    for (unsigned df : q.dfs) b.filter(df);
    std::set<std::string> want;
    for (const Rec& r : recs_) {
      if (!q.dfs.empty() &&
          std::find(q.dfs.begin(), q.dfs.end(), r.ref.RecId.Dfile) == q.dfs.end())
        continue;
      bool m = q.type == fk::flags::And;
      for (const Cond& c : q.conds) {
        if (q.type == fk::flags::And)
          m = m && Matches(r, c);
        else
          m = m || Matches(r, c);
      }
      if (m) want.insert(K(r.ref));
    }
    TFindResult res;
    int e = Search(b, &res);
    // The hits alone (no estimates where they order nothing; operands checked or not): the same.
    for (bool checked : {false, true}) {
      TFindResult h;
      int he = SearchHits(b, checked, &h);
      EXPECT_EQ(want.empty() ? KEY_NOT_FOUND : 0, he) << what << (checked ? " checked" : "");
      if (!he) {
        EXPECT_EQ(want, Hits(h)) << what << (checked ? " checked" : "");
      }
    }
    if (want.empty()) {
      EXPECT_EQ(KEY_NOT_FOUND, e) << what;
      continue;
    }
    ASSERT_EQ(0, e) << what;
    if (yields) {
      EXPECT_GT(slices_, 0) << what;
    }
    ASSERT_EQ(TFindResult::Hits, res.kind) << what;
    EXPECT_EQ(want, Hits(res)) << what;

    // The counts (matching postings per key): AND the smallest per-key count, OR the largest.
    b.set_type(q.type == fk::flags::And ? fk::flags::CountAnd : fk::flags::CountOr);
    ASSERT_EQ(0, Search(b, &res)) << what;
    ASSERT_EQ(TFindResult::Count, res.kind);
    uint32_t expect = q.type == fk::flags::And ? 0xFFFF : 0;
    for (const Cond& c : q.conds) {
      uint32_t n = 0;
      for (const Rec& r : recs_) {
        bool df_ok = q.dfs.empty() || std::find(q.dfs.begin(), q.dfs.end(),
                                                r.ref.RecId.Dfile) != q.dfs.end();
        if (!df_ok) continue;
        if (c.index == WORDS) {
          for (const std::string& w : r.words) n += TextMatches(w, c.text) ? 1 : 0;
        } else if (Matches(r, c)) {
          n++;
        }
      }
      expect = q.type == fk::flags::And ? std::min(expect, n) : std::max(expect, n);
    }
    EXPECT_EQ(expect, res.count) << what;
  }
}

// A finished search's run is kept for the next one: runs started, stepped in turns and ended in
// every order (two or three alive at once, hits and counts, with and without a data-file filter,
// AND and OR), each answer as the model's. A run that kept anything of an earlier search (its
// references, its filter, its keys, its walk) answers differently.
TEST_F(KeySearch, RunsInTurnsAndAfterOneAnotherAgainstTheModel) {
  Generate(300, 11);
  const Query queries[] = {
      {fk::flags::And, {{WORDS, "alma"}, {WORDS, "bor"}}, {63}},
      {fk::flags::Or, {{WORDS, "cica"}, {YEARS, "1950;;1955"}}, {}},
      {fk::flags::CountAnd, {{WORDS, "al("}, {WORDS, "fa"}}, {48}},
      {fk::flags::And, {{NAMES, "n1003;;n1040"}}, {}},
      {fk::flags::CountOr, {{WORDS, "hal"}, {WORDS, "eper"}}, {}},
      {fk::flags::And, {{WORDS, "kert"}}, {}},
      {fk::flags::Or, {{WORDS, "nincs"}, {NAMES, "n1011"}}, {48}},
  };
  const int nq = int(sizeof queries / sizeof queries[0]);
  auto body = [&](const Query& q) {
    find_key_rec_builder b(0, q.type);
    for (const Cond& c : q.conds) b.push_back(key_entry(c.index, Ascii(c.text)));
    for (unsigned df : q.dfs) b.filter(df);
    return b.bytes();
  };
  // The model's answer: the hits, or for a count the smallest (AND) or largest (OR) per-key count.
  auto want = [&](const Query& q, TFindResult* out) {
    bool count = q.type == fk::flags::CountAnd || q.type == fk::flags::CountOr;
    bool all = q.type == fk::flags::And || q.type == fk::flags::CountAnd;
    *out = TFindResult();
    out->kind = count ? TFindResult::Count : TFindResult::Hits;
    out->count = all ? 0xFFFF : 0;
    std::set<std::string> hits;
    for (const Cond& c : q.conds) {
      uint32_t n = 0;
      for (const Rec& r : recs_) {
        if (!q.dfs.empty() &&
            std::find(q.dfs.begin(), q.dfs.end(), r.ref.RecId.Dfile) == q.dfs.end())
          continue;
        if (c.index == WORDS) {
          for (const std::string& w : r.words) n += TextMatches(w, c.text) ? 1 : 0;
        } else if (Matches(r, c)) {
          n++;
        }
      }
      out->count = all ? std::min(out->count, n) : std::max(out->count, n);
    }
    for (const Rec& r : recs_) {
      if (!q.dfs.empty() && std::find(q.dfs.begin(), q.dfs.end(), r.ref.RecId.Dfile) == q.dfs.end())
        continue;
      bool m = all;
      for (const Cond& c : q.conds) m = all ? m && Matches(r, c) : m || Matches(r, c);
      if (m) hits.insert(K(r.ref));
    }
    for (const std::string& h : hits) {
      TDref d;
      std::memcpy(&d, h.data(), sizeof d);
      out->hits.push_back(d);
    }
    return count || !hits.empty() ? 0 : KEY_NOT_FOUND;
  };
  struct Live {
    int q;
    std::vector<uint8_t> body;
    TFindRunPtr run;
    TFindResult res;
  };
  auto check = [&](Live& l, int err, const char* when) {
    TFindResult w;
    int we = want(queries[l.q], &w);
    SCOPED_TRACE(std::string(when) + ", query " + std::to_string(l.q));
    ASSERT_EQ(we, err);
    if (we) return;
    ASSERT_EQ(w.kind, l.res.kind);
    if (w.kind == TFindResult::Count) {
      EXPECT_EQ(w.count, l.res.count);
    } else {
      EXPECT_EQ(Hits(w), Hits(l.res));
    }
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 60; round++) {
    // Two or three searches started together, stepped one entry at a time in random turns, each
    // ended (its run given back) as soon as it is done, then one more search run whole.
    std::vector<Live> live(size_t(2 + rng() % 2));
    for (Live& l : live) {
      l.q = int(rng() % unsigned(nq));
      l.body = body(queries[l.q]);
      int e = FindKeyStart(l.body.data(), l.body.size(), 1, &l.run, &l.res);
      ASSERT_EQ(0, e);
      ASSERT_TRUE(l.run);
    }
    while (!live.empty()) {
      size_t i = rng() % live.size();
      int err = 0;
      if (FindKeyStep(
              live[i].run.get(), [] { return 1; }, &live[i].res, &err) == FIND_YIELD)
        continue;
      live[i].run.reset();
      check(live[i], err, "in turns");
      live.erase(live.begin() + std::ptrdiff_t(i));
    }
    Live last;
    last.q = int(rng() % unsigned(nq));
    last.body = body(queries[last.q]);
    check(last, FindKeySearch(last.body.data(), last.body.size(), 1, &last.res), "after");
  }
}

// A count without a data-file filter adds up each key's list count instead of visiting the
// postings; with a filter it visits them. Lists of one (inline), two, three and hundreds of
// postings (across pages of the posting index), keys of one item and of several (prefix,
// interval), AND and OR, the limit below, at and above the counts, whole and in slices of one
// entry: every count as the model's, and the same whichever way it was counted.
TEST_F(KeySearch, CountsOfWholeListsAgainstTheModel) {
  const std::pair<const char*, unsigned> words[] = {{"egy", 1},   {"ketto", 2}, {"harom", 3},
                                                    {"sok", 700}, {"sokan", 5}, {"zold", 40}};
  unsigned next = 1;
  for (auto& w : words)
    for (unsigned i = 0; i < w.second; i++, next++) {
      Rec r;
      r.ref = Ref(next % 3 ? 48 : 63, next);
      r.words = {w.first};
      r.name = "n" + std::to_string(next);
      r.year = 1900;
      AddRec(r);
    }
  const std::vector<Cond> keysets[] = {
      {{WORDS, "egy"}},
      {{WORDS, "ketto"}},
      {{WORDS, "harom"}},
      {{WORDS, "sok"}},
      {{WORDS, "so("}},
      {{WORDS, "k;;t"}},
      {{WORDS, "sok"}, {WORDS, "harom"}},
      {{WORDS, "zold"}, {WORDS, "so("}},
      {{WORDS, "nincs"}, {WORDS, "sok"}},
  };
  // The postings of a key in data files dfs (all when empty).
  auto count = [&](const Cond& c, const std::vector<unsigned>& dfs) {
    uint32_t n = 0;
    for (const Rec& r : recs_)
      if ((dfs.empty() || std::count(dfs.begin(), dfs.end(), r.ref.RecId.Dfile)) && Matches(r, c))
        n++;
    return n;
  };
  const std::vector<unsigned> filters[] = {{}, {48, 63}, {48}};
  const uint16_t limits[] = {0, 1, 2, 3, 4, 5, 39, 40, 41, 699, 700, 701, 705, 0xFFFF};
  for (bool yields : {false, true})
    for (auto& keys : keysets)
      for (auto type : {fk::flags::CountAnd, fk::flags::CountOr})
        for (auto& dfs : filters)
          for (uint16_t limit : limits) {
            yield_every_ = yields;
            find_key_rec_builder b(0, type);
            b.set_maxnum(limit);
            std::string what = std::string(type == fk::flags::CountAnd ? "AND" : "OR") + " limit " +
                               std::to_string(limit) + " files " + std::to_string(dfs.size()) +
                               (yields ? " in slices:" : ":");
            for (const Cond& c : keys) {
              b.push_back(key_entry(c.index, Ascii(c.text)));
              what += " " + c.text;
            }
            for (unsigned df : dfs) b.filter(df);
            // AND: the smallest per-key count, at most the limit; OR: the largest, or all ones
            // above the limit.
            uint32_t want = type == fk::flags::CountAnd ? limit : 0;
            for (const Cond& c : keys)
              want = type == fk::flags::CountAnd ? std::min(want, count(c, dfs))
                                                 : std::max(want, count(c, dfs));
            if (type == fk::flags::CountOr && want > limit) want = 0xFFFFFFFFu;
            TFindResult res;
            ASSERT_EQ(0, Search(b, &res)) << what;
            ASSERT_EQ(TFindResult::Count, res.kind) << what;
            EXPECT_EQ(want, res.count) << what;
          }
}

TEST_F(KeySearch, EdgeCases) {
  // alma: records 1-3; bor: 2-3, 5; cica: 1, 3, 4.
  struct {
    unsigned rec;
    std::vector<std::string> words;
  } rows[] = {{1, {"alma", "cica"}}, {2, {"alma", "bor"}}, {3, {"alma", "bor", "cica"}},
              {4, {"cica"}}, {5, {"bor"}}};
  for (auto& r : rows) {
    Rec rec;
    rec.ref = Ref(48, r.rec);
    rec.words = r.words;
    rec.name = "n" + std::to_string(r.rec);
    rec.year = 2000 + int32_t(r.rec);
    AddRec(rec);
  }
  TFindResult res;
  // A key beyond the index's last key: the AND is empty.
  find_key_rec_builder past(0, fk::flags::And);
  past.push_back(key_entry(WORDS, Ascii("alma"))).push_back(key_entry(WORDS, Ascii("zzz")));
  EXPECT_EQ(KEY_NOT_FOUND, Search(past, &res));
  // Three keys: record 1 has keys 1 and 3 but not 2.
  find_key_rec_builder three(0, fk::flags::And);
  three.push_back(key_entry(WORDS, Ascii("alma")))
      .push_back(key_entry(WORDS, Ascii("bor")))
      .push_back(key_entry(WORDS, Ascii("cica")));
  ASSERT_EQ(0, Search(three, &res));
  EXPECT_EQ(std::set<std::string>{K(Ref(48, 3))}, Hits(res));
  // The limit: one key whose estimate (3) equals MaxNum is too many; with two keys it runs.
  find_key_rec_builder one(0, fk::flags::And);
  one.set_maxnum(3).push_back(key_entry(WORDS, Ascii("alma")));
  ASSERT_EQ(0, Search(one, &res));
  EXPECT_EQ(TFindResult::Many, res.kind);
  EXPECT_EQ(3u, res.estimate);
  find_key_rec_builder two(0, fk::flags::And);
  two.set_maxnum(3).push_back(key_entry(WORDS, Ascii("alma"))).push_back(key_entry(WORDS, Ascii("bor")));
  ASSERT_EQ(0, Search(two, &res));
  EXPECT_EQ(TFindResult::Hits, res.kind);
  EXPECT_EQ(2u, res.hits.size());
  // The AND runs its keys by ascending estimate (alma 3, the year 2001 one), in either request
  // order.
  for (bool word_first : {true, false}) {
    find_key_rec_builder b(0, fk::flags::And);
    key_entry word(WORDS, Ascii("alma")), year(YEARS, Ascii("2001"));
    b.push_back(word_first ? word : year).push_back(word_first ? year : word);
    std::vector<uint8_t> v = b.bytes();
    TFindRunPtr run;
    ASSERT_EQ(0, FindKeyStart(v.data(), v.size(), 1, &run, &res));
    ASSERT_TRUE(run);
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), FindKeyEstimates(run.get())) << word_first;
  }
  // OR: refused when its largest estimate reaches MaxNum.
  find_key_rec_builder orb(0, fk::flags::Or);
  orb.set_maxnum(3).push_back(key_entry(YEARS, Ascii("2001"))).push_back(key_entry(WORDS, Ascii("cica")));
  ASSERT_EQ(0, Search(orb, &res));
  EXPECT_EQ(TFindResult::Many, res.kind);
  orb.set_maxnum(4);
  ASSERT_EQ(0, Search(orb, &res));
  EXPECT_EQ(3u, res.hits.size());
  // A pattern opening with the truncation mark estimates the whole index.
  TFindKey all;
  all.index = WORDS;
  all.mode = 2;
  all.lo = std::string(1, char(CSONK_CH)) + Ascii("a");
  EXPECT_EQ(9u, SimilarTo(all));  // nine postings in all
  TFindKey exact;
  exact.index = WORDS;
  exact.lo = Ascii("bor");
  EXPECT_EQ(3u, SimilarTo(exact));
  // An OR count above MaxNum answers 0xFFFFFFFF; a client's Ptr2 is never looked at.
  find_key_rec_builder oc(0, fk::flags::CountOr);
  oc.set_maxnum(2).push_back(key_entry(WORDS, Ascii("cica")));
  std::vector<uint8_t> v = oc.bytes();
  std::memset(v.data() + 18, 0xAB, 4);  // Ptr2
  ASSERT_EQ(0, FindKeySearch(v.data(), v.size(), 1, &res));
  EXPECT_EQ(0xFFFFFFFFu, res.count);
  // An AND count with a key without matches is 0.
  find_key_rec_builder ac(0, fk::flags::CountAnd);
  ac.push_back(key_entry(WORDS, Ascii("alma"))).push_back(key_entry(WORDS, Ascii("nincs")));
  ASSERT_EQ(0, Search(ac, &res));
  EXPECT_EQ(0u, res.count);
}

// A text index without postings keeps each entry of a key as an item of its own: keys with one
// entry, with a few side by side on a leaf, and with one key's entries across several leaves,
// each asked for exactly (found, then counted) against the model; and keys between them, before
// the first and after the last.
TEST_F(KeySearch, KeysOfAnIndexWithoutPostings) {
  const int ISBNS = 62;
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(ISBNS, &idx));
  ASSERT_FALSE(ndx_has_posting(idx.ch));
  const uint16_t ktype = idx.ch.ktype;
  ASSERT_EQ(CSTR_FLD, ktype);
  std::map<std::string, std::set<std::string>> model;  // key (ASCII) -> references
  unsigned rec = 1;
  for (int i = 0; i < 400; i++) {
    char k[16];
    std::snprintf(k, sizeof k, "k%04d", i * 2);  // odd numbers stay free
    int entries = i == 200 ? 300 : i % 4 == 0 ? 1 + i % 7 : 1;
    for (int j = 0; j < entries; j++) {
      TDref d = Ref(48 + unsigned(j % 2) * 15, rec++);
      Add(ISBNS, Ascii(k).c_str(), d);
      model[k].insert(K(d));
    }
  }
  TFindResult res;
  for (int i = -1; i <= 800; i++) {
    char k[16];
    std::snprintf(k, sizeof k, "k%04d", i < 0 ? 0 : i);
    std::string key = i < 0 ? "a" : i == 800 ? "z" : k;
    auto it = model.find(key);
    for (bool slices : {false, true}) {
      yield_every_ = slices;
      find_key_rec_builder find(0, fk::flags::And);
      find.push_back(key_entry(ISBNS, Ascii(key)));
      if (it == model.end()) {
        EXPECT_EQ(KEY_NOT_FOUND, Search(find, &res)) << key;
        continue;
      }
      ASSERT_EQ(0, Search(find, &res)) << key;
      EXPECT_EQ(it->second, Hits(res)) << key << (slices ? " in slices" : "");
      find_key_rec_builder count(0, fk::flags::CountAnd);
      count.set_maxnum(1000).push_back(key_entry(ISBNS, Ascii(key)));
      ASSERT_EQ(0, Search(count, &res)) << key;
      EXPECT_EQ(it->second.size(), res.count) << key << (slices ? " in slices" : "");
    }
  }
  yield_every_ = false;
}

TEST_F(KeySearch, ReferenceKeys) {
  TDref doc1 = Ref(48, 10), doc2 = Ref(48, 11);
  char k1[8] = {}, k2[8] = {};
  std::memcpy(k1, &doc1, 6);
  std::memcpy(k2, &doc2, 6);
  Add(REFS, k1, Ref(63, 1));
  Add(REFS, k1, Ref(63, 2));
  Add(REFS, k2, Ref(63, 3));
  TFindResult res;
  find_key_rec_builder b(0, fk::flags::And);
  key_entry e;
  e.set_index(REFS);
  e.set_dref(CDref(doc1));
  b.push_back(e);
  ASSERT_EQ(0, Search(b, &res));
  EXPECT_EQ((std::set<std::string>{K(Ref(63, 1)), K(Ref(63, 2))}), Hits(res));
  // The null reference: every entry.
  find_key_rec_builder all(0, fk::flags::And);
  all.push_back(key_entry(REFS, ""));
  ASSERT_EQ(0, Search(all, &res));
  EXPECT_EQ(3u, res.hits.size());
}

TEST_F(KeySearch, OperandRule) {
  Rec r;
  r.ref = Ref(48, 1);
  r.words = {"alma"};
  r.name = "n1";
  r.year = 2000;
  AddRec(r);
  IdxThOwnerHook = [](int, unsigned node) { return node == 7 ? 1 : 0; };
  struct {
    int index;
    unsigned node;
    int err;
  } cases[] = {{600, 1, KEY_NOT_FOUND}, {1100, 1, KEY_NOT_FOUND}, {2000, 1, errThCheck},
               {1, 1, KEY_NOT_FOUND},  // no index of the description: the AND is empty
               {2000, 7, KEY_NOT_FOUND}};
  for (auto& c : cases) {
    find_key_rec_builder b(0, fk::flags::And);
    b.push_back(key_entry(WORDS, Ascii("alma")));
    key_entry e;
    e.set_index(c.index);
    e.set_string_raw(Ascii("x"));
    b.push_back(e);
    TFindResult res;
    EXPECT_EQ(c.err, Search(b, &res, c.node)) << c.index;
    EXPECT_EQ(c.err, SearchHits(b, false, &res, c.node)) << c.index;
  }
  // An index fed by the password field: refused to both (unless the caller has checked).
  const size_t rt = size_t(minta::RT_DOLGOZO - desc_->RtOff);
  TRecIdxDesc d = *desc_->RecIdxDescs[rt];
  d.Desc.push_back(
      TFieldIdxDesc{255, int16_t(minta::IF_MEGJEGYZES), 27, int16_t(minta::IND_TELJES)});
  d.DescNum = uint16_t(d.Desc.size());
  desc_->RecIdxDescs[rt] = desc_->Own(std::move(d));
  find_key_rec_builder secret(0, fk::flags::And);
  secret.push_back(key_entry(WORDS, Ascii("alma")));
  key_entry se;
  se.set_index(minta::IF_MEGJEGYZES);
  se.set_string_raw(Ascii("x"));
  secret.push_back(se);
  TFindResult sres;
  EXPECT_EQ(SECRET_ACCESS_ERR, Search(secret, &sres));
  EXPECT_EQ(SECRET_ACCESS_ERR, SearchHits(secret, false, &sres));
  // In an OR a key whose index does not open contributes nothing.
  find_key_rec_builder o(0, fk::flags::Or);
  o.push_back(key_entry(WORDS, Ascii("alma")));
  key_entry e;
  e.set_index(1);
  e.set_string_raw(Ascii("x"));
  o.push_back(e);
  TFindResult res;
  ASSERT_EQ(0, Search(o, &res));
  EXPECT_EQ(1u, res.hits.size());
}

TEST_F(KeySearch, MalformedRequestsAnswer133) {
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(WORDS, Ascii("alma"))).push_back(key_entry(REFS, ""));
  std::vector<uint8_t> good = b.bytes();  // 62 + 4 + 5 + 6
  auto with = [&](size_t off, uint8_t v) {
    std::vector<uint8_t> x = good;
    x[off] = v;
    return x;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + long(n)); };
  std::vector<uint8_t> nozero = good;
  nozero[70] = 'x';  // the text key's zero overwritten: it runs into the reference key
  nozero.resize(71);
  struct {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"shorter than the head", cut(61)},
      {"no keys", with(10, 0)},
      {"index list past the body", with(10, 200)},
      {"reference key cut", cut(good.size() - 1)},
      {"text key without its zero", nozero},
      {"only the index list", cut(66)},
      {"a server-only code", with(0, 772 & 0xFF)},
      {"a browse code", with(0, 782 & 0xFF)},
  };
  for (auto& c : cases) {
    std::unique_ptr<uint8_t[]> body(new uint8_t[c.body.size() + 1]);
    std::memcpy(body.get(), c.body.data(), c.body.size());
    TFindResult res;
    EXPECT_EQ(errInvSerReq, FindKeySearch(body.get(), c.body.size(), 1, &res)) << c.what;
  }
  TFindResult res;
  EXPECT_EQ(KEY_NOT_FOUND, FindKeySearch(good.data(), good.size(), 1, &res));  // well formed
}

// Random and mutated find requests: one answer each, never a read past the body.
TEST_F(KeySearch, FuzzBodies) {
  Generate(50, 3);
  long rounds = getenv("VK_LONG_FUZZ") ? 200000 : 3000;
  std::mt19937 rng(11);
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(WORDS, Ascii("al("))).push_back(key_entry(YEARS, Ascii("1950;;")));
  b.push_back(key_entry(REFS, ""));
  std::vector<uint8_t> seed = b.bytes();
  for (long i = 0; i < rounds; i++) {
    std::vector<uint8_t> v = seed;
    if (rng() % 4 == 0) {
      v.resize(rng() % 120);
      for (auto& x : v) x = uint8_t(rng());
      if (v.size() >= 2) {
        static const uint16_t codes[] = {769, 773, 778, 779, 787, 788};
        uint16_t c = codes[rng() % 6];
        std::memcpy(v.data(), &c, 2);
      }
    } else {
      int muts = 1 + int(rng() % 4);
      for (int m = 0; m < muts; m++) v[rng() % v.size()] = uint8_t(rng());
      if (rng() % 3 == 0) v.resize(rng() % (v.size() + 1));
    }
    std::unique_ptr<uint8_t[]> body(new uint8_t[v.size() + 1]);
    if (!v.empty()) std::memcpy(body.get(), v.data(), v.size());
    TFindResult res;
    int e = FindKeySearch(body.get(), v.size(), 1, &res);
    EXPECT_TRUE(e == 0 || e == errInvSerReq || e == KEY_NOT_FOUND || e == errThCheck ||
                e == errNoMem)
        << e;
    // The hits alone: the same answer, the same hits ("many" and counts as well).
    TFindResult h;
    ASSERT_EQ(e, FindKeyHits(body.get(), v.size(), 1, false, &h)) << i;
    EXPECT_EQ(res.kind, h.kind) << i;
    EXPECT_EQ(res.count, h.count) << i;
    EXPECT_EQ(Hits(res), Hits(h)) << i;
  }
}

namespace {

// A find request written out by hand from its layout: the 62-byte head (code, MaxNum at 8, the
// number of keys at 10, the data-file filter at 22), the index numbers, then each key (a
// reference's 6 bytes, or a text and its zero).
std::vector<uint8_t> Wire(const TFindRequest& q) {
  std::vector<uint8_t> v(62, 0);
  std::memcpy(&v[0], &q.code, 2);
  std::memcpy(&v[8], &q.maxnum, 2);
  v[10] = uint8_t(q.keys.size());
  v[11] = 1;  // a hit set asked for: not read by the search
  std::memcpy(&v[22], q.dfile, 38);
  for (const TFindReqKey& k : q.keys) {
    v.push_back(uint8_t(k.index));
    v.push_back(uint8_t(k.index >> 8));
  }
  for (const TFindReqKey& k : q.keys) {
    if (k.is_ref) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&k.ref);
      v.insert(v.end(), b, b + 6);
    } else {
      v.insert(v.end(), k.text.begin(), k.text.end());
      v.push_back(0);
    }
  }
  return v;
}

TFindReqKey TextKey(uint16_t index, const std::string& own) {
  TFindReqKey k;
  k.index = index;
  k.text = own;
  return k;
}

TFindReqKey RefKey(uint16_t index, const TDref& d) {
  TFindReqKey k;
  k.index = index;
  k.is_ref = true;
  k.ref = d;
  return k;
}

TFindRequest Req(uint16_t code, std::vector<TFindReqKey> keys, uint16_t maxnum = 0xFFFF,
                 std::vector<uint8_t> dfiles = {}) {
  TFindRequest q;
  q.code = code;
  q.maxnum = maxnum;
  for (size_t i = 0; i < dfiles.size(); i++) q.dfile[i] = dfiles[i];
  q.keys = std::move(keys);
  return q;
}

}  // namespace

// The typed entry answers every request as its wire form does (error, kind, count, estimate,
// hits), and the wire reader gives back the typed request the bytes were written from.
TEST_F(KeySearch, TypedRequestsAnswerAsTheirWireForm) {
  Generate(120, 5);
  TDref doc1 = Ref(48, 10);
  char k1[8] = {};
  std::memcpy(k1, &doc1, 6);
  Add(REFS, k1, Ref(63, 1));
  Add(REFS, k1, Ref(63, 2));
  const std::string T(1, char(fk::FK_TRUNC_CH)), I(1, char(fk::FK_INTV_CH));
  struct Case {
    const char* what;
    TFindRequest q;
  } cases[] = {
      {"exact", Req(srFindKeyRec, {TextKey(WORDS, Ascii("alma"))})},
      {"absent", Req(srFindKeyRec, {TextKey(WORDS, Ascii("nincs"))})},
      {"prefix by the final mark", Req(srFindKeyRec, {TextKey(WORDS, Ascii("al") + T)})},
      {"prefix by bit 15", Req(srFindKeyRec, {TextKey(WORDS | 0x8000, Ascii("bor"))})},
      {"pattern", Req(srFindKeyRec, {TextKey(WORDS, Ascii("a") + T + Ascii("m"))})},
      {"interval", Req(srFindKeyRec, {TextKey(YEARS, Ascii("1950") + I + Ascii("1960"))})},
      {"open interval", Req(srFindKeyRec, {TextKey(NAMES, Ascii("n1100") + I)})},
      {"and2", Req(srFindKeyRec, {TextKey(WORDS, Ascii("alma")), TextKey(WORDS, Ascii("fa"))})},
      {"or2", Req(srOrFindKeyRec, {TextKey(WORDS, Ascii("alma")), TextKey(WORDS, Ascii("hal"))})},
      {"count and", Req(srCountKeys, {TextKey(WORDS, Ascii("alma")), TextKey(WORDS, Ascii("fa"))})},
      {"count or", Req(srOrCountKeys, {TextKey(WORDS, Ascii("eper")), TextKey(NAMES, Ascii("n1003"))}, 5)},
      {"data-file filter", Req(srFindKeyRec, {TextKey(WORDS, Ascii("kert"))}, 0xFFFF, {63})},
      {"filter of two", Req(srOrFindKeyRec, {TextKey(WORDS, Ascii("dal"))}, 0xFFFF, {63, 48})},
      {"many", Req(srFindKeyRec, {TextKey(WORDS, Ascii("alma"))}, 3)},
      {"many of an or", Req(srOrFindKeyRec, {TextKey(WORDS, Ascii("a") + T)}, 10)},
      {"below the limit", Req(srFindKeyRec, {TextKey(NAMES, Ascii("n1007"))}, 3)},
      {"reference key", Req(srFindKeyRec, {RefKey(REFS, doc1)})},
      {"null reference", Req(srFindKeyRec, {RefKey(REFS, Ref(255, 0))})},
      {"connected by reference", Req(srFindKapcsRec, {RefKey(WORDS, doc1)})},
      {"posting range", Req(srFindKeyRec, {TextKey(600, Ascii("alma"))})},
      {"no such index", Req(srOrFindKeyRec, {TextKey(3, Ascii("x")), TextKey(WORDS, Ascii("fa"))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = Wire(c.q);
    TFindRequest back;
    ASSERT_EQ(0, FindParseRequest(v.data(), v.size(), &back));
    EXPECT_EQ(c.q.code, back.code);
    EXPECT_EQ(c.q.maxnum, back.maxnum);
    EXPECT_EQ(0, std::memcmp(c.q.dfile, back.dfile, sizeof back.dfile));
    ASSERT_EQ(c.q.keys.size(), back.keys.size());
    for (size_t i = 0; i < back.keys.size(); i++) {
      EXPECT_EQ(c.q.keys[i].index, back.keys[i].index) << i;
      EXPECT_EQ(c.q.keys[i].is_ref, back.keys[i].is_ref) << i;
      EXPECT_EQ(c.q.keys[i].is_ref ? std::string() : c.q.keys[i].text, back.keys[i].text) << i;
      if (back.keys[i].is_ref) {
        EXPECT_EQ(K(c.q.keys[i].ref), K(back.keys[i].ref)) << i;
      }
    }
    TFindResult wire, typed, hits;
    int we = FindKeySearch(v.data(), v.size(), 1, &wire);
    ASSERT_EQ(we, FindKeySearch(c.q, 1, &typed));
    ASSERT_EQ(we, FindKeyHits(c.q, 1, false, &hits));
    for (const TFindResult* r : {&typed, &hits}) {
      EXPECT_EQ(wire.kind, r->kind);
      EXPECT_EQ(wire.count, r->count);
      EXPECT_EQ(wire.estimate, r->estimate);
      EXPECT_EQ(Hits(wire), Hits(*r));
    }
  }
  // What the wire form cannot carry is refused as a body it cannot read.
  std::vector<TFindReqKey> many(256, TextKey(WORDS, Ascii("fa")));
  struct Bad {
    const char* what;
    TFindRequest q;
  } bad[] = {
      {"a server code", Req(xxFindProjRec, {TextKey(WORDS, Ascii("alma"))})},
      {"no keys", Req(srFindKeyRec, {})},
      {"256 keys", Req(srOrFindKeyRec, many)},
      {"a text for a reference index", Req(srFindKeyRec, {TextKey(REFS, "c12")})},
      {"a reference for a text index", Req(srFindKeyRec, {RefKey(WORDS, doc1)})},
      {"a text for a connected search", Req(srOrFindKapcsRec, {TextKey(WORDS, Ascii("alma"))})},
      {"a zero inside a text", Req(srFindKeyRec, {TextKey(WORDS, std::string("al\0ma", 5))})},
  };
  for (const Bad& b : bad) {
    TFindResult res;
    EXPECT_EQ(errInvSerReq, FindKeySearch(b.q, 1, &res)) << b.what;
    TFindRunPtr run;
    EXPECT_EQ(errInvSerReq, FindKeyStart(b.q, 1, &run, &res)) << b.what;
    EXPECT_FALSE(run) << b.what;
  }
}

// An index page damaged on disk (zeroed: its layout check refuses it) ends every search that
// reads it with 110, the database is damaged; no search answers fewer hits or a smaller count.
// Each page of each set file is damaged in turn on a copy of the files; the answers of the
// undamaged index are the model's.
TEST_F(KeySearch, ADamagedPageAnswersDamageNeverFewerHits) {
  Generate(1500, 11);
  ASSERT_EQ(0, IdxSetClose());
  // The set files the index sets were made in.
  const std::vector<std::string> files = IndexSetFiles(path_);
  ASSERT_FALSE(files.empty());
  static const char* vocab[] = {"alma", "bor", "cica", "dal", "eper", "fa", "gomba", "hal", "kert"};
  struct Q {
    const char* word;
    fk::flags::SearchType type;
  };
  std::vector<Q> qs;
  for (const char* w : vocab)
    for (auto t : {fk::flags::And, fk::flags::CountAnd}) qs.push_back({w, t});
  auto ask = [&](const Q& q, TFindResult* res) {
    find_key_rec_builder b(0, q.type);
    if (q.type == fk::flags::And) b.set_maxnum(0xFFFF);
    b.push_back(key_entry(WORDS, Ascii(q.word)));
    return Search(b, res);
  };
  // The answers of the whole files, checked against the records.
  ASSERT_EQ(0, IdxSetOpen());
  std::vector<TFindResult> whole(qs.size());
  for (size_t i = 0; i < qs.size(); i++) {
    ASSERT_EQ(0, ask(qs[i], &whole[i])) << qs[i].word;
    uint32_t n = 0;
    for (const Rec& r : recs_) n += std::count(r.words.begin(), r.words.end(), qs[i].word) ? 1 : 0;
    if (qs[i].type == fk::flags::CountAnd)
      EXPECT_EQ(n, whole[i].count) << qs[i].word;
    else
      EXPECT_EQ(n, whole[i].hits.size()) << qs[i].word;
  }
  ASSERT_EQ(0, IdxSetClose());
  int damaged = 0;
  ASSERT_NO_FATAL_FAILURE(ZeroEachPageOpen(files, [&](const std::string& f, uint64_t at) {
    for (size_t i = 0; i < qs.size(); i++) {
      TFindResult res;
      int e = ask(qs[i], &res);
      if (e == errBadDbase) {
        damaged++;
        continue;
      }
      ASSERT_EQ(0, e) << f << " page at " << at << ": " << qs[i].word;
      if (qs[i].type == fk::flags::CountAnd)
        EXPECT_EQ(whole[i].count, res.count) << f << " page at " << at << ": " << qs[i].word;
      else
        EXPECT_EQ(Hits(whole[i]), Hits(res)) << f << " page at " << at << ": " << qs[i].word;
    }
  }));
  EXPECT_GT(damaged, 0);  // some searches met a damaged page
  ndx_reset_for_tests();
  ASSERT_EQ(0, IdxSetOpen());
}
