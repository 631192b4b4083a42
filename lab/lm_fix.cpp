// Setters of fixed-size values: single fields in the fixed part and repetitions of repeated
// fixed-size fields. Every value is copied out before the buffer changes.
#include <cstring>
#include <vector>

#include "labint.h"

// Checks the field type in each public setter, turns the value into raw bytes and passes them to
// SetFix or SetRepFix, which find or create the place and write there. The result is 1 when the
// record changed, -1 when the value was already there and 0 when the call was refused. _ModFixAllR
// instead replaces a whole repeated field by deleting it and adding it again. A zero count passed
// there returns what DelFld returns.
static const char kUnit[] = "lab/lm_fix";

using namespace lab;

static bool NotRep(TFieldType t) { return t != 0xFFFF && !(t & FLDT_REPEATED); }
// 0xFFFF has the repeated bit set as well, so it has to be ruled out by itself.
static bool Rep(TFieldType t) { return t != 0xFFFF && (t & FLDT_REPEATED); }
static bool PlainSize(TFieldType t, unsigned n) {
  return !(t & (FLDT_CODED | FLDT_VARLEN | FLDT_SUBREC)) && (t & 0xFF) == n;
}

// Stores n bytes (already copied out of the record) as the non-repeated field fnum.
static int SetFix(PMemRec mr, unsigned fnum, const uint8_t* val, unsigned n) {
  if (!mr || !mr->DbRec) return 0;
  Loc l;
  if (Locate(mr, fnum, &l)) {
    // Another stored size means n bytes would not fit the place exactly, so nothing is written.
    if (l.size != n) return 0;
    uint8_t* p = Body(mr) + l.off;
    if (std::memcmp(p, val, n) == 0) return -1;
    std::memcpy(p, val, n);
    return 1;
  }
  // The number is listed although Locate failed; adding it again would make a duplicate.
  if (__GetIndex(mr, fnum) >= 0) return 0;
  unsigned off = __GetNewOffs(mr, fnum, n, 1);
  if (off == 0xFFFF) return 0;
  std::memcpy(Body(mr) + off, val, n);
  return 1;
}

// Stores n bytes as repetition N of the repeated fixed-size field fnum (appending when N is not
// below the count).
static int SetRepFix(PMemRec mr, unsigned fnum, unsigned N, const uint8_t* val, unsigned n) {
  if (!mr || !mr->DbRec) return 0;
  int newfld = 0;
  // An N past the end is not kept: N 10 on a field with 3 repetitions stores repetition 3.
  unsigned off = __GetNewRepOffs(mr, fnum, N, n, &newfld);
  if (off == 0xFFFF) return 0;
  uint8_t* p = Body(mr) + off;
  // Fresh bytes are zero, so without the newfld test a new zero value would be reported as
  // unchanged although the count has grown.
  if (!newfld && std::memcmp(p, val, n) == 0) return -1;
  std::memcpy(p, val, n);
  return 1;
}

int ModByte(PMemRec MemRec, unsigned Fnum, char val) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  // Coded fields are set through their one-byte code.
  if (!(NotRep(t) && (PlainSize(t, 1) || IsCodedType(t)))) {
    LAB_MISUSE(labModByte, true);
    return 0;
  }
  uint8_t v = uint8_t(val);
  return SetFix(MemRec, Fnum, &v, 1);
}

int ModByteR(PMemRec MemRec, unsigned Fnum, unsigned N, char val) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (!(Rep(t) && (PlainSize(t & 0x7FFF, 1) || IsCodedType(FldTypeBase(t))))) {
    LAB_MISUSE(labModByte, true);
    return 0;
  }
  uint8_t v = uint8_t(val);
  return SetRepFix(MemRec, Fnum, N, &v, 1);
}

// Signed and unsigned setters share this, since both store the same 16 bits. Attribute types are
// accepted here too.
static int ModInt16(PMemRec MemRec, unsigned Fnum, uint16_t v) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (!(NotRep(t) && (PlainSize(t, 2) || IsAttrType(t)))) {
    LAB_MISUSE(labModInt, true);
    return 0;
  }
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return SetFix(MemRec, Fnum, b, 2);
}

// Only the low 16 bits are kept: 65537 is stored as 1.
int ModInt(PMemRec MemRec, unsigned Fnum, int val) { return ModInt16(MemRec, Fnum, uint16_t(val)); }
int ModWord(PMemRec MemRec, unsigned Fnum, unsigned val) {
  return ModInt16(MemRec, Fnum, uint16_t(val));
}

static int ModInt16R(PMemRec MemRec, unsigned Fnum, unsigned N, uint16_t v) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  // Only uncoded two-byte types pass; the mask takes off the repeated bit.
  if (!(Rep(t) && PlainSize(t & 0x7FFF, 2))) {
    LAB_MISUSE(labModIntR, true);
    return 0;
  }
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return SetRepFix(MemRec, Fnum, N, b, 2);
}

int ModIntR(PMemRec MemRec, unsigned Fnum, unsigned N, int val) {
  return ModInt16R(MemRec, Fnum, N, uint16_t(val));
}
int ModWordR(PMemRec MemRec, unsigned Fnum, unsigned N, unsigned val) {
  return ModInt16R(MemRec, Fnum, N, uint16_t(val));
}

