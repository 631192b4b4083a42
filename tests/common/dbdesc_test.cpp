// Accessors of the database description, on a description made by the builder.
#include "dbbuilder.h"
#include "dbdesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The description behind the DescAccess tests. Data files span 40 to 63 and record types 33 to 54,
// both with undeclared numbers in between. Record type 47 holds the system fields 3 to 15 that the
// other record types share, 50 has a name but no descriptor, and 54 has fields but no field names.
std::unique_ptr<TDbaseInfo> MakeDesc() {
  DbBuilder b;
  b.ConfigId("PROBA");
  b.DataSet(5, "qvsys");
  b.DataFile(40, "KONYVTAR", "Könyvtárak", 33, 5);
  b.DataFile(48, "DOK", "Könyvek", 53, 5);
  b.DataFile(49, "KOTET", "Kötetek", 53, 5);
  b.DataFile(60, "A", "", 53, 5).DataFile(61, "B", "", 53, 5).DataFile(62, "C", "", 53, 5);
  b.DataFile(63, "PLD", "Példányok", 54, 5);
  b.RecType(47, "SYS").Range(3, 13).Gaps(CSTR_FLD, "X_%03u")
      .Field(3, "MEGJEGYZES1", REP_CSTR_FLD).Field(5, "KULSOAZON", REP_CSTR_FLD)
      .Field(7, "BEVITEL", DATE_FLD).Field(8, "BEVIVO", CSTR_FLD)
      .Field(15, "UTMODOSITAS", DATE_FLD);
  b.RecType(33, "KONYVTAR").Mains({16}).Field(16, "NEV", CSTR_FLD).Field(32, "AZON", CSTR_FLD);
  b.RecType(53, "DOKUMENTUM").Mains({48, 49}).Field(48, "CIM", CSTR_FLD)
      .Field(49, "ALCIM", REP_CSTR_FLD).Field(60, "HIV", DREF_FLD).Field(70, "SZERZO", REP_DREF_FLD);
  b.RecType(54, "PELDANY").Field(48, "LELTARI", CSTR_FLD).Field(53, "DOK", DREF_FLD).NoFieldNames();
  b.RtName(50, "NEVCSAK");
  // The arguments are the referring record type, the referring data file (255 for any), the field,
  // and one data file it may point into. Several entries for the same field add up to a list of
  // allowed targets.
  b.DrefDf(53, 255, 60, 60).DrefDf(53, 255, 60, 61);  // field 60 may point into 60 or 61
  b.DrefDf(54, 63, 53, 48).DrefDf(54, 63, 53, 49);    // only from copies of data file 63
  b.DrefDf(53, 48, 70, 40);                            // only for records of data file 48
  return b.Build();
}

// Many accessors take no description but read the global DbaseInfo, so the fixture points it at a
// fresh description before each test. Tests may damage desc_ or set the global to null, since
// neither change reaches the next test.
class DescAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = MakeDesc();
    DbaseInfo = desc_.get();
  }
  // Runs before desc_ is destroyed, so the global never points at a freed description.
  void TearDown() override { DbaseInfo = nullptr; }
  std::unique_ptr<TDbaseInfo> desc_;
};

TEST_F(DescAccess, DataFileRecordType) {
  EXPECT_EQ(_Dbase_DfRt(40), 33);
  EXPECT_EQ(_Dbase_DfRt(48), 53);
  EXPECT_EQ(_Dbase_DfRt(63), 54);
  EXPECT_EQ(_Dbase_DfRt(41), 0xFF);  // inside the range, not declared
  // The first is 40 + 24 = 64, one past the last file, and desc_->DfOff - 1 is 39, one below the
  // first. An unknown file gives 0xFF, the same answer as an undeclared one.
  const int outside[] = {desc_->DfOff + desc_->DfNum, 0xFF, desc_->DfOff - 1, 0, -1, -32768, 300};
  for (int df : outside) EXPECT_EQ(_Dbase_DfRt(TDB_df(df)), 0xFF) << df;
  desc_->DfTypes.clear();  // table absent
  EXPECT_EQ(_Dbase_DfRt(40), 0xFF);
  // Growing the emptied vector fills it with zeros for files 40 to 42. File 42 thus reads 0, while
  // 43 is stopped by the table's real size although DfNum still admits it.
  desc_->DfTypes.resize(3);  // table shorter than its count
  EXPECT_EQ(_Dbase_DfRt(42), 0);
  EXPECT_EQ(_Dbase_DfRt(43), 0xFF);
  DbaseInfo = nullptr;
  EXPECT_EQ(_Dbase_DfRt(48), 0xFF);
}

