// The data service's write path: the hooks the server installs into the write cache, the journal
// hooks of record operations and index transactions, the index transaction frame NdxTranz and
// the delayed flushing of data, index and journal files.
//
// Every change runs in one write-cache bracket (fc_begin .. fc_end). At the outermost bracket:
//   begin  BeforeTranz  refuses with _FatalError once changes are stopped; starts the index
//                       transaction (86 when it cannot)
//   end    EndTranz     closes a journalled transaction (TRANZ_END); writes the data sets' tables
//                       (ftDataFlush) and the index sets into the bracket, so that the bracket
//                       reaches the files whole; a failure fails the bracket
//   back   ResetDbase   rolls the index transaction and the data sets' tables back; runs a
//                       pending journal hook; closes a journalled transaction; writes the short
//                       item 0x0309 that voids the bracket, only when the bracket journalled
//                       something; 212 when the tables cannot be read back
//   after  AfterTranz   commits the index transaction; drops a journal hook that found nothing
//                       to journal; with delayed flushing schedules the flush, else journals
//                       DB_OK (the files are forced by then)
//
// Journal reading rule (what a reader of the journal may rely on):
//   1. The items of one bracket are contiguous.
//   2. A transaction's record items lie between TRANZ_START (its body the title and its NUL, at
//      most 30 characters) and TRANZ_END.
//   3. A single record operation outside a transaction is one item (its body the request body).
//   4. The short item 0x0309 voids exactly the bracket right before it (a bracket that journalled
//      nothing writes no such item).
//   5. Replaying the items that are not voided, in order, gives the stored records.
//
// The journal item of an operation is written by a one-shot hook (the write cache's
// FcBeforeWrF) just before the bracket's first held byte reaches a file, so the journal always
// holds an item before its change reaches the data. A journal write that fails switches
// journalling off, sets _FatalError to 108 and stops every later change; the journal file stays
// open, and the clean stop writes its close record behind the last whole item.
//
// Delayed flushing ("flushdelay", the default): the write cache does not force the files at each
// bracket end (fcmNoSysFlush). After the last of a series of changes, a 0x020B packet that the
// server queues to itself forces the data and index files _FlushDelayTick ticks later (18.2 ticks
// a second), with DB_OK journalled after it; in journal sync mode 1 a 0x020E packet forces the
// journal _NaploFlushTick ticks after the first unforced journal write, and the data flush
// forces a pending journal first. With "flush" every bracket forces the journal, then the data,
// before its answer. Neither flush packet is answered; both are served only when the server
// made them.
#pragma once
#include "journal.h"
#include "packet.h"
#include "pckcodes.h"
#include "qvdefs.h"
#include "qvfcache.h"

#include <cstdint>

enum TFlushTypes : uint16_t {
  ftDataFlush = 1,    // data sets changed in the bracket
  ftIdxFlush = 2,     // index sets changed
  ftIsFlushReq = 8,   // a delayed flush packet is queued
  ftTranzOn = 32,     // a transaction runs; its start is not yet journalled
  ftTranzStart = 64,  // its start is journalled
  ftTranzEnd = 128,
};

extern uint16_t _FlushNeed;
extern uint32_t _FlushDelayTick;  // 180
extern uint32_t _NaploFlushTick;  // 20
// The node and the code of the data request being served (the journal's sender); 0 for the
// server's own work.
extern uint16_t req_pck_node, req_pck_comm;
// The data request being served (null outside one): whose locks and client flags count in the
// storage engine's reference hooks.
extern PPacket req_pck;
// Non-zero: modifications are refused with this error (a failed journal write or flush).
extern int ModifyDisabledErr;
void DisableModifications(int err);

// The clock of the delayed flushing (default TickTime): a test seam.
extern uint32_t (*FlushTickHook)();

// ---- Write-cache hooks -------------------------------------------------------------------------
int BeforeTranz();
int EndTranz();
int ResetDbase();
void AfterTranz();

// ---- Storage-engine hooks of references (installed by X_InitServerDat) --------------------------
struct REF_FLD_CHG;
// Asked before a back reference is written into a record: 78 when another client than the one of
// the request being served holds its write lock (the requester's own client does not block).
int RecordWriteLockedByOther(const TDref* ref);
// The references to a record changed: with the requester's client flag 2 the record's write-lock
// holder gets the 160 message with the raised version, with flag 4 alone only the version
// is raised; then its readers are told 79.
int _RecRefLockMsg(const TDref* ref, int n, const REF_FLD_CHG* chg);
// Sets the two hooks above and the lock count of the status text; takes the hooks back.
void InstallRefHooks();
void RemoveRefHooks();

// ---- Journal hooks -----------------------------------------------------------------------------
// Runs a pending hook (its error is the result) and arms f.
int NewFcBeforeWrF(TBeforeFcWr f);
// Runs a pending hook and arms nothing.
int _FcBeforeWrF();
// The index transaction's item: _jitNDX_TRANZ, no reference, node 0.
int _JournalNdxTranz();
// Arms the journal hook of one record operation: its item type, reference, node and the request
// body (the reference and the body are read when the item is written, so both must live until
// the bracket ends; a new record's reference is in place by then). Runs a pending hook first.
int ArmRecJournal(TJournItemType type, const TDref* dref, uint8_t node, const void* body,
                  uint32_t len);
// The record-operation hook itself (journals TRANZ_START first while ftTranzOn is set).
int _Journal();
// A transaction begins: its title (the first 30 characters are journalled) and ftTranzOn.
void TranzJournalBegin(const char* title);
// The transaction's bracket is over: ftTranzOn/ftTranzStart cleared.
void TranzJournalDone();

// ---- Delayed flushing --------------------------------------------------------------------------
void MakeFlushPacket();
int FlushDbaseFiles();
void OnFlushNaplo();
// The handlers of the two flush packets (they own the packet).
int _FlushDbase(PPacket pck);
int _FlushJournal(PPacket pck);
// The data group's entry for the flush packets: a packet the server did not make gets 133.
int ServeFlushPacket(PPacket pck);
// Whether a flush packet is queued, and the deadlines (tests and the status text).
uint32_t FlushDeadline();
uint32_t NaploFlushDeadline();
int NaploFlushPending();

// For tests: every global of this unit back to its start value (hooks of the write cache left).
void ResetServerTranzForTests();
