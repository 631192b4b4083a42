// The field converters of the MARC export filler on small records of a test-built description.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dbbuilder.h"
#include "labrec.h"
#include "marccharset.h"
#include "marcfillhun.h"
#include "marcfix.h"

using namespace marctest;

namespace {

// Data files 49, 57 and 103 share record type 53, so a test can change the data file with
// NewRecord and keep the same field numbers. The class code and thesis tests depend on that.
std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(49, "a", "Dokumentumok", 53, 1);
  b.DataFile(57, "b", "Hangfelvetelek", 53, 1);
  b.DataFile(103, "c", "Disszertaciok", 53, 1);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13);
  sys.Field(3, "MEGJ1", CSTR_FLD);
  b.RecType(53, "DOK")
      .Field(48, "CIM", CSTR_FLD)
      .Field(49, "TOBB", REP_CSTR_FLD)
      .Field(50, "MAS", REP_CSTR_FLD)
      .Field(52, "SZAM", CSTR_FLD)
      .Field(53, "SZERZ", REP_CSTR_FLD)
      .Field(60, "TERJ", REP_CSTR_FLD)
      .Field(65, "ISBN", CSTR_FLD)
      .Field(69, "MEGJ", CSTR_FLD)
      .Field(78, "OSZT", CSTR_FLD)
      .Field(79, "OSZT2", CSTR_FLD)
      .Field(80, "LELT", CSTR_FLD)
      .Field(91, "OLD", CSTR_FLD)
      .Field(112, "KIEG", CSTR_FLD)
      .Field(121, "FOKOZAT", CSTR_FLD)
      .Field(124, "INT", CSTR_FLD)
      .Field(134, "TART", CSTR_FLD)
      .Field(163, "TIPUS", CSTR_FLD);
  return b.Build();
}

std::string Own(const std::wstring& w) { return UnicodeToVarkona(w); }

// The base gets a null pointer, so the converters tested here work from the current record and the
// fill state alone. RecordReady keeps a text only when FillMarcRecord returns 0.
struct TestFill : CFillHun {
  TestFill() : CFillHun(nullptr) {}
  std::vector<std::string> Texts;
  void RecordReady(PMemRec mr) override {
    std::string t;
    if (FillMarcRecord(t, mr) == 0) Texts.push_back(t);
  }
};

// Builds an entry for calling Convert directly: tag and field stay 0, and only the converter and
// its parameters matter. The first parameter is a tag for some converters (700 for names, 110 for
// corporate names) and a field number for mcCv773g (52).
TMapEntry Cv(TMapConv c, int32_t p0 = 0, int32_t p1 = 0, int32_t p2 = 0) {
  return TMapEntry{0, 'a', 0, c, -1, -1, 0, {p0, p1, p2}, 0, MAP_EVERY};
}

// Swaps the global DbaseInfo for the test description during each test. The old pointer is read
// when the fixture is constructed, before SetUp replaces it.
struct ConvTest : ::testing::Test {
  PDbaseInfo saved = DbaseInfo;
  std::unique_ptr<TDbaseInfo> desc = BuildDesc();
  TestFill f;
  CAutoMr rec;
  void SetUp() override {
    // NewMemRec takes only a data file number, so the description has to be in the global before
    // NewRecord runs.
    DbaseInfo = desc.get();
    LabResetState();
    NewRecord(49);
  }
  void TearDown() override {
    // The record is freed while its own description is still installed. The saved pointer then
    // goes back before the fixture destroys desc, so the global does not outlive what it points
    // at.
    FreeMemRec(&rec.Mr);
    DbaseInfo = saved;
    LabResetState();
  }
  // Gives an empty record in the wanted data file and a fresh fill state. Values set by earlier
  // Text and Rep calls are gone afterwards, so a case that needs a field must set it again. CurRec
  // is set last because converters such as mcCvExtent read further fields of the record through
  // the filler.
  void NewRecord(unsigned df) {
    FreeMemRec(&rec.Mr);
    ASSERT_EQ(1, NewMemRec(&rec.Mr, TDB_df(df)));
    f.BeginRecord();
    f.CurRec = &rec.Mr;
  }
  void Text(unsigned fld, const std::wstring& w) { ASSERT_NE(0, ModCstr(&rec.Mr, fld, Own(w).c_str())); }
  // 999 lies beyond the occurrences a test adds, so each call appends; the extent test gets "ill."
  // and "24 cm" back in call order.
  void Rep(unsigned fld, const std::wstring& w) { ASSERT_NE(0, ModCstrR(&rec.Mr, fld, 999, Own(w).c_str())); }
  // Convert rewrites the string in place, so it works on a copy and the caller can pass the same
  // input to several converters. Its return value is a table code, handed out only when asked for.
  std::string Run(const TMapEntry& e, const std::string& own, int* code = nullptr) {
    std::string w = own;
    int c = f.Convert(e, w);
    if (code) *code = c;
    return w;
  }
  std::string Run(TMapConv c, const std::wstring& text, int32_t p0 = 0) { return Run(Cv(c, p0), Own(text)); }
};

