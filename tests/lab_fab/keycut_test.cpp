// Key cutting: the cases of each mode as one table, with the guarded limits as more rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "keycut.h"
#include "qvdate.h"
#include "qvuserstr.h"
#include "sample_desc.h"
#include "sample_ownset.h"

namespace {

using Keys = std::vector<std::string>;

struct SampleDesc {
  std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
  PDbaseInfo saved = DbaseInfo;
  SampleDesc() { DbaseInfo = d.get(); }
  ~SampleDesc() { DbaseInfo = saved; }
};

// Every index mode of the sample description (SampleDesc installed).
std::vector<KC_T> SampleModes() {
  std::vector<KC_T> modes;
  for (int i = 0; i <= minta::IND_EVSZO; i++)
    if (PIndInfo m = Dbase_IndexMode(DbaseInfo, i)) modes.push_back(*m);
  return modes;
}

int Collect(TKeyCutPar* kp) {
  static_cast<Keys*>(kp->PPar)->push_back(std::string(kp->ProcKey, kp->ProcKeyLen));
  return 0;
}

Keys Cut(const KC_T& m, const std::string& value, uint8_t kind = kckText, int* rc = nullptr) {
  Keys out;
  std::string v = value;
  TKeyCutPar kp;
  kp.ProcKey = &v[0];
  kp.ProcKeyLen = uint32_t(v.size());
  kp.CutMode = &m;
  kp.KeyProcFn = Collect;
  kp.PPar = &out;
  kp.KeyKind = kind;
  int r = it_key_cut_field(&kp);
  if (rc) *rc = r;
  EXPECT_EQ(v, value) << "the caller's text stays";
  return out;
}

std::string T(const std::string& s) { return OwnText(s) + std::string(1, '\0'); }
std::string N(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string C(int code) { return std::string(1, char(code)); }

KC_T Mode(CUT_T cut, const std::string& sep = " ") {
  static std::deque<std::string> pool;
  pool.push_back(OwnText(sep));
  KC_T m;
  m.cut_type = cut;
  m.mark_mode = NO_MARK;
  m.sep = pool.back().c_str();
  m.keylen = 127;
  return m;
}

const char* Own(const std::string& s) {
  static std::deque<std::string> pool;
  pool.push_back(OwnText(s));
  return pool.back().c_str();
}

void FixedClock(TClockReading* now) {
  memset(now, 0, sizeof *now);
  now->Sec = 1054425600;  // 2003-06-01
  now->Local.tm_year = 103;
  now->Local.tm_mon = 5;
  now->Local.tm_mday = 1;
}

}  // namespace

TEST(KeyCutTest, ModesAndLimitsTable) {
  SampleDesc sd;
  KC_T full = Mode(CUT_FULL);
  KC_T fullDot = full;
  fullDot.end_chs = Own(".");
  KC_T len10 = full;
  len10.keylen = 10;
  KC_T word = Mode(CUT_WORD);
  KC_T wordStop = word;
  wordStop.words = 3;  // a, az, egy, the, ...
  KC_T fullStop = full;
  fullStop.words = 3;
  KC_T wordsNone = wordStop;
  wordsNone.words = -1;  // 0xFFFF: none
  KC_T words01FF = wordStop;
  words01FF.words = 0x01FF;
  KC_T wordsMissing = wordStop;
  wordsMissing.words = 77;
  KC_T exl = full;
  exl.exl_words = 2;  // "-"
  KC_T exlWord = word;
  exlWord.exl_words = 2;
  KC_T exlNone = full;
  exlNone.exl_words = -1;
  KC_T base3 = full;
  base3.cut_type = 3;
  KC_T subst = full;
  subst.Subst = 1;
  KC_T marked = full;
  marked.cut_type = CUT_MFULL;
  marked.mark_mode = MARK_SET1;
  KC_T markedDup = marked;
  markedDup.cut_type = CUT_AFULL;
  KC_T markedOdd = marked;
  markedOdd.mark_mode = 9;  // names no marker pair: matches nothing
  KC_T intv = Mode(CUT_INTV);
  KC_T kill = full;
  kill.kill_chs = Own("-");
  KC_T begin = full;
  begin.begin_chs = Own(" *");
  const std::string two = "\x03\x41";  // one two-byte code
  KC_T len3 = full;
  len3.keylen = 3;

  struct Row {
    const char* name;
    const KC_T* m;
    std::string value;
    uint8_t kind;
    Keys want;
  } rows[] = {
      {"empty", &full, "", kckText, {}},
      {"only kill codes", &full, C(6) + C(7) + C(31), kckText, {}},
      {"full whole", &full, OwnText("abc def"), kckText, {T("abc def")}},
      {"end_chs trims", &fullDot, OwnText("abc..."), kckText, {T("abc")}},
      {"end_chs keeps first", &fullDot, OwnText("..."), kckText, {T(".")}},
      {"keylen", &len10, OwnText("abcdefghijkl"), kckText, {T("abcdefghij")}},
      {"keylen never splits a code", &len3, OwnText("ab") + two + "c", kckText, {T("ab")}},
      {"keylen keeps a whole code", &len3, OwnText("a") + two + "c", kckText, {T("a") .insert(1, two)}},
      {"trailing lone escape", &full, OwnText("ab") + "\x03", kckText, {T("ab")}},
      {"forced word", &word, C(12) + OwnText("New York") + C(13) + OwnText(" City"), kckText,
       {T("New York"), T("City")}},
      {"word stop words", &wordStop, OwnText("The Hobbit"), kckText, {T("Hobbit")}},
      {"full stop words", &fullStop, OwnText("The Hobbit"), kckText, {T("The Hobbit"), T("Hobbit")}},
      {"words -1 is none", &wordsNone, OwnText("The Hobbit"), kckText, {T("The"), T("Hobbit")}},
      {"words 0x01FF is none", &words01FF, OwnText("The Hobbit"), kckText, {T("The"), T("Hobbit")}},
      {"missing list is none", &wordsMissing, OwnText("The Hobbit"), kckText, {T("The"), T("Hobbit")}},
      {"excluded full", &exl, OwnText("abc-def"), kckText, {T("abcdef")}},
      {"excluded word", &exlWord, OwnText("abc-def"), kckText, {T("abcdef")}},
      {"exl -1 is none", &exlNone, OwnText("abc-def"), kckText, {T("abc-def")}},
      {"base mode 3: the years of a date text", &base3, OwnText("x c1995 y"), kckText, {T("1995")}},
      {"base mode 3: no year", &base3, OwnText("x y"), kckText, {}},
      {"subst", &subst, C(15) + OwnText("XIV") + C(16) + OwnText("14") + C(17) + OwnText(" Lajos"),
       kckText, {T("14 Lajos"), T("XIV Lajos")}},
      {"no subst", &full, C(15) + OwnText("XIV") + C(16) + OwnText("14") + C(17) + OwnText(" Lajos"),
       kckText, {T("XIV14 Lajos")}},
      {"subst without 17", &subst, C(15) + OwnText("A") + C(16) + OwnText("B"), kckText,
       {T("B"), T("AB")}},
      {"marked", &marked, OwnText("Alpha ") + C(20) + OwnText("Beta") + C(21) + OwnText(" Gamma"),
       kckText, {T("Beta")}},
      {"marked dup", &markedDup, OwnText("Alpha ") + C(20) + OwnText("Beta") + C(21) + OwnText(" Gamma"),
       kckText, {T("Alpha Beta Gamma"), T("Beta")}},
      {"marked open end", &marked, OwnText("a") + C(20) + OwnText("b") + C(21) + C(20) + OwnText("c"),
       kckText, {T("b"), T("c")}},
      {"marker pair beyond the table", &markedOdd, OwnText("a") + C(20) + OwnText("b"), kckText, {}},
      {"kill chars", &kill, OwnText("1-2-3"), kckText, {T("123")}},
      {"begin only", &begin, OwnText(" **"), kckText, {}},
      {"interval", &intv, OwnText("1990") + C(8) + OwnText("1993"), kckText,
       {T("1990"), T("1991"), T("1992"), T("1993")}},
      {"interval step", &intv, OwnText("1990") + C(8) + OwnText("2000") + C(9) + OwnText("5"), kckText,
       {T("1990"), T("1995"), T("2000")}},
      {"interval swapped", &intv, OwnText("1995") + C(8) + OwnText("1993"), kckText,
       {T("1993"), T("1994"), T("1995")}},
      {"interval text without mark", &intv, OwnText("c1995"), kckText, {T("c1995")}},
      {"interval number key", &intv, OwnText("1995"), kckNumber, {N(1995)}},
      {"interval no digit", &intv, OwnText("abc"), kckNumber, {}},
      {"interval at the top", &intv, OwnText("4294967294") + C(8) + OwnText("4294967295"), kckText,
       {T("4294967294"), T("4294967295")}},
      // A number past 2^32 - 1 (an ISBN, a barcode) gives no interval key: saturated, unrelated
      // records would share one.
      {"interval upper bound too long", &intv, OwnText("4294967295") + C(8) + OwnText("99999999999"),
       kckNumber, {}},
      {"interval number too long", &intv, OwnText("9789631234567"), kckNumber, {}},
      {"interval text number too long", &intv, OwnText("4294967296") + C(8), kckText, {}},
      {"interval over-long step", &intv, OwnText("10") + C(8) + OwnText("20") + C(9) + OwnText("99999999999"),
       kckNumber, {N(10)}},
      {"interval step past the top", &intv,
       OwnText("4294967290") + C(8) + OwnText("4294967295") + C(9) + OwnText("4"), kckNumber,
       {N(4294967290u), N(4294967294u)}},
  };
  for (const Row& r : rows) {
    int rc = -1;
    Keys got = Cut(*r.m, r.value, r.kind, &rc);
    EXPECT_EQ(rc, 0) << r.name;
    EXPECT_EQ(got, r.want) << r.name;
  }
  // Twenty keys at most.
  Keys many = Cut(intv, OwnText("1990") + C(8) + OwnText("2100"));
  ASSERT_EQ(many.size(), 20u);
  EXPECT_EQ(many.front(), T("1990"));
  EXPECT_EQ(many.back(), T("2009"));
}

TEST(KeyCutTest, IntervalUpToTheCurrentYear) {
  SampleDesc sd;
  SetClockSource(FixedClock);
  KC_T intv = Mode(CUT_INTV);
  Keys k = Cut(intv, OwnText("2001") + C(8));
  SetClockSource(nullptr);
  EXPECT_EQ(k, (Keys{T("2001"), T("2002"), T("2003")}));
}

// A mode's character sets are kept from cut to cut: a mode whose set texts change (new texts, or
// new contents at the same addresses, as a description freed and made again may give) cuts by
// its new sets at once.
TEST(KeyCutTest, ChangedSetsOfAModeAtTheSameAddressAreTaken) {
  SampleDesc sd;
  char sep[8], kill[8], end[8];
  KC_T m;
  m.cut_type = CUT_WORD;
  m.mark_mode = NO_MARK;
  m.keylen = 127;
  m.sep = sep;
  m.kill_chs = kill;
  m.end_chs = end;
  auto set = [](char* at, const char* text) { snprintf(at, 8, "%s", OwnText(text).c_str()); };
  set(sep, " "), set(kill, "x"), set(end, ".");
  std::string v = OwnText("ax-b. c-dx.");
  EXPECT_EQ(Cut(m, v), (Keys{T("a-b"), T("c-d")}));
  set(sep, "-"), set(kill, "."), set(end, "x");
  EXPECT_EQ(Cut(m, v), (Keys{T("a"), T("b c"), T("d")}));
  set(sep, " -"), set(kill, "");
  EXPECT_EQ(Cut(m, v), (Keys{T("a"), T("b."), T("c"), T("dx.")}));
  std::string other = OwnText(".");
  m.kill_chs = other.c_str();  // another text for the same mode
  EXPECT_EQ(Cut(m, v), (Keys{T("a"), T("b"), T("c"), T("d")}));
  m.kill_chs = nullptr;
  EXPECT_EQ(Cut(m, v), (Keys{T("a"), T("b."), T("c"), T("dx.")}));
}

TEST(KeyCutTest, CallbackErrorEndsTheCut) {
  SampleDesc sd;
  KC_T word = Mode(CUT_WORD);
  std::string v = OwnText("a b c");
  int calls = 0;
  TKeyCutPar kp;
  kp.ProcKey = &v[0];
  kp.ProcKeyLen = uint32_t(v.size());
  kp.CutMode = &word;
  kp.PPar = &calls;
  kp.KeyProcFn = [](TKeyCutPar* p) { return ++*static_cast<int*>(p->PPar) == 2 ? 77 : 0; };
  EXPECT_EQ(it_key_cut_field(&kp), 77);
  EXPECT_EQ(calls, 2);
}

TEST(KeyCutTest, StrFilterShowsTheShownForm) {
  std::string s = C(15) + OwnText("XIV") + C(16) + OwnText("14") + C(17) + OwnText(" a") + C(6) + C(20);
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back(0);
  EXPECT_EQ(StrFilter(buf.data()), 5);
  EXPECT_EQ(std::string(buf.data()), OwnText("XIV a"));
}

// Random values through every index mode of the sample description and through modes built to
// reach the rest (marked parts with and without the whole value, stop and excluded words,
// character sets with two-byte members, short key lengths that cut in the middle of escapes and
// leave end characters behind), pinned by a digest of every key and result taken before the
// cutting was tuned for speed. A change of the digest means the keys changed: find out why
// before taking the new value (the test prints it). Last change: the sample's title-word mode
// splits words at apostrophes (' and U+2019) instead of dropping the apostrophe.
TEST(KeyCutTest, GoldenDigestOfRandomValues) {
  SampleDesc desc;
  SetClockSource(FixedClock);
  std::vector<KC_T> modes = SampleModes();
  std::string pair = std::string{char(3), char(0x41)}, pair2 = std::string{char(3), char(0x7E)};
  static const std::string sepPairs = OwnText(" -") + pair, endPairs = OwnText(".;") + pair2,
                           killPairs = OwnText("'") + pair, beginPairs = OwnText("([") + pair2;
  const CUT_T cuts[] = {CUT_FULL, CUT_WORD, CUT_INTV, CUT_T(3), CUT_MFULL, CUT_MWORD, CUT_AFULL,
                        CUT_T(CUT_WORD | CUT_DUP | CUT_MARK)};
  for (CUT_T cut : cuts)
    for (uint8_t len : {uint8_t(4), uint8_t(7), uint8_t(40)}) {
      KC_T m;
      m.cut_type = cut;
      m.mark_mode = MARK_T(len % 4);
      m.Subst = char(len == 7);
      m.sep = sepPairs.c_str();
      m.end_chs = endPairs.c_str();
      m.kill_chs = len == 40 ? killPairs.c_str() : nullptr;
      m.begin_chs = beginPairs.c_str();
      m.words = len == 4 ? int16_t(minta::WL_NEVELO) : int16_t(minta::WL_STOP);
      m.exl_words = len == 7 ? int16_t(minta::WL_KIZAR) : int16_t(255);
      m.keylen = len;
      modes.push_back(m);
    }
  std::mt19937 rng(66);
  const std::vector<std::string> pieces = {
      "a", "The", "the", "az", "kert", "ut", "1990", "12", "99999999999", " ", " ", "-", "/", ".",
      ",", ";", "(", "[", "'", "\"", "#", "\xe1", "\xf5", "\xfb", pair, pair2, std::string(1, char(3)),
      C(6), C(7), C(8), C(9), C(11), C(12), C(13), C(14), C(15), C(16), C(17), C(20), C(21), C(22),
      C(23), C(24), C(25), C(31), C(33), "der", "egy", "hajnal"};
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
  };
  long keys = 0;
  for (int round = 0; round < 3000; round++) {
    std::string v;
    for (unsigned i = 0, n = 1 + rng() % 12; i < n; i++) {
      const std::string& p = pieces[rng() % pieces.size()];
      v += p.size() == 1 && uint8_t(p[0]) >= 0x20 ? OwnText(p) : p;
    }
    if (rng() % 3 == 0) v.push_back(char(3));  // an escape without its second byte
    if (rng() % 5 == 0) v += std::string(1, '\0') + "after";
    for (const KC_T& m : modes)
      for (uint8_t kind : {kckText, kckNumber}) {
        if (kind == kckNumber && (m.cut_type & CUT_MODE) != CUT_INTV) continue;
        int rc = 0;
        Keys k = Cut(m, v, kind, &rc);
        add(std::to_string(rc) + "/" + std::to_string(k.size()));
        for (const std::string& s : k) add(s);
        keys += long(k.size());
      }
  }
  SetClockSource(nullptr);
  EXPECT_GT(keys, 3000 * 10);
  EXPECT_EQ(h, 0xb4d3ee2bd2b98fc8ull) << "digest 0x" << std::hex << h << std::dec << ", keys " << keys;
}

