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
// Error convention: 0 or a TErrorCode.
#pragma once
#include <cstdint>
#include <functional>

#include "dbdesc.h"
#include "dref.h"

extern int ImpJournalError;     // the first journal failure of the run, 0 when none
extern bool ImpIndexesOn;       // the index sets are open: keys are kept with every change
extern int (*ImpAbortJournal)();  // called once at the first journal failure
extern int ImpWriteError;       // the first failed write-out of a change, 0 when none
// That write-out was cut short after part of it reached the files: its image waits in the intent
// file for the next open's replay, and nothing may write the files before it (not even a close).
extern bool ImpWriteCutShort;
extern int (*ImpAbortWrites)();   // called once at the first failed write-out

int ImpAddRecordToFiles(PMemRec mr);
int ImpChangeRecordInFiles(PMemRec mr);
int ImpDeleteRecordFromFiles(PMemRec mr, int check);
int ImpReadRecordChecked(PMemRec mr, const TDref* ref);
// Calls fn(reference) for every stored record of every data set of the description (the identity
// record left out), in data-set and record-number order; a non-zero result of fn stops the walk
// and is answered.
int ImpForEachStoredRecord(const std::function<int(const TDref&)>& fn);
void ImpRecordsResetForTests();