TEST_F(DescAccess, RecordTypeDescriptor) {
  ASSERT_NE(_Dbase_RtDesc(53), nullptr);
  EXPECT_EQ(_Dbase_RtDesc(53)->FldOff, 48);
  EXPECT_EQ(_Dbase_RtDesc(0xFF), nullptr);
  EXPECT_EQ(_Dbase_RtDesc(50), nullptr);  // name only
  EXPECT_EQ(_Dbase_RtDesc(34), nullptr);  // unused slot
  EXPECT_EQ(_Dbase_RtDesc(desc_->RtOff - 1), nullptr);
  EXPECT_EQ(_Dbase_RtDesc(desc_->RtOff + desc_->RtNum), nullptr);
  EXPECT_EQ(_Dbase_RtDesc(-1), nullptr);
  EXPECT_EQ(Dbase_RtFldOff(53), 48);
  // Fields 48 to 70 make 23, undeclared ones included.
  EXPECT_EQ(Dbase_RtFldNum(53), 23);
  // 0xFFFF stands for "no descriptor" here, both for a record type with a name only and for an
  // unknown one.
  EXPECT_EQ(Dbase_RtFldOff(50), 0xFFFF);
  EXPECT_EQ(Dbase_RtFldNum(0xFF), 0xFFFF);
  const uint8_t* m = Dbase_RtMainFlds(53);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[0], 48);
  EXPECT_EQ(m[1], 49);
  EXPECT_EQ(m[2], 0xFF);
  EXPECT_EQ(Dbase_RtMainFlds(50), nullptr);
  // Record type 53 sits in slot 53 - 33 = 20. RtNum still covers it, so the lookup has to check
  // the table's size as well.
  desc_->RecTypeDescs.resize(10);  // table shorter than RtNum
  EXPECT_EQ(_Dbase_RtDesc(53), nullptr);
  DbaseInfo = nullptr;
  EXPECT_EQ(_Dbase_RtDesc(33), nullptr);
  EXPECT_EQ(Dbase_RtMainFlds(33), nullptr);
}

TEST_F(DescAccess, FieldTypes) {
  PRecTypeDesc kt = _Dbase_RtDesc(33), dok = _Dbase_RtDesc(53), sys = _Dbase_RtDesc(SYS_rt);
  // System field numbers are looked up in record type 47, so the three descriptors must give the
  // same answers. Field 0 is the exception: it is INT_FLD by rule, without any table.
  for (PRecTypeDesc d : {kt, dok, sys}) {
    EXPECT_EQ(DESC_FLD_TYPE(d, 0), INT_FLD);
    // Field 5 is the system type whatever descriptor is passed.
    EXPECT_EQ(DESC_FLD_TYPE(d, 5), REP_CSTR_FLD);
    EXPECT_EQ(DESC_FLD_TYPE(d, 7), DATE_FLD);
    EXPECT_EQ(DESC_FLD_TYPE(d, 4), CSTR_FLD);   // a placeholder system field
    EXPECT_EQ(DESC_FLD_TYPE(d, 1), 0xFFFF);     // below record type 47's range
    EXPECT_EQ(DESC_FLD_TYPE(d, 2), 0xFFFF);
  }
  // A null descriptor gives no type even for the system fields, whose types do not depend on it.
  EXPECT_EQ(DESC_FLD_TYPE(nullptr, 0), 0xFFFF);
  EXPECT_EQ(DESC_FLD_TYPE(nullptr, 5), 0xFFFF);
  // Own fields: the first, the last, one past the last, below the first.
  EXPECT_EQ(DESC_FLD_TYPE(dok, 48), CSTR_FLD);
  EXPECT_EQ(DESC_FLD_TYPE(dok, 70), REP_DREF_FLD);
  // Inside the range an undeclared field has type 0, whereas a number outside the range gives
  // 0xFFFF. Callers must not treat the two alike.
  EXPECT_EQ(DESC_FLD_TYPE(dok, 50), 0);  // a gap of the builder's default kind
  EXPECT_EQ(DESC_FLD_TYPE(dok, 71), 0xFFFF);
  EXPECT_EQ(DESC_FLD_TYPE(dok, 47), 0xFFFF);
  // Field 16 exists in record type 33 but not in 53, and the next check tries the reverse with
  // field 48.
  EXPECT_EQ(DESC_FLD_TYPE(dok, 16), 0xFFFF);
  EXPECT_EQ(DESC_FLD_TYPE(kt, 48), 0xFFFF);
  EXPECT_EQ(DESC_FLD_TYPE(dok, 1000), 0xFFFF);
  EXPECT_EQ(Dbase_RtFldType(53, 60), DREF_FLD);
  EXPECT_EQ(Dbase_RtFldType(53, 15), DATE_FLD);
  EXPECT_EQ(Dbase_RtFldType(50, 48), 0xFFFF);
  // Without a descriptor not even field 0 has a type.
  EXPECT_EQ(Dbase_RtFldType(50, 0), 0xFFFF);
}