int ModLong(PMemRec MemRec, unsigned Fnum, int32_t val) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (!(NotRep(t) && PlainSize(t, 4))) {
    LAB_MISUSE(labModLong, true);
    return 0;
  }
  uint8_t b[4];
  std::memcpy(b, &val, 4);
  return SetFix(MemRec, Fnum, b, 4);
}

int ModLongR(PMemRec MemRec, unsigned Fnum, unsigned N, int32_t val) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (!(Rep(t) && PlainSize(t & 0x7FFF, 4))) {
    LAB_MISUSE(labModLongR, true);
    return 0;
  }
  uint8_t b[4];
  std::memcpy(b, &val, 4);
  return SetRepFix(MemRec, Fnum, N, b, 4);
}

static bool GoodDref(const void* dref) {
  // A reference whose file number is 0 is refused like a null pointer.
  return dref && static_cast<const TDref*>(dref)->RecId.Dfile != 0;
}

int ModDref(PMemRec MemRec, unsigned Fnum, const void* dref) {
  if (FLD_TYPE(MemRec, Fnum) != DREF_FLD || !GoodDref(dref)) {
    LAB_MISUSE(labModDref, true);
    return 0;
  }
  uint8_t b[sizeof(TDref)];
  std::memcpy(b, dref, sizeof b);
  return SetFix(MemRec, Fnum, b, sizeof b);
}

int ModDrefR(PMemRec MemRec, unsigned Fnum, unsigned N, const void* dref) {
  if (FLD_TYPE(MemRec, Fnum) != REP_DREF_FLD || !GoodDref(dref)) {
    LAB_MISUSE(labModDrefR, true);
    return 0;
  }
  uint8_t b[sizeof(TDref)];
  std::memcpy(b, dref, sizeof b);
  return SetRepFix(MemRec, Fnum, N, b, sizeof b);
}

// Works for any fixed-size type, coded ones included, provided that Size equals the element size
// of the type.
int _ModFixAll(PMemRec MemRec, unsigned Fnum, unsigned Size, const void* Array) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (TypeKind(t) != kFix || Size != FldElemSize(t) || !Array) {
    LAB_MISUSE(labModFixAll, true);
    return 0;
  }
  uint8_t b[256];
  std::memcpy(b, Array, Size);
  return SetFix(MemRec, Fnum, b, Size);
}

int _ModFixAllR(PMemRec MemRec, unsigned Fnum, unsigned No, unsigned Size, const void* Array) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (TypeKind(t) != kRepFix || Size != FldElemSize(t) || (No && !Array)) {
    LAB_MISUSE(labModFixAll, true);
    return 0;
  }
  if (!MemRec->DbRec) return 0;
  if (No == 0) return DelFld(MemRec, Fnum);
  // Checked before the old value is deleted; __GetNewOffs would find a bad field only afterwards.
  if (!ExistMemRecField(MemRec, Fnum)) {
    LAB_MISUSE(labBadField, true);
    return 0;
  }
  // The product is taken in 64 bits, so it cannot wrap before the limit is tested. Past this test
  // the 32-bit sums below are small enough.
  if (No > 0xFFFF || uint64_t(No) * Size > DBREC_MAX_LEN) return 0;
  unsigned clen = No < 256 ? 1 : 3;
  // 300 elements of 4 bytes take 3 + 1200 = 1203 bytes, while 255 of them need a one-byte count: 1
  // + 1020.
  unsigned data = clen + No * Size;
  // Secure all the room first: the record stays as it was when the buffer cannot grow.
  Dir d = DirOf(Body(MemRec), CurSize(MemRec));
  unsigned varCount = d.fldNum - d.fixNum;
  unsigned removed = 0;
  Loc l;
  if (Locate(MemRec, Fnum, &l)) {
    // Follows DelFld: a slot goes away only when another variable field exists.
    bool hadSlot = unsigned(l.idx) >= d.fixNum && varCount > 1;
    removed = l.size + 1 + (hadSlot ? 2 : 0);
    --varCount;
  } else if (__GetIndex(MemRec, Fnum) >= 0 || d.fldNum >= 255) {
    return 0;
  }
  unsigned added = data + 1 + (varCount > 0 ? 2 : 0);
  // Copied before Reserve and DelFld, since Array may point into this very record.
  std::vector<uint8_t> src(static_cast<const uint8_t*>(Array),
                           static_cast<const uint8_t*>(Array) + size_t(No) * Size);
  // Only the net growth is needed. A lone variable field going from 5 to 8 two-byte elements frees
  // 11 + 1 bytes and takes 17 + 1, so 6 are reserved.
  if (added > removed && !Reserve(MemRec, added - removed)) return 0;
  DelFld(MemRec, Fnum);
  // The field comes back as the last variable one, so its index and address may differ from
  // before.
  unsigned off = __GetNewOffs(MemRec, Fnum, data, 0);
  if (off == 0xFFFF) return 0;  // cannot happen: the room is there
  uint8_t* p = Body(MemRec) + off;
  if (clen == 1) {
    p[0] = uint8_t(No);
  } else {
    p[0] = 0;
    wr16(p + 1, No);
  }
  std::memcpy(p + clen, src.data(), src.size());
  return 1;
}
