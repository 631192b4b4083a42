// Locating fields and repetitions inside a body.
#include "labint.h"

// Finds where a field, or one repetition of it, lies inside a record body. A field number is first
// turned into its index in the field-number list, then into an offset, and the start of the next
// field or the end of the body gives the size. Repetitions are then cut out of that range, singly
// through LocateRep or in order through a walk. Offsets count from the start of the body, and
// 0xFFFF stands for a failure. The directory is read again from the body on each lookup, so an
// offset must not be kept across a change to the record.
static const char kUnit[] = "lab/l_index";

using namespace lab;

void GetFieldSet(PMemRec mr, uint64_t set[4]) {
  set[0] = set[1] = set[2] = set[3] = 0;
  if (!mr || !mr->DbRec) return;
  Dir d = DirOf(Body(mr), CurSize(mr));
  const uint8_t* list = d.b + d.listAt;
  // Field 67 sets bit 3 of set[1], as 67 >> 6 is 1 and 67 & 63 is 3.
  for (unsigned i = 0; i < d.fldNum; ++i) set[list[i] >> 6] |= uint64_t(1) << (list[i] & 63);
  set[0] &= ~uint64_t(1);  // field 0 is never found
}

int __GetIndex(PMemRec mr, unsigned Fnum) {
  // List entries are single bytes, so a number above 255 cannot match. Field 0 is refused even if
  // the list contains it.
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
  // Index fixNum, the first variable field, has no slot and falls through to the sum below, which
  // then covers the whole fixed part. With fixNum 2, index 3 reads slot 0, while index 2 adds the
  // sizes of both fixed fields to dataAt.
  if (index > d.fixNum) return Slot(d, index - d.fixNum - 1);
  unsigned off = d.dataAt;
  const uint8_t* list = d.b + d.listAt;
  for (unsigned i = 0; i < index; ++i) off += FixElemSize(mr, list[i]);
  return off;
}

namespace lab {

// Locate for the field at index idx of the field-number list (idx >= 0).
static bool LocateIndex(PMemRec mr, int idx, Loc* loc) {
  unsigned i = unsigned(idx);
  unsigned off = __GetIndexOffs(mr, i);
  if (off == 0xFFFF) return false;
  Dir d = DirOf(Body(mr), CurSize(mr));
  // The end comes from the neighbour behind. In a 17-byte body with fixNum 2 and slot 0 = 15, the
  // field at index 2 ends at 15 and the last one, at index 3, ends at 17.
  unsigned end;
  if (i + 1 >= d.fldNum)
    end = d.size;
  else if (i < d.fixNum)
    end = off + FixElemSize(mr, d.b[d.listAt + i]);  // the next fixed field, or the first variable
  else
    end = Slot(d, i - d.fixNum);
  // A slot that runs backwards or past the body is refused before loc is written, so loc is
  // unchanged on failure.
  if (end < off || end > d.size) return false;
  loc->idx = idx;
  loc->off = off;
  loc->size = end - off;
  return true;
}

bool Locate(PMemRec mr, unsigned fnum, Loc* loc) {
  int idx = __GetIndex(mr, fnum);
  return idx >= 0 && LocateIndex(mr, idx, loc);
}

// Moves the start of the variable fields behind idx by delta, which may be negative. The field at
// idx keeps its own offset, because only its end moves.
void ShiftSlotsAfter(PMemRec mr, int idx, int delta) {
  Dir d = DirOf(Body(mr), CurSize(mr));
  // Slot k belongs to index fixNum + 1 + k.
  for (unsigned k = 0; k < d.ptrNum; ++k)
    if (int(d.fixNum + 1 + k) > idx) SetSlot(d, k, unsigned(int(Slot(d, k)) + delta));
}

}  // namespace lab

