// Value checks of field texts, with models of the number and date checks.
#include <random>

#include "fldpath_fixture.h"

namespace {

using namespace fptest;
using namespace minta;

// Checks how field texts are accepted or refused, from fixed tables of expected return codes and
// from random texts compared with small models written apart from the checked code. Each table row
// goes through the check twice, as ISO-8859-2 and after conversion by Own, and both calls must
// give the same code. The random tests start from constant seeds, and each text must give 0 or
// -143 exactly as the model says.
class ValueCheck : public DescTest {};

// For coded and attribute fields an accepted text returns its value, so "3" gives 3, while the
// other kinds return 0. A negative result is a refusal.
struct CheckCase {
  TFieldType type;
  const char* text;  // ISO-8859-2
  int iso;           // result with ucode 0
};

TEST_F(ValueCheck, Table) {
  // The kind flag is or-ed with a list number. Below, coded lists 0 and 9 return -208 before the
  // text matters: "0" and "x" give the same code.
  const TFieldType KOT = TFieldType(CODED_FLD | COD_KOTES);
  const TFieldType JOG = TFieldType(ATTR_FLD | ATTR_JOGOK);
  // A text that does not parse or fit gives -143, a number beyond the list gives -148, and a type
  // without a check gives -129. Code "4" is past its list (-148), but "256" fails as it does for
  // BYTE_FLD (-143). Attribute names add their bits: "olvas:admin" is 1 + 8 = 9.
  const CheckCase cases[] = {
      {CHAR_FLD, "-128", 0}, {CHAR_FLD, "127", 0}, {CHAR_FLD, "128", -143}, {CHAR_FLD, "-129", -143},
      {BYTE_FLD, "255", 0}, {BYTE_FLD, "256", -143}, {BYTE_FLD, "-1", -143}, {BYTE_FLD, "+7", 0},
      {BYTE_FLD, "  7", 0}, {BYTE_FLD, "7 ", -143}, {BYTE_FLD, "", -143}, {BYTE_FLD, "+", -143},
      {BYTE_FLD, "0x1", -143}, {BYTE_FLD, "1e2", -143}, {BYTE_FLD, " +-1", -143},
      {INT_FLD, "-32768", 0}, {INT_FLD, "32767", 0}, {INT_FLD, "32768", -143},
      {INT_FLD, "-32769", -143}, {WORD_FLD, "65535", 0}, {WORD_FLD, "65536", -143},
      {WORD_FLD, "-0", -143}, {LONG_FLD, "-2147483648", 0}, {LONG_FLD, "2147483647", 0},
      {LONG_FLD, "2147483648", -143}, {LONG_FLD, "-2147483649", -143},
      {DWORD_FLD, "4294967295", 0}, {DWORD_FLD, "4294967296", -143},
      {DWORD_FLD, "18446744073709551616", -143},
      {DWORD_FLD, "0000000000000000000000000000001", 0},   // 31 characters
      {DWORD_FLD, "00000000000000000000000000000001", -143},  // 32 characters
      {DWORD_FLD, "9999999999999999999999999999999", -143},  // 31 digits overflow 64 bits
      {REP_WORD_FLD, "65535", 0}, {REP_WORD_FLD, "65536", -143}, {REP_BYTE_FLD, "-1", -143},
      {DATE_FLD, "20240229", 0}, {DATE_FLD, "20230229", -143}, {DATE_FLD, "2024022", -143},
      {DATE_FLD, "202402290", -143}, {DATE_FLD, "00000101", -143}, {DATE_FLD, "00010101", 0},
      {DATE_FLD, "20241301", -143}, {DATE_FLD, "2024x229", -143}, {DATE_FLD, "", -143},
      {REP_DATE_FLD, "19991231", 0},
      {DREF_FLD, "a1", 0}, {DREF_FLD, "bq17.3", 0}, {DREF_FLD, "a1.2", 0},
      {DREF_FLD, "a1.1", 0}, {DREF_FLD, "a01", -143}, {DREF_FLD, "a", -143}, {DREF_FLD, "a1x", -143},
      {DREF_FLD, "bv123", -143},  // data file 0
      {DREF_FLD, "a123456789012345678901234567890123", -143},
      {REP_DREF_FLD, "c5", 0},
      {KOT, "0", 0}, {KOT, "3", 3}, {KOT, "4", -148}, {KOT, "+2", 2}, {KOT, "256", -143},
      {KOT, "kötött", 1}, {KOT, "KÖTÖTT", 1}, {KOT, "kötö", -143}, {KOT, "", -143},
      {TFieldType(CODED_FLD | 0), "0", -208}, {TFieldType(CODED_FLD | 0), "x", -208},
      {TFieldType(CODED_FLD | 9), "0", -208},
      {JOG, "0", 0}, {JOG, "15", 15}, {JOG, "16", -148}, {JOG, "olvas", 1}, {JOG, "OLV", 1},
      {JOG, "olvas:admin", 9}, {JOG, "olvas|ír|töröl", 7}, {JOG, "a", 8}, {JOG, "o", 1},
      {JOG, "olvasx", -143}, {JOG, "olvas::admin", -143}, {JOG, ":olvas", -143},
      {JOG, "olvas:", -143}, {JOG, "", -143}, {JOG, "x", -143}, {JOG, "65536", -143},
      {CSTR_FLD, "", 0}, {CSTR_FLD, "bármi", 0}, {REP_CSTR_FLD, "x", 0},
      {TFieldType(REP_SUB_FLD | 78), "x", 0},
      {FLOAT_FLD, "1", -129}, {DOUBLE_FLD, "1", -129}, {VBUFF_FLD, "1", -129},
      {REP_FLOAT_FLD, "1", -129}, {0, "1", -129}, {0xFFFF, "1", -129},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + c.text + "'");
    EXPECT_EQ(c.iso, fld_check_field(c.type, c.text, 0));
    // The same text in the own set gives the same result.
    EXPECT_EQ(c.iso, fld_check_field(c.type, Own(c.text).c_str(), 1));
  }
  // A null text has its own code, unlike an empty one, which gives 0 for CSTR_FLD and -143 for
  // BYTE_FLD.
  EXPECT_EQ(-149, fld_check_field(CSTR_FLD, nullptr, 0));
  EXPECT_EQ(-149, fld_check_field(BYTE_FLD, nullptr, 0));
}

