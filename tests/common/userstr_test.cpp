// Text functions in the own character set.
#include "qvuserstr.h"
#include "qvunicode.h"
#include "run_oracle.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

TEST(UserStr, LengthCountsEscapesAndControlPairs) {
  struct Case { const char* text; unsigned len; const char* after; } cases[] = {
    {"\x54\x68", 2, "\x54\x68"},
    {"\x01x\x54\x68", 2, "\x01x\x54\x68"},     // a control pair counts nothing
    {"\x54\x03\x42\x68", 3, "\x54\x03\x42\x68"},
    {"\x54\x68\x03", 2, "\x54\x68"},           // a lone escape at the end is removed
    {"\x54\x02", 1, "\x54\x02"},               // a control byte at the end ends the text
    {"", 0, ""},
  };
  for (const Case& c : cases) {
    char buf[16];
    strcpy(buf, c.text);
    EXPECT_EQ(xStrLen(buf), c.len) << c.text;
    EXPECT_STREQ(buf, c.after);
  }
  EXPECT_EQ(xStrLen(nullptr), 0u);
}

TEST(UserStr, CopyAndNth) {
  char out[16];
  EXPECT_EQ(xStrNCpy(out, "\x54\x03\x42\x01x\x68", 3), out + 5);
  EXPECT_STREQ(out, "\x54\x03\x42\x01x");
  EXPECT_EQ(xStrNCpy(out, "\x54\x03", 5), out + 1);  // a pair cut by the end
  EXPECT_STREQ(out, "\x54");
  char t[] = "\x54\x03\x42\x01x";
  EXPECT_EQ(xNthStr(t, 1), t + 1);
  EXPECT_EQ(xNthStr(t, 2), t + 3);  // the escaped code counts one
  EXPECT_EQ(xNthStr(t, 3), t + 4);  // bytes 1 and 2 count as characters here
  EXPECT_EQ(xNthStr(t, 9), t + 5);
}

