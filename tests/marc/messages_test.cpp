// Analyser messages: table, typed formatter (no varargs guesswork), level filter.
#include "marcanalyser.h"

#include "marcfix.h"

using namespace marctest;

// Codes must be unique because FindMarcMessage returns a single entry for a code, so the inner
// loop starts at i + 1 and compares each pair of entries once.
TEST(MarcMessages, Table) {
  EXPECT_EQ(g_marcMessageCount, 112u);
  for (unsigned i = 0; i < g_marcMessageCount; ++i)
    for (unsigned k = i + 1; k < g_marcMessageCount; ++k) EXPECT_NE(g_marcMessages[i].code, g_marcMessages[k].code);
  EXPECT_EQ(FindMarcMessage(89)->level, 0);
  EXPECT_EQ(FindMarcMessage(193)->level, 2);
  EXPECT_EQ(FindMarcMessage(27)->level, 3);
  // A code that is not in the table gives a null pointer, so a caller has to test the result
  // before reading its level.
  EXPECT_EQ(FindMarcMessage(999), nullptr);
  EXPECT_STREQ(GetMessageLevelName(1), "#HM1-Hiba ");
}

TEST(MarcMessages, FormattedLines) {
  // The code prints in hexadecimal with at least two digits: 9 gives 09, 176 gives B0 and 500
  // gives 1F4. Negative values print as unsigned 32-bit numbers, so -1 gives FFFFFFFF as a code
  // and 4294967295 as a byte count.
  struct { TMarcMessage m; std::string line; } cases[] = {
      {{9, {MChar('x'), MNum(8), MNum(12)}}, "#HM0-Info 09 rossz jel: 'x' (008 hívójel 12. pozíció)"},
      {{90, {MNum(3), MText("hunx"), MNum(8), MNum(35)}},
       "#HM0-Info 5A ismeretlen nyelvkód: 'hun' (008 hívójel 35. pozíció)"},
      {{89, {MChar('5'), MNum(20), MNum(1), MChar('a'), MNum(2), MChar('X')}},
       "#HM0-Info 59 hibás ellenőrzőszám: '5' (020 hívójel 1. ism. $a almező 2. ism.) helyes: 'X'"},
      {{176, {MNum(245)}}, "#HM1-Hiba B0 dupla almezőjel (245. hívójel)"},
      {{193, {MNum(123456)}}, "#HM2-Hiba C1 túl nagy vagy túl kicsi rekord (123456 byte)"},
      {{194, {MNum(-1)}}, "#HM0-Info C2 nagy rekord (4294967295 byte) - TALMERI kihagyná"},
      {{167, {MNum(70000), MText("2451")}}, "#HM0-Info A7 nagy mező (70000 byte, 245 hívójel)"},
      {{14, {MText("Testület")}}, "#HM3-Info 0E Testület rekord"},
      {{18, {MText("Hunmarc")}}, "#HM3-Info 12 Marc típus: Hunmarc"},
      {{500, {MNum(1)}}, "#HM0-Info 1F4 Nincs meg a hibaszöveg!"},
      {{-1, {}}, "#HM0-Info FFFFFFFF Nincs meg a hibaszöveg!"},
      // Parameters of the wrong kind or missing: empty text, never a wild read.
      {{14, {MNum(7)}}, "#HM3-Info 0E  rekord"},
      {{9, {MText("x"), MText("y")}}, "#HM0-Info 09 rossz jel: '' ( hívójel 0. pozíció)"},
      {{15, {}}, "#HM3-Info 0F Dokjelleg:   rekord "},
      {{81, {MNum(999999), MText("ab"), MNum(41), MChar('a')}},
       "#HM1-Hiba 51 ismeretlen nyelvkód: 'ab' (041 hívójel $a almező)"},
      {{73, {MText("45")}}, "#HM1-Hiba 49 rekordfej hiba, hibás a mutató térképe: '4500' helyett '45'"},
  };
  for (auto& c : cases) {
    std::vector<std::string> out;
    // The lowest level is 0, so no case can be lost to the filter and exactly one line must come
    // out.
    FormatMarcMessages({c.m}, out, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.line) << c.m.code;
  }
}

TEST(MarcMessages, LevelFilterAndRepeatability) {
  std::vector<TMarcMessage> msgs = {{3, {MNum(999)}}, {1, {MNum(1)}}, {16, {}}, {27, {MText(""), MText(""), MText("x")}},
                                    {777, {}}};
  // A message passes when its level is at least min. Raising min from 0 to 1 drops two of the
  // five, and at 3 only code 27 is left, whose table level is 3.
  struct { int min; size_t n; } cases[] = {{0, 5}, {1, 3}, {2, 2}, {3, 1}, {4, 0}};
  for (auto& c : cases) {
    std::vector<std::string> out;
    FormatMarcMessages(msgs, out, c.min);
    EXPECT_EQ(out.size(), c.n) << c.min;
  }
  std::vector<std::string> a, b;
  FormatMarcMessages(msgs, a, 0);
  // The second call goes into the same vector on purpose: the formatter appends and does not
  // clear, so a ends with 10 lines, the second five equal to the first.
  FormatMarcMessages(msgs, a, 0);
  FormatMarcMessages(msgs, b, 0);
  ASSERT_EQ(a.size(), 10u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a[i], a[i + 5]);
  EXPECT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].params.size(), 1u);  // the list is not changed by formatting
}

TEST(MarcMessages, FormatterWalksConversionSpecs) {
  // The %% takes no parameter, so the four values go to %d, %5s, %-3c and %x in turn.
  EXPECT_EQ(FormatMarcText("%d%%|%5s|%-3c|%x", {MNum(-4), MText("ab"), MChar('q'), MNum(255)}), "-4%|   ab|q  |ff");
  // The star takes its precision from the parameter list before the text is taken. In the next
  // check a text stands where the number belongs; it counts as 0 and leaves nothing of "abcdef".
  EXPECT_EQ(FormatMarcText("%.*s", {MNum(2), MText("abcdef")}), "ab");
  EXPECT_EQ(FormatMarcText("%.*s", {MText("x"), MText("abcdef")}), "");
  EXPECT_EQ(FormatMarcText("%s %s", {MText("a")}), "a ");
  EXPECT_EQ(FormatMarcText("end %", {}), "end %");
  EXPECT_EQ(FormatMarcText("%q", {}), "%q");
  // The output is capped, so a width of 100000 yields 4096 characters and not a string of the
  // requested size.
  EXPECT_EQ(FormatMarcText("%*d", {MNum(100000), MNum(1)}).size(), 4096u);
}
