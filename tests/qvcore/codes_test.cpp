/*
 * Pins the constant tables that stored data and reports rely on: field type codes with their
 * classes and element sizes, error code names, file type extensions, and the break point report
 * line. The tests compare literal codes with the named constants, so a renumbered constant or a
 * shifted table entry shows up here. They need no database and share no state.
 */
#include "qvdefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(FieldTypes, Classification) {
  // In coded, attribute and sub-record types the low byte carries a number that the class drops:
  // 0x2105 becomes CODED_FLD. A plain type such as CSTR_FLD is its own class.
  EXPECT_EQ(FldTypeClass(0x2105), CODED_FLD);
  EXPECT_EQ(FldTypeClass(0x22FF), ATTR_FLD);
  EXPECT_EQ(FldTypeClass(0xD02F), REP_SUB_FLD);
  EXPECT_EQ(FldTypeClass(0x0A00), FDREF_FLD);
  EXPECT_NE(FDREF_FLD, DREF_FLD);
  EXPECT_EQ(FldTypeClass(CSTR_FLD), CSTR_FLD);
}

TEST(FieldTypes, RepeatedCodesAreBasePlus0x8000) {
  const TFieldType pairs[][2] = {
    {REP_CHAR_FLD, CHAR_FLD}, {REP_BYTE_FLD, BYTE_FLD}, {REP_INT_FLD, INT_FLD},
    {REP_WORD_FLD, WORD_FLD}, {REP_LONG_FLD, LONG_FLD}, {REP_DWORD_FLD, DWORD_FLD},
    {REP_FLOAT_FLD, FLOAT_FLD}, {REP_DOUBLE_FLD, DOUBLE_FLD}, {REP_DATE_FLD, DATE_FLD},
    {REP_DREF_FLD, DREF_FLD}, {REP_CSTR_FLD, CSTR_FLD}, {REP_VBUFF_FLD, VBUFF_FLD},
  };
  for (auto& p : pairs) {
    EXPECT_EQ(p[0], p[1] + 0x8000) << std::hex << p[0];
    EXPECT_EQ(FldTypeBase(p[0]), p[1]);
  }
}

TEST(FieldTypes, ElementSizes) {
  EXPECT_EQ(FldElemSize(CHAR_FLD), 1u);
  EXPECT_EQ(FldElemSize(DOUBLE_FLD), 8u);
  EXPECT_EQ(FldElemSize(DREF_FLD), 6u);
  // The low byte is no size here: 0x2107 still takes 1 byte and 0x2203 takes 2. Strings and
  // sub-records vary in length and answer 0.
  EXPECT_EQ(FldElemSize(0x2107), 1u);
  EXPECT_EQ(FldElemSize(0x2203), 2u);
  EXPECT_EQ(FldElemSize(CSTR_FLD), 0u);
  EXPECT_EQ(FldElemSize(0xD031), 0u);
}

TEST(ErrorCodes, NamesAndGaps) {
  EXPECT_STREQ(ErrorCodeName(0), "errNothing");
  EXPECT_STREQ(ErrorCodeName(QVFILE_NO_MEM), "QVFILE_NO_MEM");
  EXPECT_STREQ(ErrorCodeName(BAD_VFILE), "BAD_VFILE");
  EXPECT_STREQ(ErrorCodeName(INV_LOG_FILE_NO), "INV_LOG_FILE_NO");
  EXPECT_STREQ(ErrorCodeName(OTHER_NDX_ERR), "OTHER_NDX_ERR");
  EXPECT_STREQ(ErrorCodeName(errDbVersion), "errDbVersion");
  EXPECT_STREQ(ErrorCodeName(RECORD_REF_CHANGED), "RECORD_REF_CHANGED");
  // Codes 161 to 199 are a gap inside the valid range, so a caller must expect nullptr even for a
  // code below MAX_ERRORCODE.
  for (unsigned c = 161; c < 200; ++c) EXPECT_EQ(ErrorCodeName(c), nullptr) << c;
  EXPECT_STREQ(ErrorCodeName(errNoMem), "errNoMem");
  EXPECT_STREQ(ErrorCodeName(errInvalidParameter), "errInvalidParameter");
  EXPECT_EQ(ErrorCodeName(MAX_ERRORCODE), nullptr);
  // Outside the gap each code must have a name, which catches a hole left when a code is added.
  for (unsigned c = 0; c < MAX_ERRORCODE; ++c)
    if (c < 161 || c >= 200) {
      EXPECT_NE(ErrorCodeName(c), nullptr) << c;
    }
}

TEST(FileTypes, ExtensionsAndDirectories) {
  EXPECT_STREQ(FileTypeExt[ftDATASET], ".dbf");
  EXPECT_STREQ(FileTypeExt[ftTEMP], ".q$p");
  EXPECT_STREQ(FileTypeExt[ftDAT], ".dat");
  EXPECT_STREQ(FileTypeSubDir[ftJRN], "ment");
  for (unsigned t = 0; t < _ftTYPE_NUM; ++t)
    if (t != ftJRN) {
      EXPECT_STREQ(FileTypeSubDir[t], "");
    }
  EXPECT_EQ(READ_LOCK_PERM, 0x401);
}

TEST(BreakPoint, PrintsReport) {
  testing::internal::CaptureStdout();
  // The report ends with the break code and the detail in hexadecimal, the detail padded to four
  // digits: 0x12 gives 0012. The return value is the number of characters printed.
  int n = linux_break_point(brkLABERROR, 0x12, "lab/lr_set", 77);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "!break:lab/lr_set/77: 4040:0012\n");
  EXPECT_EQ(n, int(out.size()));
}
