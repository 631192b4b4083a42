// The table engine on small records of a test-built description, read through a program object
// that serves records from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dbbuilder.h"
#include "labrec.h"
#include "marcfill.h"
#include "marcfix.h"
#include "marccharset.h"
#include "marciso.h"
#include "packet.h"

using namespace marctest;

namespace {

// Data files, record types and fields are numbered separately, so equal values here are unrelated:
// 53 is both DF_NEV and RT_NEV, and 48 is both RT_DOK and F_CIM.
enum : unsigned { DF_DOK = 49, DF_NEV = 53, DF_TARGY = 55, RT_DOK = 48, RT_NEV = 53 };
enum : unsigned { F_CIM = 48, F_TOBB = 49, F_MAS = 50, F_LINK = 51, F_SZAM = 52 };

// DF_NEV and DF_TARGY share one record type, so records behind the links differ only in data file.
// That lets the link test show that the data file decides, not the record's layout.
std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(DF_DOK, "a", "Dokumentumok", RT_DOK, 1);
  b.DataFile(DF_NEV, "b", "Nevek", RT_NEV, 1);
  b.DataFile(DF_TARGY, "c", "Tárgyszavak", RT_NEV, 1);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13);
  sys.Field(3, "MEGJ1", CSTR_FLD);
  b.RecType(RT_DOK, "DOK")
      .Field(F_CIM, "CIM", CSTR_FLD)
      .Field(F_TOBB, "TOBB", REP_CSTR_FLD)
      .Field(F_MAS, "MAS", REP_CSTR_FLD)
      .Field(F_LINK, "LINK", REP_DREF_FLD)
      .Field(F_SZAM, "SZAM", LONG_FLD);
  b.RecType(RT_NEV, "NEV").Field(48, "NEV", CSTR_FLD);
  return b.Build();
}

std::string Own(const std::wstring& w) { return UnicodeToVarkona(w); }

// A program object serving records from memory, by record number.
class MemProg : public CLocalHmProg {
 public:
  // Owns the stored records and frees them in the destructor. The key is the record number alone,
  // so records of different data files need different numbers within a test.
  std::map<unsigned, PDbRec> recs;
  ~MemProg() override {
    for (auto& r : recs) FreeDbRec(r.second);
  }
  // The target is freed first, so a missing record returns 1 and leaves no old content behind. The
  // caller gets a duplicate, which it can change or free without touching the stored one.
  int ReadRecord(PMemRec mr, const TDref* ref) override {
    FreeMemRec(mr);
    auto it = recs.find(ref->RecId.RecNo);
    if (it == recs.end()) return 1;
    SetMemRec(mr, DupDbRec(it->second));
    return 0;
  }
};

// Zeroed first so that the members not set here have a defined value. The data file is narrowed to
// eight bits, so numbers above 255 would not survive.
TDref Ref(unsigned df, unsigned no) {
  TDref r;
  std::memset(&r, 0, sizeof r);
  r.RecId.RecNo = no;
  r.RecId.Dfile = uint8_t(df);
  r.UniqNum = 1;
  return r;
}

TMapEntry E(uint16_t tag, char sub, int16_t fld, uint8_t kind = MAP_EVERY) {
  return TMapEntry{tag, sub, fld, mcNone, -1, -1, 0, {0, 0, 0}, 0, kind};
}
// An entry that follows a reference: code names the table entry applied to the linked record, and
// df is the data file the link must point into.
TMapEntry L(uint16_t tag, char sub, int16_t fld, int16_t code, int16_t df, uint8_t kind = MAP_EVERY) {
  return TMapEntry{tag, sub, fld, mcCode, code, df, 0, {0, 0, 0}, 0, kind};
}

