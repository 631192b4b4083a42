// Write cache and file-cache transactions.
//
// The held changes live in one table ordered by handle; within a handle the size item (at most
// one) comes first, then the data items in ascending position. Data ranges of one file never
// overlap and no data item is empty (an item cut away by a size change is removed).
//
// Reads inside a transaction see each file as it will be after the write-out: held data over the
// file's bytes, bytes cut away by a held size change gone, and the space a held size change or a
// held write beyond the end adds reading as zeros.
//
// States of a transaction (fc_state; fcsOFF: file I/O goes straight to the OS):
//
//   OFF --[fc_begin, FcBeginF = 0]--> HOLDING          writes, sizes, flushes held (IoCacheProc,
//   OFF --[fc_begin, FcBeginF != 0]--> FAILED           FCSetFileSize, FCFileFlush)
//   HOLDING --[fc_begin]--> HOLDING                      nested: fc_deep + 1, nothing else
//   HOLDING --[a held change cannot be made (memory, FcHeldLimit), FcHandleClosed]--> FAILED
//   HOLDING --[fc_cancel]--> CANCELLED --[TerminateCacheing: DropCachedData, FcBackF]--> CLEARED
//   HOLDING --[fc_end (outermost): FcEndF]--> ENDING     FcEndF may fc_cancel or fail it
//   ENDING --[TerminateCacheing: WriteOutCash = 0]--> WRITTEN (fcsWRITE) --[DropCachedData]-->
//     CLEARED
//   ENDING --[WriteOutCash fails before any byte or cut reached a file]--> FAILED (fcsERROR)
//   ENDING --[WriteOutCash fails after a data write or a cut]--> FATAL (fcsFATAL): FcAbortF
//   FAILED, CANCELLED --[DropCachedData: FcBackF; FATAL when it fails]--> CLEARED
//   CLEARED --[fc_end: FlushOpSys (owed flushes; FcAfter unless failed)]--> OFF
//
// Write-out order (WriteOutCash), the rules a crash-safe owner builds on:
//   (1) Nothing held reaches a file before the outermost fc_end, and only when FcEndF agreed.
//   (2) The size items of all files go first (each file's smallest size of the transaction, then
//       its final size; the pass over them is tried twice); the data items follow.
//   (3) FcBeforeWrF runs once before the first data byte reaches any file; a refusal then stops
//       the write-out with nothing written.
//   (4) Data go file by file (table order: by handle), in ascending position within a file;
//       each file's owed flush is noted after its last item.
//   (5) A failure after the first data write or after a file lost bytes is fatal (FcAbortF),
//       since the rollback hook cannot bring the files back; before that it is an ordinary
//       failure and FcBackF brings the owner's state back to the untouched files.
//   (6) The owed flushes (ExecAllSuspendFlush) run after the write-out, per the sync mode; a
//       failure there is fatal too.
//   (7) Before (2), the held changes are written to the intent file (qvfintent.h) and, in sync
//       modes 0 and 1, forced; a failure there is an ordinary failure with nothing written. After
//       (4) the changed files are forced (modes 0 and 1) and the intent file is emptied. A fatal
//       failure of the write-out leaves the intent file, so the next open finishes the
//       write-out (replay); a refusal by FcBeforeWrF or an ordinary failure empties it.
#include "qvfcache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <deque>
#include <cstring>
#include <new>
#include <vector>

#include "qvfile.h"
#include "qvfintent.h"

TFCState fc_state = fcsOFF;
TFCMode fc_mode = fcmUserCache;
int fc_deep = 0;
int fc_ini = 0;
int MaxCacheItemNum = 0;
int ErrCacheItem = 0;
size_t FcHeldLimit = 0;

TFcBegin FcBeginF = nullptr;
TFcEnd FcEndF = nullptr;
TBeforeFcWr FcBeforeWrF = nullptr;
TFcBack FcBackF = nullptr;
TFcAbort FcAbortF = nullptr;
TFcAfter FcAfter = nullptr;

