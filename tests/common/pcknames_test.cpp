// Name tables of codes, flags and description objects.
#include "pcknames.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "dbbuilder.h"
#include "qvdefs.h"
#include "sample_desc.h"

namespace {

// Checks the lookups that turn packet codes, error numbers, commands, object types and flag words
// into text. The expected packet, object and command names come from a data file that TableData
// loads into three maps. The tests that use the maps sweep a whole range of codes, so a code
// absent from the file must produce the fallback text. The other expectations are written inline.
// The last test replaces the global DbaseInfo and has to put it back.
struct Data {
  std::map<unsigned, std::string> func, obj, cmd;
};

const Data& TableData() {
  // The lambda runs on the first call only; later calls share the same maps.
  static Data d = [] {
    Data out;
    std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/common/pcknames_data.txt");
    std::string kind, hex, name;
    // Reads three blank-separated fields at a time and stops at the first incomplete group. A file
    // that cannot be opened leaves the maps empty, which the size assertions in the tests catch. A
    // kind other than func or obj is stored under cmd, and a repeated code keeps its last name.
    while (in >> kind >> hex >> name) {
      unsigned v = unsigned(std::stoul(hex, nullptr, 16));
      (kind == "func" ? out.func : kind == "obj" ? out.obj : out.cmd)[v] = name;
    }
    return out;
  }();
  return d;
}

TEST(NameTables, EveryFuncName) {
  const Data& d = TableData();
  // Without this count a shortened data file would only show up as a puzzling name mismatch in the
  // sweep.
  ASSERT_EQ(185u, d.func.size());
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    auto it = d.func.find(code);
    // The table comes first, then the two special codes, and only then the test of the top bit,
    // because 0x8FF0 and 0x8FF1 have that bit set too. For example, 0x8FF2 falls through to
    // "INVALID AnswerPacket".
    std::string want = it != d.func.end() ? it->second
                       : code == 0x8FF0   ? "saError"
                       : code == 0x8FF1   ? "saNoMem"
                       : (code & 0x8000)  ? "INVALID AnswerPacket"
                                          : "INVALID RequestPacket";
    // ASSERT ends the sweep at the first mismatch, which avoids up to 65536 failure reports.
    ASSERT_EQ(want, FuncName(uint16_t(code))) << std::hex << code;
  }
  EXPECT_STREQ("srSetProg", FuncName(0x0102));
  EXPECT_STREQ("apOk", FuncName(0x8202));
  EXPECT_STREQ("srSys+1", FuncName(0x0126));
  EXPECT_STREQ("INVALID RequestPacket", FuncName(0x0128));
  EXPECT_STREQ("INVALID RequestPacket", FuncName(0x0500));
  EXPECT_STREQ("INVALID AnswerPacket", FuncName(0x8FF2));
  EXPECT_STREQ("INVALID AnswerPacket", FuncName(0x820D));
  EXPECT_STREQ("INVALID AnswerPacket", FuncName(0xC000));
  // Obsolete codes carry neutral names.
  EXPECT_STREQ("__srUnionSearch", FuncName(0x0111));
  EXPECT_STREQ("__srUnionSend", FuncName(0x0114));
  EXPECT_STREQ("__apUnionList", FuncName(0x810D));
  EXPECT_STREQ("__apUnionSend", FuncName(0x810F));
}

TEST(NameTables, ErrorNames) {
  for (unsigned c = 0; c < 256; ++c) {
    const char* n = ShortErrorName(uint16_t(c));
    // The numbers without a name are 73, 161 to 200, and 222 upwards, so 221 is the last named
    // one.
    bool none = c == 73 || (c >= 161 && c <= 200) || c >= 222;
    if (none) {
      EXPECT_STREQ("ERROR_UNKNOWN", n) << c;
    } else {
      EXPECT_STREQ(ErrorCodeName(c), n) << c;
      // Agreement with ErrorCodeName is not enough, since both could return the fallback for a
      // code that should have a name.
      EXPECT_STRNE("ERROR_UNKNOWN", n) << c;
    }
  }
  EXPECT_STREQ("errNothing", ShortErrorName(0));
  EXPECT_STREQ("QVFILE_NO_MEM", ShortErrorName(8));
  EXPECT_STREQ("QVFILE_LOCKERR", ShortErrorName(14));
  EXPECT_STREQ("BAD_VFILE", ShortErrorName(64));
  EXPECT_STREQ("LOCK_DELETED", ShortErrorName(82));
  EXPECT_STREQ("OTHER_NDX_ERR", ShortErrorName(86));
  EXPECT_STREQ("_errNoUnionCat", ShortErrorName(141));
  EXPECT_STREQ("errInvalidParameter", ShortErrorName(221));
  EXPECT_STREQ(ShortErrorName(5), pckdump::ErrorName(5));
}

