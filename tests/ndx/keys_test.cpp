// Keys: the order of every key type, collation, key conversion and cutting, pattern match, and
// the item accessors of both page layouts.
#include <random>

#include "ndxtest.h"
#include "qvdate.h"

namespace {
using namespace ndxt;

// Checks how index keys are compared, converted, cut and matched, and how items are read from
// pages, mostly on INDEXFILE headers built in memory with no index file open. Expected answers
// come from two sources: tables of hand-written cases, and slow plain models (WalkAll, RefMatch,
// ModelPageCheck) that run beside the engine on pseudo-random input. The generators have fixed
// seeds, so a failure repeats. Collation tests first put their tables into the fixture's
// description with SetTable, because the comparison calls name a table only by number.
class KeysTest : public NdxFixture {
 protected:
  // Sets collation table n of the description.
  void SetTable(int n, const TConvTable& t) {
    TDbaseInfo* d = desc_.get();
    const TConvTable* own = d->Own(t);
    // Table numbers start at TblOff, so n must not be below it: the difference is turned into an
    // unsigned index and would become huge. Slots skipped by the resize hold null, meaning no
    // table of that number.
    size_t i = size_t(n - d->TblOff);
    if (d->ConvTables.size() <= i) d->ConvTables.resize(i + 1, nullptr);
    d->ConvTables[i] = own;
  }
  // Every code weighs code << 4; '~' is an article (0x2000), '-' is ignored.
  static TConvTable TestTable() {
    TConvTable t;
    // The largest plain weight is 511 << 4 = 0x1FF0, just below 0x2000, so no ordinary code
    // carries the article bit by accident. '~' becomes 0x2000 | 0x7E0 = 0x27E0.
    for (int c = 0; c < 512; ++c) t.w[c] = uint16_t(c << 4);
    t.w['~'] = uint16_t(0x2000 | ('~' << 4));
    t.w['-'] = 0;
    return t;
  }
  // Builds an index in memory from its header fields alone. The fields must be set before
  // ndx_reset_cursor, which works out keylen from the key and data types; the item accessors and
  // the layout check depend on that length.
  static INDEXFILE Index(uint16_t ktype, int16_t ctbl = -1, uint8_t status = 0,
                         uint16_t dtype = DREF_FLD) {
    INDEXFILE idx;
    idx.ch.ktype = ktype;
    idx.ch.dtype = dtype;
    idx.ch.ctbl_no = ctbl;
    idx.ch.status = status;
    ndx_reset_cursor(&idx);
    return idx;
  }
};

// Takes ints so that values such as 0x80 can be listed without a cast; each is cut to one byte.
// Zero bytes are kept, which a plain string literal passed as a C string would lose.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

// The low n bytes of v, lowest first: Le(0xFFFE, 2) gives FE FF, which is -2 as a 16-bit integer.
// n may be at most 4, since a shift by 32 or more is undefined.
std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
  return s;
}

TEST_F(KeysTest, EveryKeyTypeHasItsOrder) {
  struct Case {
    const char* what;
    uint16_t ktype;
    std::string a, b;
    int want;
  } cases[] = {
      {"CHAR is signed", CHAR_FLD, Bytes({0x80}), Bytes({0x01}), -1},
      {"BYTE is unsigned", BYTE_FLD, Bytes({0x80}), Bytes({0x01}), 1},
      {"INT is signed", INT_FLD, Le(0xFFFE, 2), Le(1, 2), -1},
      {"WORD is unsigned", WORD_FLD, Le(0xFFFF, 2), Le(1, 2), 1},
      {"LONG 2^31-1 above -1", LONG_FLD, Le(0x7FFFFFFF, 4), Le(0xFFFFFFFF, 4), 1},
      {"LONG -5 below 3", LONG_FLD, Le(uint32_t(-5), 4), Le(3, 4), -1},
      {"LONG -2^31 below 2^31-1", LONG_FLD, Le(0x80000000u, 4), Le(0x7FFFFFFF, 4), -1},
      {"LONG equal", LONG_FLD, Le(77, 4), Le(77, 4), 0},
      {"DWORD is unsigned", DWORD_FLD, Le(0xFFFFFFFF, 4), Le(1, 4), 1},
      {"DATE by day number", DATE_FLD, Le(738000, 4), Le(5, 4), 1},
      {"DREF data file first", DREF_FLD, Le(5, 3) + Bytes({1, 1, 0}), Le(1, 3) + Bytes({2, 1, 0}), -1},
      {"DREF then UniqNum low byte first", DREF_FLD, Le(5, 3) + Bytes({1, 0x00, 0x01}),
       Le(5, 3) + Bytes({1, 0x01, 0x00}), -1},
      {"coded keys are equal", 0x2103, Bytes({3}), Bytes({9}), 0},
      {"attribute keys are equal", 0x2201, Le(3, 2), Le(9, 2), 0},
      {"buffer keys are equal", 0x4204, "abcd", "zzzz", 0},
      {"float keys are equal", FLOAT_FLD, Le(1, 4), Le(2, 4), 0},
      {"text without table: strcmp", CSTR_FLD, std::string("abc\0", 4), std::string("abd\0", 4), -1},
      {"text: a prefix is smaller", CSTR_FLD, std::string("ab\0", 3), std::string("abc\0", 4), -1},
  };
  // The expected values are compared exactly, so comp_keys has to answer -1, 0 or 1 here, and
  // swapping the keys has to negate the answer. The case of 2^31-1 against -1 catches a comparison
  // by 32-bit subtraction, whose result would overflow to a negative number. The last DREF case
  // holds bytes 00 01 against 01 00: as little-endian numbers 256 and 1, yet the first key is
  // smaller because the low byte decides first.
  for (auto& c : cases) {
    INDEXFILE idx = Index(c.ktype);
    EXPECT_EQ(c.want, comp_keys(&idx, c.a.data(), c.b.data(), PONTOS)) << c.what;
    EXPECT_EQ(-c.want, comp_keys(&idx, c.b.data(), c.a.data(), PONTOS)) << c.what;
  }
}

