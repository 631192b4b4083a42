// The sample description holds what the system's code relies on.
#include "sample_desc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "dbbuilder.h"
#include "keycut.h"
#include "desc_compare.h"
#include "qvuserstr.h"
#include "sample_ownset.h"

namespace {

using namespace minta;

// One description serves the whole suite: SetUpTestSuite builds it once, and SetUp publishes it
// through the global DbaseInfo for lookups such as Dbase_RtFldType, which are given no
// description. A test must leave the description unchanged, because whatever it altered would
// still be there for the tests that run after it.
class Sample : public ::testing::Test {
 protected:
  // release() takes the object away from its smart pointer, so from here on the fixture owns it
  // through a raw pointer and has to delete it in TearDownTestSuite.
  static void SetUpTestSuite() { d_ = MakeSampleDescription().release(); }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override { DbaseInfo = d_; }
  // Cleared after each test, so the global never points at the description once the suite has
  // deleted it.
  void TearDown() override { DbaseInfo = nullptr; }

  // Translates an absolute record type number into a table slot. Null means either a number
  // outside the table or a slot without a descriptor; the loops below rely on the second case to
  // skip gaps in the numbering.
  static const TRecTypeDesc* Desc(int rt) {
    if (rt < d_->RtOff || rt >= d_->RtOff + d_->RtNum) return nullptr;
    return d_->RecTypeDescs[rt - d_->RtOff];
  }
  // Names are stored from the record type's first own field on, so with FldOff 48 the name of
  // field 50 is entry 2. A field below FldOff or beyond the list gives null.
  static const char* FldName(int rt, unsigned fld) {
    const TRecTypeDesc* r = Desc(rt);
    const auto* names = d_->FldNames[rt - d_->RtOff];
    if (!r || !names || fld < r->FldOff || fld - r->FldOff >= names->size()) return nullptr;
    return (*names)[fld - r->FldOff];
  }
  // This and the next two helpers subtract the table's offset without a range check, so the caller
  // must pass a number inside the table. The results keep their markers: record type 0xFF is an
  // unused slot, data set 255 means no data set.
  static int DfRt(int df) { return d_->DfTypes[df - d_->DfOff]; }
  static int DfDs(int df) { return d_->DfDsCrf[df - d_->DfOff]; }
  static const TNdxDesc& If(int id) { return d_->IfDescs[id - d_->IfOff]; }
  // Single and repeated references count alike; sub-record fields do not, although their type also
  // leads to a data file.
  static bool IsRef(TFieldType t) { return t == DREF_FLD || t == REP_DREF_FLD; }

  static TDbaseInfo* d_;
};
TDbaseInfo* Sample::d_ = nullptr;

// The typed codes a record can hold (MemRec refuses everything else, type 0 included).
bool TypedCode(TFieldType t) {
  static const TFieldType ok[] = {
    CHAR_FLD, BYTE_FLD, INT_FLD, WORD_FLD, LONG_FLD, DWORD_FLD, FLOAT_FLD, DATE_FLD, DREF_FLD,
    CSTR_FLD, VBUFF_FLD, REP_CHAR_FLD, REP_BYTE_FLD, REP_INT_FLD, REP_WORD_FLD, REP_LONG_FLD,
    REP_DWORD_FLD, REP_FLOAT_FLD, REP_DATE_FLD, REP_DREF_FLD, REP_CSTR_FLD,
  };
  for (TFieldType x : ok)
    if (t == x) return true;
  // Coded, attribute and sub-record types carry a parameter inside the type code, so they have
  // many possible values and are recognised by predicate instead of being listed in the table.
  return IsCodedType(t) || IsAttrType(t) || IsRepSubType(t);
}

TEST_F(Sample, HeaderAndNumbering) {
  EXPECT_STREQ(d_->ConfigId, "MINTA");
  EXPECT_NE(std::string(d_->ConfigId), "QvDbDesc");
  EXPECT_GE(d_->DbVer, 200);
  EXPECT_LE(d_->DsOff, DS_SYS);
  EXPECT_LT(DS_SYS, d_->DsOff + d_->DsNum);
  EXPECT_GE(d_->CodOff, 1);  // list 0 is an unbound coded field
  EXPECT_GE(d_->AttrOff, 1);
  EXPECT_EQ(d_->AllMainsCheck, 0x1F32E436u);
  EXPECT_EQ(d_->SpecNdxCheck, 0x2314FF56u);
  // The list of record types ends with a zero entry, which is why the element after the last
  // expected one is checked too. The second list, read below, ends the same way.
  const int16_t* am = Dbase_AllMainsRts(d_);
  ASSERT_NE(am, nullptr);
  EXPECT_EQ(am[0], RT_CIMRESZ);
  EXPECT_EQ(am[1], 0);
  const int16_t* sn = Dbase_SpecNdxRts(d_);
  ASSERT_NE(sn, nullptr);
  // The entry packs two things: the low ten bits are the record type number and bit 0x400 is a
  // separate flag. Comparing the whole number with RT_SZEMELY would fail because of the flag.
  EXPECT_EQ(sn[0] & 0x3FF, RT_SZEMELY);
  EXPECT_TRUE(sn[0] & 0x400);
  EXPECT_EQ(sn[1], 0);
  EXPECT_LT(d_->IfOff + d_->IfNum, 512);
  // Form numbers therefore stay below 508, which is 0x1FC. The form test accepts 0x1FC and 0x1FE
  // as special values in a slice's form field, so an ordinary form with such a number could not be
  // told apart from them.
  EXPECT_LT(d_->FormaNum, 508);
  EXPECT_EQ(d_->SortTbl, TBL_KERES);
  EXPECT_EQ(d_->FindTbl, TBL_PONTOS);
  EXPECT_EQ(d_->SortWords, WL_NEVELO);
  // Tables the code reads get their sizes from their counts.
  EXPECT_EQ(d_->DfTypes.size(), d_->DfNum);
  EXPECT_EQ(d_->DfDsCrf.size(), d_->DfNum);
  EXPECT_EQ(d_->InvRefs.size(), d_->DfNum);
  EXPECT_EQ(d_->RecTypeDescs.size(), d_->RtNum);
  EXPECT_EQ(d_->IfDescs.size(), d_->IfNum);
  EXPECT_EQ(d_->CodStrs.size(), d_->CodNum);
  EXPECT_EQ(d_->AttrStrs.size(), d_->AttrNum);
  EXPECT_EQ(d_->IndexModes.size(), d_->IndNum);
  EXPECT_EQ(d_->ConvTables.size(), d_->TblNum);
  EXPECT_EQ(d_->WordLists.size(), d_->WordsNum);
  EXPECT_EQ(d_->DrefDf.size(), d_->DrefDfsNum);
  EXPECT_EQ(d_->pFormak.size(), d_->FormaNum);
  EXPECT_EQ(d_->pFormaListak.size(), d_->FormaListNum);
}

TEST_F(Sample, SystemRecordType) {
  const TRecTypeDesc* sys = Desc(SYS_rt);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->FldOff, SYS_fldmin);
  // The system fields form one unbroken span, both ends included: a span of 3..15 needs FldNum 13,
  // since 3 + 13 - 1 = 15.
  EXPECT_EQ(sys->FldOff + sys->FldNum - 1, SYS_fldmax);
  struct { unsigned fld; TFieldType type; } typed[] = {
    {SYS_MEGJEGYZES1, REP_CSTR_FLD}, {SYS_KULSO_AZON, REP_CSTR_FLD}, {SYS_BEVITEL, DATE_FLD},
    {SYS_SPEC, REP_CSTR_FLD}, {SYS_MEGJEGYZES, REP_CSTR_FLD}, {SYS_RENDKULCS, REP_CSTR_FLD},
    {SYS_IMPORTAZON, CSTR_FLD}, {SYS_UTOLSOMODOSITAS, DATE_FLD},
  };
  for (auto& t : typed) {
    EXPECT_EQ(DESC_FLD_TYPE(sys, t.fld), t.type) << t.fld;
    EXPECT_EQ(Dbase_RtFldType(RT_DOKUMENTUM, t.fld), t.type) << t.fld;  // for every record type
  }
  // Asked through an ordinary record type on purpose: the system fields have to be found there
  // although they are declared only in the SYS_rt descriptor.
  for (unsigned f = SYS_fldmin; f <= SYS_fldmax; ++f) {
    EXPECT_TRUE(Dbase_CheckRtFld(RT_PELDANY, f)) << f;
    const char* n = Dbase_RtFldName(RT_PELDANY, f);
    ASSERT_NE(n, nullptr) << f;
    EXPECT_NE(n[0], 0) << f;
  }
  // Field 0 is valid for a record type and is an integer, while 1 and 2 belong to nothing. Valid
  // numbers are thus 0, the system span and the type's own range.
  EXPECT_EQ(Dbase_RtFldType(RT_DOKUMENTUM, 0), INT_FLD);
  EXPECT_FALSE(Dbase_CheckRtFld(RT_DOKUMENTUM, 1));
  EXPECT_FALSE(Dbase_CheckRtFld(RT_DOKUMENTUM, 2));
  // Own ranges lie above the system fields.
  for (int rt = d_->RtOff; rt < d_->RtOff + d_->RtNum; ++rt)
    if (rt != SYS_rt && Desc(rt)) {
      // Strictly above, so that a field number alone tells whether it is a system field or one of
      // the type's own; an overlap would give one number two meanings.
      EXPECT_GT(Desc(rt)->FldOff, SYS_fldmax) << rt;
    }
}

