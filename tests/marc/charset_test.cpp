// Exchange code-page converters: every own code against the published code pages (Python's
// codecs, yaz-iconv for MARC-8), the readers' edge cases, and a bounded fuzz run of the readers.
#include "marccharset.h"

#include <random>
#include <set>
#include <sstream>

#include "marcfix.h"
#include "marctables.h"
#include "qvuserstr.h"

using namespace marctest;

namespace {
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) { o += d[c >> 4]; o += d[c & 15]; }
  return o.empty() ? "-" : o;
}

// "CODE HEX" lines of every own code that has a character, for the Python checkers.
std::string CodeLines(std::string (*conv)(const std::string&)) {
  std::ostringstream ss;
  for (unsigned c = 1; c < 0x200; ++c) {
    unsigned u = VarkonaToUnicodeChar(c);
    if (!u || c <= 30) continue;  // controls are dropped
    ss << std::hex << c << " " << u << " " << Hex(conv(OwnCode(c))) << "\n";
  }
  return ss.str();
}

// Python: for each line, the code page's encoding of the character where it has one must equal
// the output; where it has none, the output is the character's base letter (the first character
// of its decomposition, or the letter its Unicode name names before "WITH": o for o with
// stroke), in either plane; a character without a base letter gives nothing or plain ASCII.
// Prints the mismatches.
const char* kPyCodePage = R"PY(
import re, sys, unicodedata
cp = sys.argv[1]
def base(ch):
    b = unicodedata.normalize("NFD", ch)[0]
    if b != ch and b.isascii() and b.isalpha():
        return b
    m = re.match(r"LATIN (SMALL|CAPITAL) LETTER ([A-Z]) WITH ", unicodedata.name(ch, ""))
    if m:
        return m.group(2) if m.group(1) == "CAPITAL" else m.group(2).lower()
    return None
for line in sys.stdin:
    c, u, h = line.split()
    ch = chr(int(u, 16))
    if ch < " " or ch == "\x7f":
        continue
    try:
        want = ch.encode(cp).hex()
    except UnicodeEncodeError:
        b = base(ch)
        if b is not None:
            if h != b.encode(cp).hex():
                print("code %s U+%s: got %s, base letter %s" % (c, u, h, b))
        elif h != "-" and not bytes.fromhex(h).isascii():
            print("code %s U+%s: got %s for a character without a base letter" % (c, u, h))
        continue
    if h != want:
        print("code %s U+%s: got %s, %s has %s" % (c, u, h, cp, want))
)PY";
}  // namespace

TEST(MarcCharset, IsoAnd852AgreeWithTheCodePages) {
  WriteFile(BinaryDir() + "/marc_cp_check.py", kPyCodePage);
  struct { const char* cp; std::string (*conv)(const std::string&); } cases[] = {
      {"iso8859_2", InternalToIso}, {"cp852", InternalTo852}};
  for (auto& c : cases) {
    int st = 0;
    std::string out = RunOracle("python3 " + BinaryDir() + "/marc_cp_check.py " + c.cp, CodeLines(c.conv), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "") << c.cp;
  }
  // No output byte ever means another character: every byte written is the code page's byte of
  // the character or of a base letter / plain substitute below 0x80.
  for (unsigned c = 1; c < 0x200; ++c) {
    std::string o = InternalTo852(OwnCode(c));
    for (unsigned char b : o) {
      if (b < 0x80) continue;
      std::string back;
      Cp852ToInternal(std::string(1, char(b)), back);
      EXPECT_FALSE(back.empty()) << std::hex << c;
    }
  }
}

TEST(MarcCharset, ReadersInvertTheWriters) {
  for (unsigned c = 0x20; c < 0x200; ++c) {
    unsigned u = VarkonaToUnicodeChar(c);
    if (!u || UnicodeToVarkonaChar(int(u)) != c) continue;  // duplicate images read as the other
    std::string own = OwnCode(c), back;
    std::string iso = InternalToIso(own);
    if (iso.size() == 1 && IsoToUnicodeCh(UserToAsciiCh(c)) == u) {
      IsoToInternal(iso, back);
      EXPECT_EQ(back, own) << "iso " << std::hex << c;
    }
    std::string utf = InternalToUtf8(own);
    std::wstring w = Utf8ToUnicode(utf);
    bool grouped = false;
    for (unsigned g = 0; g < g_utf8GroupCount; ++g) grouped |= utf.size() > 1 && uint8_t(utf[0]) == g_utf8Groups[g].lead;
    if (w.size() == 1 && unsigned(w[0]) == u && (utf.size() == 1 || grouped)) {
      // Only the ten groups and ASCII are read back.
      Utf8ToInternal(utf, back);
      if (utf.size() == 1 || !back.empty()) {
        EXPECT_EQ(back, own) << "utf8 " << std::hex << c;
      }
    }
  }
}

