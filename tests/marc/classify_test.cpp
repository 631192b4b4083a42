// Classification of records read from outside: MARC-side record type, flavour, own record and the
// analysis entry.
#include "dref.h"
#include "marcfix.h"

using namespace marctest;

// Every row builds its own record, so no state carries from one case to the next. Rows often
// differ in a single field or byte, which ties a changed result to that one input: 787 alone on an
// "ab" leader gives 130, and adding $v gives 129. Keep such pairs together when changing a row.
TEST(MarcClassify, DetermineRecordType) {
  // In the leader, offset 5 is the record status, 6 the record type and 7 the bibliographic level.
  // The first row has status d (deleted) and expects 255 even though a 245 is present. In the 008
  // rows the deciding character sits at offset 21: p gives 61, x gives 255, and the 11-character
  // 008 ends before that offset and also gives 255.
  struct { std::string leader; std::initializer_list<std::string> fields; int type; } cases[] = {
      {"00000dam  2200000   4500", {"245 10$aT"}, 255},
      {"00000n0   2200000   4500", {}, 54},
      {"00000nz   2200000   4500", {"150 __$aA", "450 __$aB"}, 100},
      {"00000nz   2200000   4500", {"100 1_$aA"}, 53},
      {"00000nz   2200000   4500", {"110 1_$aA"}, 52},
      {"00000nz   2200000   4500", {"111 1_$aA"}, 94},
      {"00000nz   2200000   4500", {"130 1_$aA"}, 50},
      {"00000nz   2200000   4500", {"150 1_$aA"}, 55},
      {"00000nz   2200000   4500", {"151 1_$aA"}, 67},
      {"00000nz   2200000   4500", {"245 1_$aA"}, 255},
      {"00000nab  2200000   4500", {"787 0_$wx"}, 130},
      {"00000nab  2200000   4500", {"787 0_$wx$v1"}, 129},
      {"00000nas  2200000   4500", {"222 _0$aA", "761 0_$wx"}, 51},
      {"00000nam  2200000   4500", {"310 __$aA"}, 61},
      {"00000nam  2200000   4500", {"310 __$aA", "761 0_$wx"}, 51},
      {"00000nam  2200000   4500", {"761 0_$wx", "761 0_$wy"}, 51},
      {"00000ncm  2200000   4500", {"254 __$aA"}, 107},            // a = 2: second + 1
      {"00000ncm  2200000   4500", {"254 __$aA", "787 0_$wx"}, 106}, // a = 1
      {"00000naa  2200000   4500", {"254 __$aA", "773 0_$wx"}, 132}, // a = 3
      {"00000nem  2200000   4500", {"034 0_$aa"}, 97},
      {"00000nbm  2200000   4500", {}, 123},
      {"00000nbm  2200000   4500", {"787 0_$wx"}, 122},
      {"00000ngm  2200000   4500", {"787 0_$wx"}, 57},
      {"00000nmm  2200000   4500", {"787 0_$wx"}, 119},
      {"00000nam  2200000   4500", {"007 vd", "787 0_$wx"}, 57},
      {"00000nam  2200000   4500", {"007 ad", "787 0_$wx"}, 96},
      {"00000nam  2200000   4500", {"007 cr", "787 0_$wx"}, 119},
      {"00000nam  2200000   4500", {"502 __$aD", "787 0_$wx"}, 102},
      {"00000nam  2200000   4500", {"502 __$aD"}, 103},
      {"00000naa  2200000   4500", {"502 __$aD", "773 0_$wx"}, 255},
      {"00000nam  2200000   4500", {"513 __$aD", "787 0_$wx"}, 108},
      {"00000nam  2200000   4500", {"787 0_$wx"}, 48},
      {"00000nam  2200000   4500", {}, 49},
      {"00000naa  2200000   4500", {"773 0_$wx"}, 127},
      {"00000nas  2200000   4500", {}, 255},
      {"00000nas  2200000   4500", {"008 000000c20009999hu                 "}, 51},   // 008/21 blank
      {"00000nas  2200000   4500", {"008 000000c20009999hu    d            "}, 51},
      {"00000nas  2200000   4500", {"008 000000c20009999hu    p            "}, 61},
      {"00000nas  2200000   4500", {"008 000000c20009999hu    x            "}, 255},
      {"00000nas  2200000   4500", {"008 000000c2000"}, 255},                         // short 008
      {"00000nam  2200000   4500", {"028 __$a1", "787 0_$wx"}, 57},
      {"00000nam  2200000   4500", {"516 __$aX", "787 0_$wx"}, 119},
      {"00000nam  2200000   4500", {"787 0_$wx", "787 0_$wy"}, 48},
      {"00000nax  2200000   4500", {"787 0_$v1"}, 49},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord(c.leader, c.fields);
    // The failure text names the first field; the size check is needed because some rows have no
    // fields, and begin() of an empty list must not be dereferenced.
    EXPECT_EQ(r.DetermineRecordType(), c.type) << c.leader << " " << (c.fields.size() ? *c.fields.begin() : "");
  }
}