TEST_F(Sample, FixedDataFiles) {
  // Several data files share a record type: DF_DOK, DF_KOTET and DF_IDOSZAM all hold
  // RT_DOKUMENTUM. The record type therefore does not identify the data file, and each pair has to
  // be listed by itself.
  struct { int df, rt, ds; } fixed[] = {
    {DF_GLOBDATA_FIOK, RT_FGLOB, DS_SYS}, {DF_FIOK, RT_FIOK, DS_SYS},
    {DF_RENDEZES, RT_DEFINICIO, DS_SYS}, {DF_KERKERD, RT_KERKERD, DS_SYS},
    {DF_AZONDEF, RT_DEFINICIO, DS_SYS}, {DF_GLOBDATA, RT_GLOBDATA, DS_SYS},
    {DF_KONYVTAR, RT_KONYVTAR, DS_SYS}, {DF_HALMAZOK, RT_HALMAZ, DS_SYS},
    {DF_DOLG, RT_DOLGOZO, DS_SYS}, {DF_ADAT45, RT_ADAT45, DS_SYS},
    {DF_DOK, RT_DOKUMENTUM, DS_KAT}, {DF_KOTET, RT_DOKUMENTUM, DS_KAT},
    {DF_SZEMELY, RT_SZEMELY, DS_KAT}, {DF_IDOSZAM, RT_DOKUMENTUM, DS_KAT},
    {DF_PELDANY, RT_PELDANY, DS_KAT}, {DF_ADAT156, RT_ADAT156, DS_SYS},
    {DF_KISTERSEG, RT_KONYVTAR, DS_SYS}, {DF_TELEPULES, RT_KONYVTAR, DS_SYS},
    {DF_ADAT203, RT_ADAT203, DS_SYS},
  };
  for (auto& f : fixed) {
    EXPECT_EQ(_Dbase_DfRt(f.df), f.rt) << f.df;
    EXPECT_EQ(DfDs(f.df), f.ds) << f.df;
    EXPECT_NE(Desc(f.rt), nullptr) << f.rt;
  }
  // Fields the code reads by number, with their types.
  struct { int rt; unsigned fld; TFieldType type; } flds[] = {
    {RT_FGLOB, 33, DREF_FLD},        {RT_FIOK, 39, DREF_FLD},
    {RT_KERKERD, 43, CSTR_FLD},      {RT_GLOBDATA, 34, REP_DREF_FLD},
    {RT_KONYVTAR, 18, DREF_FLD},     {RT_KONYVTAR, 32, CSTR_FLD},   {RT_KONYVTAR, 63, DREF_FLD},
    {RT_KONYVTAR, 87, CSTR_FLD},     {RT_KONYVTAR, 102, WORD_FLD},  {RT_KONYVTAR, 108, REP_DREF_FLD},
    {RT_KONYVTAR, 110, REP_DREF_FLD}, {RT_KONYVTAR, 111, DREF_FLD}, {RT_KONYVTAR, 117, DREF_FLD},
    {RT_KONYVTAR, 146, DREF_FLD},
    {RT_HALMAZ, 46, INT_FLD},        {RT_HALMAZ, 45, CSTR_FLD},     {RT_HALMAZ, 42, REP_INT_FLD},
    {RT_HALMAZ, 41, REP_CSTR_FLD},   {RT_HALMAZ, 40, REP_CSTR_FLD}, {RT_HALMAZ, 43, REP_DREF_FLD},
    {RT_DOLGOZO, 27, CSTR_FLD},      {RT_DOLGOZO, 46, CSTR_FLD},    {RT_DOLGOZO, 79, DREF_FLD},
    {RT_DEFINICIO, 45, BYTE_FLD},    {RT_DEFINICIO, 49, CSTR_FLD},  {RT_DEFINICIO, 50, CSTR_FLD},
    {RT_DEFINICIO, 51, INT_FLD},     {RT_DEFINICIO, 52, LONG_FLD},
    {RT_RTETEL, 41, BYTE_FLD},       {RT_RTETEL, 44, BYTE_FLD},     {RT_RTETEL, 45, BYTE_FLD},
    {RT_RTETEL, 46, BYTE_FLD},
    {RT_MSZAB, 37, INT_FLD},         {RT_MSZAB, 36, INT_FLD},       {RT_MSZAB, 46, INT_FLD},
    {RT_MSZAB, 45, INT_FLD},         {RT_MSZAB, 44, INT_FLD},       {RT_MSZAB, 26, BYTE_FLD},
    {RT_MSZAB, 35, BYTE_FLD},        {RT_MSZAB, 25, BYTE_FLD},      {RT_MSZAB, 27, CSTR_FLD},
    {RT_MSZAB, 32, BYTE_FLD},        {RT_MSZAB, 28, CHAR_FLD},      {RT_MSZAB, 40, CSTR_FLD},
    {RT_MSZAB, 39, BYTE_FLD},        {RT_MSZAB, 43, CSTR_FLD},
    {RT_KSZAB, 46, INT_FLD},         {RT_KSZAB, 45, INT_FLD},
    {RT_DOKUMENTUM, 48, CSTR_FLD},   {RT_DOKUMENTUM, 65, REP_CSTR_FLD},
    {RT_DOKUMENTUM, 68, REP_CSTR_FLD}, {RT_DOKUMENTUM, 70, REP_DREF_FLD},
    {RT_DOKUMENTUM, 87, REP_DREF_FLD}, {RT_DOKUMENTUM, 89, DREF_FLD},
    {RT_DOKUMENTUM, 90, REP_DREF_FLD}, {RT_DOKUMENTUM, 161, DATE_FLD},
    {RT_PELDANY, 48, CSTR_FLD},      {RT_PELDANY, 53, DREF_FLD},    {RT_PELDANY, 89, DREF_FLD},
    {RT_PELDANY, 92, DREF_FLD},      {RT_SZEMELY, 48, CSTR_FLD},
  };
  for (auto& f : flds) EXPECT_EQ(Dbase_RtFldType(f.rt, f.fld), f.type) << f.rt << "." << f.fld;
  // Sub-record fields of the definition records.
  struct { int rt; unsigned fld; int subRt; } subs[] = {
    {RT_DEFINICIO, 46, RT_RTETEL}, {RT_DEFINICIO, 43, RT_MSZAB}, {RT_RTETEL, 43, RT_MSZAB},
    {RT_RTETEL, 42, RT_KSZAB},     {RT_MSZAB, 34, RT_MSZAB},     {RT_KSZAB, 43, RT_MSZAB},
    {RT_MSZAB, 38, RT_KSZAB},      {RT_DOKUMENTUM, 143, RT_CIMRESZ}, {RT_DOKUMENTUM, 52, RT_MURESZ},
    {RT_MURESZ, 51, RT_CIMRESZ},   {RT_DOKUMENTUM, 57, RT_IMPR},  {RT_DOKUMENTUM, 71, RT_SZEREP},
  };
  // The parameter of a sub-record type is a data file number, not a record type, so the type is
  // reached in two steps: in the listing, field 143 gives data file 70, and that file gives record
  // type 93. The pairs also contain a cycle, RT_MSZAB within RT_MSZAB, so code that walks the
  // types downwards cannot count on reaching an end.
  for (auto& s : subs) {
    TFieldType t = Dbase_RtFldType(s.rt, s.fld);
    // Stops the test here, because the parameter of another kind of type is no data file number
    // and the lookup below would be meaningless.
    ASSERT_TRUE(IsRepSubType(t)) << s.rt << "." << s.fld;
    EXPECT_EQ(_Dbase_DfRt(TDB_df(FldTypeParam(t))), s.subRt) << s.rt << "." << s.fld;
  }
  EXPECT_TRUE(IsCodedType(Dbase_RtFldType(RT_DOKUMENTUM, 54)));
  EXPECT_TRUE(IsCodedType(Dbase_RtFldType(RT_DOKUMENTUM, 66)));
  EXPECT_TRUE(IsCodedType(Dbase_RtFldType(RT_PELDANY, 56)));
  EXPECT_TRUE(IsCodedType(Dbase_RtFldType(RT_PELDANY, 66)));
  ASSERT_NE(Desc(RT_LIBDATAMAP), nullptr);
  EXPECT_EQ(Desc(RT_LIBDATAMAP)->FldNum, 16);
  EXPECT_STREQ(FldName(RT_DOLGOZO, 27), "JELSZO");
}

