// Strings: Win32-style printf into strings and buffers, number texts, trimming, splitting,
// replacing, indentation, the small buffer and the byte stream.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <unistd.h>

#include "run_oracle.h"
#include "stdstr.h"

namespace {
std::string twice_narrow(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string a = vstrprintf(fmt, ap);
  std::string b = vstrprintf(fmt, ap);  // the same va_list again: it must not have been consumed
  va_end(ap);
  return a + "|" + b;
}
std::wstring twice_wide(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring a = vstrprintf(fmt, ap);
  std::wstring b = vstrprintf(fmt, ap);
  va_end(ap);
  return a + L"|" + b;
}
}  // namespace

TEST(Stdstr, FormatRewriting) {
  EXPECT_EQ(varkona::replace_printf_format("%s %S %10s %.5s % 3S %-10s %-10S %ls %%s %5.3s %d %"),
            "%s %ls %10s %.5s % 3ls %-10s %-10S %ls %%s %5.3s %d %");
  EXPECT_EQ(varkona::replace_printf_format(L"%s %S %10s %.5s % 3S %-10s %-10S %ls %%S %5.3S"),
            L"%ls %s %10ls %.5ls % 3s %-10s %-10S %ls %%S %5.3S");
}

// %s and %S in the Win32 sense for the plain shapes, the C sense for the others; ISO-8859-2
// bytes and wide characters meet through the system's tables, whatever the locale.
TEST(Stdstr, NarrowAndWideStringConversions) {
  const wchar_t* wide_hu = L"\u0151\u0171\u00e1";  // ő ű á
  const char* iso_hu = "\xF5\xFB\xE1";              // the same in ISO-8859-2
  // Formats held in variables: the compiler's printf checks do not know the Win32 shapes.
  const char* blank_S = "[% 4S]";
  const char* volatile no_text = nullptr;
  for (const char* loc : {"C", "hu_HU.ISO-8859-2", "C.UTF-8"}) {
    if (!std::setlocale(LC_ALL, loc)) continue;
    SCOPED_TRACE(loc);
    struct N {
      std::string got, want;
    } narrow[] = {
        {strprintf("%s", "abc"), "abc"},
        {strprintf("%S", L"abc"), "abc"},
        {strprintf("[%5S]", L"ab"), "[   ab]"},
        {strprintf("[%.2S]", L"abc"), "[ab]"},
        {strprintf(blank_S, L"ab"), "[  ab]"},
        {strprintf("[%-5s]", "ab"), "[ab   ]"},
        {strprintf("[%-5S]", L"ab"), "[ab   ]"},  // unchanged: C's %S is wide too
        {strprintf("%ls", L"abc"), "abc"},
        {strprintf("%S", wide_hu), iso_hu},
        {strprintf("őű%sá", "x"), "\xF5\xFBx\xE1"},
        {strprintf("a%Sb", L"\u20ac"), "ab"},  // no ISO-8859-2 byte: left out
        {strprintf("%%s %s", "x"), "%s x"},
        {strprintf("[%s]", no_text), "[(null)]"},
        {strprintf("%c%lc", 'x', wint_t(0x151)), "x\xF5"},
    };
    for (const N& c : narrow) EXPECT_EQ(c.got, c.want);

    struct W {
      std::wstring got, want;
    } wide[] = {
        {strprintf(L"%s", L"abc"), L"abc"},
        {strprintf(L"%S", "abc"), L"abc"},
        {strprintf(L"[%5s]", L"ab"), L"[   ab]"},
        {strprintf(L"[%.5s]", L"abcdefg"), L"[abcde]"},
        {strprintf(L"[% 3S]", "a"), L"[  a]"},
        {strprintf(L"[%-5s]", "ab"), L"[ab   ]"},    // unchanged: C's %s in a wide format is narrow
        {strprintf(L"[%-4S]", L"ab"), L"[ab  ]"},    // unchanged: C's %S is wide
        {strprintf(L"[%5.3s]", "abcdef"), L"[  abc]"},
        {strprintf(L"%ls", L"x"), L"x"},
        {strprintf(L"%S", iso_hu), wide_hu},         // the C library fails here without hu_HU
        {strprintf(L"%s/%S", wide_hu, iso_hu), std::wstring(wide_hu) + L"/" + wide_hu},
        {strprintf(L"[%S]", (const char*)nullptr), L"[(null)]"},
        {strprintf(L"%c%C", 0xF5, wint_t(0x171)), L"\u0151\u0171"},
    };
    for (const W& c : wide) EXPECT_EQ(c.got, c.want);
  }
  std::setlocale(LC_ALL, "C");
}

