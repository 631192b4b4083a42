// Fixtures of the field-path and field-text tests: the sample description, and a small
// description with the kinds the sample lacks (FLOAT, DWORD, a short attribute list, deep
// self-nesting sub-records).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbbuilder.h"
#include "fldget.h"
#include "fldpath.h"
#include "labrec.h"
#include "packet.h"
#include "qvunicode.h"
#include "sample_desc.h"

namespace fptest {

// The small description: data file 48 holds record type 20, 50 the sub-record type 21, 51 the
// self-nesting type 22.
enum : unsigned { DF_X = 48, DF_XSUB = 50, DF_XNEST = 51, RT_X = 20, RT_XSUB = 21, RT_XNEST = 22 };
enum : unsigned {
  X_FLOAT = 16, X_DWORD, X_ATTR2, X_CODED, X_SUB, X_RFLOAT, X_RDWORD, X_RCHAR, X_ISOPASS,
  X_CHAR, X_NOLIST, X_DATE, X_RDATE, X_RBYTE, X_RWORD, X_RINT, X_RLONG, X_UNBOUND,
};

inline std::unique_ptr<TDbaseInfo> BuildSmall() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(DF_X, "a", "Fő", RT_X, 1);
  b.DataFile(DF_XSUB, "c", "Al", RT_XSUB);
  b.DataFile(DF_XNEST, "d", "Beágyazott", RT_XNEST);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13);
  sys.Field(3, "MEGJ1", CSTR_FLD).Field(7, "BEVITEL", DATE_FLD).Field(11, "XAK", REP_DREF_FLD);
  auto& x = b.RecType(RT_X, "ÁRVÍZTŰRŐ");
  x.Field(X_FLOAT, "LEBEGŐ", FLOAT_FLD).Field(X_DWORD, "DUPLASZÓ", DWORD_FLD);
  x.Field(X_ATTR2, "JOG", TFieldType(ATTR_FLD | 1)).Field(X_CODED, "KÓD", TFieldType(CODED_FLD | 1));
  x.Field(X_SUB, "AL", TFieldType(REP_SUB_FLD | DF_XSUB)).Field(X_RFLOAT, "RLEB", REP_FLOAT_FLD);
  x.Field(X_RDWORD, "RDW", REP_DWORD_FLD).Field(X_RCHAR, "RCH", REP_CHAR_FLD);
  x.Field(X_ISOPASS, "Jelszó", CSTR_FLD).Field(X_CHAR, "KAR", CHAR_FLD);
  x.Field(X_NOLIST, "NOLIST", TFieldType(ATTR_FLD | 3)).Field(X_DATE, "NAP", DATE_FLD);
  x.Field(X_RDATE, "NAPOK", REP_DATE_FLD).Field(X_RBYTE, "RB", REP_BYTE_FLD);
  x.Field(X_RWORD, "RW", REP_WORD_FLD).Field(X_RINT, "RI", REP_INT_FLD);
  x.Field(X_RLONG, "RL", REP_LONG_FLD).Field(X_UNBOUND, "UNB", TFieldType(CODED_FLD | 0));
  auto& sub = b.RecType(RT_XSUB, "AL");
  sub.Mains({16, 17}).Field(16, "NEV", CSTR_FLD).Field(17, "SZAM", WORD_FLD);
  sub.Field(18, "TOBB", REP_CSTR_FLD);
  auto& nest = b.RecType(RT_XNEST, "BEAGY");
  nest.Mains({16, 17}).Field(16, "MELY", TFieldType(REP_SUB_FLD | DF_XNEST));
  nest.Field(17, "ERT", WORD_FLD);
  b.Range(DbObj::Attr, 1, 3);
  b.CodeList(1, "KOD", {"egy", "kettő", "három"});
  b.AttrList(1, "ATTR", {"első", "második"});
  b.AttrList(2, "HOSSZU", {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10",
                           "a11", "a12", "a13", "a14", "a15"});
  std::unique_ptr<TDbaseInfo> d = b.Build();
  // A loaded module may hold longer lists than the builder makes: 18 names.
  d->AttrStrs[1].push_back(d->Str("a16"));
  d->AttrStrs[1].push_back(d->Str("a17"));
  return d;
}

// Sets DbaseInfo to one of the descriptions for the test, and resets the record layer and the
// packet memory around it.
class DescTest : public ::testing::Test {
 protected:
  static TDbaseInfo* Sample() {
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    return d.get();
  }
  static TDbaseInfo* Small() {
    static std::unique_ptr<TDbaseInfo> d = BuildSmall();
    return d.get();
  }
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Sample();
    LabResetState();
    PacketMemReset();
  }
  void TearDown() override {
    PacketMemFailAfter(-1);
    PacketMemReset();
    DbaseInfo = saved_;
    LabResetState();
  }
  void UseSmall() { DbaseInfo = Small(); }
  PDbaseInfo saved_ = nullptr;
};

// A record of data file df, freed with the holder.
struct Rec {
  CAutoMr h;
  explicit Rec(unsigned df) { EXPECT_EQ(1, NewMemRec(&h.Mr, TDB_df(df))); }
  PMemRec mr() { return &h.Mr; }
  std::vector<uint8_t> Bytes() const {
    const TDbRec* r = h.Mr.DbRec;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    return std::vector<uint8_t>(p, p + DBREC_SIZE(r));
  }
};

// The null reference of a data file.
inline TDref NullRef(unsigned df) {
  TDref d;
  std::memset(&d, 0, sizeof d);
  MakeNullDref(&d);
  d.RecId.Dfile = uint8_t(df);
  return d;
}

// Parses a path relative to the null reference of df (options 0x0B) and applies it.
inline int Set(PMemRec mr, const char* path, const char* value, int ucode = 0) {
  FIELD_PATH p;
  TDref d = NullRef(_memrec_file(mr));
  int r = ParseFieldPathDrefEx(&d, path, &p, nullptr, 0x0B);
  if (r) return 1000 + r;  // a parse error shows apart from a set result
  return ModifySubField(mr, &p, value ? 0 : 1, value, ucode);
}
inline int SetN(PMemRec mr, const char* path, std::vector<const char*> values, int ucode = 0) {
  FIELD_PATH p;
  TDref d = NullRef(_memrec_file(mr));
  int r = ParseFieldPathDrefEx(&d, path, &p, nullptr, 0x0B);
  if (r) return 1000 + r;
  values.push_back(nullptr);
  return ModifySubFieldEx(mr, &p, 0, values.data(), ucode);
}
// The texts of a path, each as "RT FLD TEXT" ("-1 -1 TEXT" for the field's own text).
inline int Get(PMemRec mr, const char* path, std::vector<std::wstring>* out) {
  FIELD_PATH p;
  TDref d = NullRef(_memrec_file(mr));
  int r = ParseFieldPathDrefEx(&d, path, &p, nullptr, 0x0B);
  if (r) return 1000 + r;
  TStringArrayW v;
  TFields m;
  r = GetSubFieldString(mr, &p, v, &m);
  out->clear();
  for (size_t i = 0; i < v.size(); ++i) {
    std::wstring head = m[i].IsOwn() ? L"-1 -1 " : std::to_wstring(m[i].Rt) + L" " +
                                                       std::to_wstring(m[i].Fld) + L" ";
    out->push_back(head + v[i]);
  }
  return r;
}

// The own-set form of an ISO-8859-2 text (narrow literals are ISO-8859-2).
inline std::string Own(const std::string& iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }
inline std::vector<std::wstring> W(std::initializer_list<const wchar_t*> l) {
  return std::vector<std::wstring>(l.begin(), l.end());
}

}  // namespace fptest
