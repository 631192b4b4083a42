// Setters of variable-length values: texts, raw buffers, their repetitions and sub-records.
#include <cstring>
#include <vector>

#include "labint.h"

// Stores values whose length may change, resizing the field in place and moving what follows. Text
// and sub-record setters check their own conditions and hand the bytes to ModVarBuff or
// ModVarBuffR. Both return 1 for a change, -1 for an equal value and 0 for a refusal; an empty
// value becomes a deletion and returns the result of that. A repeated field holds its count, a
// table of 16-bit starts for every repetition but the first, then the values.
static const char kUnit[] = "lab/lm_var";

using namespace lab;

// A text field holds at least its terminating NUL, and ends with it.
static bool TextOk(TFieldType t, const uint8_t* p, unsigned n) {
  return !IsTextType(t) || (n >= 1 && p[n - 1] == 0);
}

int ModVarBuff(PMemRec MemRec, unsigned Fnum, unsigned Size, const void* buff) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  const uint8_t* src = static_cast<const uint8_t*>(buff);
  if (TypeKind(t) != kVar || (Size && !src) || (Size && !TextOk(t, src, Size))) {
    LAB_MISUSE(labModVarBuff, true);
    return 0;
  }
  if (!MemRec->DbRec) return 0;
  if (Size == 0) return DelFld(MemRec, Fnum);  // an empty value is no value
  // The source may lie inside this record: take it out before anything moves.
  std::vector<uint8_t> copy;
  if (InBuffer(MemRec, src, Size)) {
    copy.assign(src, src + Size);
    src = copy.data();
  }
  Loc l;
  if (!Locate(MemRec, Fnum, &l)) {
    if (__GetIndex(MemRec, Fnum) >= 0) return 0;
    unsigned off = __GetNewOffs(MemRec, Fnum, Size, 0);
    if (off == 0xFFFF) return 0;
    std::memcpy(Body(MemRec) + off, src, Size);
    return 1;
  }
  int diff = int(Size) - int(l.size);
  // An equal value leaves the record untouched.
  if (diff == 0 && std::memcmp(Body(MemRec) + l.off, src, Size) == 0) return -1;
  if (diff > 0) {
    if (!Reserve(MemRec, unsigned(diff))) return 0;
    // The gap opens at the old end of the field: going from 10 to 14 bytes adds 4 there, and slots
    // of later fields rise by 4.
    Insert(MemRec, l.off + l.size, unsigned(diff));
  } else if (diff < 0) {
    Remove(MemRec, l.off + Size, unsigned(-diff));
  }
  // The field's own start stays put, so only slots behind it change.
  ShiftSlotsAfter(MemRec, l.idx, diff);
  std::memcpy(Body(MemRec) + l.off, src, Size);
  return 1;
}

int ModCstr(PMemRec MemRec, unsigned Fnum, const char* str) {
  if (FLD_TYPE(MemRec, Fnum) != CSTR_FLD) {
    LAB_MISUSE(labModCstr, true);
    return 0;
  }
  // Null and "" both delete, so the result is -1 when the field was absent.
  if (!str || !*str) return DelFld(MemRec, Fnum);
  // The terminating NUL is stored and counted, as TextOk demands.
  return ModVarBuff(MemRec, Fnum, unsigned(strlen(str)) + 1, str);
}

