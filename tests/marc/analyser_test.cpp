// The analyser's checks, each as a table of records built here.
#include "marcanalyser.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "marcfix.h"

using namespace marctest;

namespace {
// Reduces a message list to the codes a test is about. Order and repetitions survive, so a table
// can still demand the same code twice.
std::vector<int> Only(const std::vector<int>& codes, std::initializer_list<int> keep) {
  std::vector<int> out;
  for (int c : codes)
    if (std::find(keep.begin(), keep.end(), c) != keep.end()) out.push_back(c);
  return out;
}
// Finds the nth message with a code, counting from 0; nth goes down on matching messages alone.
// The pointer leads into the record's message list and is valid until that list changes.
const TMarcMessage* Msg(const CHunMarcRecord& r, int code, int nth = 0) {
  for (const auto& m : r.analyser.messages)
    if (m.code == code && nth-- == 0) return &m;
  return nullptr;
}
// Formats the first message with the code. A missing message gives "(none)", so the comparison
// fails with readable text instead of following a null pointer.
std::string Line(const CHunMarcRecord& r, int code) {
  const TMarcMessage* m = Msg(r, code);
  if (!m) return "(none)";
  std::vector<std::string> out;
  FormatMarcMessages({*m}, out, 0);
  return out[0];
}
// A run as the analysis entry makes it, with the type given.
int RunAnalysis(CHunMarcRecord& r, unsigned type, int* cp = nullptr, int* stats = nullptr, int* kind = nullptr) {
  r.marcType = uint16_t(type);
  // A flavour the test has set is kept; 0 is replaced by 1.
  if (!r.flavour) r.flavour = 1;
  return r.analyser.AnalyseRecord(type, nullptr, cp, kind, nullptr, nullptr, stats);
}
}  // namespace

// The four counts are letters seen per code page. UTF8 wins with 2 letters against 9, and Ansel
// wins a tie at 3, but Ansel with 1 loses to ISO2 with 4. When ISO2 and 852 are level, the
// previous record decides (message 12), or 2 is taken as uncertain (message 11). Four times -1
// gives 0, unknown.
TEST(MarcAnalyser, DecideCodePage) {
  struct { int A, U, I, P, prev; int cp; std::vector<int> msgs; std::string last; } cases[] = {
      {0, 0, 0, 0, 0, 2, {10, 11}, "#HM3-Info 0B Kódkészlet: bizonytalan (852 == Iso2 == 0)"},
      {0, 0, 0, 0, 3, 3, {10, 12}, "#HM3-Info 0C Kódkészlet: 852 (előző rekord alapján)"},
      {3, 0, 3, 3, 0, 5, {10, 13}, "#HM3-Info 0D Kódkészlet: Ansel (3 betű alapján)"},
      {0, 0, 5, 5, 0, 2, {10, 11}, "#HM3-Info 0B Kódkészlet: bizonytalan (852 == Iso2 == 5)"},
      {0, 0, 5, 5, 4, 4, {10, 12}, "#HM3-Info 0C Kódkészlet: UTF8 (előző rekord alapján)"},
      {0, 2, 9, 9, 0, 4, {10, 13}, "#HM3-Info 0D Kódkészlet: UTF8 (2 betű alapján)"},
      {1, 0, 4, 2, 0, 2, {10, 13}, "#HM3-Info 0D Kódkészlet: ISO2 (4 betű alapján)"},
      {1, 0, 2, 4, 0, 3, {10, 13}, "#HM3-Info 0D Kódkészlet: 852 (4 betű alapján)"},
      {-1, -1, -1, -1, 0, 0, {10, 13}, "#HM3-Info 0D Kódkészlet: ismeretlen (0 betű alapján)"},
      {-1, 0, 0, 0, 0, 2, {10, 11}, "#HM3-Info 0B Kódkészlet: bizonytalan (852 == Iso2 == 0)"},
  };
  for (auto& c : cases) {
    CHunMarcRecord r;
    r.analyser.cpAnsel = c.A;
    r.analyser.cpUtf8 = c.U;
    r.analyser.cpIso = c.I;
    r.analyser.cp852 = c.P;
    r.analyser.prevCodePage = c.prev;
    EXPECT_EQ(int(r.analyser.DecideCodePage()), c.cp) << c.A << c.U << c.I << c.P;
    EXPECT_EQ(Codes(r), c.msgs);
    EXPECT_EQ(Lines(r).back(), c.last);
  }
  // Counting: the pair 0xE4 'A' makes all four -1 for good.
  CHunMarcRecord r;
  r.analyser.CountCodePageLetters("\xC5\x91");  // UTF-8 ő
  EXPECT_EQ(r.analyser.cpUtf8, 1);
  // The literal is split because a hex escape takes as many hex digits as follow, and the A would
  // become part of it.
  r.analyser.CountCodePageLetters("x\xE4" "Ay");
  r.analyser.CountCodePageLetters("\xC5\x91");
  // The sum is -4 when each count is -1. The UTF-8 letter counted after the bad pair must not
  // bring its count back.
  EXPECT_EQ(r.analyser.cpAnsel + r.analyser.cpUtf8 + r.analyser.cpIso + r.analyser.cp852, -4);
}

