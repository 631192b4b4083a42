// The compiled query: one self-contained block of bytes (`TKerKerd`) made by the compiler, sent
// to the client and back in every run and explain request, executed statement by statement by
// the query runner and turned into text by the explanation printer. This header gives the block's
// layout, the opcodes, the operand words, the structured records of the string table, the
// run-parameter block, the validator that every block from outside passes before any reader
// touches it, and the small readers.
//
// Every multi-byte field is little-endian. Records sit at any byte offset of the string table,
// so all the packed structs below have alignment 1 and no reader ever casts a position of a block
// to `uint16_t*` or `uint32_t*`: arrays of words are read with `KerWord`.
//
// Errors: the validator answers 0, errBadKerdVersion (145) or errBadPacket (216); readers answer
// null for anything they cannot give; the built-in functions answer the negated error code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvdefs.h"
#include "srchpck.h"  // QRunParams: the run-parameter block head (Size u16 bytes, Count u16)

// ---- Layout ---------------------------------------------------------------------------------
//
// Block, in this order:
//   1. header `TKerKerd`, 100 bytes;
//   2. statements `PRETER` from byte 100, back to back: a 22-byte head and `Size` words of `Data`;
//   3. the string offset table at `_StrOffOff` (= 100 + the statements' bytes): `StrNum` u16
//      offsets from the block's start;
//   4. the string data: texts (own character set, zero-terminated) and structured records (each
//      followed by a zero byte), in order of creation;
//   5. the guard byte 0x6F and 9 zero bytes.
//   `Size` = 100 + statement bytes + 2 * `StrNum` + string bytes + 10.
//
// Validity rules of a block from outside (QRunCheckKerd checks them in this order and names the
// first that fails; the names in brackets are the rule words it reports):
//   1. [size] `len` >= 110; `Size` (i16) between 110 and `len`.
//   2. [version] `Verzio` is 136, else errBadKerdVersion (every other failure: errBadPacket).
//   3. [counts] `UtNum` 0..80, `StrNum` 1..256, `ParNum` <= 9, `ParHNum` <= `ParNum`.
//   4. [statements] the statements lie back to back from byte 100, each a 22-byte head and
//      2 * `Size` bytes of `Data` (`Size` 0..127) before `_StrOffOff`, which equals 100 plus
//      their total.
//   5. [lists] per statement: `DfNum` -1..40, `IfNum` -1..20, `FldNum` 0..20; every list whose
//      count is not -1 lies inside `Data` (a field entry is two words).
//   6. [strings] the offset table (2 * `StrNum` bytes at `_StrOffOff`) ends at or before the
//      first entry; the offsets ascend strictly and lie below `Size` - 10. Entry i's extent runs
//      to the next offset (the last one's to `Size` - 10) and its last byte is zero.
//   7. [operand] `hnum` of every statement is a register (S0-S9, TMP0-TMP24); `op1`, `op2` and
//      every operand word inside a record has one of the forms of `KerOperandValid`.
//      Unknown opcodes pass (the runner refuses them, the printer writes OTHER).
//   8. [parnames] `ParNames`[1..9] are -1 or a string index; [parinfo] when
//      `QRunGetToken(ParIfs[0])` gives an entry, that entry holds a `QHalmazParInfo`: its
//      (`Count` + 10) * 2 bytes inside the extent, `Count` <= 53, every name word 0x400 + i with
//      i a string index. (When it gives null the block passes: the printer writes
//      "Nincs ParamInfo", the runner refuses to run it.)
//   9. Records where a reader takes them:
//      [record] any operand word with 0x1000: its first word n and n more words inside the
//      extent; [funccall] with 0x4000 too, a `QFunctionCall`: `Size` = `ParamCount` + 2,
//      `Identifier` 1..3, `ParamCount` <= 8, each argument a string index or 0x100 + 1..9;
//      [searchlist] `op1` of opcodes 30/31 is 0x1000 + i, a `QSearchList` with (`Count` + 1) * 2
//      bytes inside, `Count` a multiple of 3 from 3 to 60, kinds 4 or 5, and the statement's
//      `IfNum` >= `Count` / 3;
//      [valogat] `op2` of opcode 35 is 0x1000 + i, a `TValogatArgs` with (`Size` + 1) * 2 bytes
//      inside, `Count` 1..32, `Start` = `Count` - 1, the `Offs` table and every node inside the
//      record; an operator node (0x10000 alone of 0x30000) has operator 1, 2 or 5 and both
//      children below its own index; a leaf (0x20000 alone) has `depth` 1..9 with its 6 + 6 *
//      `depth` bytes after the code inside the record and `filter` 12..29;
//      [execpars] `op2` of opcode 36 is 0x1000 + i, a 22-byte `QExecutePars` inside, `Size` 10,
//      `Count` <= 8.
//  10. [params] / [sets] a parameter or set-lookup block, when given: `Size` between 4 and the
//      bytes available, `Count` zero-terminated strings inside `Size`.
//
// Example: the block of `KERESS CIM=a` (statement S0 = key search for entry 0 in index 48 and
// data file 48; string entries 0 "a" and 1 the parameter-information record), 163 bytes:
//
//   0000  88 00, 24 zero bytes                             Verzio 136, reserved
//   001a  a3 00                                            Size 163
//   001c  02 00                                            StrNum 2
//   001e  7e 00                                            _StrOffOff 126
//   0020  01 00                                            UtNum 1
//   0022  00 00                                            ParNum 0, ParHNum 0
//   0024  ff ff x 10                                       ParNames all -1
//   0038  01 10, ff ff x 9                                 ParIfs[0] = 0x1001, the rest -1
//   004c  ff ff x 10, 00 00 00 00                          __ParOffs, __Pars
//   0064  05 00 02 01 01 00 00 08 00 00 ff ff              code 5, Size 2, DfNum 1, IfNum 1,
//                                                          FldNum 0, hnum S0, op1 entry 0,
//                                                          op2 none
//   0070  00 00 00 00 00 00 01 00 01 00                    RecType 0, DataFile 0, IfOff 0,
//                                                          FldOff 1, DfOff 1
//   007a  30 00 30 00                                      Data: index 48, data file 48
//   007e  82 00 84 00                                      offsets: entry 0 at 130, 1 at 132
//   0082  54 00                                            "a" in the own set, its zero byte
//   0084  00 00, 00 00 x 9, 00                             QHalmazParInfo: Count 0, types 0;
//                                                          the record's zero byte
//   0099  6f, 00 x 9                                       guard byte, 9 zero bytes
// (The exact bytes of such blocks are pinned by the golden tests of tests/ker.)

