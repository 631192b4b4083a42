// Conversions between the own set, Unicode, ISO-8859-2, CWI and UTF-8.
#include "qvunicode.h"
#include "run_oracle.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {
std::wstring Q2U(const std::string& own, unsigned opts, unsigned cch = 64) {
  std::wstring buf(cch, L'#');
  int n = VarkonaToUnicodeStringEx(&buf[0], cch, own.c_str(), -1, opts);
  EXPECT_EQ(buf[size_t(n)], 0);
  return buf.substr(0, size_t(n));
}
std::string U2Q(const std::wstring& w, unsigned opts, unsigned cch = 64) {
  std::string buf(cch, '#');
  int n = UnicodeToVarkonaStringEx(&buf[0], cch, w.c_str(), -1, opts);
  EXPECT_EQ(buf[size_t(n)], 0);
  return buf.substr(0, size_t(n));
}
}  // namespace

TEST(UnicodeToVarkona, CrLfTabAndOptions) {
  EXPECT_EQ(UnicodeToVarkona(L"a\r\nb"), "\x54\x1F\x68");
  EXPECT_EQ(VarkonaToUnicode("\x54\x1F\x68", unsigned(-1), Q2U_CRLF), L"a\r\nb");
  struct Case { const wchar_t* src; unsigned opts; const char* own; } cases[] = {
    {L"a\tb", 0, "\x54\x09\x68"},           // tab is code 9 by the table too
    {L"a\nb", 0, "\x54\x1F\x68"},           // line feed is NEW_LINE_CH by the table
    {L"a\rb", 0, "\x54\x68"},               // a CR has no code
    {L"a\rb", U2Q_CRLF, "\x54\x68"},        // CR skipped, b converted in its place
    {L"a\r", U2Q_CRLF, "\x54"},             // a CR that ends the text is dropped
    {L"\f", 0, "\x04"},
    {L"\f", U2Q_FF, "\x04"},
    {L"\xF0A7", 0, "\x0A"},
    {L"\xF0A7", U2Q_F0A7, "\x0A"},
    {L"\x1F600x", 0, "\xF0"},               // beyond 16 bits: no code
    {L"ő\x20AC", 0, "\xBC\x03\x42"},             // a plane-2 code is written as 03 and its low byte
  };
  for (const Case& c : cases) EXPECT_EQ(U2Q(c.src, c.opts), c.own) << c.opts;
  const char16_t s16[] = u"Ő\x20AC\r\n";
  char out[16];
  EXPECT_EQ(ShortUnicodeToVarkonaStringEx(out, sizeof out, s16, -1, U2Q_CRLF), 4);
  EXPECT_STREQ(out, "\xBD\x03\x42\x1F");
  // Counted source: stops at the count even without a NUL.
  EXPECT_EQ(UnicodeToVarkonaStringEx(out, sizeof out, L"abc", 2, 0), 2);
  EXPECT_STREQ(out, "\x54\x68");
}

TEST(UnicodeToVarkona, CapacityAndNulls) {
  char out[8];
  EXPECT_EQ(UnicodeToVarkonaStringEx(nullptr, 8, L"a", -1, 0), 0);
  EXPECT_EQ(UnicodeToVarkonaStringEx(out, 8, nullptr, -1, 0), 0);
  EXPECT_EQ(UnicodeToVarkonaStringEx(out, 0, L"a", -1, 0), 0);
  EXPECT_EQ(U2Q(L"abcdef", 0, 4), "\x54\x68\x6A");
  // A two-byte code cut after its escape byte: the escape is last, readers ignore it.
  EXPECT_EQ(U2Q(L"ab\x20AC", 0, 4), "\x54\x68\x03");
  EXPECT_EQ(VarkonaToUnicode("\x54\x68\x03"), L"ab");
  EXPECT_EQ(U2Q(L"\x20AC", 0, 1), "");
}