TEST(MarcCharset, Utf8IsValidAndDecodesToTheCharacter) {
  for (unsigned c = 1; c < 0x200; ++c) {
    unsigned u = VarkonaToUnicodeChar(c);
    if (c == USER2_XCH || (c >= 1 && c <= 30) || c == 0x100) continue;
    std::string o = InternalToUtf8(OwnCode(c));
    if (!u || (u >= 0xE000 && u <= 0xF8FF)) {
      EXPECT_EQ(o, "*") << std::hex << c;
      continue;
    }
    int st = 0;
    std::string back = IconvBytes("UTF-8", "UTF-32LE", o);
    std::wstring w = FromUtf32le(back);
    (void)st;
    ASSERT_EQ(w.size(), 1u) << std::hex << c << " " << Hex(o);
    EXPECT_EQ(unsigned(w[0]), u) << std::hex << c;
  }
  EXPECT_EQ(InternalToUtf8(Own(U"\u20AC")), "\xE2\x82\xAC");
}

// Python runs yaz-iconv (MARC-8 -> UTF-8) on each character's bytes alone and accepts the
// character (NFC), its base letter (first of NFD), the own set's plain substitute, or the plain
// letter that the character's name ends with (a letter the walk-down fallback reaches).
const char* kPyAnsel = R"PY(
import subprocess, sys, unicodedata
for line in sys.stdin:
    c, u, h, sub = line.split()
    ch = chr(int(u, 16))
    r = subprocess.run(["yaz-iconv", "-f", "marc8", "-t", "utf8"], input=bytes.fromhex(h),
                       capture_output=True)
    got = unicodedata.normalize("NFC", r.stdout.decode("utf-8"))
    ok = [ch, unicodedata.normalize("NFD", ch)[0]]
    if sub != "-":
        ok.append(chr(int(sub, 16)))
    name = unicodedata.name(ch, "")
    if len(got) == 1 and got.isascii() and got.isalpha() and name.endswith(" " + got.upper()):
        ok.append(got)
    if r.returncode != 0 or r.stderr or got not in ok:
        print("code %s U+%s: %s -> %r" % (c, u, h, got))
)PY";

TEST(MarcCharset, AnselThroughYaz) {
  if (!HaveProgram("yaz-iconv")) GTEST_SKIP() << "yaz-iconv is not installed";
  // Bytes MARC-8 has in the basic and extended Latin sets.
  std::set<unsigned> allowed;
  for (unsigned b = 0x20; b < 0x7F; ++b) allowed.insert(b);
  allowed.insert(0x0A);
  for (unsigned i = 0; i < g_anselSinglesCount; ++i) allowed.insert(g_anselSingles[i].byte);
  for (unsigned i = 0; i < g_anselMarkedCount; ++i) allowed.insert(g_anselMarked[i].mark);
  std::ostringstream lines;
  for (unsigned c = 0x21; c < 0x200; ++c) {
    unsigned u = VarkonaToUnicodeChar(c);
    if (!u || c == 0x1F) continue;
    std::string o = InternalToAnsel(OwnCode(c));
    for (unsigned char b : o) EXPECT_TRUE(allowed.count(b)) << std::hex << c << " writes " << unsigned(b);
    if (o.empty()) continue;
    unsigned sub = UserToAsciiCh(c);
    lines << std::hex << c << " " << u << " " << Hex(o) << " ";
    if (sub >= 0x20 && sub < 0x7F) lines << sub; else lines << "-";
    lines << "\n";
  }
  WriteFile(BinaryDir() + "/marc_ansel_check.py", kPyAnsel);
  int st = 0;
  std::string out = RunOracle("python3 '" + BinaryDir() + "/marc_ansel_check.py'", lines.str(), &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "");
}

