// Code pages of consoles and files, checked against glibc iconv.
#include "qvcodepage.h"
#include "run_oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Converts texts between four code pages and compares the bytes with iconv or with spelled-out
// results, then tests the allocating forms, the UTF-8 helpers and printing to the console's page.
// Conv runs ConvertString into a 512-byte buffer and checks that the returned count is the length
// of the text written. The console page is global state: SetPrintCodePage picks it from
// CodePagePar or the locale variables, and PrintCodePageSet marks it as chosen. Tests that depend
// on it hold an EnvGuard.
std::string Conv(const std::string& s, unsigned from, unsigned to, unsigned flags = 0) {
  char buf[512];
  unsigned n = ConvertString(s.c_str(), buf, sizeof buf, from, to, flags);
  EXPECT_EQ(n, strlen(buf));
  return buf;
}

const char* IconvName(unsigned cp) {
  switch (cp) {
    case kkCWI: return "CWI";
    case kkISO2: return "ISO-8859-2";
    case kk852: return "CP852";
    default: return "UTF-8";
  }
}

// The Hungarian letters and the three others the pages share, as UTF-8.
const std::string kLetters = "\xC3\x81\xC3\xA1\xC3\x89\xC3\xA9\xC3\x8D\xC3\xAD\xC3\x93\xC3\xB3\xC3\x96\xC3\xB6"
                             "\xC5\x90\xC5\x91\xC3\x9A\xC3\xBA\xC3\x9C\xC3\xBC\xC5\xB0\xC5\xB1\xC3\xA4\xC3\xA2\xC3\xAE";

// Puts LC_CTYPE and LANG back when a test ends, also when a failed ASSERT returns early, and
// resets the console page. Whether a variable was set is kept apart from its value, so an unset
// one is removed again and not left behind as an empty string.
class EnvGuard {
 public:
  EnvGuard() { save("LC_CTYPE"), save("LANG"); }
  ~EnvGuard() {
    restore("LC_CTYPE", ctype_, had_ctype_);
    restore("LANG", lang_, had_lang_);
    ResetPrintCodePage();
  }

 private:
  void save(const char* n) {
    const char* v = getenv(n);
    // The comma keeps both assignments in the same branch. The value is copied because a later
    // setenv may change the storage that getenv points to.
    if (!strcmp(n, "LANG")) had_lang_ = v, lang_ = v ? v : "";
    else had_ctype_ = v, ctype_ = v ? v : "";
  }
  static void restore(const char* n, const std::string& v, bool had) {
    if (had) setenv(n, v.c_str(), 1);
    else unsetenv(n);
  }
  std::string ctype_, lang_;
  bool had_ctype_ = false, had_lang_ = false;
};

}  // namespace

TEST(CodePage, ConsolePageFromOptionAndLocale) {
  EnvGuard g;
  // A nonzero CodePagePar wins over the locale. Otherwise a UTF-8 name in either variable is
  // enough, even with ISO-8859-2 in LC_CTYPE as in the second case, and without one the page is
  // ISO-8859-2.
  struct Case { const char* ctype; const char* lang; unsigned par; unsigned page; } cases[] = {
    {nullptr, "hu_HU.UTF-8", 0, kkUTF8},
    {"hu_HU.ISO-8859-2", "hu_HU.UTF-8", 0, kkUTF8},
    {"en_US.utf8", nullptr, 0, kkUTF8},
    {nullptr, nullptr, 0, kkISO2},
    {nullptr, "hu_HU.ISO-8859-2", 0, kkISO2},
    {"C.UTF8", nullptr, 0, kkISO2},  // neither ".UTF-8" nor ".utf8"
    {nullptr, "hu_HU.UTF-8", kkCWI, kkCWI},
  };
  for (const Case& c : cases) {
    ResetPrintCodePage();
    if (c.ctype) setenv("LC_CTYPE", c.ctype, 1); else unsetenv("LC_CTYPE");
    if (c.lang) setenv("LANG", c.lang, 1); else unsetenv("LANG");
    CodePagePar = c.par;
    EXPECT_EQ(SetPrintCodePage(), c.page) << (c.ctype ? c.ctype : "-") << " " << (c.lang ? c.lang : "-");
    EXPECT_EQ(PrintCodePage, c.page);
    EXPECT_TRUE(PrintCodePageSet);
  }
}