TEST(UserStr, WholePrefixNeverCutsAnEscapePair) {
  struct Case {
    const char* text;
    size_t max;
    size_t want;
  } cases[] = {
      {"\x54\x03\x42\x55", 0, 0}, {"\x54\x03\x42\x55", 1, 1},
      {"\x54\x03\x42\x55", 2, 1},  // the pair would be cut
      {"\x54\x03\x42\x55", 3, 3}, {"\x54\x03\x42\x55", 9, 4},
      {"\x54\x03", 2, 2},  // a lone escape byte at the end is one byte
      {"", 5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, xWholePrefix(c.text, c.max)) << c.max;
}

// An escape pair is one unit: its low byte never matches a one-byte code.
TEST(UserStr, SearchKeepsEscapePairsWhole) {
  char t[] = "\x54\x03\x41\x41\x03\x28\x28";
  EXPECT_EQ(xStrChr(t, 0x41), t + 3);
  EXPECT_EQ(xStrChr(t, 3 + 256 * 0x41), t + 1);
  EXPECT_EQ(xStrChr(t, 0x28), t + 6);
  EXPECT_EQ(xStrChr(t, 3 + 256 * 0x28), t + 4);
  EXPECT_EQ(xStrChr(t, 0x42), nullptr);
  Byte* u = reinterpret_cast<Byte*>(t);
  EXPECT_EQ(xStrChrInt(u, 0x40, 0x42), u + 3);
  EXPECT_EQ(xStrChrInt(u, 3 + 256 * 0x28, 3 + 256 * 0x30), u + 4);
  EXPECT_EQ(xStrChrInt(u, 3 + 256 * 0x3B, 3 + 256 * 0x3C), nullptr);
  EXPECT_EQ(xStrChrs(u, "\x41\x28", INCL_SRCH), u + 3);
  EXPECT_EQ(xStrChrs(u, "\x03\x41", INCL_SRCH), u + 1);
  EXPECT_EQ(xStrChrs(u, "\x54\x03\x41", EXCL_SRCH), u + 3);
  EXPECT_EQ(xStrChrs(u, "\x54\x03\x41\x41\x03\x28\x28", EXCL_SRCH), nullptr);
}

TEST(UserStr, KillAndTrailingRuns) {
  char t1[] = "\x54\x03\x41\x41\x03\x3B\x3B\x68";
  EXPECT_EQ(xKillChrs(t1, "\x41\x3B"), 6u);
  EXPECT_STREQ(t1, "\x54\x03\x41\x03\x3B\x68");
  char t2[] = "\x54\x03\x41\x41\x03\x3B\x3B\x68";
  EXPECT_EQ(xKillChrInt(t2, 3 + 256 * 0x3B, 3 + 256 * 0x3C), 6u);
  EXPECT_STREQ(t2, "\x54\x03\x41\x41\x3B\x68");
  char t3[] = "\x54\x68\x03";
  EXPECT_EQ(xKillChrs(t3, "\x68"), 1u);  // the lone escape at the end ends the text
  EXPECT_STREQ(t3, "\x54");
  char t4[] = "\x54\x20\x22\x20";
  EXPECT_EQ(xRemChrs(t4, "\x20\x22"), t4 + 1);
  char t5[] = "\x20";
  EXPECT_EQ(xRemChrs(t5, "\x20"), t5 + 1);  // one character is never cut
  char t6[] = "\x54\x03\x22";
  EXPECT_EQ(xRemChrs(t6, "\x22"), t6 + 3);  // 03 22 is not own 0x22
}

TEST(UserStr, CaseInsensitiveCompareAndLowerCase) {
  EXPECT_EQ(xStrNICmp("\x80", "\x81", 1), 0);
  EXPECT_EQ(xStrNICmp("\x50", "\x51", 1), -1);  // below 84: not folded
  EXPECT_EQ(xStrNICmp("\x55\x69", "\x54\x68\x6A", 2), 0);
  EXPECT_LT(xStrNICmp("\x54", "\x54\x68", 5), 0);
  EXPECT_EQ(xStrICmp("\x03\x6B", "\x03\x6A"), 0);  // escaped letters fold too
  EXPECT_EQ(xStrNICmp("abc", "abd", 2), 0);
  EXPECT_EQ(UserToLowerCh(0x51), 0x50u);
  EXPECT_EQ(UserToLowerCh(0x4F), 0x4Fu);
  EXPECT_EQ(UserToLowerCh(0x16B), 0x16Au);
  EXPECT_EQ(UserToLowerCh(0x133), 0x133u);
  char t[] = "\x55\x03\x6B\x01\x55\x57\x03";
  EXPECT_EQ(UserToLowerString(t), 0);
  EXPECT_STREQ(t, "\x54\x03\x6A\x01\x55\x56\x03");  // a control pair's parameter is kept
}

TEST(UserStr, IsoConversionsThroughTheTables) {
  char own[600], iso[600];
  // Every ISO byte with an own code comes back; plane-2 codes are escaped, never a lone 03.
  std::string all;
  for (unsigned b = 1; b < 256; ++b) all += char(b);
  AsciiToUser(all.c_str(), own);
  for (size_t i = 0; own[i]; ++i) {
    if (own[i] == USER2_XCH) {
      ASSERT_NE(own[++i], 0);
    }
  }
  UserToAscii(own, iso);
  std::string back(iso);
  for (unsigned b = 1; b < 256; ++b) {
    bool has = AsciiToUserCh(b) != 0;
    EXPECT_EQ(back.find(char(b)) != std::string::npos, has && b != 0xA0) << std::hex << b;
  }
  // The Unicode of the own text equals iconv's reading of the ISO bytes (letters and symbols).
  std::string letters;
  for (unsigned b = 0x21; b < 256; ++b)
    if (b < 0x7F || (b >= 0xA1 && AsciiToUserCh(b))) letters += char(b);
  AsciiToUser(letters.c_str(), own);
  bool ok = false;
  EXPECT_EQ(VarkonaToUnicode(own), FromUtf32le(IconvBytes("ISO-8859-2", "UTF-32LE", letters, &ok)));
  EXPECT_TRUE(ok);

  EXPECT_STREQ(AsciiToUser("\xC1rv\xEDz #1\n", own), "\x57\xC4\xEC\x90\xF8\x20\x03\x33\x31\x1F");
  EXPECT_STREQ(UserToAscii("\x57\xC4\x03\x33\x21\x03\x42\x2E\x03", iso), "\xC1r# \"");
  EXPECT_STREQ(AsciiToUser(nullptr, own), "");
  EXPECT_EQ(AsciiToUser(nullptr, nullptr), nullptr);
  EXPECT_STREQ(UserToAsciiN("\x54\x68\x6A", iso, 3), "ab");
  EXPECT_STREQ(UserToAsciiN(nullptr, iso, 3), "");
  EXPECT_STREQ(UserToAsciiN("\x54", iso, 1), "");
  EXPECT_EQ(UserToAsciiN("\x54", iso, 0), nullptr);
  char small[4];
  EXPECT_STREQ(AsciiToUserN("a#b", small, 4), "\x54\x03\x33");
  EXPECT_STREQ(AsciiToUserN("ab#", small, 4), "\x54\x68");  // # does not fit whole
  EXPECT_EQ(UserToAsciiCh(0x1E2), 0u);
  EXPECT_EQ(UserToAsciiCh(0x56), 0xE1u);
  EXPECT_EQ(UserToCwiCh(0x56), 0xA0u);
  EXPECT_EQ(UserToCwiCh(0x139), 0xABu);
}

TEST(UserStr, FindCodeStepsOverPairs) {
  const char t[] = "\x54\x03\x11\x01\x11\x02\x11\x11\x68";
  EXPECT_EQ(xFindCode(t, 0x11), t + 7);
  EXPECT_EQ(xFindCode(t, 0x68), t + 8);
  EXPECT_EQ(xFindCode("\x54\x03", 0x11), nullptr);
  EXPECT_EQ(xFindCode("\x54\x01", 0x11), nullptr);
  EXPECT_EQ(xFindCode(nullptr, 0x11), nullptr);
}

TEST(UserStr, KillNonPrintable) {
  struct Case { const char* in; const char* out; } cases[] = {
    {"\x54\x0F\x55\x10\x56\x11\x68", "\x54\x55\x68"},   // sort section: the shown part stays
    {"\x54\x0F\x55\x11\x68", "\x54\x55\x68"},           // section without its middle
    {"\x54\x0F\x55\x10\x56", "\x54"},                   // section without its end ends the text
    {"\x54\x03\x28\x03\x30\x03\x3B\x03\x3C\x03\x33\x03\x31", "\x54\x03\x33\x03\x31"},
    {"\x54\x1F\x0E\x01\x41\x68", "\x54\x68"},           // controls and control pairs dropped
    {"\x54\x03", "\x54"},
    // The second byte of a pair never ends or splits a sort section.
    {"\x54\x0F\x55\x03\x11\x56\x10\x57\x11\x68", "\x54\x55\x03\x11\x56\x68"},
    {"\x54\x0F\x55\x01\x10\x56\x10\x57\x11\x68", "\x54\x55\x56\x68"},
    {"\x54\x0F\x55\x03\x11\x68", "\x54"},
  };
  for (const Case& c : cases) {
    char buf[32];
    EXPECT_EQ(KillNonPrintableUserChars(buf, sizeof buf, c.in), strlen(c.out)) << c.in;
    EXPECT_STREQ(buf, c.out);
  }
  // Exactly the markup codes 0x128-0x130, 0x13B, 0x13C are dropped.
  for (unsigned c = 0x101; c < 0x200; ++c) {
    char in[3] = {char(USER2_XCH), char(c & 0xFF), 0}, buf[8];
    bool markup = (c >= 0x128 && c <= 0x130) || c == 0x13B || c == 0x13C;
    EXPECT_EQ(KillNonPrintableUserChars(buf, sizeof buf, in), markup ? 0u : 2u) << std::hex << c;
  }
  char buf[4];
  EXPECT_EQ(KillNonPrintableUserChars(buf, 4, "\x54\x68\x03\x33"), 2u);  // no room for the pair
  EXPECT_EQ(KillNonPrintableUserChars(buf, 1, "\x54"), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(KillNonPrintableUserChars(nullptr, 4, "\x54"), 0u);
}

TEST(UserStr, EditMasks) {
  char out[32];
  // ISBN-like mask: literals are converted from ISO-8859-2 ('-' -> own 0x3B).
  EXPECT_EQ(xAddPicture("\x31\x32\x33\x34", "9-99-9", out, 0, sizeof out), 6u);
  EXPECT_STREQ(out, "\x31\x3B\x32\x33\x3B\x34");
  // Value shorter than the mask: blanks; longer: the rest is appended (not counted).
  EXPECT_EQ(xAddPicture("\x31", "99", out, 0, sizeof out), 2u);
  EXPECT_STREQ(out, "\x31\x20");
  EXPECT_EQ(xAddPicture("\x31\x32\x33", "9", out, 0, sizeof out), 1u);
  EXPECT_STREQ(out, "\x31\x32\x33");
  // from: mask positions skipped (placeholders still take their character).
  EXPECT_EQ(xAddPicture("\x31\x32\x33\x34", "9-99-9", out, 2, sizeof out), 4u);
  EXPECT_STREQ(out, "\x32\x33\x3B\x34");
  // Without a mask the value from position `from`, bounded by len.
  EXPECT_EQ(xAddPicture("\x54\x03\x42\x68\x6A", nullptr, out, 1, 4), 0u);
  EXPECT_STREQ(out, "\x03\x42\x68");
  // Accented literal above 200 is taken as it is.
  EXPECT_EQ(xAddPicture("\x31", "9\xC9", out, 0, sizeof out), 2u);
  EXPECT_STREQ(out, "\x31\x7B");
  // A two-byte value character is taken whole; len bounds everything.
  EXPECT_EQ(xAddPicture("\x03\x42\x31\x32", "X/99", out, 0, 4), 3u);
  EXPECT_STREQ(out, "\x03\x42\x3E");

  char t[16] = "\x31\x32\x33\x34";
  EXPECT_EQ(__AddPicture(t, "9-99-9", t + 15), 6u);
  EXPECT_STREQ(t, "\x31\x3B\x32\x33\x3B\x34");
  char u[8] = "\x31\x32\x33\x34\x35\x36";
  EXPECT_EQ(__AddPicture(u, "9-9-9-9", u + 6), 6u);  // the byte at maxend is lost, text cut
  EXPECT_STREQ(u, "\x31\x3B\x32\x3B\x33\x3B");
  // A two-byte code pushed onto maxend is not cut in half: the text ends before it.
  char v[5] = "\x03\x2E\x03\xC6";
  EXPECT_EQ(__AddPicture(v, "-99", v + 4), 2u);
  EXPECT_STREQ(v, "\x3B\x03\x2E");
  char w[6] = "\x03\x2E\x03\xC6";
  EXPECT_EQ(__AddPicture(w, "-99", w + 5), 3u);
  EXPECT_STREQ(w, "\x3B\x03\x2E\x03\xC6");
}

TEST(UserStr, Itoa) {
  char buf[16];
  EXPECT_STREQ(itoa(-120, buf, 10), "-120");
  EXPECT_STREQ(itoa(0, buf, 10), "0");
  EXPECT_STREQ(itoa(INT_MAX, buf, 10), "2147483647");
  EXPECT_STREQ(itoa(INT_MIN, buf, 10), "-2147483648");
}
