// Record upkeep around record writes: back references. Where the description says so (its
// back-reference entries, TBackRefDesc), a reference held by a record is mirrored by a reference
// back to it in the referenced record; these routines keep the two in step when a record is
// added, changed or deleted. Every record operation runs inside a write-cache transaction that its
// caller cancels when an error comes back: back references written to other records are dropped
// with it, the upkeep does not reverse them itself.
#pragma once
#include <cstdint>

#include "dbdesc.h"
#include "dref.h"
#include "keylist.h"
#include "labrec.h"
#include "mainstr.h"

// What the upkeep does.
typedef int TRecProcMode;
enum : TRecProcMode { rpmMakeNothing = 0, rpmMakeIdx = 1, rpmMakeRef = 2, rpmMakeIdxRef = 3 };
extern TRecProcMode __RecProcMode;

// One change of a back-reference field of a referenced record.
struct REF_FLD_CHG {
  uint16_t Fld;
  TDref Dref;      // the reference set, or the one removed
  uint16_t Reason; // 1 set, 2 removed
};
enum : uint16_t { REF_CHG_SET = 1, REF_CHG_REMOVED = 2 };

// Told after a referenced record was rewritten (n changes, 0 or 1). The default does nothing.
typedef int (*TRecRefLockMsgFn)(const TDref* ref, int n, const REF_FLD_CHG* chg);
extern TRecRefLockMsgFn __RecRefLockMsg;
int _NULLRecRefLockMsg(const TDref* ref, int n, const REF_FLD_CHG* chg);

// When installed, asked before a referenced record is changed; a non-zero answer stops the
// operation with that code (its transaction is then cancelled, so nothing of it stays). Not
// installed: no check. The server must install its lock manager's answer here (the query whether
// another user holds a registered write lock on the record), never a routine that always answers
// 0: a back reference written into a record another user holds write-locked is overwritten by
// that user's next save (a lost update).
typedef int (*TRecordHasAnyWriteLockFn)(const TDref* ref);
extern TRecordHasAnyWriteLockFn __RecordHasAnyWriteLock;

// Resets the mode and the hooks to their start values (tests).
void RecIdxResetHooks();

enum : int { MOD_BACK_REF = 0, DEL_BACK_REF = 1 };

// One back reference to a (the referring record) set or deleted in the record r by entry e.
// recs (when given) receives a copy of r before its first change; implicit (when given) the
// records that lost r from a single back-reference field. A record whose type cannot hold the
// back reference (no field BackFldNo, or not a reference field) is left alone.
int ModBackRefRec(const TDref* r, const TDref* a, const TBackRefDesc* e, int mode, TDbRecLst* recs,
                  TDrefList* implicit, TDrefList* mainrefs = nullptr);
// Back references of every reference the record holds, set or deleted. While deleting, a
// referenced record that no longer exists (50) counts as done.
int SetRecRef(PMemRec mr, int mode, TDbRecLst* recs, TDrefList* implicit);
// Back references of a change: those of the references that left deleted, of those that came set.
int ModRecRef(PMemRec oldmr, PMemRec newmr, TDbRecLst* recs, TDrefList* implicit);
// 1 when a reference main field of the record holds ref and a back-reference entry applies to it.
int MainFieldRef(PMemRec mr, const TDref* ref);
// 107 (errReferencedRecord) when the record holds a reference whose back reference the upkeep
// would maintain; 0 when none.
int IsBackRefConn(PMemRec mr);

// The record list of an operation: copies of records before their first change.
int AddToDbRecLst(TDbRecLst* l, const TDbRec* dr);  // 0 or 8
void FreeDbRecLst(TDbRecLst* l);