enum : int16_t { KERD_VERSION = 136 };

enum TKerCode : uint16_t {
  COPY_OPCODE = 0,
  ES_OPCODE = 1,
  VAGY_OPCODE = 2,
  DENEM_OPCODE = 3,
  INTV_CODE = 4,
  SZOVEG_CODE = 5,
  _VETITS_CODE = 6,
  SZUKITS_CODE = 7,
  _UTALJ_CODE = 8,
  DREF_OPCODE = 9,
  RENDEZZ_OPCODE = 10,
  RENDEZZ_SZOVEG_OPCODE = 11,
  VALOGASS_EQU_OPCODE = 12,
  VALOGASS_NEQ_OPCODE = 13,
  VALOGASS_LEQ_OPCODE = 14,
  VALOGASS_LSS_OPCODE = 15,
  VALOGASS_GTR_OPCODE = 16,
  VALOGASS_GEQ_OPCODE = 17,
  VALOGASS_EMPTY_OPCODE = 18,
  VALOGASS_NOTEMPTY_OPCODE = 19,
  VALOGASS_IN_OPCODE = 20,
  VALOGASS_NOTIN_OPCODE = 21,
  VALOGASS_CNT_EQU_OPCODE = 22,
  VALOGASS_CNT_NEQ_OPCODE = 23,
  VALOGASS_CNT_LEQ_OPCODE = 24,
  VALOGASS_CNT_LSS_OPCODE = 25,
  VALOGASS_CNT_GTR_OPCODE = 26,
  VALOGASS_CNT_GEQ_OPCODE = 27,
  VALOGASS_RE_EQU_OPCODE = 28,
  VALOGASS_RE_NEQ_OPCODE = 29,
  _VALOGASS_FIRST_CODE = 12,
  _VALOGASS_LAST_CODE = 29,
  SZOVEG_ES_OPCODE = 30,
  SZOVEG_VAGY_OPCODE = 31,
  VETITS_CODE = 32,
  UTALJ_CODE = 33,
  DUPLICATE_OPCODE = 34,
  VALOGASSEX_OPCODE = 35,
  EXECUTE_KERKERD_OPCODE = 36,
  _KERCODE_16 = 1000,
};

