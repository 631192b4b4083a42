// Internal helpers of the record layer: body directory arithmetic and byte moves.
#pragma once
#include <cstdint>
#include <cstring>

#include "labrec.h"

namespace lab {

inline unsigned rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void wr16(uint8_t* p, unsigned v) {
  uint16_t x = uint16_t(v);
  std::memcpy(p, &x, 2);
}

// Type classes of a stored field.
enum Kind { kBad, kFix, kVar, kRepFix, kRepVar };
inline Kind TypeKind(TFieldType t) {
  if (t == 0xFFFF || t == 0) return kBad;
  bool rep = IsRepeatedType(t), var = IsVarLenType(t);
  if (var) return rep ? kRepVar : kVar;
  if (t & FLDT_SUBREC) return kBad;
  if (FldElemSize(t) == 0) return kBad;
  return rep ? kRepFix : kFix;
}
inline bool IsTextType(TFieldType t) { return t == CSTR_FLD || t == REP_CSTR_FLD; }

// A view of a body: the directory numbers and where its parts lie.
struct Dir {
  uint8_t* b = nullptr;  // body
  unsigned size = 0;     // CurrSize
  unsigned fldNum = 0, fixNum = 0, ptrNum = 0;
  unsigned listAt = 0;  // body offset of the field-number list
  unsigned dataAt = 0;  // D
};
inline Dir DirOf(uint8_t* body, unsigned size) {
  Dir d;
  d.b = body;
  d.size = size;
  d.fldNum = body[1];
  d.fixNum = body[2];
  d.ptrNum = d.fldNum > d.fixNum ? d.fldNum - d.fixNum - 1 : 0;
  d.listAt = 3 + 2 * d.ptrNum;
  d.dataAt = d.listAt + d.fldNum;
  return d;
}
inline unsigned Slot(const Dir& d, unsigned k) { return rd16(d.b + 3 + 2 * k); }
inline void SetSlot(const Dir& d, unsigned k, unsigned v) { wr16(d.b + 3 + 2 * k, v); }

// Repetition count of a repeated field at p (inside avail bytes): count and count length.
// False when the bytes do not hold a count.
inline bool ReadCount(const uint8_t* p, unsigned avail, unsigned* count, unsigned* clen) {
  if (avail < 1) return false;
  if (p[0] != 0) {
    *count = p[0];
    *clen = 1;
    return true;
  }
  if (avail < 3) return false;
  *count = rd16(p + 1);
  *clen = 3;
  return true;
}

// The record layer's handle state.
inline uint8_t* Body(PMemRec mr) { return REC_ADDR(mr->DbRec); }
inline unsigned CurSize(PMemRec mr) { return mr->DbRec->CurrSize; }

// Element sizes of the fixed part need the record type; unknown types count 0.
inline unsigned FixElemSize(const TMemRec* mr, unsigned fnum) {
  TFieldType t = FLD_TYPE(mr, fnum);
  return TypeKind(t) == kFix ? FldElemSize(t) : 0;
}

// Makes sure the buffer holds `plus` more bytes of body (growing it as __ResizeMemRec does) without
// changing CurrSize. 1, or 0 when the buffer cannot grow (nothing changed).
int Reserve(PMemRec mr, unsigned plus);
// Opens n bytes at body offset off (room already reserved): the rest of the body and the record
// string move up; CurrSize grows. The new bytes are zero.
void Insert(PMemRec mr, unsigned off, unsigned n);
// Removes n bytes at body offset off: the rest of the body and the record string move down.
void Remove(PMemRec mr, unsigned off, unsigned n);

// Where a field lies: index, offset, size, type. False when absent.
struct Loc {
  int idx = -1;
  unsigned off = 0, size = 0;
};
bool Locate(PMemRec mr, unsigned fnum, Loc* loc);

// Adds `delta` to every offset slot of the fields whose index is above idx.
void ShiftSlotsAfter(PMemRec mr, int idx, int delta);

// The misuse report: prints it, sets CriticalLabError when asked.
void Misuse(const char* unit, unsigned line, unsigned code, bool critical);

// True when [p, p + n) overlaps the handle's buffer.
bool InBuffer(const TMemRec* mr, const void* p, unsigned n);

}  // namespace lab

#define LAB_MISUSE(code, critical) ::lab::Misuse(kUnit, __LINE__, (code), (critical))

namespace lab {
// Repetition N of a field (N 0 for a non-repeated one): body offset and size. False when absent.
bool LocateRep(PMemRec mr, unsigned fnum, unsigned N, unsigned* off, unsigned* size);
}  // namespace lab
