// The description builder and the description comparison.
#include "dbbuilder.h"
#include "desc_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The shared sample description. Its numbers leave holes on purpose of the checks below (data
// files 41 and 43, index file 19, most record types from 34 to 46), and the tests compare against
// these exact values, so a change here must be carried into them. Callers build from a temporary,
// so the description has to stay usable after its builder is gone.
DbBuilder SmallBuilder() {
  DbBuilder b;
  b.ConfigId("PROBA").ThName("qvth").SortWords(1).SortTbl(8).FindTbl(9);
  b.DataSet(5, "qvsys").DataSet(6, "qvkat");
  b.DataFile(40, "KONYVTAR", "Könyvtárak", 33, 5).DataFile(42, "PLD", "Példányok", 54, 6);
  // Data set 255 means none: this declared file ends up with the same DfDsCrf value as an unused
  // slot.
  b.DataFile(44, "S_SUB", "Alrekord", 36, 255);
  b.IndexSet(0, "qvkatx");
  b.IndexFile(18, "CIM", "Cím").Set(0).Key(CSTR_FLD).Table(9).Status(NDX_egyedi);
  b.IndexFile(20, "DOK", "Dokumentum").Set(0).Key(DREF_FLD).Table(9).Status(NDX_nodel);
  // Only fields 3 and 15 are declared; Gaps gives the eleven between them a type and a name made
  // from the pattern.
  b.RecType(47, "SYS").Field(3, "MEGJEGYZES1", REP_CSTR_FLD).Field(15, "UTMOD", DATE_FLD)
      .Gaps(CSTR_FLD, "X_%03u").Index(18, 13, 0);
  b.RecType(33, "KONYVTAR").Mains({16, 32}).Field(16, "NEV", CSTR_FLD)
      .Field(32, "AZON", 0x2101).Field(40, "PLD", REP_DREF_FLD).BackRef(40, 42, 53);
  b.RtName(36, "SUB");
  b.CodeList(1, "KOTES", {"fűzött", "kötött"});
  b.AttrList(2, "JOGOK", {"olvas", "ír"});
  b.IndexMode(0, "TELJES").Cut(CUT_FULL).Mark(NO_MARK).End(" .,").Sep(" ").KeyLen(127);
  TConvTable t;
  // Slot 0x41 is the w[65] that the collation case of the comparison test expects to differ.
  t.w[0x41] = 7;
  b.CollTable(8, "KERES", t);
  b.WordList(1, "STOP", {"a", "az"});
  b.DrefDf(54, 255, 53, 48).DrefDf(54, 42, 53, 49);
  b.InvRef(42, {20});
  // Field and Const each append a slice, while Flag and After modify the field slice before them.
  // This gives three slices, with the "]" on the third.
  b.Form(1, "KT_F", 33, 120).Field(16).Const(" [").Field(32).Flag(5).After("]");
  b.FormList(0, "ALAP").Tag(33, 1);
  b.AllMains({33}).SpecNdx({33 | 0x400});
  return b;
}

