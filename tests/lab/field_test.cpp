// Field access: misuse reports, values of each kind, sub-records, the packet limit.
#include <functional>

#include "labfix.h"

using namespace labtest;

namespace {
// One wrong call and the report it must give. The call takes the handle as a parameter, so the
// loop can run each case on a new record.
struct MisuseCase {
  const char* what;
  std::function<int(PMemRec)> call;
  // Compared with the report as four hex digits, though some rows are written in decimal: 32 is
  // looked for as 0020.
  unsigned code;
  // Whether the code must also be left in CriticalLabError; for the other cases that stays 0.
  bool critical;
  const char* unit;
};
}  // namespace

TEST_F(LabTest, MisuseIsReportedAndChangesNothing) {
  static char text[] = "szöveg";
  // d0 is itself the wrong argument, having data file 0. d1 is a good reference, so in the cases
  // that use it only the field is wrong.
  TDref d0 = MkDref(0, 5), d1 = MkDref(DF_MAIN, 5);
  // Repeated variable setters refuse a source inside the record with code 32, while ModCstr and
  // ModVarBuff accept one, as SourcesInsideTheRecordAreCopiedFirst shows. Keep this difference in
  // mind when changing either group.
  const MisuseCase cases[] = {
      {"ModByte on a word", [](PMemRec m) { return ModByte(m, F_WORD, 1); }, 2, true, "lm_fix"},
      {"ModByteR on a byte", [](PMemRec m) { return ModByteR(m, F_BYTE, 0, 1); }, 2, true, "lm_fix"},
      {"ModCstr on a buffer", [](PMemRec m) { return ModCstr(m, F_VBUFF, "a"); }, 3, true, "lm_var"},
      {"ModCstrR on a text", [](PMemRec m) { return ModCstrR(m, F_CSTR, 0, "a"); }, 5, true, "lm_var"},
      {"ModDref of data file 0", [&](PMemRec m) { return ModDref(m, F_DREF, &d0); }, 6, true, "lm_fix"},
      {"ModDref NULL", [](PMemRec m) { return ModDref(m, F_DREF, nullptr); }, 6, true, "lm_fix"},
      {"ModDref on a list", [&](PMemRec m) { return ModDref(m, F_RDREF, &d1); }, 6, true, "lm_fix"},
      {"ModDrefR on a single", [&](PMemRec m) { return ModDrefR(m, F_DREF, 0, &d1); }, 9, true, "lm_fix"},
      {"_ModFixAll wrong size", [](PMemRec m) { return _ModFixAll(m, F_LONG, 2, "ab"); }, 16, true, "lm_fix"},
      {"_ModFixAllR on texts", [](PMemRec m) { return _ModFixAllR(m, F_RCSTR, 1, 0, "a"); }, 16, true, "lm_fix"},
      {"ModInt on a long", [](PMemRec m) { return ModInt(m, F_LONG, 1); }, 17, true, "lm_fix"},
      {"ModWord on a coded", [](PMemRec m) { return ModWord(m, F_CODED, 1); }, 17, true, "lm_fix"},
      {"ModIntR on an attribute list", [](PMemRec m) { return ModIntR(m, F_RATTR, 0, 1); }, 18, true, "lm_fix"},
      {"ModLong on a coded", [](PMemRec m) { return ModLong(m, F_CODED, 1); }, 19, true, "lm_fix"},
      {"ModLong on a double", [](PMemRec m) { return ModLong(m, F_DOUBLE, 1); }, 19, true, "lm_fix"},
      {"ModLongR on a long", [](PMemRec m) { return ModLongR(m, F_LONG, 0, 1); }, 20, true, "lm_fix"},
      {"ModVarBuff on a list", [](PMemRec m) { return ModVarBuff(m, F_RVBUFF, 1, "a"); }, 23, true, "lm_var"},
      {"ModVarBuff text without NUL", [](PMemRec m) { return ModVarBuff(m, F_CSTR, 1, "a"); }, 23, true, "lm_var"},
      {"ModVarBuffR on a single", [](PMemRec m) { return ModVarBuffR(m, F_VBUFF, 0, 1, "a"); }, 24, true, "lm_var"},
      {"ModVarBuffR on fixed elements", [](PMemRec m) { return ModVarBuffR(m, F_RINT, 0, 2, "ab"); }, 24, true, "lm_var"},
      {"ModVarBuffR source inside", [](PMemRec m) { return ModVarBuffR(m, F_RVBUFF, 0, 2, GetFldAddr(m, F_CSTR)); }, 32, true, "lm_var"},
      {"ModCstrR source inside", [](PMemRec m) { return ModCstrR(m, F_RCSTR, 0, (char*)GetFldAddr(m, F_CSTR)); }, 32, true, "lm_var"},
      {"field 16 of a sub-record type", [](PMemRec m) { return ModCstr(m, 44, "x"); }, 3, true, "lm_var"},
      {"ModSubR on a text list", [](PMemRec m) { TMemRec s; return ModSubR(m, F_RCSTR, 0, &s); }, 0x16, false, "lm_var"},
      {"ModSubR of an empty handle", [](PMemRec m) { TMemRec s; return ModSubR(m, F_RSUB, 0, &s); }, 0x216, false, "lm_var"},
  };
  (void)text;
  for (const MisuseCase& c : cases) {
    CAutoMr h;
    ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
    // Gives the two "source inside" cases an address within the record, and the unchanged-image
    // check some content to compare.
    ASSERT_EQ(ModCstr(&h, F_CSTR, "abc"), 1);
    ASSERT_EQ(ModWord(&h, F_WORD, 7), 1);
    auto before = ImageOf(h.Mr);
    // The previous case may have left its code here, which would spoil the check of a non-critical
    // case.
    CriticalLabError = 0;
    testing::internal::CaptureStdout();
    int r = c.call(&h);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0) << c.what;
    EXPECT_EQ(ImageOf(h.Mr), before) << c.what;
    char want[80];
    std::snprintf(want, sizeof want, "!break:lab/%s/", c.unit);
    // rfind from position 0 matches at the start only, so the report must be the first thing
    // printed and must name the right unit.
    EXPECT_EQ(out.rfind(want, 0), 0u) << c.what << ": " << out;
    std::snprintf(want, sizeof want, ": 4040:%04x\n", c.code);
    EXPECT_NE(out.find(want), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(CriticalLabError, c.critical ? int(c.code) : 0) << c.what;
  }
}