// The stop-word look-up against a plain model: the list is walked in its order and the answer is
// the first word that is the same by xStrICmp, unless a word greater than the text comes first.
// Random lists, sorted and unsorted, with empty and missing words, of bytes around the case pairs
// (84 and up pair a byte with its neighbour in the lowest bit, below 84 no byte does).
TEST(KeyCutTest, StopWordLookUpMatchesALinearModel) {
  SampleDesc desc;
  std::mt19937 rng(661);
  const uint8_t bytes[] = {0x20, 0x41, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x61, 0x62, 0xE0, 0xE1, 3};
  auto word = [&] {
    std::string s;
    for (unsigned i = 0, n = rng() % 4; i < n; i++) s.push_back(char(bytes[rng() % sizeof bytes]));
    return s;
  };
  std::deque<std::string> pool;
  long hits = 0, checks = 0;
  for (int round = 0; round < 400; round++) {
    TWordInfo list;
    for (unsigned i = 0, n = rng() % 9; i < n; i++) {
      pool.push_back(word());
      list.words.push_back(pool.back().c_str());
    }
    if (rng() % 2)
      std::sort(list.words.begin(), list.words.end(),
                [](const char* a, const char* b) { return xStrICmp(a, b) < 0; });
    if (rng() % 4 == 0) list.words.insert(list.words.begin() + rng() % (list.words.size() + 1), nullptr);
    list.num = uint16_t(list.words.size());
    desc.d->WordLists.push_back(&list);
    KC_T m = Mode(CUT_WORD);
    m.words = int16_t(desc.d->WordOff + desc.d->WordLists.size() - 1);
    for (int q = 0; q < 30; q++) {
      std::string w = rng() % 3 == 0 && !pool.empty() ? pool[rng() % pool.size()] : word();
      bool model = false;
      for (const char* t : list.words) {
        if (!t) continue;
        int c = xStrICmp(t, w.c_str());
        if (c == 0) model = true;
        if (c >= 0) break;
      }
      TKeyCutPar kp;
      kp.CutMode = &m;
      kp.ProcKey = &w[0];
      EXPECT_EQ(is_stopword(&kp) != 0, model) << "round " << round << " word " << w;
      hits += model;
      checks++;
    }
    desc.d->WordLists.pop_back();
  }
  EXPECT_GT(hits, checks / 20);  // both answers are met often
  EXPECT_LT(hits, checks - checks / 20);
}

