// Database open and close: the steps of an open as a handle asks for them, the identity record
// kept in data set 5, and the version stamps of all files. See dbase.cpp for the state diagram
// and the write-order rules.
//
// Functions return 0 or a TErrorCode (qvdefs.h): errDbDescLoad 109, errBadDbase 110,
// errDbVersion 111, the data-set and file-layer codes, or what the handle's operations return.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbtime.h"
#include "dref.h"
#include "fab_vfile.h"

// ---- Steps of an open ---------------------------------------------------------------------------
typedef int TDbOpenMode;
enum : int {
  domNoOpen = 0,
  domDbDescOpen = 0x1,      // load the description module
  domDfOpen = 0x2,          // prepare the data files
  domIdxOpen = 0x4,         // open the index sets
  domJrnOpen = 0x8,         // open and start the journal
  domQthOpen = 0x10,        // open the hit-set file
  domDbInfoRead = 0x20,     // read the identity record
  domDbStateChk = 0x40,     // refuse a database left open or marked bad
  domVerChk = 0x80,         // check every file's version stamp
  domVerSync = 0x100,       // bring stamps one age behind up to date
  domVerInc = 0x200,        // start a new database age
  domDfRdOnly = 0x400,      // open the data files read-only
  domMarkDbOpen = 0x800,    // mark the database open in the identity record
  domPostVerSync = 0x1000,  // stamp all files when closing
  domDbTypeChk = 0x2000,    // check the identity record's type version
  domAbortJrn = 0x4000,     // close the journal without a close record
  domDbOpen = 0x8000,       // set in the result of every open
  domDbChk = 0x2040,
  domServerDbOpen = 0x2BFF,
  domNormDbOpen = 0x2BE7,
  domGetDbInfo = 0x423,
  domNoCloseOp = 0xA7D0,
  domCloseOp = 0x5000,
};

// ---- Stamp modes ----------------------------------------------------------------------------------
typedef int TDbVerSetMode;
enum : int {
  dvsmReadVer = 1,     // read the file's stamp first
  dvsmWriteVer = 2,    // write it at the end
  dvsmCheckVer = 4,    // a foreign stamp is an error
  dvsmSyncVer = 8,     // bring the stamp up to date
  dvsmSaveCheck = 16,  // the stamp's Rebuild must equal the identity record's DbAge
};

// ---- Database state (identity record) -------------------------------------------------------------
typedef uint32_t TDbState;
enum : uint32_t {
  dsDbfOk = 0,
  dsDatOpen = 1,
  dsDatErrRegist = 2,
  dsIdxOpen = 0x100,
  dsIdxErrRegist = 0x200,
  dsNewJournal = 0x1000,
  dsDbOpen = 0x101,
  dsDbfBad = 3,
  dsDbBad = 0x303,
};

// ---- The handle -----------------------------------------------------------------------------------
typedef int (*TDbOperation)();
typedef int (*TDbVerOperation)(TDbVerSetMode mode);

struct TDbaseHandle {
  TDbOpenMode DbOpenMode = 0;        // before the open: steps asked; after it: steps done
  int ErrNo = 0;                     // the open's error; the close stores its error here when 0
  TDbOpenMode OpenError = 0;         // the step that failed
  TDbOpenMode CloseError = 0;        // the steps whose undoing failed
  const char* DbDescName = nullptr;  // description module name or path
  TDbOperation InitJournal = nullptr, StartJournal = nullptr, CloseJournal = nullptr,
               AbortJournal = nullptr;
  TDbOperation IdxSetOpen = nullptr, IdxSetClose = nullptr, IdxSetFlush = nullptr;
  TDbOperation QthOpen = nullptr;
  TDbVerOperation IdxsVerChk = nullptr;  // null: no index files to check
  VREC_ALLOC RecMemAlloc = nullptr;      // null: the data sets' default hooks
  VREC_FREE RecMemFree = nullptr;
  // Damage met while open that no data set records (an index page its check refused): set by the
  // program that met it, the close then keeps the open mark as for a damaged data set.
  bool DamageMet = false;
};
typedef TDbaseHandle* PDbaseHandle;