// The code page goes in and comes out through the same pointer. Caller value 6 is replaced by the
// one found in the record, 852 (3). The other values stay in force, and 2 also draws message 71
// because the record disagrees with it.
TEST(MarcAnalyser, CodePageInForce) {
  // A record whose only accented text is 852 (ő = 0x8B), analysed with a caller's code page.
  struct { int caller; int inForce; bool msg71; } cases[] = {{6, 3, false}, {2, 2, true}, {0, 0, false},
                                                            {3, 3, false}, {7, 7, false}, {-1, -1, false}};
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", {"245 10$a\x8B\x8B"});
    int cp = c.caller;
    RunAnalysis(r, 49, &cp);
    EXPECT_EQ(cp, c.inForce) << c.caller;
    EXPECT_EQ(int(r.codePage), c.inForce);
    EXPECT_EQ(HasCode(r, 71), c.msg71) << c.caller;
  }
  CHunMarcRecord r = MakeRecord("", {"245 10$a\x8B\x8B"});
  int cp = 2;
  RunAnalysis(r, 49, &cp);
  // The number in a printed line is the message code in hexadecimal: 71 is 47.
  EXPECT_EQ(Line(r, 71), "#HM0-Info 47 CFG-ben: ISO2, rekordban: 852");
}

// The record type decides which leader values are known: 'a' at offset 6 is a printed text for
// type 48 and unknown for type 52. The row with zero bytes gives its length explicitly, as the
// string would otherwise end at the first zero; such bytes are shown as blanks.
TEST(MarcAnalyser, LeaderCases) {
  struct { std::string leader; unsigned type; std::vector<int> msgs; std::string info; } cases[] = {
      {"00000nam  2200000   4500", 48, {}, "Rekord állapota: 'n' új|Dokumentum jellege: 'a' nyomtatott nyelvi|"
                                            "Bibliográfia szint: 'm' monografikus"},
      {"00000xam  2200000   4500", 48, {164, 83}, "Rekord állapota: 'x' -- ismeretlen --|"
                                                  "Dokumentum jellege: 'a' nyomtatott nyelvi|Bibliográfia szint: 'm' monografikus"},
      {"00000nam  2200000   4500", 52, {165, 166, 86}, "Rekord állapota: 'n' új|Dokumentum jellege: 'a' -- ismeretlen --"},
      {"00000cz   2200000   4500", 52, {83}, "Rekord állapota: 'c' javított|Dokumentum jellege: 'z' besorolási rekord"},
      {"00000nam  2200000   4500", 51, {100}, ""},
      {"00000nas  2200000   4500", 51, {}, ""},
      {"00000n0   2200000   1234", 54, {}, ""},
      {"00000nqm  2300000   4501", 48, {165, 84, 87, 73}, ""},
      {std::string("00000\0\0\0  2200000   4500", 24), 48, {164, 165, 166},
       "Rekord állapota: ' ' -- ismeretlen --|Dokumentum jellege: ' ' -- ismeretlen --|"
       "Bibliográfia szint: ' ' -- ismeretlen --"},
  };
  for (auto& c : cases) {
    CHunMarcRecord r;
    std::copy(c.leader.begin(), c.leader.end(), r.leader);
    r.analyser.DescribeLeader(c.type);
    EXPECT_EQ(Codes(r), c.msgs) << c.leader << " " << c.type;
    // An empty info text means that the description is not compared in that row, not that it must
    // be empty.
    if (!c.info.empty()) {
      std::string info;
      for (auto& l : r.analyser.GetInfoLines()) info += (info.empty() ? "" : "|") + l;
      EXPECT_EQ(info, c.info);
    }
  }
}