namespace {

constexpr int kItemStep = 200;

// A deque: most inserts land near one end of a handle's range (appended blocks at the back,
// cross-reference entries at the front), which a deque does without moving the rest.
std::deque<TCacheItem> Items;
size_t HeldBytes = 0;
bool AbortCalled = false;  // FcAbortF runs at most once per transaction

inline bool Failed() { return (fc_state & (fcsCANCEL | fcsERROR)) != 0; }

size_t FirstOf(int h) {
  return std::lower_bound(Items.begin(), Items.end(), h,
                          [](const TCacheItem& it, int v) { return it.Handle < v; }) -
         Items.begin();
}
size_t EndOf(int h) {
  return std::upper_bound(Items.begin(), Items.end(), h,
                          [](int v, const TCacheItem& it) { return v < it.Handle; }) -
         Items.begin();
}
bool IsSizeItem(const TCacheItem& it) { return it.Type == citSetFileSize || it.Type == citDeleted; }

// [first, end) of the data items of h.
void DataRange(int h, size_t* first, size_t* end) {
  size_t f = FirstOf(h);
  size_t e = EndOf(h);
  if (f < e && IsSizeItem(Items[f])) ++f;
  *first = f;
  *end = e;
}

// The first data item of h in [f, e) that ends after pos.
size_t FirstEndingAfter(size_t f, size_t e, uint32_t pos) {
  return std::partition_point(Items.begin() + f, Items.begin() + e,
                              [pos](const TCacheItem& it) {
                                return (uint64_t)it.Pos + it.Len <= pos;
                              }) -
         Items.begin();
}

bool GrowTable() {
  if ((int)Items.size() < MaxCacheItemNum) return true;
  MaxCacheItemNum += kItemStep;
  return true;
}

void CallAbort() {
  fc_state |= fcsFATAL;
  if (AbortCalled) return;
  AbortCalled = true;
  if (FcAbortF) FcAbortF();
}

void ResetTable() {
  Items.clear();
  Items.shrink_to_fit();
  MaxCacheItemNum = kItemStep;
  HeldBytes = 0;
}

// Drops the held data; after a cancel or failure the owner's rollback hook runs.
void DropCachedData() {
  if ((fc_state & fcsWRITE) && (fc_state & fcsERROR)) {
    fc_state &= ~fcsWRITE;
    fc_state |= fcsFATAL;
  }
  if (fc_state & fcs_FATAL) CallAbort();
  if (fc_state & fcsCLEARED) return;
  for (auto& it : Items) it.MemPtr.reset();
  if ((fc_state & (fcsCANCEL | fcsERROR)) && FcBackF) {
    fc_state |= fcsWRITE;
    if (FcBackF() != 0) fc_state |= fcsFATAL;
    fc_state &= ~fcsWRITE;
  }
  ResetTable();
  fc_state |= fcsCLEARED;
  if (fc_state & fcs_FATAL) CallAbort();
}

// One pass over the size items; 0 or the error of the first that failed. *cut becomes true once
// a file has lost bytes it had.
int ApplySizes(bool* cut) {
  for (size_t i = 0; i < Items.size(); ++i) {
    const TCacheItem& it = Items[i];
    if (it.Type != citSetFileSize) continue;
    ErrCacheItem = (int)i;
    uint32_t disk = file_size(it.Handle);
    bool cuts = disk != FILE_ERR32 && it.MinSize < disk;  // MinSize <= Pos
    if (it.MinSize < it.Pos) {
      if (!file_new_size_nc(it.Handle, it.MinSize)) return zfile_errno ? zfile_errno : errCacheErr;
      if (cuts) *cut = true;
    }
    if (!file_new_size_nc(it.Handle, it.Pos)) return zfile_errno ? zfile_errno : errCacheErr;
    if (cuts) *cut = true;
  }
  return 0;
}

// Writes the held changes to the files: the intent file first, then sizes, then the data, file by
// file; the intent file goes when the changes are in the files (qvfintent.h).
int WriteOutCash() {
  bool cut = false, refused = false;
  int r = FcWriteIntent();
  if (r) {
    fc_state |= fcsERROR;  // nothing reached a file
    return r;
  }
  r = ApplySizes(&cut);
  if (r) r = ApplySizes(&cut);  // one retry of the size items
  if (r) {
    // Bytes a file already lost cannot be brought back by the rollback: that is fatal, and the
    // intent file stays for the replay.
    fc_state |= cut ? fcsFATAL : fcsERROR;
    if (!cut) FcDropIntent();
    return r;
  }
  for (size_t i = 0; i < Items.size(); ++i) {
    TCacheItem& it = Items[i];
    ErrCacheItem = (int)i;
    bool lastOfFile = i + 1 == Items.size() || Items[i + 1].Handle != it.Handle;
    if (it.Type == citInConvMem && it.Len > 0) {
      if (!(fc_state & fcsWASWRITE) && FcBeforeWrF) {
        TBeforeFcWr f = FcBeforeWrF;
        FcBeforeWrF = nullptr;
        r = f();
        if (r) {
          refused = true;
          break;
        }
      }
      if (file_seek(it.Handle, (int32_t)it.Pos, FILE_SETPOS) != it.Pos) {
        r = zfile_errno ? zfile_errno : QVFILE_SEEK_ERR;
        break;
      }
      uint32_t w = file_write_nc(it.Handle, it.MemPtr.get(), it.Len);
      if (w != 0) fc_state |= fcsWASWRITE;
      if (w != it.Len) {
        r = (w == FILE_ERR32 && zfile_errno) ? zfile_errno : QVFILE_WRITE_ERR;
        break;
      }
    }
    if (lastOfFile) file_flush2_nc(it.Handle, fmFlushNotif);
  }
  if (!r) {
    // The changes are in the files: forced per the sync mode, the intent file goes. A failure
    // here leaves them in the files, the owner's state cannot be rolled back: fatal.
    r = FcRetireIntent();
    if (r) fc_state |= fcsFATAL;
    return r;
  }
  fc_state |= ((fc_state & fcsWASWRITE) || cut) ? fcsFATAL : fcsERROR;
  // A refused transaction is not replayed; neither is one of which nothing reached a file.
  if (refused || !(fc_state & fcs_FATAL)) FcDropIntent();
  return r;
}

// Ends the caching when a new item cannot be made. 0 when the current transfer may go on
// (directly: the held data were written out), else the transaction has failed.
bool OutOfMemory() {
  TerminateCacheing();
  return (fc_state & fcsWRITE) && !Failed();
}

// Holds a copy of len bytes at pos for h as a new item at index at.
bool NewDataItem(int h, uint32_t pos, const uint8_t* src, uint32_t len, size_t at) {
  assert(len > 0 && at <= Items.size());  // no item is empty; the place keeps the order
  if (FcHeldLimit && HeldBytes + len > FcHeldLimit) return false;
  if (!GrowTable()) return false;
  uint8_t* mem = new (std::nothrow) uint8_t[len];
  if (!mem) return false;
  std::memcpy(mem, src, len);
  TCacheItem it;
  it.Handle = h;
  it.Pos = pos;
  it.Len = len;
  it.Size = len;
  it.Type = citInConvMem;
  it.MemPtr.reset(mem);
  Items.insert(Items.begin() + at, std::move(it));
  HeldBytes += len;
  return true;
}

// Reads a gap of len bytes at pos of the merged view: the file's bytes below visible (as many as
// the file has), then zeros up to the logical end: heldEnd, or with no held size change the
// larger of heldEnd and the file's end (found by the read itself: no size query). Returns the
// bytes delivered.
uint32_t ReadGap(int h, uint8_t* dst, uint32_t pos, uint32_t len, uint64_t visible,
                 uint64_t heldEnd, bool sizeHeld) {
  assert(len > 0);
  uint32_t got = 0;
  uint64_t fileEnd = 0;  // a lower bound of the file's end
  if (pos < visible) {
    uint32_t k = (uint32_t)std::min<uint64_t>(len, visible - pos);
    if (file_seek(h, (int32_t)pos, FILE_SETPOS) != pos) return 0;
    uint32_t r = file_read_nc(h, dst, k);
    if (r == FILE_ERR32) return 0;
    got = r;
    fileEnd = (uint64_t)pos + r;
    if (got == len) return got;
  }
  uint64_t logicalEnd = sizeHeld ? heldEnd : std::max<uint64_t>(heldEnd, fileEnd);
  uint64_t at = (uint64_t)pos + got;
  uint64_t stop = std::min<uint64_t>((uint64_t)pos + len, logicalEnd);
  if (at < stop) {
    std::memset(dst + got, 0, (size_t)(stop - at));
    got += (uint32_t)(stop - at);
  }
  return got;
}

}  // namespace