// A table slot is the number minus the table's offset, and the count spans the lowest to the
// highest declared number. Data files 40 to 44 give offset 40 and count 5, so file 42 sits in slot
// 2.
TEST(DbBuilder, NumbersTablesAndUnusedSlots) {
  auto d = SmallBuilder().Build();
  EXPECT_STREQ(d->ConfigId, "PROBA");
  EXPECT_EQ(d->DbVer, 200);
  EXPECT_EQ(d->DsOff, 5); EXPECT_EQ(d->DsNum, 2);
  EXPECT_EQ(d->DfOff, 40); EXPECT_EQ(d->DfNum, 5);
  EXPECT_EQ(d->IfOff, 18); EXPECT_EQ(d->IfNum, 3);
  EXPECT_EQ(d->RtOff, 33); EXPECT_EQ(d->RtNum, 15);
  EXPECT_EQ(d->CodOff, 1); EXPECT_EQ(d->CodNum, 1);
  EXPECT_EQ(d->AttrOff, 2); EXPECT_EQ(d->AttrNum, 1);
  EXPECT_EQ(d->TblOff, 8); EXPECT_EQ(d->TblNum, 1);
  // Unused data file 41: empty name, no record type, no data set.
  ASSERT_EQ(d->DfNames.size(), 5u);
  EXPECT_STREQ(d->DfNames[1], "");
  EXPECT_EQ(d->DfTypes[1], 0xFF);
  EXPECT_EQ(d->DfDsCrf[1], 255);
  EXPECT_EQ(d->DfDsCrf[4], 255);
  EXPECT_EQ(d->DfTypes[2], 54);
  // Unused index 19.
  EXPECT_EQ(d->IfDescs[1].NdxSet, 255);
  EXPECT_STREQ(d->IfNames[1], "");
  EXPECT_EQ(d->IfDescs[2].Status, NDX_nodel);
  // Record types: 47 with gaps, 36 with a name only, 34 unused.
  const TRecTypeDesc* sys = d->RecTypeDescs[47 - 33];
  ASSERT_NE(sys, nullptr);
  // Fields 3 to 15 make 13 slots, gaps included.
  EXPECT_EQ(sys->FldOff, 3); EXPECT_EQ(sys->FldNum, 13);
  EXPECT_EQ(sys->FTypes[0], REP_CSTR_FLD);
  EXPECT_EQ(sys->FTypes[1], CSTR_FLD);
  // Slot 1 is field 3 + 1 = 4, which "X_%03u" turns into X_004.
  EXPECT_STREQ((*d->FldNames[47 - 33])[1], "X_004");
  // The main field list ends at 0xFF, so a record type without main fields has the end mark in
  // first place.
  EXPECT_EQ(sys->Mains[0], 0xFF);
  const TRecTypeDesc* kt = d->RecTypeDescs[0];
  EXPECT_EQ(kt->Mains[0], 16); EXPECT_EQ(kt->Mains[1], 32); EXPECT_EQ(kt->Mains[2], 0xFF);
  // Fields 16 to 40 are 25 slots although three are declared.
  EXPECT_EQ(kt->FldNum, 25);
  EXPECT_STREQ(d->RtNames[36 - 33], "SUB");
  // RtName alone gives a name but no descriptor, so code that finds a name must still check the
  // descriptor for null.
  EXPECT_EQ(d->RecTypeDescs[36 - 33], nullptr);
  EXPECT_STREQ(d->RtNames[1], "");
  ASSERT_EQ(d->RecIdxDescs.size(), 15u);
  EXPECT_EQ(d->RecIdxDescs[0], nullptr);
  ASSERT_NE(d->RecIdxDescs[47 - 33], nullptr);
  EXPECT_EQ(d->RecIdxDescs[47 - 33]->Desc[0].IdxFile, 18);
  ASSERT_NE(d->RecBackDescs[0], nullptr);
  EXPECT_EQ(d->RecBackDescs[0]->Desc[0].BackFldNo, 53);
  // Texts come out in ISO-8859-2.
  EXPECT_STREQ(d->CodStrs[0][0], "f\xFBz\xF6tt");
  // Inverse references: per data file.
  ASSERT_EQ(d->InvRefs.size(), 5u);
  ASSERT_NE(d->InvRefs[2], nullptr);
  EXPECT_EQ(d->InvRefs[2]->If[0], 20);
  EXPECT_EQ(d->InvRefs[0], nullptr);
  // Forms.
  ASSERT_EQ(d->FormaNum, 2);
  EXPECT_EQ(d->pFormak[0], nullptr);
  EXPECT_EQ(d->pFormak[1]->nSzelet, 3);
  EXPECT_EQ(d->pFormak[1]->nNotEmptySzelet, 3);
  EXPECT_STREQ(d->pFormak[1]->Szeletek[1]->pConst, " [");
  EXPECT_STREQ(d->pFormak[1]->Szeletek[2]->FD.pUtana, "]");
  EXPECT_EQ(d->pFormak[1]->Szeletek[2]->FD.pElotte, nullptr);
  // The builder closes the list with a 0 and sets the check mark itself; the declaration named
  // record type 33 alone.
  ASSERT_EQ(d->AllMainsRts.size(), 2u);
  EXPECT_EQ(d->AllMainsRts[1], 0);
  EXPECT_EQ(d->AllMainsCheck, ALL_MAINS_CHECK);
  // A text that was not declared stays null rather than becoming an empty string.
  EXPECT_EQ(d->IndexModes[0]->begin_chs, nullptr);
  EXPECT_STREQ(d->IndexModes[0]->end_chs, " .,");
}

