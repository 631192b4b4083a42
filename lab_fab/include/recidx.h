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
#include "srvpck.h"

// What the upkeep does.
typedef int TRecProcMode;
enum : TRecProcMode { rpmMakeNothing = 0, rpmMakeIdx = 1, rpmMakeRef = 2, rpmMakeIdxRef = 3 };
extern TRecProcMode __RecProcMode;

// One change of a back-reference field of a referenced record.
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

// ---- Index keys, main keys and the entry points ------------------------------------------------
#include <string>
#include <vector>

enum : int { DEL_IDX = 0, ADD_IDX = 1 };

// Consulted when adding a plain key fails (84 or 85); an answer 0 goes on as if the key had been
// added. The default returns the error.
typedef int (*TNewKeyErrHndFn)(int err, int idx, const TDref* d, const char* key);
extern TNewKeyErrHndFn __NewKeyErrHndFn;
int _NULLNewKeyErrHndFn(int err, int idx, const TDref* d, const char* key);
// Consulted when a group of connected keys fails; the default returns the error when adding and
// 0 when deleting, except errBadDbase (a page of the index its check refused: the keys stay as they
// were, and the change must not go on as if they were gone).
//
// A plain key that meets such a page, added or deleted, ends the walk with errBadDbase (the error
// hook is not asked): the operation fails and its transaction is cancelled.
typedef int (*TConKeyErrHndFn)(int err, int idx, const TDref* d,
                               const std::vector<std::string>& keys, int adding);
extern TConKeyErrHndFn __ConKeyErrHndFn;
int _NULLConKeyErrHndFn(int err, int idx, const TDref* d, const std::vector<std::string>& keys,
                        int adding);
// Told before the upkeep adds or removes keys of an index: the index number and the key as the
// index stores it, or a null key for keys of a connected index (a group, or main keys moved).
// Null (the start value): nobody is told. The importer keeps answers of key lookups while the
// keys they depend on stay untouched.
typedef void (*TRecIdxKeyTouchFn)(int idx, const char* key);
extern TRecIdxKeyTouchFn RecIdxKeyTouched;

// Applies a key list for record d. On an error the walk stops with l->KeyNum = the items done.
int ProcKeyList(const TDref* d, PKeyList l, int add);
// Applies a key list; on an error the items done are applied the other way; the first error.
int KeyListIdx(const TDref* d, PKeyList l, int add);
// All keys of a record added or removed.
int ProcIdx(PMemRec mr, int add);
// Keys of the difference: old-only removed, new-only added (old-only put back when that fails).
int ChangeRecIdx(PMemRec oldmr, PMemRec newmr);

// Main keys (entries of connected indexes owned by a record) moved from the old version's main
// strings to the new one's; *changed set when a move was made.
int ModMainKeys(PMemRec oldmr, PMemRec newmr, int* changed, TDrefList* drefs, TDbRecLst* recs,
                PDbRec newrec);
int ProcDiffMainKeyList(const TDref* d, PKeyList oldl, PKeyList newl, int* changed);
// The record's main keys removed; other failures are passed over, errBadDbase is answered.
int DelMainKeys(PMemRec mr);

// The entry points: after a new record was written, the change callback, before a delete.
int NewRecIdx(PMemRec mr);
int ModRecIdx(TDref* id, uint16_t old_size, void* old_data, uint16_t new_size, void* new_data);
int DelRecIdx(PMemRec mr);

// The write that names an existing record: a record with a body is changed through ModRecIdx; an
// empty (reserved) one is written and takes NewRecIdx. mr holds the new version with its Dref.
int PutDbRec(PMemRec mr);

// Dependency search before a delete.
typedef uint16_t TRecConn;
enum : TRecConn { rcBackDrefConn = 1, rcRefConn = 2, rcIdxConn = 4, rcAnyConn = 0x8000 };
int RecConnSearch(PMemRec mr, TRecConn* q);
int IsConnIdxRef(PMemRec mr);
int IsIdxRef(PMemRec mr);
// 84 when the key is in the index, 0 when not, 85 on any other answer of the index.
int ItFindKey(int idx, TDref* d, const char* key);

// Makes ModRecIdx and DelRecIdx the data sets' change and delete callbacks (once the index sets
// are open); RecIdxUninstall restores the callbacks that do nothing.
void RecIdxInstall();
void RecIdxUninstall();
// The write-cache transaction hooks as the server installs them: begin starts the index
// transaction, back resets it and re-reads the data sets' tables, after ends it.
void RecIdxInstallTrHooks();

#include "recidx_sets.h"
