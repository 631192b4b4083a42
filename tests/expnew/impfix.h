// Fixtures of the importer tests: a small description with every field kind, exchange texts
// written as ISO-8859-2 and converted to CWI by iconv, and a reader run that keeps what it read.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbbuilder.h"
#include "exchread.h"
#include "memprog.h"
#include "labrec.h"
#include "packet.h"
#include "run_oracle.h"
#include "sample_desc.h"

namespace imptest {

// Data files: 48 "a" (record type 20, every field kind), 49 "b" (the same type), 50 "c" (sub-record
// type 21, no data set).
enum : unsigned { DF_A = 48, DF_B = 49, DF_C = 50 };
enum : unsigned {
  F_CHAR = 16, F_BYTE, F_INT, F_WORD, F_LONG, F_DWORD, F_FLOAT, F_DATE, F_DREF, F_CODED,
  F_ATTR, F_CSTR, F_VBUFF, F_RCHAR, F_RBYTE, F_RINT, F_RWORD, F_RLONG, F_RDATE, F_RDREF,
  F_RCSTR, F_RSUB, F_RFLOAT,
};  // 16 .. 38

inline std::unique_ptr<TDbaseInfo> BuildDesc() {
  static const TFieldType types[] = {
      CHAR_FLD, BYTE_FLD, INT_FLD, WORD_FLD, LONG_FLD, DWORD_FLD, FLOAT_FLD, DATE_FLD, DREF_FLD,
      TFieldType(CODED_FLD | 1), TFieldType(ATTR_FLD | 1), CSTR_FLD, VBUFF_FLD, REP_CHAR_FLD,
      REP_BYTE_FLD, REP_INT_FLD, REP_WORD_FLD, REP_LONG_FLD, REP_DATE_FLD, REP_DREF_FLD,
      REP_CSTR_FLD, TFieldType(REP_SUB_FLD | DF_C), REP_FLOAT_FLD};
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(DF_A, "a", "Első", 20, 1);
  b.DataFile(DF_B, "b", "Második", 20, 1);
  b.DataFile(DF_C, "c", "Al", 21);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13);
  sys.Field(3, "MEGJ1", REP_CSTR_FLD).Field(4, "ELL", BYTE_FLD).Field(5, "KULSO", REP_CSTR_FLD);
  sys.Field(6, "ELLENOR", CSTR_FLD).Field(7, "BEVITEL", DATE_FLD).Field(8, "BEVIVO", CSTR_FLD);
  sys.Field(9, "SPEC", REP_CSTR_FLD).Field(10, "MEGJ", REP_CSTR_FLD).Field(11, "XAK", REP_DREF_FLD);
  sys.Field(12, "RENDK", REP_CSTR_FLD).Field(13, "IMP", CSTR_FLD).Field(14, "MOD", CSTR_FLD);
  sys.Field(15, "UTMOD", DATE_FLD);
  auto& rt = b.RecType(20, "FO");
  for (unsigned f = F_CHAR; f <= F_RFLOAT; ++f) rt.Field(f, "F" + std::to_string(f), types[f - 16]);
  rt.Mains({F_CSTR});
  rt.Index(1, F_CSTR, 0);
  auto& sub = b.RecType(21, "AL");
  sub.Field(16, "NEV", CSTR_FLD).Field(17, "SZAM", WORD_FLD);
  b.IndexFile(1, "CIM", "Cím").Set(1).Key(CSTR_FLD);
  b.CodeList(1, "KOD", {"egy", "kettő", "három"});
  b.AttrList(1, "ATTR", {"a", "b", "c"});
  return b.Build();
}

// The descriptor signature line and a descriptor that imports every data file of the test
// description.
inline std::string DescText(const std::string& body) {
  return std::string(IMP_DESC_SIGNATURE) + "\n" + body;
}
inline std::string AllDesc() { return DescText("&d a\nAtvesz: /MIND\n&d b\nAtvesz: /MIND\n&d c\nAtvesz: /MIND\n"); }

// An ISO-8859-2 text (the narrow literals of the tests are ISO-8859-2) in CWI (glibc iconv).
inline std::string Cwi(const std::string& iso) {
  bool ok = false;
  std::string r = IconvBytes("ISO-8859-2", "CWI", iso, &ok);
  EXPECT_TRUE(ok) << "iconv refused: " << iso;
  return r;
}
inline std::string Iso(const std::string& iso) { return iso; }

inline const char* Signature() { return "Varkona Csere file - Pelmaro 1995\n"; }

// What one reading of an exchange text gave.
struct TReadResult {
  int Header = 0;
  std::vector<std::unique_ptr<CAutoMr>> Records;
  std::vector<CMemoryHmProg::TError> Errors;
  std::string Console;
  std::vector<unsigned> Codes() const {
    std::vector<unsigned> c;
    for (const auto& e : Errors) c.push_back(e.Code);
    return c;
  }
  PMemRec Rec(size_t i) { return i < Records.size() ? &Records[i]->Mr : nullptr; }
};

// Reads exchange bytes (already CWI) under a descriptor text; records of sub-record data files are
// parked as the import does.
inline TReadResult ReadExchange(const std::string& desc, const std::string& cwi,
                                bool* descOk = nullptr) {
  TReadResult res;
  CMemoryHmProg prog;
  CExchangeReader r(&prog);
  r.ParseDescriptorText(desc.data(), desc.size());
  if (descOk) *descOk = r.ErrCode == 0;
  r.SetExchangeText(cwi.data(), cwi.size(), "teszt.qcs");
  res.Header = r.CheckExchangeHeader();
  if (res.Header == 0) {
    while (!r.AtEnd()) {
      auto mr = std::make_unique<CAutoMr>();
      if (!r.ReadExchangeRecord(&mr->Mr) || !mr->Mr.DbRec) continue;
      if (CExchangeReader::IsSubRecordDataFile(_memrec_file(&mr->Mr))) {
        r.ParkSubRecord(&mr->Mr);
        continue;
      }
      res.Records.push_back(std::move(mr));
    }
  }
  res.Errors = prog.Errors;
  res.Console = prog.Console;
  return res;
}

// The test description as the process's description for the life of the fixture.
class ImpDescTest : public ::testing::Test {
 protected:
  static std::unique_ptr<TDbaseInfo>& Desc() {
    static std::unique_ptr<TDbaseInfo> d = BuildDesc();
    return d;
  }
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Desc().get();
    LabResetState();
  }
  void TearDown() override {
    DbaseInfo = saved_;
    LabResetState();
  }
  PDbaseInfo saved_ = nullptr;
};

// The sample description instead.
class ImpSampleTest : public ::testing::Test {
 protected:
  static std::unique_ptr<TDbaseInfo>& Desc() {
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    return d;
  }
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Desc().get();
    LabResetState();
  }
  void TearDown() override {
    DbaseInfo = saved_;
    LabResetState();
  }
  PDbaseInfo saved_ = nullptr;
};

inline std::string Tool(const std::string& name) { return std::string(VK_BINARY_DIR) + "/" + name; }

}  // namespace imptest
