// Raw record access: fields of a body read with the record type's field types.
#include <cstring>

#include "labint.h"
#include "labraw.h"
#include "packet.h"

using namespace lab;

namespace {

// A body as the caller gives it. `size` bounds every read (65535 when the caller gives none).
struct Raw {
  const uint8_t* b;
  unsigned size;
  TDB_rt rt;

  // Locates the parts of a body: the counts in b[1] and b[2], the 2-byte offsets, the field number
  // list, the data. The first non-fixed field starts right behind the fixed ones and needs no
  // stored offset, hence the - 1. With 5 fields, 2 of them fixed, there are 2 offsets, the list is
  // at 7 and the data at 12.
  bool Dir(unsigned* fldNum, unsigned* fixNum, unsigned* listAt, unsigned* dataAt) const {
    if (!b || size < EMPTY_BODY_SIZE) return false;
    *fldNum = b[1];
    *fixNum = b[2];
    if (*fixNum > *fldNum) return false;
    unsigned ptrNum = *fldNum > *fixNum ? *fldNum - *fixNum - 1 : 0;
    *listAt = 3 + 2 * ptrNum;
    *dataAt = *listAt + *fldNum;
    return *dataAt <= size;
  }

  int Index(unsigned fnum) const {
    unsigned n, x, l, d;
    if (fnum == 0 || !Dir(&n, &x, &l, &d)) return -1;
    for (unsigned i = 0; i < n; ++i)
      if (b[l + i] == fnum) return int(i);
    return -1;
  }

  unsigned FixSize(unsigned fnum) const {
    TFieldType t = Dbase_RtFldType(rt, fnum);
    return TypeKind(t) == kFix ? FldElemSize(t) : 0;
  }

  // Offsets count from the start of the body; 0xFFFF means failure. Fixed fields and the first
  // non-fixed one (i <= x) are found by adding up the fixed sizes before them, later ones by their
  // stored offset. With x = 2, index 3 reads it at byte 3 and index 4 at byte 5.
  unsigned IndexOffs(unsigned i) const {
    unsigned n, x, l, d;
    if (!Dir(&n, &x, &l, &d) || i >= n) return 0xFFFF;
    if (i > x) return rd16(b + 3 + 2 * (i - x - 1));
    unsigned off = d;
    for (unsigned j = 0; j < i; ++j) off += FixSize(b[l + j]);
    return off;
  }

  // The whole field: offset and size, inside the body.
  bool Field(unsigned fnum, unsigned* off, unsigned* fsize) const {
    int idx = Index(fnum);
    if (idx < 0) return false;
    unsigned i = unsigned(idx), n = b[1], x = b[2];
    unsigned o = IndexOffs(i);
    unsigned end;
    // The last field runs to the end of the body, so its size is only as exact as the size the
    // caller gave.
    if (i + 1 >= n)
      end = size;
    else if (i < x)
      end = o + FixSize(fnum);
    else
      end = IndexOffs(i + 1);
    // A damaged offset can point backwards or past the body; refusing it here keeps end - o from
    // wrapping.
    if (o == 0xFFFF || end < o || end > size) return false;
    *off = o;
    *fsize = end - o;
    return true;
  }

  // Repetition N (N 0 only for a non-repeated field): offset and size, inside the field.
  bool Rep(unsigned fnum, unsigned N, unsigned* off, unsigned* esize) const {
    TFieldType t = Dbase_RtFldType(rt, fnum);
    Kind k = TypeKind(t);
    unsigned fo, fs;
    if (k == kBad || !Field(fnum, &fo, &fs)) return false;
    if (k == kFix || k == kVar) {
      if (N != 0) return false;
      *off = fo;
      *esize = k == kFix ? FldElemSize(t) : fs;
      return *esize <= fs;
    }
    unsigned count, clen;
    // N < count also means count is at least 1, so count - 1 below cannot wrap.
    if (!ReadCount(b + fo, fs, &count, &clen) || N >= count) return false;
    if (k == kRepFix) {
      // Elements lie side by side behind the count: with clen 1 and 4-byte elements, N = 2 starts
      // at 9 and needs a field of at least 13 bytes.
      unsigned es = FldElemSize(t), at = clen + N * es;
      if (at + es > fs) return false;
      *off = fo + at;
      *esize = es;
      return true;
    }
    // Every element but the first has a stored offset, counted from base. With clen 1, count 3 and
    // offsets 4 and 10, base is 5 and the elements start at 5, 9 and 15; the last one ends with
    // the field.
    unsigned base = clen + 2 * (count - 1);
    if (base > fs) return false;
    const uint8_t* f = b + fo;
    unsigned s = base + (N ? rd16(f + clen + 2 * (N - 1)) : 0);
    unsigned e = N + 1 < count ? base + rd16(f + clen + 2 * N) : fs;
    if (s > e || e > fs) return false;
    *off = fo + s;
    *esize = e - s;
    return true;
  }
};

const uint8_t* B(const TRawDbRec* body) { return reinterpret_cast<const uint8_t*>(body); }

}  // namespace

