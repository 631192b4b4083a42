// Back-reference upkeep.
#include <cstdlib>
#include <cstring>

#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "qvdefs.h"
#include "recidx.h"

// Keeps both sides of a reference in step: when a record gains or loses a reference to another,
// the other record's back field is changed to match. The back-reference entries of a record type
// say which field is mirrored where. SetRecRef applies this to all maintained references of one
// record, ModRecRef to the difference between two states of it, and both do the work through
// ModBackRefRec, which reads, changes and writes one target record. The hooks here let the caller
// veto a change to a locked record and hear of changes made.
TRecProcMode __RecProcMode = rpmMakeIdxRef;
int _NULLRecRefLockMsg(const TDref*, int, const REF_FLD_CHG*) { return 0; }
TRecRefLockMsgFn __RecRefLockMsg = _NULLRecRefLockMsg;
TRecordHasAnyWriteLockFn __RecordHasAnyWriteLock = nullptr;

void RecIdxResetHooks() {
  __RecProcMode = rpmMakeIdxRef;
  __RecRefLockMsg = _NULLRecRefLockMsg;
  __RecordHasAnyWriteLock = nullptr;
  __NewKeyErrHndFn = _NULLNewKeyErrHndFn;
  __ConKeyErrHndFn = _NULLConKeyErrHndFn;
  RecIdxKeyTouched = nullptr;
}

namespace {

bool IsRefType(TFieldType t) { return t == DREF_FLD || t == REP_DREF_FLD; }

// A null list holds nothing, so the answer is false; empty slots are passed over.
bool InRecLst(const TDbRecLst* l, const TDref* d) {
  for (unsigned i = 0; l && i < l->DbRecNum; i++)
    if (l->DbRecs[i] && DREFEQ(&l->DbRecs[i]->Dref, d)) return true;
  return false;
}

bool IsNullRef(const TDref* d) { return d->RecId.RecNo == NULL_RECNO; }

// The entries of record types 47 and rt that apply to data file df, in that order.
template <class F>
int ForEachEntry(TDB_rt rt, uint8_t df, F fn) {
  TDB_rt rts[2] = {TDB_rt(SYS_rt), rt};
  for (int pass = 0; pass < 2; pass++) {
    // Type 47 has been served by the first pass, so a second one would hand out its entries twice.
    if (pass == 1 && rt == SYS_rt) break;
    PRecBackDesc bd = GetBackRefDesc(rts[pass]);
    if (!bd) continue;
    for (const TBackRefDesc& e : bd->Desc) {
      if (e.UseDfile != 0xFF && e.UseDfile != df) continue;
      // A nonzero answer from fn ends the walk and becomes the result, which callers use both for
      // errors and for "found".
      if (int r = fn(e)) return r;
    }
  }
  return 0;
}

// _SetRecRef: fn(value, entry) for every reference value the upkeep maintains.
template <class F>
int ForEachBackRef(PMemRec mr, F fn) {
  if (!mr || !mr->DbRec) return 0;
  const TDref own = mr->DbRec->Dref;
  return ForEachEntry(TDB_rt(_memrec_rt(mr)), _memrec_file(mr), [&](const TBackRefDesc& e) {
    unsigned size = 0;
    // Repetitions are read until the field has no value at index n; an absent field thus ends at n
    // = 0.
    for (unsigned n = 0;; n++) {
      const void* v = GetAddrSizeR(mr, e.FldNo, n, &size);
      if (!v) break;
      if (size < sizeof(TDref)) continue;
      TDref d;
      memcpy(&d, v, sizeof d);
      if (e.Dfile != 0xFF && d.RecId.Dfile != e.Dfile) continue;
      // A record that refers to itself gets no back reference.
      if (DREFEQ(&d, &own)) continue;
      if (int r = fn(d, e)) return r;
    }
    return 0;
  });
}

}  // namespace

int AddToDbRecLst(TDbRecLst* l, const TDbRec* dr) {
  // The count stops at 0xFFFF. On this or a failed allocation the list keeps its earlier contents,
  // since the copy is made first and DbRecs is replaced after realloc succeeds.
  if (l->DbRecNum == 0xFFFF) return erMEM_ALLOC;
  PDbRec copy = DupDbRec(dr);
  if (!copy) return erMEM_ALLOC;
  PDbRec* n = static_cast<PDbRec*>(realloc(l->DbRecs, (l->DbRecNum + 1u) * sizeof(PDbRec)));
  if (!n) {
    FreeDbRec(copy);
    return erMEM_ALLOC;
  }
  l->DbRecs = n;
  l->DbRecs[l->DbRecNum++] = copy;
  return 0;
}

