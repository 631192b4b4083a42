// Locating fields and repetitions inside a body.
#include "labint.h"

static const char kUnit[] = "lab/l_index";

using namespace lab;

int __GetIndex(PMemRec mr, unsigned Fnum) {
  if (!mr || !mr->DbRec || Fnum == 0 || Fnum > 255) return -1;
  Dir d = DirOf(Body(mr), CurSize(mr));
  const uint8_t* list = d.b + d.listAt;
  for (unsigned i = 0; i < d.fldNum; ++i)
    if (list[i] == Fnum) return int(i);
  return -1;
}

unsigned __GetIndexOffs(PMemRec mr, unsigned index) {
  if (!mr || !mr->RDesc) {
    linux_break_point(brkWRITEDUMP, labIdxNoDesc, kUnit, __LINE__);
    return 0xFFFF;
  }
  if (!mr->DbRec) {
    linux_break_point(brkNULLDBREC, labIdxNoRec, kUnit, __LINE__);
    return 0xFFFF;
  }
  Dir d = DirOf(Body(mr), CurSize(mr));
  if (index >= d.fldNum) return 0xFFFF;
  if (index > d.fixNum) return Slot(d, index - d.fixNum - 1);
  unsigned off = d.dataAt;
  const uint8_t* list = d.b + d.listAt;
  for (unsigned i = 0; i < index; ++i) off += FixElemSize(mr, list[i]);
  return off;
}

namespace lab {

bool Locate(PMemRec mr, unsigned fnum, Loc* loc) {
  int idx = __GetIndex(mr, fnum);
  if (idx < 0) return false;
  unsigned i = unsigned(idx);
  unsigned off = __GetIndexOffs(mr, i);
  if (off == 0xFFFF) return false;
  Dir d = DirOf(Body(mr), CurSize(mr));
  unsigned end;
  if (i + 1 >= d.fldNum)
    end = d.size;
  else if (i < d.fixNum)
    end = off + FixElemSize(mr, d.b[d.listAt + i]);  // the next fixed field, or the first variable
  else
    end = Slot(d, i - d.fixNum);
  if (end < off || end > d.size) return false;
  loc->idx = idx;
  loc->off = off;
  loc->size = end - off;
  return true;
}

void ShiftSlotsAfter(PMemRec mr, int idx, int delta) {
  Dir d = DirOf(Body(mr), CurSize(mr));
  // Slot k belongs to index fixNum + 1 + k.
  for (unsigned k = 0; k < d.ptrNum; ++k)
    if (int(d.fixNum + 1 + k) > idx) SetSlot(d, k, unsigned(int(Slot(d, k)) + delta));
}

}  // namespace lab

void __CorrPtrs(uint8_t* Ptrs, unsigned PtrNum, unsigned LimIdx, int PreCorr, int PostCorr) {
  for (unsigned k = 0; k < PtrNum; ++k) {
    int c = k < LimIdx ? PreCorr : PreCorr + PostCorr;
    wr16(Ptrs + 2 * k, unsigned(int(rd16(Ptrs + 2 * k)) + c));
  }
}

unsigned _GetOffs(PMemRec mr, unsigned Fnum) {
  int idx = __GetIndex(mr, Fnum);
  return idx < 0 ? 0xFFFF : __GetIndexOffs(mr, unsigned(idx));
}

unsigned _GetFixOffsR(PMemRec mr, unsigned Fnum, unsigned N, unsigned Size) {
  TFieldType t = FLD_TYPE(mr, Fnum);
  if (TypeKind(t) != kRepFix) return 0xFFFF;
  Loc l;
  if (!Locate(mr, Fnum, &l)) return 0xFFFF;
  unsigned count, clen;
  if (!ReadCount(Body(mr) + l.off, l.size, &count, &clen) || N >= count) return 0xFFFF;
  unsigned at = clen + N * Size;
  if (at + Size > l.size) return 0xFFFF;
  return l.off + at;
}

// Element N of a repeated variable field located at l: its offset and size.
static bool VarElem(PMemRec mr, const Loc& l, unsigned N, unsigned* off, unsigned* size) {
  const uint8_t* f = Body(mr) + l.off;
  unsigned count, clen;
  if (!ReadCount(f, l.size, &count, &clen) || N >= count) return false;
  unsigned base = clen + 2 * (count - 1);
  if (base > l.size) return false;
  unsigned start = base + (N ? rd16(f + clen + 2 * (N - 1)) : 0);
  unsigned end = N + 1 < count ? base + rd16(f + clen + 2 * N) : l.size;
  if (start > end || end > l.size) return false;
  *off = l.off + start;
  *size = end - start;
  return true;
}

unsigned _GetVarOffsR(PMemRec mr, unsigned Fnum, unsigned N) {
  Loc l;
  if (TypeKind(FLD_TYPE(mr, Fnum)) != kRepVar || !Locate(mr, Fnum, &l)) return 0xFFFF;
  unsigned off, size;
  return VarElem(mr, l, N, &off, &size) ? off : 0xFFFF;
}

namespace lab {
// Repetition N of a field: offset and size inside the body (N 0 only for non-repeated fields).
bool LocateRep(PMemRec mr, unsigned fnum, unsigned N, unsigned* off, unsigned* size) {
  TFieldType t = FLD_TYPE(mr, fnum);
  Kind k = TypeKind(t);
  if (k == kBad) return false;
  Loc l;
  if (!Locate(mr, fnum, &l)) return false;
  switch (k) {
    case kFix:
    case kVar:
      if (N != 0) return false;
      *off = l.off;
      *size = l.size;
      return true;
    case kRepFix: {
      unsigned es = FldElemSize(t), count, clen;
      if (!ReadCount(Body(mr) + l.off, l.size, &count, &clen) || N >= count) return false;
      unsigned at = clen + N * es;
      if (at + es > l.size) return false;
      *off = l.off + at;
      *size = es;
      return true;
    }
    case kRepVar:
      return VarElem(mr, l, N, off, size);
    default:
      return false;
  }
}
}  // namespace lab