TEST_F(ValueCheck, Attributes) {
  UseSmall();
  // The mask counts at most 16 names; a list of 18 binds 16 bits.
  const TFieldType LONG = TFieldType(ATTR_FLD | 2);
  // All 16 bits set: 2^16 - 1.
  EXPECT_EQ(65535, fld_check_attr(LONG, "65535", 0));
  // Names count from a0, so a16 would need bit 16, outside the mask.
  EXPECT_EQ(-143, fld_check_attr(LONG, "a16", 0));
  EXPECT_EQ(1 << 15, fld_check_attr(LONG, "a15", 0));
  EXPECT_EQ(1 << 1, fld_check_attr(LONG, "a1", 0));  // "a1" matches first as a prefix
  // An unbound list: only 0.
  const TFieldType NONE = TFieldType(ATTR_FLD | 3);
  EXPECT_EQ(0, fld_check_attr(NONE, "0", 0));
  EXPECT_EQ(-148, fld_check_attr(NONE, "1", 0));
  EXPECT_EQ(-143, fld_check_attr(NONE, "a", 0));
  // The separator is the own-set code 0x135 as well as ":".
  std::string own = Own("első") + "\x03\x35" + Own("második");
  EXPECT_EQ(3, fld_check_attr(TFieldType(ATTR_FLD | 1), own.c_str(), 1));
}

TEST_F(ValueCheck, DrefCopy) {
  TDref d;
  // The memcmp below compares the whole struct, so every byte needs a defined value first.
  std::memset(&d, 0, sizeof d);
  ASSERT_EQ(0, fld_check_dref("bq17.3", 0, &d));
  EXPECT_EQ(17u, d.RecId.RecNo);
  EXPECT_EQ(3, d.UniqNum);
  EXPECT_EQ("bq17.3", Dref2Str(&d));
  TDref before = d;
  EXPECT_EQ(-143, fld_check_dref("bv1", 0, &d));
  // A refused text leaves the output as the last accepted one set it.
  EXPECT_EQ(0, std::memcmp(&before, &d, sizeof d));
  EXPECT_EQ(-143, fld_check_dref(nullptr, 0, &d));
}