// Texts of plain bytes only (none below 32) take byte-wise paths in the word mode and in the
// finishing of keys, and a word-mode cut without exclusions or marks reads the value in place; the
// general character walk on a working copy must give the same keys, in the same order, with the
// same result. Random plain texts (separators, stop words, begin, end and kill characters,
// own-set letters from 84 up) through the sample's modes and through word modes with every set,
// stop lists, strings to exclude or none, and key lengths short enough to cut words, both ways.
// (Accented letters are escape pairs in the own set, so they are no plain bytes: the walk alone
// serves them.)
TEST(KeyCutTest, PlainTextPathsMatchTheCharacterWalk) {
  SampleDesc desc;
  SetClockSource(FixedClock);
  std::vector<KC_T> modes = SampleModes();
  static const std::string sep = OwnText(" -,/"), ends = OwnText(".;"), kill = OwnText("'\""),
                           begins = OwnText("([");
  for (CUT_T cut : {CUT_T(CUT_WORD), CUT_T(CUT_FULL), CUT_T(CUT_WORD | CUT_DUP),
                    CUT_T(CUT_WORD | CUT_DUP | CUT_MARK)})
    for (uint8_t len : {uint8_t(2), uint8_t(5), uint8_t(60)})
      for (int sets = 0; sets < 4; sets++) {
        KC_T m;
        m.cut_type = cut;
        m.mark_mode = NO_MARK;
        m.sep = sep.c_str();
        m.end_chs = sets & 1 ? ends.c_str() : nullptr;
        m.begin_chs = sets & 1 ? begins.c_str() : nullptr;
        m.kill_chs = sets & 2 ? kill.c_str() : nullptr;
        m.words = sets == 3 ? int16_t(minta::WL_NEVELO) : sets ? int16_t(minta::WL_STOP) : int16_t(255);
        m.keylen = len;
        modes.push_back(m);
        m.exl_words = int16_t(minta::WL_KIZAR);  // strings to exclude: the value is copied
        modes.push_back(m);
      }
  std::mt19937 rng(6601);
  const std::vector<std::string> pieces = {"a", "The", "the", "THE", "az", "Az", "kert", "ut", "1990",
                                           " ", " ", "  ", "-", "/", ".", ",", ";", "(", "[", "'",
                                           "\"", "#", "der", "egy", "hajnal", "x."};
  std::vector<std::string> plain;  // the pieces that are plain bytes in the own set
  for (const std::string& p : pieces) {
    std::string o = OwnText(p);
    if (std::all_of(o.begin(), o.end(), [](char c) { return uint8_t(c) >= 32; })) plain.push_back(o);
  }
  ASSERT_GE(plain.size(), pieces.size() - 3);
  long keys = 0;
  for (int round = 0; round < 2000; round++) {
    std::string v;
    for (unsigned i = 0, n = 1 + rng() % 10; i < n; i++) v += plain[rng() % plain.size()];
    if (rng() % 8 == 0) v += std::string(1, char(0x54 + rng() % 40));  // own-set letters, case pairs
    for (unsigned char c : v) ASSERT_GE(c, 32) << "the texts are plain";
    for (const KC_T& m : modes) {
      int rcFast = 0, rcWalk = 0;
      g_KeyCutFastPaths = true;
      Keys fast = Cut(m, v, kckText, &rcFast);
      g_KeyCutFastPaths = false;
      Keys walk = Cut(m, v, kckText, &rcWalk);
      g_KeyCutFastPaths = true;
      ASSERT_EQ(fast, walk) << "round " << round << " mode " << int(m.cut_type) << " len "
                            << int(m.keylen) << " text " << v;
      ASSERT_EQ(rcFast, rcWalk);
      keys += long(fast.size());
    }
  }
  SetClockSource(nullptr);
  EXPECT_GT(keys, 2000L * long(modes.size()) / 2);
}

