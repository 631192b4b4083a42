/*
 * Tests the 6-byte record reference TDref: its byte layout, null rules, equality and copy, and its
 * conversion to text and back. The text is a letter code for the data file, the record number, and
 * a dot with the unique number unless that is 1. StrToDref_r parses that form leniently at the end
 * of the text, while DrefOfKeyText accepts just the exact printed form. The round trip and the
 * digit comparison tie both directions together.
 */
#include "dref.h"
#include "drefkey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TDref Make(unsigned df, unsigned recno, unsigned uniq) {
  TDref d;
  d.RecId.Dfile = df;
  d.RecId.RecNo = recno;
  d.UniqNum = uint16_t(uniq);
  return d;
}

}  // namespace

TEST(Dref, ByteLayout) {
  // The record number takes the first three bytes, low byte first, then the data file byte, then
  // the unique number, low byte first. The copy back below proves the same layout for reading.
  TDref d = Make(0x32, 0x123456, 0xBEEF);
  const unsigned char want[6] = {0x56, 0x34, 0x12, 0x32, 0xEF, 0xBE};
  EXPECT_EQ(0, std::memcmp(&d, want, 6));

  TDref back;
  std::memcpy(&back, want, 6);
  EXPECT_EQ(back.RecId.RecNo, 0x123456u);
  EXPECT_EQ(back.RecId.Dfile, 0x32u);
  EXPECT_EQ(back.UniqNum, 0xBEEF);
}