void FreeDbRecLst(TDbRecLst* l) {
  for (unsigned i = 0; i < l->DbRecNum; i++) FreeDbRec(l->DbRecs[i]);
  free(l->DbRecs);
  l->DbRecs = nullptr;
  l->DbRecNum = 0;
}

// Answers 1 when one of the record's main fields holds ref and at least one back-reference entry
// applies to the record's type and data file. SetRecRef and ModRecRef use it to decide whether the
// changed records are collected in recs.
int MainFieldRef(PMemRec mr, const TDref* ref) {
  if (!mr || !mr->DbRec) return 0;
  uint8_t flds[3];
  unsigned nf = RtMainFields(TDB_rt(_memrec_rt(mr)), flds);
  bool held = false;
  for (unsigned k = 0; k < nf && !held; k++)
    if (IsRefType(FLD_TYPE(mr, flds[k])) && InDrefR(mr, flds[k], ref) >= 0) held = true;
  if (!held) return 0;
  int applies =
      ForEachEntry(TDB_rt(_memrec_rt(mr)), _memrec_file(mr), [](const TBackRefDesc&) { return 1; });
  return applies ? 1 : 0;
}

int ModBackRefRec(const TDref* rref, const TDref* a, const TBackRefDesc* e, int mode,
                  TDbRecLst* recs, TDrefList* implicit, TDrefList* mainrefs) {
  TDref r = *rref;
  TMemRec rm;
  int err = ReadDbRec(&rm, &r);
  if (err) {
    FreeMemRec(&rm);
    return err;
  }
  const unsigned f = e->BackFldNo;
  // A record type without the back field (or with it as another type) has nothing to mirror.
  TDB_rt rt = TDB_rt(_memrec_rt(&rm));
  TFieldType ft = Dbase_RtFldType(rt, f);
  if (!Dbase_CheckRtFld(rt, f) || !IsRefType(ft)) {
    FreeMemRec(&rm);
    return 0;
  }
  const bool rep = ft == REP_DREF_FLD;
  int at = InDrefR(&rm, f, a);
  // The target is already in the wanted state, so it is neither locked, listed nor written.
  // Repeating a call therefore does no harm.
  if ((mode == DEL_BACK_REF && at < 0) || (mode == MOD_BACK_REF && at >= 0)) {
    FreeMemRec(&rm);
    return 0;
  }
  if (__RecordHasAnyWriteLock)
    if ((err = __RecordHasAnyWriteLock(&r))) {
      FreeMemRec(&rm);
      return err;
    }
  // The copy must be taken before the change below, so that recs holds the record as it was; a
  // record already listed keeps its first copy.
  if (recs && !InRecLst(recs, &r))
    if ((err = AddToDbRecLst(recs, rm.DbRec))) {
      FreeMemRec(&rm);
      return err;
    }
  REF_FLD_CHG chg{};
  int nchg = 0;
  chg.Fld = uint16_t(f);
  if (mode == DEL_BACK_REF) {
    // The value is fetched before the deletion, because the change report needs it afterwards.
    const void* v = GetAddrSizeR(&rm, f, rep ? unsigned(at) : 0, nullptr);
    if (v)
      memcpy(&chg.Dref, v, sizeof(TDref));
    else {
      chg.Dref.RecId.RecNo = NULL_RECNO;
      chg.Dref.RecId.Dfile = 0;
      chg.Dref.UniqNum = 0;
    }
    int rc = rep ? DelFldR(&rm, f, unsigned(at)) : DelFld(&rm, f);
    if (rc == 1) {
      chg.Reason = REF_CHG_REMOVED;
      nchg = 1;
    }
  } else if (rep) {
    // The index equal to the present count places the new reference after the existing ones.
    if (ModDrefR(&rm, f, GetRepNum(&rm, f), a) == 1) {
      chg.Dref = *a;
      chg.Reason = REF_CHG_SET;
      nchg = 1;
    }
  } else {
    // A single back field has room for one reference. If r pointed to x and now gets a, x must
    // drop its own reference to r, or x would still name a record that no longer names it.
    const void* v = GetAddrSizeR(&rm, f, 0, nullptr);
    if (v) {
      TDref x;
      memcpy(&x, v, sizeof x);
      // x loses its back reference to r, by the first entry of r's type that names it.
      const TBackRefDesc* xe = nullptr;
      uint8_t rdf = _memrec_file(&rm);
      ForEachEntry(rt, rdf, [&](const TBackRefDesc& c) {
        if (c.FldNo == f && c.Dfile == x.RecId.Dfile) {
          xe = &c;
          return 1;
        }
        return 0;
      });
      if (xe) {
        // Runs in delete mode, which does not reach this branch, so the recursion goes one level
        // deep.
        err = ModBackRefRec(&x, &r, xe, DEL_BACK_REF, recs, implicit, mainrefs);
        if (err == INV_REC_NUM) err = 0;  // x is gone: nothing to remove
        if (err) {
          FreeMemRec(&rm);
          return err;
        }
      }
      // x is listed even when no entry matched or its record is gone.
      if (implicit && !MemberOfDrefList(&x, implicit))
        if ((err = InsertDrefToList(&x, implicit))) {
          FreeMemRec(&rm);
          return err;
        }
    }
    if (ModDref(&rm, f, a) == 1) {
      chg.Dref = *a;
      chg.Reason = REF_CHG_SET;
      nchg = 1;
    }
  }
  if (!IsNullRef(&r)) {
    // Written back into the data set of its own data file, whatever was read in between.
    uint8_t no;
    err = it_get_file_no(_dref_file(&r), &no);
    if (!err) err = it_put_vrec(no, &r, rm.DbRec->CurrSize, REC_ADDR(rm.DbRec));
  }
  // Called after a successful write, also when nchg is 0; its answer is not used.
  if (!err) __RecRefLockMsg(&r, nchg, &chg);
  FreeMemRec(&rm);
  return err;
}