TEST_F(KeysTest, ConnectedKeysAreOrderedByTheirDrefOnlyWithOwnDref) {
  INDEXFILE idx = Index(CSTR_FLD, -1, NDX_kapcsolodo);
  // In a connected key six bytes of dref follow the text's terminator. Both texts are equal and
  // both drefs name data file 1, so only record 7 against record 3 can tell them apart, and that
  // part is looked at only with OWN_DREF.
  std::string a = std::string("abc\0", 4) + Le(7, 3) + Bytes({1, 1, 0});
  std::string b = std::string("abc\0", 4) + Le(3, 3) + Bytes({1, 1, 0});
  EXPECT_EQ(0, comp_keys(&idx, a.data(), b.data(), PONTOS));
  EXPECT_EQ(1, comp_keys(&idx, a.data(), b.data(), OWN_DREF));
}

TEST_F(KeysTest, CollationReadsWeightsMarkupAndEscapes) {
  SetTable(12, TestTable());
  // Literals such as "\x1c" "ab" are split on purpose: a hex escape takes every hex digit after
  // it, so joined together the letters a and b would become part of the escape.
  struct Case {
    const char* what;
    std::string a, b;
    bool prefix;
    int want;  // sign
  } cases[] = {
      {"plain order", "ab", "ac", false, -1},
      {"a leading article is ignored", "~abc", "abc", false, 0},
      {"an article inside counts", "ab~c", "abc", false, 1},
      {"an ignored character", "a-b", "ab", false, 0},
      {"28 reverses the order", "\x1c" "ab", "\x1c" "ac", false, 1},
      {"27 sets it back", "\x1c\x1b" "ab", "ac", false, -1},
      {"a sort section weighs nothing", "a\x0fzz\x10" "b", "ab", false, 0},
      {"17 also ends a section", "a\x0fzz\x11" "b", "ab", false, 0},
      {"escaped codes weigh their table value", "\x03\x05", "\x03\x06", false, -1},
      {"a 3 at the end ends the text", "ab\x03", "ab", false, 0},
      {"14 weighs 1", "a\x0e", "a", false, 1},
      {"29 weighs 1 at once", "\x1d" "a", "a", false, -1},
      {"29 leaves the article rule as it is", "\x1d~a", "\x1d" "a", false, 0},
      {"bytes 1-13 weigh nothing", "a\x01\x02\x05\x0d" "b", "ab", false, 0},
      {"prefix: a search text that begins the key", "ab", "abc", true, 0},
      {"prefix: a longer key gives its next weight", "abc", "ab", true, 1},
      {"prefix: different", "ac", "abc", true, 1},
      {"longer text is greater", "abc", "ab", false, 1},
  };
  for (auto& c : cases) {
    // ndxSCT answers with a difference of weights, not with -1, 0 or 1, so only its sign is
    // compared. For "ab~c" against "abc" the third weights are 0x7E0 and 0x630, which gives 432.
    int r = ndxSCT(c.a.c_str(), c.b.c_str(), 12, 12, c.prefix);
    EXPECT_EQ(c.want, (r > 0) - (r < 0)) << c.what;
  }
  // The size of the answer matters here too: once the second text has ended, prefix mode gives the
  // next weight of the first, 99 << 4 = 1584.
  EXPECT_EQ(int('c') << 4, ndxSCT("abc", "ab", 12, 12, true));
}

TEST_F(KeysTest, CollationWithoutTableIsStrcmpAndPrefixCompare) {
  EXPECT_LT(ndxSCT("abc", "abd", -1, -1, false), 0);
  EXPECT_GT(ndxSCT("b", "abc", -1, -1, false), 0);
  EXPECT_EQ(0, ndxSCT("ab", "abc", -1, -1, true));
  EXPECT_GT(ndxSCT("abc", "ab", -1, -1, false), 0);
  EXPECT_GT(ndxSCT("\xe1", "a", -1, -1, false), 0);  // bytes compare unsigned
}

