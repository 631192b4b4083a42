// A description with one field of each of the 24 typed kinds, sub-records three levels deep, and
// code and attribute lists of several sizes, for the typed record model tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbbuilder.h"
#include "labchk.h"
#include "labrec.h"
#include "memrec.h"
#include "packet.h"

namespace mrtest {

// Supplies the database description and helpers that the typed record tests run on. BuildDesc
// assembles five data files with their record types and lists, MrTest installs that description as
// the global DbaseInfo for each test and restores the former one afterwards, and Rec makes an
// empty record in one of the data files. The enums, MainType and MainName belong together: they
// define the fields of the main record type by number.
enum : unsigned { DF_MAIN = 48, DF_SUB1 = 50, DF_SUB2 = 51, DF_SUB3 = 52, DF_OTHER = 53 };
enum : unsigned { RT_MAIN = 20, RT_SUB1 = 21, RT_SUB2 = 22, RT_SUB3 = 23, RT_OTHER = 24 };
// Numbers run without gaps because MainType and MainName use f - 16 as an index. A new field needs
// an entry at the same position in both tables, and F_PASS must stay last, as the loop in
// BuildDesc ends there.
enum : unsigned {
  F_CHAR = 16, F_BYTE, F_INT, F_WORD, F_LONG, F_DWORD, F_FLOAT, F_DATE, F_DREF, F_CODED, F_ATTR,
  F_CSTR, F_VBUFF, F_RCHAR, F_RBYTE, F_RINT, F_RWORD, F_RLONG, F_RDWORD, F_RFLOAT, F_RDATE,
  F_RDREF, F_RCSTR, F_RSUB, F_CODED0, F_ATTR9, F_ATTR16, F_PASS,
};  // 16 .. 43

// f must be in 16 to 43. F_CODED is 25, so entry 9 gives the coded type bound to list 1.
inline TFieldType MainType(unsigned f) {
  static const TFieldType t[] = {
      CHAR_FLD, BYTE_FLD, INT_FLD, WORD_FLD, LONG_FLD, DWORD_FLD, FLOAT_FLD, DATE_FLD, DREF_FLD,
      TFieldType(CODED_FLD | 1), TFieldType(ATTR_FLD | 1), CSTR_FLD, VBUFF_FLD, REP_CHAR_FLD,
      REP_BYTE_FLD, REP_INT_FLD, REP_WORD_FLD, REP_LONG_FLD, REP_DWORD_FLD, REP_FLOAT_FLD,
      REP_DATE_FLD, REP_DREF_FLD, REP_CSTR_FLD, TFieldType(REP_SUB_FLD | DF_SUB1),
      TFieldType(CODED_FLD | 2), TFieldType(ATTR_FLD | 2), TFieldType(ATTR_FLD | 3), CSTR_FLD};
  return t[f - 16];
}

inline const char* MainName(unsigned f) {
  static const char* const n[] = {
      "KAR", "BAJT", "EGESZ", "SZO", "HOSSZU", "DSZO", "LEBEGO", "DATUM", "HIV", "KOD", "ATTR",
      "SZOVEG", "PUFFER", "RKAR", "RBAJT", "REGESZ", "RSZO", "RHOSSZU", "RDSZO", "RLEBEGO",
      "RDATUM", "RHIV", "RSZOVEG", "AL", "KOD0", "ATTR9", "ATTR16", "JELSZO"};
  return n[f - 16];
}

// The low byte of a sub-record type is the data file of the sub-records, which chains the main
// type to AL1, AL1 to AL2 and AL2 to AL3.
inline std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(DF_MAIN, "a", "Fő", RT_MAIN, 1);
  b.DataFile(DF_SUB1, "c", "Al1", RT_SUB1);
  b.DataFile(DF_SUB2, "d", "Al2", RT_SUB2);
  b.DataFile(DF_SUB3, "e", "Al3", RT_SUB3);
  b.DataFile(DF_OTHER, "f", "Más", RT_OTHER, 1);
  // Fields 3 and 7 are declared here once, yet records of the main type can hold them too.
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13).Gaps(CSTR_FLD, "S%u").Field(3, "MEGJ", CSTR_FLD).Field(7, "BEVITEL", DATE_FLD);
  auto& m = b.RecType(RT_MAIN, "FO");
  for (unsigned f = F_CHAR; f <= F_PASS; ++f) m.Field(f, MainName(f), MainType(f));
  b.RecType(RT_SUB1, "AL1").Mains({16}).Field(16, "NEV", CSTR_FLD).Field(17, "SZAM", WORD_FLD)
      .Field(18, "BELSO", TFieldType(REP_SUB_FLD | DF_SUB2));
  b.RecType(RT_SUB2, "AL2").Field(16, "NEV2", CSTR_FLD)
      .Field(17, "MELYEBB", TFieldType(REP_SUB_FLD | DF_SUB3));
  b.RecType(RT_SUB3, "AL3").Field(16, "SZINT", CSTR_FLD);
  b.RecType(RT_OTHER, "MAS").Field(16, "X", CSTR_FLD);
  b.CodeList(1, "KOD", {"egy", "kettő", "három"});
  // A list without names can be bound to a field but has no valid value.
  b.CodeList(2, "URES", {});
  b.AttrList(1, "HAROM", {"olvas", "ír", "töröl"});
  b.AttrList(2, "KILENC", {"a", "b", "c", "", "e", "f", "g", "h", "i"});  // bit 3 has no name
  b.AttrList(3, "TIZENHAT", {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9", "b10",
                             "b11", "b12", "b13", "b14", "b15"});
  return b.Build();
}

class MrTest : public ::testing::Test {
 protected:
  // Built on first use and then shared by the tests of the process, so a test must not change it;
  // one that needs another description points DbaseInfo elsewhere, and TearDown puts the old
  // pointer back.
  static TDbaseInfo* Desc() {
    static std::unique_ptr<TDbaseInfo> d = BuildDesc();
    return d.get();
  }
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Desc();
    LabResetState();
    PacketMemReset();
  }
  void TearDown() override {
    PacketMemReset();
    DbaseInfo = saved_;
    LabResetState();
  }
  PDbaseInfo saved_ = nullptr;
};

// A record of data file df with reference recno (UniqNum 1).
struct Rec {
  CAutoMr h;
  // Without a record number the reference stays as NewMemRec made it. EXPECT is used because the
  // ASSERT macros return from the function, which a constructor does not allow.
  explicit Rec(unsigned df, unsigned recno = NULL_RECNO) {
    EXPECT_EQ(1, NewMemRec(&h.Mr, TDB_df(df)));
    if (recno != NULL_RECNO) {
      h.Mr.DbRec->Dref.RecId.RecNo = recno;
      h.Mr.DbRec->Dref.UniqNum = 1;
    }
  }
  PMemRec mr() { return &h.Mr; }
};

// Converts literal text, by way of Unicode, to the encoding of the text fields. The result is a
// temporary, so its c_str() is good just within the calling expression.
inline std::string Own(const std::string& iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }

}  // namespace mrtest