// ---- The identity record ----------------------------------------------------------------------
// The record {record 0, data file 0, unique number 1} of data set 5, stored as 110 bytes:
//   0   2  DbTypeVersion  3                    42  8  Saved
//   2   8  DbId                                50  8  SaveRegist
//   10  8  GenJournId   current journal        58  4  GenJournNo   current journal file
//   18  8  FillJournId  last journal loaded    62  4  FillJournNo
//   26  8  DbAge        age at the last mark   66  4  NextJournNo
//   34  8  NextJournId                         70  4  ProcItemCount
//                                              74  4  DbState (TDbState)
//                                              78 32  reserved, zero
// A shorter stored record reads as if zero-filled to 110 bytes.
enum : uint8_t { DB_ID_DSET = 5 };
enum : uint16_t { DB_TYPE_VERSION = 3 };
#pragma pack(push, 1)
struct FDbIdRec {
  uint16_t DbTypeVersion;
  TTimeId DbId;
  TTimeId GenJournId;
  TTimeId FillJournId;
  TTimeId DbAge;
  TTimeId NextJournId;
  TTimeId Saved;
  TTimeId SaveRegist;
  int32_t GenJournNo;
  int32_t FillJournNo;
  int32_t NextJournNo;
  int32_t ProcItemCount;
  uint32_t DbState;
  uint8_t Reserved[32];
};
#pragma pack(pop)
static_assert(sizeof(FDbIdRec) == 110, "FDbIdRec");
static_assert(offsetof(FDbIdRec, DbId) == 2 && offsetof(FDbIdRec, GenJournId) == 10 &&
                  offsetof(FDbIdRec, FillJournId) == 18 && offsetof(FDbIdRec, DbAge) == 26 &&
                  offsetof(FDbIdRec, NextJournId) == 34 && offsetof(FDbIdRec, Saved) == 42 &&
                  offsetof(FDbIdRec, SaveRegist) == 50 && offsetof(FDbIdRec, GenJournNo) == 58 &&
                  offsetof(FDbIdRec, FillJournNo) == 62 && offsetof(FDbIdRec, NextJournNo) == 66 &&
                  offsetof(FDbIdRec, ProcItemCount) == 70 && offsetof(FDbIdRec, DbState) == 74 &&
                  offsetof(FDbIdRec, Reserved) == 78,
              "FDbIdRec offsets");
typedef FDbIdRec* PFDbIdRec;

// The identity record of the open database.
struct TDbIdRec {
  uint16_t RecSize = 0;            // bytes of the buffer
  uint8_t InfoFile = 255;          // file number of data set 5; 255 while not read
  TDbVersion DbVersion = {};       // data set 5's stamp: its Age is the current database age
  ::FDbIdRec* FDbIdRec = nullptr;  // the stored record, in a buffer from the record-memory hook
};
extern TDbIdRec _DbIdRec;
extern const TDref DbIdDref;

// ---- Operations -------------------------------------------------------------------------------
int DbaseOpen(PDbaseHandle h);
int DbaseClose(PDbaseHandle h);
// Whether an open that failed (error err at the steps in step) failed at the journal for a
// reason `sampledb repair` mends: the journal missing, damaged, of another database or an older
// copy; not another program holding the database, nor a write the system refused (no room, no
// permission, a read-only file system), which the operator mends.
bool DbaseJournalRefused(int err, unsigned step);
int GetDbIdRec(TDbOpenMode mode);
int WriteDbIdRec();
void FreeDbIdRec();
int RdWrDbVersion(int handle, PDbVersion v, bool write);
int ResetFileDbVer(int handle, PDbVersion f, TDbVerSetMode mode);
int DsVerSet(uint8_t dset, PDbVersion f, TDbVerSetMode mode);
int DfsVerChk(TDbVerSetMode mode);
int SyncChkDbFiles(TDbVerSetMode mode, TDbVerOperation check);
// The stamp rule over the index engine's files (index sets, posting files, the hit-set file once
// open): the files numbered 0, 1, 2, ... until a number has none; 0 or the first error (111 for a
// file of another database under dvsmCheckVer).
int IdxsVerChk(TDbVerSetMode mode);

// For tests: forgets the identity record and the open's state (frees nothing that is open).
void DbaseResetForTests();