TEST(VarkonaToUnicode, OptionMatrix) {
  // Own codes 4 (page break), 5 (line break), 9, 31 (NEW_LINE_CH), 33 (hard space), 10 (U+F0A7).
  const std::string A = "\x54", B = "\x68";
  EXPECT_EQ(Q2U("\x04\x09\x21", 0), L"\f\t\xA0");
  EXPECT_EQ(Q2U("\x04\x09\x1F\x21", Q2U_CONTROLS), L"\f\t\n ");
  EXPECT_EQ(Q2U(A + "\x05" + B, 0), L"a\x05" L"b");
  EXPECT_EQ(Q2U(A + "\x05" + B, Q2U_CONTROLS), L"a\x05" L"b");
  EXPECT_EQ(Q2U(A + "\x05" + B, Q2U_LINEBREAK), L"a\nb");
  EXPECT_EQ(Q2U(A + "\x1F\x05" + B, Q2U_LINEBREAK), L"a\nb");        // dropped after a line feed
  EXPECT_EQ(Q2U(A + "\x1F\x05" + B, Q2U_LINEBREAK | Q2U_KEEP5), L"a\n\nb");
  EXPECT_EQ(Q2U(A + "\x1F\x05" + B, Q2U_NEWLINE), L"a\n\nb");        // 0x40 implies 0x20 and 0x01
  EXPECT_EQ(Q2U(A + "\x1F" + B, Q2U_CRLF), L"a\r\nb");
  EXPECT_EQ(Q2U(A + "\x0A" + B, 0), L"a\xF0A7" L"b");
  EXPECT_EQ(Q2U(A + "\x0A" + B, Q2U_F0A7), L"a\nb");
  EXPECT_EQ(Q2U(A + "\x0A" + B, Q2U_F0A7 | Q2U_CRLF), L"a\r\nb");
  // 0x200: markup (private-use images and C0 controls other than tab, LF, CR, FF) is dropped.
  EXPECT_EQ(Q2U(A + "\x0F\x03\x2C\x1B\x09\x04\x1F" + B, Q2U_PRINTABLE), L"a\t\f\nb");
  EXPECT_EQ(Q2U(A + "\x1F" + B, Q2U_PRINTABLE | Q2U_CRLF), L"a\r\nb");
  // A code without a character is a blank; a lone escape byte ends the text.
  EXPECT_EQ(Q2U(A + "\x03\x01" + B, 0), L"a b");
  EXPECT_EQ(Q2U(A + "\xEA" + B, 0), L"a b");
  EXPECT_EQ(Q2U(A + B + "\x03", 0), L"ab");
  EXPECT_EQ(VarkonaToUnicodeStringEx(nullptr, 4, "a", -1, 0), 0);
  // Capacity: at most cch - 1 characters; CR only when two places are left.
  EXPECT_EQ(Q2U(A + B + A + B, 0, 3), L"ab");
  EXPECT_EQ(Q2U(A + "\x1F", Q2U_CRLF, 3), L"a\n");
  char16_t s16[8];
  EXPECT_EQ(VarkonaToShortUnicodeStringEx(s16, 8, "\xBC\x03\x42", -1, 0), 2);
  EXPECT_EQ(s16[0], u'ő');
  EXPECT_EQ(s16[1], u'\x20AC');
  EXPECT_EQ(VarkonaToUnicodeStringEx(reinterpret_cast<wchar_t*>(s16), 4, "\x54\x68\x6A", 2, 0), 2);
}