TEST_F(KeysTest, Table7ReplacesTheSearchTableForLowAndEscapedCodes) {
  TConvTable flat, fine = TestTable();
  // With every weight equal to 5, table 7 cannot tell two characters apart, while table 8 can. A
  // result of 0 therefore shows that table 7 was used, and a negative one that table 8 was.
  for (auto& w : flat.w) w = 5;
  SetTable(7, flat);
  SetTable(8, fine);
  ASSERT_EQ(8, KERES_TBL);
  EXPECT_EQ(0, ndxSCT("A", "B", 8, 7, false));             // 0x41, 0x42 <= 83: table 7
  EXPECT_LT(ndxSCT("a", "b", 8, 7, false), 0);             // 0x61, 0x62: table 8
  EXPECT_EQ(0, ndxSCT("\x03\x01", "\x03\x02", 8, 7, false));  // from 256: table 7
  EXPECT_LT(ndxSCT("A", "B", 8, 9, false), 0);             // another own table: table 8
  EXPECT_LT(ndxSCT("A", "B", 9, 7, false), 0);             // not the search table: no change
}

TEST_F(KeysTest, TextIndexesOrderBySearchTableThenOwnTable) {
  TConvTable coarse = TestTable(), fine = TestTable();
  coarse.w['A'] = coarse.w['a'];  // the search table does not tell A from a
  SetTable(8, coarse);
  SetTable(12, fine);
  INDEXFILE idx = Index(CSTR_FLD, 12);
  std::string a("Ab\0", 3), b("ab\0", 3), c("ac\0", 3);
  // Under the coarse search table both texts weigh the same, so without PONTOS they are equal.
  // With PONTOS the tie goes to table 12, where 'A' weighs 0x410 and 'a' 0x610. A difference found
  // by the search table, as for "Ab" and "ac", needs no second pass.
  EXPECT_EQ(0, comp_keys(&idx, a.data(), b.data(), 0));
  EXPECT_LT(comp_keys(&idx, a.data(), b.data(), PONTOS), 0);
  EXPECT_LT(comp_keys(&idx, a.data(), c.data(), 0), 0);
  EXPECT_EQ(0, comp_keys(&idx, "a", "ab", CSONKA));
}

// The collation walk as it was before the common head of plain characters was skipped: every
// character of both texts weighed from the start. The engine's answer must be the same number
// for every pair of texts.
int WalkAll(const char* a, const char* b, const uint16_t* w, const uint16_t* mark, bool prefix) {
  // Reading position of one text. While nothing is true no weight has been met yet and articles
  // are skipped; ended is set once the terminator is reached, and s then stays on it, so further
  // calls keep answering -1.
  struct Side {
    const unsigned char* s;
    bool nothing = true, ended = false;
  } x{reinterpret_cast<const unsigned char*>(a)}, y{reinterpret_cast<const unsigned char*>(b)};
  // Section and direction belong to the comparison, not to one text: a 15 or 28 read in one text
  // also acts on the other. This makes the order of reading, first x and then y, part of the rule.
  bool section = false, desc = false;
  auto next = [&](Side& t) -> int {
    for (;;) {
      unsigned c = *t.s, v = 0;
      if (c == 0) {
        t.ended = true;
        return -1;
      }
      if (c == 3) {
        // A 3 with nothing after it has no code to escape. The position moves only onto the
        // terminator, where stepping by two would run past the end of the text.
        if (t.s[1] == 0) {
          t.ended = true;
          ++t.s;
          return -1;
        }
        // The byte after the 3 selects the upper half of the table: 3 followed by 5 is code 0x105.
        // The highest is 0x1FF = 511, the last of the 512 weights.
        unsigned code = 0x100 + t.s[1];
        t.s += 2;
        v = section ? 0 : (mark ? mark : w)[code];
      } else {
        ++t.s;
        if (c >= 30)
          v = section ? 0 : ((mark && c <= 83) ? mark : w)[c];
        else if (c == 14)
          v = 1;
        else if (c == 15)
          section = true;
        else if (c == 16 || c == 17)
          section = false;
        else if (c == 27)
          desc = false;
        else if (c == 28)
          desc = true;
        else if (c == 29)
          return 1;
      }
      if (v == 0) continue;
      // An article counts only after some other weight has been met; then its marker bit is
      // removed and the rest is its weight. A value of exactly 0x2000 leaves 0 and never counts.
      // Code 29 returns before this point and leaves nothing unchanged, so an article after it is
      // still a leading one.
      if (v & 0x2000) {
        if (t.nothing) continue;
        v &= ~0x2000u;
        if (v == 0) continue;
      }
      t.nothing = false;
      return int(v);
    }
  };
  for (;;) {
    int wa = next(x);
    // In prefix mode the end of the first text settles the answer before the second is read again,
    // so markup still waiting there can no longer turn the direction.
    if (wa < 0 && prefix) return 0;
    int wb = next(y);
    int d = (wb < 0 && prefix) ? wa : (wa < 0 ? 0 : wa) - (wb < 0 ? 0 : wb);
    // Weights returned by next are never 0, so a zero difference with one text ended means that
    // both have ended. The walk goes on only while the weights agree and both texts have more to
    // give.
    if (d == 0 && !x.ended && !y.ended) continue;
    return desc ? -d : d;
  }
}