TEST_F(Sample, SubRecordDataFilesAreThoseWithoutDataSet) {
  for (int df = d_->DfOff; df < d_->DfOff + d_->DfNum; ++df) {
    int rt = DfRt(df), ds = DfDs(df);
    if (rt == 0xFF) {
      EXPECT_EQ(ds, 255) << df;  // unused slot
      continue;
    }
    EXPECT_NE(Desc(rt), nullptr) << df;
    // A used slot without a data set is legal: it describes sub-records, which live inside other
    // records. It still needs a descriptor, but there is no data set number to check.
    if (ds != 255) {
      EXPECT_GE(ds, d_->DsOff) << df;
      EXPECT_LT(ds, d_->DsOff + d_->DsNum) << df;
    }
  }
}

TEST_F(Sample, FieldTypesAndReferencesInsideTheirTables) {
  for (int rt = d_->RtOff; rt < d_->RtOff + d_->RtNum; ++rt) {
    const TRecTypeDesc* r = Desc(rt);
    if (!r) continue;
    // An ASSERT, not an EXPECT: the loop below indexes FTypes up to FldNum, so a shorter table has
    // to end the test before it is read past its end.
    ASSERT_EQ(r->FTypes.size(), r->FldNum) << rt;
    for (unsigned i = 0; i < r->FldNum; ++i) {
      TFieldType t = r->FTypes[i];
      unsigned fld = r->FldOff + i;
      EXPECT_TRUE(TypedCode(t)) << rt << "." << fld << " type " << std::hex << t;
      if (IsCodedType(t)) {
        // The parameter is the absolute number of a code list, so it runs from CodOff up to, but
        // not including, CodOff + CodNum. With CodOff 1 and five lists, 1 to 5 are valid and 0 is
        // not.
        EXPECT_GE(FldTypeParam(t), d_->CodOff) << rt << "." << fld;
        EXPECT_LT(FldTypeParam(t), unsigned(d_->CodOff + d_->CodNum)) << rt << "." << fld;
      }
      if (IsAttrType(t)) {
        EXPECT_GE(FldTypeParam(t), d_->AttrOff) << rt << "." << fld;
        // The upper limit is an ASSERT since the parameter is used as an index into AttrStrs on
        // the next line.
        ASSERT_LT(FldTypeParam(t), unsigned(d_->AttrOff + d_->AttrNum)) << rt << "." << fld;
        EXPECT_LE(d_->AttrStrs[FldTypeParam(t) - d_->AttrOff].size(), 16u);
      }
      if (IsRepSubType(t)) {
        int df = int(FldTypeParam(t));
        ASSERT_TRUE(Dbase_IsDf(d_, df)) << rt << "." << fld;
        // The other side of the rule for data files without a data set: a sub-record field may
        // lead only to such a file, never to one whose records are stored on their own.
        EXPECT_EQ(DfDs(df), 255) << rt << "." << fld;
        EXPECT_NE(Desc(DfRt(df)), nullptr) << rt << "." << fld;
      }
    }
    // Unused places in the list of main fields hold 0xFF and are passed over; the others must be
    // fields of this record type.
    for (uint8_t m : r->Mains)
      if (m != 0xFF) {
        EXPECT_TRUE(Dbase_CheckRtFld(TDB_rt(rt), m)) << rt << " main " << int(m);
      }
  }
}

