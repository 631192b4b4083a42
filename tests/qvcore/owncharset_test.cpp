// The own character set's tables: generated file up to date, fixed codes, case pairs, reverse
// table, ISO and CWI sides checked against Python's Unicode data and glibc iconv.
#include "qvunicode.h"
#include "run_oracle.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string SourceDir() {
  const char* s = getenv("VK_SOURCE_DIR");
  return s ? s : VK_SOURCE_DIR;
}

unsigned IsoOf(unsigned code) { return code < 0x100 ? __u2i1[code] : code < 0x1E2 ? __u2i2[code - 0x100] : 0; }
unsigned CwiOf(unsigned code) { return code < 0x100 ? __u2a1[code] : code < 0x1E2 ? __u2a2[code - 0x100] : 0; }

}  // namespace

TEST(OwnCharsetTable, GeneratedFileIsUpToDate) {
  int st = 0;
  std::string gen = RunOracle("python3 " + SourceDir() + "/tools/gen/gen_owncharset.py --stdout", "", &st);
  ASSERT_EQ(st, 0) << "the generator refused qvcore/owncharset.tsv";
  EXPECT_TRUE(gen == ReadFileText(SourceDir() + "/qvcore/owncharset_tables.cpp"))
      << "qvcore/owncharset_tables.cpp differs from the generator's output: run tools/gen/gen_owncharset.py";
}

TEST(OwnCharsetTable, FixedCodes) {
  EXPECT_EQ(g_qvmapping[0x00], 0);
  EXPECT_EQ(g_qvmapping[USER2_XCH], 0);
  EXPECT_EQ(g_qvmapping[0x100], 0);
  EXPECT_EQ(g_qvmapping[HARD_SPACE_CH], 0x00A0);
  EXPECT_EQ(g_qvmapping[SYS_HARD_SPACE_CH], 0x00A0);
  EXPECT_EQ(g_qvmapping[CSONK2_CH], L'?');
  EXPECT_EQ(g_qvmapping[IDEZO_CH], L'"');
  EXPECT_EQ(g_qvmapping[INTV2_CH], L'-');
  EXPECT_EQ(g_qvmapping[NEW_LINE_CH], L'\n');
  EXPECT_EQ(g_qvmapping[PAGE_BREAK_CH], L'\f');
  EXPECT_EQ(g_qvmapping[FIELD_REP_CH], 0x0E);
  EXPECT_EQ(g_qvmapping[10], 0xF0A7);
  // Markup and control codes are never ordinary printable characters.
  for (unsigned c = 1; c < 0x20; ++c)
    if (c != USER2_XCH) {
      EXPECT_TRUE(g_qvmapping[c] < 0x20 || g_qvmapping[c] >= 0xF000 || g_qvmapping[c] == 0xAD) << c;
    }
  for (unsigned c : {0x128u, 0x129u, 0x12Au, 0x12Bu, 0x12Cu, 0x12Du, 0x12Eu, 0x12Fu, 0x130u, 0x13Bu, 0x13Cu})
    EXPECT_EQ(g_qvmapping[c], 0xF000 + c) << std::hex << c;
  EXPECT_EQ(g_qvmapping[0x138], L'\\');
  for (unsigned c = 0x1DC; c < 0x200; ++c) EXPECT_EQ(g_qvmapping[c], 0) << std::hex << c;
}

