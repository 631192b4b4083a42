// Display names of codes, flags and description objects. See pcknames.h; the tables are in
// pcknames_tables.cpp.
#include "pcknames.h"

#include <cstdio>
#include <cstring>

#include "pckcodes.h"
#include "pcknames_tables.h"
#include "qvdefs.h"

using namespace pcknames;

// Turns numeric protocol codes, flag words and description numbers into text for display. Dense
// codes index a name array, sparse ones are found by a linear scan, and flag words become names
// joined with '|'. Index, field and record type numbers look in the tables of DbaseInfo first and
// fall back to a formatted number when it is null or has no name. The functions that return a name
// give a text for unknown values too.
extern "C" const char* FuncName(uint16_t Code) {
  if (Code & 0x8000) {
    // Tested before the split into group and number, so these two codes never reach the answer
    // tables.
    if (Code == saError) return "saError";
    if (Code == saNoMem) return "saNoMem";
    // 0x8107 gives group 1 and fn 7, the row "apSendMsg". Without the mask the group would come
    // out as 0x81 and fail the range test.
    unsigned group = (Code & 0x7FFF) >> 8, fn = Code & 0xFF;
    if (group <= 4 && fn < _apFuncNames[group].count) return _apFuncNames[group].names[fn];
    return "INVALID AnswerPacket";
  }
  unsigned group = Code >> 8, fn = Code & 0xFF;
  if (group <= 4 && fn < _rpFuncNames[group].count) return _rpFuncNames[group].names[fn];
  return "INVALID RequestPacket";
}

extern "C" const char* ShortErrorName(uint16_t code) { return pckdump::ErrorName(code); }

extern "C" const char* GetObjType(uint32_t type) {
  for (unsigned i = 0; i < ObjsCount; ++i)
    if (Objs[i].value == type) return Objs[i].name;
  return "<unknown>";
}

// Ignores ASCII case but needs the whole name: "OTTEXT" gives 0x1002, "otTex" gives 0. Null gives
// 0 as well, so no row of Objs may use 0 as its value.
extern "C" uint32_t GetObjTypeFromString(const char* lpszObjType) {
  if (!lpszObjType) return 0;
  for (unsigned i = 0; i < ObjsCount; ++i) {
    const char* a = Objs[i].name;
    const char* b = lpszObjType;
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    while (*a && low(*a) == low(*b)) ++a, ++b;
    if (!*a && !*b) return Objs[i].value;
  }
  return 0;
}

// Cuts the text to cchBuf, terminator included. 0x0002 gives "[cmOk]", 0x2005 "[cmuNull+5]" and
// 0x1830, which has no row, "[6192]". The table is searched first, so 0x3000 comes out as
// "[cmvNull]" although it lies in the offset range.
extern "C" void GetCommandName(uint32_t cmd, char* lpszBuf, uint32_t cchBuf) {
  if (!lpszBuf || cchBuf == 0) return;
  char text[64];
  const char* name = nullptr;
  for (unsigned i = 0; i < CommsCount && !name; ++i)
    if (Comms[i].value == cmd) name = Comms[i].name;
  int32_t s = int32_t(cmd);
  if (name)
    std::snprintf(text, sizeof text, "[%s]", name);
  else if (s >= 0x2001 && s <= 0x31FF)
    std::snprintf(text, sizeof text, "[cmuNull+%u]", cmd - 0x2000u);
  else
    std::snprintf(text, sizeof text, "[%u]", cmd);
  std::snprintf(lpszBuf, cchBuf, "%s", text);
}