TEST_F(ConvTest, PersonalNamesSetTheFirstIndicatorAndDeferTheForename) {
  // A hyphen in the family name gives indicator 2, a plain family name 1, and a single name 0. The
  // "#" form adds a comma, so "Downes#Olin" gives "Downes," with "Olin" deferred, while "Kovács
  // János" gives "Kovács" without one. When one side of "#" is empty, the other side stands alone
  // with no comma and nothing deferred.
  struct {
    const wchar_t* in;
    const wchar_t* a;
    char ind;
    const wchar_t* j;  // null: no $j
  } cases[] = {
      {L"Kovács János", L"Kovács", '1', L"János"},
      {L"Kovács-Nagy Pál Péter", L"Kovács-Nagy", '2', L"Pál Péter"},
      {L"Homérosz", L"Homérosz", '0', nullptr},
      {L"Szabó, Kis Anna", L"Szabó,", '1', L"Kis Anna"},
      // The stored turned form: family name#forenames, split at "#" whatever the blanks.
      {L"Downes#Olin", L"Downes,", '1', L"Olin"},
      {L"Rameau#Jean Philippe", L"Rameau,", '1', L"Jean Philippe"},
      {L"Van Dyke #  Henry", L"Van Dyke,", '1', L"Henry"},
      {L"Kovács-Nagy#Pál", L"Kovács-Nagy,", '2', L"Pál"},
      {L"Homérosz#", L"Homérosz", '0', nullptr},
      {L"#Anna", L"Anna", '0', nullptr},
  };
  for (const auto& c : cases) {
    // Clears the indicator and the deferred forename of the previous case. Without it "Homérosz"
    // would still find "Pál Péter" in slot 0.
    f.BeginRecord();
    f.CurRec = &rec.Mr;
    // The 700 passed as parameter comes back as the tag of the deferred forename.
    EXPECT_EQ(Own(c.a), Run(mcCvPersonalName, c.in, 700)) << std::string(Own(c.in));
    EXPECT_EQ(c.ind, f.PendInd[0]);
    EXPECT_EQ(c.j != nullptr, f.Pending[0].Used);
    if (c.j) {
      EXPECT_EQ(Own(c.j), f.Pending[0].Text);
      EXPECT_EQ('j', f.Pending[0].Code);
      EXPECT_EQ(700, f.Pending[0].Tag);
    }
  }
  // The family-name word: indicator 3 and nothing else.
  f.BeginRecord();
  std::string fam = "\x6A\xCA\x54\x9E\x56\x72";
  std::string in = Own(L"Nagy ") + fam;
  // The text comes back whole although it contains a blank, so the usual split at the blank must
  // not happen for this word.
  EXPECT_EQ(in, Run(Cv(mcCvPersonalName, 100), in));
  EXPECT_EQ('3', f.PendInd[0]);
  EXPECT_FALSE(f.Pending[0].Used);
}

TEST_F(ConvTest, OpenYearAndClearingConverters) {
  // The closing byte is added only to exactly four digits: a fifth digit or a letter leaves the
  // text as it was.
  EXPECT_EQ(Own(L"1984") + "\x3B", Run(mcCvOpenYear, L"1984"));
  EXPECT_EQ(Own(L"19845"), Run(mcCvOpenYear, L"19845"));
  EXPECT_EQ(Own(L"19a4"), Run(mcCvOpenYear, L"19a4"));
  EXPECT_EQ("", Run(mcCvClear, L"bármi"));
  int code = 0;
  Text(134, L"tartott");
  // The converter empties its own text, puts field 134 into Held for a later converter to use, and
  // returns 91 as the code to go on with.
  EXPECT_EQ("", Run(Cv(mcCvHold134), Own(L"x"), &code));
  EXPECT_EQ(91, code);
  EXPECT_EQ(Own(L"tartott"), f.Held);
}

