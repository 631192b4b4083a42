// Write cache and file-cache transactions.
//
// Between fc_begin and fc_end every write, size change and flush made through the file layer is
// held in memory; reads see the held data merged with the files. At fc_end the held changes are
// written out (file sizes first, then the data, file by file) and the owed flushes are done; on
// cancel or failure nothing held is written and the owner's rollback hook (FcBackF) brings its
// in-memory state back to the files' state. Single-threaded, global state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qvdefs.h"

// ---- Held changes ------------------------------------------------------------------------------
enum TCacheItemType : uint16_t {
  citInConvMem = 0,       // data held in memory
  citInExpMem = 1,        // not made
  citSetFileSize = 0x40,  // a size item
  citDeleted = 0x80,      // a size item that failed and may be reused
  citFlush = 0x100,       // not made
};

struct TCacheItem {
  int Handle = 0;     // file-layer handle
  uint32_t Pos = 0;   // data: file position of the first byte; size item: the new size
  uint32_t Len = 0;   // bytes of data held (0 for a size item)
  uint32_t Size = 0;  // bytes allocated for the data
  TCacheItemType Type = citInConvMem;
  uint8_t* MemPtr = nullptr;  // the data (citInConvMem); owned by the cache, valid while held
  uint32_t FilePos = 0;       // size item: the file position when it was made
  uint32_t MinSize = 0;       // size item: the smallest size set in this transaction
};

// ---- State -------------------------------------------------------------------------------------
enum : unsigned {
  fcsON = 0,
  fcsOFF = 1,
  fcsWRITE = 2,
  fcsCANCEL = 4,
  fcsERROR = 8,
  fcs_FATAL = 16,
  fcsFATAL = 24,
  fcsCLEARED = 0x100,
  fcsWRDIS = 0x200,
  fcsWASWRITE = 0x400,
  fcsFILEIO = 3,  // fcsOFF | fcsWRITE: file I/O goes straight to the OS
};
typedef unsigned TFCState;

enum : unsigned {
  fcmMinMem = 0,
  fcmUserCache = 1,
  fcmStartUp = 1,
  fcmFullCache = 3,
  _fcmCacheMode = 3,
  fcmNoSysFlush = 0x200,
};
typedef unsigned TFCMode;

enum TReadWrite : int { rwRead = 0, rwWrite = 1 };

extern TFCState fc_state;  // initially fcsOFF
extern TFCMode fc_mode;    // initially fcmUserCache
extern int fc_deep;        // nesting depth
extern int fc_ini;         // the item table exists
extern int MaxCacheItemNum;
extern int ErrCacheItem;  // index of the item being written out (the failing one after a stop)
// Upper bound of held data bytes in one transaction; a write that would pass it fails the
// transaction as if memory ran out. 0 = no bound.
extern size_t FcHeldLimit;

// ---- Hooks (set by the owner at start-up) ------------------------------------------------------
typedef int (*TFcBegin)();
typedef int (*TFcEnd)();
typedef int (*TBeforeFcWr)();
typedef int (*TFcBack)();
typedef void (*TFcAbort)();
typedef void (*TFcAfter)();
extern TFcBegin FcBeginF;        // at the outermost fc_begin; non-zero fails the begin
extern TFcEnd FcEndF;            // at the outermost fc_end before the write-out; may fc_cancel
extern TBeforeFcWr FcBeforeWrF;  // once before the first held data reach a file; then cleared
extern TFcBack FcBackF;          // rollback after a cancel or failure (file I/O is direct)
extern TFcAbort FcAbortF;        // on a fatal failure; need not return
// The error of the last write-out (the file layer's code, e.g. errDiskFull; 0 when it succeeded):
// the cause behind a transaction's errCacheErr.
extern int fc_writeout_error;
extern TFcAfter FcAfter;  // after a transaction that ended without an error

// ---- Operations --------------------------------------------------------------------------------
int fc_begin();           // 0 or an error
int fc_end();             // 0, errCacheErr, errCacheCanceled or the owed flushes' error
int fc_cancel();          // errCacheErr or errCacheCanceled
int InitFileCache();      // 0 or QVFILE_NO_MEM
int CloseFileCache();     // 0 or errCacheRunning
int TerminateCacheing();  // 0, errCacheErr or errCacheCanceled
int FlushOpSys();         // 0 or the error of the owed flushes

// Called by the file layer while a transaction is open.
uint32_t IoCacheProc(int h, void* buf, uint32_t len, TReadWrite rw);
// The same from position P, h's current position (h names an open file); with atEnd the caller
// has set h's position to P + len already, and it is corrected only when the transfer moved less.
uint32_t IoCacheProcAt(int h, uint32_t P, void* buf, uint32_t len, TReadWrite rw,
                       bool atEnd = false);
int FCSetFileSize(int h, uint32_t size);
int FCFileFlush(int h, unsigned mode);
// Called by file_close: changes still held for a handle that is closed can never be written out
// (its number may name another file by then), so they fail the transaction.
void FcHandleClosed(int h);

// Inspection (tests and diagnostics).
int FcItemCount();
// Data bytes held by the open transaction (what FcHeldLimit bounds).
size_t FcHeldBytes();
// Memory the write cache keeps for its held bytes and its tables between transactions.
size_t FcKeptBytes();
const TCacheItem* FcItem(int i);
const TCacheItem* FcSizeItem(int h);  // h's held size change (first of its items), or null

// For tests: drops everything held and sets the cache back to its start state (hooks cleared).
void FcResetForTests();