TEST_F(DescAccess, SystemFieldsWithoutRecordType47) {
  // Works on a copy of the descriptor, so it is passed in directly while the global description
  // lacks record type 47.
  TRecTypeDesc own = *_Dbase_RtDesc(53);
  desc_->RecTypeDescs[SYS_rt - desc_->RtOff] = nullptr;
  // The lookup of a system field prints a break report when record type 47 is absent, and the
  // capture lets the test check it.
  testing::internal::CaptureStdout();
  TFieldType t = DESC_FLD_TYPE(&own, 5);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t, 0xFFFF);
  // rfind with position 0 tests for a prefix. The part between this prefix and the zeros is left
  // open, so the test does not depend on it.
  EXPECT_EQ(out.rfind("!break:common/fld_type/", 0), 0u) << out;
  EXPECT_NE(out.find(": 0000:0000\n"), std::string::npos) << out;
  // Field 0 and own fields need no record type 47.
  testing::internal::CaptureStdout();
  EXPECT_EQ(DESC_FLD_TYPE(&own, 0), INT_FLD);
  EXPECT_EQ(DESC_FLD_TYPE(&own, 48), CSTR_FLD);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Existence and name are separate answers. Field 48 of record type 54 passes the check but has no
// name, while field 0 has a type yet fails the check and has no name.
TEST_F(DescAccess, FieldChecksAndNames) {
  struct Case { int rt; unsigned fld; bool ok; const char* name; };
  const Case cases[] = {
    {53, 48, true, "CIM"},       {53, 70, true, "SZERZO"},  {53, 71, false, nullptr},
    {53, 47, false, nullptr},    {53, 16, false, nullptr},  {33, 16, true, "NEV"},
    {33, 8, true, "BEVIVO"},     {53, 8, true, "BEVIVO"},   {47, 8, true, "BEVIVO"},
    {54, 8, true, "BEVIVO"},     {53, 4, true, "X_004"},    {53, 15, true, "UTMODOSITAS"},
    {53, 3, true, "MEGJEGYZES1"}, {53, 2, false, nullptr},  {53, 1, false, nullptr},
    {53, 0, false, nullptr},     {50, 8, false, nullptr},   {50, 48, false, nullptr},
    {0xFF, 8, false, nullptr},   {34, 16, false, nullptr},
    {54, 48, true, nullptr},     // record type 54 has no field-name table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dbase_CheckRtFld(TDB_rt(c.rt), c.fld), c.ok) << c.rt << "." << c.fld;
    const char* n = Dbase_RtFldName(TDB_rt(c.rt), c.fld);
    if (c.name) {
      EXPECT_STREQ(n, c.name) << c.rt << "." << c.fld;
    } else {
      EXPECT_EQ(n, nullptr) << c.rt << "." << c.fld;
    }
  }
  // A name table shorter than the field range gives no name for the missing fields.
  auto shortNames = *desc_->FldNames[53 - desc_->RtOff];
  // Keeps the names of fields 48 and 49, so field 50 is the first without one although the
  // descriptor still covers it.
  shortNames.resize(2);
  // The description now points at a local vector, which must stay alive for the two lookups that
  // follow.
  desc_->FldNames[53 - desc_->RtOff] = &shortNames;
  EXPECT_STREQ(Dbase_RtFldName(53, 49), "ALCIM");
  EXPECT_EQ(Dbase_RtFldName(53, 50), nullptr);
  DbaseInfo = nullptr;
  EXPECT_FALSE(Dbase_CheckRtFld(53, 48));
  EXPECT_EQ(Dbase_RtFldName(53, 8), nullptr);
}