// A callback may cut again (a key list's callback that reads a linked record does): nested cuts,
// deeper than the working texts kept per thread, each give their own keys and leave the outer
// cut's text and words whole, on the byte-wise paths and on the character walk.
TEST(KeyCutTest, NestedCutsKeepTheirOwnTexts) {
  SampleDesc sd;
  static KC_T m = Mode(CUT_WORD);
  enum { kDepth = 7 };
  static std::vector<Keys> got;
  auto value = [](int d) { return OwnText("a" + std::to_string(d) + " b" + std::to_string(d)); };
  struct Nest {
    static int Cb(TKeyCutPar* kp) {
      int d = int(reinterpret_cast<intptr_t>(kp->PPar));
      got[size_t(d)].push_back(std::string(kp->ProcKey, kp->ProcKeyLen));
      if (d + 1 >= kDepth) return 0;
      std::string v = OwnText("a" + std::to_string(d + 1) + " b" + std::to_string(d + 1));
      TKeyCutPar in;
      in.ProcKey = &v[0];
      in.ProcKeyLen = uint32_t(v.size());
      in.CutMode = &m;
      in.KeyProcFn = Cb;
      in.PPar = reinterpret_cast<void*>(intptr_t(d + 1));
      return it_key_cut_field(&in);
    }
  };
  for (bool fast : {true, false}) {
    g_KeyCutFastPaths = fast;
    got.assign(kDepth, Keys());
    std::string v = value(0);
    TKeyCutPar kp;
    kp.ProcKey = &v[0];
    kp.ProcKeyLen = uint32_t(v.size());
    kp.CutMode = &m;
    kp.KeyProcFn = Nest::Cb;
    kp.PPar = nullptr;
    EXPECT_EQ(it_key_cut_field(&kp), 0);
    EXPECT_EQ(v, value(0));
    for (int d = 0; d < kDepth; d++) {
      ASSERT_EQ(got[size_t(d)].size(), size_t(2) << d) << "depth " << d;
      for (size_t i = 0; i < got[size_t(d)].size(); i++)
        EXPECT_EQ(got[size_t(d)][i], T((i % 2 ? "b" : "a") + std::to_string(d))) << d << "/" << i;
    }
  }
  g_KeyCutFastPaths = true;
}