TEST(Dref, NullReferences) {
  TDref d = Make(50, 77, 9);
  MakeNullDref(&d);
  EXPECT_EQ(d.RecId.Dfile, 50u);  // left as it was
  EXPECT_EQ(d.RecId.RecNo, 0xFFFFFFu);
  EXPECT_EQ(d.UniqNum, 0);
  MakeNullDref(nullptr);

  // A reference is null when the record number is 0xFFFFFF in whatever data file, or when data
  // file and record number are both 0. The unique number has no say: 0/0/7 is null, while 48/0/1
  // and 0/1/0 are not.
  struct { TDref d; int null; } cases[] = {
    {Make(50, 0xFFFFFF, 0), 1}, {Make(0, 0xFFFFFF, 5), 1}, {Make(255, 0xFFFFFF, 5), 1},
    {Make(0, 0, 0), 1},         {Make(0, 0, 7), 1},        {Make(48, 0, 1), 0},
    {Make(0, 1, 0), 0},         {Make(1, 0, 0), 0},        {Make(50, 0xFFFFFE, 0), 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(IsNullDref(&c.d), c.null) << Dref2Str(&c.d);
  EXPECT_EQ(IsNullDref(nullptr), 1);
}

TEST(Dref, EqualityAndCopy) {
  TDref a = Make(50, 12, 1), b = Make(50, 12, 1), c = Make(50, 12, 2);
  EXPECT_EQ(DREFEQ(&a, &b), 1);
  EXPECT_EQ(DREFEQ(&a, &c), 0);
  // A null pointer equals nothing, not even another null pointer.
  EXPECT_EQ(DREFEQ(&a, nullptr), 0);
  EXPECT_EQ(DREFEQ(nullptr, nullptr), 0);

  DREFCOPY(&c, &a);
  EXPECT_EQ(DREFEQ(&a, &c), 1);
  // With a null pointer on either side the copy does nothing; the check after the two calls shows
  // that a kept its value.
  DREFCOPY(nullptr, &a);
  DREFCOPY(&a, nullptr);
  EXPECT_EQ(DREFEQ(&a, &c), 1);
}

TEST(Dref, DataFileLetters) {
  // Files 0 to 21 count down from bv to ba and 22 to 47 from az to aa; 48 to 73 are the single
  // letters a to z; from 74 on pairs count up from ca. For 255: 255 - 74 = 181 = 6 * 26 + 25, so
  // the sixth letter after c, then z: iz.
  struct { unsigned df; const char* letters; } cases[] = {
    {0, "bv"}, {21, "ba"}, {22, "az"}, {47, "aa"}, {48, "a"}, {50, "c"}, {73, "z"},
    {74, "ca"}, {99, "cz"}, {100, "da"}, {255, "iz"},
  };
  for (auto& c : cases) {
    TDref d = Make(c.df, 5, 1);
    EXPECT_EQ(Dref2Str(&d), std::string(c.letters) + "5") << c.df;
  }
}

TEST(Dref, EveryReferencePrintsAndParsesBack) {
  // The record number 0xFFFFFF is left out, so the null references met in the loop are those of
  // data file 0 with record 0. They print as text but must not parse.
  const unsigned recnos[] = {0, 1, 9, 10, 1234, 999999, 0xFFFFFE};
  const unsigned uniqs[] = {0, 1, 2, 65535};
  for (unsigned df = 0; df < 256; df++)
    for (unsigned r : recnos)
      for (unsigned u : uniqs) {
        TDref d = Make(df, r, u);
        std::string s = Dref2Str(&d);
        STRTODREFCTX ctx;
        if (IsNullDref(&d)) {
          EXPECT_EQ(StrToDref_r(s.c_str(), &ctx), nullptr) << s;
          continue;
        }
        // The result points into the caller's context, so it lives no longer than ctx.
        ASSERT_EQ(StrToDref_r(s.c_str(), &ctx), &ctx.Dref) << s;
        EXPECT_EQ(0, std::memcmp(&ctx.Dref, &d, 6)) << s;
      }
}

TEST(Dref, TextForms) {
  struct { unsigned df, recno, uniq; const char* text; } cases[] = {
    {50, 1234, 1, "c1234"}, {50, 1234, 7, "c1234.7"}, {5, 17, 3, "bq17.3"},
    {48, 0, 1, "a0"},       {255, 0xFFFFFF, 0, "iz16777215.0"}, {0, 0xFFFFFE, 65535, "bv16777214.65535"},
  };
  for (auto& c : cases) {
    TDref d = Make(c.df, c.recno, c.uniq);
    DREFTOSTRCTX ctx;
    EXPECT_STREQ(DrefToStr_r(&d, &ctx), c.text);
    EXPECT_EQ(DrefToStr_r(&d, &ctx), ctx.Str);
    // The longest form is two letters, eight digits, a dot and five digits: 2 + 8 + 1 + 5 = 16
    // characters.
    EXPECT_LE(std::strlen(ctx.Str), 16u);
    EXPECT_EQ(Dref2Wstr(&d), std::wstring(c.text, c.text + std::strlen(c.text)));
  }
  EXPECT_EQ(Dref2Str(nullptr), "");
  // Every length of both numbers, against printf's digits.
  const unsigned recnos[] = {0,     9,      10,      99,       100,     999,     1000,
                             65535, 99999,  100000,  9999999,  10000000, 16777215};
  const unsigned uniqs[] = {0, 1, 2, 10, 99, 100, 9999, 10000, 65535};
  for (unsigned r : recnos)
    for (unsigned u : uniqs) {
      TDref d = Make(74, r, u);
      char want[32];
      // A unique number of 1 is implied by its absence; 0 is not, and has to be written out as
      // ".0".
      if (u == 1)
        std::snprintf(want, sizeof want, "ca%u", r);
      else
        std::snprintf(want, sizeof want, "ca%u.%u", r, u);
      DREFTOSTRCTX ctx;
      EXPECT_STREQ(DrefToStr_r(&d, &ctx), want);
    }
}

TEST(Dref, Parsing) {
  struct { const char* text; bool ok; unsigned df, recno, uniq; } cases[] = {
    {"a0", true, 48, 0, 1},
    {"c12.1", true, 50, 12, 1},
    {"c12.0", true, 50, 12, 0},
    {"c1234", true, 50, 1234, 1},
    {"c1234.7", true, 50, 1234, 7},
    {"bq17.3", true, 5, 17, 3},
    {"c1234 x", true, 50, 1234, 1},   // trailing text after a complete form
    {"ca5", true, 74, 5, 1},
    {"iz16777214", true, 255, 16777214, 1},
    {"bv1", true, 0, 1, 1},
    {"bv0", false, 0, 0, 0}, {"iz16777215", false, 0, 0, 0},  // null references
    {"c012", false, 0, 0, 0}, {"c01234", false, 0, 0, 0},  // leading zeros
    {"C12", false, 0, 0, 0}, {"Ca5", false, 0, 0, 0},  // capitals
    {"c", false, 0, 0, 0}, {"", false, 0, 0, 0}, {nullptr, false, 0, 0, 0},
    {"c-5", false, 0, 0, 0}, {"c x", false, 0, 0, 0}, {"12", false, 0, 0, 0},
    {"c\xC1", false, 0, 0, 0},
    // Numbers beyond their fields, also where the number cut to its field prints back as the
    // start of the text: 16777217 is 2^24 + 1, 65537 and 65542 are 2^16 + 1 and + 6.
    {"c16777216", false, 0, 0, 0}, {"c16777217", false, 0, 0, 0}, {"c99999999", false, 0, 0, 0},
    {"c1.65536", false, 0, 0, 0}, {"c1.65537", false, 0, 0, 0}, {"c1.65542", false, 0, 0, 0},
    {"c99999999999999999999", false, 0, 0, 0},
  };
  for (auto& c : cases) {
    STRTODREFCTX ctx;
    // Filling the context with a pattern exposes a field that the parser accepts but does not
    // write.
    std::memset(&ctx, 0xAB, sizeof ctx);
    TDref* r = StrToDref_r(c.text, &ctx);
    const char* shown = c.text ? c.text : "(null)";
    if (!c.ok) {
      EXPECT_EQ(r, nullptr) << shown;
      continue;
    }
    ASSERT_EQ(r, &ctx.Dref) << shown;
    EXPECT_EQ(r->RecId.Dfile, c.df) << shown;
    EXPECT_EQ(r->RecId.RecNo, c.recno) << shown;
    EXPECT_EQ(r->UniqNum, c.uniq) << shown;
  }

  // An explicit .0 must survive: if it were taken for a missing number, it would turn into 1 and
  // print as "c12".
  STRTODREFCTX ctx;
  ASSERT_NE(StrToDref_r("c12.0", &ctx), nullptr);
  EXPECT_EQ(Dref2Str(&ctx.Dref), "c12.0");
}

// A reference key's text names a reference only when it is exactly that reference's text form:
// what the parser alone lets through (trailing text, a shorter form, bytes from 0x80) is refused.
TEST(Dref, KeyText) {
  // The text is a std::string so that the case with a zero byte after "c12" keeps its length of 4;
  // a C string would end early and look valid.
  struct { std::string text; bool ok; unsigned df, recno, uniq; } cases[] = {
    {"c1234", true, 50, 1234, 1},
    {"c1234.7", true, 50, 1234, 7},
    {"c12.0", true, 50, 12, 0},
    {"bq17.3", true, 5, 17, 3},
    {"iz16777214", true, 255, 16777214, 1},
    {"c12.1", false, 0, 0, 0},     // prints back as "c12"
    {"c1234 x", false, 0, 0, 0},   // trailing text
    {"c1234.", false, 0, 0, 0},
    {"C12", false, 0, 0, 0}, {"c012", false, 0, 0, 0},
    {"bv0", false, 0, 0, 0},       // the null reference
    {"", false, 0, 0, 0}, {"c", false, 0, 0, 0},
    {std::string("c12\0", 4), false, 0, 0, 0},
    {"c12\xC1", false, 0, 0, 0},
  };
  for (auto& c : cases) {
    // The target starts with recognizable values, so a partial write before a refusal is noticed.
    TDref d = Make(1, 2, 3), before = d;
    bool ok = DrefOfKeyText(c.text, &d);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(0, std::memcmp(&d, &before, sizeof d)) << c.text << ": changed when refused";
      continue;
    }
    EXPECT_EQ(d.RecId.Dfile, c.df) << c.text;
    EXPECT_EQ(d.RecId.RecNo, c.recno) << c.text;
    EXPECT_EQ(d.UniqNum, c.uniq) << c.text;
  }
}