TEST_F(KeysTest, CollationAnswersAsTheFullWalkOnRandomTexts) {
  // Table 12: articles (0x2000, one of them weighing nothing else), ignored characters, equal
  // weights; tables 7-9 are the sample description's own.
  TConvTable t12 = TestTable();
  t12.w['~'] = 0x2000;
  t12.w['A'] = uint16_t(0x2000 | ('a' << 4));
  t12.w['B'] = t12.w['b'];
  t12.w[0x105] = uint16_t(0x2000 | 0x300);
  t12.w[0x106] = 0;
  SetTable(12, t12);
  // The values stand on both sides of the walk's limits: 30 is the first code weighed by a table,
  // 83 the last plain one that the mark table may weigh. No list holds a zero byte, so c_str()
  // always passes the whole generated text.
  const unsigned char plain[] = {'a', 'b', 'c', 'A', 'B',  'C',  '~',  '-',  ' ', '0',
                                 30,  31,  83,  84,  0x7F, 0x80, 0xE1, 0xF5, 0xFF};
  const unsigned char markup[] = {1, 2, 3, 3, 5, 13, 14, 15, 16, 17, 26, 27, 28, 29};
  std::mt19937 rng(9173);
  auto text = [&](size_t n, int markupIn) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
      s += char(int(rng() % 100) < markupIn ? markup[rng() % sizeof markup]
                                            : plain[rng() % sizeof plain]);
    return s;
  };
  const std::pair<int, int> tables[] = {
      {KERES_TBL, 7}, {KERES_TBL, KERES_TBL}, {KERES_TBL, 9}, {7, 7}, {9, 9},
      {12, 12},       {KERES_TBL, 12}};
  long differ = 0, zero = 0;
  for (int i = 0; i < 60000; ++i) {
    // A common head (plain, or now and then with markup), then tails of their own that often
    // begin alike or end at once.
    int markupIn = i % 3 == 0 ? 0 : i % 3 == 1 ? 5 : 30;
    std::string head = text(rng() % 24, markupIn);
    std::string a = head + text(rng() % 6, markupIn), b = head + text(rng() % 6, markupIn);
    if (rng() % 8 == 0) b = a;
    // The length runs from 0 to the full size of a, so b may be empty, a true beginning of a, or a
    // itself. This exercises texts that end at different moments.
    if (rng() % 8 == 0) b = a.substr(0, rng() % (a.size() + 1));
    // Seven table pairs turn with i while the markup share turns with i % 3. As 7 and 3 have no
    // common factor, all 21 combinations come up.
    auto [t1, t2] = tables[size_t(i) % (sizeof tables / sizeof tables[0])];
    const uint16_t* w = ndx_table(t1);
    ASSERT_NE(nullptr, w) << t1;
    const uint16_t* mark =
        (t1 == KERES_TBL && t2 == NDX_MARK_TBL) ? ndx_table(NDX_MARK_TBL) : nullptr;
    for (bool prefix : {false, true}) {
      int want = WalkAll(a.c_str(), b.c_str(), w, mark, prefix);
      ASSERT_EQ(want, ndxSCT(a.c_str(), b.c_str(), t1, t2, prefix))
          << "tables " << t1 << "," << t2 << " prefix " << prefix << " texts '" << a << "' '" << b
          << "'";
      ASSERT_EQ(WalkAll(b.c_str(), a.c_str(), w, mark, prefix),
                ndxSCT(b.c_str(), a.c_str(), t1, t2, prefix));
      (want ? differ : zero)++;
    }
  }
  // Both answers were met often (the texts are not all unequal).
  EXPECT_GT(zero, 20000);
  // Each of the 60000 rounds adds two counts, one for each prefix setting, so 120000 in total.
  // Both floors guard against a generator that would produce almost nothing but one kind of
  // answer.
  EXPECT_GT(differ, 20000);
}

