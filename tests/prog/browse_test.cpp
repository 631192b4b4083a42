// Index key browsing over index sets made in a scratch directory: positions by key and by
// percentage, keys before and after, merged postings, display texts, the operand rule and
// malformed requests. Expected listings come from a model of the keys (sorted lists).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browse_own.h"
#include "dbdesc.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "packet.h"
#include "page_damage.h"
#include "qvdefs.h"
#include "sample_desc.h"
#include "scratch.h"
#include "srchpck.h"

using browseown::Own;

namespace {

// Indexes of the sample description: names (text, no postings), title words (text, postings),
// year numbers (LONG), copy -> document (reference keys).
enum { NAMES = 38, WORDS = 50, YEARS = 52, REFS = 37, EMPTYNDX = 36 };

TDref Ref(unsigned df, unsigned rec) {
  TDref d;
  d.RecId.Dfile = df & 0xFF;
  d.RecId.RecNo = rec;
  d.UniqNum = 1;
  return d;
}

struct Listed {
  uint32_t keynr;
  TDref dref;
  std::string text;
};
struct Answer {
  PExpKeys h;
  std::vector<Listed> keys;
};

// Reads an answer through its offsets (each checked against the body).
Answer Parse(const std::vector<uint8_t>& v) {
  Answer a;
  EXPECT_GE(v.size(), sizeof(PExpKeys));
  std::memcpy(&a.h, v.data(), sizeof a.h);
  for (unsigned i = 0; i < a.h.Num; i++) {
    uint16_t off;
    std::memcpy(&off, v.data() + sizeof a.h + 2 * i, 2);
    EXPECT_LE(size_t(off) + sizeof(TKeyInPakli), v.size());
    if (size_t(off) + sizeof(TKeyInPakli) > v.size()) break;
    TKeyInPakli k;
    std::memcpy(&k, v.data() + off, sizeof k);
    const char* t = reinterpret_cast<const char*>(v.data() + off + sizeof k);
    size_t n = strnlen(t, v.size() - off - sizeof k);
    a.keys.push_back({k.keynr, k.dref, std::string(t, n)});
  }
  return a;
}

std::vector<uint8_t> KeyReq(int index, int before, int after, int dupl, const std::string& key,
                            uint16_t flist = 511, const TDref* dref = nullptr) {
  PGetExpKeys q;
  std::memset(&q, 0, sizeof q);
  q.Code = srGetExpKeys;
  q.IndexFile = int16_t(index);
  q.Before = int16_t(before);
  q.After = int16_t(after);
  q.Dupl = int8_t(dupl);
  q.FormaLista = flist;
  MakeNullDref(&q.Dref);
  MakeNullDref(&q.Drefk);
  if (dref) q.Dref = *dref;
  std::vector<uint8_t> v(sizeof q);
  std::memcpy(v.data(), &q, sizeof q);
  v.insert(v.end(), key.begin(), key.end());
  v.push_back(0);
  return v;
}

std::vector<uint8_t> PercReq(int index, int before, int after, int dupl, int percent) {
  PGetExpPerc q;
  std::memset(&q, 0, sizeof q);
  q.Code = srGetExpPerc;
  q.IndexFile = int16_t(index);
  q.Before = int16_t(before);
  q.After = int16_t(after);
  q.Dupl = int8_t(dupl);
  q.Percent = int16_t(percent);
  q.FormaLista = 511;
  std::vector<uint8_t> v(sizeof q);
  std::memcpy(v.data(), &q, sizeof q);
  return v;
}

std::string Name(int i) {
  char b[8];
  snprintf(b, sizeof b, "k%04d", i);
  std::wstring w(b, b + strlen(b));
  return Own(w.c_str());
}

class IndexBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    ndx_reset_for_tests();
    KERES_TBL = DbaseInfo->SortTbl;
    PRECKERES_TBL = DbaseInfo->FindTbl;
    RENDEZ_TBL = DbaseInfo->SortTbl;
    IdxBrowseReset();
    dir_ = std::make_unique<TScratchDir>("browse", VK_BINARY_DIR);
    snprintf(path_, sizeof path_, "%s", dir_->path().c_str());
    NdxDbDir = path_;
    ASSERT_EQ(0, IdxSetCreate(1));
  }
  void TearDown() override {
    IdxSetClose();
    ndx_reset_for_tests();
    NdxDbDir = nullptr;
    IdxBrowseReset();
    dir_.reset();
    DbaseInfo = saved_;
  }
  void AddText(int id, const std::string& key, const TDref& d) {
    uint8_t data[NDX_MAX_DATA] = {};
    std::memcpy(data, &d, sizeof d);
    ASSERT_EQ(0, add_or_del(id, data, key.c_str(), 1));
  }
  // Names k000..k(n-1), record i in data file 48.
  void Names(int n) {
    for (int i = 0; i < n; i++) AddText(NAMES, Name(i), Ref(48, unsigned(i + 1)));
  }
  int Browse(const std::vector<uint8_t>& req, Answer* a, unsigned node = 1) {
    std::vector<uint8_t> v;
    int e = ExpBrowse(req.data(), req.size(), node, &v);
    if (e == 0) *a = Parse(v);
    return e;
  }
  std::vector<std::string> Texts(const Answer& a) {
    std::vector<std::string> t;
    for (const Listed& l : a.keys) t.push_back(l.text);
    return t;
  }
  std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> t;
    for (int i = from; i <= to; i++) t.push_back(Name(i));
    return t;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::unique_ptr<TScratchDir> dir_;
  char path_[1024];
};

}  // namespace