namespace pckdump {

const char* ErrorName(uint16_t code) {
  // These codes are answered without asking ErrorCodeName, so a name it may have for them is not
  // shown.
  if (code == 73 || (code >= 161 && code <= 200)) return "ERROR_UNKNOWN";
  const char* n = ErrorCodeName(code);
  return n ? n : "ERROR_UNKNOWN";
}

const char* GetFilterOpName(TFiltOp Op) {
  // Indexed directly by Op, so the order matters: 2 gives foEq, 20 foDateEq, and 21 or more
  // foUnknown.
  static const char* const names[] = {
      "foFalse", "foTrue",   "foEq",      "foNotEq",     "foLess",  "foLessEq",  "foGt",
      "foGtEq",  "foLink",   "foEmpty",   "foNotEmpty",  "foInSet", "foReEq",    "foReNotEq",
      "foCntEq", "foCntNeq", "foCntLess", "foCntLessEq", "foCntGt", "foCntGtEq", "foDateEq"};
  return Op < sizeof names / sizeof names[0] ? names[Op] : "foUnknown";
}

// Compares the whole value instead of testing bits: 0x401 has a case of its own, but 3 gives
// LOCK_UNKNOWN.
std::string LockFlag(uint32_t flags) {
  switch (flags) {
    case 0: return "NO_LOCK";
    case 1: return "READ_LOCK";
    case 2: return "WRITE_LOCK";
    case 4: return "NO_LOCK_REQ";
    case 0x400: return "LOCK_PERMANENT";
    case 0x401: return "READ_LOCK_PERM";
    default: return "LOCK_UNKNOWN";
  }
}

namespace {
struct Bit {
  uint32_t bit;
  const char* name;
};
// Names come out in table order, and bits without a row are dropped silently. A nonzero word with
// none of the listed bits therefore still gives the none text.
template <size_t N>
std::string Bits(uint32_t flags, const Bit (&bits)[N], const char* none) {
  std::string out;
  for (const Bit& b : bits) {
    if (!(flags & b.bit)) continue;
    if (!out.empty()) out += '|';
    out += b.name;
  }
  return out.empty() ? std::string(none) : out;
}
}  // namespace

std::string ThCommName(uint32_t flags) {
  // The 0x08 row stands before 0x04, so 0x0C prints as "TH_NEXT|TH_PREV".
  static const Bit bits[] = {{0x01, "TH_FIRST"}, {0x02, "TH_LAST"},   {0x08, "TH_NEXT"},
                             {0x04, "TH_PREV"},  {0x10, "TH_SINGLE"}, {0x20, "TH_CURR"}};
  return Bits(flags, bits, "TH_NONE");
}

std::string GetQueryFieldsFlags(uint32_t flags) {
  static const Bit bits[] = {
      {0x00000001, "FI_ITEM_STR"},        {0x00000002, "FI_ITEM_RAW"},
      {0x00000004, "FI_ITEM_RECSTR"},     {0x00000008, "FI_SOURCE_DREF_FIELD"},
      {0x00000010, "FI_FILTER_RT"},       {0x00000020, "FI_FILTER_DF"},
      {0x00000040, "FI_SOURCE_TH"},       {0x00000080, "FI_ITEM_DBREC"},
      {0x00008000, "FI_ITEM_ERROR"},      {0x00010000, "FI_SECOND_PASS_BIT"},
      {0x20000000, "QF_ALLOW_INTERRUPT"}, {0x40000000, "QF_ALLOW_MORE_DATA"},
      {0x80000000, "QF_LAST_DATA"}};
  return Bits(flags, bits, "QF_NONE");
}

std::string FormaName(uint16_t fl) {
  if (fl == 0) return "FORMA_NONE";
  std::string suffix;
  // 0x0400 counts only together with 0x0800; alone it adds no suffix.
  if ((fl & 0x0800) && (fl & 0x0400))
    suffix += "|rfVFIELD_BIT";
  else if (fl & 0x0800)
    suffix += "|rfRECSTR_BIT";
  if (fl & 0x1000) suffix += "|rfTHONLY_BIT";
  if (fl & 0x4000) suffix += "|rfFULLTH_BIT";
  if (fl & 0x2000) suffix += "|rfKILLTH_BIT";
  // Keeps the top bit and the low nine bits as the selector. 0x19FF leaves 0x01FF and gives
  // "rfNO_NEED|rfRECSTR_BIT|rfTHONLY_BIT"; 0x8005 has no case and gives "FLIST_8005".
  unsigned sel = fl & 0x81FF;
  char buf[32];
  switch (sel) {
    case 0x01FF: return "rfNO_NEED" + suffix;
    case 0x01FE: return "rfMAIN_FIELD" + suffix;
    case 0x01FD: return "rfDEF_STR" + suffix;
    case 0x01FC: return "rfDREF_STR" + suffix;
    case 0x8000: return "rfDEFAULT" + suffix;
    default: break;
  }
  std::snprintf(buf, sizeof buf, (sel & 0x8000) ? "FLIST_%04X" : "FORMA_%04X", sel);
  return buf + suffix;
}

namespace {
// A name of a description table, or null when the number lies outside it.
const char* TableName(const std::vector<const char*>& names, int n, int off, int num) {
  if (n < off || n >= off + num) return nullptr;
  size_t i = size_t(n - off);
  // The declared count and the vector's size are separate, so both are checked. A null entry
  // counts as no name for the callers.
  return i < names.size() ? names[i] : nullptr;
}
}  // namespace

// The top bit is stripped for the lookup and shown as a trailing "?" on a table name only. Without
// a name 0x8005 gives "NDX5" and 0x0480 gives "TH1152".
std::string NdxName(uint16_t ndx) {
  if (ndx == 0 || ndx == 0xFFFF) return "INVTH";
  unsigned n = ndx & 0x7FFF;
  const TDbaseInfo* d = DbaseInfo;
  if (d) {
    if (const char* name = TableName(d->IfNames, int(n), d->IfOff, d->IfNum))
      return std::string(name) + ((ndx & 0x8000) ? "?" : "");
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, n < 1152 ? "NDX%u" : "TH%u", n);
  return buf;
}

std::string GetDfName(TDB_df df) {
  if (df == 0 || df == 255) return "X_DF";
  const TDbaseInfo* d = DbaseInfo;
  if (d)
    if (const char* name = TableName(d->DfNames, df, d->DfOff, d->DfNum)) return name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "DF_%04X", unsigned(uint16_t(df)));
  return buf;
}

std::string GetRecTypeName(TDB_rt rt) {
  if (rt == 0 || rt == -1) return "X_RT";
  const TDbaseInfo* d = DbaseInfo;
  if (d)
    if (const char* name = TableName(d->RtNames, rt, d->RtOff, d->RtNum)) return name;
  char buf[24];
  // The 16-bit cast keeps a negative number to four digits: -2 gives "RT_FFFE".
  std::snprintf(buf, sizeof buf, "RT_%04X", unsigned(uint16_t(rt)));
  return buf;
}

// The first field in table order wins when several have this record type. 255 means none, which
// GetDfName prints as "X_DF".
TDB_df LookupDfForRt(TDB_rt rt) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return 255;
  for (unsigned i = 0; i < d->DfNum; ++i)
    if (_Dbase_DfRt(TDB_df(d->DfOff + i)) == rt) return TDB_df(d->DfOff + i);
  return 255;
}

}  // namespace pckdump