TEST(NameTables, CommandNames) {
  const Data& d = TableData();
  ASSERT_EQ(276u, d.cmd.size());
  char buf[64];
  for (uint32_t v = 0; v < 0x3300; ++v) {
    GetCommandName(v, buf, sizeof buf);
    auto it = d.cmd.find(v);
    // The table must be asked before the range, because 0x3000 lies inside 0x2001 to 0x31FF yet
    // has its own name, cmvNull. Otherwise a code in the range shows its distance from 0x2000, so
    // 0x2005 gives "[cmuNull+5]", and a code outside shows in decimal, so 0x1830 gives "[6192]".
    std::string want = it != d.cmd.end()        ? "[" + it->second + "]"
                       : v >= 0x2001 && v <= 0x31FF ? "[cmuNull+" + std::to_string(v - 0x2000) + "]"
                                                    : "[" + std::to_string(v) + "]";
    ASSERT_EQ(want, buf) << v;
  }
  GetCommandName(0x0E33, buf, sizeof buf);
  EXPECT_STREQ("[cmSendDref]", buf);
  GetCommandName(0x2005, buf, sizeof buf);
  EXPECT_STREQ("[cmuNull+5]", buf);
  GetCommandName(0x1830, buf, sizeof buf);
  EXPECT_STREQ("[6192]", buf);
  GetCommandName(0x3000, buf, sizeof buf);
  EXPECT_STREQ("[cmvNull]", buf);
  GetCommandName(0xFFFFFFFFu, buf, sizeof buf);
  EXPECT_STREQ("[4294967295]", buf);
  char small[8] = "xxxxxxx";
  // The size counts the terminator: 4 leaves room for "[cm" and the zero byte, and the byte after
  // them must stay untouched.
  GetCommandName(0x0002, small, 4);
  EXPECT_STREQ("[cm", small);
  EXPECT_EQ('x', small[4]);
  char none[2] = "x";
  // Size 0 must write nothing at all, while size 1 has room for the terminator alone.
  GetCommandName(0x0002, none, 0);
  EXPECT_EQ('x', none[0]);
  GetCommandName(0x0002, none, 1);
  EXPECT_EQ('\0', none[0]);
}

TEST(NameTables, ObjectTypes) {
  const Data& d = TableData();
  ASSERT_EQ(19u, d.obj.size());
  for (uint32_t v = 0; v < 0x1100; ++v) {
    auto it = d.obj.find(v);
    EXPECT_EQ(it != d.obj.end() ? it->second : std::string("<unknown>"), GetObjType(v)) << v;
    if (it != d.obj.end()) {
      // Each listed name must also lead back to its own value.
      EXPECT_EQ(v, GetObjTypeFromString(it->second.c_str()));
    }
  }
  EXPECT_STREQ("<unknown>", GetObjType(0x1003));
  // Letter case is ignored, but the name must match in full: the shortened "otButto" below gives
  // 0, as does a null pointer.
  EXPECT_EQ(0x1006u, GetObjTypeFromString("OTBUTTON"));
  EXPECT_EQ(0u, GetObjTypeFromString("otNothing"));
  EXPECT_EQ(0u, GetObjTypeFromString("otButto"));
  EXPECT_EQ(0u, GetObjTypeFromString(nullptr));
}

