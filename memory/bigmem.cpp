#include "bigmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {
constexpr size_t kHuge = size_t(2) << 20;

size_t Span(size_t bytes) { return bytes + kHuge; }  // room to align the start
}  // namespace

void* BigAlloc(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - kHuge) return nullptr;
  void* map =
      mmap(nullptr, Span(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // The aligned start sits within the first 2 MiB; the pages before it and past the end are
  // given back, so the mapping is exactly [start, start + bytes) rounded up to a page.
  const uintptr_t base = reinterpret_cast<uintptr_t>(map);
  const uintptr_t start = (base + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t end = (start + bytes + page - 1) & ~(page - 1);
  if (start > base) munmap(map, start - base);
  if (base + Span(bytes) > end) munmap(reinterpret_cast<void*>(end), base + Span(bytes) - end);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint: may be refused
#endif
  return reinterpret_cast<void*>(start);
}

void BigFree(void* p, size_t bytes) {
  if (!p) return;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  munmap(p, (bytes + page - 1) & ~(page - 1));
}
