// Exit-code, client-error and server-error texts, path helpers, own-set helpers and the console
// converter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "clconsole.h"
#include "cltexts.h"
#include "run_oracle.h"
#include "vkexcept.h"

namespace {

// ISO-8859-2 bytes as UTF-8, decoded by Python's codec.
std::string IsoAsUtf8(const std::string& iso) {
  std::string hex;
  char b[3];
  // The unsigned char matters: a plain signed char of 0xe1 would be widened to a negative int and
  // print as ffffffe1, while b has room only for two digits and the terminator.
  for (unsigned char c : iso) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return RunOracle("python3 -c \"import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1])"
                   ".decode('iso8859_2').encode('utf-8'))\" " + hex);
}

TEST(ClientTexts, ExitCodes) {
  // Two different codes share one text; the check holds whatever the wording is.
  EXPECT_EQ(ExitCodeText(5), ExitCodeText(-30));
  EXPECT_EQ(ExitCodeText(16), "hibakód:16");
  // A code without a text of its own is printed as an unsigned 32-bit number, so -9 shows as 2^32
  // - 9 = 4294967287.
  EXPECT_EQ(ExitCodeText(-9), "hibakód:4294967287");
  EXPECT_EQ(ClientErrorText(128), "hibakód:128");
  EXPECT_EQ(ExitCodeText(0), "Sikeres");
}

// A code that has a text gives that text with the number in parentheses, and a code without one
// gives the bare number, as for 162 or 199.
TEST(ClientTexts, ServerErrors) {
  EXPECT_EQ(ServerErrorText(203), "Szerver nem válaszol (203)");
  EXPECT_EQ(ServerErrorText(162), "162");
  EXPECT_EQ(ServerErrorText(500), "500");
  EXPECT_EQ(ServerErrorText(199), "199");
  EXPECT_EQ(ServerErrorText(224), "e3 (224)");
  // The exception texts use the table.
  EXPECT_STREQ(varkona_exception(208, 201, nullptr, 0).what(),
               "varkona_exception [Egyéb hiba: Nincs elég memória (201)]");
}

// The bytes of the tables against the texts as written, through an independent decoder.
TEST(ClientTexts, TablesAreIso88592OfTheirTexts) {
  struct Case {
    std::string iso;
    const char* utf8;
  } cases[] = {
      {ExitCodeText(1), u8"A folyamat külső jelzésre leállt"},
      {ExitCodeText(4), u8"Signal inicializációs hiba"},
      {ExitCodeText(-31), u8"Egy rendszerobjektumnak nem küldhető üzenet"},
      {ClientErrorText(131), u8"Nincs elég erőforrás a kérés teljesítéséhez"},
      {ServerErrorName(98), u8"Nyomtató nem mžködik"},
      {ServerErrorName(144), u8"Nem megengedett műveleti jel"},
      {ServerErrorName(218), u8"Másik szerver indult, a program most kilép"},
      {ServerErrorName(213), u8"Szerver dátum / idő más"},
  };
  // Each row runs its own Python process, and both sides are compared as UTF-8, so the result does
  // not hang on the converter under test.
  for (const Case& c : cases) EXPECT_EQ(IsoAsUtf8(c.iso), c.utf8);
}

// The name is cut off in place at the last slash, and the slash goes with it: "/prog" leaves an
// empty string, and "a/b/" loses only its final slash. The result is 0 when there was a slash;
// without one it is 1 and the buffer ends up empty.
TEST(ClientTexts, StripFileName) {
  struct Case {
    const char* in;
    int rc;
    const char* out;
  } cases[] = {{"/usr/bin/prog", 0, "/usr/bin"}, {"/prog", 0, ""}, {"prog", 1, ""}, {"/", 0, ""}, {"a/b/", 0, "a/b"}};
  for (const Case& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(StripFileName(buf), c.rc) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(ClientTexts, GetExePath) {
  char buf[4096];
  // The fill shows whether a call with length 0 writes anything: buf[0] must still be 'x'
  // afterwards.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetExePath(nullptr, buf, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(GetExePath(nullptr, nullptr, 10), 0);
  int n = GetExePath(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0);
  char real[4096];
  // readlink does not terminate its result, so one byte is held back for the zero stored below.
  ssize_t r = readlink("/proc/self/exe", real, sizeof real - 1);
  ASSERT_GT(r, 0);
  real[r] = 0;
  EXPECT_STREQ(buf, real);
  // A short buffer keeps the first length - 1 bytes.
  char small[8];
  // A cut path returns the whole buffer size, 8, although only 7 characters and the terminator are
  // stored.
  EXPECT_EQ(GetExePath(nullptr, small, sizeof small), 8);
  EXPECT_EQ(std::string(small), std::string(real, 7));
}

TEST(ClientTexts, OwnSetHelpers) {
  // The literal is in two pieces because a hex escape takes in every hex digit that follows; b and
  // c would otherwise become part of \x0e.
  EXPECT_EQ(CountCwiChar("a\x0e" "bc\x0e", 14), 2);
  EXPECT_EQ(CountCwiChar("\x03\x0e", 14), 0);  // byte 3 and the next byte are one character
  // The pair 3, 14 counts as the single character 256 + 14 = 270, which is why the line above
  // finds no 14 in the same bytes.
  EXPECT_EQ(CountCwiChar("\x03\x0e", 256 + 14), 1);
  EXPECT_EQ(CountCwiChar(nullptr, 14), 0);
  EXPECT_EQ(UserToUpperCh(0x50), 0x51);
  EXPECT_EQ(UserToUpperCh(0x4F), 0x4F);
  // A value above one byte comes back whole; it is not reduced to its low byte 0x51.
  EXPECT_EQ(UserToUpperCh(0x151), 0x151);
}

// The charset is what follows the dot, in lower case and without hyphens, so "ISO-8859-2" becomes
// "iso88592". A bare hu_HU falls back to that same set, while C, POSIX and an empty name give
// glibc's name for ASCII.
TEST(ClientConsole, CharsetNames) {
  EXPECT_EQ(CConsoleConverter::NormalizeCharset("hu_HU"), "iso88592");
  EXPECT_EQ(CConsoleConverter::NormalizeCharset("hu_HU.UTF-8"), "utf8");
  EXPECT_EQ(CConsoleConverter::NormalizeCharset("en_US.ISO-8859-2"), "iso88592");
  EXPECT_EQ(CConsoleConverter::NormalizeCharset("C"), "ANSI_X3.4-1968");
  EXPECT_EQ(CConsoleConverter::NormalizeCharset("POSIX"), "ANSI_X3.4-1968");
  EXPECT_EQ(CConsoleConverter::NormalizeCharset(""), "ANSI_X3.4-1968");
}

TEST(ClientConsole, ConversionsGrowTheirBuffers) {
  CConsoleConverter& c = CConsoleConverter::get();
  ASSERT_TRUE(c.SetConsoleCharset("C.UTF-8"));
  std::wstring w = c.IsoToUnicode("\xe1rv\xedzt\xfbr\xf5");  // "árvíztűrő" in ISO-8859-2
  // 0xfb and 0xf5 are the telling bytes: ISO-8859-2 maps them to U+0171 and U+0151, where
  // ISO-8859-1 would give U+00FB and U+00F5.
  EXPECT_EQ(w, L"\u00e1rv\u00edzt\u0171r\u0151");
  EXPECT_EQ(c.UnicodeToConsole(w.c_str()), u8"árvíztűrő");
  EXPECT_EQ(c.ConsoleToUnicode(u8"árvíztűrő"), w);
  EXPECT_EQ(c.UnicodeToIso(w.c_str()), "\xe1rv\xedzt\xfbr\xf5");
  // ASCII console: transliteration may expand characters.
  ASSERT_TRUE(c.SetConsoleCharset("C"));
  // 2000 wide characters turn into 6000 bytes, so an output buffer sized at one byte per character
  // would be too small.
  std::wstring many(2000, L'\u2026');  // each becomes "..."
  std::string out = c.UnicodeToConsole(many.c_str());
  EXPECT_EQ(out, std::string(6000, '.'));
  EXPECT_FALSE(c.SetConsoleCharset("xx.NO-SUCH-SET"));
  ASSERT_TRUE(c.SetConsoleCharset("C.UTF-8"));
}

TEST(ClientConsole, PrintfMatchesIconv) {
  CConsoleConverter& c = CConsoleConverter::get();
  ASSERT_TRUE(c.SetConsoleCharset("hu_HU.UTF-8"));
  char path[] = "/tmp/clconsoleXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+");
  const char iso[] = "\xc1rv\xedzt\xfbr\xf5 t\xfck\xf6rf\xfar\xf3g\xe9p";
  ConFPrintf(f, "%s %d\n", iso, 42);
  std::fflush(f);
  // A stream that was written to has to be flushed or repositioned before it is read, and the
  // rewind also takes the reading back to the first byte.
  std::rewind(f);
  char got[256] = {};
  size_t n = std::fread(got, 1, sizeof got - 1, f);
  std::fclose(f);
  unlink(path);
  EXPECT_EQ(std::string(got, n), RunOracle("iconv -f ISO-8859-2 -t UTF-8", std::string(iso) + " 42\n"));
}

}  // namespace