// The call has three results to check: the returned type, which may differ from the one passed in,
// the flavour stored in the record, and a single message 18 naming that flavour.
TEST(MarcClassify, SelectMarcFlavour) {
  // The numbers after the fields are type, flag and arg going in, then the expected type and
  // flavour. Type 49 with a 773 yields flavour 2 when flag is 0 but flavour 1 when it is 1; adding
  // a 774 to the first case also turns 49 into 48.
  struct { std::string leader; std::initializer_list<std::string> fields; unsigned type, flag, arg, out, flavour; } cases[] = {
      {"", {"773 0_$wx"}, 127, 0, 1, 127, 1},
      {"00000nam  2200000 c 4500", {}, 48, 0, 0, 48, 2},
      {"", {"773 0_$wx"}, 49, 0, 0, 49, 2},
      {"", {"773 0_$wx", "774 0_$wy"}, 49, 0, 0, 48, 2},
      {"", {"773 0_$wx"}, 127, 0, 0, 127, 1},                     // host type with 773: step 4
      {"", {"773 0_$wx", "949 __$aX"}, 127, 0, 0, 49, 2},         // 949: host mapping
      {"", {"774 0_$wy"}, 97, 0, 0, 96, 2},
      {"", {"787 0_$wy"}, 49, 0, 0, 49, 1},
      {"", {"787 0_$wy", "949 __$aX", "774 0_$wz"}, 107, 0, 0, 106, 2},
      {"", {"773 0_$wx"}, 49, 1, 0, 49, 1},                       // flag set: no heuristics
      {"", {}, 48, 0, MARC_FLAVOUR_FORCE_21, 48, 2},
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord(c.leader, c.fields);
    EXPECT_EQ(r.SelectMarcFlavour(c.type, c.flag, c.arg), c.out) << c.type << " " << c.arg;
    EXPECT_EQ(r.flavour, c.flavour);
    // ASSERT rather than EXPECT, because the next lines index messages[0] and must not run on an
    // empty list.
    ASSERT_EQ(r.analyser.messages.size(), 1u);
    EXPECT_EQ(r.analyser.messages[0].code, 18);
    EXPECT_EQ(r.analyser.messages[0].params[0].text, c.flavour == 1 ? "Hunmarc" : "MARC21");
  }
}