TEST_F(LabTest, FieldsOutsideTheRecordType) {
  CAutoMr h;
  // The same numbers mean different things per record type: 16 is a text here, while in a DF_MAIN
  // record the misuse table expects a text setter to be refused on the sub-record type's fields.
  ASSERT_EQ(NewMemRec(&h, DF_SUB), 1);  // own fields 16-18
  testing::internal::CaptureStdout();
  EXPECT_EQ(ModWord(&h, 9, 5), 1);  // system field
  EXPECT_EQ(GetWord(&h, 9), 5u);
  EXPECT_EQ(ModCstr(&h, 16, "x"), 1);
  EXPECT_EQ(ModCstr(&h, 19, "x"), 0);  // no such field: no type
  EXPECT_EQ(CriticalLabError, 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("4040:0003"), std::string::npos);
  // A record of type 47's field 1 (in the descriptor, outside 3-17) cannot be added.
  CriticalLabError = 0;
  testing::internal::CaptureStdout();
  // 0xFFFF is the failure answer of the offset routines, so it can never serve as an offset.
  EXPECT_EQ(__GetNewOffs(&h, 1, 2, 1), 0xFFFFu);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("!break:lab/l_newoff/"), std::string::npos);
  EXPECT_NE(out.find("4040:0001"), std::string::npos);
  EXPECT_EQ(CriticalLabError, 1);
}

TEST_F(LabTest, NoDescriptorOrBufferForOffsets) {
  TMemRec mr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(__GetIndexOffs(&mr, 0), 0xFFFFu);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("5454:0010"), std::string::npos) << out;
  // Now there is a descriptor but still no buffer, so the second check is reached and a different
  // code is reported.
  mr.RDesc = _Dbase_RtDesc(20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(__GetIndexOffs(&mr, 0), 0xFFFFu);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("5151:0011"), std::string::npos) << out;
  EXPECT_EQ(CriticalLabError, 0);
  // The access functions, unlike the offset routine above, are expected to answer 0 or null for a
  // handle without a buffer and for a null handle.
  EXPECT_EQ(GetRepNum(&mr, 16), 0u);
  EXPECT_EQ(GetRepNum(nullptr, 0), 0u);
  EXPECT_EQ(GetFldAddr(nullptr, 16), nullptr);
}