// The year mode: the years a cataloguer reads in a date text, as number keys and as texts of four
// digits, one table of the forms catalogues write.
TEST(KeyCutTest, YearModeKeysTheYearsACataloguerReads) {
  SampleDesc sd;
  KC_T years;
  years.cut_type = CUT_YEAR;
  years.mark_mode = NO_MARK;
  years.keylen = 10;
  auto run = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t y = from; y <= to; y++) v.push_back(y);
    return v;
  };
  struct Case {
    const char* text;
    std::vector<uint32_t> years;
  } cases[] = {
      {"1845", {1845}},
      {"0042", {42}},                        // four digits alone, the zeros kept in the text
      {"184", {}},
      {"1845.", {1845}},
      {"[1952]", {1952}},
      {"c1995", {1995}},
      {"p1992", {1992}},
      {"[1985?]", {1985}},
      {"[ca. 1940]", {1940}},
      {"1886?]", {1886}},
      {"44(1969)", {1969}},                  // an era's year, then the year
      {"[49 i.e. 1974]", {1974}},            // the corrected year
      {"1897 [i.e. 1879]", {1879}},          // a wrong year of four digits too
      {"1975, c1974", {1975, 1974}},         // two years, not a run
      {"[197-?]", run(1970, 1979)},          // a decade
      {"[196-]", run(1960, 1969)},
      {"p2000-<p2001>", {2000, 2001}},       // a run written with a hyphen
      {"between 1973 and 1991", run(1973, 1991)},
      {"[between 1981 and 1986]", run(1981, 1986)},
      {"1900-1950", {1900, 1950}},           // more than 20 years: the two years
      {"1981 and 1986", {1981, 1986}},       // "and" without "between"
      {"[19--]", {}},                        // a century names no year
      {"[n.d.]", {}},
      {"vol. 12", {}},
      {"12345", {}},                         // five digits are no year
      {"", {}},
  };
  for (const Case& c : cases) {
    Keys numbers = Cut(years, OwnText(c.text), kckNumber), texts = Cut(years, OwnText(c.text), kckText);
    Keys wantNumbers, wantTexts;
    for (uint32_t y : c.years) {
      wantNumbers.push_back(N(y));
      char b[8];
      snprintf(b, sizeof b, "%04u", y);
      wantTexts.push_back(std::string(b) + std::string(1, '\0'));
    }
    EXPECT_EQ(numbers, wantNumbers) << c.text;
    EXPECT_EQ(texts, wantTexts) << c.text;
  }
}

