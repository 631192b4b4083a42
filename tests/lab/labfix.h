// A small description for the record-layer tests, and helpers to look at bodies.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbbuilder.h"
#include "labrec.h"
#include "packet.h"

namespace labtest {

// Data files 48 and 49: record type 20 (every field kind); 50: sub-record type 21; 51: record
// type 22, whose field 16 holds sub-records of its own kind.
enum : unsigned { DF_MAIN = 48, DF_OTHER = 49, DF_SUB = 50, DF_NEST = 51, DF_END = 52 };

// The order here is the order of the table in MainType, which is read by position, so a new kind
// has to go in at the same place in both.
enum : unsigned {
  F_CHAR = 16, F_BYTE, F_INT, F_WORD, F_LONG, F_DWORD, F_FLOAT, F_DOUBLE, F_DATE, F_DREF,
  F_CODED, F_ATTR, F_CSTR, F_VBUFF, F_RCHAR, F_RBYTE, F_RINT, F_RWORD, F_RLONG, F_RDATE,
  F_RDREF, F_RCODED, F_RATTR, F_RCSTR, F_RVBUFF, F_RSUB, F_RFLOAT, F_VDREF,
};  // 16 .. 43

// Looks f up at position f - 16, so F_WORD (19) reads entry 3, WORD_FLD. Nothing checks the range:
// f must lie in 16 to 43.
inline TFieldType MainType(unsigned f) {
  static const TFieldType t[] = {
      CHAR_FLD, BYTE_FLD, INT_FLD, WORD_FLD, LONG_FLD, DWORD_FLD, FLOAT_FLD, DOUBLE_FLD,
      DATE_FLD, DREF_FLD, TFieldType(CODED_FLD | 1), TFieldType(ATTR_FLD | 1), CSTR_FLD,
      VBUFF_FLD, REP_CHAR_FLD, REP_BYTE_FLD, REP_INT_FLD, REP_WORD_FLD, REP_LONG_FLD,
      REP_DATE_FLD, REP_DREF_FLD, TFieldType(0xA100 | 1), TFieldType(0xA200 | 1), REP_CSTR_FLD,
      REP_VBUFF_FLD, TFieldType(REP_SUB_FLD | DF_SUB), REP_FLOAT_FLD, VDREF_FLD};
  return t[f - 16];
}

// DF_MAIN and DF_OTHER share record type 20, so a record can move between them and keep its
// layout. Type 47 supplies system fields that records of the other types have as well, such as
// field 8 in a type 20 record.
inline std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(DF_MAIN, "a", "Fő", 20, 1);
  b.DataFile(DF_OTHER, "b", "Másik", 20, 1);
  b.DataFile(DF_SUB, "c", "Al", 21);
  b.DataFile(DF_NEST, "d", "Beágyazott", 22);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(1, 15);
  sys.Field(3, "MEGJ1", CSTR_FLD).Field(4, "ELL", BYTE_FLD).Field(5, "KULSO", CSTR_FLD);
  sys.Field(6, "ELLENOR", DREF_FLD).Field(7, "BEVITEL", DATE_FLD).Field(8, "BEVIVO", DREF_FLD);
  sys.Field(9, "SPEC", WORD_FLD).Field(10, "MEGJ", CSTR_FLD).Field(11, "XAK", REP_DREF_FLD);
  sys.Field(12, "RENDK", CSTR_FLD).Field(13, "IMP", CSTR_FLD).Field(14, "MOD", DREF_FLD);
  sys.Field(15, "UTMOD", DATE_FLD);
  auto& rt = b.RecType(20, "FO");
  // Registers fields 16 to 43 from MainType, so the description and the tests that ask MainType
  // for a kind cannot drift apart.
  for (unsigned f = 16; f <= F_VDREF; ++f) rt.Field(f, "F" + std::to_string(f), MainType(f));
  auto& sub = b.RecType(21, "AL");
  sub.Field(16, "NEV", CSTR_FLD).Field(17, "SZAM", WORD_FLD).Field(18, "TOBB", REP_CSTR_FLD);
  auto& nest = b.RecType(22, "BEAGY");
  nest.Field(16, "MELY", TFieldType(REP_SUB_FLD | DF_NEST)).Field(17, "ERT", WORD_FLD);
  b.CodeList(1, "KOD", {"egy", "kettő", "három"});
  b.AttrList(1, "ATTR", {"a", "b", "c"});
  return b.Build();
}

class LabTest : public ::testing::Test {
 protected:
  // Built on the first call and then shared by every test in the process, so a test must not
  // change it.
  static std::unique_ptr<TDbaseInfo>& Desc() {
    static std::unique_ptr<TDbaseInfo> d = BuildDesc();
    return d;
  }
  // Keeps the previous global description so that TearDown can put it back.
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Desc().get();
    LabResetState();
    PacketMemReset();
  }
  // Failure injection is switched off here too, because a test that stops at a failed ASSERT may
  // leave it armed.
  void TearDown() override {
    PacketMemFailAfter(-1);
    PacketMemReset();
    DbaseInfo = saved_;
    LabResetState();
  }
  PDbaseInfo saved_ = nullptr;
};

// Copies CurrSize bytes, so a record string behind the body is left out.
inline std::vector<uint8_t> BodyOf(const TMemRec& mr) {
  const uint8_t* b = REC_ADDR(mr.DbRec);
  return std::vector<uint8_t>(b, b + mr.DbRec->CurrSize);
}

// Header, body and record string: what a failing call must leave alone.
inline std::vector<uint8_t> ImageOf(const TMemRec& mr) {
  // The result is a copy and stays valid for comparison after the record's buffer has been
  // replaced.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(mr.DbRec);
  return std::vector<uint8_t>(b, b + DBREC_SIZE(mr.DbRec) + DbRecStrSize(mr.DbRec));
}

// Each byte prints as two digits and a space, which with the terminator fills buf exactly. The
// last space is dropped: {0, 1, 0x13} gives "00 01 13", and an empty vector gives "".
inline std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char buf[4];
  for (uint8_t c : v) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

inline TDref MkDref(unsigned df, unsigned recno, unsigned uniq = 1) {
  TDref d;
  d.RecId.RecNo = recno;
  d.RecId.Dfile = df;
  d.UniqNum = uint16_t(uniq);
  return d;
}

}  // namespace labtest
