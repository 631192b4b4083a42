// A parsed field path: the record it starts from and up to five components (field number and
// repetition), as clients send it in field queries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "dref.h"

enum : unsigned { FIELD_PATH_MAX_DEPTH = 5 };

// Repetition values of a component besides 0 and up.
enum : int16_t {
  FP_REP_LAST = -1,  // the last repetition
  FP_REP_NEW = -2,   // a new repetition (append)
  FP_REP_NONE = -3,  // no repetition given: the whole field, or all repetitions
  FP_REP_STAR = -4,  // "*"
};

struct __attribute__((packed)) FIELD_PATH {
  TDref Dref;                          // 0: the record the path starts from
  uint16_t Depth;                      // 6: number of components, 1-5 in a valid path
  uint8_t FLDS[FIELD_PATH_MAX_DEPTH];  // 8: field number of each component
  int16_t RNOS[FIELD_PATH_MAX_DEPTH];  // 13: repetition of each component
};
static_assert(sizeof(FIELD_PATH) == 23, "FIELD_PATH is 23 bytes");
static_assert(offsetof(FIELD_PATH, Depth) == 6 && offsetof(FIELD_PATH, FLDS) == 8 &&
                  offsetof(FIELD_PATH, RNOS) == 13,
              "FIELD_PATH offsets");
typedef FIELD_PATH* PFIELD_PATH;

// True when a path's depth can be walked: a path with no component or more than five is refused
// by every walker.
inline bool FieldPathDepthOk(const FIELD_PATH* p) {
  return p && p->Depth >= 1 && p->Depth <= FIELD_PATH_MAX_DEPTH;
}

// ---- Parsing, naming and setting fields by path ------------------------------------------------
//
// Path texts are 8-bit ISO-8859-2 text: a reference text ("a1", "bq17.3"), then field names joined
// by ".", each with an optional repetition in square brackets ("[3]", "[last]", "[new]", "[*]"),
// and, where allowed, a record-type cast in parentheses before a field reached through a reference
// ("a1.SZERZOK.(KONYVTAR)NEV"). Field and record-type names are matched ignoring case in the own
// character set (never through the C locale).
//
// Every function that can fail answers a negated TErrorCode: -96 errBadDfile, -119 errRtName,
// -120 errFldName, -121 errNoNames, -122 errFldNum, -129 errFldType, -143 errBadInputFormat,
// -146 errModRecord, -147 errRepRequired, -148 errOutOfRange, -149 errFldEmpty,
// -151 errNotRepeatable, -201 errNoMem (a name, cast or bracket of 64 characters or more, or a
// sixth component), -208 errOther, -221 errInvalidParameter.
// Parse options.
enum : unsigned {
  PFP_LAST = 0x01,     // accept "[last]"
  PFP_NEW = 0x02,      // accept "[new]"
  PFP_CAST = 0x04,     // accept record-type casts; a RecTypeOverride table is then required
  PFP_STAR = 0x08,     // accept "[*]"
  PFP_DEFAULT = 0x03,  // the options of the plain parsers
};

// RecTypeOverride tables hold one entry per component: entry i is the record type named by a
// cast on component i + 1, or -1.
int ParseFieldPath(const char* str, PFIELD_PATH RecPos);
int ParseFieldPathEx(const char* str, PFIELD_PATH RecPos, TDB_rt* RecTypeOverride,
                     unsigned PfpFlags);
// The field part of a path (after the reference), relative to dref.
int ParseFieldPathDref(const TDref* dref, const char* str, PFIELD_PATH RecPos);
int ParseFieldPathDrefEx(const TDref* dref, const char* str, PFIELD_PATH RecPos,
                         TDB_rt* RecTypeOverride, unsigned PfpFlags);

// The type of the last component's field (0 for a path without components or deeper than five;
// 0xFFFF for a field the record type lacks) and the record type it lies in (0xFF when none).
// Sub-record components move to their data file's record type; reference components do not (the
// server follows them itself).
TFieldType PathLeafFieldType(const FIELD_PATH* Path);
uint8_t PathLeafRecType(const FIELD_PATH* Path);

