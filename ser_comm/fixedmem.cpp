// Fixed block pools (see fixedmem.h).
#include "fixedmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts down once per successful Calloc and then stays at 0: with 2, two allocations succeed and
// all later ones fail until FixedMemFailAfter sets a new value.
long g_failAfter = -1;

void* Calloc(size_t n, size_t size) {
  if (g_failAfter == 0) return nullptr;
  if (g_failAfter > 0) --g_failAfter;
  // Zero sizes become 1 so that null only ever means failure; a pool with Count 0 therefore
  // initialises successfully.
  return std::calloc(n ? n : 1, size ? size : 1);
}

}  // namespace

void FixedMemFailAfter(long n) { g_failAfter = n; }

int FixedMemInit(FIXEDMEM* pfm, uint32_t Count, uint32_t BlockLen) {
  // Cleared before any allocation so that FixedMemClose can run after a failure at any step; a
  // pool still open here would lose its blocks.
  std::memset(pfm, 0, sizeof *pfm);
  pfm->BlockLen = BlockLen;
  pfm->Blocks = static_cast<void**>(Calloc(Count, sizeof(void*)));
  if (!pfm->Blocks) return 0;
  pfm->Status = static_cast<BLOCK_STATUS**>(Calloc(Count, sizeof(BLOCK_STATUS*)));
  if (!pfm->Status) return 0;
  for (uint32_t i = 0; i < Count; ++i) {
    auto* st = static_cast<BLOCK_STATUS*>(Calloc(1, sizeof(BLOCK_STATUS)));
    if (!st) return 0;
    void* b = Calloc(1, BlockLen);
    if (!b) {
      // st is not in the array yet, so FixedMemClose could not find it.
      std::free(st);
      return 0;
    }
    st->Status = FM_UNUSED;
    pfm->Status[i] = st;
    pfm->Blocks[i] = b;
    // Raised only once both pointers are stored, so every index below Count is valid.
    pfm->Count = i + 1;
  }
  return 1;
}

void* _FixedMemAlloc(FIXEDMEM* pfm) {
  for (uint32_t i = 0; i < pfm->Count; ++i) {
    uint32_t& s = pfm->Status[i]->Status;
    if (s & (FM_UNUSED | FM_FREED)) {
      // A freed block goes from 0x4 to 0x2 and keeps its old contents; only first use sees zeros.
      s = (s & ~(FM_UNUSED | FM_FREED)) | FM_INUSE;
      return pfm->Blocks[i];
    }
  }
  return nullptr;
}

int _FixedMemFree(FIXEDMEM* pfm, void* block) {
  for (uint32_t i = 0; i < pfm->Count; ++i) {
    if (pfm->Blocks[i] != block) continue;
    uint32_t& s = pfm->Status[i]->Status;
    // A second free of the same block ends here, leaving its status unchanged.
    if (!(s & FM_INUSE)) return 1;
    s = (s & ~FM_INUSE) | FM_FREED;
    return 0;
  }
  return 1;
}

int FixedMemClose(FIXEDMEM* pfm) {
  for (uint32_t i = 0; i < pfm->Count; ++i) {
    std::free(pfm->Blocks[i]);
    std::free(pfm->Status[i]);
  }
  std::free(pfm->Blocks);
  std::free(pfm->Status);
  std::memset(pfm, 0, sizeof *pfm);
  return 1;
}

void FixedMemDump(FIXEDMEM* pfm) {
  std::printf("\nmemory dump for %p bsize:%u count:%u\n", static_cast<void*>(pfm),
              unsigned(pfm->BlockLen), unsigned(pfm->Count));
  for (uint32_t i = 0; i < pfm->Count; ++i) {
    if (!(pfm->Status[i]->Status & FM_INUSE)) continue;
    std::printf("  %p", pfm->Blocks[i]);
    std::printf(" [%04x]\n", unsigned(pfm->Status[i]->Status));
  }
  std::fflush(stdout);
}