// Operand words (u16).
enum : uint16_t {
  KOP_SX = 0x800,         // + n 0..9: register S n (S0 is the result)
  KOP_TMP = 0x200,        // + n 0..24: temporary n
  KOP_PAR = 0x100,        // + n 1..9: parameter %n as text
  KOP_PAR_BEFORE = 0x10,  // with KOP_PAR: truncation mark before the value
  KOP_PAR_AFTER = 0x20,   // with KOP_PAR: after it
  KOP_PARSET = 0x500,     // + n: set parameter &%n
  KOP_NAMED = 0x400,      // + i: named set, entry i its name
  KOP_LINKREF = 0x8000,   // + i: entry i as a reference of a linked index; with KOP_PAR: %n as a
                          // reference
  KOP_RECORD = 0x1000,    // + i: entry i is a structured record
  KOP_FUNC = 0x5000,      // + i: entry i is a QFunctionCall record
  KOP_NONE = 0xFFFF,
};
// The longest sort name (own set; "#" and the name for a name of the sort-name index, or a
// quoted name) and the longest number, date or reference value of a filter condition (ASCII): a
// longer one is refused where it is read, never cut (a cut name or value names something else).
constexpr unsigned KER_MAXSORTNAME = 127, KER_MAXFILTERVALUE = 31;
constexpr unsigned KER_MAXUT = 80, KER_MAXSTR = 256, KER_MAXPAR = 9, KER_MAXSX = 10,
                   KER_MAXTMP = 25, KER_MAXHALMAZ = 53, KER_MAXDF = 40, KER_MAXIF = 20,
                   KER_MAXFLD = 20, KER_MAXDATA = 127, KER_MAXVNODE = 32, KER_MAXVDEPTH = 9,
                   KER_MAXEXECPAR = 8, KER_STRDATA = 6144, KER_UTDATA = 14560;
constexpr uint8_t KER_GUARD = 0x6F;
constexpr unsigned KER_TAIL = 10;  // guard byte and 9 zero bytes

#pragma pack(push, 1)
struct TKerKerd {
  int16_t Verzio;
  int16_t __ErrNo;
  int16_t __ErrPos;
  char __ErrStr[20];
  int16_t Size;
  int16_t StrNum;
  int16_t _StrOffOff;
  int16_t UtNum;
  uint8_t ParNum;
  uint8_t ParHNum;
  int16_t ParNames[10];
  int16_t ParIfs[10];
  uint16_t __ParOffs[10];
  uint8_t __Pars[4];
};
struct PRETER {
  uint16_t code;  // TKerCode
  int8_t Size;    // words of Data
  int8_t DfNum;
  int8_t IfNum;
  int8_t FldNum;
  int16_t hnum;
  int16_t op1;
  int16_t op2;
  int16_t RecType;
  int16_t DataFile;
  int16_t IfOff;
  int16_t FldOff;
  int16_t DfOff;
  // followed by int16_t Data[Size]
};
struct QFunctionCallHead {
  uint16_t Size;  // ParamCount + 2
  uint16_t Identifier;
  uint16_t ParamCount;
  // followed by ParamCount operand words
};
struct QExecutePars {
  uint16_t Size;  // 10
  uint16_t Count;
  uint16_t ParamTokens[9];
};
struct QHalmazParInfo {
  uint16_t Count;
  uint16_t ParamType[9];
  // followed by HalmazNames[Count]
};
struct TValogatArgsHead {
  uint16_t Size;  // words after Size
  uint16_t Start;
  uint16_t Count;
  // followed by Offs[Count], then the nodes
};
struct TValogatLeaf {
  uint16_t depth;
  uint16_t filter;
  uint16_t filterarg;
  // followed by path[depth]
};
struct TValogatPathSlice {
  uint16_t rt;
  uint16_t fld;
  uint16_t ndx;
};
#pragma pack(pop)

