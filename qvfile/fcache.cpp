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
//   (4) Data go file by file (table order: by handle), in ascending position within a file
//       (items that continue each other in one transfer; three or more runs of items with short
//       gaps, none holding a whole page no item touches, in one transfer with the file's own bytes
//       read into the gaps); each file's owed flush is noted after its last item.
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
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <tuple>
#include <vector>

#include "openhash.h"
#include "qvfile.h"
#include "qvfintent.h"

TFCState fc_state = fcsOFF;
TFCMode fc_mode = fcmUserCache;
int fc_deep = 0;
int fc_ini = 0;
int fc_writeout_error = 0;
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

// The held bytes: carved from 64 KB chunks in the order the items are made, all given back at
// once when the transaction's table is emptied (a later write over an item's bytes copies in
// place, a size change only shortens Len; an item grows only by a write that continues it, see
// ContinueItem). A piece of more than a quarter chunk gets an allocation of its own.
class THeldArena {
 public:
  uint8_t* Take(size_t n) {
    if (n > kChunk / 4) {
      uint8_t* p = new (std::nothrow) uint8_t[n];
      if (!p) return nullptr;
      try {
        large_.emplace_back(p);
      } catch (const std::bad_alloc&) {
        delete[] p;
        return nullptr;
      }
      return p;
    }
    if (cur_ < chunks_.size() && used_ + n <= kChunk) {
      uint8_t* p = chunks_[cur_].get() + used_;
      used_ += n;
      return p;
    }
    size_t next = cur_ < chunks_.size() ? cur_ + 1 : 0;
    if (next == chunks_.size()) {
      uint8_t* c = new (std::nothrow) uint8_t[kChunk];
      if (!c) return nullptr;
      try {
        chunks_.emplace_back(c);
      } catch (const std::bad_alloc&) {
        delete[] c;
        return nullptr;
      }
    }
    cur_ = next;
    used_ = n;
    return chunks_[cur_].get();
  }
  // Grows the piece of n bytes at p by k bytes in place: only when it is the last piece taken
  // from the current chunk and k more bytes fit there. False (nothing changed) otherwise.
  bool Extend(const uint8_t* p, size_t n, size_t k) {
    if (cur_ >= chunks_.size() || n > used_ || p != chunks_[cur_].get() + used_ - n) return false;
    if (k > kChunk - used_) return false;
    used_ += k;
    return true;
  }
  // The bytes of an item that is dropped: reused when they are the last ones taken.
  void GiveBack(const uint8_t* p, size_t n) {
    if (cur_ < chunks_.size() && n <= used_ && p == chunks_[cur_].get() + used_ - n) used_ -= n;
  }
  // Everything back; the chunks this transaction used stay for the next one (at least kKeep, at
  // most kKeepMax): transactions of one program are much alike, and memory given back and taken
  // again costs the system a fault and a cleared page for every 4 KiB.
  // A Clear with nothing taken since the one before (the table is emptied twice at the end of a
  // transaction, and again at the next begin) keeps what is there.
  void Clear() {
    large_.clear();
    if (cur_ < chunks_.size()) {
      size_t keep = std::min(std::max(cur_ + 1, kKeep), kKeepMax);
      if (chunks_.size() > keep) chunks_.resize(keep);
    }
    cur_ = chunks_.size();  // none in use: the next Take starts at chunk 0
    used_ = 0;
  }
  size_t Kept() const { return chunks_.size() * kChunk; }
  void Release() {
    large_.clear();
    chunks_.clear();
    cur_ = 0;
    used_ = 0;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kKeep = 8;
  static constexpr size_t kKeepMax = 512;  // 32 MiB
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t cur_ = 0;   // the chunk being filled (== chunks_.size(): none yet)
  size_t used_ = 0;  // bytes taken from it
  std::vector<std::unique_ptr<uint8_t[]>> large_;
};

// The item table is kept per handle: the size item (at most one), then the data items in a map
// by position. Table order (by handle, the size item first, data ascending) is the walk over the
// handles in ascending order. A write that continues where the last touched item of its file
// ended (appended blocks, consecutive entries of a table) finds its place without a search.
typedef std::pmr::map<uint32_t, TCacheItem> TDataItems;

// The maps' nodes: carved like the held bytes (16-byte aligned) and given back all at once when
// the table is emptied; a node dropped before (a size change cut its item) waits for that.
class TNodeMemory : public std::pmr::memory_resource {
 public:
  void Clear() { arena_.Clear(); }
  void release() { arena_.Release(); }
  size_t Kept() const { return arena_.Kept(); }

