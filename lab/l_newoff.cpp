// Adding fields and repetitions; making room inside a variable field.
#include "labint.h"

// Enlarges a record body for a new field, a further repetition or a longer value, and hands back
// body offsets where the caller then writes the data. Paths that add bytes reserve the room first,
// then open the gaps, then correct the offset slots of fields that moved. A repetition of a field
// still absent starts as a new variable field. The result 0xFFFF means nothing was added.
static const char kUnit[] = "lab/l_newoff";

using namespace lab;

unsigned __GetNewOffs(PMemRec mr, unsigned Fnum, unsigned size, int fix) {
  if (!mr || !mr->DbRec) return 0xFFFF;
  if (!ExistMemRecField(mr, Fnum)) {
    LAB_MISUSE(labBadField, true);
    return 0xFFFF;
  }
  Dir d = DirOf(Body(mr), CurSize(mr));
  if (d.fldNum >= 255 || __GetIndex(mr, Fnum) >= 0) return 0xFFFF;
  // The first variable field has no slot, so one is needed only when a variable field already
  // exists.
  bool slot = !fix && d.fixNum < d.fldNum;
  if (!Reserve(mr, size + 1 + (slot ? 2 : 0))) return 0xFFFF;
  d = DirOf(Body(mr), CurSize(mr));  // the buffer may have moved
  uint8_t* b = d.b;
  if (fix) {
    // number at the head of the list, data at the head of the data area
    Insert(mr, d.listAt, 1);
    Insert(mr, d.dataAt + 1, size);
    b[d.listAt] = uint8_t(Fnum);
    b[1] = uint8_t(d.fldNum + 1);
    b[2] = uint8_t(d.fixNum + 1);
    for (unsigned k = 0; k < d.ptrNum; ++k) SetSlot(d, k, Slot(d, k) + size + 1);
    return d.dataAt + 1;
  }
  unsigned move = slot ? 3 : 1;
  if (slot) Insert(mr, d.listAt, 2);  // the new slot goes after the old ones
  // With 2 fixed fields and 1 variable one the list ends at 6; the slot pushes that to 8, the
  // number goes there and data starts at 9, so old offsets rise by 3.
  Insert(mr, d.dataAt + (slot ? 2 : 0), 1);
  b[d.dataAt + (slot ? 2 : 0)] = uint8_t(Fnum);
  Insert(mr, CurSize(mr), size);
  b[1] = uint8_t(d.fldNum + 1);
  Dir nd = DirOf(b, CurSize(mr));
  for (unsigned k = 0; k < d.ptrNum; ++k) SetSlot(nd, k, Slot(nd, k) + move);
  unsigned off = CurSize(mr) - size;
  if (slot) SetSlot(nd, d.ptrNum, off);
  return off;
}

unsigned __GetNewRepOffs(PMemRec mr, unsigned Fnum, unsigned N, unsigned Size, int* newfld) {
  *newfld = 0;
  Loc l;
  if (!Locate(mr, Fnum, &l)) {
    if (__GetIndex(mr, Fnum) >= 0) return 0xFFFF;
    unsigned off = __GetNewOffs(mr, Fnum, Size + 1, 0);
    if (off == 0xFFFF) {
      LAB_MISUSE(labModDrefR, false);
      return 0xFFFF;
    }
    Body(mr)[off] = 1;
    *newfld = 1;
    return off + 1;
  }
  unsigned count, clen;
  if (!ReadCount(Body(mr) + l.off, l.size, &count, &clen)) return 0xFFFF;
  if (N < count) return _GetFixOffsR(mr, Fnum, N, Size);
  // One byte counts up to 255; the 256th repetition needs a zero byte and a 16-bit count, 2 bytes
  // more.
  bool toLong = clen == 1 && count == 255;
  if (count >= 0xFFFF || !Reserve(mr, Size + (toLong ? 2 : 0))) {
    LAB_MISUSE(labModDrefR, false);
    return 0xFFFF;
  }
  uint8_t* b = Body(mr);
  if (toLong) {
    Insert(mr, l.off + 1, 2);
    b[l.off] = 0;
    clen = 3;
    ShiftSlotsAfter(mr, l.idx, 2);
    l.size += 2;
  }
  unsigned end = l.off + l.size;
  Insert(mr, end, Size);
  ShiftSlotsAfter(mr, l.idx, int(Size));
  ++count;
  if (clen == 1)
    b[l.off] = uint8_t(count);
  else
    wr16(b + l.off + 1, count);
  *newfld = 1;
  return end;
}

int __MakeRoomAt(PMemRec mr, unsigned Fnum, unsigned Offs, int Diff) {
  if (!mr || !mr->DbRec) return 0;
  int idx = __GetIndex(mr, Fnum);
  if (idx < 0 || Offs > CurSize(mr)) return 0;
  if (Diff > 0) {
    if (!Reserve(mr, unsigned(Diff))) return 0;
    Insert(mr, Offs, unsigned(Diff));
  } else if (Diff < 0) {
    if (Offs + unsigned(-Diff) > CurSize(mr)) return 0;
    Remove(mr, Offs, unsigned(-Diff));
  }
  // Counts or tables inside the field itself are left to the caller.
  ShiftSlotsAfter(mr, idx, Diff);
  return 1;
}