TEST_F(KeysTest, CreateKeyWritesTheStoredFormOfEachType) {
  struct Case {
    uint16_t ktype;
    const char* text;
    std::string want;
  } cases[] = {
      {CHAR_FLD, "-5", Le(0xFFFB, 2)},
      {BYTE_FLD, "200", Le(200, 2)},
      {INT_FLD, "-2", Le(0xFFFE, 2)},
      {WORD_FLD, "65535", Le(0xFFFF, 2)},
      {LONG_FLD, "-2", Le(0xFFFFFFFE, 4)},
      {DWORD_FLD, "4294967295", Le(0xFFFFFFFF, 4)},
      {0x4204, "wxyz-tail", "wxyz"},
  };
  for (auto& c : cases) {
    INDEXFILE idx = Index(c.ktype);
    char out[16];
    // The 0x55 filling shows how far create_key writes. CHAR and BYTE keys take two bytes, so "-5"
    // becomes FB FF, and the byte right after the stored form must still be 0x55. For the float
    // index below, an untouched first byte shows that nothing was written.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(1, create_key(&idx, c.text, out, nullptr));
    EXPECT_EQ(c.want, std::string(out, c.want.size())) << c.ktype;
    EXPECT_EQ(0x55, out[c.want.size()]) << c.ktype;
  }
  INDEXFILE date = Index(DATE_FLD);
  char out[16];
  create_key(&date, "20240131", out, nullptr);
  int32_t day;
  memcpy(&day, out, 4);
  EXPECT_EQ(StrToDate("20240131"), day);
  EXPECT_GT(day, 700000);
  INDEXFILE dref = Index(DREF_FLD);
  const char ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memset(out, 0, sizeof out);
  create_key(&dref, ref, out, nullptr);
  EXPECT_EQ(std::string(ref, 6), std::string(out, 6));
  EXPECT_EQ(0, out[6]);
  INDEXFILE flt = Index(FLOAT_FLD);
  memset(out, 0x55, sizeof out);
  create_key(&flt, "1.5", out, nullptr);
  EXPECT_EQ(0x55, out[0]);
}

TEST_F(KeysTest, CreateKeyCutsTextsAndAppliesTheMask) {
  INDEXFILE idx = Index(CSTR_FLD);
  char out[200];
  std::string lng(150, 'x');
  create_key(&idx, lng.c_str(), out, nullptr);
  // A text key has at most 127 characters and a terminator, 128 bytes. A connected one must also
  // leave room for its six-byte dref: 121 + 1 + 6 = 128.
  EXPECT_EQ(127u, strlen(out));
  INDEXFILE conn = Index(CSTR_FLD, -1, NDX_kapcsolodo);
  create_key(&conn, lng.c_str(), out, nullptr);
  EXPECT_EQ(121u, strlen(out));
  create_key(&idx, "ab\x1a" "cd", out, "x");
  EXPECT_STREQ("ab", out);
  create_key(&idx, "abcd", out, "x");
  EXPECT_STREQ("abcd", out);
  create_key(&idx, "abcd", out, "\x1a" "x");
  EXPECT_STREQ("", out);
  create_key(&idx, "ab\x1a" "cd", out, "");
  EXPECT_STREQ("ab\x1a" "cd", out);
}

TEST_F(KeysTest, TaxkeyCutsLongKeysToTheirLimits) {
  INDEXFILE conn = Index(CSTR_FLD, -1, NDX_kapcsolodo);
  // The dref is appended as a C string, so none of its six bytes may be zero or it would be cut
  // short here. After taxkey it has to follow the new terminator: text in bytes 0 to 120, zero at
  // 121, dref from 122 to 127.
  std::string key = std::string(200, 'c') + std::string(1, '\0') + "\x01\x02\x03\x30\x05\x06";
  char buf[200];
  const char* k = taxkey(&conn, key.data(), buf);
  ASSERT_EQ(buf, k);
  EXPECT_EQ(121u, strlen(k));
  EXPECT_EQ(0, k[121]);
  EXPECT_EQ(std::string("\x01\x02\x03\x30\x05\x06"), std::string(k + 122, 6));
  INDEXFILE plain = Index(CSTR_FLD);
  std::string p(130, 'p');
  k = taxkey(&plain, p.c_str(), buf);
  EXPECT_EQ(127u, strlen(k));
  std::string shortKey = "short";
  // A key within its limit, like any key of a fixed type, comes back as the caller's own pointer
  // and buf is not used. The result therefore lives only as long as whichever of the two it points
  // to.
  EXPECT_EQ(shortKey.c_str(), taxkey(&plain, shortKey.c_str(), buf));
  INDEXFILE fixed = Index(LONG_FLD);
  EXPECT_EQ(p.c_str(), taxkey(&fixed, p.c_str(), buf));
}