TEST(NameTables, FlagsAndSelectors) {
  const char* ops[] = {"foFalse", "foTrue", "foEq", "foNotEq", "foLess", "foLessEq", "foGt",
                       "foGtEq", "foLink", "foEmpty", "foNotEmpty", "foInSet", "foReEq",
                       "foReNotEq", "foCntEq", "foCntNeq", "foCntLess", "foCntLessEq",
                       "foCntGt", "foCntGtEq", "foDateEq"};
  // The position in ops is the operator's code, so the order of the array matters.
  for (unsigned i = 0; i < 21; ++i) EXPECT_STREQ(ops[i], pckdump::GetFilterOpName(uint16_t(i)));
  EXPECT_STREQ("foUnknown", pckdump::GetFilterOpName(21));
  EXPECT_STREQ("foUnknown", pckdump::GetFilterOpName(0xFFFF));
  EXPECT_EQ("LOCK_UNKNOWN", pckdump::LockFlag(8));
  // A lock value is matched as a whole: 3 gives LOCK_UNKNOWN and not a joined list of names.
  EXPECT_EQ("LOCK_UNKNOWN", pckdump::LockFlag(3));
  EXPECT_EQ("READ_LOCK_PERM", pckdump::LockFlag(0x401));
  EXPECT_EQ("NO_LOCK", pckdump::LockFlag(0));
  EXPECT_EQ("NO_LOCK_REQ", pckdump::LockFlag(4));
  // 0x0C is 0x04 plus 0x08, giving two joined names. Bits without a name are dropped, so 0x40
  // alone reads as TH_NONE.
  EXPECT_EQ("TH_NEXT|TH_PREV", pckdump::ThCommName(0x0C));
  EXPECT_EQ("TH_NONE", pckdump::ThCommName(0x40));
  EXPECT_EQ("TH_FIRST|TH_LAST|TH_NEXT|TH_PREV|TH_SINGLE|TH_CURR", pckdump::ThCommName(0xFFFFFFFF));
  EXPECT_EQ("FI_ITEM_STR|FI_ITEM_DBREC|QF_LAST_DATA", pckdump::GetQueryFieldsFlags(0x80000081));
  EXPECT_EQ("QF_NONE", pckdump::GetQueryFieldsFlags(0x00000100));
  // The low part is printed in hex and the named higher bits follow it. 0x0400 adds no name, as
  // the value 0x0400 below shows: it gives FORMA_0000, while FORMA_NONE is kept for a plain zero.
  EXPECT_EQ("FORMA_0005|rfVFIELD_BIT", pckdump::FormaName(0x0C05));
  EXPECT_EQ("FLIST_81FF", pckdump::FormaName(0x81FF));
  EXPECT_EQ("rfDEFAULT", pckdump::FormaName(0x8000));
  EXPECT_EQ("FORMA_0000", pckdump::FormaName(0x0400));
  EXPECT_EQ("rfMAIN_FIELD|rfKILLTH_BIT", pckdump::FormaName(0x21FE));
  EXPECT_EQ("FORMA_NONE", pckdump::FormaName(0));
  // 0x59FF is 0x4000 + 0x1000 + 0x0800 + 0x01FF: the low part gives rfNO_NEED and three bit names
  // follow.
  EXPECT_EQ("rfNO_NEED|rfRECSTR_BIT|rfTHONLY_BIT|rfFULLTH_BIT", pckdump::FormaName(0x59FF));
}

TEST(NameTables, DescriptionNames) {
  // The lookups read this global, so it is saved here and restored at the end. The checks in
  // between use EXPECT, because a failing ASSERT would return before the restore.
  PDbaseInfo saved = DbaseInfo;
  DbaseInfo = nullptr;
  EXPECT_EQ("INVTH", pckdump::NdxName(0));
  EXPECT_EQ("INVTH", pckdump::NdxName(0xFFFF));
  // 0x8005 is index 5 with the top bit set, and the bit is left out of the number.
  EXPECT_EQ("NDX5", pckdump::NdxName(0x8005));
  EXPECT_EQ("TH2000", pckdump::NdxName(2000));
  EXPECT_EQ("NDX1151", pckdump::NdxName(1151));
  // Fallback names carry the number in four hex digits: 48 is 0x30 and 53 is 0x35.
  EXPECT_EQ("DF_0030", pckdump::GetDfName(48));
  EXPECT_EQ("X_DF", pckdump::GetDfName(0));
  EXPECT_EQ("X_DF", pckdump::GetDfName(255));
  EXPECT_EQ("RT_0035", pckdump::GetRecTypeName(53));
  EXPECT_EQ("X_RT", pckdump::GetRecTypeName(-1));
  // 255 means that no data file was found for the record type.
  EXPECT_EQ(255, pckdump::LookupDfForRt(53));
  DbBuilder b;
  b.Range(DbObj::If, 1, 10);
  for (int i = 1; i <= 10; ++i) b.IndexFile(i, "IDX" + std::to_string(i), "I");
  b.DataSet(1, "t");
  // Ties data file 48 to record type 20, which the LookupDfForRt checks below rely on.
  b.DataFile(48, "DOK", "D", 20, 1);
  b.RecType(20, "DOKU").Field(16, "F", CSTR_FLD);
  std::unique_ptr<TDbaseInfo> d = b.Build();
  DbaseInfo = d.get();
  // With a description loaded, the top bit shows as a question mark after the real name.
  EXPECT_EQ("IDX5?", pckdump::NdxName(0x8005));
  EXPECT_EQ("IDX5", pckdump::NdxName(5));
  // Only indexes 1 to 10 were described, so 11 still gets its numbered name.
  EXPECT_EQ("NDX11", pckdump::NdxName(11));
  EXPECT_EQ("TH2000", pckdump::NdxName(2000));
  EXPECT_EQ("DOK", pckdump::GetDfName(48));
  EXPECT_EQ("DF_0031", pckdump::GetDfName(49));
  EXPECT_EQ("DOKU", pckdump::GetRecTypeName(20));
  EXPECT_EQ("RT_0015", pckdump::GetRecTypeName(21));
  EXPECT_EQ(48, pckdump::LookupDfForRt(20));
  EXPECT_EQ(255, pckdump::LookupDfForRt(21));
  // Must happen before d goes out of scope, or the global would point at a destroyed description.
  DbaseInfo = saved;
}

}  // namespace