TEST_F(IndexBrowse, AroundAKey) {
  Names(100);
  struct Case {
    std::string key;
    int before, after;
    int first, last;  // expected names
    unsigned index;   // listed before the position
    uint16_t pos;
  } cases[] = {
      {Name(50), 2, 3, 48, 52, 2, 0},
      {Name(0), 3, 2, 0, 1, 0, IDX_TOP},
      {Name(99), 2, 5, 97, 99, 2, IDX_BTM},
      {Name(50) + Own(L"x"), 1, 2, 50, 52, 1, 0},   // between two keys: the next one
      {Own(L"z"), 2, 3, 97, 99, 2, IDX_BTM},       // past the end: the last key
      {"", 0, 3, 0, 2, 0, 0},                       // no key: from the first
      {Own(L"k005"), 0, 2, 50, 51, 0, 0},            // a prefix: the first key at or after it
  };
  for (const Case& c : cases) {
    Answer a;
    ASSERT_EQ(0, Browse(KeyReq(NAMES, c.before, c.after, 0, c.key), &a)) << c.first;
    EXPECT_EQ(Range(c.first, c.last), Texts(a)) << c.first;
    EXPECT_EQ(c.index, a.h.Index) << c.first;
    EXPECT_EQ(c.pos, a.h.Pos) << c.first;
    EXPECT_EQ(a.keys.size(), a.h.KeyNum);
    EXPECT_EQ(100u, a.h.TotKeyNum);
    EXPECT_NE(0, a.h.IfName[0]);  // the index's long name
    for (const Listed& l : a.keys) EXPECT_EQ(48u, l.dref.RecId.Dfile);
    EXPECT_LE(a.h.FromPerc, a.h.ToPerc);
    EXPECT_LE(a.h.ToPerc, 10000);
  }
}

// The place of the listed range: P less the keys listed before, P plus those listed after, each
// x 100 / E (here E = 100 keys, so one hundredth of a percent per key).
TEST_F(IndexBrowse, RangePlaceFromTheKeysListed) {
  Names(100);
  struct {
    int before, after;
    std::string key;
  } cases[] = {{10, 10, Name(50)}, {0, 5, Name(50)}, {7, 1, Name(3)}, {4, 9, Name(97)}};
  for (auto& c : cases) {
    Answer a;
    ASSERT_EQ(0, Browse(KeyReq(NAMES, c.before, c.after, 0, c.key), &a));
    unsigned listed = a.h.Num;  // Index of them before the position, the rest from it on
    EXPECT_EQ(int(listed), int(a.h.ToPerc) - int(a.h.FromPerc)) << c.key;
    EXPECT_LE(int(a.h.Index), c.before);
  }
  // By percentage: 5000 less three keys and plus three keys.
  Answer a;
  ASSERT_EQ(0, Browse(PercReq(NAMES, 3, 3, 0, 5000), &a));
  EXPECT_EQ(6u, a.keys.size());
  EXPECT_EQ(3u, a.h.Index);
  EXPECT_EQ(5000 - 3, a.h.FromPerc);
  EXPECT_EQ(5000 + 3, a.h.ToPerc);
}