 private:
  void* do_allocate(size_t bytes, size_t align) override {
    if (align > 16) throw std::bad_alloc();
    void* p = arena_.Take((bytes + 15) & ~size_t(15));
    if (!p) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  THeldArena arena_;
};

TNodeMemory NodePool;

// The data items of one file by their start position: an open-addressing table beside the map,
// so that a transfer that begins where a held item begins (a page read or written again) finds
// it without a walk down the map. Items never move and only their length is ever cut, so an
// entry stays right until its item is erased; an erase rebuilds the table. Memory only: the map
// alone decides the table order.
class TStartIndex {
 public:
  // A missing entry only costs the walk down the map: when the table cannot grow, the item is
  // left out of it.
  void Add(TDataItems::iterator it) { table_.Put(it->first, it); }
  // The item starting at pos, or none.
  TDataItems::iterator Find(uint32_t pos, TDataItems::iterator none) const {
    const TDataItems::iterator* it = table_.Find(pos);
    return it ? *it : none;
  }
  void Rebuild(TDataItems& m) {
    Clear();
    for (TDataItems::iterator i = m.begin(); i != m.end(); ++i) Add(i);
  }
  // Empty at once; the table is kept for the next transaction unless it grew past 65536 slots.
  void Clear() { table_.Clear(); }