// Each row puts one control field into an otherwise complete record. Length is checked in both
// directions: 008 must have 40 characters, so 38 gives message 115 and so do trailing blanks
// beyond 40.
TEST(MarcAnalyser, FixedFieldLengths) {
  struct { std::string field; std::vector<int> msgs; std::string line; } cases[] = {
      {"005 20240101120000", {115}, "#HM0-Info 73 a mező hossza 16 helyett 14 (005 hívójel)"},
      {"005 20240101120000.0", {}, ""},
      {"007 ta", {115}, "#HM0-Info 73 a mező hossza 22 helyett 2 (007 hívójel)"},
      {"008 240101s2024    hu            000 0 hun 0", {}, ""},
      {"008 240101s2024    hu            000 0 hun", {115}, "#HM0-Info 73 a mező hossza 40 helyett 38 (008 hívójel)"},
      {"008 240101s2024    hu            000 0 hun 0     ", {115}, ""},
      {"008 240101x2024    hu#           000 0 hun 0", {9, 9}, "#HM0-Info 09 rossz jel: 'x' (008 hívójel 7. pozíció)"},
      {"008 24a101s2024    hu            000 0 xxx q", {9, 90, 9}, ""},
      {"008 240101", {115}, ""},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", {"001 x", "005 20240101120000.0", "008 240101s2024    hu            000 0 hun 0",
                                       "040 __$aX", "245 00$aT"});
    unsigned tag = unsigned(std::stoul(c.field.substr(0, 3)));
    // The field under test replaces the one from MakeRecord. Left in place, the old field would be
    // checked as well and the tag would occur twice.
    r.FieldList(tag).clear();
    // Three characters of tag and one blank come before the content.
    r.FieldList(tag).push_back(TMarcField{c.field.substr(4), {}});
    r.flavour = 1;
    r.analyser.CheckFields(nullptr);
    EXPECT_EQ(Only(Codes(r), {9, 90, 115}), c.msgs) << c.field;
    if (!c.line.empty()) {
      EXPECT_EQ(Lines(r)[0], c.line);
    }
  }
  CHunMarcRecord r = MakeRecord("", {"008 24a101s2024    hu            000 0 xyzw q"});
  r.analyser.CheckFields(nullptr);
  // 35 characters come before the language code, and exactly three are taken from there: 'xyz',
  // without the w.
  EXPECT_EQ(Line(r, 90), "#HM0-Info 5A ismeretlen nyelvkód: 'xyz' (008 hívójel 35. pozíció)");
}

// Each row breaks one rule of the tag table. Repetition is reported once per tag, so three 245
// fields give a single message 2. A link number in $8 has to be a digit other than 0: 3 passes,
// while 0 and x give message 36.
TEST(MarcAnalyser, FieldsAgainstTheTagTable) {
  struct { std::initializer_list<std::string> fields; std::vector<int> msgs; } cases[] = {
      {{"500 __$aA", "500 __$aB"}, {}},
      {{"245 10$aA", "245 10$aB", "245 10$aC"}, {2}},
      {{"022 __$a1", "022 __$a2"}, {2}},
      {{"022 __$a1", "022 __$a2", "008 240101s2024    hu                 1"}, {115}},   // exempt
      {{"999 __$aA$bB"}, {3}},
      {{"090 __"}, {98}},
      {{"100 10$aA", "110 10$aB"}, {25}},
      {{"130 00$aA", "240 10$aB"}, {42}},
      {{"773 0_$wA", "774 0_$wB"}, {43}},
      {{"245 30$aA"}, {4}},
      {{"245 1x$aA"}, {5}},
      {{"245 10$aA$aB"}, {6}},
      {{"245 10$aA$qB"}, {7}},
      {{"245 10$aA$IB"}, {8}},
      {{"700 10$aA$80"}, {36}},
      {{"700 10$aA$8x"}, {36}},
      {{"700 10$aA$83"}, {}},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", c.fields);
    r.flavour = 1;
    r.analyser.CheckFields(nullptr);
    // The records are incomplete, so messages about missing fields also appear; the filter leaves
    // them out.
    EXPECT_EQ(Only(Codes(r), {2, 3, 4, 5, 6, 7, 8, 9, 25, 36, 42, 43, 98, 115}), c.msgs) << *c.fields.begin();
  }
  // The largest link number over different tags is kept: 3 in field 700 and 5 in field 710 give 5.
  CHunMarcRecord r = MakeRecord("", {"700 10$aA$83", "710 10$aA$85"});
  r.flavour = 1;
  r.analyser.CheckFields(nullptr);
  EXPECT_EQ(r.analyser.maxLinkNumber, 5);
  EXPECT_EQ(Only(Codes(r), {1}), std::vector<int>({1, 1, 1, 1}));  // 001, 005, 008, 040
  EXPECT_EQ(Line(r, 1), "#HM1-Hiba 01 kötelező mező lenne (001 hívójel)");
}

