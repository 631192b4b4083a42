// Field lists of records and their differences.
#include "fldlist.h"

#include <cstring>

#include "fab_dbrec.h"
#include "qvdefs.h"

// While one list is built both bases point at the same packet. They differ while an old and a new
// list are compared, so FldComp gives meaningful results only after they are set for the lists at
// hand.
const uint8_t* _DbRec1Base = nullptr;
const uint8_t* _DbRec2Base = nullptr;

void ResetFldLstBases() { _DbRec1Base = _DbRec2Base = nullptr; }

namespace {

// The difference wraps to 16 bits: 65535 and -1 compare equal, and 40000 sorts before 0 because
// 40000 becomes -25536. The order is consistent only among values less than 32768 apart.
inline int Diff16(int32_t a, int32_t b) { return int(int16_t(uint16_t(a) - uint16_t(b))); }

const uint8_t* ItemAt(const TLstHnd* h, int i) {
  return static_cast<const uint8_t*>(h->Lst) + size_t(i) * h->ItemSize;
}

bool Applies(const TFieldIdxDesc& e, uint8_t df) { return e.UseDfile == 0xFF || e.UseDfile == df; }

// A null or empty filter lets every index through, and so does -1, since a sub-record may hold
// values for a wanted index. SearchItem is put back because k dies with this call; ActItem stays
// where the search left it.
bool InFilter(TLstHnd* filter, int idx) {
  if (!filter || filter->ItemNum == 0 || idx == -1) return true;
  int16_t k = int16_t(idx);
  const void* saved = filter->SearchItem;
  filter->SearchItem = &k;
  bool found = SrchLstItem(filter) == 0;
  filter->SearchItem = saved;
  return found;
}

const uint8_t* Packet(PMemRec mr) { return reinterpret_cast<const uint8_t*>(mr->DbRec); }

// The values of one field of a record, found once for every description entry that names the
// field (a description often cuts one field into several indexes): the start of a walk over its
// repetitions, which each entry walks from its own copy.
struct TFieldValues {
  unsigned field = 0;
  bool present = false;
  bool secret = false;
  TRepWalk start;