TEST_F(LabTest, ValuesOfEachKind) {
  CAutoMr h;
  PMemRec m = &h;
  ASSERT_EQ(NewMemRec(m, DF_MAIN), 1);
  EXPECT_EQ(ModByte(m, F_CHAR, char(-5)), 1);
  // GetByte does not extend the sign: -5 is stored as FB and read as 251.
  EXPECT_EQ(GetByte(m, F_CHAR), 0xFBu);
  EXPECT_EQ(ModByte(m, F_CODED, 2), 1);
  EXPECT_EQ(GetByte(m, F_CODED), 2u);
  EXPECT_EQ(ModInt(m, F_INT, -2), 1);
  EXPECT_EQ(GetInt(m, F_INT), -2);
  // The same two bytes through the unsigned getter: -2 is FFFE.
  EXPECT_EQ(GetWord(m, F_INT), 0xFFFEu);
  EXPECT_EQ(ModWord(m, F_ATTR, 5), 1);
  EXPECT_EQ(GetInt(m, F_ATTR), 5);
  EXPECT_EQ(ModLong(m, F_DWORD, int32_t(0xFFFFFFF0u)), 1);
  EXPECT_EQ(GetLong(m, F_DWORD), -16);
  EXPECT_EQ(ModLong(m, F_FLOAT, -1500), 1);
  EXPECT_DOUBLE_EQ(GetFloat(m, F_FLOAT), -1.5);
  // A float field holds thousandths in 32 bits. GetFloat takes them as signed, -1500 / 1000;
  // GetUFloat as unsigned, 4294965796 / 1000.
  EXPECT_DOUBLE_EQ(GetUFloat(m, F_FLOAT), 4294965.796);
  EXPECT_EQ(ModLong(m, F_FLOAT, 1234), 1);
  EXPECT_DOUBLE_EQ(GetFloat(m, F_FLOAT), 1.234);
  EXPECT_EQ(ModLong(m, F_LONG, 0), 1);  // an absent field is added even for 0
  // The second call finds the same value in place and answers -1, meaning nothing changed; 1 means
  // the record was altered and 0 a failure. The tests rely on this three-way answer throughout.
  EXPECT_EQ(ModLong(m, F_LONG, 0), -1);
  double dv = 2.5;
  EXPECT_EQ(_ModFixAll(m, F_DOUBLE, 8, &dv), 1);
  double got;
  // Values lie packed in the body without padding, so the double may be unaligned and is copied
  // out instead of being read through a pointer.
  std::memcpy(&got, GetFldAddr(m, F_DOUBLE), 8);
  EXPECT_EQ(got, 2.5);
  // Getters of another kind answer 0.
  EXPECT_EQ(GetLong(m, F_INT), 0);
  EXPECT_EQ(GetInt(m, F_CODED), 0);
  EXPECT_EQ(GetByte(m, F_ATTR), 0u);
  EXPECT_EQ(GetInt(m, F_CSTR), 0);
  // Repetitions: N 7 on two appends a third.
  EXPECT_EQ(ModIntR(m, F_RINT, 0, 10), 1);
  EXPECT_EQ(ModIntR(m, F_RINT, 1, 20), 1);
  // An index past the end is not an error; the value becomes repetition 2 and no gap is left.
  EXPECT_EQ(ModIntR(m, F_RINT, 7, 30), 1);
  EXPECT_EQ(GetRepNum(m, F_RINT), 3u);
  EXPECT_EQ(GetIntR(m, F_RINT, 2), 30);
  EXPECT_EQ(GetIntR(m, F_RINT, 3), 0);
  EXPECT_EQ(GetIntR(m, F_INT, 1), 0);  // N > 0 on a non-repeated field
  EXPECT_EQ(GetIntR(m, F_INT, 0), -2);
  EXPECT_EQ(GetFldSizeR(m, F_RINT, 1), 2u);
  // The size of a repeated field includes its count: 1 byte + 3 elements of 2 bytes = 7.
  EXPECT_EQ(GetFldSize(m, F_RINT), 7u);
  EXPECT_EQ(GetByte(m, F_RBYTE), 0u);
  EXPECT_EQ(ModLongR(m, F_RDATE, 0, 738000), 1);
  EXPECT_EQ(GetLongR(m, F_RDATE, 0), 738000);
  EXPECT_EQ(ModByteR(m, F_RCODED, 0, 1), 1);
  EXPECT_EQ(GetByteR(m, F_RCODED, 0), 1u);
  // Texts.
  EXPECT_EQ(ModCstr(m, F_CSTR, "abc"), 1);
  // The terminator is stored and counted, so "abc" takes 4 bytes.
  EXPECT_EQ(GetFldSize(m, F_CSTR), 4u);
  EXPECT_EQ(ModCstr(m, F_CSTR, ""), 1);  // empty deletes
  EXPECT_EQ(GetRepNum(m, F_CSTR), 0u);
  // The field is already gone, so deleting it once more, this time by a null text, changes
  // nothing.
  EXPECT_EQ(ModCstr(m, F_CSTR, nullptr), -1);
  EXPECT_EQ(ModVarBuff(m, F_VBUFF, 0, nullptr), -1);
  // References.
  TDref a = MkDref(DF_MAIN, 1), b = MkDref(DF_OTHER, 2), c = MkDref(DF_MAIN, 3);
  EXPECT_EQ(ModDrefR(m, F_RDREF, 0, &a), 1);
  EXPECT_EQ(ModDrefR(m, F_RDREF, 1, &b), 1);
  // The answer is the index of the repetition found. Since 0 is a hit, a caller must test for -1
  // and not for zero.
  EXPECT_EQ(InDrefR(m, F_RDREF, &b), 1);
  EXPECT_EQ(InDrefR(m, F_RDREF, &c), -1);
  EXPECT_EQ(ModDref(m, F_DREF, &c), 1);
  EXPECT_EQ(InDrefR(m, F_DREF, &c), 0);
  EXPECT_EQ(InDrefR(m, F_CSTR, &c), -1);
  EXPECT_EQ(InDrefR(m, F_RDREF, nullptr), -1);
  // Whole repeated fields.
  const uint16_t arr[3] = {1, 2, 3};
  EXPECT_EQ(_ModFixAllR(m, F_RATTR, 3, 2, arr), 1);
  // Even an identical array answers 1, so a caller cannot use this result to tell whether the data
  // changed.
  EXPECT_EQ(_ModFixAllR(m, F_RATTR, 3, 2, arr), 1);  // never -1
  EXPECT_EQ(GetRepNum(m, F_RATTR), 3u);
  uint16_t third;
  std::memcpy(&third, GetFldAddrR(m, F_RATTR, 2), 2);
  EXPECT_EQ(third, 3);
  // A count of 0 deletes the field, and here the second call does answer -1 because nothing is
  // left to delete.
  EXPECT_EQ(_ModFixAllR(m, F_RATTR, 0, 2, nullptr), 1);
  EXPECT_EQ(_ModFixAllR(m, F_RATTR, 0, 2, nullptr), -1);
  // Deleting a repetition of a non-repeated field.
  EXPECT_EQ(DelFldR(m, F_INT, 1), -1);
  EXPECT_EQ(DelFldR(m, F_INT, 0), 1);
  EXPECT_EQ(DelFldR(m, F_INT, 0), -1);
  EXPECT_EQ(CriticalLabError, 0);
}