// Runs the whole analysis for the types other than books. Types 52 and 54 both return 13 and name
// the kind of record in message 14; type 51 returns 12.
TEST(MarcAnalyser, AuthorityAndSeriesRuns) {
  CHunMarcRecord a = MakeRecord("00000nz   2200000   4500", {"110 1_$aTestület"});
  int stats[53] = {};
  EXPECT_EQ(RunAnalysis(a, 52, nullptr, stats), 13);
  EXPECT_EQ(Line(a, 14), "#HM3-Info 0E Testület rekord");
  EXPECT_EQ(stats[45], 1);
  EXPECT_FALSE(HasCode(a, 27));
  EXPECT_EQ(a.codePage, kkANSEL);

  CHunMarcRecord s = MakeRecord("00000nas  2200000   4500", {"245 00$aSorozat", "760 0_$wx"});
  EXPECT_EQ(RunAnalysis(s, 51), 12);
  EXPECT_FALSE(HasCode(s, 103));
  // The same field 760 that passes in a serial is reported here, because the record is a monograph
  // of type 48.
  CHunMarcRecord b = MakeRecord("00000nam  2200000   4500", {"245 00$aT", "760 0_$wx"});
  RunAnalysis(b, 48);
  EXPECT_EQ(Line(b, 103), "#HM0-Info 67 nem sorozat rekord, nem lehet benne 760 hívójel");

  CHunMarcRecord l = MakeRecord("00000nam  2200000   4500", {"245 00$aT", "773 0_$wx"});
  RunAnalysis(l, 48);
  EXPECT_EQ(Line(l, 102), "#HM1-Hiba 66 773-es mező a rekordfeji rekordkapcsolat jelzése nélkül");
  // The r at offset 19 of the leader announces the linked record, and with it message 102 is no
  // longer due.
  CHunMarcRecord lr = MakeRecord("00000nam  2200000  r4500", {"245 00$aT", "773 0_$wx"});
  RunAnalysis(lr, 48);
  EXPECT_FALSE(HasCode(lr, 102));

  CHunMarcRecord u = MakeRecord("00000n0   2200000   4500", {"001 x", "017 __$ahun"});
  EXPECT_EQ(RunAnalysis(u, 54), 13);
  EXPECT_EQ(Line(u, 14), "#HM3-Info 0E ETO rekord");
  EXPECT_TRUE(HasCode(u, 10));
}

// The result is 1 when type 49 has a host field with $w or $v, 0 when it has neither, and 2 for
// type 52, which leaves links alone. Two host fields are reported (37 and 72), yet both $w texts
// are still appended: "001", H1 and H2 make 3.
TEST(MarcAnalyser, HostItem) {
  // links starts as {"001"}: emptied without a host field, else the $w texts are appended.
  struct { unsigned type; std::initializer_list<std::string> fields; int result; std::vector<int> msgs; size_t links; } cases[] = {
      {48, {"852 __$aB1"}, 0, {16, 39}, 0},
      {49, {"787 0_$wH1$v2"}, 1, {}, 2},
      {49, {"787 0_$wH1$v2", "787 0_$wH2$v3"}, 1, {37, 72}, 3},
      {49, {"787 0_$v2"}, 1, {34}, 1},
      {49, {"787 0_$tTitle"}, 0, {35}, 1},
      {49, {"787 0_$wH1"}, 1, {38}, 2},
      {49, {}, 0, {}, 0},
      {52, {"787 0_$wH1"}, 2, {}, 1},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", c.fields);
    r.flavour = 1;
    // The starting entry tells a list that was emptied (0) from one that was not touched (1).
    std::vector<std::string> links{"001"};
    int common = -1;
    EXPECT_EQ(r.analyser.CheckHostItem(c.type, &links, &common), c.result) << c.type << " " << c.fields.size();
    EXPECT_EQ(Codes(r), c.msgs);
    EXPECT_EQ(links.size(), c.links) << c.type << " " << c.fields.size();
  }
  CHunMarcRecord r = MakeRecord("", {"787 0_$tTitle"});
  // Both output pointers may be null; the messages are produced all the same.
  r.analyser.CheckHostItem(49, nullptr, nullptr);
  EXPECT_EQ(Line(r, 35), "#HM1-Hiba 23 787 mező $w és $v nélkül (787 hívójel 1. ism.)");
}