  // rt: the record type of mr.
  void Fetch(PMemRec mr, TDB_rt rt, unsigned f) {
    field = f;
    StartRepWalk(mr, f, &start);
    // The presence test advances a copy, so start still stands before the first repetition for the
    // entries that copy it later.
    TRepWalk probe = start;
    present = NextRep(&probe, nullptr) != nullptr;
    // A secret field is never cut into keys, whatever the description says (asked once the
    // field is there at all).
    secret = present && IsSecretField(rt, f);
  }
};

int AddFldItem(TLstHnd* h);

enum { kSeen = 8 };  // fields whose walks ListRecord keeps

int ListRecord(TFldLstProc* p, TLstHnd* filter) {
  PMemRec mr = p->MemRec;
  if (!mr || !mr->DbRec || mr->DbRec->CurrSize == 0) return 0;
  TDB_rt rts[2] = {TDB_rt(SYS_rt), TDB_rt(_memrec_rt(mr))};
  // The fields the record holds, once: a description names many fields a record does not hold.
  uint64_t held[4];
  GetFieldSet(mr, held);
  TFieldValues seen[kSeen];
  unsigned used = 0, turn = 0;
  for (int pass = 0; pass < 2; pass++) {
    // Pass 0 takes the entries of the system type and pass 1 those of the record's own type; a
    // record of the system type stops here, or its entries would be walked twice.
    if (pass == 1 && rts[1] == SYS_rt) break;
    PRecIdxDesc desc = GetIdxDesc(rts[pass]);
    if (!desc) continue;
    for (const TFieldIdxDesc& e : desc->Desc) {
      if (!Applies(e, p->RecDfile)) continue;
      if (!InFilter(filter, e.IdxFile)) continue;
      // One bit per field number, 0 to 255: field 70 is bit 6 of held[1].
      if (!((held[e.FieldNo >> 6] >> (e.FieldNo & 63)) & 1)) continue;
      if (!ExistMemRecField(mr, e.FieldNo)) continue;
      const TFieldValues* v = nullptr;
      for (unsigned k = 0; k < used && !v; k++)
        if (seen[k].field == e.FieldNo) v = &seen[k];
      if (!v) {
        // The first eight distinct fields fill the slots in order, then the ninth overwrites slot
        // 0, the tenth slot 1 and so on. An overwritten field is simply fetched again. v stays
        // good through the descent below, as each ListRecord call has its own array.
        TFieldValues& f = seen[used < kSeen ? used++ : turn++ % kSeen];
        f.Fetch(mr, rts[1], e.FieldNo);
        v = &f;
      }
      if (!v->present || v->secret) continue;
      TFldLstItem it;
      it.IdxFile = e.IdxFile;
      it.IsIndex = 1;
      it.Mode = e.IdxMode;
      it.FieldType = v->start.type;
      TRepWalk w = v->start;
      // n counts in step with the walk because GetSubR is asked for a repetition by number.
      for (unsigned n = 0;; n++) {
        unsigned size = 0;
        const uint8_t* a = static_cast<const uint8_t*>(NextRep(&w, &size));
        if (!a) break;
        it.FldLen = size;
        it.FldOffs = int32_t(a - Packet(mr)) + int32_t(p->StartOffs);
        if (e.IdxFile != -1) {
          // Equal values of one index, mode and type collapse here: adding an item already listed
          // succeeds and changes nothing. The list copies the item, so the local one may go.
          p->FldList.SearchItem = &it;
          if (int r = AddFldItem(&p->FldList)) return r;
          continue;
        }
        TMemRec sub;
        if (GetSubR(mr, e.FieldNo, n, &sub) != 1) return erMEM_ALLOC;
        uint32_t savedOffs = p->StartOffs;
        p->MemRec = &sub;
        // Offsets in the sub-record's own packet count its header, which the value inside the
        // parent does not have. With the value at 200 and a header of H bytes, an item at H + 5
        // becomes (H + 5) + (200 - H) = 205 in the top-level packet, where FldComp reads it.
        p->StartOffs = uint32_t(it.FldOffs - DBREC_HDR_SIZE);
        int r = ListRecord(p, filter);
        // MemRec points at a local sub-record, so both fields are restored before the error check.
        p->MemRec = mr;
        p->StartOffs = savedOffs;
        FreeMemRec(&sub);
        if (r) return r;
      }
    }
  }
  return 0;
}

bool SameRep(PMemRec a, PMemRec b, unsigned f, unsigned n, bool* inA, bool* inB) {
  unsigned sa = 0, sb = 0;
  const void* pa = a ? GetAddrSizeR(a, f, n, &sa) : nullptr;
  const void* pb = b ? GetAddrSizeR(b, f, n, &sb) : nullptr;
  *inA = pa != nullptr;
  *inB = pb != nullptr;
  return pa && pb && sa == sb && memcmp(pa, pb, sa) == 0;
}

// _MakeDiffIdxLst: the indexes a change touches.
int TouchedIndexes(PMemRec o, PMemRec n, uint8_t df, TLstHnd* idx) {
  PMemRec any = n && n->DbRec ? n : o;
  if (!any || !any->DbRec) return 0;
  // A version without a packet counts as absent, so when a record is added or deleted each field
  // found differs from nothing.
  if (o && !o->DbRec) o = nullptr;
  if (n && !n->DbRec) n = nullptr;
  TDB_rt rts[2] = {TDB_rt(SYS_rt), TDB_rt(_memrec_rt(any))};
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 && rts[1] == SYS_rt) break;
    PRecIdxDesc desc = GetIdxDesc(rts[pass]);
    if (!desc) continue;
    for (const TFieldIdxDesc& e : desc->Desc) {
      if (!Applies(e, df)) continue;
      // An index already listed needs no further comparison. Entries with -1 go on, since their
      // sub-records may touch other indexes.
      if (e.IdxFile != -1 && idx->ItemNum) {
        int16_t k = int16_t(e.IdxFile);
        idx->SearchItem = &k;
        if (SrchLstItem(idx) == 0) continue;
      }
      bool rep = true;  // a field of a type that does not repeat has its value 0 only
      for (unsigned r = 0; r == 0 || rep; r++) {
        bool inO, inN;
        bool same = SameRep(o, n, e.FieldNo, r, &inO, &inN);
        // With two old repetitions and three new ones, round 2 finds just the new one, which
        // counts as a change; round 3 finds neither and ends the loop.
        if (!inO && !inN) break;
        if (r == 0) {
          // A secret field is never cut into keys (asked once the field is there at all).
          if (IsSecretField(TDB_rt(_memrec_rt(any)), e.FieldNo)) break;
          rep = (o && IsRepeatedType(FLD_TYPE(o, e.FieldNo))) ||
                (n && IsRepeatedType(FLD_TYPE(n, e.FieldNo)));
        }
        // With bit 8 in the mode, even an equal value touches the index, and an equal sub-record
        // is still descended into.
        if (same && !(e.IdxMode & 8)) continue;
        if (e.IdxFile != -1) {
          int16_t k = int16_t(e.IdxFile);
          idx->SearchItem = &k;
          if (int rc = AddLstItem(idx)) return rc;
          break;
        }
        TMemRec so, sn;
        // A repetition present in one version only is compared with null below, so all its fields
        // count as changed. One that is present but cannot be made is an error, and whichever copy
        // was made is still freed.
        bool ho = inO && GetSubR(o, e.FieldNo, r, &so) == 1;
        bool hn = inN && GetSubR(n, e.FieldNo, r, &sn) == 1;
        int rc = 0;
        if ((inO && !ho) || (inN && !hn))
          rc = erMEM_ALLOC;
        else
          rc = TouchedIndexes(ho ? &so : nullptr, hn ? &sn : nullptr, df, idx);
        if (ho) FreeMemRec(&so);
        if (hn) FreeMemRec(&sn);
        if (rc) return rc;
      }
    }
  }
  return 0;
}

