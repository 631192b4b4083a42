// Web, mail and CWI text forms.
#include "qvwebform.h"
#include "qvunicode.h"
#include "run_oracle.h"

#include <gtest/gtest.h>

#include <string>

// Checks the text conversions behind web forms and mail: the byte exchange between CWI and
// ISO-8859-2, HTML and URL quoting, the way from the program's own character set to ISO and back,
// and the e-mail address checks. The tests share no state and can run in any order. The CWI pairs
// are listed twice, once to be compared with iconv and once as the model for a run over the
// non-zero bytes, so a changed pair has to be changed in both lists.
TEST(WebForm, CwiIsoInPlace) {
  char s[] = "\xA0\x82";
  convertinplaceC2I(s);
  EXPECT_STREQ(s, "\xE1\xE9");
  convertinplaceI2C(s);
  EXPECT_STREQ(s, "\xA0\x82");
  char t[] = "\x85x";
  convertinplaceC2I(t);
  EXPECT_STREQ(t, "\xE1x");
  convertinplaceI2C(t);
  // 0x85 and 0xA0 both become 0xE1, and the way back picks 0xA0, so this round trip does not
  // restore the byte.
  EXPECT_STREQ(t, "\xA0x");
  char u[] = "\x97\xC4";  // Ú and the CWI line: each byte converted once
  convertinplaceC2I(u);
  // 0xC4 becomes 0x97, which is itself the CWI code for 0xDA; converting the result again would
  // wrongly give 0xDA.
  EXPECT_STREQ(u, "\xDA\x97");
  convertinplaceI2C(u);
  EXPECT_STREQ(u, "\x97\xC4");
  EXPECT_EQ(convertinplaceC2I(nullptr), 0);
}

// Every pair agrees with iconv's CWI and ISO-8859-2, except the approximations listed here.
TEST(WebForm, CwiIsoPairsAgainstIconv) {
  // A null reason means both codes must name the same character; a text marks the pair as a
  // deliberate approximation.
  struct Pair { unsigned char cwi, iso; const char* why; } pairs[] = {
    {0xC4, 0x97, "CWI line drawing <-> ISO 0x97 (a dash in the Windows page)"},
    {0x8F, 0xC1, nullptr}, {0xA0, 0xE1, nullptr}, {0x90, 0xC9, nullptr}, {0x82, 0xE9, nullptr},
    {0x8D, 0xCD, nullptr}, {0xA1, 0xED, nullptr}, {0x95, 0xD3, nullptr}, {0xA2, 0xF3, nullptr},
    {0x99, 0xD6, nullptr}, {0x94, 0xF6, nullptr}, {0xA7, 0xD5, nullptr}, {0x93, 0xF5, nullptr},
    {0x97, 0xDA, nullptr}, {0xA3, 0xFA, nullptr}, {0x9A, 0xDC, nullptr}, {0x81, 0xFC, nullptr},
    {0x98, 0xDB, nullptr}, {0x96, 0xFB, nullptr}, {0x84, 0xE4, nullptr},
    {0xFE, 0xA0, "CWI black square <-> ISO no-break space"},
    {0x83, 0xE2, nullptr},
    {0x85, 0xE1, "a grave -> a acute"},
    {0x8E, 0xC4, nullptr},
    {0x86, 0xE3, "a ring -> a breve"},
    {0x8A, 0xE9, "e grave -> e acute"},
    {0x88, 0xEC, "e circumflex -> e caron"},
    {0x89, 0xEB, nullptr},
    {0x8C, 0xEE, nullptr},
    {0x8B, 0xEE, "i diaeresis -> i circumflex"},
  };
  for (const Pair& p : pairs) {
    char s[2] = {char(p.cwi), 0};
    convertinplaceC2I(s);
    EXPECT_EQ(uint8_t(s[0]), p.iso) << std::hex << unsigned(p.cwi);
    bool ok1 = false, ok2 = false;
    std::string a = IconvBytes("CWI", "UTF-8", std::string(1, char(p.cwi)), &ok1);
    std::string b = IconvBytes("ISO-8859-2", "UTF-8", std::string(1, char(p.iso)), &ok2);
    ASSERT_TRUE(ok1 && ok2);
    if (p.why) {
      // A listed approximation must really differ in iconv's view, so a reason left on an exact
      // pair fails here.
      EXPECT_NE(a, b) << p.why;
    } else {
      EXPECT_EQ(a, b) << std::hex << unsigned(p.cwi);
    }
  }
}