void __CorrPtrs(uint8_t* Ptrs, unsigned PtrNum, unsigned LimIdx, int PreCorr, int PostCorr) {
  for (unsigned k = 0; k < PtrNum; ++k) {
    // Slots from LimIdx on get both corrections: with LimIdx 1, PreCorr 3 and PostCorr 2, slot 0
    // moves by 3 and the later ones by 5.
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
  // The count may be used only after ReadCount has succeeded, so the order of the two tests
  // matters.
  if (!ReadCount(Body(mr) + l.off, l.size, &count, &clen) || N >= count) return 0xFFFF;
  // The caller gives the element size. With a one-byte count and Size 2, element 2 starts at 1 + 4
  // = 5 in the field and needs a field of at least 7 bytes.
  unsigned at = clen + N * Size;
  if (at + Size > l.size) return 0xFFFF;
  return l.off + at;
}

// Element N of a repeated variable field located at l: its offset and size.
static bool VarElem(PMemRec mr, const Loc& l, unsigned N, unsigned* off, unsigned* size) {
  const uint8_t* f = Body(mr) + l.off;
  unsigned count, clen;
  if (!ReadCount(f, l.size, &count, &clen) || N >= count) return false;
  // N < count rules out a count of 0, so count - 1 cannot wrap. With 3 elements and a one-byte
  // count, the values start at 5 and the two relative offsets lie at 1 and 3.
  unsigned base = clen + 2 * (count - 1);
  // The offset table ends at base, so this test must come before the reads from the table.
  if (base > l.size) return false;
  unsigned start = base + (N ? rd16(f + clen + 2 * (N - 1)) : 0);
  // An element ends where the next one starts, and the last one ends with the field.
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
      // A field that does not repeat has repetition 0 only.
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
    case kRepVar: return VarElem(mr, l, N, off, size);
    default: return false;
  }
}
}  // namespace lab

// The walk keeps what LocateRep works out for every N (the field's place, its count, where the
// values start) and takes each repetition with LocateRep's own arithmetic.
void StartRepWalk(PMemRec mr, unsigned fnum, TRepWalk* w) {
  *w = TRepWalk();
  // Most fields a caller asks for are not there: the field-number list answers that first.
  int idx = mr && mr->DbRec ? __GetIndex(mr, fnum) : -1;
  // w was reset above, so an absent field leaves a walk that is already over.
  if (idx < 0) return;
  TFieldType t = FLD_TYPE(mr, fnum);
  w->type = t;
  Kind k = TypeKind(t);
  if (k == kBad) return;
  Loc l;
  if (!LocateIndex(mr, idx, &l)) return;
  const uint8_t* f = Body(mr) + l.off;
  w->size = l.size;
  switch (k) {
    case kFix:
    case kVar:
      w->kind = 0;
      w->count = 1;
      break;
    case kRepFix:
      if (!ReadCount(f, l.size, &w->count, &w->clen)) return;
      w->kind = 1;
      w->elem = FldElemSize(t);
      break;
    case kRepVar:
      // A count of 0 must stop here, or count - 1 below would wrap. For fixed elements no such
      // test is needed, since NextRep compares next with count.
      if (!ReadCount(f, l.size, &w->count, &w->clen) || w->count == 0) return;
      w->kind = 2;
      // For variable elements, elem holds the start of the values and not an element size.
      w->elem = w->clen + 2 * (w->count - 1);
      if (w->elem > l.size) return;
      break;
    default: return;
  }
  // The field pointer is set last: the early returns leave it null, and NextRep takes that as the
  // end of the walk.
  w->field = f;
}

void* NextRep(TRepWalk* w, unsigned* pSize) {
  const uint8_t* a = nullptr;
  unsigned size = 0;
  if (w->field && w->next < w->count) {
    const uint8_t* f = w->field;
    unsigned n = w->next;
    switch (w->kind) {
      case 0:
        a = f;
        size = w->size;
        break;
      case 1: {
        unsigned at = w->clen + n * w->elem;
        if (at + w->elem <= w->size) {
          a = f + at;
          size = w->elem;
        }
        break;
      }
      default: {
        // The first element has no relative offset and starts right at elem; element n finds its
        // own in entry n - 1 of the table.
        unsigned start = w->elem + (n ? rd16(f + w->clen + 2 * (n - 1)) : 0);
        unsigned end = n + 1 < w->count ? w->elem + rd16(f + w->clen + 2 * n) : w->size;
        if (start <= end && end <= w->size) {
          a = f + start;
          size = end - start;
        }
        break;
      }
    }
  }
  // The first repetition that cannot be given ends the walk for good, so later calls also return
  // null with size 0. An empty element still has an address and does not end it.
  if (a)
    w->next++;
  else
    w->field = nullptr;
  if (pSize) *pSize = size;
  return const_cast<uint8_t*>(a);
}
