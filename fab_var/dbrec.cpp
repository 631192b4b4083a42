// Stored records and record handles; creation of the data sets; growable buffers.
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfreg.h"
#include "packet.h"

uint8_t __LastUsedFileNo = 0xFF;

int NoModRecIdx(TDref*, uint16_t, void*, uint16_t, void*) { return 0; }
int NoDelRecIdx(PMemRec) { return 0; }
it_rec_proc_fn ModRecIdxHook = NoModRecIdx;
TDelRecIdxHook DelRecIdxHook = NoDelRecIdx;

// A record read writes every byte of its buffer (the prefix cleared, the record copied in).
void* PacketVrecAlloc(uint16_t size) { return AllocPacketToFill(size); }
void PacketVrecFree(void* buf) { _FreePacket(static_cast<PPacket>(buf)); }

void FillMemRec(PMemRec mr) {
  PDbRec dr = mr->DbRec;
  mr->MaxSize = dr->CurrSize;
  mr->RDesc = _Dbase_RtDesc(_dbrec_rt(dr));
  dr->Empty = 0;
  dr->Bits &= uint16_t(~CONTAINS_RECSTR);
  mr->Modified = 0;
}

int _ReadDbRec(uint8_t file_no, PMemRec mr, PDref ref) {
  if (!mr || !ref) return INV_LOG_FILE_NO;
  TDref id = *ref;
  uint16_t size = DBREC_HDR_SIZE;
  void* buf = nullptr;
  int err = it_read_vrec(file_no, &id, &size, &buf);
  if (err) return err;
  if (!buf || size < DBREC_HDR_SIZE) {
    if (buf) it_vrec_free(buf);
    return NewMemRec(mr, _dref_file(ref)) ? 0 : NO_MEM;
  }
  PDbRec dr = static_cast<PDbRec>(buf);
  // The header is never stored: whatever the allocator left there, it starts clean.
  memset(dr, 0, DBREC_HDR_SIZE);
  dr->ThNum = 0xFFFF;
  dr->Dref = id;
  dr->Code = 0;
  dr->CurrSize = uint16_t(size - DBREC_HDR_SIZE);
  mr->DbRec = dr;
  FillMemRec(mr);
  return 0;
}

int ReadDbRec(PMemRec mr, PDref ref) {
  if (!mr || !ref) return INV_LOG_FILE_NO;
  uint8_t no;
  int err = it_get_file_no(_dref_file(ref), &no);
  if (err) return err;
  __LastUsedFileNo = no;
  return _ReadDbRec(no, mr, ref);
}

int ChangeDbRec(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_LOG_FILE_NO;
  PDbRec dr = mr->DbRec;
  uint8_t no;
  int err = it_get_file_no(_dbrec_file(dr), &no);
  if (err) return err;
  TDref id = dr->Dref;
  return it_change_vrec(no, &id, DBREC_HDR_SIZE, dr->CurrSize, dr,
                        ModRecIdxHook ? ModRecIdxHook : NoModRecIdx);
}

int DelDbRec(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_LOG_FILE_NO;
  uint8_t no;
  int err = it_get_file_no(_dbrec_file(mr->DbRec), &no);
  if (err) return err;
  if (DelRecIdxHook && (err = DelRecIdxHook(mr))) return err;
  TDref id = mr->DbRec->Dref;
  return it_del_vrec(no, &id, false);
}

int DbDatOpen() {
  it_vrec_alloc = PacketVrecAlloc;
  it_vrec_free = PacketVrecFree;
  return it_init_log_dat();
}

int DbDatCreate() {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return INV_LOG_FILE_NO;
  for (unsigned i = 0; i < d->DsNum && i < d->DsNames.size(); i++) {
    const char* name = d->DsNames[i];
    if (!name || !*name) continue;  // an unused data-set number
    char path[1024];
    int err = dset_path(path, sizeof path, name);
    if (err) return err;
    uint8_t no;
    if ((err = it_create_vfile(path, &no, VF_HEADER_TEXT, sizeof VF_HEADER_TEXT))) return err;
    if ((err = it_close_vfile(no))) {
      if (it_get_vfile(no)) it_release_vfile(no);  // no handle or lock outlives a failed creation
      return err;
    }
  }
  return DbDatOpen();
}

// ---- Growable buffers -----------------------------------------------------------------------------

namespace {
struct DinHead {
  int32_t cap;
  int32_t used;
};
inline DinHead* head_of(const void* p) {
  return reinterpret_cast<DinHead*>(static_cast<char*>(const_cast<void*>(p)) - sizeof(DinHead));
}
}  // namespace

namespace {
// Buffers of the first size given back, kept for the next ones (per thread): key lists are made
// and dropped for every record written, and in a heap that a long run has filled an allocation
// costs more than the work done with it. Off under the address checker, so that it sees every
// buffer's life.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpareMax = 0;
#else
constexpr int kSpareMax = 32;
#endif
struct TSpare {
  DinHead* bufs[kSpareMax > 0 ? kSpareMax : 1];
  int n = 0;
  ~TSpare() {
    while (n > 0) free(bufs[--n]);
  }
};
thread_local TSpare g_spare;
}  // namespace

void* AllocDinMem() {
  DinHead* h;
  if (kSpareMax > 0 && g_spare.n > 0) {
    h = g_spare.bufs[--g_spare.n];
  } else {
    h = static_cast<DinHead*>(malloc(sizeof(DinHead) + DynMemAllocUnit));
    if (!h) return nullptr;
  }
  h->cap = DynMemAllocUnit;
  h->used = 0;
  return h + 1;
}

void FreeDinMem(void** p) {
  if (!p) return;
  if (*p) {
    DinHead* h = head_of(*p);
    if (h->cap == int32_t(DynMemAllocUnit) && g_spare.n < kSpareMax)
      g_spare.bufs[g_spare.n++] = h;
    else
      free(h);
  }
  *p = nullptr;
}

static_assert(sizeof(DinHead) == 8 && offsetof(DinHead, cap) == 0 && offsetof(DinHead, used) == 4,
              "the head ExpDinMem reads in fab_dbrec.h");

void* ExpDinMemGrow(void** p, uint32_t len) {
  if (!p) return nullptr;
  if (!*p && !(*p = AllocDinMem())) return nullptr;
  DinHead* h = head_of(*p);
  int64_t need = int64_t(h->used) + len;
  if (h->cap <= need) {
    int64_t cap = h->cap + ((need - h->cap) / DynMemAllocUnit + 1) * int64_t(DynMemAllocUnit);
    if (cap > INT32_MAX - int64_t(sizeof(DinHead))) return nullptr;
    DinHead* n = static_cast<DinHead*>(realloc(h, sizeof(DinHead) + size_t(cap)));
    if (!n) return nullptr;
    h = n;
    h->cap = int32_t(cap);
    *p = h + 1;
  }
  void* at = reinterpret_cast<char*>(h + 1) + h->used;
  h->used = int32_t(need);
  return at;
}

void ShrinkDinMem(void* p, uint32_t len) {
  if (!p) return;
  DinHead* h = head_of(p);
  h->used = len >= uint32_t(h->used) ? 0 : h->used - int32_t(len);
}

int32_t DinMemCapacity(const void* p) { return p ? head_of(p)->cap : 0; }
int32_t DinMemUsed(const void* p) { return p ? head_of(p)->used : 0; }