// DiffFilltFldLst: items equal in both lists leave both.
void RemoveUnchanged(TLstHnd* o, TLstHnd* n) {
  // Walks both lists in step, one group of equal index numbers at a time; a group whose index is
  // missing from the other list stays whole. Both lists must be in FldComp order, with the first
  // base on the old packet and the second on the new.
  int i = 0, j = 0;
  TFldLstItem* oi = static_cast<TFldLstItem*>(o->Lst);
  TFldLstItem* ni = static_cast<TFldLstItem*>(n->Lst);
  while (i < o->ItemNum && j < n->ItemNum) {
    o->ActItem = i;
    n->ActItem = j;
    int go = SameIdxNum(o), gn = SameIdxNum(n);
    int c = Diff16(oi[i].IdxFile, ni[j].IdxFile);
    if (c < 0) {
      i += go;
      continue;
    }
    if (c > 0) {
      j += gn;
      continue;
    }
    for (int k = i; k < i + go; k++) {
      if (oi[k].Mode & 8) continue;
      n->SearchItem = &oi[k];
      if (SrchLstItem(n) == 0) {
        // Marking keeps positions stable. Later searches still work because old items come in
        // ascending order: marked new items lie below the one sought, and -1 also compares as
        // smaller, so the search moves right past them.
        ni[n->ActItem].IdxFile = -1;
        oi[k].IdxFile = -1;
      }
    }
    i += go;
    j += gn;
  }
  auto allGone = [](TLstHnd* h) {
    const TFldLstItem* it = static_cast<const TFldLstItem*>(h->Lst);
    for (int k = 0; k < h->ItemNum; k++)
      if (it[k].IdxFile != -1) return false;
    return true;
  };
  // A list is emptied only when all its items are marked; otherwise the marked ones stay in it and
  // readers must skip IdxFile -1. The buffer remains to be freed either way.
  if (allGone(o)) o->ItemNum = 0;
  if (allGone(n)) n->ItemNum = 0;
}

// Drops any buffer pointer without freeing it, so a list used before must go through FreeLst
// first.
void InitList(TLstHnd* h, uint32_t size, TLstCompFn cmp) {
  *h = TLstHnd();
  h->ItemSize = size;
  h->ItemComp = cmp;
}

}  // namespace

PRecIdxDesc GetIdxDesc(TDB_rt rt) { return Dbase_RtIdxDesc(DbaseInfo, rt); }

int FldComp(const void* search, const void* item) {
  const TFldLstItem* a = static_cast<const TFldLstItem*>(search);
  const TFldLstItem* b = static_cast<const TFldLstItem*>(item);
  if (int c = Diff16(a->IdxFile, b->IdxFile)) return c;
  if (int c = Diff16(a->Mode, b->Mode)) return c;
  if (int c = Diff16(int32_t(a->FieldType), int32_t(b->FieldType))) return c;
  // Values compare by their common bytes, then the shorter comes first: "ab" before "abc". FldOffs
  // takes no part, so equal values at different places are duplicates.
  uint32_t n = a->FldLen < b->FldLen ? a->FldLen : b->FldLen;
  if (n) {
    int c = memcmp(_DbRec1Base + a->FldOffs, _DbRec2Base + b->FldOffs, n);
    if (c) return c;
  }
  return a->FldLen < b->FldLen ? -1 : a->FldLen > b->FldLen;
}

int IdxComp(const void* search, const void* item) {
  int16_t a, b;
  memcpy(&a, search, 2);
  memcpy(&b, item, 2);
  return int(int16_t(uint16_t(a) - uint16_t(b)));
}