TEST(VarkonaToUnicode, StringForms) {
  EXPECT_EQ(VarkonaToUnicode(std::string("\xBC\x03\x42")), L"ő\x20AC");
  EXPECT_EQ(VarkonaToUnicode("\x54\x68\x6A", 2), L"ab");
  EXPECT_EQ(VarkonaToUnicode(nullptr), L"");
  // Worst case of the CR LF option: every byte a line end.
  std::string lines(100, '\x1F');
  EXPECT_EQ(VarkonaToUnicode(lines, Q2U_CRLF).size(), 200u);
  std::wstring many(300, L'\x20AC');
  EXPECT_EQ(UnicodeToVarkona(many).size(), 600u);
  EXPECT_EQ(VarkonaToUnicode(UnicodeToVarkona(many)), many);
  EXPECT_EQ(VarkonaToIso("\x7B\xEC\x03\x42\x21"), "\xC9v");  // euro sign and U+00A0 have no ISO byte
}

TEST(CwiConversions, BothDirections) {
  char out[16];
  EXPECT_EQ(UnicodeToCwiStringEx(out, sizeof out, L"ő", 1, 0), 1);
  EXPECT_EQ(uint8_t(out[0]), 0x93);
  EXPECT_EQ(UnicodeToCwiStringEx(out, sizeof out, L"\x0142", 1, 0), 1);
  EXPECT_EQ(out[0], '.');
  memset(out, 'x', sizeof out);
  EXPECT_EQ(UnicodeToCwiStringEx(out, sizeof out, L"abc", -1, 0), 4);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(UnicodeToCwiStringEx(nullptr, 0, L"abc", -1, 0), 4);
  memset(out, 'x', sizeof out);
  EXPECT_EQ(UnicodeToCwiStringEx(out, 2, L"abc", -1, 0), 2);  // cut: no NUL
  EXPECT_EQ(std::string(out, 3), "abx");
  EXPECT_EQ(ShortUnicodeToCwiStringEx(out, sizeof out, u"Ű\xA0", -1, 0), 3);
  EXPECT_STREQ(out, "\x98\xFE");

  wchar_t w[16];
  EXPECT_EQ(CwiToUnicodeStringEx(nullptr, 0, "abc", -1, 0), int(4 * sizeof(wchar_t)));
  EXPECT_EQ(CwiToShortUnicodeStringEx(nullptr, 0, "abc", -1, 0), 8);
  EXPECT_EQ(CwiToUnicodeStringEx(w, 16, nullptr, -1, 0), 0);
  EXPECT_EQ(CwiToUnicodeStringEx(w, 16, "a\x93\xAB\xFE", -1, 0), 4);
  EXPECT_EQ(std::wstring(w), L"aő\x2015\xA0");
  // An unknown byte stops, is copied (0x80) or is skipped and counted (0x100).
  EXPECT_EQ(CwiToUnicodeStringEx(w, 16, "a\xC4" "b", -1, 0), 1);
  EXPECT_EQ(std::wstring(w), L"a");
  EXPECT_EQ(CwiToUnicodeStringEx(w, 16, "a\xC4" "b", -1, CWI_COPY_UNKNOWN), 3);
  EXPECT_EQ(std::wstring(w), L"a\xC4" L"b");
  EXPECT_EQ(CwiToUnicodeStringEx(w, 16, "a\xC4\xC5" "b", -1, CWI_SKIP_UNKNOWN), 2);
  EXPECT_EQ(std::wstring(w), L"ab");
  EXPECT_EQ(CwiToUnicodeStringEx(w, 3, "abcdef", -1, 0), 2);
  EXPECT_EQ(std::wstring(w), L"ab");
  // Own set -> CWI through Unicode.
  EXPECT_EQ(UserToCwiString(out, sizeof out, "\xBC\x56\x21"), 4);
  EXPECT_STREQ(out, "\x93\xA0\xFE");
}