// True means the reference is allowed. A field without entries accepts any target; once it has
// entries, one of them must match both the target and the referring data file. For 54.53 the
// entries name referring file 63, so target 48 passes from 63 and fails from 64.
TEST_F(DescAccess, ReferenceConstraints) {
  struct Case { int rt; unsigned fld, df, rf; bool ok; };
  const Case cases[] = {
    {53, 60, 61, 48, true},  {53, 60, 60, 48, true},   {53, 60, 62, 48, false},
    {53, 60, 61, 255, true}, {53, 60, 62, 255, false},
    {53, 49, 62, 48, true},   // a field without entries accepts any data file
    {53, 48, 200, 49, true},
    {54, 53, 48, 63, true},  {54, 53, 49, 63, true},   {54, 53, 48, 64, false},  // Rf 63 only
    {54, 53, 48, 255, true},  // referring data file not known: any Rf counts
    {54, 53, 50, 63, false},
    {53, 70, 40, 48, true},  {53, 70, 40, 49, false},  {53, 70, 41, 48, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Dbase_IsDfileConstraintEnforced(TDB_rt(c.rt), c.fld, c.df, c.rf), c.ok)
        << c.rt << "." << c.fld << " -> " << c.df << " from " << c.rf;
  EXPECT_TRUE(Dbase_HasDfileConstraint(53, 60));
  EXPECT_TRUE(Dbase_HasDfileConstraint(54, 53));
  EXPECT_FALSE(Dbase_HasDfileConstraint(53, 49));
  // 53 + 256 = 309 has the low byte 53, so a lookup that cut its numbers to a byte would wrongly
  // find an entry.
  EXPECT_FALSE(Dbase_HasDfileConstraint(53 + 256, 60));  // numbers are not cut to a byte
  EXPECT_FALSE(Dbase_HasDfileConstraint(53, 60 + 256));
  EXPECT_EQ(Dbase_FindDrefRefDf(53, 60), 60);  // the first entry
  EXPECT_EQ(Dbase_FindDrefRefDf(54, 53), 48);
  EXPECT_EQ(Dbase_FindDrefRefDf(53, 49), 255);

  // Only DrefDfsNum entries count.
  desc_->DrefDfsNum = 1;
  EXPECT_FALSE(Dbase_HasDfileConstraint(54, 53));
  EXPECT_FALSE(Dbase_IsDfileConstraintEnforced(53, 60, 61, 48));  // second entry not counted
  EXPECT_EQ(Dbase_FindDrefRefDf(54, 53), 255);
  // The table holds five entries, and the one for field 70 is the last. Finding it shows that the
  // walk reaches the end of the table despite the oversized count.
  desc_->DrefDfsNum = 1000;  // a count beyond the table is cut to it
  EXPECT_EQ(Dbase_FindDrefRefDf(53, 70), 40);

  DbaseInfo = nullptr;
  EXPECT_FALSE(Dbase_HasDfileConstraint(53, 60));
  // With no description there are no constraints, so even target 62 is accepted, which the loop
  // above expects to be refused.
  EXPECT_TRUE(Dbase_IsDfileConstraintEnforced(53, 60, 62, 48));
  EXPECT_EQ(Dbase_FindDrefRefDf(53, 60), 255);
}

// A list is handed out when it carries its own check mark and is closed by a 0; otherwise the
// accessor gives null. A list holding just the 0 is valid and means no entries, so callers must
// tell it apart from null.
TEST(DescLists, AllMainsAndSpecialIndexNeedTheirMarks) {
  struct Case { uint32_t check; std::vector<int16_t> list; bool valid; };
  const Case allMains[] = {
    {ALL_MAINS_CHECK, {93, 0}, true},
    {ALL_MAINS_CHECK, {0}, true},
    {ALL_MAINS_CHECK + 1, {93, 0}, false},
    {0, {93, 0}, false},
    {SPEC_NDX_CHECK, {93, 0}, false},  // the other list's mark
    {ALL_MAINS_CHECK, {93}, false},    // no end mark: not walked
    {ALL_MAINS_CHECK, {}, false},
  };
  for (const Case& c : allMains) {
    DbBuilder b;
    // The raw form stores the mark and list as given, which lets the test make lists that AllMains
    // would not produce.
    b.AllMainsRaw(c.check, c.list);
    auto d = b.Build();
    const int16_t* l = Dbase_AllMainsRts(d.get());
    EXPECT_EQ(l != nullptr, c.valid) << std::hex << c.check;
    if (l) {
      EXPECT_EQ(l[0], c.list[0]);
    }
  }
  DbBuilder b;
  b.SpecNdx({63 | 0x400});
  auto d = b.Build();
  const int16_t* s = Dbase_SpecNdxRts(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], 63 | 0x400);
  // SpecNdx supplied the closing 0 and the mark, so the list passes without further setup.
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(Dbase_AllMainsRts(d.get()), nullptr);
  // Each list has its own mark, and the other list's does not count even with the contents intact.
  d->SpecNdxCheck = ALL_MAINS_CHECK;
  EXPECT_EQ(Dbase_SpecNdxRts(d.get()), nullptr);
  EXPECT_EQ(Dbase_SpecNdxRts(nullptr), nullptr);
  EXPECT_EQ(Dbase_AllMainsRts(nullptr), nullptr);
}