namespace {

// SrchLstItem with the comparison cmp(search item, list item).
template <class Cmp>
int SearchWith(TLstHnd* h, Cmp cmp) {
  // The first probe is the last position used, which saves steps when neighbouring items are
  // sought. Items below lo are smaller than the one sought, and those from up on are larger. On a
  // miss lo meets up at the insertion place: seeking 25 in 10, 20, 30 ends at 2. An empty list
  // gives 1 with ActItem 0.
  int lo = 0, up = h->ItemNum;
  int probe = h->ActItem;
  if (probe >= h->ItemNum) probe = h->ItemNum - 1;
  if (probe < 0) probe = 0;
  int c = 1;
  while (lo < up) {
    c = cmp(h->SearchItem, ItemAt(h, probe));
    if (c == 0) break;
    if (c < 0)
      up = probe;
    else
      lo = probe + 1;
    probe = (lo + up) / 2;
  }
  h->ActItem = probe;
  return c;
}

// AddLstItem with the comparison cmp.
template <class Cmp>
int AddWith(TLstHnd* h, Cmp cmp) {
  if (SearchWith(h, cmp) == 0) return 0;
  if (!ExpDinMem(&h->Lst, h->ItemSize)) return erMEM_ALLOC;
  // The base is read after the growth, which may have moved the buffer.
  uint8_t* base = static_cast<uint8_t*>(h->Lst);
  size_t at = size_t(h->ActItem) * h->ItemSize;
  memmove(base + at + h->ItemSize, base + at, size_t(h->ItemNum - h->ActItem) * h->ItemSize);
  memcpy(base + at, h->SearchItem, h->ItemSize);
  h->ItemNum++;
  return 0;
}

// AddLstItem for a field list (ordered by FldComp), the comparison called directly.
int AddFldItem(TLstHnd* h) {
  if (h->ItemComp != FldComp) return AddLstItem(h);
  return AddWith(h, [](const void* a, const void* b) { return FldComp(a, b); });
}

}  // namespace

int SrchLstItem(TLstHnd* h) { return SearchWith(h, h->ItemComp); }

int AddLstItem(TLstHnd* h) { return AddWith(h, h->ItemComp); }

// ActItem must stand on the first item of a group to get the size of the whole group.
int SameIdxNum(TLstHnd* h) {
  const TFldLstItem* it = static_cast<const TFldLstItem*>(h->Lst);
  int n = 1;
  while (h->ActItem + n < h->ItemNum && it[h->ActItem + n].IdxFile == it[h->ActItem].IdxFile) n++;
  return n;
}

void FreeLst(TLstHnd* h) {
  FreeDinMem(&h->Lst);
  h->ItemNum = 0;
  h->ActItem = 0;
}

int _MakeFldLst(TFldLstProc* p, TLstHnd* filter) {
  InitList(&p->FldList, sizeof(TFldLstItem), FldComp);
  p->IdxLst = filter;
  if (!p->MemRec || !p->MemRec->DbRec) return 0;
  p->RecDfile = _memrec_file(p->MemRec);
  _DbRec1Base = _DbRec2Base = Packet(p->MemRec);
  p->StartOffs = 0;
  int r = ListRecord(p, filter);
  if (r) FreeLst(&p->FldList);
  return r;
}

int MakeFldLst(TFldLstProc* p) { return _MakeFldLst(p, nullptr); }

int MakeDiffFldLst(TFldLstProc* oldp, TFldLstProc* newp) {
  int r = MakeTouchedFldLst(oldp, newp);
  if (!r && (oldp->FldList.ItemNum || newp->FldList.ItemNum)) {
    // Building the lists left both bases on one packet, but RemoveUnchanged seeks old items in the
    // new list.
    _DbRec1Base = Packet(oldp->MemRec);
    _DbRec2Base = Packet(newp->MemRec);
    RemoveUnchanged(&oldp->FldList, &newp->FldList);
  }
  return r;
}

int MakeTouchedFldLst(TFldLstProc* oldp, TFldLstProc* newp) {
  InitList(&oldp->FldList, sizeof(TFldLstItem), FldComp);
  InitList(&newp->FldList, sizeof(TFldLstItem), FldComp);
  TLstHnd idx;
  InitList(&idx, sizeof(int16_t), IdxComp);
  PMemRec o = oldp->MemRec, n = newp->MemRec;
  uint8_t df = o && o->DbRec ? _memrec_file(o) : (n && n->DbRec ? _memrec_file(n) : 0);
  int r = TouchedIndexes(o, n, df, &idx);
  // An empty filter would let all indexes through, so a change that touches none must return here
  // with both lists empty.
  if (r || idx.ItemNum == 0) {
    FreeLst(&idx);
    return r;
  }
  r = _MakeFldLst(oldp, &idx);
  if (!r) {
    r = _MakeFldLst(newp, &idx);
    // A failed _MakeFldLst frees its own list; the old one, already complete, has to be freed
    // here.
    if (r) FreeLst(&oldp->FldList);
  }
  FreeLst(&idx);
  // The filter is local to this call, so the pointers to it must not outlive it.
  oldp->IdxLst = newp->IdxLst = nullptr;
  return r;
}