int RawGetIndex(const TRawDbRec* body, unsigned Fnum) {
  // The type can be 0 because the search reads only the directory and the list, never a field
  // size.
  return Raw{B(body), 0xFFFF, 0}.Index(Fnum);
}

unsigned RawGetIndexOffs(const TRawDbRec* body, TDB_rt rt, unsigned Findex) {
  return Raw{B(body), 0xFFFF, rt}.IndexOffs(Findex);
}

unsigned RawGetOffs(const TRawDbRec* body, TDB_rt rt, unsigned Fnum) {
  Raw r{B(body), 0xFFFF, rt};
  int idx = r.Index(Fnum);
  return idx < 0 ? 0xFFFF : r.IndexOffs(unsigned(idx));
}

unsigned RawGetVarOffsR(const TRawDbRec* body, TDB_rt rt, unsigned Fnum, unsigned N) {
  unsigned off, size;
  // Rep would also answer N = 0 of a non-repeated field, so other kinds are turned away first.
  if (TypeKind(Dbase_RtFldType(rt, Fnum)) != kRepVar) return 0xFFFF;
  return Raw{B(body), 0xFFFF, rt}.Rep(Fnum, N, &off, &size) ? off : 0xFFFF;
}

// The caller supplies the element size; rt serves only to locate the field.
unsigned RawGetFixOffsR(const TRawDbRec* body, TDB_rt rt, unsigned Fnum, unsigned N,
                        unsigned Size) {
  Raw r{B(body), 0xFFFF, rt};
  unsigned off, fs, count, clen;
  if (!r.Field(Fnum, &off, &fs) || !ReadCount(r.b + off, fs, &count, &clen) || N >= count)
    return 0xFFFF;
  return off + clen + N * Size;
}

// The address points into the caller's body, not to a copy. On failure it is null and *pSize is 0.
void* RawGetAddrSizeR(const TRawDbRec* body, unsigned DbRecSize, TDB_rt rt, unsigned Fnum,
                      unsigned N, unsigned* pSize) {
  unsigned off = 0, size = 0;
  bool ok = Raw{B(body), DbRecSize, rt}.Rep(Fnum, N, &off, &size);
  if (pSize) *pSize = ok ? size : 0;
  return ok ? const_cast<uint8_t*>(B(body)) + off : nullptr;
}

void* RawGetFldAddr(const TRawDbRec* body, TDB_rt rt, unsigned Fnum) {
  unsigned off = RawGetOffs(body, rt, Fnum);
  return off == 0xFFFF ? nullptr : const_cast<uint8_t*>(B(body)) + off;
}

unsigned RawGetFldSize(const TRawDbRec* body, unsigned DbRecSize, TDB_rt rt, unsigned Fnum) {
  unsigned off, size;
  return Raw{B(body), DbRecSize, rt}.Field(Fnum, &off, &size) ? size : 0;
}

unsigned RawAccessData(void* FieldPointer, TDB_rt rt, unsigned Fnum, void** Data) {
  // Field 0 counts as one repetition without data; RawGetRepNum passes it on before it looks at
  // the body, so a null body is no obstacle.
  if (Fnum == 0) {
    if (Data) *Data = nullptr;
    return 1;
  }
  if (!FieldPointer) return 0;
  uint8_t* p = static_cast<uint8_t*>(FieldPointer);
  if (!IsRepeatedType(Dbase_RtFldType(rt, Fnum)) || Dbase_RtFldType(rt, Fnum) == 0xFFFF) {
    if (Data) *Data = p;
    return 1;
  }
  unsigned count, clen;
  ReadCount(p, 3, &count, &clen);
  if (Data) *Data = p + clen;
  return count;
}