TEST_F(LabTest, SubRecordsGoOutAndComeBack) {
  CAutoMr h;
  PMemRec m = &h;
  ASSERT_EQ(NewMemRec(m, DF_MAIN), 1);
  // This text goes in before the sub-records and the other one after them, so both neighbours are
  // there to be damaged if resizing a sub-record moves the wrong bytes. They are read again at the
  // end.
  ASSERT_EQ(ModCstr(m, F_CSTR, "elöl"), 1);
  for (unsigned i = 0; i < 3; ++i) {
    CAutoMr s;
    ASSERT_EQ(NewMemRec(&s, DF_SUB), 1);
    ASSERT_EQ(ModWord(&s, 17, 100 + i), 1);
    // The handle s ends with each turn of the loop, yet the values are read back later: the parent
    // keeps its own copy of the body.
    ASSERT_EQ(ModSubR(m, F_RSUB, i, &s), 1);
  }
  ASSERT_EQ(ModCstr(m, SYS_MEGJEGYZES, "hátul"), 1);
  CAutoMr s;
  ASSERT_EQ(GetSubR(m, F_RSUB, 1, &s), 1);
  EXPECT_EQ(_memrec_file(&s.Mr), DF_SUB);
  EXPECT_EQ(s.Mr.RDesc, _Dbase_RtDesc(21));
  // The record handed out has no spare room, so the ModCstr below has to make it larger.
  EXPECT_EQ(s.Mr.DbRec->CurrSize, s.Mr.MaxSize);
  EXPECT_EQ(GetWord(&s, 17), 101u);
  ASSERT_EQ(ModCstr(&s, 16, "név"), 1);
  ASSERT_EQ(ModCstrR(&s, 18, 0, "egy"), 1);
  // Repetition 1 comes back longer than it went out, with a sub-record on either side of it.
  ASSERT_EQ(ModSubR(m, F_RSUB, 1, &s), 1);
  CAutoMr back;
  ASSERT_EQ(GetSubR(m, F_RSUB, 1, &back), 1);
  EXPECT_EQ(BodyOf(back.Mr), BodyOf(s.Mr));
  // Three repetitions have indexes 0 to 2, so 3 finds nothing; the next line asks for a sub-record
  // from a text field. Both answer 0.
  EXPECT_EQ(GetSubR(m, F_RSUB, 3, &back.Mr), 0);
  EXPECT_EQ(GetSubR(m, F_CSTR, 0, &back.Mr), 0);
  // A sub-record with a record string: reported, the string is not taken over.
  s.Mr.DbRec->Bits |= CONTAINS_RECSTR;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ModSubR(m, F_RSUB, 0, &s), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("4040:0116"), std::string::npos);
  EXPECT_EQ(s.Mr.DbRec->Bits & CONTAINS_RECSTR, 0);
  EXPECT_EQ(CriticalLabError, 0);
  // Emptied of all fields, it deletes the repetition.
  ASSERT_EQ(DelFld(&s, 16), 1);
  ASSERT_EQ(DelFld(&s, 17), 1);
  ASSERT_EQ(DelFld(&s, 18), 1);
  EXPECT_EQ(ModSubR(m, F_RSUB, 2, &s), 1);
  EXPECT_EQ(GetRepNum(m, F_RSUB), 2u);
  EXPECT_STREQ(static_cast<char*>(GetFldAddr(m, F_CSTR)), "elöl");
  EXPECT_STREQ(static_cast<char*>(GetFldAddr(m, SYS_MEGJEGYZES)), "hátul");
}