// The matching rule with every 26 trying each place of the text recursively.
int RefMatch(const char* t, const char* p, int t1, int t2) {
  for (;;) {
    if (*p == 26) {
      while (*p == 26) ++p;
      if (!*p) return 1;
      for (; *t; ++t) {
        // One character is compared as a text of its own, with the following byte added when it is
        // 1, 2 or 3. Equality is that of the collation: under table 12 '-' and a lone '~' both
        // weigh nothing, so they match each other.
        char a[3] = {t[0], 0, 0}, b[3] = {p[0], 0, 0};
        if (t[0] >= 1 && t[0] <= 3) a[1] = t[1];
        if (p[0] >= 1 && p[0] <= 3) b[1] = p[1];
        if (ndxSCT(a, b, t1, t2, false) == 0 && RefMatch(t + 1, p + 1, t1, t2)) return 1;
      }
      return 0;
    }
    if (!*t) {
      while (*p == 26) ++p;
      return *p == 0;
    }
    if (!*p) return 0;
    char a[3] = {t[0], 0, 0}, b[3] = {p[0], 0, 0};
    if (t[0] >= 1 && t[0] <= 3) a[1] = t[1];
    if (p[0] >= 1 && p[0] <= 3) b[1] = p[1];
    if (ndxSCT(a, b, t1, t2, false) != 0) return 0;
    ++t;
    ++p;
  }
}

TEST_F(KeysTest, PatternMatchCases) {
  struct Case {
    const char* text;
    const char* pat;
    int want;
  } cases[] = {
      {"abc", "abc", 1}, {"abc", "abd", 0}, {"abc", "a\x1a", 1}, {"abc", "\x1a" "c", 1},
      {"abc", "\x1a" "b", 0}, {"abc", "a\x1a\x1a" "c", 1}, {"", "\x1a", 1}, {"", "", 1},
      {"a", "", 0}, {"", "a", 0}, {"ab", "ab\x1a", 1}, {"abcabd", "\x1a" "abd", 1},
      {"abcabd", "a\x1a" "c\x1a" "d", 1}, {"abc", "abcd", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.want, str_match(c.text, c.pat, -1, -1)) << c.text << " / " << c.pat;
    // The recursive rule has to give the hand-written answers as well, since the random test below
    // takes it as the measure.
    EXPECT_EQ(c.want, RefMatch(c.text, c.pat, -1, -1)) << c.text << " / " << c.pat;
  }
}

TEST_F(KeysTest, PatternMatchAgreesWithTheRecursiveRule) {
  SetTable(12, TestTable());
  std::mt19937 rng(17);
  const char tx[] = {'a', 'b', '-', '~', 3, 2};
  const char px[] = {'a', 'b', '-', 26, 26, 3};
  for (int i = 0; i < 4000; ++i) {
    std::string t, p;
    // Texts stay below 8 characters and patterns below 7, because the reference retries every
    // place after each wildcard and its work grows steeply with length. Two of the six pattern
    // characters are 26, so about a third of each pattern is wildcards.
    int tl = int(rng() % 8), pl = int(rng() % 7);
    for (int k = 0; k < tl; ++k) t += tx[rng() % sizeof tx];
    for (int k = 0; k < pl; ++k) p += px[rng() % sizeof px];
    int table = (i & 1) ? 12 : -1;
    ASSERT_EQ(RefMatch(t.c_str(), p.c_str(), table, table), str_match(t.c_str(), p.c_str(), table, table))
        << "text " << t << " pattern " << p << " table " << table;
  }
}

TEST_F(KeysTest, PatternWithManyWildcardsThatFailsAtTheEndIsAnsweredAtOnce) {
  std::string text(127, 'a');
  std::string pat;
  // Sixty wildcards, each followed by 'a', can be laid over 127 equal letters in an enormous
  // number of ways, and the final 'b' makes all of them fail. A matcher that tried them one by one
  // would not finish. With the last letter changed to 'a' the pattern needs 61 letters, which the
  // text has.
  for (int i = 0; i < 60; ++i) pat += "\x1a" "a";
  pat += "b";
  EXPECT_EQ(0, str_match(text.c_str(), pat.c_str(), -1, -1));
  SetTable(12, TestTable());
  EXPECT_EQ(0, str_match(text.c_str(), pat.c_str(), 12, 12));
  pat.back() = 'a';
  EXPECT_EQ(1, str_match(text.c_str(), pat.c_str(), -1, -1));
}

// A variable-layout page built by hand: items stored from the end, offsets at the front.
void BuildVarPage(NDX_STACKREC* p, const std::vector<std::string>& items) {
  memset(p, 0, sizeof *p);
  int end = NDX_PAGEBUF;
  for (size_t i = 0; i < items.size(); ++i) {
    // Item lengths are not stored: an item ends where the one before it begins, and item 0 ends at
    // the end of the buffer. Two items of 13 bytes in 2040 lie at 2027 and 2014, leaving empty =
    // 2014 - 4 = 2010. Nothing is checked here, so the caller must pass items that fit together
    // with two bytes of offset each.
    int off = end - int(items[i].size());
    memcpy(p->pagebuf + off, items[i].data(), items[i].size());
    int16_t o = int16_t(off);
    memcpy(p->pagebuf + 2 * i, &o, 2);
    end = off;
  }
  p->items = uint16_t(items.size());
  p->empty = uint16_t(end - 2 * int(items.size()));
}