TEST_F(IndexBrowse, LimitsAndEnds) {
  Answer a;
  // An empty index has nothing to list.
  EXPECT_EQ(KEY_NOT_FOUND, Browse(KeyReq(NAMES, 5, 5, 0, Name(0)), &a));
  Names(6);
  // Five before and five after on six keys: the six keys at most.
  ASSERT_EQ(0, Browse(KeyReq(NAMES, 5, 5, 0, Name(3)), &a));
  EXPECT_EQ(Range(0, 5), Texts(a));
  EXPECT_EQ(3u, a.h.Index);
  EXPECT_EQ(IDX_TOP | IDX_BTM, a.h.Pos);
  // After 0 counts as 1; a negative Before as 0.
  ASSERT_EQ(0, Browse(KeyReq(NAMES, -3, 0, 0, Name(2)), &a));
  EXPECT_EQ(Range(2, 2), Texts(a));
  // Percentages: 0 the first keys, 10000 (and more) the last ones with the end mark.
  struct {
    int percent, before, after, first, last;
    uint16_t pos;
  } cases[] = {{0, 0, 2, 0, 1, 0}, {10000, 2, 3, 3, 5, IDX_BTM}, {20000, 1, 1, 4, 5, IDX_BTM}};
  for (auto& c : cases) {
    ASSERT_EQ(0, Browse(PercReq(NAMES, c.before, c.after, 0, c.percent), &a)) << c.percent;
    EXPECT_EQ(Range(c.first, c.last), Texts(a)) << c.percent;
    EXPECT_EQ(c.pos, a.h.Pos & IDX_BTM) << c.percent;
  }
}

TEST_F(IndexBrowse, PercentWalksTheIndexInOrder) {
  Names(2000);  // several pages
  int last_first = -1;
  for (int pc = 0; pc <= 10000; pc += 500) {
    Answer a;
    ASSERT_EQ(0, Browse(PercReq(NAMES, 0, 3, 0, pc), &a)) << pc;
    ASSERT_FALSE(a.keys.empty());
    int first = -1;
    for (int i = 0; i < 2000; i++)
      if (Name(i) == a.keys[0].text) first = i;
    ASSERT_GE(first, 0);
    EXPECT_GE(first, last_first) << pc;  // the position never goes back as the percentage grows
    last_first = first;
    // Consecutive keys from there.
    for (size_t i = 0; i < a.keys.size(); i++) EXPECT_EQ(Name(first + int(i)), a.keys[i].text);
    EXPECT_LE(a.h.FromPerc, a.h.ToPerc);
  }
  EXPECT_EQ(1999, last_first);
}

TEST_F(IndexBrowse, PostingsMergedOrListed) {
  // "alma" in three records, "beka" in one.
  for (unsigned r : {7u, 3u, 5u}) AddText(WORDS, Own(L"alma"), Ref(48, r));
  AddText(WORDS, Own(L"beka"), Ref(48, 9));
  Answer a;
  ASSERT_EQ(0, Browse(KeyReq(WORDS, 0, 5, 0, ""), &a));
  ASSERT_EQ(2u, a.keys.size());
  EXPECT_EQ(Own(L"alma"), a.keys[0].text);
  EXPECT_EQ(3u, a.keys[0].keynr);
  EXPECT_EQ(3u, a.keys[0].dref.RecId.RecNo);  // the first posting
  EXPECT_EQ(1u, a.keys[1].keynr);
  EXPECT_EQ(4u, a.h.KeyNum);
  ASSERT_EQ(0, Browse(KeyReq(WORDS, 0, 5, 1, ""), &a));
  ASSERT_EQ(4u, a.keys.size());
  unsigned recs[4] = {3, 5, 7, 9};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(1u, a.keys[i].keynr);
    EXPECT_EQ(recs[i], a.keys[i].dref.RecId.RecNo);
  }
  EXPECT_EQ(1u, a.h.Dupl);
  // Backwards over a merged key.
  ASSERT_EQ(0, Browse(KeyReq(WORDS, 3, 1, 0, Own(L"beka")), &a));
  ASSERT_EQ(2u, a.keys.size());
  EXPECT_EQ(3u, a.keys[0].keynr);
  EXPECT_EQ(1u, a.h.Index);
}