TEST_F(Sample, FixedIndexes) {
  struct { int id; TFieldType key; unsigned status; } fixed[] = {
    {IF_RENDNEV, CSTR_FLD, NDX_egyedi},     {IF_BELEPETT, CSTR_FLD, NDX_egyedi},
    {IF_HALMAZTUL, DREF_FLD, 0},            {IF_FELHASZN, CSTR_FLD, NDX_egyedi},
    {IF_MEGJEGYZES, CSTR_FLD, 0},           {IF_VONALKOD, CSTR_FLD, NDX_egyedi},
    {IF_PLDDOK, DREF_FLD, NDX_nodel},       {IF_KERKERDNEV, CSTR_FLD, NDX_egyedi},
    {IF_KULSOAZON, CSTR_FLD, 0},            {IF_SYSTEM, CSTR_FLD, 0},
    {IF_CIM, CSTR_FLD, 0},                  {IF_SZAVAK, CSTR_FLD, NDX_posting},
    {IF_SZERZO, CSTR_FLD, NDX_posting | NDX_kapcsolodo}, {IF_ISBN, CSTR_FLD, 0},
    {IF_BEVITEL, DATE_FLD, 0},
  };
  for (auto& f : fixed) {
    const TNdxDesc& x = If(f.id);
    EXPECT_EQ(x.KeyType, f.key) << f.id;
    EXPECT_EQ(x.Status, f.status) << f.id;
    // An upper limit is enough to catch the marker as well, as long as the sets end at or below
    // 255: a fixed index without a set would carry 255 and fail.
    EXPECT_LT(x.NdxSet, d_->IsOff + d_->IsNum) << f.id;
  }
  EXPECT_EQ(If(IF_KIADO).Table, TBL_JELES);
  // Every index has a real collation table and a key type that orders; unused ones have no set.
  for (int id = d_->IfOff; id < d_->IfOff + d_->IfNum; ++id) {
    const TNdxDesc& x = If(id);
    EXPECT_GE(x.Table, d_->TblOff) << id;
    EXPECT_LT(x.Table, d_->TblOff + d_->TblNum) << id;
    EXPECT_TRUE(x.KeyType == CSTR_FLD || x.KeyType == DREF_FLD || x.KeyType == DATE_FLD ||
                x.KeyType == INT_FLD || x.KeyType == LONG_FLD || x.KeyType == WORD_FLD)
        << id;
    // Masks out the four known flags; whatever bit is left over would be a status the test knows
    // nothing about.
    EXPECT_EQ(x.Status & ~(NDX_egyedi | NDX_posting | NDX_kapcsolodo | NDX_nodel), 0) << id;
    bool named = d_->IfNames[id - d_->IfOff][0] != 0;
    // Name and set go together in both directions: an empty name requires set 255, and a named
    // index requires a real set. Checking one direction only would let a half-filled slot through.
    EXPECT_EQ(named, x.NdxSet != 255) << id;
    EXPECT_LE(std::strlen(d_->IfLNames[id - d_->IfOff]), 32u) << id;
  }
  // Connected index: fed through the inverse references of the persons' data file.
  const TInvRefList* inv = d_->InvRefs[DF_SZEMELY - d_->DfOff];
  ASSERT_NE(inv, nullptr);
  ASSERT_EQ(inv->Num, 1);
  EXPECT_EQ(inv->If[0], IF_SZERZO);
}