unsigned RawGetRepNum(const TRawDbRec* body, TDB_rt rt, unsigned Fnum, void** Data) {
  if (Fnum == 0) return RawAccessData(nullptr, rt, 0, Data);
  if (!body) return 0;
  void* a = RawGetFldAddr(body, rt, Fnum);
  return a ? RawAccessData(a, rt, Fnum, Data) : 0;
}

PRawDbRec RawGetDbRec(PMemRec mr) {
  return mr && mr->DbRec ? reinterpret_cast<PRawDbRec>(REC_ADDR(mr->DbRec)) : nullptr;
}

// Walks down the path: a sub-record level narrows the view to the chosen repetition, and the last
// level yields an address inside the record's own buffer. Both outputs are cleared first, so they
// stay empty on every error.
TErrorCode GetDbrecData(PMemRec Mr, const FIELD_PATH* Path, char** Address, unsigned* Size) {
  if (Address) *Address = nullptr;
  if (Size) *Size = 0;
  if (!FieldPathDepthOk(Path)) return errFldName;
  if (!Mr || !Mr->DbRec) return errFldEmpty;
  Raw r{REC_ADDR(Mr->DbRec), Mr->DbRec->CurrSize, _memrec_rt(Mr)};
  for (unsigned i = 0; i < Path->Depth; ++i) {
    unsigned fld = Path->FLDS[i];
    int rno = Path->RNOS[i];
    TFieldType t = Dbase_RtFldType(r.rt, fld);
    if (t == 0 || t == 0xFFFF) return errFldName;
    bool rep = IsRepeatedType(t);
    unsigned off = 0, size = 0;
    bool found = false;
    if (i + 1 == Path->Depth) {
      // FP_REP_NONE asks for the whole field, which for a repeated one includes its count; a
      // non-repeated field also accepts 0.
      if (rep && rno != FP_REP_NONE) {
        found = rno >= 0 && r.Rep(fld, unsigned(rno), &off, &size);
      } else if (rno == FP_REP_NONE || (!rep && rno <= 0)) {
        found = r.Field(fld, &off, &size);
      } else {
        return errBadInputFormat;
      }
      if (!found) return errFldEmpty;
      if (Address) *Address = const_cast<char*>(reinterpret_cast<const char*>(r.b + off));
      if (Size) *Size = size;
      return 0;
    }
    if (IsRepSubType(t)) {
      if (rno < 0 || !r.Rep(fld, unsigned(rno), &off, &size)) return errFldEmpty;
      // From here on the sub-record is the body: its own size bounds the reads, its data file
      // gives the record type, and offsets start again from its first byte.
      r = Raw{r.b + off, size, TDB_rt(_Dbase_DfRt(TDB_df(FldTypeParam(t))))};
    }
  }
  return errFldName;
}

PDbRec RawCreateDbRec(const TRawDbRec* Raw, unsigned RawSize, TDB_df df) {
  // A null Raw is accepted only with size 0, which gives a header without a body.
  if ((!Raw && RawSize) || RawSize > DBREC_MAX_LEN - DBREC_HDR_SIZE) return nullptr;
  PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(RawSize + DBREC_HDR_SIZE));
  if (!dr) return nullptr;
  TDref d;
  std::memset(&d, 0, sizeof d);
  MakeNullDref(&d);
  d.RecId.Dfile = uint8_t(df);
  d.UniqNum = uint16_t(LabGetNextUniq());
  dr->Dref = d;
  dr->Code = saRecord;
  dr->ReqComm = srReadRec;
  dr->CurrSize = uint16_t(RawSize);
  dr->LockRes = dr->LockReq = dr->Bits = 0;
  dr->Empty = 0;
  dr->ThNum = 0xFFFF;
  dr->ThSize = 0;
  dr->ThComms = 0;
  if (RawSize) std::memcpy(REC_ADDR(dr), Raw, RawSize);
  return dr;
}