// ---- File-layer entry points -------------------------------------------------------------------

uint32_t IoCacheProc(int h, void* buf, uint32_t len, TReadWrite rw) {
  zfile_errno = 0;
  if (Failed()) return 0;
  uint32_t P = file_tell(h);
  if (P == FILE_ERR32) return 0;
  if (len == 0) return 0;
  if ((uint64_t)P + len > FILE_MAXPOS) {
    if (rw == rwWrite) {
      zfile_errno = QVFILE_SEEK_ERR;
      return FILE_ERR32;
    }
    len = FILE_MAXPOS - P;
    if (len == 0) return 0;
  }
  uint8_t* b = static_cast<uint8_t*>(buf);

  // The file as it will be after the write-out (reads only): its bytes below a held size
  // change's smallest size, zeros up to the held end.
  uint64_t visible = UINT64_MAX, heldEnd = 0;
  bool sizeHeld = false;
  if (rw == rwRead) {
    size_t f = FirstOf(h), e = EndOf(h);
    if (f < e && Items[f].Type == citSetFileSize) {
      visible = Items[f].MinSize;
      heldEnd = Items[f].Pos;
      sizeHeld = true;
      ++f;
    }
    if (f < e) heldEnd = std::max<uint64_t>(heldEnd, (uint64_t)Items[e - 1].Pos + Items[e - 1].Len);
  }

  uint32_t done = 0;
  while (done < len) {
    uint32_t pos = P + done;
    uint32_t rem = len - done;
    if (rw == rwWrite && (fc_state & fcsWRITE)) {
      if (file_seek(h, (int32_t)pos, FILE_SETPOS) != pos) break;
      uint32_t w = file_write_nc(h, b + done, rem);
      if (w != FILE_ERR32) done += w;
      break;
    }
    size_t f, e;
    DataRange(h, &f, &e);
    size_t idx = FirstEndingAfter(f, e, pos);
    uint32_t gap = rem, ovStart = 0, ovLen = 0;
    if (idx < e && Items[idx].Pos < (uint64_t)pos + rem) {
      const TCacheItem& it = Items[idx];
      gap = it.Pos > pos ? it.Pos - pos : 0;
      ovStart = pos + gap;
      ovLen = (uint32_t)(std::min<uint64_t>((uint64_t)it.Pos + it.Len, (uint64_t)pos + rem) - ovStart);
    }
    uint32_t piece = 0;
    bool complete = true;
    if (rw == rwRead) {
      if (gap) {
        piece = ReadGap(h, b + done, pos, gap, visible, heldEnd, sizeHeld);
        complete = piece == gap;
      }
      if (complete && ovLen) {
        const TCacheItem& it = Items[idx];
        std::memcpy(b + done + gap, it.MemPtr.get() + (ovStart - it.Pos), ovLen);
        piece += ovLen;
      }
    } else {
      if (gap) {
        if (!NewDataItem(h, pos, b + done, gap, idx)) {
          if (!OutOfMemory()) {
            zfile_errno = errCacheErr;
            return 0;
          }
          continue;  // the caching ended with a write-out: the rest goes to the file
        }
        ++idx;
      }
      if (ovLen) {
        TCacheItem& it = Items[idx];
        std::memcpy(it.MemPtr.get() + (ovStart - it.Pos), b + done + gap, ovLen);
      }
      piece = gap + ovLen;
    }
    done += piece;
    if (!complete || piece == 0) break;
  }
  if (file_seek(h, (int32_t)(P + done), FILE_SETPOS) != P + done) {
    int err = zfile_errno;
    fc_state |= fcsERROR;
    TerminateCacheing();
    zfile_errno = err;
    return 0;
  }
  return done;
}