TEST_F(KeysTest, VariableItemsAreReadWithinTheirBounds) {
  INDEXFILE idx = Index(CSTR_FLD);
  ASSERT_EQ(0, idx.keylen);
  NDX_STACKREC p;
  std::string d1 = Le(5, 3) + Bytes({48, 1, 0}), d2 = Le(9, 3) + Bytes({48, 1, 0});
  BuildVarPage(&p, {Le(0, 3) + std::string("abc\0", 4) + d1, Le(7, 3) + std::string("abd\0", 4) + d2});
  ASSERT_EQ(0, ndx_page_valid(&idx, &p));
  char key[128];
  uint8_t dref[40];
  ASSERT_TRUE(prepare_key_dref(&idx, &p, 1, key, dref));
  EXPECT_STREQ("abd", key);
  EXPECT_EQ(d2, std::string(reinterpret_cast<char*>(dref), 6));
  EXPECT_FALSE(prepare_key_dref(&idx, &p, 2, key, dref));
  EXPECT_FALSE(prepare_key_dref(&idx, &p, -1, key, dref));
  EXPECT_EQ(7u, prepare_go_ptr(&idx, &p, 1));
  EXPECT_EQ(0u, prepare_go_ptr(&idx, &p, 2));
  EXPECT_EQ(13 + 2, itemlen(&idx, &p, 0));
  NDX_ITEM it;
  ASSERT_TRUE(item_struct(&idx, &p, 1, &it));
  EXPECT_EQ(15, int(it.len));
  EXPECT_EQ(7u, rpt_get(it.go_ptr));
  // The texts are equal, so REC_DREF lets the record numbers decide, 5 against the stored 9.
  // PONTOS stops at the text and finds the keys equal.
  EXPECT_EQ(-1, tacompkeys(&idx, "abd", reinterpret_cast<const uint8_t*>(d1.data()), &p, 1, REC_DREF));
  EXPECT_EQ(0, tacompkeys(&idx, "abd", reinterpret_cast<const uint8_t*>(d1.data()), &p, 1, PONTOS));
  // Damaged pages are refused before any access.
  NDX_STACKREC bad = p;
  // Item 0 fills bytes 2027 to 2039: three of pointer, three letters, the terminator at 2033 and
  // six of dref.
  bad.pagebuf[NDX_PAGEBUF - 7] = 'x';  // the terminator of item 0's key is gone
  EXPECT_NE(0, ndx_page_valid(&idx, &bad));
  bad = p;
  int16_t o = 2040;
  memcpy(bad.pagebuf, &o, 2);  // item 0 of length 0
  EXPECT_NE(0, ndx_page_valid(&idx, &bad));
  bad = p;
  o = 3;
  memcpy(bad.pagebuf + 2, &o, 2);  // an offset inside the offset table
  EXPECT_NE(0, ndx_page_valid(&idx, &bad));
  EXPECT_FALSE(prepare_key_dref(&idx, &bad, 1, key, dref));
  bad = p;
  bad.empty = 7;
  EXPECT_NE(0, ndx_page_valid(&idx, &bad));
  // fill_page clears the space between the offset table and the last item.
  bad = p;
  bad.pagebuf[100] = 9;
  fill_page(&idx, &bad);
  EXPECT_EQ(0, ndx_page_valid(&idx, &bad));
  EXPECT_EQ(0, bad.pagebuf[100]);
}

// The layout check of variable pages against a plain model of the layout, byte by byte: every
// page built by the rules passes, and every damaged copy (header, offsets, key terminators, data
// lengths) gets the model's answer, the kind of fault included.
int ModelPageCheck(const NDX_STACKREC& p, int ds, int connExtra) {
  if (p.items > NDX_MAX_ITEMS || p.empty > NDX_PAGEBUF) return PAGE_NUM_ERR;
  const int n = p.items;
  int prev = NDX_PAGEBUF;
  for (int i = 0; i < n; ++i) {
    int16_t o;
    memcpy(&o, p.pagebuf + 2 * i, 2);
    // Offsets must fall strictly and stay behind the offset table. They are read as signed, so a
    // damaged high byte can give a negative value, which the first comparison refuses. The first
    // faulty item decides the error code, so a bad key in item 0 is reported before a bad offset
    // in item 1.
    if (o < 2 * n || o >= prev || prev - o > NDX_MAX_NEIGHBOUR) return PAGE_NUM_ERR;
    const int key = o + 3, room = prev - key;
    if (room < 0) return KEY_PREP_ERR;
    int z = key;
    while (z < prev && p.pagebuf[z] != 0) ++z;
    if (z == prev) return KEY_PREP_ERR;
    const int klen = z - key + 1 + connExtra;
    if (klen > NDX_MAX_KEYPART || klen > room) return KEY_PREP_ERR;
    int dlen = ds;
    if (!ds) {
      // Without a fixed size the data gives its own length: the seventh byte counts what follows
      // the first seven. That byte may be read only after it is known to lie inside the item. Key
      // and data must then fill the item exactly, with no byte left over.
      if (klen + 7 > room) return KEY_PREP_ERR;
      dlen = 7 + p.pagebuf[key + klen + 6];
    }
    if (dlen > NDX_MAX_DATA || klen + dlen != room) return KEY_PREP_ERR;
    prev = o;
  }
  return p.empty == prev - 2 * n ? 0 : PAGE_NUM_ERR;
}