TEST(Stdstr, NumbersMatchTheCLibrary) {
  char want[256];
  std::snprintf(want, sizeof want, "%d|%5u|%-4x|%08.3f|%lld|%zu|%+.2e|%#o|%hhd|%*d|%-*d|%.*f|%Lg", -42, 7u, 255u,
                3.14159, -1234567890123LL, size_t(99), 12345.678, 8u, 300, 6, 12, -6, 3, 2, 1.005, 2.5L);
  EXPECT_EQ(strprintf("%d|%5u|%-4x|%08.3f|%lld|%zu|%+.2e|%#o|%hhd|%*d|%-*d|%.*f|%Lg", -42, 7u, 255u, 3.14159,
                      -1234567890123LL, size_t(99), 12345.678, 8u, 300, 6, 12, -6, 3, 2, 1.005, 2.5L),
            want);
  std::string w(want);
  EXPECT_EQ(strprintf(L"%d|%5u|%-4x|%08.3f|%lld|%zu|%+.2e|%#o|%hhd|%*d|%-*d|%.*f|%Lg", -42, 7u, 255u, 3.14159,
                      -1234567890123LL, size_t(99), 12345.678, 8u, 300, 6, 12, -6, 3, 2, 1.005, 2.5L),
            std::wstring(w.begin(), w.end()));
  int x = 0;
  std::snprintf(want, sizeof want, "%p", (void*)&x);
  EXPECT_EQ(strprintf("%p", (void*)&x), want);
}

TEST(Stdstr, LongTextsAndRefusedFormats) {
  std::string s = strprintf("%1000s", "x");
  EXPECT_EQ(s.size(), 1000u);
  EXPECT_EQ(s.back(), 'x');
  std::wstring big(100000, L'\u0151');
  EXPECT_EQ(strprintf("%S", big.c_str()), std::string(100000, '\xF5'));
  EXPECT_EQ(strprintf(L"%s%d", big.c_str(), 5).size(), 100001u);

  int n = 0;
  EXPECT_EQ(strprintf("ab%n", &n), "");      // %n is refused
  EXPECT_EQ(strprintf("%1$s", "a"), "");     // positional arguments are refused
  EXPECT_EQ(strprintf(L"%y", 1), L"");
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(_snprintf(buf, sizeof buf, "%n", &n), -1);
  EXPECT_EQ(buf[7], '\0');
  EXPECT_EQ(twice_narrow("%s-%d", "a", 1), "a-1|a-1");
  EXPECT_EQ(twice_wide(L"%S-%s", "\xE1", L"b"), L"\u00e1-b|\u00e1-b");
}

// A precision bounds how much of the argument is read, also when the text changes width: an
// array of exactly that many elements needs no terminating NUL (the usual way to print a fixed
// field). The arrays sit at the end of heap blocks, so a read past them is caught.
TEST(Stdstr, PrecisionBoundsTheArgumentAcrossWidths) {
  std::unique_ptr<char[]> narrow(new char[3]{'a', 'b', '\xF5'});
  std::unique_ptr<wchar_t[]> wide(new wchar_t[3]{L'a', L'b', L'\u0151'});
  std::unique_ptr<wchar_t[]> odd(new wchar_t[3]{L'\u4e00', L'a', L'b'});  // no ISO-8859-2 byte for the first
  EXPECT_EQ(strprintf("[%.3S]", wide.get()), "[ab\xF5]");
  EXPECT_EQ(strprintf("[%.*ls]", 3, wide.get()), "[ab\xF5]");
  EXPECT_EQ(strprintf("[%.3S]", odd.get()), "[ab]");
  EXPECT_EQ(strprintf(L"[%.3S]", narrow.get()), L"[ab\u0151]");
  EXPECT_EQ(strprintf(L"[%.*hs]", 3, narrow.get()), L"[ab\u0151]");
  char buf[8];
  EXPECT_EQ(_snprintf(buf, sizeof buf, "%.3S", wide.get()), 3);
  EXPECT_STREQ(buf, "ab\xF5");
  wchar_t wbuf[8];
  EXPECT_EQ(_snwprintf(wbuf, 8, L"%.3S", narrow.get()), 3);
  EXPECT_EQ(std::wstring(wbuf), L"ab\u0151");
}