TEST(DescRanges, DataFileAndRecordTypeRanges) {
  DbBuilder b;
  // Sets data files 250 to 254, right below the reserved 255, and an empty record type range, in
  // which not even 0 is a record type.
  b.Range(DbObj::Df, 250, 5).Range(DbObj::Rt, 0, 0);
  b.DataFile(254, "X", "", 47, 5);
  auto d = b.Build();
  // The check is about the range, not the declaration: 250 passes although 254 is the one file
  // declared.
  EXPECT_TRUE(Dbase_IsDf(d.get(), 250));
  EXPECT_TRUE(Dbase_IsDf(d.get(), 254));
  EXPECT_FALSE(Dbase_IsDf(d.get(), 255));
  EXPECT_FALSE(Dbase_IsDf(d.get(), 249));
  EXPECT_FALSE(Dbase_IsRt(d.get(), 0));
  EXPECT_FALSE(Dbase_IsDf(nullptr, 250));
  // This test has no fixture, so it sets the global itself and must clear it before d goes out of
  // scope.
  DbaseInfo = d.get();
  EXPECT_EQ(_Dbase_DfRt(254), 47);
  EXPECT_EQ(_Dbase_DfRt(0xFF), 0xFF);
  DbaseInfo = nullptr;
}

// These lookups take the description as an argument and need no global. Each is tried inside its
// table, next to the edges and on undeclared slots. A miss gives null, or 255 for a data set
// number.
TEST(DescLookups, NumbersOutsideTheirTablesGiveNothing) {
  DbBuilder b;
  b.DataSet(5, "qvsys");
  b.DataFile(40, "A", "", 33, 5).DataFile(42, "B", "", 33, 255);
  b.InvRef(42, {20});
  b.RecType(33, "R").Field(16, "NEV", CSTR_FLD).Index(20, 16, 0).BackRef(16, 40, 16);
  b.RecType(35, "S").Field(16, "NEV", CSTR_FLD);
  b.IndexFile(20, "I", "").Set(0).Key(CSTR_FLD).Table(8);
  b.IndexFile(22, "J", "").Set(0).Key(DREF_FLD).Table(8);
  b.IndexMode(1, "M").Sep(" ");
  TConvTable t;
  b.CollTable(8, "T", t);
  b.WordList(2, "W", {"a"});
  b.CodeList(3, "C", {"x", "y"});
  b.AttrList(1, "A", {"p"});
  b.Form(1, "F", 33, 10).Field(16).Len(10);
  b.FormList(0, "L").Tag(33, 1);
  auto d = b.Build();
  const TDbaseInfo* D = d.get();

  EXPECT_EQ(Dbase_DfDataSet(D, 40), 5);
  EXPECT_EQ(Dbase_DfDataSet(D, 42), 255);
  // 40 + 256 would be file 40 if cut to a byte; it must count as unknown instead.
  for (int df : {39, 43, -1, 255, 40 + 256}) EXPECT_EQ(Dbase_DfDataSet(D, df), 255) << df;
  EXPECT_NE(Dbase_DfInvRefs(D, 42), nullptr);
  EXPECT_EQ(Dbase_DfInvRefs(D, 40), nullptr);
  EXPECT_EQ(Dbase_DfInvRefs(D, 43), nullptr);
  EXPECT_NE(Dbase_RtIdxDesc(D, 33), nullptr);
  // Record type 35 is declared but has no index entries, while 36 lies past the range. Both give
  // null.
  EXPECT_EQ(Dbase_RtIdxDesc(D, 35), nullptr);
  EXPECT_EQ(Dbase_RtIdxDesc(D, 36), nullptr);
  EXPECT_NE(Dbase_RtBackDesc(D, 33), nullptr);
  EXPECT_EQ(Dbase_RtBackDesc(D, 32), nullptr);
  ASSERT_NE(Dbase_NdxDesc(D, 22), nullptr);
  EXPECT_EQ(Dbase_NdxDesc(D, 22)->KeyType, DREF_FLD);
  // Unlike the pointer tables, index descriptors exist for unused slots too, so a non-null result
  // does not prove that the index file was declared.
  EXPECT_NE(Dbase_NdxDesc(D, 21), nullptr);  // an unused slot of the range
  EXPECT_EQ(Dbase_NdxDesc(D, 23), nullptr);
  EXPECT_EQ(Dbase_NdxDesc(D, 19), nullptr);
  EXPECT_NE(Dbase_IndexMode(D, 1), nullptr);
  EXPECT_EQ(Dbase_IndexMode(D, 0), nullptr);
  EXPECT_EQ(Dbase_IndexMode(D, 2), nullptr);
  EXPECT_NE(Dbase_ConvTable(D, 8), nullptr);
  EXPECT_EQ(Dbase_ConvTable(D, 9), nullptr);
  EXPECT_EQ(Dbase_ConvTable(D, 7), nullptr);
  EXPECT_NE(Dbase_WordList(D, 2), nullptr);
  EXPECT_EQ(Dbase_WordList(D, 255), nullptr);
  // 0x1FF has the low byte 0xFF, so it is refused just like 255 in the line before.
  EXPECT_EQ(Dbase_WordList(D, 0x1FF), nullptr);
  EXPECT_EQ(Dbase_WordList(D, 3), nullptr);
  ASSERT_NE(Dbase_CodeList(D, 3), nullptr);
  EXPECT_EQ(Dbase_CodeList(D, 3)->size(), 2u);
  EXPECT_EQ(Dbase_CodeList(D, 0), nullptr);  // unbound
  EXPECT_EQ(Dbase_CodeList(D, 4), nullptr);
  EXPECT_EQ(Dbase_CodeList(D, 2), nullptr);
  EXPECT_NE(Dbase_AttrList(D, 1), nullptr);
  EXPECT_EQ(Dbase_AttrList(D, 0), nullptr);
  EXPECT_NE(Dbase_Forma(D, 1), nullptr);
  EXPECT_EQ(Dbase_Forma(D, 0), nullptr);
  EXPECT_EQ(Dbase_Forma(D, 2), nullptr);
  EXPECT_EQ(Dbase_Forma(D, -1), nullptr);
  EXPECT_NE(Dbase_FormaLista(D, 0), nullptr);
  EXPECT_EQ(Dbase_FormaLista(D, 1), nullptr);

  // A count beyond the stored table, or a table cut short, never reads past it.
  d->DfNum = 200;
  d->CodNum = 50;
  d->FormaNum = 100;
  d->IndexModes.clear();
  EXPECT_EQ(Dbase_DfDataSet(D, 100), 255);
  EXPECT_EQ(Dbase_CodeList(D, 40), nullptr);
  EXPECT_EQ(Dbase_Forma(D, 50), nullptr);
  EXPECT_EQ(Dbase_IndexMode(D, 1), nullptr);
  EXPECT_EQ(Dbase_DfInvRefs(nullptr, 42), nullptr);
  EXPECT_EQ(Dbase_DfDataSet(nullptr, 40), 255);
  EXPECT_EQ(Dbase_NdxDesc(nullptr, 20), nullptr);
  EXPECT_EQ(Dbase_CodeList(nullptr, 3), nullptr);
}