// ---- Models ------------------------------------------------------------------------------------

// The number rule: at most 31 characters, spaces, an optional sign, digits to the end, in range.
bool NumberModel(const std::string& s, unsigned bits, bool sign) {
  // Leading spaces and zeros count towards the limit: 30 zeros and a "1" pass, 31 zeros and a "1"
  // do not.
  if (s.size() > 31) return false;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  // A "-" is not consumed for unsigned kinds, so the digit loop meets it and refuses even "-0".
  if (i < s.size() && s[i] == '+') ++i;
  else if (i < s.size() && s[i] == '-' && sign) neg = true, ++i;
  // No digit was found, as in "", "  " or "+".
  if (i == s.size()) return false;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');  // at most 31 digits: no overflow of 128 bits
  }
  if (neg) v = -v;
  // For 8 bits this gives -128 to 127 signed and 0 to 255 unsigned.
  __int128 lo = sign ? -(__int128(1) << (bits - 1)) : 0;
  __int128 hi = sign ? (__int128(1) << (bits - 1)) - 1 : (__int128(1) << bits) - 1;
  return v >= lo && v <= hi;
}

TEST_F(ValueCheck, NumbersAgainstModel) {
  std::mt19937 rng(77);
  const char alphabet[] = " +-0123456789a9";
  const struct { unsigned bits; bool sign; } kinds[] = {
      {8, true}, {8, false}, {16, true}, {16, false}, {32, true}, {32, false}};
  const char* edges[] = {"127", "128", "255", "256", "32767", "32768", "65535", "65536",
                         "2147483647", "2147483648", "4294967295", "4294967296"};
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s;
    if (iter % 3 == 0) {
      // A limit value behind up to 2 spaces, a sign and up to 29 zeros, so lengths fall on both
      // sides of 31.
      s = std::string(rng() % 3, ' ') + (rng() % 2 ? "-" : rng() % 2 ? "+" : "") +
          std::string(rng() % 3 == 0 ? rng() % 30 : 0, '0') + edges[rng() % 12];
    } else {
      size_t len = rng() % 34;
      // The - 1 keeps the terminating null of the alphabet out of the texts.
      for (size_t i = 0; i < len; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    }
    for (auto k : kinds) {
      bool want = NumberModel(s, k.bits, k.sign);
      ASSERT_EQ(want ? 0 : -143, fld_check_numeric(s.c_str(), 0, k.bits, k.sign))
          << "'" << s << "' bits " << k.bits << " sign " << k.sign;
    }
  }
}

// Dates: eight digits naming a real day of the proleptic Gregorian calendar from year 1.
bool DateModel(const std::string& s) {
  if (s.size() != 8) return false;
  // This must come before stoi, which accepts signs and spaces and throws on letters.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)), d = std::stoi(s.substr(6, 2));
  // The month is checked here because it indexes dim below.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = dim[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

TEST_F(ValueCheck, DatesAgainstModel) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s;
    int mode = int(rng() % 4);
    if (mode == 0) {
      // Lengths 6 to 10 surround the only valid one, 8.
      size_t len = 6 + rng() % 5;
      for (size_t i = 0; i < len; ++i) s += char('0' + rng() % 10);
      if (rng() % 5 == 0) s[rng() % len] = char("x -+ "[rng() % 5]);
    } else {
      char buf[16];
      // Mode 1 can give year 0; the other modes stay in 1900 to 2099, which holds both kinds of
      // century year.
      unsigned y = mode == 1 ? rng() % 10000 : 1900 + rng() % 200;
      // Months 0 to 13 and days 0 to 32 reach one past each end.
      unsigned m = rng() % 14, d = rng() % 33;
      std::snprintf(buf, sizeof buf, "%04u%02u%02u", y, m, d);
      s = buf;
    }
    ASSERT_EQ(DateModel(s) ? 0 : -143, fld_check_date(s.c_str())) << s;
    ASSERT_EQ(DateModel(s) ? 0 : -143, fld_check_field(DATE_FLD, s.c_str(), 0)) << s;
  }
}

}  // namespace