// Walks three tables that tie fields to other things: index entries, back references and limits on
// what a reference may point to. Each entry is checked from both ends, the field's type on one
// side and the index or the target data file on the other.
TEST_F(Sample, IndexEntriesBackReferencesAndConstraints) {
  // Collects the indexes that at least one entry feeds; compared with the list of required indexes
  // after the loop.
  std::set<int> fed;
  for (int rt = d_->RtOff; rt < d_->RtOff + d_->RtNum; ++rt) {
    // The whole table may be empty, or a single record type may have a null entry. Both mean that
    // the type has no index entries, so neither is an error.
    const TRecIdxDesc* x = d_->RecIdxDescs.empty() ? nullptr : d_->RecIdxDescs[rt - d_->RtOff];
    if (!x) continue;
    ASSERT_NE(Desc(rt), nullptr) << rt;
    ASSERT_EQ(x->Desc.size(), x->DescNum);
    for (const TFieldIdxDesc& e : x->Desc) {
      TFieldType t = Dbase_RtFldType(TDB_rt(rt), e.FieldNo);
      EXPECT_NE(t, 0xFFFF) << rt << "." << int(e.FieldNo);
      // An entry either names no data file, marked by 255, or names one that holds this very
      // record type.
      EXPECT_TRUE(e.UseDfile == 255 || _Dbase_DfRt(e.UseDfile) == rt) << rt;
      // An entry with index -1 names no index and is allowed only on a sub-record field, with mode
      // 0. The continue is needed because the checks below use the number to look up an index
      // descriptor.
      if (e.IdxFile == -1) {
        EXPECT_TRUE(IsRepSubType(t)) << rt << "." << int(e.FieldNo);
        EXPECT_EQ(e.IdxMode, 0);
        continue;
      }
      ASSERT_GE(e.IdxFile, d_->IfOff) << rt;
      ASSERT_LT(e.IdxFile, d_->IfOff + d_->IfNum) << rt;
      const TNdxDesc& n = If(e.IdxFile);
      EXPECT_NE(n.NdxSet, 255) << "index " << e.IdxFile << " has no set";
      fed.insert(e.IdxFile);
      // The mode chooses how the key is made. Zero and above is the number of a key-cutting mode,
      // -2 takes the value as it is, and -3 belongs to connected indexes.
      if (e.IdxMode >= 0) {
        EXPECT_LT(e.IdxMode, d_->IndOff + d_->IndNum) << rt;
        // Text keys; the interval and the year mode also make number keys for a number index.
        PIndInfo m = Dbase_IndexMode(d_, e.IdxMode);
        // A null mode counts as cut 0. The mask drops the other bits of cut_type, so a mode with
        // extra flags is still recognised as interval or year.
        unsigned cut = m ? (m->cut_type & CUT_MODE) : 0;
        // Only these two cuts may feed a LONG_FLD index. They may also feed a text index, in which
        // case the check below applies to them as to any other mode.
        bool numberKeys = (cut == CUT_INTV || cut == CUT_YEAR) && n.KeyType == LONG_FLD;
        if (!numberKeys) {
          EXPECT_EQ(n.KeyType, CSTR_FLD) << rt << "." << int(e.FieldNo);
        }
      } else if (e.IdxMode == -2) {
        // Value as is: reference into a reference index, date into a date index, code text.
        TFieldType want = IsRef(t) ? DREF_FLD : t == DATE_FLD ? DATE_FLD : CSTR_FLD;
        EXPECT_EQ(n.KeyType, want) << rt << "." << int(e.FieldNo);
        // Needed besides the key type check, because text is the fallback there: an INT_FLD entry
        // in a text index would pass the line above and is caught only here.
        EXPECT_TRUE(IsRef(t) || t == DATE_FLD || IsCodedType(t)) << rt << "." << int(e.FieldNo);
      } else {
        EXPECT_EQ(e.IdxMode, -3) << rt;
        EXPECT_TRUE(n.Status & NDX_kapcsolodo) << rt;
      }
    }
  }
  // Having a descriptor is not enough: an index that no entry feeds would stay empty without any
  // error. Fixed indexes left out of this list are not required to have an entry.
  for (int id : {IF_RENDNEV, IF_HALMAZTUL, IF_FELHASZN, IF_MEGJEGYZES, IF_KERKERDNEV, IF_KULSOAZON,
                 IF_SYSTEM, IF_CIM, IF_ISBN, IF_SZAVAK, IF_SZERZO, IF_PLDDOK})
    EXPECT_TRUE(fed.count(id)) << "index " << id << " is fed by no field";

  for (int rt = d_->RtOff; rt < d_->RtOff + d_->RtNum; ++rt) {
    const TRecBackDesc* x = d_->RecBackDescs.empty() ? nullptr : d_->RecBackDescs[rt - d_->RtOff];
    if (!x) continue;
    for (const TBackRefDesc& e : x->Desc) {
      EXPECT_TRUE(IsRef(Dbase_RtFldType(TDB_rt(rt), e.FldNo))) << rt << "." << int(e.FldNo);
      // The back field exists in the record types the field may point to.
      for (int df = d_->DfOff; df < d_->DfOff + d_->DfNum; ++df) {
        // Narrows the loop to files the reference could really lead to: the one named by the entry
        // if it names one, and in any case a used slot that belongs to a data set.
        if ((e.Dfile != 255 && df != e.Dfile) || DfDs(df) == 255 || DfRt(df) == 0xFF) continue;
        // Files that the constraints forbid for this field are skipped, so they need no back
        // field. For each file that remains, the back field must itself be a reference in that
        // file's record type, otherwise the two-way link could not be kept.
        if (!Dbase_IsDfileConstraintEnforced(TDB_rt(rt), e.FldNo, df, e.UseDfile)) continue;
        EXPECT_TRUE(IsRef(Dbase_RtFldType(TDB_rt(DfRt(df)), e.BackFldNo)))
            << rt << "." << int(e.FldNo) << " -> df " << df;
      }
    }
  }
  for (const TDrefDf& e : d_->DrefDf) {
    EXPECT_TRUE(IsRef(Dbase_RtFldType(e.Rt, e.Fld))) << int(e.Rt) << "." << int(e.Fld);
    EXPECT_TRUE(Dbase_IsDf(d_, e.Df)) << int(e.Df);
    // The target of a constraint has to be a data file with stored records; a sub-record file
    // cannot be referred to.
    EXPECT_NE(DfDs(e.Df), 255);
    EXPECT_TRUE(e.Rf == 255 || _Dbase_DfRt(e.Rf) == e.Rt);
  }
  // Copies point into books and volumes only.
  EXPECT_TRUE(Dbase_IsDfileConstraintEnforced(RT_PELDANY, 53, DF_DOK, DF_PELDANY));
  EXPECT_TRUE(Dbase_IsDfileConstraintEnforced(RT_PELDANY, 53, DF_KOTET, DF_PELDANY));
  EXPECT_FALSE(Dbase_IsDfileConstraintEnforced(RT_PELDANY, 53, DF_IDOSZAM, DF_PELDANY));
  // Two files are permitted for this field, yet the lookup gives a single one, and it has to be
  // DF_DOK.
  EXPECT_EQ(Dbase_FindDrefRefDf(RT_PELDANY, 53), DF_DOK);
}

// ---- Names ----

const char* const kKeywords[] = {"KERESS", "VETITS", "UTALJ", "SZUKITS", "NEVEZD", "RENDEZD",
                                 "VALOGASS", "INDEX", "MEZO", "SZERINT", "HALMAZT", "AHOL", "URES",
                                 "NEMURES", "VAN", "ES", "VAGY", "FOMEZO"};