// Every byte, both ways: a pair's byte becomes its partner (the first pair that holds it), any
// other byte stays.
TEST(WebForm, CwiIsoEveryByte) {
  const unsigned char cwi[] = {0xC4, 0x8F, 0xA0, 0x90, 0x82, 0x8D, 0xA1, 0x95, 0xA2, 0x99,
                               0x94, 0xA7, 0x93, 0x97, 0xA3, 0x9A, 0x81, 0x98, 0x96, 0x84,
                               0xFE, 0x83, 0x85, 0x8E, 0x86, 0x8A, 0x88, 0x89, 0x8C, 0x8B};
  // Matched with the list above by index, so the order counts: 0xE1 stands at 2 and 22 and goes
  // back to 0xA0, not 0x85. In the same way 0xE9 goes back to 0x82 and 0xEE to 0x8C.
  const unsigned char iso[] = {0x97, 0xC1, 0xE1, 0xC9, 0xE9, 0xCD, 0xED, 0xD3, 0xF3, 0xD6,
                               0xF6, 0xD5, 0xF5, 0xDA, 0xFA, 0xDC, 0xFC, 0xDB, 0xFB, 0xE4,
                               0xA0, 0xE2, 0xE1, 0xC4, 0xE3, 0xE9, 0xEC, 0xEB, 0xEE, 0xEE};
  auto partner = [](const unsigned char* from, const unsigned char* to, unsigned b) {
    for (size_t i = 0; i < sizeof cwi; ++i)
      if (from[i] == b) return unsigned(to[i]);
    return b;
  };
  std::string all;
  // Zero is left out because it would end the string, so byte b stands at index b - 1.
  for (unsigned b = 1; b < 256; ++b) all += char(b);
  std::string c2i = all, i2c = all;
  convertinplaceC2I(&c2i[0]);
  convertinplaceI2C(&i2c[0]);
  for (unsigned b = 1; b < 256; ++b) {
    EXPECT_EQ(uint8_t(c2i[b - 1]), partner(cwi, iso, b)) << std::hex << b;
    EXPECT_EQ(uint8_t(i2c[b - 1]), partner(iso, cwi, b)) << std::hex << b;
  }
}

TEST(WebForm, HtmlQuote) {
  EXPECT_EQ(HtmlQuote("a<b & x", false), "a&lt;b &amp; x");
  // The flag decides what a CR LF pair turns into: a character reference here, a br tag when it is
  // true.
  EXPECT_EQ(HtmlQuote("a\r\nb", false), "a&#10;b");
  EXPECT_EQ(HtmlQuote(std::string("a\r\nb"), true), "a<br>b");
  EXPECT_EQ(HtmlQuote("\"'>", false), "&#34;&#39;&gt;");
  EXPECT_EQ(HtmlQuote(nullptr, true), "");
}