// The punctuation the code names by its own-set code stands for that character in
// qvcore/owncharset.tsv, the source of the tables.
TEST(OwnCharsetTable, NamedPunctuation) {
  std::map<unsigned, std::string> glyph;
  std::istringstream tsv(ReadFileText(SourceDir() + "/qvcore/owncharset.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cols(line);
    std::string code, unicode, g;
    std::getline(cols, code, '\t');
    std::getline(cols, unicode, '\t');
    std::getline(cols, g, '\t');
    glyph[unsigned(std::stoul(code, nullptr, 16))] = g;
  }
  struct {
    unsigned code;
    const char* glyph;
  } names[] = {
      {OWN_FULL_STOP, "."},      {OWN_COMMA, ","},        {OWN_SEMICOLON, ";"},
      {OWN_EXCLAMATION, "!"},    {OWN_APOSTROPHE, "'"},   {OWN_HYPHEN, "-"},
      {OWN_ASTERISK, "*"},       {OWN_PAREN_OPEN, "("},   {OWN_PAREN_CLOSE, ")"},
      {OWN_BRACKET_OPEN, "["},   {OWN_BRACKET_CLOSE, "]"}, {OWN_NUMBER_SIGN, "#"},
      {OWN_VERTICAL_LINE, "|"},
  };
  for (const auto& n : names) EXPECT_EQ(glyph[n.code], n.glyph) << std::hex << n.code;
}

// Case pairs and letter classes checked by Python's Unicode database, not by our own tables.
TEST(OwnCharsetTable, CaseRuleAgainstUnicodeData) {
  std::string in;
  for (unsigned c = 0; c < 512; ++c) in += std::to_string(c) + " " + std::to_string(g_qvmapping[c]) + "\n";
  const char* script = R"PY(
import sys, unicodedata
m = {}
for line in sys.stdin:
    c, u = map(int, line.split())
    m[c] = u
bad = []
def cased(u): return u and chr(u).lower() != chr(u).upper()
for c in range(512):
    u = m[c]
    low = c & 0xFF
    if c in (0xFE, 0xFF):
        continue
    if low >= 0x50:
        if not u:
            if m[c ^ 1]: bad.append('half pair %x' % c)
            continue
        if not cased(u) and unicodedata.category(chr(u))[0] != 'L': bad.append('caseless %x' % c)
        if c % 2 == 0:
            l, U = chr(u), chr(m[c + 1])
            if not ((l.upper() == U or (l, U) == ('\u00df', '\u1e9e')) and U.lower() == l): bad.append('pair %x' % c)
    elif u and cased(u):
        bad.append('cased below 0x50: %x' % c)
# plane-2 letters start at 0x154
if any(m[c] for c in range(0x150, 0x154)): bad.append('0x150-0x153 assigned')
print('OK' if not bad else ' '.join(bad))
)PY";
  std::string out = RunOracle("python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\"", in);
  EXPECT_EQ(out, "OK\n");
}

TEST(OwnCharsetTable, ReverseTableIsConsistent) {
  // Every hash entry points back to its character.
  unsigned entries = 0;
  for (unsigned b = 0; b < 4096; ++b) {
    uint32_t off = g_unicodehash[b];
    if (!off) continue;
    ASSERT_LT(off, g_unicodehash_words);
    for (; g_unicodehash[off]; ++off, ++entries) {
      unsigned u = g_unicodehash[off] & 0xFFFF, c = g_unicodehash[off] >> 16;
      EXPECT_EQ((u >> 4) & 0xFFF, b);
      EXPECT_EQ(g_qvmapping[c], u) << std::hex << c;
    }
  }
  // Every assigned code is found again, except the two duplicates.
  unsigned assigned = 0;
  for (unsigned c = 0; c < 512; ++c) {
    if (!g_qvmapping[c]) continue;
    ++assigned;
    unsigned expect = c == 0x2D ? 0x3B : c == 0xFE ? 0x21 : c;
    EXPECT_EQ(UnicodeToVarkonaChar(int(g_qvmapping[c])), expect) << std::hex << c;
  }
  EXPECT_EQ(entries, assigned - 2);
  EXPECT_EQ(UnicodeToVarkonaChar('\n'), NEW_LINE_CH);
  EXPECT_EQ(UnicodeToVarkonaChar('\r'), 0u);
  EXPECT_EQ(UnicodeToVarkonaChar(0x1F600), 0u);
  EXPECT_EQ(UnicodeToVarkonaChar(0x10041), 0u);
  EXPECT_EQ(UnicodeToVarkonaChar(-1), 0u);
  for (int u = 0x20; u <= 0x7E; ++u) EXPECT_NE(UnicodeToVarkonaChar(u), 0u) << u;
}