// Each row is meant for one content check, but all seven run on it, so a row also shows that the
// others stay silent. Message 69, the missing $a, comes from the last check and therefore stands
// at the end of the lists. Language codes in 041 $a are read in groups of three: hunengx gives hun
// and eng and the leftover x is not reported, while hunxyz reports xyz.
TEST(MarcAnalyser, ContentRules) {
  struct { std::initializer_list<std::string> fields; std::vector<int> msgs; std::string line; } cases[] = {
      {{"650 _7$aX$2OSZK"}, {}, ""},
      {{"650 _7$aX$2nincs"}, {114}, "#HM0-Info 72 ismeretlen forrásjegyzék-kód: 'nincs' (650 hívójel 1. ism.)"},
      {{"650 _4$aX$2oszk"}, {112}, ""},
      {{"655 _7$aX"}, {113}, ""},
      {{"655 _4$2oszk"}, {69}, ""},  // $2 without $a: no source message (only the missing $a)
      {{"852 __$bX", "852 __$aNOPE"}, {}, ""},
      {{"852 __$ab1", "852 __$aNOPE"}, {101}, "#HM0-Info 65 ismeretlen könyvtárkód: 'NOPE' (852 hívójel 2. ism.)"},
      {{"300 __$axii"}, {104}, "#HM0-Info 68 nem tartalmaz számot (300 hívójel 1. ism. $a almező 1. ism.)"},
      {{"300 __$axii, 120 p."}, {}, ""},
      {{"041 0_$ahunengx"}, {}, ""},
      {{"041 0_$ahunxyz"}, {81}, "#HM1-Hiba 51 ismeretlen nyelvkód: 'xyz' (041 hívójel $a almező)"},
      {{"072 _1$aAI"}, {82}, "#HM1-Hiba 52 ismeretlen tárgycsoport kód: 'I' (072 hívójel 2 pozíció)"},
      {{"020 __$a963$jk\xF6t\xF6tt"}, {}, ""},
      {{"020 __$a963$jdrót"}, {80}, "#HM1-Hiba 50 ismeretlen kódolt mező: 'drót' (020 hívójel $j almező)"},
      {{"852 __$aB1$2udc$kszabad"}, {}, ""},
      {{"852 __$aB1$2xyz$kszabad"}, {80}, ""},
      {{"100 1_$aKovács-Nagy"}, {49}, "#HM0-Info 31 vezetéknévben nem lehet szóköz és kötőjel (100 hívójel 1. ism.)"},
      {{"100 1_$aKovács-Nagy, Ede"}, {}, ""},
      {{"700 2_$aKovács"}, {50}, ""},
      {{"245 10$eX"}, {53, 69}, "#HM1-Hiba 35 második szerzőségi közlés első nélkül (245 hívójel 1. ism.)"},
      {{"710 1_$bX"}, {54, 69}, ""},
      {{"710 1_$xX", "710 1_$bX"}, {69, 69}, ""},  // the walk stops at the first without $a and $b
      {{"245 10$bX", "787 0_$v1"}, {}, ""},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", c.fields);
    r.flavour = 1;
    // Set by hand, since the checks are called directly and no analysis has determined a code
    // page.
    r.codePage = kkISO2;
    auto& a = r.analyser;
    a.CheckSubjectSource();
    a.CheckLibraryCode(852);
    a.CheckDigitSubfields();
    // The code page is needed to read accented coded words: the 0xF6 bytes in the 020 $j row are ö
    // in ISO2.
    a.CheckCodedSubfields(kkISO2);
    a.CheckNameForms();
    a.CheckResponsibility();
    a.CheckSubfieldA();
    // Not filtered, unlike in the tests above: an additional message from any of the seven checks
    // fails the row.
    EXPECT_EQ(Codes(r), c.msgs) << *c.fields.begin();
    if (!c.line.empty()) {
      EXPECT_EQ(Lines(r)[0], c.line);
    }
  }
}