// A name the query scanner reads as one identifier and not as a record reference.
std::string NameProblem(const char* n) {
  if (!n) return "NULL";
  std::string s = n;
  if (s.empty()) return "empty";
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(s[0]) && s[0] != '_') return "does not start with a letter";
  for (char c : s)
    if (!letter(c) && !digit(c) && c != '_') return "not an identifier";
  // Counts the leading letters; the rest of the name decides below whether it looks like a record
  // reference.
  size_t l = 0;
  while (l < s.size() && letter(s[l])) ++l;
  // One or two letters followed by one to eight digits are refused: "AB12" has two letters and two
  // digits. "ABC12" passes because of its third letter, "AB123456789" because nine digits are too
  // many, and "A1B" because its tail is not all digits.
  if (l >= 1 && l <= 2 && s.size() - l >= 1 && s.size() - l <= 8) {
    bool digits = true;
    for (size_t i = l; i < s.size(); ++i) digits = digits && digit(s[i]);
    if (digits) return "reads as a record reference";
  }
  // The whole name is compared, case included, so "INDEX" is refused while "INDEXEK" and "Index"
  // pass.
  for (const char* k : kKeywords)
    if (s == k) return "a keyword";
  return "";
}

TEST_F(Sample, EveryUsedNameSlotIsAText) {
  ASSERT_NE(d_->ThName, nullptr);
  // An ASSERT inside a lambda leaves only the lambda, so a table of the wrong size is reported and
  // the calls after it still run.
  auto all = [](const char* what, const std::vector<const char*>& v, size_t n) {
    ASSERT_EQ(v.size(), n) << what;
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NE(v[i], nullptr) << what << "[" << i << "]";
  };
  all("DsNames", d_->DsNames, d_->DsNum);
  all("DfNames", d_->DfNames, d_->DfNum);
  all("DfLNames", d_->DfLNames, d_->DfNum);
  all("IsNames", d_->IsNames, d_->IsNum);
  all("IfNames", d_->IfNames, d_->IfNum);
  all("IfLNames", d_->IfLNames, d_->IfNum);
  all("RtNames", d_->RtNames, d_->RtNum);
  all("CodNames", d_->CodNames, d_->CodNum);
  all("AttrNames", d_->AttrNames, d_->AttrNum);
  all("IndNames", d_->IndNames, d_->IndNum);
  all("TblNames", d_->TblNames, d_->TblNum);
  all("WordsNames", d_->WordsNames, d_->WordsNum);
  all("FormaNames", d_->FormaNames, d_->FormaNum);
  all("FormaListNames", d_->FormaListNames, d_->FormaListNum);
  // Each inner list is given its own size as the expected one, so the size check cannot fail here
  // and only null texts are looked for.
  for (auto& l : d_->CodStrs) all("CodStrs", l, l.size());
  for (auto& l : d_->AttrStrs) all("AttrStrs", l, l.size());
  for (int rt = d_->RtOff; rt < d_->RtOff + d_->RtNum; ++rt) {
    const TRecTypeDesc* r = Desc(rt);
    const auto* names = d_->FldNames[rt - d_->RtOff];
    if (!r) continue;
    ASSERT_NE(names, nullptr) << rt;
    all(("FldNames of " + std::to_string(rt)).c_str(), *names, r->FldNum);
  }
}

