// The engine's key comparison against the independent checker's, through both command lines.
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;

// Doubles a backslash and writes bytes outside 0x20 to 0x7E as \xHH, so byte 3 becomes \x03. No
// raw tab or newline can remain in a key, which leaves them free to separate keys and pairs in the
// input.
std::string Notation(const std::string& bytes) {
  std::string o;
  char t[8];
  // The unsigned type matters: as a negative char, 0xE1 would be sign-extended and print as
  // ffffffe1, cut short by the buffer.
  for (unsigned char c : bytes) {
    if (c == '\\') o += "\\\\";
    else if (c >= 0x20 && c <= 0x7E) o += char(c);
    else {
      snprintf(t, sizeof t, "\\x%02x", c);
      o += t;
    }
  }
  return o;
}

class CompareTest : public NdxFixture {};

TEST_F(CompareTest, ToolAndCheckerAgreeOnRandomTextKeys) {
  int rc;
  std::string tables;
  for (int n : {7, 8, 9}) {
    std::string f = P("t" + std::to_string(n) + ".bin");
    Sh(Tool() + " ctbl " + std::to_string(n) + " '" + f + "'", &rc);
    ASSERT_EQ(0, rc);
    tables += " --table " + std::to_string(n) + "=" + f;
  }
  // A test table with articles (0x2000), ignored characters and equal weights.
  std::vector<uint8_t> t12(1024);
  // 512 weights of two bytes, low byte first, fill the 1024 bytes. Codes 40 apart get equal
  // weights: 'B' (66) and 'j' (106) both give 0x100 + 26 * 3 = 0x14E.
  for (int c = 0; c < 512; ++c) {
    uint16_t w = uint16_t(c < 30 ? 0 : 0x100 + (c % 40) * 3);
    if (c == '~' || c == 'A' || c == 0x105) w = uint16_t(0x2000 | 0x300);
    if (c == '-' || c == 0x106) w = 0;
    t12[2 * size_t(c)] = uint8_t(w);
    t12[2 * size_t(c) + 1] = uint8_t(w >> 8);
  }
  std::string f12 = P("t12.bin");
  WriteAll(f12, t12);
  tables += " --table 12=" + f12;

  // The fixed seed gives the same pairs on every run, so a mismatch can be reproduced.
  std::mt19937 rng(4242);
  const unsigned char alpha[] = {'a', 'b', 'c', 'A', 'B', '~', '-', ' ', 0xE1, 0xF5, '\\', 3, 1, 2,
                                 14, 15, 16, 17, 26, 27, 28, 29, 5, 30, 83, 84, 0x7F};
  std::string in;
  for (int i = 0; i < 600; ++i) {
    std::string k[2];
    for (auto& s : k) {
      int len = int(rng() % 9);
      for (int j = 0; j < len; ++j) s += char(alpha[rng() % sizeof alpha]);
      if (rng() % 4 == 0 && !s.empty()) s = s.substr(0, s.size() / 2) + s.substr(s.size() / 2);
    }
    // About one pair in five is made equal, or equal but for a final "b"; independent random keys
    // would seldom be so close.
    if (rng() % 5 == 0) k[1] = k[0] + (rng() % 2 ? "b" : "");
    in += Notation(k[0]) + "\t" + Notation(k[1]) + "\n";
  }
  std::string input = P("pairs.txt");
  WriteAll(input, std::vector<uint8_t>(in.begin(), in.end()));
  for (int ctbl : {-1, 7, 8, 9, 12}) {
    for (int mode : {32, 96, 0}) {
      std::string opts = " --ktype 0x4100 --ctbl " + std::to_string(ctbl) + " --mode " +
                         std::to_string(mode) + tables + " ";
      int r1, r2;
      std::string a = Sh(Tool() + " compare" + opts + "'" + input + "'", &r1);
      std::string b = Sh(Checker() + " --compare --keres 8" + opts + "'" + input + "'", &r2);
      ASSERT_EQ(0, r1);
      ASSERT_EQ(0, r2);
      // Equal outputs prove little if both are short, so one line per pair is required first.
      ASSERT_EQ(600, std::count(a.begin(), a.end(), '\n'));
      EXPECT_EQ(a, b) << "ctbl " << ctbl << " mode " << mode;
    }
  }
}

TEST_F(CompareTest, FixedTypesAgreeToo) {
  struct Case {
    const char* ktype;
    // One pair per line, the keys split by a tab. The extreme values catch comparison by
    // subtraction: 2147483647 - (-1) overflows 32 bits.
    const char* pairs;
  } cases[] = {
      {"0x0504", "2147483647\t-1\n-5\t3\n0\t0\n-2147483648\t2147483647\n"},
      {"0x0101", "-128\t1\n5\t5\n"},
      {"0x0201", "200\t1\n"},
      {"0x0302", "-2\t1\n"},
      {"0x0402", "65535\t1\n"},
      {"0x0604", "4294967295\t1\n"},
      {"0x0904", "738000\t5\n"},
      {"0x0a06", "1:5:1\t2:1:1\n5:7:256\t5:7:1\n"},
  };
  for (auto& c : cases) {
    int r1, r2;
    std::string a = Sh(Tool() + " compare --ktype " + c.ktype + " -", &r1, c.pairs);
    std::string b = Sh(Checker() + " --compare --ktype " + c.ktype + " -", &r2, c.pairs);
    EXPECT_EQ(0, r1);
    EXPECT_EQ(0, r2);
    EXPECT_EQ(a, b) << c.ktype;
    EXPECT_FALSE(a.empty());
  }
  int rc;
  // Fixed answers, since agreement alone would miss an error common to both programs.
  EXPECT_EQ("1\n-1\n", Sh(Tool() + " compare --ktype 0x0504 -", &rc, "2147483647\t-1\n-1\t0\n"));
  // The first number decides before the second. In the last pair 256 sorts before 1, as it does
  // when the low byte (0 against 1) is compared first.
  EXPECT_EQ("-1\n-1\n", Sh(Tool() + " compare --ktype 0x0a06 -", &rc, "1:5:1\t2:1:1\n5:7:256\t5:7:1\n"));
}

TEST_F(CompareTest, ToolUsageAndTableExport) {
  int rc;
  Sh(Tool() + " compare 2>/dev/null", &rc);
  EXPECT_EQ(64, rc);
  Sh(Tool() + " nosuch 2>/dev/null", &rc);
  EXPECT_EQ(64, rc);
  Sh(Tool() + " ctbl 3 '" + P("none.bin") + "'", &rc);
  EXPECT_EQ(1, rc);
  Sh(Tool() + " ctbl 9 '" + P("t9.bin") + "'", &rc);
  EXPECT_EQ(0, rc);
  auto d = ReadAll(P("t9.bin"));
  ASSERT_EQ(1024u, d.size());
  // Compared as raw memory, so the export must match the engine's own table byte for byte.
  EXPECT_EQ(0, memcmp(d.data(), Dbase_ConvTable(desc_.get(), 9)->w, 1024));
  Sh(Tool() + " create nodot 2>/dev/null", &rc);
  EXPECT_EQ(64, rc);
  // A missing file gives 2, distinct from 64 for wrong usage and 1 for the refused table number.
  Sh(Tool() + " dump '" + P("missing.ndx") + "' 2>/dev/null", &rc);
  EXPECT_EQ(2, rc);
}
}  // namespace
