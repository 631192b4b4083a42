// Deleting fields and repetitions.
#include "labint.h"

using namespace lab;

// Removes a whole field or one repetition and closes the gaps, returning 1, or -1 when there is
// nothing to delete. Slots are corrected while they still stand at their old places, then bytes
// are removed and the counts lowered. Deleting the only repetition deletes the field.
int DelFld(PMemRec MemRec, unsigned Fnum) {
  Loc l;
  if (!MemRec || !MemRec->DbRec || !Locate(MemRec, Fnum, &l)) return -1;
  Dir d = DirOf(Body(MemRec), CurSize(MemRec));
  unsigned i = unsigned(l.idx);
  bool isVar = i >= d.fixNum;
  // A variable field loses its slot; the first one, when others follow, takes slot 0 with it.
  int slot = -1;
  if (isVar && d.fldNum - d.fixNum > 1) slot = i == d.fixNum ? 0 : int(i - d.fixNum - 1);
  unsigned pre = 1 + (slot >= 0 ? 2 : 0);
  for (unsigned k = 0; k < d.ptrNum; ++k) {
    if (int(k) == slot) continue;
    unsigned owner = d.fixNum + 1 + k;
    // Every kept slot drops by the directory bytes removed; owners behind the field also drop by
    // its size.
    SetSlot(d, k, Slot(d, k) - pre - (owner > i ? l.size : 0));
  }
  // From the highest offset down, so that each position is still valid.
  Remove(MemRec, l.off, l.size);
  Remove(MemRec, d.listAt + i, 1);
  if (slot >= 0) Remove(MemRec, 3 + 2 * unsigned(slot), 2);
  uint8_t* b = Body(MemRec);
  b[1] = uint8_t(d.fldNum - 1);
  if (!isVar) b[2] = uint8_t(d.fixNum - 1);
  return 1;
}

int DelFldR(PMemRec MemRec, unsigned Fnum, unsigned N) {
  Loc l;
  if (!MemRec || !MemRec->DbRec || !Locate(MemRec, Fnum, &l)) return -1;
  TFieldType t = FLD_TYPE(MemRec, Fnum);
  Kind k = TypeKind(t);
  if (k == kFix || k == kVar) return N == 0 ? DelFld(MemRec, Fnum) : -1;
  if (k == kBad) return -1;
  uint8_t* f = Body(MemRec) + l.off;
  unsigned count, clen;
  if (!ReadCount(f, l.size, &count, &clen) || N >= count) return -1;
  if (count == 1) return DelFld(MemRec, Fnum);
  unsigned eoff, esize;
  if (!LocateRep(MemRec, Fnum, N, &eoff, &esize)) return -1;
  unsigned removed = esize;
  if (k == kRepFix) {
    Remove(MemRec, eoff, esize);
  } else {
    // Entry j is the start of repetition j + 1, counted from the first value. With sizes 3, 5, 4
    // the table is 3, 8; deleting repetition 1 turns 8 into 3 and drops the old 3.
    for (unsigned j = N; j + 1 < count; ++j) wr16(f + clen + 2 * j, rd16(f + clen + 2 * j) - esize);
    Remove(MemRec, eoff, esize);
    Remove(MemRec, l.off + clen + 2 * (N ? N - 1 : 0), 2);
    removed += 2;
  }
  f = Body(MemRec) + l.off;
  // The count keeps its three-byte form even when it falls below 256.
  if (clen == 1)
    f[0] = uint8_t(count - 1);
  else
    wr16(f + 1, count - 1);
  ShiftSlotsAfter(MemRec, l.idx, -int(removed));
  return 1;
}