TEST(Stdstr, BoundedBuffers) {
  char buf[4];
  EXPECT_EQ(_snprintf(buf, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(_snprintf(buf, 4, "%S", L"ab"), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(_snprintf(nullptr, 0, "%d", 12345), 5);

  wchar_t wbuf[4];
  EXPECT_EQ(_snwprintf(wbuf, 4, L"%s", L"abcdef"), -1);  // did not fit
  EXPECT_EQ(std::wstring(wbuf), L"abc");
  EXPECT_EQ(_snwprintf(wbuf, 4, L"%S", "\xF5\xFB"), 2);
  EXPECT_EQ(std::wstring(wbuf), L"\u0151\u0171");
}

TEST(Stdstr, NumberTextsBlanksAndIndent) {
  EXPECT_EQ(tostring(7, 3, true), "007");
  EXPECT_EQ(tostring(-7, 3, false), " -7");
  EXPECT_EQ(tostring(123), "123");
  EXPECT_EQ(tostring(1, 40, false).size(), 15u);  // at most 15 characters
  EXPECT_EQ(towstring(-7, 4, true), L"-007");
  EXPECT_EQ(spaces(3), L"   ");
  EXPECT_EQ(spaces(-1), L"");

  struct Case {
    std::wstring text;
    int depth;
    std::wstring want;
  } cases[] = {
      {L"a\nb", 2, L"  a\n  b\n"},
      {L"a\n", 1, L" a\n"},  // no extra empty line
      {L"a\n\nb", 1, L" a\n \n b\n"},
      {L"a\nb", 0, L"a\nb"},
      {L"", 2, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(indent(c.text, c.depth), c.want) << c.depth;
}

TEST(Stdstr, TrimReplaceSplit) {
  std::string s = " \t ab c\n";
  EXPECT_EQ(trim(s), "ab c");
  EXPECT_EQ(s, "ab c");
  std::string l = "xxaxx";
  EXPECT_EQ(trimleft(l, "x"), "axx");
  EXPECT_EQ(trimright(l, "x"), "a");
  std::string blank = "   ";
  EXPECT_EQ(trim(blank), "");

  struct R {
    std::string in;
    const char *from, *to;
    std::string want;
    bool changed;
  } rs[] = {
      {"aa", "a", "aa", "aaaa", true},
      {"abcabc", "bc", "", "aa", true},
      {"abc", "", "x", "abc", false},
      {"abc", "z", "x", "abc", false},
  };
  for (R& r : rs) {
    std::string t = r.in;
    EXPECT_EQ(replace(t, r.from, r.to), r.changed) << r.in;
    EXPECT_EQ(t, r.want);
  }

  struct S {
    std::string in;
    bool empty;
    std::vector<std::string> want;
  } ss[] = {
      {"a,,b", true, {"a", "", "b"}},
      {"a,,b", false, {"a", "b"}},
      {"a,", true, {"a"}},
      {",a", true, {"", "a"}},
      {"a;b,c", false, {"a", "b", "c"}},
      {"", true, {}},
  };
  std::vector<std::string> out{"stale"};
  for (const S& c : ss) {
    split(out, c.in, ",;", c.empty);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::vector<std::wstring> wout;
  split(wout, std::wstring(L"x y"), L" ", false);
  EXPECT_EQ(wout, (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(Stdstr, SmallBufferGrowsAndReturns) {
  TSmallBuffer<char, 256, 4, true> b(10);
  EXPECT_FALSE(b.is_dynamic());
  std::memcpy(b.get(), "hello", 6);
  b.resize(300);
  EXPECT_TRUE(b.is_dynamic());
  EXPECT_EQ(b.capacity(), 1024u);
  EXPECT_STREQ(b.get(), "hello");  // the first Size bytes came along
  b.resize(5000);
  EXPECT_EQ(b.capacity(), 16384u);
  b.resize(700);
  EXPECT_EQ(b.capacity(), 16384u);  // shrinking above N keeps the block
  b.resize(10);
  EXPECT_FALSE(b.is_dynamic());
  EXPECT_EQ(b.capacity(), 256u);
  EXPECT_STREQ(b.get(), "hello");
  TSmallBuffer<char, 1024> big(5000);
  EXPECT_EQ(big.capacity(), 16384u);
}

TEST(Stdstr, MemoryStream) {
  CMemoryStream m;
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.Data(), nullptr);
  m.Extend("abc", 3);
  EXPECT_EQ(m.Size(), 3u);
  EXPECT_EQ(m.Capacity(), 128u);
  unsigned short v = 0x1234;
  m.Extend(&v);
  EXPECT_EQ(m.Size(), 5u);
  EXPECT_EQ(std::memcmp(m.Data(), "abc\x34\x12", 5), 0);
  std::string big(1000, 'x');
  m.Extend(big.data(), unsigned(big.size()));
  EXPECT_EQ(m.Size(), 1005u);
  EXPECT_GE(m.Capacity(), 2010u);
  m.Reset();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_NE(m.Data(), nullptr);  // the buffer stays
  m.Close();
  m.Extend("z", 1);
  EXPECT_EQ(m.Size(), 0u);
  m.Reset();
  m.Extend("z", 1);
  EXPECT_EQ(m.Size(), 1u);
}

// Checked against iconv: every ISO-8859-2 byte from 0xA1 up goes into a wide text and back.
TEST(Stdstr, IsoBytesAgainstIconv) {
  std::string iso;
  for (int b = 0xA1; b <= 0xFF; ++b) iso += char(b);
  bool ok = false;
  std::wstring want = FromUtf32le(IconvBytes("ISO-8859-2", "UTF-32LE", iso, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(want.size(), iso.size());

  EXPECT_EQ(strprintf(L"%S", iso.c_str()), want);
  EXPECT_EQ(strprintf("%S", want.c_str()), iso);
}