struct EngineTest : ::testing::Test {
  PDbaseInfo saved = DbaseInfo;
  std::unique_ptr<TDbaseInfo> desc = BuildDesc();
  MemProg prog;
  CAutoMr rec;
  void SetUp() override {
    DbaseInfo = desc.get();
    LabResetState();
    ASSERT_EQ(1, NewMemRec(&rec.Mr, DF_DOK));
  }
  void TearDown() override {
    // The record has to go while its description is still installed. It is then built again in
    // place, because the fixture destroys its members later and the destructor would otherwise run
    // twice on the same object.
    rec.~CAutoMr();
    new (&rec) CAutoMr();
    DbaseInfo = saved;
    LabResetState();
  }
  void Text(unsigned fld, const std::wstring& w) {
    ASSERT_NE(0, ModCstr(&rec.Mr, fld, Own(w).c_str()));
  }
  void Rep(unsigned fld, const std::wstring& w) {
    ASSERT_NE(0, ModCstrR(&rec.Mr, fld, 999, Own(w).c_str()));
  }
  // A record of the names data file served by the program object.
  void AddName(unsigned df, unsigned no, const std::wstring& name) {
    // The map keeps a duplicate, so the temporary record can be freed here.
    TMemRec m;
    ASSERT_EQ(1, NewMemRec(&m, TDB_df(df)));
    ModCstr(&m, 48, Own(name).c_str());
    prog.recs[no] = DupDbRec(m.DbRec);
    FreeMemRec(&m);
  }
  static std::string Dump(const CHunMarcRecord& r) { return r.MarcRecordToText(); }
  // Writes each occurrence of a tag as its indicators in brackets followed by its subfields, one
  // line apiece, such as "[-0]$aCím". A missing tag gives an empty string.
  static std::string Fields(const CHunMarcRecord& r, unsigned tag) {
    std::string s;
    const std::vector<TMarcField>* l = r.Find(tag);
    if (!l) return s;
    for (const TMarcField& f : *l) {
      s += "[" + f.text + "]";
      for (const TMarcSubfield& sf : f.subfields) s += std::string("$") + sf.code + sf.text;
      s += "\n";
    }
    return s;
  }
};

TEST_F(EngineTest, NonRepeatableTagJoinsEvenFromANewFieldEntry) {
  Text(F_CIM, L"Cím");
  Rep(F_TOBB, L"alcím");
  CMarcFillEngine eng(&prog);
  eng.BeginRecord();
  // Both entries ask for a new field, but 245 may occur only once, so the second adds its subfield
  // to the field the first one opened.
  TMapEntry t[] = {E(245, 'a', F_CIM, MAP_NEW), E(245, 'b', F_TOBB, MAP_NEW)};
  // The return value counts the subfields added, not the fields.
  EXPECT_EQ(2u, eng.ApplyTable(&rec.Mr, t, 2, false));
  EXPECT_EQ("[-0]$a" + InternalToIso(Own(L"Cím")) + "$b" + InternalToIso(Own(L"alcím")) + "\n",
            Fields(eng.Rec, 245));
  ASSERT_EQ(1u, eng.Rec.Find(245)->size());
  EXPECT_EQ(2u, eng.Rec.Find(245)->at(0).subfields.size());
}

TEST_F(EngineTest, RepeatedSubfieldOpensANewOccurrenceOfARepeatableTag) {
  Rep(F_TOBB, L"Egy");
  Rep(F_TOBB, L"Kettő");
  CMarcFillEngine eng(&prog);
  eng.BeginRecord();
  TMapEntry t[] = {E(700, 'a', F_TOBB)};
  EXPECT_EQ(2u, eng.ApplyTable(&rec.Mr, t, 1, false));
  EXPECT_EQ(2u, eng.Rec.Find(700)->size());  // 700 $a is not repeatable, 700 is

  CMarcFillEngine one(&prog);  // the same on a non-repeatable tag joins its only occurrence
  one.BeginRecord();
  TMapEntry u[] = {E(245, 'a', F_TOBB)};
  EXPECT_EQ(2u, one.ApplyTable(&rec.Mr, u, 1, false));
  ASSERT_EQ(1u, one.Rec.Find(245)->size());
  EXPECT_EQ(2u, one.Rec.Find(245)->at(0).subfields.size());
}