TEST(DbBuilder, RefusesBadDeclarations) {
  DbBuilder b;
  // Fixes the range at 21 to 30, so 31 is the first number refused.
  b.Range(DbObj::Df, 21, 10);
  EXPECT_THROW(b.DataFile(31, "X", "", 1, 5), std::logic_error);
  EXPECT_THROW(b.DataFile(300, "X", "", 1, 5), std::logic_error);
  b.DataFile(21, "A", "", 1, 5);
  EXPECT_THROW(b.DataFile(21, "A", "", 1, 5), std::logic_error);
  RtBuilder& r = b.RecType(53, "DOK");
  r.Field(48, "CIM", CSTR_FLD);
  EXPECT_THROW(r.Field(48, "CIM2", CSTR_FLD), std::logic_error);
  EXPECT_THROW(r.Field(256, "X", CSTR_FLD), std::logic_error);
  EXPECT_THROW(r.Mains({1, 2, 3, 4}), std::logic_error);
  // The range 50 to 53 contradicts the field 48 declared earlier. Range accepts it, and the
  // conflict surfaces when Build checks the whole.
  r.Range(50, 4);
  EXPECT_THROW(b.Build(), std::logic_error);  // field 48 outside 50..53
  // From here on Build would fail anyway because of field 48, so these checks rely on the
  // declaring call itself to throw.
  EXPECT_THROW(b.AttrList(1, "A", std::vector<std::string>(17, "x")), std::logic_error);
  EXPECT_THROW(b.ConfigId("TIZKARAKTER"), std::logic_error);
  EXPECT_THROW(b.Form(2, "F", 53, 10).Len(5), std::logic_error);  // no field slice yet
}