TEST_F(IndexBrowse, DisplayTextsByKeyType) {
  uint8_t data[NDX_MAX_DATA] = {};
  TDref rec = Ref(48, 1);
  std::memcpy(data, &rec, 6);
  for (int32_t y : {1850, -5, 2020}) {
    char key[8] = {};
    std::memcpy(key, &y, 4);
    ASSERT_EQ(0, add_or_del(YEARS, data, key, 1));
  }
  TDref doc = Ref(48, 77);
  TDref copy = Ref(63, 5);
  std::memcpy(data, &copy, 6);
  char dkey[8] = {};
  std::memcpy(dkey, &doc, 6);
  ASSERT_EQ(0, add_or_del(REFS, data, dkey, 1));
  Answer a;
  ASSERT_EQ(0, Browse(PercReq(YEARS, 0, 5, 0, 0), &a));
  ASSERT_EQ(3u, a.keys.size());
  EXPECT_EQ(Own(L"        -5"), a.keys[0].text);
  EXPECT_EQ(Own(L"      1850"), a.keys[1].text);
  EXPECT_EQ(Own(L"      2020"), a.keys[2].text);
  // A reference key under rfNO_NEED: no text; the key's bytes in drefk.
  std::vector<uint8_t> v;
  ASSERT_EQ(0, ExpBrowse(PercReq(REFS, 0, 1, 0, 0).data(), sizeof(PGetExpPerc), 1, &v));
  a = Parse(v);
  ASSERT_EQ(1u, a.keys.size());
  EXPECT_EQ("", a.keys[0].text);
  TKeyInPakli k;
  uint16_t off;
  std::memcpy(&off, v.data() + sizeof(PExpKeys), 2);
  std::memcpy(&k, v.data() + off, sizeof k);
  EXPECT_EQ(0, std::memcmp(&k.drefk, &doc, 6));
  EXPECT_EQ(0, std::memcmp(&k.dref, &copy, 6));
}

TEST_F(IndexBrowse, PatternAndExactPosition) {
  Names(60);
  // A pattern opening with the truncation mark lists only matching keys.
  Answer a;
  std::string pat = std::string(1, char(CSONK_CH)) + Own(L"5");
  ASSERT_EQ(0, Browse(KeyReq(NAMES, 0, 4, 0, pat), &a));
  EXPECT_EQ((std::vector<std::string>{Name(5), Name(15), Name(25), Name(35)}), Texts(a));
  // With a reference the cursor stands exactly on (key, reference).
  AddText(NAMES, Name(30), Ref(48, 500));
  TDref r = Ref(48, 500);
  ASSERT_EQ(0, Browse(KeyReq(NAMES, 0, 2, 1, Name(30), 511, &r), &a));
  ASSERT_EQ(2u, a.keys.size());
  EXPECT_EQ(500u, a.keys[0].dref.RecId.RecNo);
}

TEST_F(IndexBrowse, OperandRule) {
  Names(3);
  int owner_calls = 0;
  static int* calls;
  calls = &owner_calls;
  IdxThOwnerHook = [](int, unsigned node) {
    ++*calls;
    return node == 7 ? 1 : 0;
  };
  struct {
    int index;
    unsigned node;
    int err;
  } cases[] = {
      {600, 1, KEY_NOT_FOUND},   // a posting index
      {1100, 1, KEY_NOT_FOUND},  // a super index
      {1, 1, errNoMem},          // no index of the description
      {-4, 1, errNoMem},
      {2000, 1, errThCheck},     // another user's hit set
      {2000, 7, errNoMem},       // the owner's, but it does not exist
      {NAMES, 1, 0},
  };
  for (auto& c : cases) {
    Answer a;
    EXPECT_EQ(c.err, Browse(KeyReq(c.index, 0, 1, 0, ""), &a, c.node)) << c.index;
    EXPECT_EQ(c.err, Browse(PercReq(c.index, 0, 1, 0, 50), &a, c.node)) << c.index;
  }
  EXPECT_EQ(4, owner_calls);
}