TEST_F(EngineTest, OccurrenceKinds) {
  Rep(F_TOBB, L"első");
  Rep(F_TOBB, L"második");
  Rep(F_TOBB, L"harmadik");
  // The record has three values: MAP_FIRST takes one, MAP_LATER the remaining two, and the other
  // two kinds all three. Tag 500 is repeatable, so each value added opens its own field.
  struct Case {
    uint8_t kind;
    unsigned added;
    unsigned fields;
  } cases[] = {{MAP_EVERY, 3, 3}, {MAP_FIRST, 1, 1}, {MAP_LATER, 2, 2}, {MAP_NEW, 3, 3}};
  for (const Case& c : cases) {
    CMarcFillEngine eng(&prog);
    eng.BeginRecord();
    TMapEntry t[] = {E(500, 'a', F_TOBB, c.kind)};
    EXPECT_EQ(c.added, eng.ApplyTable(&rec.Mr, t, 1, false)) << int(c.kind);
    ASSERT_TRUE(eng.Rec.Find(500)) << int(c.kind);
    EXPECT_EQ(c.fields, eng.Rec.Find(500)->size()) << int(c.kind);
  }
  // Kind 6 opens the field only through the deferred subfields of its tag.
  CMarcFillEngine eng(&prog);
  eng.BeginRecord();
  // The deferred $b for tag 740 must be in place before the table runs, since the entry below uses
  // its source value only to open the field.
  eng.SetPending(0, Own(L"előre"), 0, 740, 'b', std::string::npos, 0, true);
  TMapEntry t[] = {E(740, 'a', F_TOBB, MAP_OPEN)};
  eng.ApplyTable(&rec.Mr, t, 1, false);
  std::string f = Fields(eng.Rec, 740);
  EXPECT_EQ(std::string::npos, f.find("$a" + InternalToIso(Own(L"első")))) << f;
  EXPECT_NE(std::string::npos, f.find("$b" + InternalToIso(Own(L"előre")))) << f;
}

TEST_F(EngineTest, LinksFollowOnlyIntoTheExpectedDataFile) {
  AddName(DF_NEV, 7, L"Kovács János");
  AddName(DF_TARGY, 8, L"Tárgyszó");
  // Both references go into the same repeatable field, so the entry meets one link into its
  // expected data file and one into another.
  TDref a = Ref(DF_NEV, 7), b = Ref(DF_TARGY, 8);
  ASSERT_NE(0, ModDrefR(&rec.Mr, F_LINK, 999, &a));
  ASSERT_NE(0, ModDrefR(&rec.Mr, F_LINK, 999, &b));
  CMarcFillEngine eng(&prog);
  eng.BeginRecord();
  TMapEntry t[] = {L(700, 'a', F_LINK, 1002, DF_NEV)};  // 1002: 700 $a from field 48
  EXPECT_EQ(1u, eng.ApplyTable(&rec.Mr, t, 1, false));
  EXPECT_EQ("[--]$a" + InternalToIso(Own(L"Kovács János")) + "\n", Fields(eng.Rec, 700));
  // Work must be empty again once the table is done, so no linked record stays open for the next
  // one.
  EXPECT_TRUE(eng.Work.empty());

  CMarcFillEngine none(&prog);  // every link into another data file than expected: nothing
  none.BeginRecord();
  // Data file 60 matches neither link (53 and 55), so no field may be opened at all, not even an
  // empty one.
  TMapEntry u[] = {L(700, 'a', F_LINK, 1002, 60)};
  EXPECT_EQ(0u, none.ApplyTable(&rec.Mr, u, 1, false));
  EXPECT_FALSE(none.Rec.Find(700));
  TMapEntry v[] = {L(700, 'a', F_LINK, 255, -1)};  // code 255: no link followed
  EXPECT_EQ(0u, none.ApplyTable(&rec.Mr, v, 1, false));
  EXPECT_TRUE(none.Work.empty());
}