// ---- Database instance ----

struct NameCase {
  const char* arg;
  const char* ext;   // DbExt afterwards
  bool blanked;      // the argument was made empty
};

// An argument counts as an instance name when it is wholly enclosed in brackets and the name
// inside is not empty, not too long and free of characters such as dots, slashes, blanks or
// accented letters. The accepted name goes into DbExt behind a dot, and the argument is blanked.
TEST(DbName, InstanceFromFirstArgument) {
  // The longest name the suffix holds whole is taken; one character more is refused, not cut
  // (the cut name would be another instance's).
  const std::string longest = "[" + std::string(38, 'k') + "]", longestExt = "." + std::string(38, 'k');
  const std::string over = "[" + std::string(39, 'k') + "]";
  const NameCase cases[] = {
    {"[abcd]", ".abcd", true},
    {"abcd", "", false},
    {"[abcd", "", false},
    {"abcd]", "", false},
    {"[]", "", false},
    {"[", "", false},
    {"]", "", false},
    {"[a_b-9Z]", ".a_b-9Z", true},
    {"[a/b]", "", false},
    {"[..]", "", false},
    {"[../etc]", "", false},
    {"[a b]", "", false},
    {"[a.b]", "", false},
    {"[név]", "", false},
    {"[a\\b]", "", false},
    {"[ab]c]", "", false},
    {longest.c_str(), longestExt.c_str(), true},
    {over.c_str(), "", false},
  };
  for (const NameCase& c : cases) {
    // GetDbName acts once per process, so without this reset the cases after the first would test
    // nothing.
    ResetDbName();
    std::string arg = c.arg;
    // GetDbName writes into the argument, so it gets a writable copy with its own closing zero.
    std::vector<char> buf(arg.begin(), arg.end());
    buf.push_back(0);
    char prog[] = "dorvik";
    char* argv[] = {prog, buf.data(), nullptr};
    GetDbName(2, argv);
    EXPECT_STREQ(DbExt, c.ext) << c.arg;
    // A blanked argument has a zero as its first byte. A refused one must come back unchanged,
    // because it is then an ordinary argument.
    EXPECT_EQ(buf[0] == 0, c.blanked) << c.arg;
    if (!c.blanked) {
      EXPECT_EQ(std::string(buf.data()), arg);
    }
  }
  ResetDbName();
}