int ModVarBuffR(PMemRec MemRec, unsigned Fnum, unsigned N, unsigned Size, const void* Addr) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  const uint8_t* src = static_cast<const uint8_t*>(Addr);
  if (TypeKind(t) != kRepVar || (Size && !src) || (Size && !TextOk(t, src, Size))) {
    LAB_MISUSE(labModVarBuffR, true);
    return 0;
  }
  if (InBuffer(MemRec, src, Size)) {  // the source would move while the body is rebuilt
    LAB_MISUSE(labSrcInRec, true);
    return 0;
  }
  if (!MemRec->DbRec) return 0;
  if (Size == 0) return DelFldR(MemRec, Fnum, N);  // an empty value is no value
  Loc l;
  if (!Locate(MemRec, Fnum, &l)) {
    if (__GetIndex(MemRec, Fnum) >= 0) return 0;
    // A single repetition needs no table, just the count byte before its data. N is not looked at
    // here.
    unsigned off = __GetNewOffs(MemRec, Fnum, Size + 1, 0);
    if (off == 0xFFFF) {
      LAB_MISUSE(labVarRNewFld, false);
      return 0;
    }
    uint8_t* p = Body(MemRec) + off;
    p[0] = 1;
    std::memcpy(p + 1, src, Size);
    return 1;
  }
  uint8_t* f = Body(MemRec) + l.off;
  unsigned count, clen;
  if (!ReadCount(f, l.size, &count, &clen)) return 0;
  if (N < count) {
    unsigned eoff, esize;
    if (!LocateRep(MemRec, Fnum, N, &eoff, &esize)) return 0;
    int diff = int(Size) - int(esize);
    if (diff == 0 && std::memcmp(Body(MemRec) + eoff, src, Size) == 0) return -1;
    if (diff > 0) {
      if (!Reserve(MemRec, unsigned(diff))) return 0;
      Insert(MemRec, eoff + esize, unsigned(diff));
    } else if (diff < 0) {
      Remove(MemRec, eoff + Size, unsigned(-diff));
    }
    // Reserve may have moved the buffer, so the old f cannot be used.
    f = Body(MemRec) + l.off;
    // Entry k is the start of repetition k + 1, so entries from N on move by diff and earlier ones
    // stay.
    for (unsigned k = N; k + 1 < count; ++k)
      wr16(f + clen + 2 * k, unsigned(int(rd16(f + clen + 2 * k)) + diff));
    ShiftSlotsAfter(MemRec, l.idx, diff);
    std::memcpy(Body(MemRec) + eoff, src, Size);
    return 1;
  }
  // Append a repetition.
  unsigned loff, lsize;
  if (count >= 0xFFFF || !LocateRep(MemRec, Fnum, count - 1, &loff, &lsize)) return 0;
  bool toLong = clen == 1 && count == 255;
  // All the room is secured in one call: a refusal leaves the field whole, and b stays valid
  // through the inserts below.
  if (!Reserve(MemRec, Size + 2 + (toLong ? 2 : 0))) return 0;
  uint8_t* b = Body(MemRec);
  unsigned grown = 0;
  if (toLong) {
    Insert(MemRec, l.off + 1, 2);
    b[l.off] = 0;
    clen = 3;
    grown += 2;
  }
  // The new entry is the start of the last repetition plus its size. With sizes 3 and 5 the table
  // holds 3, so the new entry is 3 + 5 = 8; with one repetition the start is 0.
  unsigned last = count >= 2 ? rd16(b + l.off + clen + 2 * (count - 2)) : 0;
  unsigned tab = l.off + clen + 2 * (count - 1);
  Insert(MemRec, tab, 2);
  wr16(b + tab, last + lsize);
  grown += 2;
  unsigned end = l.off + l.size + grown;
  Insert(MemRec, end, Size);
  std::memcpy(b + end, src, Size);
  ++count;
  if (clen == 1)
    b[l.off] = uint8_t(count);
  else
    wr16(b + l.off + 1, count);
  // One shift covers the table entry, the wider count if any, and the value: 2 + 4 = 6 for a
  // 4-byte value with a short count.
  ShiftSlotsAfter(MemRec, l.idx, int(grown + Size));
  return 1;
}

int ModCstrR(PMemRec MemRec, unsigned Fnum, unsigned N, const char* str) {
  if (FLD_TYPE(MemRec, Fnum) != REP_CSTR_FLD) {
    LAB_MISUSE(labModCstrR, true);
    return 0;
  }
  if (!str || !*str) return DelFldR(MemRec, Fnum, N);
  return ModVarBuffR(MemRec, Fnum, N, unsigned(strlen(str)) + 1, str);
}

int ModSubR(PMemRec MemRec, unsigned Fnum, unsigned N, PMemRec Sub) {
  if (!IsRepSubType(FLD_TYPE(MemRec, Fnum))) {
    LAB_MISUSE(labModSubR, false);
    return 0;
  }
  if (!Sub || !Sub->DbRec) {
    LAB_MISUSE(labSubEmpty, false);
    return 0;
  }
  const uint8_t* sb = REC_ADDR(Sub->DbRec);
  // A sub-record without fields counts as an empty value and deletes the repetition.
  if (Sub->DbRec->CurrSize < EMPTY_BODY_SIZE || sb[1] == 0) return DelFldR(MemRec, Fnum, N);
  if (Sub->DbRec->Bits & CONTAINS_RECSTR) {
    LAB_MISUSE(labSubRecStr, false);
    // The flag is cleared in the caller's own record. The string would not be stored anyway, since
    // only CurrSize bytes are passed on.
    Sub->DbRec->Bits = uint16_t(Sub->DbRec->Bits & ~CONTAINS_RECSTR);
  }
  return ModVarBuffR(MemRec, Fnum, N, Sub->DbRec->CurrSize, sb);
}