// The 001 text is produced by Dref2Str from a reference in file 48, so the same text must match
// when 48 is asked for and be ignored, without a message, when 49 is.
TEST(MarcClassify, MarkOwnRecord) {
  TDref d{};
  d.RecId.RecNo = 1234;
  d.RecId.Dfile = 48;
  d.UniqNum = 1;
  const std::string own = Dref2Str(&d);
  ASSERT_FALSE(own.empty());
  CHunMarcRecord r = MakeRecord("", {"001 " + own});
  r.MarkOwnRecord(48);
  EXPECT_EQ(r.ownRecord, 1);
  EXPECT_TRUE(HasCode(r, 17));
  CHunMarcRecord other = MakeRecord("", {"001 " + own});
  other.MarkOwnRecord(49);
  EXPECT_EQ(other.ownRecord, 0);
  EXPECT_TRUE(other.analyser.messages.empty());
  CHunMarcRecord none = MakeRecord("", {"001 ocm12345"});
  // Preset to 1 so that a call leaving the flag alone can be told from one clearing it to 0.
  none.ownRecord = 1;
  none.MarkOwnRecord(48);
  EXPECT_EQ(none.ownRecord, 1);  // not a reference: unchanged
}

// Analyse both reads and writes the options object it is given, so each run uses a fresh one and
// checks it along with the record.
TEST(MarcClassify, AnalyseEntry) {
  // A known type: returned at once, the options are not taken.
  CHunMarcRecord known = MakeRecord("", {"245 10$aT"});
  // Any type other than the undetermined 255 is enough to make Analyse return early.
  known.marcType = 53;
  TMarcAnalyseOptions o;
  o.codePage = 2;
  EXPECT_EQ(known.Analyse(o), 53);
  EXPECT_TRUE(known.analyser.messages.empty());
  EXPECT_EQ(known.options.codePage, kkAUTO);

  // analyse 0 with code page 2: only the options.
  CHunMarcRecord quiet = MakeRecord("", {"245 10$aT"});
  TMarcAnalyseOptions q;
  q.analyse = 0;
  q.codePage = 2;
  EXPECT_EQ(quiet.Analyse(q), 255);
  EXPECT_EQ(quiet.codePage, kkISO2);
  EXPECT_EQ(quiet.recordKind, 0u);
  EXPECT_TRUE(quiet.analyser.messages.empty());
  EXPECT_EQ(quiet.options.codePage, 2);

  // A full run: type, flavour, kind, options copied, links, target code page.
  CHunMarcRecord book = MakeRecord("00000nam  2200000   4500", {"001 b1", "245 10$aCím", "787 0_$wh1$v2"});
  book.codePage = kkISO2;
  // Replaces the text with the raw ISO-8859-2 byte 0xED for í, to match the code page set above.
  // After conversion to UTF-8 the same letter must be C3 AD.
  book.FieldList(245)[0].subfields[0].text = "C\xEDm";
  TMarcAnalyseOptions b;
  b.codePage = kkISO2;
  b.targetCodePage = kkUTF8;
  // The caller owns this array and Analyse counts into it through the pointer. It needs 53
  // elements because the highest slot used is 52.
  int stats[53] = {};
  b.statistics = stats;
  EXPECT_EQ(book.Analyse(b), 48);  // 787 present: the common record of a multi-part work
  EXPECT_EQ(book.recordKind, 1u);
  EXPECT_EQ(book.flavour, 1u);
  EXPECT_EQ(book.Sub(245, 'a'), "C\xC3\xADm");
  // The code page in the caller's options moves on to the target, describing the text as it now
  // stands; the record's copy must agree.
  EXPECT_EQ(b.codePage, kkUTF8);
  EXPECT_EQ(book.options.codePage, kkUTF8);
  // The links hold the 001 value first and then the 787 $w; the $v value is not among them.
  ASSERT_EQ(b.links.size(), 2u);
  EXPECT_EQ(b.links[0], "b1");
  EXPECT_EQ(b.links[1], "h1");
  EXPECT_EQ(stats[52], 1);
  // The slot is level times 11 plus kind, so level 1 with kind 0 would be counted at 11.
  EXPECT_EQ(stats[0 * 11 + 0], 1);  // level "közös", kind "könyv"
  EXPECT_EQ(b.noHost, 1);           // a common record carries no host item
  EXPECT_EQ(b.result, 3);
}