 private:
  TOpenHash<uint32_t, TDataItems::iterator, 65536> table_;  // kept up to 1 MiB a file
};

struct THeld {
  bool HasSize = false;
  TCacheItem SizeItem;
  TDataItems Data{&NodePool};
  // The item last touched and the one touched before it, or end(): a transaction that writes two
  // regions of a file in turn (records at the end, their table entries lower down) continues one
  // of them with nearly every write.
  TDataItems::iterator Hint = Data.end();
  TDataItems::iterator Hint2 = Data.end();
  TStartIndex Starts;
  bool Empty() const { return !HasSize && Data.empty(); }
};

THeld Held[FILE_HANDLE_NUM];
THeldArena Arena;
int ItemNum = 0;            // items held over all handles
uint64_t TableVersion = 0;  // changes whenever an item is made or dropped
size_t HeldBytes = 0;       // bytes taken for data (copies left behind by ContinueItem too)
bool AbortCalled = false;   // FcAbortF runs at most once per transaction

inline bool Failed() { return (fc_state & (fcsCANCEL | fcsERROR)) != 0; }
inline bool HandleOk(int h) { return h >= 0 && h < FILE_HANDLE_NUM; }
inline uint64_t EndOf(const TCacheItem& it) { return (uint64_t)it.Pos + it.Len; }

// Whether the item h (a hint) tells the first data item that ends after pos: h itself when it
// holds pos, else its successor when h ends at or before pos and the successor does not (items
// are not empty and do not overlap).
inline bool FromHint(TDataItems& m, TDataItems::iterator h, uint32_t pos,
                     TDataItems::iterator* out) {
  if (h == m.end() || h->first > pos) return false;
  if (EndOf(h->second) > pos) {
    *out = h;
    return true;
  }
  // The last item has no successor (a step to the end from the last node would climb the tree).
  TDataItems::iterator nx = &*h == &*m.rbegin() ? m.end() : std::next(h);
  if (nx == m.end() || nx->first > pos || EndOf(nx->second) > pos) {
    *out = nx;
    return true;
  }
  return false;
}

// The first data item of hd that ends after pos (Data.end() when none).
TDataItems::iterator FirstEndingAfter(THeld& hd, uint32_t pos) {
  TDataItems& m = hd.Data;
  if (m.empty()) return m.end();
  TDataItems::iterator r;
  if (FromHint(m, hd.Hint, pos, &r) || FromHint(m, hd.Hint2, pos, &r)) return r;
  if (EndOf(std::prev(m.end())->second) <= pos) return m.end();
  // An item that starts at pos is the first one ending after it.
  TDataItems::iterator at = hd.Starts.Find(pos, m.end());
  if (at != m.end()) return at;
  TDataItems::iterator ub = m.upper_bound(pos);
  if (ub != m.begin()) {
    TDataItems::iterator pv = std::prev(ub);
    if (EndOf(pv->second) > pos) return pv;
  }
  return ub;
}

// Notes the item last touched.
inline void Touch(THeld& hd, TDataItems::iterator it) {
  if (hd.Hint == it) return;
  hd.Hint2 = hd.Hint;
  hd.Hint = it;
}

bool GrowTable() {
  if (ItemNum < MaxCacheItemNum) return true;
  MaxCacheItemNum += kItemStep;
  return true;
}

void CallAbort() {
  fc_state |= fcsFATAL;
  if (AbortCalled) return;
  AbortCalled = true;
  if (FcAbortF) FcAbortF();
}

// Empties the table (all handles) and gives the held bytes back.
void ClearItems() {
  for (THeld& hd : Held) {
    if (hd.Empty()) continue;
    hd.Data.clear();
    hd.Hint = hd.Hint2 = hd.Data.end();
    hd.Starts.Clear();
    hd.HasSize = false;
    hd.SizeItem = TCacheItem();
  }
  Arena.Clear();
  NodePool.Clear();
  ItemNum = 0;
  ++TableVersion;
  HeldBytes = 0;
}

void ResetTable() {
  ClearItems();  // the maps' node memory stays for the next transaction, as the held bytes do
  MaxCacheItemNum = kItemStep;
}

// Drops the held data; after a cancel or failure the owner's rollback hook runs.
void DropCachedData() {
  if ((fc_state & fcsWRITE) && (fc_state & fcsERROR)) {
    fc_state &= ~fcsWRITE;
    fc_state |= fcsFATAL;
  }
  if (fc_state & fcs_FATAL) CallAbort();
  if (fc_state & fcsCLEARED) return;
  if ((fc_state & (fcsCANCEL | fcsERROR)) && FcBackF) {
    // The held bytes are gone while the rollback hook runs (its I/O goes to the files).
    for (THeld& hd : Held)
      for (auto& kv : hd.Data) kv.second.MemPtr = nullptr;
    Arena.Clear();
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
  int idx = 0;
  for (int h = 0; h < FILE_HANDLE_NUM; ++h) {
    const THeld& hd = Held[h];
    if (hd.Empty()) continue;
    int first = idx;
    idx += (hd.HasSize ? 1 : 0) + (int)hd.Data.size();
    if (!hd.HasSize || hd.SizeItem.Type != citSetFileSize) continue;
    const TCacheItem& it = hd.SizeItem;
    ErrCacheItem = first;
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

// The data pass of the write-out: every data item in table order, each file's owed flush noted
// after its last item. Items of a file that follow each other without a gap go out in one
// transfer (same bytes, same ascending order; ErrCacheItem names the run's first item). 0, or
// the error that stopped it (*refused: FcBeforeWrF said no).
int WriteDataItems(bool* refused) {
  constexpr size_t kRunMax = size_t(1) << 20;
  constexpr uint64_t kSysPage = 4096, kSpanMax = 256 * 1024;
  constexpr int kSpanRuns = 3;  // a span pays one read: worth it from three runs on
  constexpr uint64_t kReadJoin = 8192;
  // The bytes of a span or of a run of several items: kept from one write-out to the next up to
  // kRunMax, and never zero-filled (every byte is read or copied in before it is written).
  static std::unique_ptr<uint8_t[]> runBuf;
  static size_t runCap = 0;
  struct TTrim {
    ~TTrim() {
      if (runCap > kRunMax) {
        runBuf.reset();
        runCap = 0;
      }
    }
  } trim;
  auto runOf = [](size_t n) -> uint8_t* {
    if (n > runCap) {
      runBuf.reset();
      runCap = 0;
      runBuf.reset(new (std::nothrow) uint8_t[n]);
      if (!runBuf) return nullptr;
      runCap = n;
    }
    return runBuf.get();
  };
  static std::vector<struct iovec> iov;  // the pieces of one transfer (room kept for the most)
  if (iov.capacity() < (size_t)FILE_IOV_MAX) {
    try {
      iov.reserve(FILE_IOV_MAX);
    } catch (const std::bad_alloc&) {
      return QVFILE_NO_MEM;
    }
  }
  int idx = 0;
  for (int h = 0; h < FILE_HANDLE_NUM; ++h) {
    THeld& hd = Held[h];
    if (hd.Empty()) continue;
    if (hd.HasSize) ErrCacheItem = idx++;
    for (TDataItems::iterator k = hd.Data.begin(); k != hd.Data.end();) {
      const TDataItems::iterator start = k;  // the run's first item ([start, k) once k moved on)
      const TCacheItem& first = k->second;
      ErrCacheItem = idx;
      // A span of runs with short gaps between them (small entries scattered over a table): one
      // read of the file's bytes and one write instead of a write for each run. A gap never
      // holds a whole system page that no item touches, so the span makes no page dirty that the
      // items alone would not; the gap's bytes are written back as they are (no item holds them,
      // so they are the file's bytes before and after the write-out, and a replay of the intent
      // image does not need them).
      TDataItems::iterator e = std::next(k);
      uint64_t runEnd = EndOf(first);
      int n = 1, runs = 1;
      // The items of the scan that continue the first one without a gap: [k, contE), ending at
      // contEnd (every one of them passes the run's test below too: a span is shorter than
      // kRunMax), so the run's walk goes on from contE instead of walking them again.
      TDataItems::iterator contE = e;
      uint64_t contEnd = runEnd;
      int contN = 1;
      if (first.Type == citInConvMem && first.Len > 0)
        while (e != hd.Data.end() && e->second.Type == citInConvMem && e->second.Len > 0 &&
               e->second.Pos >= runEnd &&
               (uint64_t)e->second.Pos / kSysPage <= (runEnd - 1) / kSysPage + 1 &&
               EndOf(e->second) - first.Pos <= kSpanMax) {
          if (e->second.Pos != runEnd) ++runs;
          runEnd = EndOf(e->second);
          ++e;
          ++n;
          if (runs == 1) {
            contE = e;
            contEnd = runEnd;
            contN = n;
          }
        }
      static_assert(kSpanMax <= kRunMax, "a gapless span's items make a run");
      bool span = runs >= kSpanRuns;
      if (!span) {
        // The run [k, e): items that continue each other.
        e = contE;
        runEnd = contEnd;
        n = contN;
        while (e != hd.Data.end() && e->second.Pos == runEnd && e->second.Len > 0 &&
               runEnd - first.Pos + e->second.Len <= kRunMax) {
          runEnd += e->second.Len;
          ++e;
          ++n;
        }
      }
      idx += n;
      k = e;
      if (first.Type != citInConvMem || first.Len == 0) continue;  // n == 1 here
      if (!(fc_state & fcsWASWRITE) && FcBeforeWrF) {
        TBeforeFcWr f = FcBeforeWrF;
        FcBeforeWrF = nullptr;
        if (int r = f()) {
          *refused = true;
          return r;
        }
      }
      uint32_t len = (uint32_t)(runEnd - first.Pos);
      // The transfer's pieces: each item's bytes where they are held and, in a span, the file's
      // bytes of each gap (read into the run buffer). Too many for one gathered write: the
      // pieces are put together in the run buffer and go out in one plain write.
      // In a span the file's bytes of the gaps are read range by range (a span with a gap past
      // the file's end is not one: its items go one by one): a range takes in the items between
      // two gaps when they are shorter than kReadJoin (a read costs about as much as copying that
      // many bytes), so a span of long items reads little more than its gaps. One walk over the
      // items finds the ranges and the pieces.
      iov.clear();
      uint8_t* run = nullptr;
      if (span && (run = runOf(len)) == nullptr) return QVFILE_NO_MEM;
      const bool gather = n > 1 && 2 * (size_t)n <= FILE_IOV_MAX;  // gaps and items: < 2n pieces
      bool whole = true;
      uint64_t rs = 0, re = 0, at = first.Pos;  // the range to read; where the items so far end
      auto readRange = [&]() -> int {
        if (re == rs) return 0;
        if (file_seek(h, (int32_t)rs, FILE_SETPOS) != rs)
          return zfile_errno ? zfile_errno : QVFILE_SEEK_ERR;
        whole = file_read_nc(h, run + (rs - first.Pos), (uint32_t)(re - rs)) == re - rs;
        return 0;
      };
      if (span || gather) {
        for (TDataItems::iterator j = start; whole && j != k; ++j) {
          const TCacheItem& it = j->second;
          if (it.Pos > at) {  // a span's gap
            if (re > rs && at - re >= kReadJoin)
              if (int r = readRange()) return r;
            if (re == rs || at - re >= kReadJoin) rs = at;
            re = it.Pos;
            if (gather) iov.push_back({run + (at - first.Pos), (size_t)(it.Pos - at)});
          }
          if (gather) {
            if (!iov.empty() && (uint8_t*)iov.back().iov_base + iov.back().iov_len == it.MemPtr)
              iov.back().iov_len += it.Len;  // held right after the piece before
            else
              iov.push_back({it.MemPtr, it.Len});
          }
          at = EndOf(it);
        }
        if (whole)
          if (int r = readRange()) return r;
      }
      if (!whole) {
        for (TDataItems::iterator j = start; j != k; ++j) {
          const TCacheItem& it = j->second;
          if (file_seek(h, (int32_t)it.Pos, FILE_SETPOS) != it.Pos)
            return zfile_errno ? zfile_errno : QVFILE_SEEK_ERR;
          uint32_t w = file_write_nc(h, it.MemPtr, it.Len);
          if (w != 0) fc_state |= fcsWASWRITE;
          if (w != it.Len) return (w == FILE_ERR32 && zfile_errno) ? zfile_errno : QVFILE_WRITE_ERR;
        }
        continue;
      }
      if (n > 1 && !gather) {
        if (!run && (run = runOf(len)) == nullptr) return QVFILE_NO_MEM;
        for (TDataItems::iterator j = start; j != k; ++j)
          std::memcpy(run + (j->second.Pos - first.Pos), j->second.MemPtr, j->second.Len);
        iov.push_back({run, len});
      } else if (n == 1) {
        iov.push_back({first.MemPtr, len});
      }
      uint32_t w = file_write_gather_nc(h, first.Pos, iov.data(), (int)iov.size());
      if (w != 0) fc_state |= fcsWASWRITE;
      if (w != len) return (w == FILE_ERR32 && zfile_errno) ? zfile_errno : QVFILE_WRITE_ERR;
    }
    file_flush2_nc(h, fmFlushNotif);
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
  r = WriteDataItems(&refused);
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

// Holds a copy of len bytes at pos for h as a new item, placed before at (the first item that
// ends after pos); *made is the new item.
bool NewDataItem(int h, uint32_t pos, const uint8_t* src, uint32_t len, TDataItems::iterator at,
                 TDataItems::iterator* made) {
  THeld& hd = Held[h];
  assert(len > 0);  // no item is empty
  assert(at == hd.Data.end() || EndOf(at->second) > pos);
  if (FcHeldLimit && HeldBytes + len > FcHeldLimit) return false;
  if (!GrowTable()) return false;
  uint8_t* mem = Arena.Take(len);
  if (!mem) return false;
  std::memcpy(mem, src, len);
  try {
    *made = hd.Data.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(pos),
                                 std::forward_as_tuple());
  } catch (const std::bad_alloc&) {
    Arena.GiveBack(mem, len);
    return false;
  }
  hd.Starts.Add(*made);
  TCacheItem& it = (*made)->second;
  it.Handle = h;
  it.Pos = pos;
  it.Len = len;
  it.Size = len;
  it.Type = citInConvMem;
  it.MemPtr = mem;
  ++ItemNum;
  ++TableVersion;
  HeldBytes += len;
  return true;
}

// A write of len bytes at pos that begins where the data item before `at` (the first item that
// ends after pos) ends, and so continues it: the item grows by those bytes instead of a new item
// being made. The table then holds the same bytes at the same places as with a new item, in
// fewer items; the intent image joins items that continue each other into one record and the
// write-out joins them into one transfer anyway, so both come out the same. The item grows in
// place when its bytes are the last ones taken from the arena (appended blocks, pages written in
// order); a small item (most are entries, tags and block heads of a few bytes) is copied to a new
// piece with the new bytes behind it, when it holds no more than twice the bytes added (the
// copies left behind, counted in HeldBytes until the table is emptied, stay below twice the
// bytes written) and no more than kCopyMax. A cut item (Len below Size) is not grown. False,
// with nothing changed, when the write does not continue an item or it cannot be grown.
bool ContinueItem(int h, uint32_t pos, const uint8_t* src, uint32_t len, TDataItems::iterator at,
                  TDataItems::iterator* grown) {
  constexpr uint32_t kCopyMax = 512;
  THeld& hd = Held[h];
  if (at == hd.Data.begin()) return false;
  // The item before at: the item last touched when that one ends at pos (no item lies between
  // an item ending at pos and the first one ending after it), else a step down the tree.
  TDataItems::iterator pv =
      hd.Hint != hd.Data.end() && EndOf(hd.Hint->second) == pos ? hd.Hint : std::prev(at);
  TCacheItem& it = pv->second;
  if (EndOf(it) != pos || it.Type != citInConvMem || it.Len != it.Size || it.Len > UINT32_MAX - len)
    return false;
  if (FcHeldLimit && HeldBytes + len > FcHeldLimit) return false;
  if (Arena.Extend(it.MemPtr, it.Size, len)) {
    HeldBytes += len;
  } else {
    uint32_t n = it.Len + len;
    if (n > kCopyMax || it.Len > 2 * (uint64_t)len) return false;
    if (FcHeldLimit && HeldBytes + n > FcHeldLimit) return false;
    uint8_t* mem = Arena.Take(n);
    if (!mem) return false;
    std::memcpy(mem, it.MemPtr, it.Len);
    it.MemPtr = mem;
    HeldBytes += n;
  }
  std::memcpy(it.MemPtr + it.Len, src, len);
  it.Len += len;
  it.Size += len;
  *grown = pv;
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
  return IoCacheProcAt(h, P, buf, len, rw);
}

namespace {

// The transfer of IoCacheProcAt without the final positioning; *moved: the handle's position is
// to become P + the result (else it stays at P: nothing was transferred); *touched: the file's
// own position was used on the way (a gap read from the file, a write past the cache).
uint32_t CacheTransfer(int h, uint32_t P, void* buf, uint32_t len, TReadWrite rw, bool* moved,
                       bool* touched) {
  *moved = false;
  *touched = false;
  zfile_errno = 0;
  if (Failed()) return 0;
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
  THeld& hd = Held[h];  // file_tell accepted h

  // A read that one held item covers (an entry of a table written in this transaction): the
  // item's bytes are the file's as they will be (size changes cut the items they pass).
  if (rw == rwRead) {
    TDataItems::iterator at = FirstEndingAfter(hd, P);
    if (at != hd.Data.end() && at->second.Pos <= P && EndOf(at->second) >= (uint64_t)P + len) {
      std::memcpy(b, at->second.MemPtr + (P - at->second.Pos), len);
      Touch(hd, at);
      *moved = true;
      return len;
    }
  }

  // The file as it will be after the write-out (reads only): its bytes below a held size
  // change's smallest size, zeros up to the held end.
  uint64_t visible = UINT64_MAX, heldEnd = 0;
  bool sizeHeld = false;
  if (rw == rwRead) {
    if (hd.HasSize && hd.SizeItem.Type == citSetFileSize) {
      visible = hd.SizeItem.MinSize;
      heldEnd = hd.SizeItem.Pos;
      sizeHeld = true;
    }
    if (!hd.Data.empty())
      heldEnd = std::max<uint64_t>(heldEnd, EndOf(std::prev(hd.Data.end())->second));
  }

  uint32_t done = 0;
  while (done < len) {
    uint32_t pos = P + done;
    uint32_t rem = len - done;
    if (rw == rwWrite && (fc_state & fcsWRITE)) {
      if (file_seek(h, (int32_t)pos, FILE_SETPOS) != pos) break;
      *touched = true;
      uint32_t w = file_write_nc(h, b + done, rem);
      if (w != FILE_ERR32) done += w;
      break;
    }
    TDataItems::iterator at = FirstEndingAfter(hd, pos);
    uint32_t gap = rem, ovStart = 0, ovLen = 0;
    if (at != hd.Data.end() && at->second.Pos < (uint64_t)pos + rem) {
      const TCacheItem& it = at->second;
      gap = it.Pos > pos ? it.Pos - pos : 0;
      ovStart = pos + gap;
      ovLen = (uint32_t)(std::min<uint64_t>(EndOf(it), (uint64_t)pos + rem) - ovStart);
    }
    uint32_t piece = 0;
    bool complete = true;
    if (rw == rwRead) {
      if (gap) {
        *touched = true;
        piece = ReadGap(h, b + done, pos, gap, visible, heldEnd, sizeHeld);
        complete = piece == gap;
      }
      if (complete && ovLen) {
        const TCacheItem& it = at->second;
        std::memcpy(b + done + gap, it.MemPtr + (ovStart - it.Pos), ovLen);
        piece += ovLen;
        Touch(hd, at);
      }
    } else {
      if (gap) {
        TDataItems::iterator made;
        if (!ContinueItem(h, pos, b + done, gap, at, &made) &&
            !NewDataItem(h, pos, b + done, gap, at, &made)) {
          *touched = true;
          if (!OutOfMemory()) {
            zfile_errno = errCacheErr;
            return 0;
          }
          continue;  // the caching ended with a write-out: the rest goes to the file
        }
        Touch(hd, made);
      }
      if (ovLen) {
        TCacheItem& it = at->second;
        std::memcpy(it.MemPtr + (ovStart - it.Pos), b + done + gap, ovLen);
        Touch(hd, at);
      }
      piece = gap + ovLen;
    }
    done += piece;
    if (!complete || piece == 0) break;
  }
  *moved = true;
  return done;
}

}  // namespace

uint32_t IoCacheProcAt(int h, uint32_t P, void* buf, uint32_t len, TReadWrite rw, bool atEnd) {
  bool moved, touched;
  uint32_t done = CacheTransfer(h, P, buf, len, rw, &moved, &touched);
  const uint32_t want = moved ? P + done : P;
  // The position is right already: set by the caller and not used on the way.
  if (!touched && (atEnd ? want == (uint64_t)P + len : !moved)) return done;
  if (!moved) {
    // Back to P, keeping the transfer's error.
    int err = zfile_errno, oserr = zfile_oserrno;
    file_seek(h, (int32_t)P, FILE_SETPOS);
    zfile_errno = err;
    zfile_oserrno = oserr;
    return done;
  }
  if (file_seek(h, (int32_t)want, FILE_SETPOS) != want) {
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
  THeld& hd = Held[h];  // file_tell accepted h
  if (hd.HasSize) {
    TCacheItem& it = hd.SizeItem;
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
    TCacheItem& it = hd.SizeItem;
    it = TCacheItem();
    it.Handle = h;
    it.Pos = size;
    it.MinSize = size;
    it.FilePos = tell;
    it.Type = citSetFileSize;
    hd.HasSize = true;
    ++ItemNum;
    ++TableVersion;
  }
  // Held data beyond the new size are cut.
  TDataItems::iterator i = FirstEndingAfter(hd, size);
  if (i != hd.Data.end() && i->second.Pos < size) {
    i->second.Len = size - i->second.Pos;
    ++i;
  }
  if (i != hd.Data.end()) {
    for (TDataItems::iterator k = i; k != hd.Data.end(); ++k) {
      HeldBytes -= k->second.Size;
      --ItemNum;
    }
    // Bytes of the cut items are given back from the last one made (they were taken in order).
    for (TDataItems::iterator k = std::prev(hd.Data.end());; --k) {
      Arena.GiveBack(k->second.MemPtr, k->second.Size);
      if (k == i) break;
    }
    hd.Data.erase(i, hd.Data.end());
    hd.Hint = hd.Hint2 = hd.Data.end();
    hd.Starts.Rebuild(hd.Data);
    ++TableVersion;
  }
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
  if (HandleOk(h) && !Held[h].Empty()) fc_state |= fcsERROR;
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
  ClearItems();
  NodePool.release();
  Arena.Release();
  MaxCacheItemNum = 0;
  fc_ini = 0;
  FcIntentRemoveIdle();
  return 0;
}

int fc_begin() {
  if (fc_deep++ > 0) return 0;
  AbortCalled = false;
  // Whatever a previous transaction left behind (one that left through FcAbortF) is gone.
  ClearItems();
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
  if (!Failed()) {
    int w = WriteOutCash();
    fc_writeout_error = w;
    if (w == 0) fc_state |= fcsWRITE;
  }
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

int FcItemCount() { return ItemNum; }

size_t FcHeldBytes() { return HeldBytes; }

size_t FcKeptBytes() { return Arena.Kept() + NodePool.Kept(); }

// Items are asked for by index in table order, nearly always one after the other (the intent
// file's passes, tests): a cursor makes the next index a step, any other a walk from the start.
const TCacheItem* FcSizeItem(int h) {
  if (!HandleOk(h) || !Held[h].HasSize) return nullptr;
  return &Held[h].SizeItem;
}

const TCacheItem* FcItem(int i) {
  static struct {
    uint64_t Version = ~uint64_t(0);
    int Index = -1;
    int H = 0;
    bool AtSize = false;
    TDataItems::iterator It;
  } c;
  if (i < 0 || i >= ItemNum) return nullptr;
  auto firstFrom = [](int h) {
    for (; h < FILE_HANDLE_NUM; ++h) {
      if (Held[h].Empty()) continue;
      c.H = h;
      c.AtSize = Held[h].HasSize;
      c.It = Held[h].Data.begin();
      return;
    }
  };
  if (c.Version != TableVersion || c.Index < 0 || i < c.Index) {
    c.Version = TableVersion;
    c.Index = 0;
    firstFrom(0);
  }
  while (c.Index < i) {
    THeld& hd = Held[c.H];
    if (c.AtSize) {
      c.AtSize = false;
      c.It = hd.Data.begin();
    } else {
      ++c.It;
    }
    if (!c.AtSize && c.It == hd.Data.end()) firstFrom(c.H + 1);
    ++c.Index;
  }
  return c.AtSize ? &Held[c.H].SizeItem : &c.It->second;
}

void FcResetForTests() {
  FcIntentResetForTests();
  ClearItems();
  NodePool.release();
  Arena.Release();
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