TEST(IsoConversions, CharactersStringsAndReferences) {
  EXPECT_EQ(IsoToUnicodeCh(0xF5), 0x151u);
  EXPECT_EQ(IsoToUnicode("\xF5\xA0"), L"ő\xB7");
  wchar_t w[4];
  EXPECT_EQ(IsoToUnicodeStringEx(w, 4, "\xF5\xE1\xE9\xED", -1, 0), 3);
  EXPECT_EQ(std::wstring(w), L"őáé");
  char out[8];
  EXPECT_EQ(UnicodeToIsoStringEx(out, 8, L"ő\xA0\xB7\x97\x20AC", -1, 0), 3);
  EXPECT_STREQ(out, "\xF5\xA0\x97");  // U+00A0 has no byte; U+00B7 is 0xA0
  EXPECT_EQ(UnicodeToIso(L"Árvíztűrő"), "\xC1rv\xEDzt\xFBr\xF5");

  EXPECT_EQ(UnicodeToIsoNcr(L"a\x20AC" L"b", 3, true), "a&#8364;b");
  EXPECT_EQ(UnicodeToIsoNcr(L"a\x20AC" L"b", 3, false), "ab");
  EXPECT_EQ(UnicodeToIsoNcr(std::wstring(L"\x1F600")), "&#128512;");
  EXPECT_EQ(IsoNcrToUnicode("&#8364;x"), L"\x20AC" L"x");
  struct Case { const char* iso; std::wstring text; } cases[] = {
    {"&#x41;", L"&#x41;"},              // hexadecimal: left as it is
    {"&#65;&#66;", L"AB"},
    {"&#38;#65;", L"&#65;"},            // the search goes on from the replaced character
    {"a&#6b;&#67;", L"a&#6b;C"},
    {"&#65", L"&#65"},                  // no ';': the replacement ends
    {"&#;", L"&#;"},                    // an empty reference stays
    {"a&#0;b", L"a&#0;b"},              // so does a reference to 0
    {"&#99999999999;", L"&#99999999999;"},  // not a character: stays
    {"&#55357;&#56832;", L"&#55357;&#56832;"},  // surrogates are not characters: they stay
    {"\xF5&#337;", L"őő"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsoNcrToUnicode(c.iso), c.text) << c.iso;
}

TEST(Utf8, DecodeChecksEveryByte) {
  struct Case { const char* utf8; std::wstring text; } cases[] = {
    {"\xC3\xA1", L"á"},
    {"\xA1", L""},                       // continuation byte as lead
    {"a\xC3\x41" "b", L"a"},             // continuation byte without its top bits 10
    {"\xC0\x80", L""},                   // overlong NUL
    {"\xC1\xBF", L""},                   // overlong
    {"\xE0\x80\xAF", L""},               // overlong three-byte
    {"\xE2\x82\xAC", L"\x20AC"},
    {"\xED\xA0\x80", L""},               // surrogate
    {"\xEF\xBF\xBD", L"\xFFFD"},
    {"\xF0\x9F\x98\x80!", L"\x1F600!"},
    {"\xF4\x90\x80\x80", L""},           // above U+10FFFF
    {"\xF8\x88\x80\x80\x80", L""},
    {"\xE2\x82", L""},                   // cut by the NUL
    {"ok\xC3", L"ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUnicode(c.utf8), c.text) << c.utf8;
  EXPECT_EQ(Utf8ToUnicode("abc", 0), L"");
  EXPECT_EQ(Utf8ToUnicode("abc", 2), L"ab");
  const unsigned char bad[] = {0xC3, 0x41, 0};
  const unsigned char* end = nullptr;
  EXPECT_EQ(utf8_to_ucs2(bad, &end), -1);
  EXPECT_EQ(end, bad);
  unsigned char good[] = {0xC5, 0x91, 'x', 0};
  unsigned char* e2 = nullptr;
  EXPECT_EQ(utf8_to_ucs2(good, &e2), 0x151);
  EXPECT_EQ(e2, good + 2);
}

TEST(Utf8, EncodeAgainstIconv) {
  char b[4];
  EXPECT_EQ(ucs2_to_utf8(0x41, b), 1);
  EXPECT_EQ(ucs2_to_utf8(0x151, b), 2);
  EXPECT_STREQ(b, "\xC5\x91");
  EXPECT_EQ(ucs2_to_utf8(0x20AC, b), 3);
  EXPECT_EQ(ucs2_to_utf8(0xFFFF, b), -1);
  EXPECT_EQ(ucs2_to_utf8(0xD800, b), -1);  // a surrogate has no UTF-8 form
  EXPECT_EQ(ucs2_to_utf8(0xDFFF, b), -1);
  EXPECT_EQ(UnicodeToUtf8(L"a\xD83D\xDE00" L"b"), "ab");
  // Every character of the own set below U+F000 encodes as iconv encodes it.
  std::wstring all;
  for (unsigned c = 1; c < 512; ++c)
    if (g_qvmapping[c] && g_qvmapping[c] < 0xF000) all += wchar_t(g_qvmapping[c]);
  std::string mine = UnicodeToUtf8(all);
  std::string u32;
  for (wchar_t c : all)
    for (int k = 0; k < 4; ++k) u32 += char((uint32_t(c) >> (8 * k)) & 0xFF);
  bool ok = false;
  EXPECT_EQ(mine, IconvBytes("UTF-32LE", "UTF-8", u32, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(Utf8ToUnicode(mine), all);
  // Markup images and characters above U+EFFF are left out, never cut to 16 bits.
  EXPECT_EQ(UnicodeToUtf8(L"a\xF0A7\x10041" L"b"), "ab");
  EXPECT_EQ(TrimNonPrintableUnicode(L"a\tb\n\x01\xF12C\x1F600 c"), L"a\tb\n c");
}

TEST(Helpers, ShorthandsReturnNullWhenEmpty) {
  wchar_t w[8];
  char c[8];
  EXPECT_EQ(QV2UHelper(w, 8, "\x54"), w);
  EXPECT_EQ(QV2UHelper(w, 8, ""), nullptr);
  EXPECT_EQ(U2QVHelper(c, 8, L"a"), c);
  EXPECT_EQ(U2QVHelper(c, 8, L"\r"), nullptr);
  EXPECT_EQ(CWI2UHelper(w, 8, "\x93"), w);
  EXPECT_EQ(w[0], L'ő');
  EXPECT_EQ(IsoToUnicodeString(w, 8, "\xF5"), 1);
  EXPECT_EQ(UnicodeToIsoString(c, 8, L"ő"), 1);
  EXPECT_EQ(CwiToUnicodeString(w, 8, "\x93"), 1);
  EXPECT_EQ(UnicodeToCwiString(c, 8, L"ő"), 2);
  EXPECT_EQ(VarkonaToUnicodeString(w, 8, "\xBC"), 1);
  EXPECT_EQ(UnicodeToVarkonaString(c, 8, L"ő"), 1);
}

// The conversions read no locale: the same results under C, C.UTF-8 and hu_HU.ISO-8859-2.
TEST(Locale, ConversionsDoNotDependOnIt) {
  auto sample = [] {
    std::wstring w = VarkonaToUnicode("\x7B\xEC\xBC\x03\x42\x1F");
    return UnicodeToVarkona(w) + "|" + UnicodeToIso(w) + "|" + UnicodeToUtf8(w) + "|" +
           UnicodeToIso(IsoNcrToUnicode("&#337;\xE1")) + "|" + UnicodeToUtf8(Utf8ToUnicode("\xC5\x91"));
  };
  std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  std::string ref = sample();
  EXPECT_EQ(ref, "\x7B\xEC\xBC\x03\x42\x1F|\xC9v\xF5\n|\xC3\x89v\xC5\x91\xE2\x82\xAC\n|\xF5\xE1|\xC5\x91");
  for (const char* loc : {"C.UTF-8", "hu_HU.ISO-8859-2", "hu_HU.iso88592"}) {
    if (!setlocale(LC_ALL, loc)) continue;
    EXPECT_EQ(sample(), ref) << loc;
  }
  setlocale(LC_ALL, saved.c_str());
}