// The values the description keeps in 16-bit fields: the last one that fits is stored (as its 16
// bits: a form-list number carries a flag in its high bit), one past it fails the build with a
// message naming it, never a cut value in the description.
TEST(DbBuilder, NarrowFieldsTakeTheirLimitAndRefuseOnePast) {
  // Declare puts the value under test into a fresh builder, and Stored reads it back from the
  // finished description.
  typedef std::function<void(DbBuilder&, long)> Declare;
  typedef std::function<long(const TDbaseInfo&)> Stored;
  auto slice = [](const TDbaseInfo& d) { return d.pFormak[0]->Szeletek[0]; };
  // Gives the slice modifiers a field slice to act on, since they throw without one.
  auto field = [](DbBuilder& b) -> FormBuilder& { return b.Form(0, "F", 33, 10).Field(16); };
  struct Case {
    const char* name;
    Declare declare;
    long limit;  // the last value that fits: the highest, or the lowest when negative
    Stored stored;
  };
  // Form record types appear twice because both ends are accepted: -32768 to 65535 all fit in 16
  // bits, as signed or as unsigned. The lambdas capture slice and field by reference, so those
  // must outlive this table.
  const Case cases[] = {
      {"slice length", [&](DbBuilder& b, long v) { field(b).Len(unsigned(v)); }, 0xFFFF,
       [&](const TDbaseInfo& d) { return long(slice(d)->FD.Len); }},
      {"slice flag", [&](DbBuilder& b, long v) { field(b).Flag(unsigned(v)); }, 0xFFFF,
       [&](const TDbaseInfo& d) { return long(slice(d)->FD.Flag); }},
      {"slice form list", [&](DbBuilder& b, long v) { field(b).FormList(int(v)); }, 0xFFFF,
       [&](const TDbaseInfo& d) { return long(slice(d)->FD.iFormaLista); }},
      {"same-record form", [](DbBuilder& b, long v) { b.Form(0, "F", 33, 10).SameRec(int(v)); },
       -0x8000, [&](const TDbaseInfo& d) { return long(slice(d)->FormaLista); }},
      {"form record type", [](DbBuilder& b, long v) { b.Form(0, "F", int(v), 10); }, 0xFFFF,
       [](const TDbaseInfo& d) { return long(d.pFormak[0]->RecType); }},
      {"form record type, low", [](DbBuilder& b, long v) { b.Form(0, "F", int(v), 10); }, -0x8000,
       [](const TDbaseInfo& d) { return long(d.pFormak[0]->RecType); }},
      {"form list tag record type", [](DbBuilder& b, long v) { b.FormList(0, "L").Tag(int(v), 1); },
       0xFFFF, [](const TDbaseInfo& d) { return long(d.pFormaListak[0]->Tags[0].RecType); }},
      {"form list tag form", [](DbBuilder& b, long v) { b.FormList(0, "L").Tag(33, int(v)); },
       -0x8000, [](const TDbaseInfo& d) { return long(d.pFormaListak[0]->Tags[0].iForma); }},
      {"reverse index file", [](DbBuilder& b, long v) { b.IndexFile(18, "CIM", "").RevIf(int(v)); },
       0xFFFF, [](const TDbaseInfo& d) { return long(d.IfDescs[0].xRevIf); }},
      {"tags of a form list",
       [](DbBuilder& b, long v) {
         // A count is tested by repeating one identical entry, 65535 times at the limit and 65536
         // past it; duplicates are therefore not refused here.
         FormListBuilder& l = b.FormList(0, "L");
         for (long i = 0; i < v; ++i) l.Tag(33, 1);
       },
       0xFFFF, [](const TDbaseInfo& d) { return long(d.pFormaListak[0]->nTag); }},
      {"index entries of a record type",
       [](DbBuilder& b, long v) {
         RtBuilder& r = b.RecType(33, "K").Field(16, "NEV", CSTR_FLD);
         for (long i = 0; i < v; ++i) r.Index(18, 16, 0);
       },
       0xFFFF, [](const TDbaseInfo& d) { return long(d.RecIdxDescs[0]->DescNum); }},
      {"back references of a record type",
       [](DbBuilder& b, long v) {
         RtBuilder& r = b.RecType(33, "K").Field(40, "PLD", REP_DREF_FLD);
         for (long i = 0; i < v; ++i) r.BackRef(40, 42, 53);
       },
       0xFFFF, [](const TDbaseInfo& d) { return long(d.RecBackDescs[0]->BackRefNum); }},
      {"inverse references of a data file",
       [](DbBuilder& b, long v) { b.InvRef(42, std::vector<int>(size_t(v), 20)); }, 0xFFFF,
       [](const TDbaseInfo& d) { return long(d.InvRefs[0]->Num); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbBuilder at;
    c.declare(at, c.limit);
    std::unique_ptr<TDbaseInfo> d = at.Build();
    // Both sides are cut to 16 bits because a signed field reads 0xFFFF back as -1, which is the
    // same stored pattern.
    EXPECT_EQ(uint16_t(c.limit), uint16_t(c.stored(*d)));
    // Goes one step away from zero: 65535 becomes 65536, and -32768 becomes -32769.
    const long past = c.limit < 0 ? c.limit - 1 : c.limit + 1;
    try {
      DbBuilder b;
      c.declare(b, past);
      // The error may come from the declaring call or from Build, so both stand in the try block.
      // Reaching the next line means neither threw.
      b.Build();
      ADD_FAILURE() << "no error for " << past;
    } catch (const std::logic_error& e) {
      // The message must carry the full refused number, such as 65536, not its cut form 0.
      EXPECT_NE(std::string(e.what()).find(std::to_string(past)), std::string::npos) << e.what();
    }
  }
}

// An empty result means equal; otherwise the text names the first difference by table, slot,
// number and both values.
TEST(DescCompare, EqualDescriptionsAndFirstDifference) {
  auto a = SmallBuilder().Build();
  auto b = SmallBuilder().Build();
  EXPECT_EQ(CompareDescriptions(*a, *b), "");
  EXPECT_EQ(CompareDescriptions(*a, *a), "");

  // Texts compare by content: a copy in other storage is still equal.
  std::string copy = a->DfNames[0];
  // The table keeps the bare pointer, so the copy must live until the comparison is done.
  b->DfNames[0] = copy.c_str();
  EXPECT_EQ(CompareDescriptions(*a, *b), "");

  struct Case {
    const char* what;
    // A plain function pointer takes no capturing lambda, so replacement objects are static. They
    // must also outlive the lambda, because the changed description points at them.
    void (*change)(TDbaseInfo&);
    const char* expect;
  };
  static TRecTypeDesc otherDesc;
  const Case cases[] = {
    {"header", [](TDbaseInfo& d) { d.FindTbl = 7; }, "FindTbl: 9 vs 7"},
    {"config", [](TDbaseInfo& d) { d.ConfigId[9] = 'x'; }, "ConfigId"},
    {"name", [](TDbaseInfo& d) { d.DfNames[2] = "PLDX"; },
     "DfNames[2] (data file 42): \"PLD\" vs \"PLDX\""},
    {"null name", [](TDbaseInfo& d) { d.IfLNames[0] = nullptr; }, "IfLNames[0] (index file 18)"},
    {"field type", [](TDbaseInfo& d) {
       otherDesc = *d.RecTypeDescs[0];
       // Slot 16 of a record type that starts at field 16 is field 32. Its 0x2101 prints as 8449
       // and REP_CSTR_FLD as 49408.
       otherDesc.FTypes[16] = REP_CSTR_FLD;
       d.RecTypeDescs[0] = &otherDesc;
     }, "RecTypeDescs[0] (record type 33).FTypes[16] (field 32): 8449 vs 49408"},
    {"absent descriptor", [](TDbaseInfo& d) { d.RecTypeDescs[0] = nullptr; },
     "RecTypeDescs[0] (record type 33): present vs NULL"},
    {"list text", [](TDbaseInfo& d) { d.CodStrs[0].pop_back(); }, "CodStrs[0] (code list 1): 2 entries vs 1"},
    {"index", [](TDbaseInfo& d) { d.IfDescs[2].Table = 8; }, "IfDescs[2] (index file 20).Table: 9 vs 8"},
    {"constraint", [](TDbaseInfo& d) { d.DrefDf[1].Rf = 255; }, "DrefDf[1].Rf: 42 vs 255"},
    {"collation", [](TDbaseInfo& d) {
       static TConvTable t;
       d.ConvTables[0] = &t;
     }, "ConvTables[0] (collation table 8).w[65]: 7 vs 0"},
    {"word", [](TDbaseInfo& d) { d.WordLists[0] = nullptr; }, "WordLists[0] (word list 1): present vs NULL"},
    {"mains list", [](TDbaseInfo& d) { d.AllMainsRts[0] = 34; }, "AllMainsRts[0]: 33 vs 34"},
    {"mark", [](TDbaseInfo& d) { d.SpecNdxCheck = 0; }, "SpecNdxCheck"},
    {"slice", [](TDbaseInfo& d) {
       // The slice is changed in a copy, then the form is copied so that it can point to that
       // slice, and last the description is pointed to the new form.
       static TSzelet z;
       z = *d.pFormak[1]->Szeletek[2];
       z.FD.pUtana = "}";
       static TForma f;
       f = *d.pFormak[1];
       f.Szeletek[2] = &z;
       d.pFormak[1] = &f;
     }, "pFormak[1] (form 1).Szeletek[2].FD.pUtana: \"]\" vs \"}\""},
    {"form list", [](TDbaseInfo& d) { d.pFormaListak[0] = nullptr; }, "pFormaListak[0] (form list 0)"},
    {"inverse", [](TDbaseInfo& d) { d.InvRefs[2] = nullptr; }, "InvRefs[2] (data file 42)"},
  };
  for (const Case& c : cases) {
    // A fresh build for each case keeps one change from hiding the next, as the comparison reports
    // the first difference.
    auto x = SmallBuilder().Build();
    c.change(*x);
    std::string diff = CompareDescriptions(*a, *x);
    EXPECT_NE(diff.find(c.expect), std::string::npos) << c.what << ": " << diff;
  }
}

}  // namespace