TEST_F(ConvTest, NotesGoToExactlyOneField) {
  // Words as the own set has them (N0..N5 of the table, then a plain note).
  const std::string words[] = {"\x69\x8E\x68\x9E\x8E\xB0\x8A\xC4", "\x89\x8E\x9E\xA6\xB0\x8A\xC4\x20",
                               "\x73\x8E\xCA\xF8\x9C\xB0\x8A\xC4", "\xD5\x54\xC4\xD4\x24",
                               "\xD5\x54\xC4\xD4\x22\x24", "\xD5\x54\xC4\xD4\x54\x9E\xA6\x54",
                               Own(L"Közös kiadás")};
  // Words 0 to 2 must go to 504, words 3 to 5 to 505, and the last, which starts with none of
  // them, falls to 500.
  for (int i = 0; i < 7; i++) {
    std::string note = words[i] + Own(L" szöveg");
    int where = 0, n = 0;
    for (TMapConv c : {mcCvNote500, mcCvNote504, mcCvNote505}) {
      if (!Run(Cv(c), note).empty()) {
        where = c == mcCvNote500 ? 500 : c == mcCvNote504 ? 504 : 505;
        n++;
      }
    }
    // A count of 0 would mean a lost note, and 2 a note exported twice. With exactly one hit, the
    // last value of where is also the only one.
    EXPECT_EQ(1, n) << i;
    EXPECT_EQ(i < 3 ? 504 : i < 6 ? 505 : 500, where) << i;
  }
}

TEST_F(ConvTest, ClassCodesSplitBetween084And930ByDataFile) {
  std::string shortCode = std::string("\xCA\xF8") + Own(L" 12");
  std::string longCode = Own(L"Ab 123");
  // The 930 and 084 converters must divide the codes between them: what one returns, the other has
  // to drop. The short code belongs to 930 and the long one to 084.
  EXPECT_EQ(shortCode, Run(Cv(mcCvClass930), shortCode));
  EXPECT_EQ("", Run(Cv(mcCvClass084), shortCode));
  EXPECT_EQ(longCode, Run(Cv(mcCvClass084Scheme), longCode));
  // Besides returning the code, the scheme converter defers a second text for tag 84.
  EXPECT_TRUE(f.Pending[0].Used);
  EXPECT_EQ(Own(L"Szakcsoport").substr(0, 0) + "\xCB\xF8\x54\x9C\x9A\x78\x9E", f.Pending[0].Text);
  EXPECT_EQ(84, f.Pending[0].Tag);
  EXPECT_EQ("", Run(Cv(mcCvClass930), longCode));
  NewRecord(57);
  // In data file 57 all four converters give nothing, whatever the form of the code.
  for (TMapConv c : {mcCvClass930, mcCvClass930Scheme, mcCvClass084, mcCvClass084Scheme}) {
    EXPECT_EQ("", Run(Cv(c), shortCode));
    EXPECT_EQ("", Run(Cv(c), longCode));
  }
}

TEST_F(ConvTest, CorporateNameWithQualifierAndQuotedParts) {
  // The part converter appends to an existing 110 field, so one has to be there before it runs.
  f.Rec.FieldList(110).push_back(TMarcField{"2 ", {}});
  std::string in = Own(L"Magyar Tudományos Akadémia (Budapest). Intézet. Osztály");
  // The own set writes the qualifier marks as 0x40 / 0x41 and the part marks as 0x22.
  std::string a = Run(Cv(mcCvQualifier, 110), in);
  EXPECT_EQ(Own(L"Magyar Tudományos Akadémia"), a);
  EXPECT_EQ(Own(L"Budapest"), f.Pending[0].Text);
  EXPECT_EQ('c', f.Pending[0].Code);
  // The parts are written straight into the record and the returned text is empty. They are
  // therefore compared in ISO form, while the deferred qualifier above is still in the own set.
  EXPECT_EQ("", Run(Cv(mcCvQuotedParts, 110), in));
  const TMarcField& fld = f.Rec.Find(110)->at(0);
  ASSERT_EQ(2u, fld.subfields.size());
  EXPECT_EQ(InternalToIso(Own(L"Intézet")), fld.subfields[0].text);
  EXPECT_EQ(InternalToIso(Own(L"Osztály")), fld.subfields[1].text);
  // Qualifier closed before it opens: the name ends at the close, the rest is the qualifier.
  EXPECT_EQ(Own(L"Név"), Run(Cv(mcCvQualifier, 710), Own(L"Név) x (y")));
  // Slot 0, which held "Budapest", now holds the new qualifier.
  EXPECT_EQ(Own(L"y"), f.Pending[0].Text);
}