TEST(DbName, OncePerProcessAndNoArgument) {
  ResetDbName();
  char prog[] = "dorvik";
  char* argv0[] = {prog, nullptr};
  GetDbName(1, argv0);  // no argument: nothing, and the one pick is used up
  EXPECT_STREQ(DbExt, "");
  char a1[] = "[elso]";
  char* argv1[] = {prog, a1, nullptr};
  // The call without an argument already used up the one pick, so this valid name is ignored and
  // a1 stays intact for the next round.
  GetDbName(2, argv1);
  EXPECT_STREQ(DbExt, "");
  EXPECT_STREQ(a1, "[elso]");

  ResetDbName();
  // After the reset the same argument is accepted, which shows that the earlier refusal came from
  // the used-up pick and not from the name.
  GetDbName(2, argv1);
  EXPECT_STREQ(DbExt, ".elso");
  char a2[] = "[masik]";
  char* argv2[] = {prog, a2, nullptr};
  GetDbName(2, argv2);  // later calls do nothing
  EXPECT_STREQ(DbExt, ".elso");
  EXPECT_STREQ(a2, "[masik]");
  ResetDbName();
  EXPECT_STREQ(DbExt, "");
  // Right after a reset the pick is still open, so this call must cope with a null argv by itself.
  GetDbName(0, nullptr);
  EXPECT_STREQ(DbExt, "");
  // Leaves the process-wide state clear for whatever test runs next.
  ResetDbName();
}

}  // namespace