static_assert(sizeof(TKerKerd) == 100, "TKerKerd header is 100 bytes");
static_assert(offsetof(TKerKerd, Size) == 26 && offsetof(TKerKerd, StrNum) == 28 &&
                  offsetof(TKerKerd, _StrOffOff) == 30 && offsetof(TKerKerd, UtNum) == 32 &&
                  offsetof(TKerKerd, ParNum) == 34 && offsetof(TKerKerd, ParNames) == 36 &&
                  offsetof(TKerKerd, ParIfs) == 56 && offsetof(TKerKerd, __ParOffs) == 76,
              "TKerKerd field offsets");
static_assert(sizeof(PRETER) == 22, "statement head is 22 bytes");
static_assert(sizeof(QExecutePars) == 22, "QExecutePars is 22 bytes");
static_assert(sizeof(QHalmazParInfo) == 20, "QHalmazParInfo head is 20 bytes");
static_assert(sizeof(TValogatLeaf) == 6 && sizeof(TValogatPathSlice) == 6, "filter leaf parts");
static_assert(sizeof(QRunParams) == 4, "QRunParams head is 4 bytes");
static_assert(sizeof(QFunctionCallHead) == 6 && sizeof(TValogatArgsHead) == 6, "record heads");
static_assert(alignof(TKerKerd) == 1 && alignof(PRETER) == 1 && alignof(QHalmazParInfo) == 1 &&
                  alignof(QRunParams) == 1,
              "block structs are byte-aligned");

constexpr unsigned KER_HEADSIZE = sizeof(TKerKerd);
constexpr unsigned KER_UTHEAD = sizeof(PRETER);

// Filter-program node codes: a node opens with a 32-bit code whose bits 16-17 (VNODE_KIND) give
// its kind. An operator node holds its operator (VOP_*) from bit VOP_SHIFT and the indexes of its
// left and right child in bits 8-15 and 0-7; a leaf holds its filter type from bit
// VLEAF_TYPE_SHIFT.
enum : uint32_t { VNODE_OPER = 0x10000, VNODE_LEAF = 0x20000, VNODE_KIND = 0x30000 };
enum : unsigned { VOP_AND = 1, VOP_OR = 2, VOP_ANDNOT = 5 };
enum : unsigned { VOP_SHIFT = 24, VLEAF_TYPE_SHIFT = 28 };

// Compile result (in memory only).
struct COMP_KERD_RESULT {
  TKerKerd* Kerd;  // malloc'd; the caller frees it
  int ErrorCode;
  char ErrorText[128];  // ISO-8859-2
  int16_t Line;
  int16_t Column;
  int16_t ErrPos;
};