TEST(MarcCharset, WriterEdgeCases) {
  const std::string sp = Own(U" ");
  EXPECT_EQ(InternalToAnsel(sp + sp + Own(U"a")), " a");
  EXPECT_EQ(InternalToAnsel(OwnCode(9) + sp), "  ");
  EXPECT_EQ(InternalToAnsel(Own(U"\u00E1")), "\xE2" "a");
  EXPECT_EQ(InternalToAnsel(Own(U"\u00C1")), "\xE2" "A");
  EXPECT_EQ(InternalToAnsel(Own(U"\u016F")), "\xEA" "u");
  EXPECT_EQ(InternalToAnsel(Own(U"\u016E")), "\xEA" "U");
  EXPECT_EQ(InternalToAnsel(Own(U"ď")), "\xE9" "d");
  EXPECT_EQ(InternalToAnsel(Own(U"\u00DF\u0141\u00A9\u00B0\u00A3\u00B1\u20AC")), "\xC7\xA1\xC3\xC0\xB9\xAB\xC8");
  EXPECT_EQ(InternalToAnsel(Own(U"\u00D7\u00F7")), "");  // MARC-8 has neither
  // ISO-8859-2: controls dropped, no-break space is 0xA0 there, a letter outside falls back.
  EXPECT_EQ(InternalToIso(OwnCode(1) + OwnCode(30) + Own(U"\u0151")), "\xF5");
  EXPECT_EQ(InternalToIso(Own(U"\u00A0")), "\xA0");
  // A letter the code page lacks becomes its base letter, never the nearest accented letter,
  // in both planes (the letters the sample catalogue's records carry).
  EXPECT_EQ(InternalToIso(Own(U"\u0101\u00E8\u00F8\u00E3\u00F9\u00EF\u00D8")), "aeoauiO");
  EXPECT_EQ(InternalToIso(Own(U"K\u014Dsaka gamb\u014D \u01CE")), "Kosaka gambo a");
  EXPECT_EQ(InternalTo852(Own(U"\u00E8\u00F8\u00E3\u00F9\u0101\u00EF\u014D")), "eoauaio");
  EXPECT_EQ(InternalToAnsel(Own(U"\u014D")), "\xE5" "o");  // MARC-8 has the macron
  EXPECT_EQ(InternalToIso(Own(U"\u00E6")), "");         // no base letter: dropped
  EXPECT_EQ(InternalToIso(Own(U"\u03B1")), "");         // second plane without a byte: dropped
  EXPECT_EQ(InternalToIso(Own(U"\u201Ex\u201D")), "\"x\"");  // plain substitutes of the own set
  EXPECT_EQ(InternalTo852(Own(U"\u0151\u0171\u00AB")), "\x8B\xFB\xAE");
  // A second-plane code whose low byte is 0x80 or above is that code, not the first-plane one.
  EXPECT_EQ(InternalToUtf8(OwnCode(0x1A4)), "\xD0\xB5");  // е
  EXPECT_EQ(InternalToUtf8(OwnCode(0xA4)), "\xC5\x82");   // ł
  // A lone escape or code 0x100 ends the text.
  EXPECT_EQ(InternalToUtf8(Own(U"a") + std::string(1, char(USER2_XCH))), "a");
  EXPECT_EQ(InternalToUtf8(Own(U"a") + std::string{char(USER2_XCH), '\0'} + Own(U"b")), "a");
  EXPECT_EQ(InternalToUtf8(Own(U"\u0103") + OwnCode(0x128)), "\xC4\x83*");
}