TEST_F(EngineTest, FilingIndicatorOfLeadingWords) {
  // The second indicator is the number of characters to skip in filing: "The " gives 4, "és " 3,
  // and a \" with the blank and the quotation mark also 3. The word must stand alone and be
  // followed by something, so "Anyám" and a bare "the" give 0. Case does not matter.
  struct Case {
    std::wstring title;
    char ind2;
  } cases[] = {
      {L"The end", '4'},       {L"THE END", '4'},       {L"és a többi", '3'},
      {L"a \"idézet\"", '3'},  {L"Anyám", '0'},         {L"Für Elise", '4'},
      {L"Das Boot", '4'},      {L"the", '0'},
  };
  for (const Case& c : cases) {
    // The field is not repeatable, so each case replaces the title of the previous one.
    Text(F_CIM, c.title);
    CMarcFillEngine eng(&prog);
    eng.BeginRecord();
    TMapEntry t[] = {E(245, 'a', F_CIM)};
    eng.ApplyTable(&rec.Mr, t, 1, false);
    ASSERT_TRUE(eng.Rec.Find(245));
    EXPECT_EQ(c.ind2, eng.Rec.Find(245)->at(0).text[1]) << std::string(Own(c.title));
  }
}

TEST_F(EngineTest, ARecordAfterAnotherEqualsTheRecordAlone) {
  Rep(F_TOBB, L"Első szerző");
  Rep(F_MAS, L"Második");
  // The two tables share tag 700 but read different source fields, so a name left over from the
  // first record would show up in the second.
  TMapEntry ta[] = {E(245, 'a', F_TOBB), E(700, 'a', F_TOBB)};
  TMapEntry tb[] = {E(700, 'a', F_MAS), E(500, 'a', F_MAS)};
  CMarcFillEngine eng(&prog);
  eng.BeginRecord();
  eng.ApplyTable(&rec.Mr, ta, 2, false);
  // Leaves a deferred $e for 700 behind on purpose. BeginRecord has to discard it together with
  // the fields, or the next 700 would pick it up.
  eng.SetPending(1, Own(L"maradék"), 0, 700, 'e', std::string::npos, 3, false);
  eng.BeginRecord();
  eng.ApplyTable(&rec.Mr, tb, 2, false);
  std::string after = eng.Rec.ToIso2709();

  CMarcFillEngine alone(&prog);
  alone.BeginRecord();
  alone.ApplyTable(&rec.Mr, tb, 2, false);
  // Comparing the finished ISO 2709 bytes covers fields, order, indicators and lengths at once.
  EXPECT_EQ(alone.Rec.ToIso2709(), after);
  EXPECT_EQ("[--]$aM\xE1sodik\n", Fields(eng.Rec, 700));
}