TEST_F(Sample, NamesAreIdentifiersAndUnique) {
  std::set<std::string> sysNames;
  // Gathered first, since the names of each record type are compared with them: a field of its own
  // with a system field's name would make that name ambiguous.
  for (unsigned f = SYS_fldmin; f <= SYS_fldmax; ++f) sysNames.insert(FldName(SYS_rt, f));
  auto check = [](const char* what, const char* n) {
    std::string p = NameProblem(n);
    EXPECT_EQ(p, "") << what << " " << (n ? n : "NULL");
  };
  std::set<std::string> seen;
  for (int df = d_->DfOff; df < d_->DfOff + d_->DfNum; ++df) {
    const char* n = d_->DfNames[df - d_->DfOff];
    check("data file", n);
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
  // Emptied between the kinds of names, so uniqueness is required within a kind only; a data file
  // and a record type may have the same name.
  seen.clear();
  for (int rt = d_->RtOff; rt < d_->RtOff + d_->RtNum; ++rt) {
    if (!Desc(rt)) continue;
    check("record type", d_->RtNames[rt - d_->RtOff]);
    EXPECT_TRUE(seen.insert(d_->RtNames[rt - d_->RtOff]).second);
    std::set<std::string> own;
    for (const char* n : *d_->FldNames[rt - d_->RtOff]) {
      check("field", n);
      EXPECT_TRUE(own.insert(n).second) << rt << " " << n;
      // The system record type is left out because its own names are the ones in the set, and each
      // of them would be reported.
      if (rt != SYS_rt) {
        EXPECT_FALSE(sysNames.count(n)) << rt << " " << n;
      }
    }
  }
  seen.clear();
  for (int id = d_->IfOff; id < d_->IfOff + d_->IfNum; ++id) {
    const char* n = d_->IfNames[id - d_->IfOff];
    // Unused indexes have an empty name. Several of them may exist, and without this line they
    // would fail both as bad names and as duplicates.
    if (!*n) continue;
    check("index", n);
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
  seen.clear();
  for (const char* n : d_->FormaNames) EXPECT_TRUE(seen.insert(n).second) << n;
  // The set is not emptied before this loop: forms and form lists share one name space, so a list
  // may not repeat a form's name.
  for (const char* n : d_->FormaListNames) EXPECT_TRUE(seen.insert(n).second) << n;
  EXPECT_FALSE(seen.count("FOMEZO"));
  // Set names need not be identifiers; the one character ruled out here is the dot.
  for (const char* n : d_->IsNames) EXPECT_EQ(std::strchr(n, '.'), nullptr) << n;
  for (const char* n : d_->DsNames) EXPECT_EQ(std::strchr(n, '.'), nullptr) << n;
}

// The field numbers of mintanum.h, which the MARC export, the importer and the server use, name
// the fields the description declares under those names, with the record types given there.
TEST_F(Sample, NamedFieldNumbersAreTheDescriptions) {
  struct Named {
    int rt;
    const char* name;
    unsigned no;
  };
// Turns each row of the field table into an entry with the name as text and the constant's value.
// The number written in the row is dropped, so the constants themselves are tested: a row with
// prefix P and name X yields "X" and P_X.
#define MINTA_FIELD_ROW(rt, prefix, name, no) {rt, #name, prefix##_##name},
  const Named named[] = {MINTA_FIELDS(MINTA_FIELD_ROW)};
#undef MINTA_FIELD_ROW
  for (const Named& f : named) {
    const char* n = FldName(f.rt, f.no);
    ASSERT_NE(n, nullptr) << f.rt << "/" << f.no << " " << f.name;
    EXPECT_STREQ(n, f.name) << "record type " << f.rt << ", field " << f.no;
    EXPECT_TRUE(Dbase_CheckRtFld(TDB_rt(f.rt), f.no)) << f.rt << "/" << f.no;
  }
}

// ---- Key cutting, word lists, forms ----

TEST_F(Sample, KeyCuttingAndWordLists) {
  for (int m = d_->IndOff; m < d_->IndOff + d_->IndNum; ++m) {
    const KC_T* kc = d_->IndexModes[m - d_->IndOff];
    ASSERT_NE(kc, nullptr) << m;
    ASSERT_NE(kc->sep, nullptr) << m;
    EXPECT_NE(kc->sep[0], 0) << m;
    for (int16_t wl : {kc->exl_words, kc->words}) {
      // A low byte of 0xFF means no word list, so both -1 and 255 count as none and are not
      // checked against the table.
      if ((wl & 0xFF) == 0xFF) continue;
      EXPECT_GE(wl, d_->WordOff) << m;
      EXPECT_LT(wl, d_->WordOff + d_->WordsNum) << m;
    }
    EXPECT_LE(kc->keylen, 127) << m;
  }
  EXPECT_EQ(d_->IndexModes[IND_SZO]->cut_type, CUT_WORD);
  EXPECT_EQ(d_->IndexModes[IND_EVKOZ]->cut_type, CUT_YEAR);
  EXPECT_EQ(d_->IndexModes[IND_EVSZO]->cut_type, CUT_YEAR);
  EXPECT_EQ(d_->IndexModes[IND_JELOLT]->cut_type, CUT_AFULL);
  EXPECT_NE(d_->IndexModes[IND_TELJES_NEV]->Subst, 0);
  // Sorted for search by halving, in the own set's case-insensitive order.
  for (const TWordInfo* w : d_->WordLists) {
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->words.size(), w->num);
    for (size_t i = 1; i < w->words.size(); ++i) {
      const unsigned char *a = (const unsigned char*)w->words[i - 1], *b = (const unsigned char*)w->words[i];
      // Stays 0 when the two words match to the end, and the strict comparison after the loop then
      // fails; a list with duplicates is thus refused as well as one out of order.
      int cmp = 0;
      for (; *a || *b; ++a, ++b) {
        // From 84 up, codes that differ only in the lowest bit are the two cases of one letter: 84
        // and 85 are equal here, 85 and 86 are not. When one word ends first, its closing zero
        // differs from the other's code, so the shorter word sorts first and the loop stops there.
        if (*a == *b || (*a >= 84 && (*a ^ *b) == 1)) continue;
        cmp = int(*a) - int(*b);
        break;
      }
      EXPECT_LT(cmp, 0) << w->words[i - 1] << " / " << w->words[i];
    }
  }
  for (const TConvTable* t : d_->ConvTables) {
    ASSERT_NE(t, nullptr);
    for (unsigned c = 0; c < 512; ++c) EXPECT_NE(t->w[c], 0x2000) << c;
  }
}

TEST_F(Sample, FormsAndFormLists) {
  for (unsigned n = 0; n < d_->FormaNum; ++n) {
    const TForma* f = d_->pFormak[n];
    ASSERT_NE(f, nullptr) << n;
    ASSERT_EQ(f->Szeletek.size(), f->nSzelet) << n;
    EXPECT_LE(f->nNotEmptySzelet, f->nSzelet) << n;
    EXPECT_GT(f->MaxStringLen, 0) << n;
    for (const TSzelet* s : f->Szeletek) {
      ASSERT_NE(s, nullptr);
      switch (s->DescType) {
        case DT_CONST: EXPECT_NE(s->pConst, nullptr) << n; break;
        // The slice points to another form by number; only the upper limit is tested.
        case DT_SAME_REC: EXPECT_LT(s->FormaLista, int(d_->FormaNum)) << n; break;
        case DT_ALL_DREF: EXPECT_GT(s->FD.Len, 0) << n; break;
        case DT_FIELD_DESC: {
          EXPECT_GT(s->FD.Len, 0) << n;
          ASSERT_GE(f->RecType, 0) << n;
          // The field is looked up in the form's record type, hence the ASSERT above that the form
          // has one.
          TFieldType t = Dbase_RtFldType(f->RecType, s->FD.iField);
          EXPECT_NE(t, 0xFFFF) << "form " << n << " field " << int(s->FD.iField);
          int fl = s->FD.iFormaLista;
          // Zero on a plain field is passed over. On a reference or a sub-record field it is
          // checked as form number 0.
          if (fl != 0 || IsRef(t) || IsRepSubType(t)) {
            // Besides the two special values, the sign tells the kinds apart: zero and above is a
            // form, a negative value is a form list whose number is in the low 15 bits. For
            // example, -32766 has the low bits 0x0002 and means list 2.
            bool known = fl == 0x1FC || fl == 0x1FE || (fl >= 0 && fl < d_->FormaNum) ||
                         (fl < 0 && (fl & 0x7FFF) < d_->FormaListNum);
            EXPECT_TRUE(known) << "form " << n << " field " << int(s->FD.iField) << " " << fl;
          }
          break;
        }
        default: ADD_FAILURE() << "form " << n << " slice kind " << s->DescType;
      }
    }
  }
  for (unsigned n = 0; n < d_->FormaListNum; ++n) {
    const TFormaLista* l = d_->pFormaListak[n];
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->Tags.size(), l->nTag);
    for (const TFormaListaTag& t : l->Tags) {
      ASSERT_GE(t.iForma, 0);
      ASSERT_LT(t.iForma, d_->FormaNum);
      // A tag gives its record type a form, and that form must be made for the same type, since
      // its slices read fields by number and would otherwise pick up unrelated ones.
      EXPECT_EQ(d_->pFormak[t.iForma]->RecType, t.RecType) << "form list " << n;
    }
  }
  EXPECT_EQ(d_->pFormaListak[FL_URES]->nTag, 0);
  // Every record type that has records has a form in the basic list.
  std::set<int> tagged;
  for (const TFormaListaTag& t : d_->pFormaListak[FL_ALAP]->Tags) tagged.insert(t.RecType);
  for (int df = d_->DfOff; df < d_->DfOff + d_->DfNum; ++df)
    if (DfRt(df) != 0xFF) {
      // The loop also takes in data files without a data set, so the sub-record types need a form
      // in the basic list too.
      EXPECT_TRUE(tagged.count(DfRt(df))) << "df " << df;
    }
}

