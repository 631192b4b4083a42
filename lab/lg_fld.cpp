// Getters: addresses, sizes, repetition counts and values of fields.
#include <cstring>

#include "labint.h"

using namespace lab;

// Reads fields out of a record without changing it. Address and size getters find the place
// through Locate or LocateRep; value getters check the field type first, then copy the bytes out.
// A missing field, a wrong type or an empty handle gives null or 0, so a 0 value alone does not
// prove that the field exists.
static bool HasRec(PMemRec mr) { return mr && mr->DbRec; }

void* GetFldAddr(PMemRec MemRec, unsigned Fnum) {
  Loc l;
  if (!HasRec(MemRec) || !Locate(MemRec, Fnum, &l)) return nullptr;
  // For a repeated field this is the address of its count, not of the first value. The pointer
  // goes stale once the record is changed.
  return Body(MemRec) + l.off;
}

void* GetFldAddrR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  unsigned off, size;
  if (!HasRec(MemRec) || !LocateRep(MemRec, Fnum, N, &off, &size)) return nullptr;
  return Body(MemRec) + off;
}

// For a repeated field the size covers the count and any offset table as well as the values.
unsigned GetFldSize(PMemRec MemRec, unsigned Fnum) {
  Loc l;
  if (!HasRec(MemRec) || !Locate(MemRec, Fnum, &l)) return 0;
  return l.size;
}

unsigned GetFldSizeR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  unsigned off, size;
  if (!HasRec(MemRec) || !LocateRep(MemRec, Fnum, N, &off, &size)) return 0;
  return size;
}

// A given pSize is written on failure too, as 0.
void* GetAddrSizeR(PMemRec MemRec, unsigned Fnum, unsigned N, unsigned* pSize) {
  unsigned off = 0, size = 0;
  bool ok = HasRec(MemRec) && LocateRep(MemRec, Fnum, N, &off, &size);
  if (pSize) *pSize = ok ? size : 0;
  return ok ? Body(MemRec) + off : nullptr;
}

unsigned GetRepNum(PMemRec MemRec, unsigned Fnum) {
  if (!HasRec(MemRec)) return 0;
  // Field 0 stands for the file number, which the integer getters return, so it counts as one
  // value.
  if (Fnum == 0) return 1;
  Loc l;
  if (!Locate(MemRec, Fnum, &l)) return 0;
  Kind k = TypeKind(FLD_TYPE(MemRec, Fnum));
  // A present field that is not repeated counts as one repetition.
  if (k != kRepFix && k != kRepVar) return 1;
  unsigned count, clen;
  return ReadCount(Body(MemRec) + l.off, l.size, &count, &clen) ? count : 0;
}

// n bytes at the start of a field (the non-R getters).
static bool ReadField(PMemRec mr, unsigned fnum, void* out, unsigned n) {
  Loc l;
  if (!HasRec(mr) || !Locate(mr, fnum, &l) || l.size < n) return false;
  // Fields lie at any byte offset, so values are copied rather than read through a cast pointer.
  std::memcpy(out, Body(mr) + l.off, n);
  return true;
}

// n bytes at the start of repetition N (N 0 only for a non-repeated field).
static bool ReadRep(PMemRec mr, unsigned fnum, unsigned N, void* out, unsigned n) {
  unsigned off, size;
  if (!HasRec(mr) || !LocateRep(mr, fnum, N, &off, &size) || size < n) return false;
  std::memcpy(out, Body(mr) + off, n);
  return true;
}

static bool IntType(TFieldType t) {
  // 0xFFFF has every bit set and would otherwise pass as a coded type.
  if (t == 0xFFFF) return false;
  // Coded attribute types are read as two bytes, other coded types as one byte by ByteType. For
  // uncoded types only the low byte, the element size, is compared.
  return (t & FLDT_CODED) ? IsAttrType(t) : (t & 0xFF) == 2;
}
static bool ByteType(TFieldType t) {
  if (t == 0xFFFF) return false;
  return (t & FLDT_CODED) ? !IsAttrType(t) : (t & 0xFF) == 1;
}
static bool LongType(TFieldType t) { return t != 0xFFFF && !(t & FLDT_CODED) && (t & 0xFF) == 4; }