// Every pair of the four pages converts the shared letters as iconv does; the one deliberate
// difference: CWI 0xC4 (a box-drawing line for iconv) is the hyphen here.
TEST(CodePage, LettersMatchIconvBetweenEveryPair) {
  const std::string text = "Ab-c " + kLetters + " 09";
  // Counting through the constants needs the four pages to be consecutive, with kkCWI first and
  // kkUTF8 last.
  for (unsigned from = kkCWI; from <= kkUTF8; ++from) {
    bool ok = false;
    std::string src = from == kkUTF8 ? text : IconvBytes("UTF-8", IconvName(from), text, &ok);
    if (from != kkUTF8) {
      ASSERT_TRUE(ok) << IconvName(from);
    }
    for (unsigned to = kkCWI; to <= kkUTF8; ++to) {
      std::string ref = to == kkUTF8 ? text : IconvBytes("UTF-8", IconvName(to), text, &ok);
      EXPECT_EQ(Conv(src, from, to), ref) << IconvName(from) << " -> " << IconvName(to);
    }
  }
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  for (unsigned to = kkISO2; to <= kkUTF8; ++to) EXPECT_EQ(Conv("a\xC4" "b", kkCWI, to), "a-b");
  bool ok = false;
  EXPECT_EQ(IconvBytes("CWI", "UTF-8", "\xC4", &ok), "\xE2\x94\x80");  // iconv's reading differs
}

TEST(CodePage, EdgeCases) {
  const std::string iso = "\xC1rv\xEDzt\xFBr\xF5";  // Árvíztűrő
  EXPECT_EQ(Conv(iso, kkISO2, kkUTF8), "\xC3\x81rv\xC3\xADzt\xC5\xB1r\xC5\x91");
  EXPECT_EQ(Conv(iso, kkISO2, kkUTF8, CONV_PLAIN_LETTERS), "Arvizturo");
  EXPECT_EQ(Conv("a\xE7" "b", kkISO2, kkCWI), "ab");  // ç is not among the letters
  EXPECT_EQ(Conv("a\xE7" "b", kkISO2, kkCWI, CONV_MARK_UNKNOWN), "a?b");
  // Unlike the single byte above, an unknown two-byte letter is not dropped but keeps both bytes,
  // so a result can be longer than one byte a letter.
  EXPECT_EQ(Conv("\xC5\x82", kkUTF8, kkISO2), "\xC5\x82");  // ł: written through
  EXPECT_EQ(Conv("a\xE2\x82\xAC" "b", kkUTF8, kkISO2), "ab");  // three-byte sequence dropped
  EXPECT_EQ(Conv("a\xE2\x82\xAC" "b", kkUTF8, kkISO2, CONV_MARK_UNKNOWN), "a?b");
  EXPECT_EQ(Conv("a\xC3" "b", kkUTF8, kkISO2, CONV_MARK_UNKNOWN), "a?b");  // cut sequence
  EXPECT_EQ(Conv("a\x80" "b", kkUTF8, kkISO2), "a");  // a byte that cannot start one ends it
  // Without a buffer the return value is a size with room for the terminator, not a length: 3 for
  // two letters going to one byte each, and 5 below for two letters that may take two bytes each
  // in UTF-8.
  EXPECT_EQ(ConvertString("\xC3\xA1\xC3\xA9", nullptr, 0, kkUTF8, kkISO2, 0), 3u);
  EXPECT_EQ(ConvertString("ab", nullptr, 0, kkISO2, kkUTF8, 0), 5u);
  EXPECT_EQ(ConvertString("ab", nullptr, 0, kkCWI, kk852, 0), 3u);
  char buf[8] = "xxxx";
  // A page that cannot be converted gives 0 and also empties the buffer, so the old "xxxx" does
  // not survive as a result.
  EXPECT_EQ(ConvertString("ab", buf, sizeof buf, kkANSEL, kkISO2, 0), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ConvertString("ab", buf, sizeof buf, kkISO2, 0, 0), 0u);
  EXPECT_EQ(ConvertString("abc", buf, sizeof buf, kkISO2, kkISO2, 0), 3u);
  // Room: a one-byte result needs two free bytes, a two-byte one three.
  EXPECT_EQ(ConvertString("a\xE1", buf, 3, kkISO2, kkUTF8, 0), 1u);
  EXPECT_STREQ(buf, "a");
  // One byte for a, two for the letter and one for the terminator fill the 4 bytes exactly; with 3
  // the letter is left out whole, never cut in half.
  EXPECT_EQ(ConvertString("a\xE1", buf, 4, kkISO2, kkUTF8, 0), 3u);
  EXPECT_EQ(SafeStringCopy(buf, 3, "abcdef"), 2u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(SafeStringCopy(buf, 0, "abc"), 0u);
}

TEST(CodePage, MallocFormsKeepTheWholeText) {
  // Unknown two-byte sequences are written through: the copy has room for them all.
  std::string utf8;
  for (int i = 0; i < 50; ++i) utf8 += "\xC5\x82\xC3\xA1";
  char* iso = ConvertStringMalloc(utf8.c_str(), kkUTF8, kkISO2, 0);
  ASSERT_NE(iso, nullptr);
  // Each of the 50 rounds gives 3 bytes: two written through and one converted.
  EXPECT_EQ(strlen(iso), 150u);
  free(iso);
  std::string all(200, '\xF5');
  char* out = ConvertStringMalloc(all.c_str(), kkISO2, kkUTF8, 0);
  ASSERT_NE(out, nullptr);
  // Every letter doubles in UTF-8, the largest growth from a one-byte page.
  EXPECT_EQ(strlen(out), 400u);
  free(out);
  // Null stands for an empty result as well as for a page that cannot be used: here the source is
  // empty, then the target is kkAUTO, then the only letter is dropped.
  EXPECT_EQ(ConvertStringMalloc("", kkISO2, kkUTF8, 0), nullptr);
  EXPECT_EQ(ConvertStringMalloc("a", kkISO2, kkAUTO, 0), nullptr);
  EXPECT_EQ(ConvertStringMalloc("\xE7", kkISO2, kkCWI, 0), nullptr);
  EnvGuard g;
  ResetPrintCodePage();
  CodePagePar = kkCWI;
  // Despite the name, the text passed in is ISO-8859-2, where 0xE1 is á; 0xA0 is the same letter
  // in CWI, the console page set above. ConsoleToCwiMalloc goes the opposite way.
  char* c = CwiToConsoleMalloc("\xE1");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "\xA0");
  free(c);
  c = ConsoleToCwiMalloc("\xA0\x93");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "\xE1\xF5");
  free(c);
}

