// Field values as text in the own character set.
#include "labchk.h"
#include "labfix.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "qvuserstr.h"

using namespace labtest;

namespace {

// ISO-8859-2 text in the own set, through the character-set tables.
std::string U(const std::string& iso) {
  // A character may take two bytes in the own set, so the buffer has twice the input plus the
  // terminator; the resize below cuts it back to the length written.
  std::string out(iso.size() * 2 + 1, '\0');
  AsciiToUser(iso.c_str(), &out[0]);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Passes max on as the room, so max must not exceed the 256 bytes of buf. The length returned by
// FieldToStr is checked against the text itself on each call.
std::string Text(const void* a, TFieldType t, unsigned max = 200, unsigned* len = nullptr) {
  char buf[256];
  // Zeros left in the buffer could hide a missing terminator; with X's the length check depends on
  // FieldToStr writing its own.
  std::memset(buf, 'X', sizeof buf);
  unsigned n = FieldToStr(a, t, nullptr, buf, max);
  if (len) *len = n;
  EXPECT_EQ(std::strlen(buf), n);
  return buf;
}

// Taken by value so that a literal has an address. The cast at the call decides how many bytes lie
// behind it, so it has to cover what the field type reads.
template <class T> std::string TextOf(T v, TFieldType t) { return Text(&v, t); }

}  // namespace

TEST_F(LabTest, NumbersAndCodes) {
  EXPECT_EQ(TextOf(int8_t(-5), CHAR_FLD), "-5");
  EXPECT_EQ(TextOf(uint8_t(250), BYTE_FLD), U("250"));
  EXPECT_EQ(TextOf(int16_t(-300), INT_FLD), U("-300"));
  EXPECT_EQ(TextOf(uint16_t(65535), WORD_FLD), U("65535"));
  EXPECT_EQ(TextOf(int32_t(-2147483647 - 1), LONG_FLD), U("-2147483648"));
  EXPECT_EQ(TextOf(uint32_t(4294967295u), DWORD_FLD), U("4294967295"));
  EXPECT_EQ(TextOf(uint16_t(0x0A5), TFieldType(ATTR_FLD | 1)), U("00A5"));
  // Codes count from 0 in the list, so 1 gives its second entry.
  EXPECT_EQ(TextOf(uint8_t(1), TFieldType(CODED_FLD | 1)), U("kettő"));
  EXPECT_EQ(TextOf(uint8_t(3), TFieldType(CODED_FLD | 1)), U("3"));   // past the list
  EXPECT_EQ(TextOf(uint8_t(1), TFieldType(CODED_FLD | 9)), U("1"));   // no such list
  EXPECT_EQ(TextOf(uint32_t(0), VBUFF_FLD), U("<kód>"));
  EXPECT_EQ(TextOf(uint32_t(0), DOUBLE_FLD), U("HIBA"));
  EXPECT_EQ(TextOf(uint32_t(0), REP_SUB_FLD & 0x7FFF), U("HIBA"));
}

TEST_F(LabTest, FloatTextKeepsItsOwnRounding) {
  // Thousandths taken as unsigned, two decimals rounded half up; 995-999 give "100".
  const std::pair<int32_t, const char*> cases[] = {
      {1234, "1,23"}, {1004, "1"}, {1995, "1,100"}, {0, "0"}, {5, "0,01"}, {1005, "1,01"},
      {999, "0,100"}, {-1500, "4294965,80"},
  };
  // The fraction is (thousandths + 5) / 10: 1234 gives 23, 1005 gives 01, 1004 gives 0 and is left
  // out. 1995 gives 100 with no carry into the 1. -1500 is read as 4294965796, hence 4294965 and
  // 80.
  for (auto& c : cases) EXPECT_EQ(TextOf(c.first, FLOAT_FLD), U(c.second)) << c.first;
}

TEST_F(LabTest, DatesReferencesAndTexts) {
  TDate day = StrToDate("20261214");
  ASSERT_NE(day, 0);
  EXPECT_EQ(TextOf(day, DATE_FLD), "20261214");
  TDref d = MkDref(DF_MAIN, 1234);
  DREFTOSTRCTX ctx;
  // The expected text comes from DrefToStr_r, so this checks that both agree, not how a reference
  // looks.
  EXPECT_EQ(Text(&d, DREF_FLD), U(DrefToStr_r(&d, &ctx)));
  d.UniqNum = 3;
  EXPECT_EQ(Text(&d, DREF_FLD), U(DrefToStr_r(&d, &ctx)));
  EXPECT_EQ(Text("szöveg", CSTR_FLD), "szöveg");
  EXPECT_EQ(Text("", CSTR_FLD), "");
}

TEST_F(LabTest, CutTextsEndOnWholeCharacters) {
  unsigned n;
  // The room includes the terminator: 5 leaves four characters.
  EXPECT_EQ(Text("abcdef", CSTR_FLD, 5, &n), "abcd");
  EXPECT_EQ(n, 4u);
  // "ab" then a two-byte character: a cut after its escape byte drops the escape too.
  const char two[] = {'a', 'b', 'c', char(USER2_XCH), 0x41, 'd', 0};
  // Room 5 leaves a, b, c and the escape byte, which goes because its second byte does not fit;
  // room 6 holds the whole character.
  EXPECT_EQ(Text(two, CSTR_FLD, 5, &n), "abc");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Text(two, CSTR_FLD, 6, &n), std::string(two, 5));
  // The second byte of a two-byte character may itself be 3.
  const char esc3[] = {'a', char(USER2_XCH), char(USER2_XCH), 'b', 0};
  // The last byte kept equals the escape byte but is the second half of a character, so looking at
  // the last byte alone would wrongly drop it.
  EXPECT_EQ(Text(esc3, CSTR_FLD, 4, &n), std::string(esc3, 3));
  const char lone[] = {'a', char(USER2_XCH), 0};
  EXPECT_EQ(Text(lone, CSTR_FLD, 10, &n), "a");
  char one[1] = {'X'};
  EXPECT_EQ(FieldToStr("abc", CSTR_FLD, nullptr, one, 1), 0u);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(FieldToStr("abc", CSTR_FLD, nullptr, one, 0), 0u);
}