TEST_F(KeysTest, TheLayoutCheckOfTextPagesAnswersAsTheModel) {
  struct Kind {
    uint16_t dtype;
    uint8_t status;
  };
  const Kind kinds[] = {{DREF_FLD, 0}, {DREF_FLD, NDX_kapcsolodo}, {0x0A00, 0}};
  std::mt19937 rng(7);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.dtype);
    INDEXFILE idx = Index(CSTR_FLD, -1, kind.status, kind.dtype);
    const int ds = ndx_type_size(kind.dtype), connExtra = kind.status ? 6 : 0;
    for (int pageNo = 0; pageNo < 40; ++pageNo) {
      // Items of keys of 0 to the longest length, until the page is full or has what it wants.
      std::vector<std::string> items;
      const int wanted = 1 + int(rng() % 60);
      int used = 0;
      for (int i = 0; i < wanted; ++i) {
        int extra = ds ? 0 : int(rng() % 34);
        int dlen = ds ? ds : 7 + extra;
        // Longest text that still fits both the item limit and the key limit, after taking off the
        // three pointer bytes, the data, the terminator and the dref of a connected key. Its
        // characters are drawn from 1 to 255, so the first zero is the real terminator.
        int maxKey = std::min(NDX_MAX_NEIGHBOUR - 3 - dlen, NDX_MAX_KEYPART) - 1 - connExtra;
        int klen = int(rng() % (maxKey + 1));
        std::string it = Le(rng() & 0xFFFFFF, 3);
        for (int c = 0; c < klen; ++c) it += char(1 + rng() % 255);
        it += '\0';
        for (int c = 0; c < connExtra; ++c) it += char(rng());
        std::string data(size_t(dlen), '\0');
        for (char& c : data) c = char(rng());
        if (!ds) data[6] = char(extra);
        it += data;
        if (used + int(it.size()) + 2 * (i + 1) > NDX_PAGEBUF) break;
        used += int(it.size());
        items.push_back(it);
      }
      NDX_STACKREC good;
      BuildVarPage(&good, items);
      ASSERT_EQ(0, ModelPageCheck(good, ds, connExtra));
      ASSERT_EQ(0, ndx_page_valid(&idx, &good));
      const int itemsFrom = 2 * good.items + good.empty;
      for (int trial = 0; trial < 400; ++trial) {
        NDX_STACKREC bad = good;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(&bad);
        const int changes = 1 + int(rng() % 3);
        for (int c = 0; c < changes; ++c) {
          size_t at;
          switch (rng() % 4) {
            case 0: at = rng() % 4; break;                        // items, empty
            case 1: at = 7 + rng() % (2 * bad.items + 2); break;  // the offsets
            default: at = 7 + size_t(itemsFrom) + rng() % size_t(NDX_PAGEBUF - itemsFrom + 1);
          }
          // An earlier change in the same trial may already have damaged the item count, and the
          // offset range above is computed from it, so the position can lie far outside the page.
          // Even the default range reaches one byte past the buffer.
          if (at >= sizeof bad) at = sizeof bad - 1;
          switch (rng() % 3) {
            case 0: bytes[at] = 0; break;
            case 1: bytes[at] = uint8_t(1 + rng() % 255); break;
            default: bytes[at] = uint8_t(bytes[at] + (rng() % 2 ? 1 : -1));
          }
        }
        ASSERT_EQ(ModelPageCheck(bad, ds, connExtra), ndx_page_valid(&idx, &bad))
            << "page " << pageNo << " trial " << trial;
      }
    }
  }
}

TEST_F(KeysTest, FixedItemLengthsFollowTheTypes) {
  // A fixed item is a three-byte pointer, the key and the data. With a six-byte dref as data: 3 +
  // 6 + 6 = 15 for a DREF key, 3 + 4 + 6 = 13 for a LONG. Length 0 marks the variable layout.
  EXPECT_EQ(15, Index(DREF_FLD).keylen);
  EXPECT_EQ(NDX_SUPER_ITEMLEN, Index(INT_FLD, -1, 0, 0x0A28).keylen);
  EXPECT_EQ(13, Index(LONG_FLD).keylen);
  EXPECT_EQ(10, Index(0x2103).keylen);
  EXPECT_EQ(11, Index(0x2201).keylen);
  EXPECT_EQ(0, Index(CSTR_FLD).keylen);
  EXPECT_EQ(136, NDX_PAGEBUF / 15);
  EXPECT_EQ(45, NDX_PAGEBUF / NDX_SUPER_ITEMLEN);
}
}  // namespace