int FCSetFileSize(int h, uint32_t size) {
  if (Failed()) {
    zfile_errno = errCacheErr;
    return 0;
  }
  zfile_errno = 0;
  if (fc_state & fcsWRITE) return file_new_size_nc(h, size);
  uint32_t tell = file_tell(h);
  if (tell == FILE_ERR32) return 0;
  size_t f = FirstOf(h);
  if (f < Items.size() && Items[f].Handle == h && IsSizeItem(Items[f])) {
    TCacheItem& it = Items[f];
    if (it.Type == citDeleted) {
      it.MinSize = size;
      it.Type = citSetFileSize;
    } else {
      it.MinSize = std::min(it.MinSize, size);
    }
    it.Pos = size;
    it.FilePos = tell;
  } else {
    if (!GrowTable()) {
      if (!OutOfMemory()) {
        zfile_errno = errCacheErr;
        return 0;
      }
      return file_new_size_nc(h, size);
    }
    TCacheItem it;
    it.Handle = h;
    it.Pos = size;
    it.MinSize = size;
    it.FilePos = tell;
    it.Type = citSetFileSize;
    Items.insert(Items.begin() + f, std::move(it));
  }
  // Held data beyond the new size are cut.
  size_t df, de;
  DataRange(h, &df, &de);
  size_t i = FirstEndingAfter(df, de, size);
  if (i < de && Items[i].Pos < size) {
    Items[i].Len = size - Items[i].Pos;
    ++i;
  }
  for (size_t k = i; k < de; ++k) HeldBytes -= Items[k].Size;
  Items.erase(Items.begin() + i, Items.begin() + de);
  return 1;
}

