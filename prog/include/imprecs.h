// The importer's local record procedures: records added, changed and deleted directly in the
// database files (without the server), each with its journal item and its index keys, and read
// back checked.
//
// Write order of one change (what survives a kill):
//   (1) the file-cache transaction begins (fc_begin);
//   (2) the journal item (NEW_REC with the new reference, CHANGE_REC, DEL_REC) is written before
//       any byte of the record reaches a data set;
//   (3) the data-set bytes and, when the index sets are open, the index keys are changed inside
//       that transaction;
//   (4) the transaction ends (fc_end): the data set and the indexes reach the files whole or not
//       at all; a failure cancels it (fc_cancel) and nothing of the record is stored;
//   (5) the short journal item DB_OK (UNSUCC_NOSAVE after a failure) closes the operation.
// The first journal failure aborts the journal once and refuses every later change with the same
// error (ImpJournalError). So does the first transaction whose write-out fails (fc_end: a full
// disk, a failed write; ImpWriteError, with ImpAbortWrites called once): the files cannot take
// the changes, and a write-out cut short must wait for the next open's replay.
//
// Grouped changes (ImpGroupSize > 1): up to ImpGroupSize changes share one file-cache
// transaction, so that the write-out, the forcing and the intent image are paid once per group:
//   (1') the group's transaction begins with its first change, and the journal item TRANZ_START
//        ("ostrana") goes before that change's item;
//   (2)-(3) each change of the group as above, held in the write cache; its journal item is held
//        in memory (JournalHold) in its place among the group's items;
//   (4') when the group is full (or the held changes pass kImpGroupHeldLimit bytes, or the owner
//        ends it with ImpEndGroup) TRANZ_END is added and the group's items go to the journal in
//        one write, byte for byte those written one by one; then the transaction ends: the
//        group's changes reach the files whole or not at all;
//   (5') one DB_OK closes the group (UNSUCC_NOSAVE when its write-out failed).
// A kill before (4') leaves nothing of the group in the files nor in the journal, which ends with
// the DB_OK of the group before; a kill between the items' write and the DB_OK leaves the group's
// items without DB_OK. A rerun of the import finds the records of the earlier groups by their
// import identifiers and makes the group's records again. A failed write of the group's items
// stops the run as any journal failure does; the group is then cancelled and lost (below), since
// none of its items is in the journal.
// A change that fails inside a group cancels the group's transaction (the data sets and indexes
// go back to the group's start; TRANZ_END and UNSUCC_NOSAVE close its journal items), then the
// group's earlier changes are made again one by one, each in its own transaction with its own
// items (a new record must get the reference it had), and last the failing change once more on
// its own: the result is the same as without groups. When a group cannot be stored (its
// write-out fails, or a change made again fails or gets another reference) the records it held
// are lost although their callers were told they were stored: every later change is refused with
// that error (ImpWriteError, as a failed write-out) and ImpAbortWrites stops the run, which a
// rerun resumes.
//
// Error convention: 0 or a TErrorCode.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "dbdesc.h"
#include "dref.h"

extern int ImpJournalError;       // the first journal failure of the run, 0 when none
extern bool ImpIndexesOn;         // the index sets are open: keys are kept with every change
extern int (*ImpAbortJournal)();  // called once at the first journal failure
extern int ImpWriteError;         // the first failed write-out of a change, 0 when none
// That write-out was cut short after part of it reached the files: its image waits in the intent
// file for the next open's replay, and nothing may write the files before it (not even a close).
extern bool ImpWriteCutShort;
extern int (*ImpAbortWrites)();  // called once at the first failed write-out

extern unsigned ImpGroupSize;  // changes per file-cache transaction (1: one each)
// Counts the transactions cancelled (their changes taken back in the files, the index keys with
// them, without the upkeep's word) and the write-outs that failed.
extern unsigned ImpCancelCount;
// A group is ended early when its held changes take more memory than this.
constexpr size_t kImpGroupHeldLimit = size_t(64) << 20;

// Ends the open group (its changes reach the files); 0 when none was open; else its error (then
// ImpWriteError is set). The owner calls it before the database is closed and before it reports
// what it stored.
int ImpEndGroup();
// Changes of the open group (0 when none).
unsigned ImpGroupPending();

int ImpAddRecordToFiles(PMemRec mr);
int ImpChangeRecordInFiles(PMemRec mr);
int ImpDeleteRecordFromFiles(PMemRec mr, int check);
int ImpReadRecordChecked(PMemRec mr, const TDref* ref);
// Calls fn(reference) for every stored record of every data set of the description (the identity
// record left out), in data-set and record-number order; a non-zero result of fn stops the walk
// and is answered.
int ImpForEachStoredRecord(const std::function<int(const TDref&)>& fn);
void ImpRecordsResetForTests();