TEST_F(IndexBrowse, MalformedRequestsAnswer133) {
  Names(3);
  std::vector<uint8_t> good = KeyReq(NAMES, 0, 1, 0, Name(1));
  std::vector<uint8_t> nozero = good;
  nozero.pop_back();
  std::vector<uint8_t> conn(sizeof(PGetExpConnKeys), 0);
  conn[0] = srGetExpConnKeys & 0xFF;
  conn[1] = srGetExpConnKeys >> 8;
  std::vector<uint8_t> perc = PercReq(NAMES, 0, 1, 0, 0);
  std::vector<uint8_t> bad_code = good;
  bad_code[0] = 0x99;
  struct {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"code only", std::vector<uint8_t>(good.begin(), good.begin() + 2)},
      {"fixed part cut", std::vector<uint8_t>(good.begin(), good.begin() + 22)},
      {"no key at all", std::vector<uint8_t>(good.begin(), good.begin() + 23)},
      {"key without its zero", nozero},
      {"connected request without a key", conn},
      {"percentage request cut", std::vector<uint8_t>(perc.begin(), perc.end() - 1)},
      {"not a browse code", bad_code},
      {"empty", {}},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> out;
    // A copy exactly as long as the body, so that a read past it is seen by the sanitizer.
    std::unique_ptr<uint8_t[]> b(new uint8_t[c.body.size() + 1]);
    if (!c.body.empty()) std::memcpy(b.get(), c.body.data(), c.body.size());
    EXPECT_EQ(errInvSerReq, ExpBrowse(b.get(), c.body.size(), 1, &out)) << c.what;
  }
  // A key longer than 127 characters is used up to 127 of them.
  std::string longkey = Name(1) + std::string(300, char(0x60));
  Answer a;
  EXPECT_EQ(0, Browse(KeyReq(NAMES, 0, 1, 0, longkey), &a));
}

TEST_F(IndexBrowse, LargeAnswerRefused) {
  // 500 keys of 127 characters: 1024 of them after the start pass 60000 bytes.
  for (int i = 0; i < 500; i++) {
    std::string k = Name(i) + std::string(122, char(0x60));
    AddText(NAMES, k, Ref(48, unsigned(i + 1)));
  }
  Answer a;
  EXPECT_EQ(errTooManyRecs, Browse(KeyReq(NAMES, 0, 1024, 0, ""), &a));
  EXPECT_EQ(0, Browse(KeyReq(NAMES, 0, 100, 0, ""), &a));
  EXPECT_EQ(100u, a.keys.size());
}

std::string Diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + ", first difference at " +
         std::to_string(i);
}

// A filtered browse (a pattern) read in slices of one key each answers as the browse in one call,
// also when keys are added between the slices behind the listed range.
TEST_F(IndexBrowse, FilteredBrowsesInSlicesAnswerAsWhole) {
  Names(60);
  AddText(NAMES, Name(15), Ref(48, 700));  // a key with two postings
  std::string pat5 = std::string(1, char(CSONK_CH)) + Own(L"5");
  std::string pat1 = std::string(1, char(CSONK_CH)) + Own(L"1") + std::string(1, char(CSONK_CH));
  struct Case {
    int before, after, dupl;
    std::string key;
  } cases[] = {
      {0, 4, 0, pat5}, {0, 10, 1, pat5}, {0, 50, 0, pat1}, {2, 2, 0, pat1 + Own(L"3")},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> req = KeyReq(NAMES, c.before, c.after, c.dupl, c.key);
    std::vector<uint8_t> whole, sliced;
    ASSERT_EQ(0, ExpBrowse(req.data(), req.size(), 1, &whole));
    TExpRunPtr run;
    ASSERT_EQ(0, ExpBrowseStart(req.data(), req.size(), 1, &run));
    int err = 0, slices = 0;
    while (ExpBrowseStep(run.get(), [] { return 1; }, &sliced, &err) == EXP_YIELD) ++slices;
    EXPECT_EQ(0, err);
    EXPECT_GT(slices, 1);
    EXPECT_EQ(whole, sliced) << Diff(whole, sliced);
  }
  // Keys added before the resumed position do not shift what follows it.
  std::vector<uint8_t> req = KeyReq(NAMES, 0, 6, 0, pat5);
  std::vector<uint8_t> whole, sliced;
  ASSERT_EQ(0, ExpBrowse(req.data(), req.size(), 1, &whole));
  TExpRunPtr run;
  ASSERT_EQ(0, ExpBrowseStart(req.data(), req.size(), 1, &run));
  int err = 0, slices = 0;
  while (ExpBrowseStep(run.get(), [] { return 1; }, &sliced, &err) == EXP_YIELD)
    if (++slices == 30) AddText(NAMES, Name(0), Ref(48, 900));
  EXPECT_GE(slices, 30);
  EXPECT_EQ(whole, sliced);
}