// The second indicator says how many characters sorting skips. "The Word" needs 4, so 14 passes
// and 12 gives message 52. Leading punctuation counts too: the quote, the L and the apostrophe
// before Word make 3. An indicator that is no digit gives 105.
TEST(MarcAnalyser, Nonfiling) {
  struct { std::string f245; std::vector<int> msgs; } cases[] = {
      {"245 14$aThe Word", {}},
      {"245 12$aThe Word", {52}},
      {"245 13$a...Word", {}},
      {"245 12$aA Word", {}},           // the blank at distance 1: L = 2
      {"245 1x$aWord", {105}},
      {"245 10$aWord", {}},
      {"245 19$aAb", {52}},             // past the end: end of text
      {"245 15$a(((((((Word", {51}},
      {"245 13$a\"L'Word", {}},
      {"245 15$aeine Word", {}},
      {"245 16$aEINE Word", {}},
      {"245 13$aword", {52}},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", {c.f245});
    r.analyser.CheckNonfiling();
    EXPECT_EQ(Codes(r), c.msgs) << c.f245;
  }
  CHunMarcRecord r = MakeRecord("", {"245 12$aThe Word"});
  r.analyser.CheckNonfiling();
  // The printed 2 is the indicator found in the record, not the count that would be right.
  EXPECT_EQ(Lines(r)[0], "#HM0-Info 34 a rendezésből kihagyandó karakterek száma nem 2 (245 hívójel 1. ism.)");
}

// For 0-306-40615-2 the weights 10 down to 2 give 130, and 130 + 2 = 132 is a multiple of 11. Nine
// or twelve digits are a wrong length (96), and an X before the last place adds 97. In 022 the
// case of the X matters: 1234-567X passes and 1234-567x gives 88.
TEST(MarcAnalyser, IsbnAndIssnCases) {
  struct { std::string field; std::vector<int> msgs; } cases[] = {
      {"020 __$aISBN 963-11-1234-1", {89}},
      {"020 __$aISBN 0-306-40615-2", {}},
      {"020 __$a080442957X", {}},
      {"020 __$a9780306406157", {}},
      {"020 __$a9780306406158", {89}},
      {"020 __$a0-306-40615-2 (fűzött)", {}},
      {"020 __$a030640615", {96}},
      {"020 __$a030640615213", {96}},
      {"020 __$a03064X6152", {89, 97}},
      {"020 __$aX306406152", {89, 97}},
      {"020 __$a0306406152-", {89}},
      {"022 __$a1234-567X", {}},
      {"022 __$a1234-567x", {88}},
      {"440 _0$aS$x0317-8471", {}},
      {"761 0_$z12a4", {88}},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", {c.field});
    r.analyser.CheckStandardNumbers();
    EXPECT_EQ(Codes(r), c.msgs) << c.field;
  }
  CHunMarcRecord r = MakeRecord("", {"020 __$a0306406152-"});
  r.analyser.CheckStandardNumbers();
  // The hyphen at the end is taken as the check character, so it is reported as wrong and the 2
  // computed from the first nine digits is offered.
  EXPECT_EQ(Lines(r)[0], "#HM0-Info 59 hibás ellenőrzőszám: '-' (020 hívójel 1. ism. $a almező 1. ism.) helyes: '2'");
}