TEST_F(LabTest, SourcesInsideTheRecordAreCopiedFirst) {
  CAutoMr h;
  PMemRec m = &h;
  ASSERT_EQ(NewMemRec(m, DF_MAIN), 1);
  std::string big(200, 'q');
  ASSERT_EQ(ModCstr(m, F_CSTR, big.c_str()), 1);
  // The buffer has no room to spare: the copy forces it to move.
  ASSERT_EQ(ModVarBuff(m, F_VBUFF, 201, GetFldAddr(m, F_CSTR)), 1);
  EXPECT_EQ(std::memcmp(GetFldAddr(m, F_VBUFF), big.c_str(), 201), 0);
  // Here the source is the tail of the field being replaced: 100 letters and the terminator, 101
  // bytes. Resizing the field first would destroy the text still to be read.
  ASSERT_EQ(ModCstr(m, F_CSTR, static_cast<char*>(GetFldAddr(m, F_CSTR)) + 100), 1);
  EXPECT_EQ(GetFldSize(m, F_CSTR), 101u);
  TDref d = MkDref(DF_MAIN, 9);
  ASSERT_EQ(ModDref(m, F_DREF, &d), 1);
  ASSERT_EQ(ModDrefR(m, F_RDREF, 0, GetFldAddr(m, F_DREF)), 1);
  // The copy now goes from a repeated field into a single one, field 14, the reverse of the line
  // before.
  ASSERT_EQ(ModDref(m, 14, GetFldAddrR(m, F_RDREF, 0)), 1);
  EXPECT_EQ(InDrefR(m, 14, &d), 0);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(_ModFixAllR(m, F_RBYTE, 5, 1, five), 1);
  // The field's own elements 1..4 become the whole field.
  ASSERT_EQ(_ModFixAllR(m, F_RBYTE, 4, 1, GetFldAddrR(m, F_RBYTE, 1)), 1);
  EXPECT_EQ(GetRepNum(m, F_RBYTE), 4u);
  // Elements 1 to 4 held 2, 3, 4, 5, so the new element i must be i + 2.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(GetByteR(m, F_RBYTE, i), i + 2);
  EXPECT_EQ(CriticalLabError, 0);
}