int SetRecRef(PMemRec mr, int mode, TDbRecLst* recs, TDrefList* implicit) {
  return ForEachBackRef(mr, [&](const TDref& d, const TBackRefDesc& e) {
    bool lists = recs && MainFieldRef(mr, &d);
    int r = ModBackRefRec(&d, &mr->DbRec->Dref, &e, mode, lists ? recs : nullptr, implicit);
    // A target that no longer exists has no back reference to remove; when adding, the same code
    // is an error and stops the walk.
    if (r == INV_REC_NUM && mode == DEL_BACK_REF) r = 0;
    return r;
  });
}

int ModRecRef(PMemRec oldmr, PMemRec newmr, TDbRecLst* recs, TDrefList* implicit) {
  TKeyList lo, ln;
  int err = MakeDiffRefList(oldmr, &lo, newmr, &ln);
  if (err) return err;
  // Taken from the old state if it has a record, otherwise from the new one, which must then have
  // one.
  const TDref own = (oldmr && oldmr->DbRec ? oldmr : newmr)->DbRec->Dref;
  auto apply = [&](TKeyList& l, PMemRec holder, int mode) {
    for (unsigned i = 0; i < l.KeyNum; i++) {
      const TKeyItem* it = KeyListItem(&l, i);
      if (it->KeyLen < sizeof(TDref) || it->DrefLen < 4) continue;
      TDref d;
      memcpy(&d, KeyItemKey(it), sizeof d);
      // The extra bytes of a list item carry the entry that produced the reference, in the order
      // UseDfile, FldNo, Dfile, BackFldNo.
      const uint8_t* x = KeyItemExtra(it);
      TBackRefDesc e;
      e.UseDfile = x[0];
      e.FldNo = x[1];
      e.Dfile = x[2];
      e.BackFldNo = x[3];
      bool lists = recs && MainFieldRef(holder, &d);
      int r = ModBackRefRec(&d, &own, &e, mode, lists ? recs : nullptr, implicit);
      if (r == INV_REC_NUM && mode == DEL_BACK_REF) r = 0;
      if (r) return r;
    }
    return 0;
  };
  // Removals must go first. If a reference to d moves from one field to another with the same back
  // field, adding first would find it present and do nothing, and the removal would then take it
  // away.
  err = apply(lo, oldmr, DEL_BACK_REF);
  if (!err) err = apply(ln, newmr, MOD_BACK_REF);
  _DelKeyList(&lo);
  _DelKeyList(&ln);
  return err;
}

// Stops at the first maintained reference and returns errReferencedRecord, or 0 if there is none;
// the targets are not read.
int IsBackRefConn(PMemRec mr) {
  return ForEachBackRef(mr,
                        [](const TDref&, const TBackRefDesc&) { return int(errReferencedRecord); });
}