// Generated ISBN-10 and ISBN-13 numbers and every single-digit change of them, judged by an
// independent Python checker.
TEST(MarcAnalyser, IsbnAgreesWithAnIndependentChecker) {
  // A fixed seed, so a failing number turns up again in the next run.
  std::mt19937 rng(11);
  std::vector<std::string> numbers;
  for (int n = 0; n < 40; ++n) {
    const size_t len = n % 2 ? 13 : 10;
    std::string s;
    for (size_t i = 0; i + 1 < len; ++i) s += char('0' + rng() % 10);
    int sum = 0;
    // ISBN-10 weights run from 10 down to 2 and ISBN-13 weights alternate between 1 and 3; the
    // check digit is not in the sum yet.
    for (size_t i = 0; i + 1 < len; ++i) sum += (s[i] - '0') * (len == 10 ? int(10 - i) : (i % 2 ? 3 : 1));
    // For 030640615 the sum is 130, 130 % 11 is 9 and 11 - 9 gives 2. The outer remainder turns 11
    // (or 10 for ISBN-13) into 0, which would otherwise miss the digit range.
    s += len == 10 ? "0123456789X"[(11 - sum % 11) % 11] : char('0' + (10 - sum % 10) % 10);
    numbers.push_back(s);
    for (size_t p = 0; p < len; ++p)
      for (char d : std::string("0123456789X")) {
        // X is tried just as the last character of an ISBN-10. Elsewhere the analyser objects to
        // the character itself, and the Python code could not convert it in a 13-digit number.
        if (d == s[p] || (d == 'X' && (len == 13 || p != len - 1))) continue;
        std::string v = s;
        v[p] = d;
        numbers.push_back(v);
      }
  }
  std::string input;
  for (auto& s : numbers) input += s + "\n";
  int st = 0;
  // One process judges the whole list, about 4200 numbers, and prints one line for each in the
  // same order.
  std::string verdicts = RunOracle(
      "python3 -c 'import sys\n"
      "def ok(s):\n"
      "    if len(s) == 10:\n"
      "        v = [10 if c == \"X\" else int(c) for c in s]\n"
      "        return sum((10 - i) * v[i] for i in range(10)) % 11 == 0\n"
      "    return sum((1, 3)[i % 2] * int(c) for i, c in enumerate(s)) % 10 == 0\n"
      "for l in sys.stdin: print(1 if ok(l.strip()) else 0)'",
      input, &st);
  // Nothing below means anything without the verdicts, for example where python3 is not installed,
  // so the test ends here.
  ASSERT_EQ(st, 0);
  std::istringstream vs(verdicts);
  size_t agreed = 0;
  for (auto& s : numbers) {
    // Starts at -1 so that a missing verdict does not count as valid.
    int v = -1;
    vs >> v;
    CHunMarcRecord r = MakeRecord("", {"020 __$a" + s});
    r.analyser.CheckStandardNumbers();
    bool clean = r.analyser.messages.empty();
    EXPECT_EQ(clean, v == 1) << s;
    agreed += clean == (v == 1);
  }
  EXPECT_EQ(agreed, numbers.size());
}

// The returned class follows from the fields 100, 245, 700, 730 and 740 together. A second author
// makes class 1 into 2, but not when 700 has $4ill., which marks a contributor. A contradicting
// indicator does not change the class: 245 00 beside a field 100 is still class 1, with message
// 22.
TEST(MarcAnalyser, AuthorshipClasses) {
  struct { std::initializer_list<std::string> fields; int cls; std::vector<int> msgs; std::string third; } cases[] = {
      {{"100 1_$aSzerző", "245 10$aCím"}, 1, {}, "egy mű egy szerzőtől"},
      {{"100 1_$aSzerző", "245 00$aCím"}, 1, {22}, ""},
      {{"245 10$aCím"}, 3, {22}, "egy mű ismeretlen szerzőtől"},
      {{"245 00$aCím"}, 3, {}, ""},
      {{"245 00$aCím", "730 0_$aEgys"}, 3, {99, 55}, ""},
      {{"100 1_$aA", "245 10$aC", "700 1_$aB"}, 2, {57}, "egy mű több szerzőtől"},
      {{"245 00$aC", "700 10$aB"}, 3, {66, 24}, ""},
      {{"100 1_$aA", "245 10$aC", "700 10$aB$82", "740 02$aT$81"}, 9, {41, 24, 24}, ""},
      {{"100 1_$aA", "245 10$aC", "700 1_$aB$4ill."}, 1, {}, ""},
      {{"100 1_$aA", "245 10$aC", "740 01$aT1", "740 01$aT2"}, 8, {}, "közös főcím nélküli szerzői gyűjtemény"},
      {{"100 1_$aA", "245 10$aC", "740 02$aT1$81", "740 02$aT2"}, 4, {68}, ""},
      {{"245 00$aC", "740 02$aT1", "740 02$aT2"}, 7, {}, ""},
      {{"245 10$aC", "740 01$aT1"}, 11, {22}, ""},
      {{"245 10$aC", "700 11$aA", "700 11$aB", "740 01$aT1$81", "740 01$aT2"}, 9, {64, 68}, ""},
      {{"100 1_$aA", "245 10$aC", "740 01$aT1$85", "740 01$aT2$81", "740 01$aT3$81"}, 8, {56}, ""},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("00000nam  2200000   4500", c.fields);
    const int cls = RunAnalysis(r, 48);
    EXPECT_EQ(cls, c.cls) << *c.fields.begin() << " / " << c.fields.size();
    // The whole analysis runs, so messages from unrelated checks are filtered out and the
    // authorship codes remain.
    EXPECT_EQ(Only(Codes(r), {21, 22, 24, 41, 48, 55, 56, 57, 64, 65, 66, 67, 68, 99}), c.msgs)
        << *c.fields.begin() << " / " << c.fields.size();
    // Message 27 sums up the authorship and has to be present for each row; its third parameter
    // names the kind of work.
    const TMarcMessage* m = Msg(r, 27);
    ASSERT_NE(m, nullptr);
    if (!c.third.empty()) {
      EXPECT_EQ(m->params[2].text, c.third);
    }
  }
  // The $A in 245 makes this a record with parallel titles. That shows in kind and in the first
  // part of message 27, while the two 700 fields make it a work of several authors.
  CHunMarcRecord p = MakeRecord("", {"100 1_$aA", "245 10$aC$AP", "700 10$aB", "700 10$aC"});
  int kind = 0;
  RunAnalysis(p, 48, nullptr, nullptr, &kind);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(Line(p, 27), "#HM3-Info 1B Szerzőség: párhuzamos címes - társszerzős - egy mű több szerzőtől");
}