// The texts that the catalogue code writes as own-set bytes decode to their Hungarian words.
TEST(OwnCharsetTable, FixedByteStringsDecode) {
  struct Case { const char* bytes; const wchar_t* text; } cases[] = {
    {"\x56\xC4\x20\xA8\x7A\x9E\x9C\xE6\x9E", L"ár nélkül"},
    {"\x42\xCA\x22\xA8\x22\x43", L"[s.n.]"},
    {"\x42\xCB\x22\x9E\x22\x43", L"[S.l.]"},
    {"\x20\x25\x20", L" ; "},
    {"\x23\x20", L", "},
    {"\xCA\xF8\x22", L"sz."},
    {"\x7A\xEC\x88", L"évf"},
    {"\xA7\x54\x8A\x56\xA8\x9C\x8E\x54\x72", L"Magánkiad"},
    {"\xCB\xF8\x78\xC4\xF8\xBC", L"Szerző"},
    {"\x6A\xCA\x54\x9E\x56\x72", L"család"},
    {"\xCB\xF8\x54\x9C\x9A\x78\x9E", L"Szakjel"},
    {"\x20\x72\x68", L" db"},
    {"\x73\x8E\xCA\xCA\xF8\x78\xC4\xD4\x56\x6A\x8E\xB2", L"Disszertáció"},
    {"\x20\x24\x20\x3F\x20\x3E\x22\x20\x40\x41", L" : = /. ()"},
    {"\xC4\xC0\x9C\x88\xA6\x8A\x8C\xF0\xF2\xF1", L"rpkfmghxyX"},
    {"\x72\xC4\x78\x88\x3F", L"dref="},
    {"\x03\x33", L"#"},
    {"\x54\x68\x6A\x72\x78\x88\x8A\x8C\x8E\x9A\x9C\x9E\xA6\xA8\xB0\xBA\xC0\xC2\xC4\xCA\xD4\xDA\xE6\xEC\xEE\xF0\xF2\xF8",
     L"abcdefghijklmnoöpqrstuüvwxyz"},
    {"\x55\x69\x6B\x73\x79\x89\x8B\x8D\x8F\x9B\x9D\x9F\xA7\xA9\xB1\xBB\xC1\xC3\xC5\xCB\xD5\xDB\xE7\xED\xEF\xF1\xF3\xF9",
     L"ABCDEFGHIJKLMNOÖPQRSTUÜVWXYZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VarkonaToUnicode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(UnicodeToVarkona(c.text), c.bytes);
  }
  EXPECT_EQ(VarkonaToUnicode("\x03\x2C"), std::wstring(1, wchar_t(0xF12C)));
  EXPECT_EQ(UnicodeToVarkona(L"alma?"), "\x54\x9E\xA6\x54\x28");  // query '?' is CSONK2_CH
  EXPECT_EQ(UnicodeToVarkona(L"\"a\" 1-2"), "\x2C\x54\x2C\x20\x31\x3B\x32");
}

// ISO-8859-2 side: glibc iconv is the oracle; byte 0xA0 is this system's middle dot.
TEST(OwnCharsetTable, IsoSideMatchesIconv) {
  std::string bytes;
  for (unsigned b = 0xA1; b <= 0xFF; ++b) bytes += char(b);
  bool ok = false;
  std::wstring ref = FromUtf32le(IconvBytes("ISO-8859-2", "UTF-32LE", bytes, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ref.size(), 95u);
  EXPECT_EQ(IsoToUnicode(bytes), ref);
  for (unsigned b = 0xA1; b <= 0xFF; ++b) {
    EXPECT_EQ(IsoToUnicodeCh(b), unsigned(ref[b - 0xA1])) << std::hex << b;
    EXPECT_EQ(UnicodeToIsoCh(ref[b - 0xA1]), b);
  }
  EXPECT_EQ(IsoToUnicodeCh(0xA0), 0xB7u);
  EXPECT_EQ(UnicodeToIsoCh(0xB7), 0xA0u);
  EXPECT_EQ(UnicodeToIsoCh(0xA0), 0u);
  EXPECT_EQ(IsoToUnicodeCh(0x41), 0x41u);

  // Every ISO letter (and every other printable ISO byte) has an own code and comes back.
  for (unsigned b = 0x20; b <= 0xFF; ++b) {
    if (b >= 0x7F && b < 0xA0) {
      EXPECT_EQ(__i2u[b], 0) << std::hex << b;
      continue;
    }
    unsigned c = __i2u[b];
    const std::set<unsigned> accents = {0xA2, 0xA4, 0xA8, 0xB2, 0xB4, 0xB7, 0xB8, 0xBD, 0xFF};
    if (accents.count(b)) {
      EXPECT_EQ(c, 0u) << std::hex << b;  // spacing accents and the currency sign have no code
      continue;
    }
    ASSERT_NE(c, 0u) << std::hex << b;
    if (b == 0xA0) continue;  // the middle dot: plane 2, no way back (checked below)
    if (b > 0xA0) {
      EXPECT_LT(c, 0x100u) << std::hex << b;  // ISO import yields plane-1 codes
    }
    EXPECT_EQ(IsoOf(c), b) << std::hex << b;
  }
  EXPECT_EQ(__i2u[0xA0], 0x121);
  EXPECT_EQ(__i2u[0xAD], KEY_CUT_DUMMY_CH);
  EXPECT_EQ(__i2u['\n'], NEW_LINE_CH);
  EXPECT_EQ(__i2u['\t'], 9);
  EXPECT_EQ(__i2u['\f'], PAGE_BREAK_CH);
  EXPECT_EQ(__i2u['\r'], 0);
  EXPECT_EQ(__i2u[0x97], 0);
}

// Own code -> ISO byte: the image's own byte, or one of the listed export approximations.
TEST(OwnCharsetTable, IsoExportBytes) {
  const std::map<unsigned, unsigned> approx = {
    {0x21, 0x20}, {0xFE, 0x20}, {0x2E, 0x22}, {0x2F, 0x22}, {0x124, 0x22}, {0x125, 0x22}, {0x126, 0x22},
    {0x127, 0x27}, {0x131, 0x27}, {0x136, 0x2D}, {0x137, 0x2D}, {0x139, 0x2D}, {0x121, 0x00},
  };
  for (unsigned c = 0; c < 512; ++c) {
    auto a = approx.find(c);
    unsigned expect = a != approx.end() ? a->second : g_qvmapping[c] ? UnicodeToIsoCh(g_qvmapping[c]) : 0;
    if (c >= 0x1E2) expect = 0;
    EXPECT_EQ(IsoOf(c), expect) << std::hex << c;
    // No plane-2 code yields a non-ASCII ISO byte (those would be written raw by the exporters).
    if (c >= 0x100) {
      EXPECT_LT(IsoOf(c), 0x80u) << std::hex << c;
    }
  }
}

// Plane-1 letters without an ISO byte fall back (c-2, c-4, ...) to a letter of the same base.
TEST(OwnCharsetTable, IsoFallbackKeepsTheBaseLetter) {
  std::string in;
  for (unsigned c = 0x55; c < 0x100; ++c) {
    if (!g_qvmapping[c] || __u2i1[c] || c == 0xFE) continue;
    unsigned k = c - 2;
    while (k >= 0x54 && !__u2i1[k]) k -= 2;
    ASSERT_GE(k, 0x54u) << std::hex << c;
    in += std::to_string(g_qvmapping[c]) + " " + std::to_string(g_qvmapping[k]) + "\n";
  }
  const char* script = R"PY(
import sys, unicodedata
def base(u):
    n = unicodedata.name(chr(u)).split(' LETTER ')[1].split(' ')[0]
    return 'S' if n == 'SHARP' else n
bad = [l for l in sys.stdin if base(int(l.split()[0])) != base(int(l.split()[1]))]
print('OK' if not bad else bad)
)PY";
  EXPECT_EQ(RunOracle("python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\"", in), "OK\n");
}

TEST(OwnCharsetTable, CwiSide) {
  // The 21 CWI characters survive own -> CWI -> own.
  for (const TCwiUcs2& e : cwitable) {
    unsigned c = UnicodeToVarkonaChar(e.ucs);
    ASSERT_NE(c, 0u) << std::hex << e.ucs;
    EXPECT_EQ(CwiOf(c), e.cwi) << std::hex << c;
  }
  // The table agrees with iconv except 0xAB (U+2015 here, ½ there) and 0xFE (no-break space
  // here, black square there).
  for (const TCwiUcs2& e : cwitable) {
    if (e.cwi == 0xAB || e.cwi == 0xFE) continue;
    bool ok = false;
    std::wstring w = FromUtf32le(IconvBytes("CWI", "UTF-32LE", std::string(1, char(e.cwi)), &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(w, std::wstring(1, wchar_t(e.ucs))) << std::hex << unsigned(e.cwi);
  }
  EXPECT_EQ(__u2a1[HARD_SPACE_CH], 0xFE);
  EXPECT_EQ(__u2a1[SYS_HARD_SPACE_CH], 0xFE);
  EXPECT_EQ(__u2a2[0x139 - 0x100], 0xAB);
  EXPECT_EQ(__u2a1[0x54], 'a');
  EXPECT_EQ(__u2a1[0x2E], '"');
  EXPECT_EQ(__u2a2[0x136 - 0x100], '-');
  EXPECT_EQ(__u2a1[0xA4], 0);  // ł has no CWI byte
}

// Characters the exchange converters must carry: the UTF-8 groups and the ANSEL letters.
TEST(OwnCharsetTable, ExchangeCharactersHaveCodes) {
  static const wchar_t kUtf8Groups[] =
      L"\xA0¡¢£¥¦§«°±»¿"
      L"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝßàáâãäåæçèéêëìíîïðñòóôõö÷øùúûüýÿ"
      L"ĀāĄąĆćČčĎďĐđĒēĘęĚěĪīĹĺĽľ"
      L"ŁłŃńŇňŌōŐőŒœŔŕŘřŚśŜŝŞşŠšŢţŤťŨũŪūŮůŰűŸŹźŻżŽž"
      L"Ǎǎ"
      L"ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩαβγδεζηθικλμνξο"
      L"πρστυφχψω"
      L"ЁаАбБвВгГдДеЕжЖзЗиИйЙкКлЛмМнНоОпПРСТУФХЦЧШЩЪЫЬЭЮЯ"
      L"рстуфхцчшщъыьэюяё"
      L"–—”„€";
  EXPECT_EQ(wcslen(kUtf8Groups), 12u + 62 + 24 + 43 + 2 + 39 + 9 + 49 + 17 + 5);
  for (const wchar_t* p = kUtf8Groups; *p; ++p)
    EXPECT_NE(UnicodeToVarkonaChar(int(*p)), 0u) << "U+" << std::hex << unsigned(*p);
  // ANSEL: ten single letters and the lower-case letters of the mark table (upper case at +1).
  static const wchar_t kAnsel[] = L"ŁØĐÆŒłøđæœ"
                                  L"ảẻỉỏủàèìòùáćéíĺńóŕśúýźâêîôŝûãñõũāēīōūăůżäëïöüÿǎčďěľňřšťžåőűąçęşţ";
  for (const wchar_t* p = kAnsel; *p; ++p) {
    unsigned c = UnicodeToVarkonaChar(int(*p));
    ASSERT_NE(c, 0u) << "U+" << std::hex << unsigned(*p);
    if (p >= kAnsel + 10) {
      EXPECT_EQ(c & 1, 0u) << std::hex << c;  // lower case at the even code, so upper = code + 1
      EXPECT_GE(c & 0xFF, 0x54u) << std::hex << c;
    }
  }
}

// The query scanner folds accented vowels by code range: each range holds exactly the forms of
// its vowel, and every Hungarian accented vowel lies in its range.
TEST(OwnCharsetTable, VowelRangesOfTheScanner) {
  std::string in;
  for (unsigned c = 0x50; c < 0x100; ++c) in += std::to_string(c) + " " + std::to_string(g_qvmapping[c]) + "\n";
  const char* script = R"PY(
import sys, unicodedata
ranges = {'A': (84, 103), 'E': (120, 135), 'I': (142, 153), 'O': (176, 191), 'U': (218, 233)}
m = {}
for line in sys.stdin:
    c, u = map(int, line.split())
    m[c] = u
def base(u): return unicodedata.name(chr(u)).split(' LETTER ')[1].split(' ')[0] if u else None
bad = []
for v, (lo, hi) in ranges.items():
    for c in range(lo, hi + 1):
        if base(m[c]) != v: bad.append('%d in %s-range' % (c, v))
for ch in 'a\u00e1e\u00e9i\u00edo\u00f3\u00f6\u0151u\u00fa\u00fc\u0171A\u00c1E\u00c9I\u00cdO\u00d3\u00d6\u0150U\u00da\u00dc\u0170':
    c = [k for k, u in m.items() if u == ord(ch)][0]
    lo, hi = ranges[unicodedata.normalize('NFD', ch)[0].upper()]
    if not lo <= c <= hi: bad.append(ch)
print('OK' if not bad else bad)
)PY";
  EXPECT_EQ(RunOracle("python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\"", in), "OK\n");
  for (int c = 'A'; c <= 'Z'; ++c) {
    // Lower-casing an own letter (bit 0 cleared) gives the ASCII lower-case letter's code.
    EXPECT_EQ(g_qvmapping[UnicodeToVarkonaChar(c) & ~1u], unsigned(c + 32)) << char(c);
  }
}
