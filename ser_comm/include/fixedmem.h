// Fixed block pools: a set number of zeroed blocks of one size, handed out and given back
// without touching the heap (the transport's event blocks come from two of them).
#pragma once
#include <cstdint>

enum : uint32_t { FM_UNUSED = 0x1, FM_INUSE = 0x2, FM_FREED = 0x4 };

struct BLOCK_STATUS {
  uint32_t Status;
};

struct FIXEDMEM {
  uint32_t Count;  // blocks built
  uint32_t BlockLen;
  void** Blocks;
  BLOCK_STATUS** Status;
};

// 1, or 0 when an allocation failed (the blocks built so far stay for FixedMemClose).
int FixedMemInit(FIXEDMEM* pfm, uint32_t Count, uint32_t BlockLen);
// The first block never used or given back, or null.
void* _FixedMemAlloc(FIXEDMEM* pfm);
// 0 when the block was in use and is now given back; 1 otherwise (not ours, not in use).
int _FixedMemFree(FIXEDMEM* pfm, void* block);
// Frees every block, status word and both arrays; 1.
int FixedMemClose(FIXEDMEM* pfm);
// Lists the blocks still in use on standard output.
void FixedMemDump(FIXEDMEM* pfm);
// For tests: the allocation after the next n ones fails (n < 0: off).
void FixedMemFailAfter(long n);