// An index page damaged on disk (zeroed: its layout check refuses it) ends every browse that reads
// it with 110, the database is damaged: no browse lists fewer keys, other keys, an empty listing
// or "not found". Each page of each set file is damaged in turn on a copy of the files; the
// answers of the undamaged index (checked against the names) are the model's.
TEST_F(IndexBrowse, ADamagedPageAnswersDamageNeverAnotherListing) {
  Names(3000);  // many pages, three levels
  for (int i = 0; i < 400; i++)
    AddText(WORDS, Own(i % 3 ? L"alma" : L"beka"), Ref(48, unsigned(i + 1)));
  const std::string pat5 = std::string(1, char(CSONK_CH)) + Own(L"5");
  struct Req {
    std::vector<uint8_t> body;
    bool sliced;  // run in slices (a pattern: each slice resumes on its saved key)
  };
  const std::vector<Req> reqs = {
      {KeyReq(NAMES, 5, 5, 0, Name(0)), false},      {KeyReq(NAMES, 5, 5, 0, Name(1500)), false},
      {KeyReq(NAMES, 5, 5, 0, Name(2999)), false},   {KeyReq(NAMES, 0, 300, 0, Name(1000)), false},
      {KeyReq(NAMES, 300, 1, 0, Name(2000)), false}, {KeyReq(NAMES, 3, 3, 0, Own(L"z")), false},
      {KeyReq(NAMES, 0, 3, 0, ""), false},           {PercReq(NAMES, 3, 3, 0, 0), false},
      {PercReq(NAMES, 3, 3, 0, 5000), false},        {PercReq(NAMES, 3, 3, 0, 10000), false},
      {KeyReq(NAMES, 0, 40, 0, pat5), true},         {KeyReq(NAMES, 10, 10, 0, pat5), true},
      {KeyReq(WORDS, 0, 300, 1, ""), false},         {KeyReq(WORDS, 2, 2, 0, Own(L"beka")), false},
  };
  auto run = [&](const Req& q, std::vector<uint8_t>* v) {
    if (!q.sliced) return ExpBrowse(q.body.data(), q.body.size(), 1, v);
    TExpRunPtr r;
    if (int e = ExpBrowseStart(q.body.data(), q.body.size(), 1, &r)) return e;
    int err = 0;
    while (ExpBrowseStep(
               r.get(), [] { return 1; }, v, &err) == EXP_YIELD) {
    }
    return err;
  };
  // The undamaged answers; the plain listings checked against the names.
  std::vector<std::vector<uint8_t>> whole(reqs.size());
  for (size_t i = 0; i < reqs.size(); i++) ASSERT_EQ(0, run(reqs[i], &whole[i])) << i;
  EXPECT_EQ(Range(1495, 1504), Texts(Parse(whole[1])));
  EXPECT_EQ(Range(1000, 1299), Texts(Parse(whole[3])));
  EXPECT_EQ(Range(1700, 2000), Texts(Parse(whole[4])));
  EXPECT_EQ(300u, Parse(whole[12]).keys.size());
  ASSERT_EQ(0, IdxSetClose());
  const std::vector<std::string> files = IndexSetFiles(path_);
  ASSERT_FALSE(files.empty());
  int damaged = 0;
  ASSERT_NO_FATAL_FAILURE(ZeroEachPageOpen(files, [&](const std::string& f, uint64_t at) {
    for (size_t i = 0; i < reqs.size(); i++) {
      std::vector<uint8_t> v;
      int e = run(reqs[i], &v);
      if (e == errBadDbase) {
        damaged++;
        continue;
      }
      ASSERT_EQ(0, e) << f << " page at " << at << ": request " << i;
      EXPECT_EQ(whole[i], v) << f << " page at " << at << ": request " << i;
    }
  }));
  EXPECT_GT(damaged, 0);
  ndx_reset_for_tests();
  ASSERT_EQ(0, IdxSetOpen());
}