TEST(WebForm, UrlParameters) {
  EXPECT_EQ(MakeIsoSpec("a b+c&d"), "a+b%2Bc%26d");
  // Leading pluses are dropped, inner ones become blanks, and only %2B gives a real plus.
  EXPECT_EQ(ProcIsoSpec("++a+b%2Bc"), "a b+c");
  EXPECT_EQ(MakeIsoSpec("100% (x)*,-./09"), "100%25+(x)*,-./09");
  // Entities are resolved before the escaping, so "&lt;" leaves as %3C. 0xE1 is escaped but 0xFF
  // passes as it is.
  EXPECT_EQ(MakeIsoSpec("&lt;&gt;&amp;\xE1\xFF"), "%3C%3E%26%E1\xFF");
  EXPECT_EQ(MakeIsoSpec("!\"#$'+:;=?@"), "%21%22%23%24%27%2B%3A%3B%3D%3F%40");
  // Broken escapes stay as text and an escaped zero byte vanishes. Trailing pluses are trimmed,
  // while a blank written as %20 is kept.
  struct Case { const char* in; const char* out; } cases[] = {
    {"a%", "a%"}, {"a%4", "a%4"}, {"%zz1", "%zz1"}, {"a%00b", "ab"}, {"x&amp;y&z", "x&y&z"},
    {"a++", "a"}, {"%20a", " a"}, {"a%e1", "a\xE1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcIsoSpec(c.in), c.out) << c.in;
  // Every byte comes back, the percent sign included.
  std::string all = "x";
  for (unsigned b = 1; b < 256; ++b) all += char(b);
  all += "y";
  // The ampersand here is followed by an apostrophe and starts no entity. Text holding "&lt;"
  // would come back as "<", because MakeIsoSpec resolves it first.
  EXPECT_EQ(ProcIsoSpec(MakeIsoSpec(all.c_str()).c_str()), all);
}

TEST(WebForm, OwnSetToIsoAndBack) {
  // "Petőfi" + display section + sort section (shown part, hidden part) + euro sign + "<&>".
  const std::string own = "\xC1\x78\xD4\xBC\x88\x8E\x12\x54\x13\x20\x0F\x54\x10\x68\x11\x03\x42\x46\x4A\x47\x2C";
  // Without the flag only the angle brackets are quoted, and the euro sign leaves as a numeric
  // reference. With it, the ampersand of that reference is quoted once more.
  EXPECT_EQ(_QvToIso(own.c_str(), false), "Pet\xF5" "fi a&#8364;&lt;&&gt;\"");
  EXPECT_EQ(_QvToIso(own.c_str(), true), "Pet\xF5" "fi a&amp;#8364;&lt;&amp;&gt;&#34;");
  EXPECT_EQ(_QvToIso("\x54\x12\x68", false), "a");   // an unclosed section ends the text
  // The second byte of a pair never ends a section.
  EXPECT_EQ(_QvToIso("\x54\x12\x03\x13\x55\x13\x68", false), "ab");
  // Inside the shown part 03 11 is one code and comes out as a blank instead of closing the
  // section; 0x57 lies in the hidden part between 0x10 and 0x11 and is dropped.
  EXPECT_EQ(_QvToIso("\x54\x0F\x55\x03\x11\x56\x10\x57\x11\x68", false), "aA \xE1" "b");
  EXPECT_EQ(_QvToIso("", true), "");
  EXPECT_EQ(_QvToIso(nullptr, true), "");
  EXPECT_EQ(IsoToQv("Pet\xF5" "fi &#8364;"), "\xC1\x78\xD4\xBC\x88\x8E\x20\x03\x42");
  // The euro sign and the Greek alpha have no ISO-8859-2 byte, yet both survive the trip there and
  // back.
  EXPECT_EQ(VarkonaToUnicode(IsoToQv(_QvToIso("\x55\x03\x42\x03\x6A", false).c_str())), L"A\x20AC\x03B1");
}

TEST(WebForm, EmailAddresses) {
  // A quoted piece may hold blanks and escaped quotes, but must fill the whole stretch between
  // dots: a."b c".d passes and "abc"x does not. The last case ends right after a backslash inside
  // an open quote.
  struct Case { const char* addr; int valid; } cases[] = {
    {"kovacs@pelda.hu", 1},
    {"kovacs@pelda", 0},
    {"kovacs.@pelda.hu", 0},
    {"@pelda.hu", 0},
    {"kovacs@.pelda.hu", 0},
    {"kovacs@pelda..hu", 0},
    {"ko vacs@pelda.hu", 0},
    {"kovacs.pelda.hu", 0},
    {"\"ko vacs\"@pelda.hu", 1},
    {"\"ko\\\"v\"@pelda.hu", 1},
    {"a.\"b c\".d@pelda.hu", 1},
    {"\"abc\"x@pelda.hu", 0},
    {"\"abc@pelda.hu", 0},
    {"\"a\x01\"@pelda.hu", 0},
    {"k\xF5@pelda.hu", 0},      // bytes from 0x80 count as controls
    {"k(x)@pelda.hu", 0},
    {"kovacs@pel,da.hu", 0},
    {"kovacs@", 0},
    {"", 0},
    {"\"a\\", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidEmailAddress(c.addr), c.valid) << c.addr;
  EXPECT_EQ(IsValidEmailAddress(nullptr), 0);
  const std::string a = UnicodeToVarkona(L"kovacs@pelda.hu"), b = UnicodeToVarkona(L"x@y.z");
  EXPECT_EQ(IsValidEmailAddressUser(a.c_str()), 1);
  // 0x0E separates addresses and each one must be valid, so a doubled or trailing separator leaves
  // an empty address and fails the whole list.
  EXPECT_EQ(IsValidEmailAddressUser((a + "\x0E" + b).c_str()), 1);
  EXPECT_EQ(IsValidEmailAddressUser((a + "\x0E\x0E" + b).c_str()), 0);
  EXPECT_EQ(IsValidEmailAddressUser((a + "\x0E").c_str()), 0);
  // 03 0E is one (unassigned) code, not a separator: the text is one address with a blank in it.
  EXPECT_EQ(IsValidEmailAddressUser((a + "\x03\x0E" + b).c_str()), 0);
  EXPECT_EQ(IsValidEmailAddressUser(""), 0);
}