// The text form of a path: the reference text, then the upper-cased field names joined by ".",
// with the repetition in brackets on every component but a non-repeated last one ("new", "last",
// "all" for -3, else the number). Fields after a reference component are named in the record
// type of the data file the reference field points into (when the description names one), so the
// text names the field the path addresses. Casts are not kept in a FIELD_PATH, so the text of a
// path parsed with a cast names the fields in the record type the reference field points into,
// not in the cast's type. A path deeper than five components gives the reference text alone.
std::wstring GetFieldPath(const FIELD_PATH* Path);

// Record-type number whose name equals rectype ignoring case; -1 when none.
int FindRecType(const char* rectype);
// Field number of the field named name in record type rt (its own fields first, then record type
// 47's for fields 1-15); 0xFF when none. ptr and ft (when not NULL) receive name and type.
uint8_t GetFldByName(TDB_rt rt, const char* name, const char** ptr, TFieldType* ft);
// The same by number: fld when the record type (or record type 47) has it; 0xFF when none.
uint8_t GetFldByFieldNumber(TDB_rt rt, unsigned fld, const char** ptr, TFieldType* ft);

// The texts (ISO-8859-2) of the code list of a 0x21nn type / the attribute list of a 0x22nn type
// (repeated forms too); NULL for another type, an absent table or nn outside the lists.
const std::vector<const char*>* GetCodedStrs(TFieldType Ft);
const std::vector<const char*>* GetAttrStrs(TFieldType Ft);
// Bit mask (1 << k) of the first attribute text k (of at most 16) whose first N characters equal
// the own-set text buff ignoring case; -1 when none.
int FindAttrItem(TFieldType Ft, const char* buff, int N);

// ---- Value checks: ucode 1 means the text is in the own character set, 0 ISO-8859-2 ----------
// 0 or a non-negative value (code index, attribute bits) when txt is a valid value of type Ft.
int fld_check_field(TFieldType Ft, const char* txt, int ucode);
// 0 when txt is a decimal number of that width and signedness, else -143.
int fld_check_numeric(const char* txt, int ucode, unsigned bits, unsigned sign);
// 0 when token is a reference text in its exact form (copied to pdref when not NULL), else -143.
// A reference into data file 0 is refused.
int fld_check_dref(const char* token, int ucode, PDref pdref);
// 0 when txt is a date text in its exact form, else -143.
int fld_check_date(const char* txt);
// The code index; -143 unknown, -148 a number past the list, -208 a type without a code list.
int fld_check_coded(TFieldType Ft, const char* txt, int ucode);
// The attribute bit set; -143 an unknown or empty name, -148 a number above the defined bits.
int fld_check_attr(TFieldType Ft, const char* txt, int ucode);

// ---- Setting from text ---------------------------------------------------------------------------
// Sets (StrArg given) or deletes (StrArg NULL) field Fld, repetition Rno: 0 changed, 1 nothing
// changed, or a negative error; a refused call leaves the record byte for byte as it was.
int ModifyField(PMemRec MemRec, int Fld, int Rno, const char* StrArg, int ucode);
// Checks every value of the NULL-terminated list StrArg against the path's leaf type, then sets or
// deletes (delfld) what Path addresses, descending into sub-records; a sub-record is stored back
// only when the deeper step changed it, so a failure leaves the outer record as it was.
int ModifySubFieldEx(PMemRec MemRec, const FIELD_PATH* Path, int delfld, const char* const* StrArg,
                     int ucode);
int ModifySubField(PMemRec MemRec, const FIELD_PATH* Path, int delfld, const char* StrArg,
                   int ucode);
int _ModifySubField(PMemRec MemRec, const FIELD_PATH* Path, int ActDepth, int delfld,
                    const char* const* StrArg, int ucode);
// Setter result to path result: -1 (unchanged) gives 1, 1 (changed) gives 0, anything else -146.
int TranslateRetval(int Status);