// The entry-group check, one row per case: mode, expected indicator, report flag, result, messages.
TEST(MarcAnalyser, CheckEntryGroupTable) {
  // Field e is the expected indicator: the first one for 245, the second one for the 700 group, to
  // which 710 also belongs. Switching report off silences the message but leaves the result, as
  // the second and third rows show. An absent group fails in modes 1 and 2 and passes in modes 5
  // and 6.
  struct { std::initializer_list<std::string> fields; unsigned base; int mode; char e; bool report; int title;
           int host; int result; std::vector<int> msgs; } rows[] = {
      {{"245 10$aC"}, 245, 1, '1', true, 0, 0, 1, {}},
      {{"245 00$aC"}, 245, 1, '1', true, 0, 0, 0, {22}},
      {{"245 00$aC"}, 245, 1, '1', false, 0, 0, 0, {}},
      {{}, 245, 1, '0', true, 0, 0, 0, {21}},
      {{}, 245, 1, '0', true, 0, 1, 0, {}},              // host item: no message 21 for 245
      {{"700 11$aA", "700 11$aB"}, 700, 2, '1', true, 0, 0, 1, {}},
      {{"700 11$aA", "710 10$aB"}, 700, 2, '1', true, 0, 0, 0, {24}},
      {{"700 10$aA$4ill."}, 700, 2, '1', true, 0, 0, 1, {}},   // a contributor matches in mode 2
      {{}, 700, 2, '1', true, 0, 0, 0, {21}},
      {{}, 730, 2, '1', true, 0, 0, 0, {}},              // 730 absent in mode 2: nothing
      {{"730 0_$aA"}, 730, 5, '0', true, 0, 0, 0, {99}},
      {{}, 730, 5, '0', true, 0, 0, 1, {}},
      {{"700 11$aA$4ill."}, 700, 6, '1', true, 0, 0, 1, {}},
      {{"700 10$aA$4ill."}, 700, 6, '1', true, 1, 0, 0, {48}},
      {{"700 10$aA$4ill."}, 700, 6, '1', true, 0, 0, 0, {}},
      {{"700 10$aA"}, 700, 6, '1', true, 1, 0, 1, {}},    // no contributor at all
      {{}, 700, 6, '1', true, 0, 0, 1, {}},
  };
  for (auto& r : rows) {
    CHunMarcRecord rec = MakeRecord("", r.fields);
    // The check reads these two values from the analyser, so they are set by hand in place of the
    // earlier steps of an analysis.
    rec.analyser.titleMainEntry = r.title;
    rec.analyser.hostItem = r.host;
    // In mode 6 a contributor with the wrong indicator fails either way, but message 48 appears
    // just when titleMainEntry is set.
    EXPECT_EQ(rec.analyser.CheckEntryGroup(r.base, r.mode, r.e, r.report), r.result)
        << r.base << " mode " << r.mode << " " << r.fields.size();
    EXPECT_EQ(Codes(rec), r.msgs) << r.base << " mode " << r.mode;
  }
}