// Two separate builds must give no difference. Other tests depend on this, such as the one that
// compares the output of the dbdump tool with the listing of a description built in the test
// itself.
TEST(SampleDescription, IsTheSameEveryTime) {
  auto a = MakeSampleDescription();
  auto b = MakeSampleDescription();
  EXPECT_EQ(CompareDescriptions(*a, *b), "");
}

}  // namespace

namespace {

// Own code of an ISO-8859-2 character.
unsigned Code(unsigned char iso) { return AsciiToUserCh(iso); }

TEST(SampleCollation, CoarseExactAndPunctuationTables) {
  auto d = MakeSampleDescription();
  const TConvTable& jeles = *d->ConvTables[minta::TBL_JELES - d->TblOff];
  const TConvTable& keres = *d->ConvTables[minta::TBL_KERES - d->TblOff];
  const TConvTable& pontos = *d->ConvTables[minta::TBL_PONTOS - d->TblOff];
  // Reads the first byte only, so each literal has to be a single ISO-8859-2 byte; in a multi-byte
  // encoding the accented letters would be compared by their lead bytes. Code 0 is refused because
  // it weighs nothing and would make the comparisons pointless.
  auto w = [](const TConvTable& t, const char* iso) {
    unsigned c = Code((unsigned char)iso[0]);
    EXPECT_NE(c, 0u) << iso;
    return t.w[c];
  };
  // Coarse: case and accents folded, punctuation ignored, blank weighed.
  EXPECT_EQ(w(keres, "a"), w(keres, "A"));
  EXPECT_EQ(w(keres, "a"), w(keres, "á"));
  EXPECT_EQ(w(keres, "o"), w(keres, "Ő"));
  EXPECT_EQ(w(keres, "u"), w(keres, "ü"));
  EXPECT_LT(w(keres, "a"), w(keres, "b"));
  EXPECT_LT(w(keres, "z"), 0x2000);
  EXPECT_EQ(w(keres, "."), 0);
  EXPECT_EQ(w(keres, "-"), 0);
  EXPECT_GT(w(keres, " "), 0);
  EXPECT_LT(w(keres, " "), w(keres, "0"));
  EXPECT_LT(w(keres, "9"), w(keres, "a"));
  // Exact: case folded, accents in Hungarian order, punctuation weighed.
  EXPECT_EQ(w(pontos, "a"), w(pontos, "A"));
  EXPECT_EQ(w(pontos, "ö"), w(pontos, "Ö"));
  // Comparing neighbours is enough, as the order carries over along the chain. The closing "p"
  // shows that all the accented forms come before the next letter.
  const char* order[] = {"o", "ó", "ö", "ő", "p"};
  for (int i = 1; i < 5; ++i) EXPECT_LT(w(pontos, order[i - 1]), w(pontos, order[i])) << order[i];
  const char* uorder[] = {"u", "ú", "ü", "ű", "v"};
  for (int i = 1; i < 5; ++i) EXPECT_LT(w(pontos, uorder[i - 1]), w(pontos, uorder[i])) << uorder[i];
  EXPECT_LT(w(pontos, "a"), w(pontos, "á"));
  EXPECT_LT(w(pontos, "á"), w(pontos, "b"));
  EXPECT_GT(w(pontos, "."), 0);
  EXPECT_NE(w(pontos, "."), w(pontos, ","));
  EXPECT_LT(w(pontos, "."), w(pontos, "0"));
  // Punctuation table: the coarse table with the codes up to 83 weighed.
  for (unsigned c = 0; c < 512; ++c) {
    // The full stop weighs 0 in the coarse table and therefore takes its exact weight here, while
    // the blank already has a coarse weight and keeps it. A code above 83 with coarse weight 0
    // stays at 0.
    unsigned want = (c <= 83 && keres.w[c] == 0) ? pontos.w[c] : keres.w[c];
    EXPECT_EQ(jeles.w[c], want) << c;
  }
  EXPECT_GT(w(jeles, "."), 0);
  EXPECT_EQ(w(jeles, "a"), w(jeles, "á"));
  // Markup codes weigh nothing anywhere.
  for (unsigned c : {0u, 6u, 14u, 15u, 16u, 17u, 20u, 27u, 31u}) {
    EXPECT_EQ(keres.w[c], 0) << c;
    EXPECT_EQ(pontos.w[c], 0) << c;
  }
}

TEST(SampleOwnTexts, KeyCharactersAndWordsAreOwnSetTexts) {
  auto d = MakeSampleDescription();
  // The word lists convert back to their ISO-8859-2 words.
  const TWordInfo* stop = d->WordLists[minta::WL_STOP - d->WordOff];
  // A set, because only the content matters here; the order of the stored words follows the own
  // codes and is tested elsewhere.
  std::set<std::string> words;
  for (const char* s : stop->words) {
    char iso[64];
    UserToAsciiN(s, iso, sizeof iso);
    words.insert(iso);
  }
  EXPECT_EQ(words, (std::set<std::string>{"a", "az", "egy", "es", "the", "der", "die", "das"}));
  const KC_T* isbn = d->IndexModes[minta::IND_ISBN - d->IndOff];
  char kill[16];
  UserToAsciiN(isbn->kill_chs, kill, sizeof kill);
  EXPECT_STREQ(kill, "- ");
  // Measured on the stored text, not on the converted one: the hyphen and the blank each take one
  // byte in the own set.
  EXPECT_EQ(std::strlen(isbn->kill_chs), 2u);
  // The field-number before-text: two blanks and the code 0x133.
  const TSzelet* s = d->pFormak[19]->Szeletek[2];
  std::string before = s->FD.pElotte;
  // Two bytes for the blanks and two for the mark, which is stored as 0x03 followed by 0x33. The
  // length is asserted first because the substr calls below depend on it.
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before.substr(0, 2), OwnText("  "));
  EXPECT_EQ(before.substr(2), "\x03\x33");
}

}  // namespace