TEST_F(LabTest, AtThePacketLimitEverySetterFailsCleanly) {
  CAutoMr h;
  PMemRec m = &h;
  ASSERT_EQ(NewMemRec(m, DF_MAIN), 1);
  // These fields must exist before the filling, since some calls below have to fail while growing
  // a field and others while adding one.
  for (unsigned i = 0; i < 4; ++i) ASSERT_EQ(ModCstrR(m, F_RCSTR, i, "x"), 1);
  ASSERT_EQ(ModByteR(m, F_RBYTE, 0, 1), 1);
  ASSERT_EQ(ModCstr(m, F_CSTR, "y"), 1);
  // Fill up to the last byte the packet may have.
  unsigned room = DBREC_MAX_LEN - DBREC_SIZE(m->DbRec) - 3;  // its number and offset slot
  std::vector<uint8_t> fill(room, 0xAB);
  ASSERT_EQ(ModVarBuff(m, F_VBUFF, room, fill.data()), 1);
  // If the record were even one byte short of the limit, the one-byte changes below would fit and
  // the test would not show what it means to.
  ASSERT_EQ(DBREC_SIZE(m->DbRec), unsigned(DBREC_MAX_LEN));
  auto before = ImageOf(h.Mr);
  TDref d = MkDref(DF_MAIN, 9);
  const uint8_t arr[4] = {1, 2, 3, 4};
  // Each call needs at least one more byte than there is. F_INT, F_LONG, F_DREF, F_RDREF and
  // F_DOUBLE are absent and would be added; the others would grow what is there.
  std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"ModInt", [&] { return ModInt(m, F_INT, 1); }},
      {"ModLong", [&] { return ModLong(m, F_LONG, 1); }},
      {"ModDref", [&] { return ModDref(m, F_DREF, &d); }},
      {"ModByteR", [&] { return ModByteR(m, F_RBYTE, 5, 1); }},
      {"ModDrefR", [&] { return ModDrefR(m, F_RDREF, 0, &d); }},
      {"ModCstr", [&] { return ModCstr(m, F_CSTR, "yy"); }},
      {"ModCstrR", [&] { return ModCstrR(m, F_RCSTR, 9, "z"); }},
      {"ModCstrR grow", [&] { return ModCstrR(m, F_RCSTR, 0, "xx"); }},
      {"ModVarBuff", [&] { return ModVarBuff(m, F_VBUFF, room + 1, fill.data()); }},
      {"_ModFixAllR", [&] { return _ModFixAllR(m, F_RBYTE, 4, 1, arr); }},
      {"_ModFixAll", [&] { return _ModFixAll(m, F_DOUBLE, 8, "12345678"); }},
  };
  for (auto& c : calls) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.second(), 0) << c.first;
    // What is printed is thrown away: only the result and the image count here.
    testing::internal::GetCapturedStdout();
    // The image must match after each failure, so a setter has to find out that the room is
    // lacking before it moves any byte.
    EXPECT_EQ(ImageOf(h.Mr), before) << c.first;
  }
  // Running out of room is an ordinary failure with result 0, not a critical error like the misuse
  // cases.
  EXPECT_EQ(CriticalLabError, 0);
  // Shrinking and same-size changes still work.
  EXPECT_EQ(ModCstrR(m, F_RCSTR, 0, "w"), 1);
  EXPECT_EQ(ModByteR(m, F_RBYTE, 0, 7), 1);
}