TEST(MarcCharset, ReaderEdgeCases) {
  std::string out;
  // ISO: a byte without an own code sets -1; special characters count on from there.
  EXPECT_EQ(IsoToInternal("\x81\xE1\xF5", out), 1);
  EXPECT_EQ(out, "\x81" + Own(U"\u00E1\u0151"));
  EXPECT_EQ(IsoToInternal("\xF2\xF3", out), 2);
  EXPECT_EQ(out, Own(U"\u0148\u00F3"));
  EXPECT_EQ(IsoToInternal("\x80", out), 0);
  EXPECT_EQ(out, "");
  // UTF-8.
  EXPECT_EQ(Utf8ToInternal("\xFF", out), 0);
  EXPECT_EQ(out, Own(U"<"));
  EXPECT_EQ(Utf8ToInternal("\xC3\x21x", out), 0);
  EXPECT_EQ(out, Own(U"x"));
  EXPECT_EQ(Utf8ToInternal("\xC5\x91\xE2\x82\xAC\xCE\xB1", out), 3);
  EXPECT_EQ(out, Own(U"\u0151\u20AC\u03B1"));
  EXPECT_EQ(Utf8ToInternal("a\xE2\x82", out), 0);  // cut three-byte sequence: stops at the end
  EXPECT_EQ(out, Own(U"a"));
  // ANSEL.
  EXPECT_EQ(AnselToInternal("\xE2" "a\xE2" "A\xEA" "u", out), 3);
  EXPECT_EQ(out, Own(U"\u00E1\u00C1\u016F"));
  EXPECT_EQ(AnselToInternal("\xE2" "q", out), 0);  // no such letter: the mark is dropped
  EXPECT_EQ(out, Own(U"q"));
  EXPECT_EQ(AnselToInternal("a\xE2", out), 0);  // a mark at the end
  EXPECT_EQ(out, Own(U"a"));
  EXPECT_EQ(AnselToInternal("\xC3" "x", out), 1);
  EXPECT_EQ(out, Own(U"\u00A9x"));
  EXPECT_EQ(AnselToInternal("a\x1B(Bb\x1B$1c\x1B$)1d\x1Bse", out), 4);
  EXPECT_EQ(out, Own(U"abcde"));
  EXPECT_EQ(AnselToInternal("\x1B$", out), 1);
  EXPECT_EQ(AnselToInternal("\xBE" "\xA1", out), -1);  // -1 stays
  EXPECT_EQ(out, Own(U"\u0141"));
  // 852: bytes the own set lacks are dropped.
  EXPECT_EQ(Cp852ToInternal("\xB0\x8B", out), 1);
  EXPECT_EQ(out, Own(U"\u0151"));
}

TEST(MarcCharset, ConvertMarcCharset) {
  std::string t = "abc\xF5";
  EXPECT_EQ(ConvertMarcCharset(kkISO2, kkISO2, t), 0);
  EXPECT_EQ(ConvertMarcCharset(kkISO2, kkAUTO, t), 1);
  EXPECT_EQ(t, "abc\xF5");
  EXPECT_EQ(ConvertMarcCharset(kkISO2, kkUTF8, t), 1);
  EXPECT_EQ(t, "abc\xC5\x91");
  EXPECT_EQ(ConvertMarcCharset(kkUTF8, kkANSEL, t), 1);
  EXPECT_EQ(t, "abc\xEE" "o");
  EXPECT_EQ(ConvertMarcCharset(kkANSEL, kk852, t), 1);
  EXPECT_EQ(t, "abc\x8B");
  EXPECT_EQ(ConvertMarcCharset(kk852, kkCWI, t), 1);  // no writer for CWI: the own set
  EXPECT_EQ(t, Own(U"abc\u0151"));
}

TEST(MarcCharset, FuzzReaders) {
  unsigned iters = 20000;
  if (const char* e = getenv("MARC_FUZZ_ITERS")) iters = unsigned(std::stoul(e));
  std::mt19937 rng(12345);
  int (*readers[])(const std::string&, std::string&) = {IsoToInternal, Cp852ToInternal, Utf8ToInternal,
                                                        AnselToInternal};
  for (unsigned i = 0; i < iters; ++i) {
    std::string in(rng() % 24, '\0');
    for (char& c : in) c = char(rng() % 4 == 0 ? 0x1B + rng() % 8 : rng());
    for (auto r : readers) {
      std::string out;
      r(in, out);
      // The result is a well-formed own-set text: no NUL, no lone escape at the end.
      ASSERT_EQ(out.find('\0'), std::string::npos);
      if (!out.empty() && uint8_t(out.back()) == USER2_XCH) {
        size_t k = 0;
        while (k + 1 < out.size()) k += uint8_t(out[k]) == USER2_XCH ? 2 : 1;
        ASSERT_NE(k, out.size() - 1) << Hex(in);
      }
      // And the writers take it back without a fault.
      InternalToAnsel(out);
      InternalToUtf8(out);
    }
  }
}