// ---- Byte access ------------------------------------------------------------------------------
inline uint16_t KerWord(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint16_t(b[0] | (b[1] << 8));
}
inline uint32_t KerDword(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline void KerSetWord(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
// Statement at byte offset `off` and word i of its Data.
inline const PRETER* KerUt(const TKerKerd* k, unsigned off) {
  return reinterpret_cast<const PRETER*>(reinterpret_cast<const uint8_t*>(k) + off);
}
inline uint16_t KerUtData(const PRETER* u, int i) {
  return KerWord(reinterpret_cast<const uint8_t*>(u) + KER_UTHEAD + 2 * i);
}
inline unsigned KerUtBytes(const PRETER* u) { return KER_UTHEAD + 2u * unsigned(u->Size); }

// Whether w is an operand word of one of the forms of the format (rule 7), for a block of strNum
// string entries: S0-S9, TMP0-TMP24, %1-%9 (with 0x10/0x20, with or without bit 15), &%1-&%9, and
// i, 0x400 + i, 0x8000 + i, 0x1000 + i, 0x5000 + i with i < strNum, or 0xFFFF.
bool KerOperandValid(uint16_t w, unsigned strNum);
// Whether w names a register (S0-S9, TMP0-TMP24).
bool KerRegisterValid(uint16_t w);

// ---- Validator ---------------------------------------------------------------------------------
// Checks a block from outside, and the parameter and set-lookup blocks when given (null: absent),
// against the rules above. 0, errBadKerdVersion or errBadPacket; `rule`, when given, receives the
// word of the first failed rule (empty on success).
int QRunCheckKerd(const void* block, size_t len, const void* params, size_t plen, const void* sets,
                  size_t slen, std::string* rule);

// ---- Readers (for blocks that passed the validator, or that the compiler made) -----------------
// The entry an operand word names, or null: null for a null block, for any word with 0x100 (a
// parameter, a set parameter, 0xFFFF), for a word with a bit above 0xFF but neither 0x1000 nor
// 0x400 (a register, 0x8000 + i), and for a low byte not below `StrNum`.
const char* QRunGetToken(const TKerKerd* Kerd, unsigned op);
// The parameter-information record: QRunGetToken(ParIfs[0]); null for a null block.
const QHalmazParInfo* QRunGetParamInfo(const TKerKerd* Kerd);
// The n-th (from 0) string of a QRunParams block, or null: null block, `Size` below 4, n < 0 or
// not below `Count`, or a string not terminated inside min(`Size`, avail) bytes.
const char* QRunGetParam(const QRunParams* p, int n, size_t avail = size_t(-1));

// ---- Built-in functions and reference checks -----------------------------------------------------
// The function call of operand word `call` (0x5000 + i) evaluated: >= 0 with *res a malloc'd
// own-set text (the caller frees it), or a negative code with *res null: -133 an unknown function
// or a record that does not fit its row, -132 a missing parameter value, -143 a bad argument or a
// date outside 0001-01-01..9999-12-31, -201 no memory.
int QRunExecuteFunc(const TKerKerd* Kerd, char** res, unsigned call, const QRunParams* Parameters);
// The name of the function with that QrunId; empty when none.
std::wstring QRunGetFuncName(unsigned id);
// The decimal integer the text begins with (blanks, sign, digits, as "%d" reads it): 0 or -143
// (no number, more than 31 characters, or beyond the 32-bit range).
int GetIntArg(int* value, const std::wstring& text);
struct TDref;
// A record reference written as text (own set when ucode, else ISO-8859-2): 0 or -143.
int check_dref(const char* text, int ucode, TDref* dref);
// A list of references (own set) separated by commas and blanks: 0, -201 or the first failure.
int check_drefstr(const char* list);
// A reference (own set) to a sort definition (data file 30): 0 or -143.
int check_rendezdf(const char* text, TDref* dref = nullptr);

// The checking half of compiling a function call.
struct FunctionArg {
  int param;            // 0x100 + n for %n, 0 for a text
  std::wstring string;  // the text
};
typedef std::vector<FunctionArg> TFunctionParams;
struct TKerFunction {
  const wchar_t* FuncName;
  int (*Handler)(TFunctionParams& args);
  int (*Execute)(const std::vector<std::wstring>& args, std::wstring& out);
  int MinArgs, MaxArgs, QrunId;
};
// The function table (three rows).
const TKerFunction* KerFunctions(unsigned* count);
// A FUGGVENY token (own set) checked and split: 0 with *row and *args, or -143 (form, name,
// argument) / -127 (argument count).
int ParseFuncCall(const char* text, const TKerFunction** row, TFunctionParams* args);

// ---- Explanation printer ---------------------------------------------------------------------
// The listing of a block that passes QRunCheckKerd (with the given blocks and their lengths);
// null when refused or when the text cannot be made. The result is malloc'd, own set.
char* QRunExplainChecked(const void* block, size_t len, const void* params, size_t plen,
                         const void* sets, size_t slen);
// The same as wide text; false when refused.
bool QRunExplainStringChecked(const void* block, size_t len, const void* params, size_t plen,
                              const void* sets, size_t slen, std::wstring* out);
// The forms for blocks whose bytes are known to hold their own `Size` (made in this process, or
// already measured against the request): they validate against those sizes and print.
char* QRunExplain(const TKerKerd* Kerd, const QRunParams* Parameters, const QRunParams* SetLookup);
std::wstring QRunExplainString(const TKerKerd* Kerd, const QRunParams* Parameters,
                               const QRunParams* SetLookup);
// The field-type name the printer writes.
std::wstring GetFieldTypeString(unsigned type);