TEST(CodePage, Utf8Helpers) {
  // A negative result counts the good bytes before a sequence breaks off: -2 for two bytes of a
  // three-byte one, -1 when the second byte is wrong. 0 means the end of the text or a byte that
  // cannot start a character.
  struct Case { const char* s; int bytes; } cases[] = {
    {"", 0}, {"a", 1}, {"\xC3\xA1", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
    {"\xC3", -1}, {"\xE2\x82", -2}, {"\xE2\x41", -1}, {"\xA1", 0}, {"\xF8\x80", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8_get_char_bytes(reinterpret_cast<const unsigned char*>(c.s)), c.bytes) << c.s;
  const unsigned char* s = reinterpret_cast<const unsigned char*>("\xC3\xA1x\xE2\x82");
  // The result is the bytes packed with the first one lowest, C3 A1 as 0xA1C3, and not the code
  // point.
  EXPECT_EQ(utf8_next_char(&s), 0xA1C3);
  EXPECT_EQ(utf8_next_char(&s), 'x');
  const unsigned char* bad = s;
  // A broken sequence leaves the pointer where it was, so a loop must call utf8_skip_char to get
  // past it or it would never end.
  EXPECT_EQ(utf8_next_char(&s), -1);
  EXPECT_EQ(s, bad);
  EXPECT_EQ(utf8_skip_char(s), bad + 2);
  const unsigned char* end = reinterpret_cast<const unsigned char*>("");
  EXPECT_EQ(utf8_next_char(&end), 0);
  EXPECT_EQ(utf8_len("a\xC3\xA1\xE2\x82\xAC" "b"), 4u);
  EXPECT_EQ(utf8_len("\xC3"), 1u);
}

TEST(CodePage, PrintfConvertsToTheConsolePage) {
  EnvGuard g;
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ResetPrintCodePage();
  CodePagePar = kkUTF8;
  // The count is of bytes after conversion: 9 letters, 4 of them two bytes long, make 13, and the
  // space, 42 and newline add 4.
  EXPECT_EQ(Cwifprintf(f, "%s %d\n", "\xC1rv\xEDzt\xFBr\xF5", 42), 17);
  CodePagePar = kkCWI;
  // Clearing the flag makes the next print choose the page again from the new CodePagePar.
  PrintCodePageSet = false;
  EXPECT_EQ(Cwifprintf(f, "%c|", 0xE1), 2);
  // Longer than the first 16 KB buffer.
  std::string big(40000, '\xE9');
  CodePagePar = kkISO2;
  PrintCodePageSet = false;
  EXPECT_EQ(Cwifprintf(f, "%s", big.c_str()), 40000);
  // All three prints went to the one file, so a single read from its start checks them in order.
  rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  EXPECT_EQ(out, "\xC3\x81rv\xC3\xADzt\xC5\xB1r\xC5\x91 42\n\xA0|" + big);
}