TEST_F(EngineTest, RecordReadsBackWithAnOutsideReader) {
  Text(F_CIM, L"The árvíztűrő tükörfúrógép");
  Rep(F_TOBB, L"Kovács, János");
  Rep(F_TOBB, L"Nagy, Éva");
  ModLong(&rec.Mr, F_SZAM, 1234);
  // Lengths in the record are counted in bytes, and accented letters take more than one byte in
  // UTF-8, so the same data is checked in every code page.
  for (TCodePage cp : {kkISO2, kk852, kkUTF8}) {
    CMarcFillEngine eng(&prog);
    eng.ExpCodePage = cp;
    eng.BeginRecord();
    TMapEntry t[] = {E(245, 'a', F_CIM), E(700, 'a', F_TOBB), E(300, 'a', F_SZAM)};
    // One title, two names and one number make four subfields.
    EXPECT_EQ(4u, eng.ApplyTable(&rec.Mr, t, 3, false));
    std::string iso = eng.Rec.ToIso2709();
    ASSERT_FALSE(iso.empty());
    CHunMarcRecord back;
    size_t used = 0;
    std::vector<TMarcMessage> refusal;
    ASSERT_EQ(0, ReadIso2709(iso.data(), iso.size(), &used, back, &refusal));
    // The reader must use up the whole text, which shows that the stated record length agrees with
    // the real one.
    EXPECT_EQ(iso.size(), used);
    // Without the outside program the read-back check above still runs for each code page.
    if (!HaveProgram("yaz-marcdump")) continue;
    std::string dir = ScratchDir("engine");
    WriteFile(dir + "/r.mrc", iso);
    int st = -1;
    std::string out = RunOracle("yaz-marcdump '" + dir + "/r.mrc' 2>&1", "", &st);
    EXPECT_EQ(0, st) << out;
    // The 4 is the filing indicator for the leading "The ".
    EXPECT_NE(std::string::npos, out.find("245 -4 $a")) << out;
    EXPECT_NE(std::string::npos, out.find("$a 1234")) << out;
    // Standard error is merged into the output, and "rror" matches the word with either a capital
    // or a small first letter.
    EXPECT_EQ(std::string::npos, out.find("rror")) << out;
  }
}

}  // namespace

namespace {

TEST(LibraryTexts, IdWithoutLeadingZerosAndBlanks) {
  // There is no fixture here, so the test saves the global description itself and restores it
  // before d is destroyed at the end of the scope.
  PDbaseInfo saved = DbaseInfo;
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(40, "k", "Könyvtárak", 33, 1);
  b.RecType(47, "SYS").Range(3, 13).Field(3, "MEGJ1", CSTR_FLD);
  b.RecType(33, "KONYVTAR")
      .Field(LIB_FLD_GLOBDATA, "GLOB", DREF_FLD)
      .Field(LIB_FLD_ID, "AZON", CSTR_FLD)
      .Field(LIB_FLD_ALTID, "AZON2", CSTR_FLD);
  std::unique_ptr<TDbaseInfo> d = b.Build();
  DbaseInfo = d.get();
  LabResetState();
  // Leading zeros and blanks are removed from the identifier only: "000 12 3" becomes "12 3" with
  // its inner blank kept, while the other text " 0x" stays as it is. An identifier made only of
  // zeros and blanks becomes empty. A null pointer means the field is not set. The literal "\\xC1"
  // "B" is split because B is a hex digit and would be read as part of the escape.
  struct Case {
    const wchar_t* id;
    const wchar_t* alt;
    std::string wantId, wantAlt;
  } cases[] = {
      {L"000 12 3", L" 0x", "12 3", " 0x"},
      {L"0 0 00 ", L"ÁB", "", "\xC1" "B"},
      {nullptr, nullptr, "", ""},
      {L"Őr", nullptr, "\xD5r", ""},
  };
  for (const Case& c : cases) {
    TMemRec m;
    ASSERT_EQ(1, NewMemRec(&m, TDB_df(40)));
    if (c.id) ModCstr(&m, LIB_FLD_ID, Own(c.id).c_str());
    if (c.alt) ModCstr(&m, LIB_FLD_ALTID, Own(c.alt).c_str());
    // Both strings start with old content, so a field that is not set must clear its string and
    // not merely leave it alone.
    std::string id = "old", alt = "old";
    LoadLibraryTexts(&m, id, alt);
    EXPECT_EQ(c.wantId, id);
    EXPECT_EQ(c.wantAlt, alt);
    FreeMemRec(&m);
  }
  std::string id = "x", alt = "y";
  // A null record is allowed and empties both texts.
  LoadLibraryTexts(nullptr, id, alt);
  EXPECT_EQ("", id);
  EXPECT_EQ("", alt);
  DbaseInfo = saved;
  LabResetState();
}

}  // namespace