TEST_F(LabTest, RepeatedFieldsJoinTheirTexts) {
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 0, "egy"), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 1, "ketto"), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 2, "ha"), 1);
  const std::string sep(1, char(FIELD_REP_CH));
  char buf[64];
  unsigned n = FieldToStr(GetFldAddr(&h, F_RCSTR), REP_CSTR_FLD, nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "egy" + sep + "ketto" + sep + "ha");
  // The texts have 3 + 5 + 2 = 10 letters and buf holds two separators, 12 characters in all; the
  // expected result is 13, so for a repeated field it is not strlen(buf).
  EXPECT_EQ(n, 10u + 3);
  // Too little room: the output is cut and always terminated.
  n = RepFieldToStr(GetFldAddr(&h, F_RCSTR), REP_CSTR_FLD, nullptr, buf, 6);
  EXPECT_EQ(std::string(buf), "egy" + sep + "k");
  ASSERT_EQ(ModWordR(&h, F_RWORD, 0, 7), 1);
  ASSERT_EQ(ModWordR(&h, F_RWORD, 1, 300), 1);
  FieldToStr(GetFldAddr(&h, F_RWORD), REP_WORD_FLD, nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), U("7") + sep + U("300"));
  ASSERT_EQ(ModByteR(&h, F_RCODED, 0, 0), 1);
  ASSERT_EQ(ModByteR(&h, F_RCODED, 1, 2), 1);
  FieldToStr(GetFldAddr(&h, F_RCODED), 0xA101, nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), U("egy") + sep + U("három"));
  // Raw buffers cannot be stepped: the first one only.
  ASSERT_EQ(ModVarBuffR(&h, F_RVBUFF, 0, 1, "a"), 1);
  ASSERT_EQ(ModVarBuffR(&h, F_RVBUFF, 1, 1, "b"), 1);
  n = FieldToStr(GetFldAddr(&h, F_RVBUFF), REP_VBUFF_FLD, nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), U("<kód>"));
}