TEST_F(ConvTest, StandardNumbers) {
  // mcCvIsbnA turns hyphens into blanks and stops at the parenthesis, keeping the blank before it:
  // "963-11 (" gives "963 11 ". A number inside an "[ISBN: ...]" note wins over the one in front,
  // and an unclosed note gives nothing. mcCvIsbnZ returns the number only when a bracketed remark
  // follows it. mcCvAfterAmp cuts at "!" in this input and returns a text without the mark
  // unchanged.
  struct {
    TMapConv c;
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {mcCvIsbnA, L"963-11 (fűzött) * 120 Ft", L"963 11 "},
      {mcCvIsbnA, L"963 [ISBN: 963-1] x", L"963 1"},
      {mcCvIsbnA, L"[ISBN", L""},
      {mcCvIsbnZ, L"963-1 [hibás]", L"963 1"},
      {mcCvIsbnZ, L"[hibás]", L""},
      {mcCvIsbnZ, L"963-1", L""},
      {mcCvIsbnH, L"963 *", L"*"},
      {mcCvIsbnH, L"963", L""},
      {mcCvIsbnI, L"963 (kötött-díszes) x", L"kötött díszes"},
      {mcCvIsbnI, L"963", L""},
      {mcCvAfterAmp, L"OCLC!12345", L"12345"},
      {mcCvAfterAmp, L"12345", L"12345"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InternalToUtf8(Own(c.out)), InternalToUtf8(Run(c.c, c.in))) << InternalToUtf8(Own(c.in));
}

TEST_F(ConvTest, FixedTextsOfImprintExtentAndThesis) {
  // Only the mark itself is returned, without the text around it. Each converter knows its own
  // mark, so "[S.l.]" gives nothing through mcCv260Mark1.
  EXPECT_EQ(Own(L"[S.l.]"), Run(mcCv260Mark2, L"x [S.l.] y"));
  EXPECT_EQ(Own(L"[s.n.]"), Run(mcCv260Mark1, L"[s.n.]"));
  EXPECT_EQ("", Run(mcCv260Mark1, L"[S.l.]"));
  EXPECT_EQ(Own(L"300 db"), Run(mcCvExtent, L"300"));
  Rep(60, L"ill.");
  Rep(60, L"24 cm");
  // Every occurrence of field 60 follows the extent, separated by blanks.
  EXPECT_EQ(Own(L"300 db ill. 24 cm"), Run(mcCvExtent, L"300"));
  EXPECT_EQ(Own(L"ill. 24 cm"), Run(mcCvExtentMore, L"ill."));
  Text(91, L"12");
  // Once field 91 is filled, the further extent text is suppressed.
  EXPECT_EQ("", Run(mcCvExtentMore, L"ill."));
  // Moves to the thesis data file and also drops fields 60 and 91 set above.
  NewRecord(103);
  Text(163, L"PhD");
  Text(121, L"ELTE");
  std::string w;
  f.Convert(Cv(mcCvThesis21), w);
  EXPECT_EQ(Own(L"Disszertáció ; PhD ; ELTE"), w);
  // A 502 field already in the record makes the converter clear its text, so the thesis note is
  // not written a second time.
  f.Rec.FieldList(502).push_back(TMarcField{"  ", {}});
  w = "x";
  f.Convert(Cv(mcCvThesis21), w);
  EXPECT_EQ("", w);
}

TEST_F(ConvTest, HostNumbering773g) {
  // Held empty: the text ends with a blank.
  Text(52, L"3");
  std::string w = Own(L"12. évf.");
  f.Convert(Cv(mcCv773gFrom60), w);
  EXPECT_EQ(' ', w.back());
  // From field 60 that already ends with the mark: no second one.
  NewRecord(49);
  w = Own(L"12. évf.");
  f.Held = Own(L"45. sz.");
  f.Convert(Cv(mcCv773gFrom60), w);
  EXPECT_EQ(std::string::npos, w.find(Own(L"..")));
  EXPECT_EQ(Own(L" 45. sz."), w.substr(w.size() - Own(L" 45. sz.").size()));
  // Held is used up by the converter, so the next one cannot add the same text again.
  EXPECT_TRUE(f.Held.empty());
  // Field 52 alone is written once, between the marks.
  NewRecord(49);
  Text(52, L"7");
  w = Own(L"7");
  // The text and field 52 are both "7", and the result must show the number only once.
  f.Convert(Cv(mcCv773g, 52), w);
  EXPECT_EQ(Own(L" (7) "), w);
}

TEST_F(ConvTest, Split910KeepsEveryItem) {
  // An item closed by a blank loses its last character, so "ab cd ef " gives "a", "c" and "e". The
  // first stays in the text and the others go to successive deferred slots with tag 910.
  std::string w = Own(L"ab cd ef ");
  f.Convert(Cv(mcCvSplit910), w);
  EXPECT_EQ(Own(L"a"), w);
  EXPECT_EQ(Own(L"c"), f.Pending[0].Text);
  EXPECT_EQ(Own(L"e"), f.Pending[1].Text);
  EXPECT_FALSE(f.Pending[2].Used);
  EXPECT_EQ(910, f.Pending[0].Tag);
  EXPECT_FALSE(f.Pending[0].Ind.empty());
  f.BeginRecord();
  w = Own(L"ab cd ef");
  f.Convert(Cv(mcCvSplit910), w);
  EXPECT_EQ(Own(L"a"), w);
  EXPECT_EQ(Own(L"c"), f.Pending[0].Text);
  EXPECT_EQ(Own(L"ef"), f.Pending[1].Text);  // the unclosed last item is kept whole
  f.BeginRecord();
  // A leading blank means there is no first item to take, and the text is left unsplit.
  w = Own(L" ab cd");
  f.Convert(Cv(mcCvSplit910), w);
  EXPECT_EQ(Own(L" ab cd"), w);
}

TEST_F(ConvTest, TitlePartsAndUniformTitles) {
  std::string w = Own(L"Fő cím \x14Rész\x15 vége");
  // The marks 0x14 and 0x15 are put in as raw bytes between converted pieces. The part between
  // them is deferred as $u, the blank before the mark is trimmed, and the text after the closing
  // mark does not reach the title.
  w = UnicodeToVarkona(L"Fő cím ") + "\x14" + Own(L"Rész") + "\x15" + Own(L" vége");
  f.Held = Own(L"Elöl");
  f.Convert(Cv(mcCvTitleU, 245), w);
  EXPECT_EQ(Own(L"Elöl. Fő cím"), w);
  EXPECT_EQ(Own(L"Rész"), f.Pending[0].Text);
  EXPECT_EQ('u', f.Pending[0].Code);
  EXPECT_TRUE(f.Held.empty());
  EXPECT_EQ(Own(L"Biblia"), Run(mcCvUniformTitle, L"Biblia (magyar)"));
  EXPECT_EQ(Own(L"magyar"), Run(mcCvUniformQualifier, L"Biblia (magyar)"));
  // Only some words in parentheses count as a qualifier: "magyar" is split off, "Károli" stays in
  // the title. Both converters must decide alike, or the word would be lost or written twice.
  EXPECT_EQ(Own(L"Biblia (Károli)"), Run(mcCvUniformTitle, L"Biblia (Károli)"));
  EXPECT_EQ("", Run(mcCvUniformQualifier, L"Biblia (Károli)"));
}

TEST_F(ConvTest, CopyTableChoiceAndFlags) {
  struct {
    int peld, spec, mokka, harsk;
    int code;
  } cases[] = {{0, 1, 1, 1, 0}, {1, 1, 0, 0, 1061}, {1, 0, 0, 1, 1057}, {1, 0, 0, 0, 0}, {1, 0, 1, 0, 63}};
  // With PeldanytIs 0 the other flags do not matter and the code is 0. With it set, the flag that
  // is on picks the copy table, and none on gives 0 again.
  for (const auto& c : cases) {
    f.PeldanytIs = c.peld;
    f.Specpeldany = c.spec;
    f.MokkaExport = c.mokka;
    f.HarskPeldany = c.harsk;
    std::string w;
    EXPECT_EQ(c.code, f.Convert(Cv(mcCvCopies), w));
  }
  f.Specpeldany = 0;
  std::string w("\x01", 1);
  f.Convert(Cv(mcCvCopyFlags), w);
  EXPECT_EQ("000000001", w);
  // The explicit length is needed because a zero byte would otherwise end the literal and leave
  // the string empty.
  w = std::string("\x00", 1);
  f.Convert(Cv(mcCvCopyFlags), w);
  EXPECT_EQ("111001110", w);
}

TEST_F(ConvTest, Dates008StayFortyCharacters) {
  struct {
    const wchar_t* in;
    const char* at6;
  } cases[] = {{L"1984", "c19841984hu"}, {L"c1990.", "c19901990hu"}, {L"1990-", "m19909999hu"}, {L"123456", "c        hu"},
               {L"xyz", "c00000000hu"}};
  for (const auto& c : cases) {
    // The converter writes inside a field of fixed positions, so the length must stay 40. From
    // position 6 come one type letter, two four-character dates and "hu": "1990-" gives m, 1990
    // and 9999. Too many digits give blank dates, and no digits give zeros.
    std::string f008(40, ' ');
    CFillHun::SetDates008(Own(c.in), f008);
    EXPECT_EQ(40u, f008.size());
    EXPECT_EQ(c.at6, f008.substr(6, 11)) << InternalToUtf8(Own(c.in));
  }
}

}  // namespace