int FCFileFlush(int h, unsigned mode) {
  // While the rollback hook runs (fcsWRITE) its flushes are owed like any other.
  if (Failed() && !(fc_state & fcsWRITE)) {
    zfile_errno = errCacheErr;
    return 0;
  }
  file_flush2_nc(h, (mode & 0xFEFB) | fmFlushNotif);
  return 1;
}

void FcHandleClosed(int h) {
  if ((fc_state & (fcsOFF | fcsWRITE | fcsCLEARED)) || Failed()) return;
  size_t f = FirstOf(h);
  if (f < Items.size() && Items[f].Handle == h) fc_state |= fcsERROR;
}

// ---- Transactions ------------------------------------------------------------------------------

int InitFileCache() {
  if (fc_ini) return 0;
  MaxCacheItemNum = kItemStep;
  fc_ini = 1;
  return 0;
}

int CloseFileCache() {
  if (!fc_ini) return 0;
  if (!(fc_state & fcsOFF)) return errCacheRunning;
  Items.clear();
  Items.shrink_to_fit();
  HeldBytes = 0;
  MaxCacheItemNum = 0;
  fc_ini = 0;
  return 0;
}

int fc_begin() {
  if (fc_deep++ > 0) return 0;
  AbortCalled = false;
  // Whatever a previous transaction left behind (one that left through FcAbortF) is gone.
  for (auto& it : Items) it.MemPtr.reset();
  Items.clear();
  HeldBytes = 0;
  TFCState wrdis = (fc_mode & 1) ? (TFCState)fcsWRDIS : 0u;
  int r = InitFileCache();
  if (r == 0 && FcBeginF) r = FcBeginF();
  if (r) {
    // A failed begin: nothing is held, I/O transfers nothing until fc_end.
    fc_state = fcsON | fcsERROR | fcsCLEARED | wrdis;
    return r;
  }
  fc_state = fcsON | wrdis;
  return 0;
}

int TerminateCacheing() {
  if (fc_state & fcsWRDIS) fc_state |= fcsERROR;
  if (!Failed() && WriteOutCash() == 0) fc_state |= fcsWRITE;
  int r = (fc_state & fcsERROR) ? errCacheErr : (fc_state & fcsCANCEL) ? errCacheCanceled : 0;
  DropCachedData();
  return r;
}

int FlushOpSys() {
  int r = 0;
  if (!(fc_mode & fcmNoSysFlush)) {
    r = ExecAllSuspendFlush();
    if (r) {
      CallAbort();
      return r;
    }
  }
  if (!Failed() && FcAfter) FcAfter();
  return r;
}

int fc_end() {
  if (--fc_deep > 0) return 0;
  if (fc_deep < 0) {
    fc_deep = 0;
    return errCacheErr;
  }
  if (!Failed() && FcEndF) {
    if (!(fc_mode & 3)) fc_state &= ~fcsWRDIS;
    if (FcEndF() != 0) fc_state |= fcsERROR;
  }
  fc_state &= ~fcsWRDIS;
  int r = TerminateCacheing();
  fc_state |= fcsOFF;
  int f = FlushOpSys();
  return f ? f : r;
}

int fc_cancel() {
  if (fc_state & fcsOFF) return errCacheCanceled;  // no transaction open
  // A second cancel does not run the rollback again: what was cleared stays cleared.
  fc_state = (fc_state & (fcsWRDIS | fcsCLEARED | fcsFATAL | fcsWASWRITE)) | fcsCANCEL;
  return TerminateCacheing();
}

// ---- Inspection and tests ----------------------------------------------------------------------

int FcItemCount() { return (int)Items.size(); }
const TCacheItem* FcItem(int i) { return i >= 0 && (size_t)i < Items.size() ? &Items[i] : nullptr; }

void FcResetForTests() {
  for (auto& it : Items) it.MemPtr.reset();
  Items.clear();
  Items.shrink_to_fit();
  HeldBytes = 0;
  MaxCacheItemNum = 0;
  fc_ini = 0;
  fc_deep = 0;
  fc_state = fcsOFF;
  fc_mode = fcmUserCache;
  ErrCacheItem = 0;
  FcHeldLimit = 0;
  AbortCalled = false;
  FcBeginF = nullptr;
  FcEndF = nullptr;
  FcBeforeWrF = nullptr;
  FcBackF = nullptr;
  FcAbortF = nullptr;
  FcAfter = nullptr;
}