// The stored bits are read as signed: FF FF gives -1 here and 65535 from GetWord.
int GetInt(PMemRec MemRec, unsigned Fnum) {
  if (Fnum == 0) return HasRec(MemRec) ? _memrec_file(MemRec) : 0;
  int16_t v;
  return IntType(FLD_TYPE(MemRec, Fnum)) && ReadField(MemRec, Fnum, &v, 2) ? v : 0;
}

unsigned GetWord(PMemRec MemRec, unsigned Fnum) {
  if (Fnum == 0) return HasRec(MemRec) ? _memrec_file(MemRec) : 0;
  uint16_t v;
  return IntType(FLD_TYPE(MemRec, Fnum)) && ReadField(MemRec, Fnum, &v, 2) ? v : 0;
}

int GetIntR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  // The file number has only repetition 0.
  if (Fnum == 0) return HasRec(MemRec) && N == 0 ? _memrec_file(MemRec) : 0;
  int16_t v;
  return IntType(FLD_TYPE(MemRec, Fnum)) && ReadRep(MemRec, Fnum, N, &v, 2) ? v : 0;
}

unsigned GetWordR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  if (Fnum == 0) return HasRec(MemRec) && N == 0 ? _memrec_file(MemRec) : 0;
  uint16_t v;
  return IntType(FLD_TYPE(MemRec, Fnum)) && ReadRep(MemRec, Fnum, N, &v, 2) ? v : 0;
}

unsigned GetByte(PMemRec MemRec, unsigned Fnum) {
  uint8_t v;
  return ByteType(FLD_TYPE(MemRec, Fnum)) && ReadField(MemRec, Fnum, &v, 1) ? v : 0;
}

unsigned GetByteR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  uint8_t v;
  return ByteType(FLD_TYPE(MemRec, Fnum)) && ReadRep(MemRec, Fnum, N, &v, 1) ? v : 0;
}

int32_t GetLong(PMemRec MemRec, unsigned Fnum) {
  int32_t v;
  return LongType(FLD_TYPE(MemRec, Fnum)) && ReadField(MemRec, Fnum, &v, 4) ? v : 0;
}

int32_t GetLongR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  int32_t v;
  return LongType(FLD_TYPE(MemRec, Fnum)) && ReadRep(MemRec, Fnum, N, &v, 4) ? v : 0;
}

double GetFloat(PMemRec MemRec, unsigned Fnum) {
  int32_t v = GetLong(MemRec, Fnum);
  // The stored long counts thousandths. Splitting it keeps the sign on both parts: -1500 gives -1
  // and -500, so -1.5.
  return double(v / 1000) + double(v % 1000) / 1000.0;
}

double GetUFloat(PMemRec MemRec, unsigned Fnum) {
  // The same bits are taken as unsigned, so a stored -1 becomes 4294967.295.
  uint32_t v = uint32_t(GetLong(MemRec, Fnum));
  return double(v / 1000) + double(v % 1000) / 1000.0;
}

int GetSubR(PMemRec MemRec, unsigned Fnum, unsigned N, PMemRec SubMemRec) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (!SubMemRec || !IsRepSubType(t)) return 0;
  unsigned off, size;
  if (!HasRec(MemRec) || !LocateRep(MemRec, Fnum, N, &off, &size)) return 0;
  // A smaller value could not hold the header of a body.
  if (size < EMPTY_BODY_SIZE) return 0;
  // The target handle gets a new record of the sub-record's type and exact size, so the result is
  // a copy apart from the parent. Until this call the target is left alone.
  if (!_NewMemSizedRec(SubMemRec, TDB_df(FldTypeParam(t)), size)) return 0;
  std::memcpy(REC_ADDR(SubMemRec->DbRec), Body(MemRec) + off, size);
  return 1;
}

// Returns the index of the first equal reference, or -1 when none matches or the type is wrong. A
// single reference field is searched as repetition 0.
int InDrefR(PMemRec MemRec, unsigned Fnum, const TDref* dref) {
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  if (!dref || (t != DREF_FLD && t != REP_DREF_FLD)) return -1;
  unsigned n = GetRepNum(MemRec, Fnum);
  for (unsigned i = 0; i < n; ++i) {
    unsigned off, size;
    if (LocateRep(MemRec, Fnum, i, &off, &size) && size == sizeof(TDref) &&
        DREFEQ(Body(MemRec) + off, dref))
      return int(i);
  }
  return -1;
}
